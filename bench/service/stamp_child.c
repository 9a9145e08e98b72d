/* A stand-in for the launcher whose first instruction records when it runs.
 * The stamp goes to "<device>.stamp", the device being the last argument
 * ("device=<path>" or a plain path). Started with the pipeline's arguments
 * ("-q" first) it then opens the device for writing and holds it like the
 * real sink; otherwise it exits at once. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const char* device = argv[argc - 1];
    if (strncmp(device, "device=", 7) == 0)
        device += 7;
    char path[4096];
    snprintf(path, sizeof path, "%s.stamp", device);
    char text[64];
    const int len = snprintf(text, sizeof text, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, text, (size_t)len) != len)
            return 1;
        close(fd);
    }
    if (argc > 1 && strcmp(argv[1], "-q") == 0) {
        open(device, O_WRONLY | O_CLOEXEC);
        for (;;)
            pause();
    }
    return 0;
}
