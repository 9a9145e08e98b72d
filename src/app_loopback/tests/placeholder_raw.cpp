// Writes one placeholder frame as raw I420 to standard output, to look at it.
// Usage: placeholder_raw WIDTHxHEIGHT connecting|not-responding

#include "app_loopback/placeholder.h"

#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    // argv is read only when argc is exactly 3; any other count leaves `size` empty, which leads
    // to the usage text and exit status 2.
    const std::optional<kl::VideoSize> size = argc == 3 ? kl::parseVideoSize(argv[1]) : std::nullopt;
    const std::string which = argc == 3 ? argv[2] : "";
    if (!size || (which != "connecting" && which != "not-responding")) {
        std::fprintf(stderr, "usage: %s WIDTHxHEIGHT connecting|not-responding\n", argv[0]);
        return 2;
    }
    const std::vector<uint8_t> frame = kl::placeholderFrame(
        *size, which == "connecting" ? kl::PlaceholderMessage::Connecting : kl::PlaceholderMessage::CameraNotResponding);
    // One write() may take only part of the frame, as a pipe often does, so each pass resumes at
    // `done` until all bytes are out.
    for (size_t done = 0; done < frame.size();) {
        const ssize_t n = write(STDOUT_FILENO, frame.data() + done, frame.size() - done);
        if (n <= 0) {
            std::perror("write");
            return 1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}
