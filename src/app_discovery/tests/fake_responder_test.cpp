// The fake camera's responder and its program: they answer only inside a
// network namespace of their own.

#include "app_discovery/discovery.h"
#include "app_discovery/testing/fake_responder.h"
#include "core/testing/captured_process.h"
#include "app_discovery/testing/private_network.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kl::testing {
namespace {

TEST(FakeResponderGuard, RefusesWhereItsNamespaceIsTheInitialOneOrUnknown)
{
    const Error same = requirePrivateNetwork("/proc/self/ns/net", "/proc/self/ns/net");
    EXPECT_NE(same.message().find("refusing to answer WS-Discovery probes in the initial network namespace"),
              std::string::npos)
        << same.message();
    const Error unreadable = requirePrivateNetwork("/nonexistent/ns", "/proc/self/ns/net");
    EXPECT_EQ(unreadable.message(), "stat /nonexistent/ns: no such file or directory");
}

class FakeResponderGuardInNamespace : public PrivateNetwork {};

// Where process 1 hides its namespace, a namespace with loopback alone passes.
TEST_F(FakeResponderGuardInNamespace, AcceptsANamespaceWithLoopbackAloneWhereProcess1IsHidden)
{
    EXPECT_FALSE(requirePrivateNetwork("/proc/thread-self/ns/net", "/nonexistent/ns"));
    const Error same = requirePrivateNetwork("/proc/thread-self/ns/net", "/proc/thread-self/ns/net");
    EXPECT_TRUE(same) << "the same namespace twice";
}

// Inside a namespace of its own whose process 1 is the program itself, the
// program sees no other namespace than the one it would answer in.
TEST(FakeDiscoveryProgram, RefusesToRunInTheNamespaceOfProcess1)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for namespaces of its own";
    CapturedProcess program({"/usr/bin/unshare", "--net", "--pid", "--fork", "--mount-proc", FAKE_DISCOVERY});
    const ExitStatus status = program.wait();
    EXPECT_TRUE(status.exited && status.code == 2) << status.describe() << "\n" << program.output();
    EXPECT_NE(program.output().find("refusing to answer WS-Discovery probes in the initial network namespace"),
              std::string::npos)
        << program.output();
    EXPECT_EQ(program.output().find("ready on"), std::string::npos) << program.output();
}

class FakeDiscoveryInNamespace : public PrivateNetwork {};

TEST_F(FakeDiscoveryInNamespace, TheProgramAnswersWithItsCameras)
{
    // Started from this thread, the program runs in the case's namespace.
    CapturedProcess program({FAKE_DISCOVERY, "--camera", "%D0%92%D1%85%D0%BE%D0%B4,KL-100,http://127.0.0.1:8080/onvif/device_service",
                             "--answer", "other-relates-to", "--answer", "good"});
    ASSERT_TRUE(program.waitForOutput("\n")) << program.output();
    EXPECT_EQ(program.output(), "ready on 239.255.255.250:3702 in " + networkNamespace() + "\n");

    DiscoveryOptions options;
    options.listen = std::chrono::seconds(30);
    options.maxCameras = 1;
    std::vector<DiscoveredCamera> found;
    ASSERT_FALSE(requirePrivateNetwork());
    ASSERT_FALSE(discoverCameras(Context{}, options, found));
    const std::vector<DiscoveredCamera> want = {
        {"Вход", "KL-100", "127.0.0.1:8080", "http://127.0.0.1:8080/onvif/device_service"}};
    EXPECT_EQ(found, want);
    program.signal(SIGTERM);
    EXPECT_TRUE(program.wait().success()) << program.output();
}

TEST(FakeDiscoveryProgram, HelpListsTheOptions)
{
    CapturedProcess program({FAKE_DISCOVERY, "--help"});
    EXPECT_TRUE(program.wait().success());
    for (const char* option : {"--interface", "--port", "--camera", "--answer"})
        EXPECT_NE(program.output().find(option), std::string::npos) << option;
}

} // namespace
} // namespace kl::testing
