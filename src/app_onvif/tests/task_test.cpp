// The task's cycle in real time, with shortened timers; every wait is bounded
// against hangs only, nothing is timed.
#include "app_onvif/check.h"
#include "app_onvif/testing/fake_camera.h"

#include "core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kl {
namespace {

using namespace std::chrono_literals;
using testing::FakeCamera;
using testing::FakeCameraConfig;
using testing::LogCapture;
using testing::Misbehaviour;

constexpr auto hangBound = 30s;

// Collects the handed-over URIs.
class Handed {
public:
    OnvifChangeCallback callback()
    {
        return [this](const OnvifStream& s) {
            std::scoped_lock guard(lock_);
            uris_.push_back(s.uri);
            changed_.notify_all();
        };
    }
    bool waitFor(size_t n)
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, hangBound, [&] { return uris_.size() >= n; });
    }
    std::vector<std::string> uris()
    {
        std::scoped_lock guard(lock_);
        return uris_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> uris_;
};

// The root context and the task group, as the program holds them.
struct Root {
    WithCancel root{Context{}};
    std::shared_ptr<TaskGroup> wg = std::make_shared<TaskGroup>();

    // A test that failed early still ends its task before the camera goes.
    ~Root()
    {
        root.cancel();
        waitEmpty();
    }

    // True once the group is empty; false after the bound (the waiter is then left behind).
    bool waitEmpty()
    {
        struct State {
            std::mutex lock;
            std::condition_variable done;
            bool empty = false;
        };
        auto state = std::make_shared<State>();
        std::thread([state, wg = wg] {
            wg->wait();
            std::scoped_lock guard(state->lock);
            state->empty = true;
            state->done.notify_all();
        }).detach();
        std::unique_lock guard(state->lock);
        return state->done.wait_for(guard, hangBound, [&] { return state->empty; });
    }
};

size_t countOf(const std::vector<std::string>& all, const std::string& item)
{
    return static_cast<size_t>(std::count(all.begin(), all.end(), item));
}

FakeCameraConfig failingCamera()
{
    FakeCameraConfig config;
    config.misbehave["GetCapabilities"].kind = Misbehaviour::HttpStatus;
    config.misbehave["GetCapabilities"].status = 401;
    // No challenge: one request a check, which no HTTP login repeats.
    config.misbehave["GetCapabilities"].challenge = false;
    return config;
}

const std::string uri = "rtsp://admin:secret@127.0.0.1:554/Streaming/Channels/101";

TEST(OnvifTask, JoinsTheGroupAndChecksAtOnce)
{
    FakeCamera cam({});
    Root r;
    Handed handed;
    const Error err = initializeOnvif(r.root.ctx, *r.wg, {cam.address(), "admin", "secret"}, handed.callback(),
                                      {.successTimer = 1h});
    EXPECT_FALSE(err);
    EXPECT_EQ(r.wg->count(), 1);
    ASSERT_TRUE(handed.waitFor(1));
    r.root.cancel();
    ASSERT_TRUE(r.waitEmpty());
    EXPECT_EQ(handed.uris(), std::vector<std::string>{uri});
}

TEST(OnvifTask, AfterSuccessTheSuccessTimerStartsTheNextCheckWithTheSameUri)
{
    FakeCamera cam({});
    Root r;
    Handed handed;
    LogCapture logs;
    // Only the success timer is short: a third check proves it follows every success.
    (void)initializeOnvif(r.root.ctx, *r.wg, {cam.address(), "admin", "secret"}, handed.callback(),
                    {.failureTimer = 1h, .failurePause = 1h, .successTimer = 20ms});
    ASSERT_TRUE(handed.waitFor(3));
    r.root.cancel();
    ASSERT_TRUE(r.waitEmpty());
    const auto uris = handed.uris();
    EXPECT_EQ(countOf(uris, uri), uris.size());
    EXPECT_EQ(countOf(logs.messages(), "DEBU onvif onvifCheck ok"), uris.size());
}

