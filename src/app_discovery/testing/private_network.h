#pragma once

// A network namespace of the test's own for each case: the test's thread
// leaves the machine's network before the case runs, and every thread and
// socket the case makes stays in that namespace; only `lo` exists there, up,
// with multicast and a route for 239.0.0.0/8. A case that cannot have it is
// skipped (not root) or fails before it sends anything.

#include "app_discovery/testing/fake_responder.h"
#include "core/unique_fd.h"

#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kl::testing {

class PrivateNetwork : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace of its own";
        original_.reset(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(original_.isValid()) << std::strerror(errno);
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
        entered_ = true;
        const Error outside = requirePrivateNetwork();
        ASSERT_FALSE(outside) << outside.message();
        ASSERT_NO_FATAL_FAILURE(loopbackWithMulticast());
    }

    void TearDown() override
    {
        if (entered_) {
            EXPECT_EQ(setns(original_.get(), CLONE_NEWNET), 0) << std::strerror(errno);
        }
    }

private:
    static void loopbackWithMulticast()
    {
        const UniqueFD fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(fd.isValid()) << std::strerror(errno);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        ASSERT_EQ(ioctl(fd.get(), SIOCGIFFLAGS, &ifr), 0) << std::strerror(errno);
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_MULTICAST);
        ASSERT_EQ(ioctl(fd.get(), SIOCSIFFLAGS, &ifr), 0) << std::strerror(errno);

        rtentry route{};
        auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
        dst->sin_family = AF_INET;
        dst->sin_addr.s_addr = htonl(0xEF000000); // 239.0.0.0
        auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
        mask->sin_family = AF_INET;
        mask->sin_addr.s_addr = htonl(0xFF000000);
        route.rt_flags = RTF_UP;
        char device[] = "lo";
        route.rt_dev = device;
        ASSERT_EQ(ioctl(fd.get(), SIOCADDRT, &route), 0) << std::strerror(errno);
    }

    UniqueFD original_;
    bool entered_ = false;
};

} // namespace kl::testing
