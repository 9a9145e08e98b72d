/* The benchmark's child: writes the CLOCK_MONOTONIC time of its first
 * instruction to the FIFO named by its first argument, then waits to be killed. */
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (argc < 2)
        return 2;
    int fd = open(argv[1], O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, &now, sizeof now) != (ssize_t)sizeof now)
        return 1;
    close(fd);
    for (;;)
        pause();
}
