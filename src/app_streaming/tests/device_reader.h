#pragma once

// A seqpacket socket pair that stands in for the loopback device: each write
// arrives as one message, with the writing process's pid (SO_PASSCRED), read
// by a thread of its own so that no writer ever blocks on a full socket.
#include "app_loopback/loopback_device.h"
#include "core/unique_fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kl::testing {

struct DeviceWrite {
    pid_t pid = 0;
    size_t bytes = 0;
    std::chrono::steady_clock::time_point at;
    bool marker = false; // mark() wrote it
};

class DeviceReader {
public:
    explicit DeviceReader(VideoSize size) : size_(size)
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            ADD_FAILURE() << "socketpair: " << errno;
        reader_.reset(ends[0]);
        const int on = 1;
        ::setsockopt(reader_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        // Room for a few frames in flight: a seqpacket message must fit the send buffer.
        const int room = static_cast<int>(4 * size.frameBytes() + (64 << 10));
        if (::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
            ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        marker_.reset(::fcntl(ends[1], F_DUPFD_CLOEXEC, 0));
        device_ = LoopbackDevice::adopt(UniqueFD(ends[1]), size);
        thread_ = std::thread([this] { collect(); });
    }
    ~DeviceReader()
    {
        ::shutdown(reader_.get(), SHUT_RDWR); // ends the collector's recv
        thread_.join();
    }
    DeviceReader(const DeviceReader&) = delete;
    DeviceReader& operator=(const DeviceReader&) = delete;

    // The device to write: the service's descriptor, which launchers inherit.
    LoopbackDevice& device() { return device_; }

    // A one-byte message behind everything written so far; returns its index
    // once it has arrived: every write before it has an index below.
    size_t mark()
    {
        std::unique_lock lock(mutex_);
        const size_t markers = markers_;
        lock.unlock();
        const uint8_t byte = 0;
        EXPECT_EQ(::write(marker_.get(), &byte, 1), 1);
        lock.lock();
        arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return markers_ > markers; });
        return lastMarker_;
    }

    // Waits until `done` holds for what arrived; false when `limit` passed first.
    bool waitFor(const std::function<bool(const std::vector<DeviceWrite>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return done(writes_); });
    }
    // Waits until `count` frames arrived after index `from`.
    bool waitForFrames(size_t from, size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        return waitFor([&](const std::vector<DeviceWrite>& w) { return frames(w, from) >= count; }, limit);
    }
    std::vector<DeviceWrite> writes() const
    {
        std::scoped_lock guard(mutex_);
        return writes_;
    }
    static size_t frames(const std::vector<DeviceWrite>& writes, size_t from)
    {
        size_t n = 0;
        for (size_t i = from; i < writes.size(); ++i)
            n += writes[i].marker ? 0 : 1;
        return n;
    }

private:
    void collect()
    {
        std::vector<uint8_t> buffer(size_.frameBytes() + 1);
        for (;;) {
            iovec io{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            msghdr msg{};
            msg.msg_iov = &io;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(reader_.get(), &msg, 0);
            if (n <= 0)
                return;
            DeviceWrite write;
            write.bytes = static_cast<size_t>(n);
            write.at = std::chrono::steady_clock::now();
            write.marker = n == 1;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                    ucred cred;
                    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                    write.pid = cred.pid;
                }
            if (!write.marker && write.bytes != size_.frameBytes())
                ADD_FAILURE() << "a write of " << n << " bytes";
            std::scoped_lock guard(mutex_);
            if (write.marker) {
                ++markers_;
                lastMarker_ = writes_.size();
            }
            writes_.push_back(write);
            arrived_.notify_all();
        }
    }

    const VideoSize size_;
    UniqueFD reader_;
    UniqueFD marker_;
    LoopbackDevice device_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<DeviceWrite> writes_; // guarded by mutex_
    size_t markers_ = 0;              // guarded by mutex_
    size_t lastMarker_ = 0;           // guarded by mutex_
    std::thread thread_;
};

} // namespace kl::testing
