/* The least a program can do for the same job: watch the device's directory
 * with inotify and start the child on each open of the device. */
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s <directory> <device name> <child>\n", argv[0]);
        return 2;
    }
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, argv[1], IN_OPEN) < 0)
        return 1;
    char device[PATH_MAX];
    snprintf(device, sizeof device, "%s/%s", argv[1], argv[2]);
    char* childArgv[] = {argv[3], "exit", device, NULL};
    char buf[65536] __attribute__((aligned(__alignof__(struct inotify_event))));
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return 1;
        for (char* p = buf; p < buf + n;) {
            const struct inotify_event* ev = (const struct inotify_event*)p;
            p += sizeof *ev + ev->len;
            if (ev->len && strcmp(ev->name, argv[2]) == 0) {
                pid_t pid;
                if (posix_spawn(&pid, argv[3], NULL, NULL, childArgv, environ) == 0)
                    waitpid(pid, NULL, 0);
            }
        }
    }
}
