/* A stand-in for the launcher whose first instruction records when it runs.
 * The stamp goes to "<device>.stamp". Started by the service, it finds the
 * device as its descriptor 3 (the service's own, which the real launcher
 * writes through; its arguments name no device) and then holds it like the
 * real launcher. Started by the bare spawner ("exit <device>"), it takes the
 * device from its last argument and exits at once. */
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char device[PATH_MAX];
    const int launcher = !(argc == 3 && strcmp(argv[1], "exit") == 0);
    if (launcher) {
        const ssize_t n = readlink("/proc/self/fd/3", device, sizeof device - 1);
        if (n <= 0)
            return 2;
        device[n] = '\0';
    } else {
        snprintf(device, sizeof device, "%s", argv[2]);
    }
    char path[PATH_MAX + 8];
    snprintf(path, sizeof path, "%s.stamp", device);
    char text[64];
    const int len = snprintf(text, sizeof text, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, text, (size_t)len) != len)
            return 1;
        close(fd);
    }
    if (launcher)
        for (;;)
            pause();
    return 0;
}
