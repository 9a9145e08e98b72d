#pragma once

// A seqpacket socket pair that stands in for the device: each message is one
// write, whole, so a test sees the size and content of every frame written.
#include "app_stream/frame_output.h"

#include "core/unique_fd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <span>
#include <vector>

namespace kl::testing {

class BytesFrame : public CameraFrame {
public:
    explicit BytesFrame(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    Error bytes(std::vector<uint8_t>&, std::span<const uint8_t>& out) override
    {
        out = bytes_;
        return {};
    }

private:
    std::vector<uint8_t> bytes_;
};

struct SeqPacket {
    SeqPacket()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        reader.reset(fds[0]);
        writer.reset(fds[1]);
        const int big = 8 << 20;
        ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        // A writer that never writes fails the test instead of hanging it.
        const timeval limit{30, 0};
        ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // The next message, whole; its size tells the size of the write.
    std::vector<uint8_t> next(size_t capacity)
    {
        std::vector<uint8_t> message(capacity + 1);
        const ssize_t n = ::recv(reader.get(), message.data(), message.size(), 0);
        message.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return message;
    }
    UniqueFD reader, writer;
};

} // namespace kl::testing