TEST(OnvifTask, AfterFailureTheFailureTimerThenThePauseStartTheNextCheck)
{
    FakeCamera cam(failingCamera());
    Root r;
    LogCapture logs;
    std::atomic<int> pauses = 0;
    ASSERT_FALSE(onvif::startTask(r.root.ctx, *r.wg, {cam.address(), "admin", "secret"}, {},
                                  {.failureTimer = 20ms, .failurePause = 20ms, .successTimer = 1h},
                                  {.pauseBegins = [&] { ++pauses; }}));
    // Two checks of two requests each.
    ASSERT_TRUE(cam.waitForRequests(4));
    r.root.cancel();
    ASSERT_TRUE(r.waitEmpty());
    EXPECT_GE(pauses, 1);
    const std::string line = "ERRO onvif onvifCheck err=initialize failed, err=camera is not available at http://" +
                             cam.address() + "/onvif/device_service or it does not support ONVIF services";
    EXPECT_GE(countOf(logs.messages(), line), 2u);
    EXPECT_EQ(countOf(logs.messages(), "DEBU onvif onvifCheck ok"), 0u);
}

TEST(OnvifTask, CancellationInTheSuccessTimerEndsTheTaskAtOnce)
{
    FakeCamera cam({});
    Root r;
    Handed handed;
    (void)initializeOnvif(r.root.ctx, *r.wg, {cam.address(), "admin", "secret"}, handed.callback(), {.successTimer = 1h});
    ASSERT_TRUE(handed.waitFor(1));
    r.root.cancel();
    ASSERT_TRUE(r.waitEmpty());
    EXPECT_EQ(cam.requests().size(), 5u);
}

TEST(OnvifTask, CancellationInTheFailureTimerEndsTheTaskAtOnce)
{
    FakeCamera cam(failingCamera());
    Root r;
    LogCapture logs;
    (void)initializeOnvif(r.root.ctx, *r.wg, {cam.address(), "admin", "secret"}, {},
                    {.failureTimer = 1h, .failurePause = 0ms, .successTimer = 1h});
    ASSERT_TRUE(cam.waitForRequests(2));
    r.root.cancel();
    ASSERT_TRUE(r.waitEmpty());
    EXPECT_EQ(cam.requests().size(), 2u);
}

TEST(OnvifTask, CancellationDuringACheckEndsTheTaskRightAfterIt)
{
    // The camera holds GetProfiles until the test has cancelled.
    std::mutex lock;
    std::condition_variable changed;
    bool inCheck = false, cancelled = false;
    FakeCameraConfig config;
    config.onRequest = [&](const testing::SeenRequest& r) {
        if (r.operation != "GetProfiles")
            return;
        std::unique_lock guard(lock);
        inCheck = true;
        changed.notify_all();
        changed.wait_for(guard, hangBound, [&] { return cancelled; });
    };
    FakeCamera cam(config);
    Root r;
    Handed handed;
    // A success timer of zero would start the next check at once, were the wait not cancelled.
    (void)initializeOnvif(r.root.ctx, *r.wg, {cam.address(), "admin", "secret"}, handed.callback(), {.successTimer = 0ms});
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, hangBound, [&] { return inCheck; }));
        r.root.cancel();
        cancelled = true;
        changed.notify_all();
    }
    ASSERT_TRUE(r.waitEmpty());
    EXPECT_EQ(handed.uris(), std::vector<std::string>{uri});
    EXPECT_EQ(cam.requests().size(), 5u);
}

TEST(OnvifTask, CancellationDuringThePauseLetsOneMoreCheckRun)
{
    FakeCamera cam(failingCamera());
    Root r;
    LogCapture logs;
    ASSERT_FALSE(onvif::startTask(r.root.ctx, *r.wg, {cam.address(), "admin", "secret"}, {},
                                  {.failureTimer = 0ms, .failurePause = 50ms, .successTimer = 1h},
                                  {.pauseBegins = [&] { r.root.cancel(); }}));
    ASSERT_TRUE(r.waitEmpty());
    EXPECT_EQ(cam.operations(), (std::vector<std::string>{"GetSystemDateAndTime", "GetCapabilities",
                                                          "GetSystemDateAndTime", "GetCapabilities"}));
    std::vector<std::string> errors;
    for (const std::string& m : logs.messagesOf("onvif"))
        if (m.rfind("onvifCheck err=", 0) == 0)
            errors.push_back(m);
    EXPECT_EQ(errors.size(), 2u);
}

} // namespace
} // namespace kl
