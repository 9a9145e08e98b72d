// kinolink-stream as the service runs it, against the camera simulator: whole
// frames on its descriptor, the camera's picture scaled with borders,
// placeholders before the picture and in its gaps, and its end with one line
// and the status the service reads.
#include "app_loopback/placeholder.h"
#include "core/process.h"
#include "core/testing/captured_process.h"
#include "core/testing/free_port.h"
#include "core/testing/temp_dir.h"
#include "core/unique_fd.h"
#include "picture.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string password = "s3cr3t-pw";

// The simulated camera on a loopback port of its own, RTSP only.
struct Camera {
    Camera(VideoSize size, std::vector<std::string> options = {})
        : process([&] {
              std::vector<std::string> argv{CAMSIM_BINARY, "--size", size.text(), "--fps", "25", "--no-onvif",
                                            "--rtsp-port", std::to_string(rtspPort), "--password", password};
              argv.insert(argv.end(), options.begin(), options.end());
              return argv;
          }())
    {
        EXPECT_TRUE(process.waitForOutput("camsim: rtsp ")) << process.output();
    }
    ~Camera() { ::kill(process.pid(), SIGCONT); }
    pid_t pid() const { return process.pid(); }
    std::string uri() const { return "rtsp://admin:" + password + "@127.0.0.1:" + std::to_string(rtspPort) + "/live"; }

    const int rtspPort = testing::freeLoopbackPort();
    testing::CapturedProcess process;
};

// Frame `n` of the simulator's picture at `size`, as it draws it before encoding.
std::vector<uint8_t> renderedFrame(VideoSize size, uint32_t n)
{
    const std::string command = std::string(CAMSIM_BINARY) + " --size " + size.text() + " --render "
                                + std::to_string(n) + "-" + std::to_string(n);
    std::vector<uint8_t> frame(size.frameBytes());
    FILE* out = ::popen(command.c_str(), "r");
    const size_t got = out ? std::fread(frame.data(), 1, frame.size(), out) : 0;
    if (out)
        ::pclose(out);
    EXPECT_EQ(got, frame.size());
    return frame;
}

// What came through the descriptor, each write as one message.
struct Received {
    enum Kind { Placeholder, Camera };
    std::vector<size_t> sizes;
    std::vector<Kind> kinds;
    std::vector<uint8_t> lastCamera;
    int count(Kind kind) const { return static_cast<int>(std::count(kinds.begin(), kinds.end(), kind)); }
    // The kinds in runs: "P×3 C×52 P×6".
    std::string describe() const
    {
        std::string out;
        for (size_t i = 0; i < kinds.size();) {
            size_t j = i;
            while (j < kinds.size() && kinds[j] == kinds[i])
                ++j;
            if (!out.empty())
                out += ' ';
            out += kinds[i] == Placeholder ? 'P' : 'C';
            out += 'x';
            out += std::to_string(j - i);
            i = j;
        }
        return out;
    }
};

// kinolink-stream with the device's descriptor a seqpacket socket, the address
// on standard input and the service's environment, LANG=C alone; with
// `link`, the test is the service at the other end of its descriptor 4.
class StreamProcess {
public:
    StreamProcess(const std::vector<std::string>& options, const std::string& input, VideoSize size,
                  PlaceholderMessage message = PlaceholderMessage::Connecting, bool link = false)
        : size_(size), placeholder_(placeholderFrame(size, message))
    {
        int sock[2], in[2], err[2], linkEnds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock), 0);
        UniqueFD launcherLink;
        if (link) {
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, linkEnds), 0);
            link_.reset(linkEnds[0]);
            launcherLink.reset(linkEnds[1]);
        }
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        frames_.reset(sock[0]);
        UniqueFD device(sock[1]), inRead(in[0]), inWrite(in[1]), errWrite(err[1]);
        errors_.reset(err[0]);
        // Room for a whole frame in flight: a seqpacket message must fit the send buffer.
        const int room = 4 << 20;
        if (::setsockopt(device.get(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
            ::setsockopt(device.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);

        std::vector<std::string> argv{STREAM_BINARY};
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        char lang[] = "LANG=C";
        char* env[] = {lang, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
        posix_spawn_file_actions_adddup2(&actions, device.get(), 3);
        if (launcherLink.isValid())
            posix_spawn_file_actions_adddup2(&actions, launcherLink.get(), 4);
        EXPECT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env), 0);
        posix_spawn_file_actions_destroy(&actions);
        pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
        started_ = Clock::now();
        launcherLink.reset(); // the program's copy alone: its end closes with it

        inRead.reset();
        // The program may end before it has read everything (bad arguments,
        // a text too long for it): a write to its closed pipe then fails with
        // EPIPE instead of ending the test with SIGPIPE.
        sigset_t brokenPipe;
        sigset_t previous;
        sigemptyset(&brokenPipe);
        sigaddset(&brokenPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
        for (size_t done = 0; done < input.size();) {
            const ssize_t n = ::write(inWrite.get(), input.data() + done, input.size() - done);
            if (n <= 0)
                break; // the program stopped reading
            done += static_cast<size_t>(n);
        }
        inWrite.reset();
        // The write's SIGPIPE is pending on this thread: taken before it is unblocked.
        const timespec now{};
        while (sigtimedwait(&brokenPipe, nullptr, &now) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        frameReader_ = std::thread([this] { readFrames(); });
        errorReader_ = std::thread([this] { readErrors(); });
    }
    ~StreamProcess()
    {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        frameReader_.join();
        errorReader_.join();
    }

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }

    // Waits until what came fulfils `done`; false when the program's output
    // ended or `limit` passed first (a bound against hangs).
    bool waitFor(const std::function<bool(const Received&)>& done, std::chrono::seconds limit = 30s)
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return done(received_) || framesEnded_; }) && done(received_);
    }
    Received received() const
    {
        std::lock_guard guard(lock_);
        return received_;
    }
    std::string errorOutput() const
    {
        std::lock_guard guard(lock_);
        return errorText_;
    }

    // The next word the program said on its link, with the number of frames
    // that came before it (every frame it wrote before the word, and perhaps
    // some after it); "" once the link ended or after `limit`.
    std::pair<std::string, size_t> nextWord(std::chrono::seconds limit = 30s)
    {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, limit, [&] { return wordsTaken_ < words_.size() || linkEnded_; });
        if (wordsTaken_ == words_.size())
            return {"", received_.sizes.size()};
        return words_[wordsTaken_++];
    }
    // The service's answer on the link.
    void answer(std::string_view word)
    {
        EXPECT_EQ(::send(link_.get(), word.data(), word.size(), MSG_NOSIGNAL), static_cast<ssize_t>(word.size()));
    }

    // The exit status, -1 after `limit` (then killed).
    int wait(std::chrono::seconds limit = 30s)
    {
        pollfd p{pidfd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) != 1)
            ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        ended_ = Clock::now();
        // What it wrote before its end is read to the end of both.
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, limit, [&] { return framesEnded_ && errorsEnded_; });
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    Clock::time_point ended() const { return ended_; }

private:
    // Frames and, with a link, its words, in the order they were sent: a word
    // is taken once the frames queued before it have been read.
    void readFrames()
    {
        std::vector<uint8_t> message(size_.frameBytes() + 1);
        bool framesOpen = true, linkOpen = link_.isValid();
        const auto readFrame = [&](int flags) {
            const ssize_t n = ::recv(frames_.get(), message.data(), message.size(), flags);
            if (n < 0 && (flags & MSG_DONTWAIT) && errno == EAGAIN)
                return false;
            if (n <= 0) {
                framesOpen = false;
                return false;
            }
            const auto bytes = static_cast<size_t>(n);
            const bool placeholder = bytes == placeholder_.size()
                                     && std::equal(placeholder_.begin(), placeholder_.end(), message.begin());
            std::lock_guard guard(lock_);
            received_.sizes.push_back(bytes);
            received_.kinds.push_back(placeholder ? Received::Placeholder : Received::Camera);
            if (!placeholder)
                received_.lastCamera.assign(message.begin(), message.begin() + n);
            changed_.notify_all();
            return true;
        };
        while (framesOpen || linkOpen) {
            pollfd fds[] = {{framesOpen ? frames_.get() : -1, POLLIN, 0}, {linkOpen ? link_.get() : -1, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                break;
            if (fds[1].revents) {
                while (framesOpen && readFrame(MSG_DONTWAIT)) {
                }
                char word[64];
                const ssize_t n = ::recv(link_.get(), word, sizeof word, 0);
                std::lock_guard guard(lock_);
                if (n <= 0) {
                    linkOpen = false;
                    linkEnded_ = true;
                } else {
                    words_.emplace_back(std::string(word, static_cast<size_t>(n)), received_.sizes.size());
                }
                changed_.notify_all();
            } else if (fds[0].revents) {
                readFrame(0);
            }
            if (!framesOpen) {
                std::lock_guard guard(lock_);
                framesEnded_ = true;
                changed_.notify_all();
            }
        }
        std::lock_guard guard(lock_);
        framesEnded_ = true;
        linkEnded_ = true;
        changed_.notify_all();
    }
    void readErrors()
    {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(errors_.get(), chunk, sizeof chunk);
            std::lock_guard guard(lock_);
            if (n <= 0) {
                errorsEnded_ = true;
                changed_.notify_all();
                return;
            }
            errorText_.append(chunk, static_cast<size_t>(n));
        }
    }

    const VideoSize size_;
    const std::vector<uint8_t> placeholder_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    UniqueFD pidfd_, frames_, errors_, link_;
    Clock::time_point started_, ended_;
    mutable std::mutex lock_;
    std::condition_variable changed_; // signalled under lock_ on any change below
    Received received_;               // guarded by lock_
    bool framesEnded_ = false;        // guarded by lock_
    bool errorsEnded_ = false;        // guarded by lock_
    std::vector<std::pair<std::string, size_t>> words_; // guarded by lock_: each with the frames before it
    size_t wordsTaken_ = 0;           // guarded by lock_
    bool linkEnded_ = false;          // guarded by lock_
    std::string errorText_;           // guarded by lock_
    std::thread frameReader_, errorReader_;
};

std::vector<std::string> serviceArgs(VideoSize size, int stallMs = 20000)
{
    return {"--size", size.text(), "--latency", "200", "--rate", "25", "--stall", std::to_string(stallMs)};
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Where the camera's picture lies in a frame of the device: scaled to fit,
// centred, the rest black borders.
struct Area {
    int x, y, width, height;
};
Area pictureArea(VideoSize camera, VideoSize device)
{
    if (camera.width * device.height > device.width * camera.height) {
        const int h = device.width * camera.height / camera.width;
        return {0, (device.height - h) / 2, device.width, h};
    }
    const int w = device.height * camera.width / camera.height;
    return {(device.width - w) / 2, 0, w, device.height};
}

// Mean absolute luma difference between the picture area of `got` and
// `expected` (at the camera's size) scaled to that area by nearest neighbour.
double lumaDifference(const std::vector<uint8_t>& got, VideoSize device, const std::vector<uint8_t>& expected,
                      VideoSize camera, Area area)
{
    double sum = 0;
    for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x) {
            const int sx = x * camera.width / area.width, sy = y * camera.height / area.height;
            sum += std::abs(int(got[static_cast<size_t>((area.y + y) * device.width + area.x + x)])
                            - int(expected[static_cast<size_t>(sy * camera.width + sx)]));
        }
    return sum / (double(area.width) * area.height);
}

// The brightest luma outside the picture area.
int brightestBorder(const std::vector<uint8_t>& got, VideoSize device, Area area)
{
    int most = 0;
    for (int y = 0; y < device.height; ++y)
        for (int x = 0; x < device.width; ++x) {
            // Scaling blurs the picture's edge by a pixel or two into the border.
            const bool inside = x >= area.x - 2 && x < area.x + area.width + 2 && y >= area.y - 2
                                && y < area.y + area.height + 2;
            if (!inside)
                most = std::max(most, int(got[static_cast<size_t>(y * device.width + x)]));
        }
    return most;
}

bool holdsPassword(const std::string& text)
{
    return text.find(password) != std::string::npos;
}

TEST(StreamProgram, TheCamerasPictureArrivesInWholeFramesScaledWithBorders)
{
    struct Case {
        const char* name;
        VideoSize camera, device;
        std::vector<std::string> cameraOptions;
    };
    const Case cases[] = {
        {"the device's own size", {640, 480}, {640, 480}, {}},
        {"4:3 into 16:9: borders left and right", {640, 480}, {1280, 720}, {}},
        {"16:9 into 4:3: borders above and below", {1280, 720}, {640, 480}, {}},
        {"a stream without a frame rate", {320, 240}, {320, 240}, {"--no-timing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Camera camera(c.camera, c.cameraOptions);
        StreamProcess stream(serviceArgs(c.device), camera.uri() + "\n", c.device);
        ASSERT_TRUE(stream.waitFor([](const Received& r) { return r.count(Received::Camera) >= 10; }))
            << stream.errorOutput();

        // Passwords stay out of the arguments and the environment.
        for (const char* file : {"cmdline", "environ"})
            EXPECT_FALSE(holdsPassword(fileText("/proc/" + std::to_string(stream.pid()) + "/" + file))) << file;
        const Clock::time_point signalled = Clock::now();
        ::kill(stream.pid(), SIGTERM);
        EXPECT_EQ(stream.wait(), 0);
        EXPECT_EQ(stream.errorOutput(), "kinolink-stream: stopped by SIGTERM\n");
        // Within 1 s, on a machine 4 times slower.
        EXPECT_LT(stream.ended() - signalled, 4s);

        const Received got = stream.received();
        EXPECT_EQ(got.kinds.front(), Received::Placeholder) << "a placeholder before the camera's picture";
        for (size_t size : got.sizes)
            ASSERT_EQ(size, c.device.frameBytes());

        const Area area = pictureArea(c.camera, c.device);
        uint32_t number = 0;
        ASSERT_TRUE(camsim::readFrameNumber(got.lastCamera.data() + area.y * c.device.width + area.x, c.device.width,
                                            area.width, area.height, number));
        const std::vector<uint8_t> expected = renderedFrame(c.camera, number);
        EXPECT_LT(lumaDifference(got.lastCamera, c.device, expected, c.camera, area), 8.0);
        // The frame next to it moves the bars: the comparison tells frames apart.
        const std::vector<uint8_t> other = renderedFrame(c.camera, number + 13);
        EXPECT_GT(lumaDifference(got.lastCamera, c.device, other, c.camera, area), 16.0);
        if (area.width != c.device.width || area.height != c.device.height) {
            EXPECT_LE(brightestBorder(got.lastCamera, c.device, area), 24);
        }
    }
}

TEST(StreamProgram, PlaceholdersKeepTheDeviceGoingWhileTheCameraPauses)
{
    const VideoSize size{320, 240};
    Camera camera(size, {"--pause-after", "2", "--pause-for", "4"});
    std::vector<std::string> args = serviceArgs(size);
    args.insert(args.end(), {"--message", "unreachable"});
    StreamProcess stream(args, camera.uri(), size, PlaceholderMessage::CameraNotResponding);
    // Placeholders, the picture, placeholders in its pause, the picture again.
    const auto phases = [](const Received& r) {
        int changes = 0;
        for (size_t i = 1; i < r.kinds.size(); ++i)
            changes += r.kinds[i] != r.kinds[i - 1];
        return changes >= 3 && r.kinds.back() == Received::Camera;
    };
    ASSERT_TRUE(stream.waitFor(phases, 60s)) << stream.received().describe() << "\n" << stream.errorOutput();
    ::kill(stream.pid(), SIGTERM);
    EXPECT_EQ(stream.wait(), 0);

    const Received got = stream.received();
    for (size_t bytes : got.sizes)
        ASSERT_EQ(bytes, size.frameBytes());
    // In a pause of 4 s, one every 400 ms after the first second without a frame.
    size_t i = 0;
    while (got.kinds[i] == Received::Placeholder)
        ++i;
    while (got.kinds[i] == Received::Camera)
        ++i;
    int inPause = 0;
    for (; got.kinds[i] == Received::Placeholder; ++i)
        ++inPause;
    EXPECT_GE(inPause, 3) << got.describe();
}

// A short clip that ends: 10 frames of 320x240 H.264 in MP4.
std::string makeClip(const testing::TempDir& dir)
{
    gst_init(nullptr, nullptr);
    const std::string path = dir.path() + "/clip.mp4";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(("videotestsrc num-buffers=10 ! video/x-raw,width=320,height=240,framerate=25/1"
                                             " ! x264enc ! mp4mux ! filesink location=" + path).c_str(),
                                            &error);
    EXPECT_TRUE(pipeline) << (error ? error->message : "");
    if (error)
        g_error_free(error);
    if (!pipeline)
        return path;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* end = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    EXPECT_TRUE(end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS);
    if (end)
        gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return path;
}

// Every end but a signal: status 1 and a line that says why, soon after the
// cause (the bound is generous: "soon" is measured in bench/).
TEST(StreamProgram, AnErrorTheStreamsEndOrAStallEndItWithStatus1)
{
    const VideoSize size{320, 240};
    const testing::TempDir dir("kl-stream");
    const std::string clip = makeClip(dir);
    enum class Fault { None, FrozenFromTheStart, FrozenAfterFrames };
    struct Case {
        const char* name;
        std::function<std::string(const Camera&)> uri;
        Fault fault;
        const char* message;
    };
    const int nobody = testing::freeLoopbackPort();
    const Case cases[] = {
        {"nothing listening",
         [&](const Camera&) { return "rtsp://admin:" + password + "@127.0.0.1:" + std::to_string(nobody) + "/live"; },
         Fault::None, "kinolink-stream: source: Could not open resource"},
        {"the end of a file", [&](const Camera&) { return "file://" + clip; }, Fault::None,
         "kinolink-stream: the stream ended\n"},
        {"a camera frozen before it answers", [](const Camera& c) { return c.uri(); }, Fault::FrozenFromTheStart,
         "kinolink-stream: no first frame from the camera within 2000 ms\n"},
        {"a camera frozen while streaming", [](const Camera& c) { return c.uri(); }, Fault::FrozenAfterFrames,
         "kinolink-stream: no frame from the camera for 2000 ms\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Camera camera(size);
        if (c.fault == Fault::FrozenFromTheStart)
            ::kill(camera.pid(), SIGSTOP);
        StreamProcess stream(serviceArgs(size, 2000), c.uri(camera), size);
        Clock::time_point cause = stream.started();
        if (c.fault == Fault::FrozenAfterFrames) {
            ASSERT_TRUE(stream.waitFor([](const Received& r) { return r.count(Received::Camera) >= 5; }))
                << stream.errorOutput();
            ::kill(camera.pid(), SIGSTOP);
            cause = Clock::now();
        }
        EXPECT_EQ(stream.wait(), 1) << stream.errorOutput();
        const std::string output = stream.errorOutput();
        EXPECT_TRUE(output.starts_with(c.message)) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        EXPECT_FALSE(holdsPassword(output)) << output;
        // Stalls: 2 s, then at most 2 s to end, on a machine 4 times slower.
        if (c.fault != Fault::None) {
            EXPECT_LT(stream.ended() - cause, 2000ms + 4 * 2000ms);
        }
    }
}

// With a link the program writes only between the service's "go" and its
// own "done": the service's placeholder writer covers its start and its end.
TEST(StreamProgram, WithALinkItWritesOnlyFromTheServicesGoUntilItsDone)
{
    const VideoSize size{320, 240};
    Camera camera(size);
    std::vector<std::string> args = serviceArgs(size);
    args.insert(args.end(), {"--link", "4"});
    StreamProcess stream(args, camera.uri(), size, PlaceholderMessage::Connecting, true);

    const auto [want, framesBeforeWant] = stream.nextWord();
    EXPECT_EQ(want, "want") << stream.errorOutput();
    EXPECT_EQ(framesBeforeWant, 0u) << "written before it asked";
    // Held back a while: nothing may come before the answer.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(stream.received().sizes.size(), 0u) << "written before the service gave the device";
    stream.answer("go");
    ASSERT_TRUE(stream.waitFor([](const Received& r) { return r.count(Received::Camera) >= 5; }))
        << stream.received().describe() << "\n" << stream.errorOutput();
    EXPECT_EQ(stream.received().kinds.front(), Received::Placeholder) << "its own placeholder first";

    const auto [camera1, before] = stream.nextWord();
    EXPECT_EQ(camera1, "camera");
    const Received got = stream.received();
    EXPECT_GE(before, 1u);
    EXPECT_NE(std::find(got.kinds.begin(), got.kinds.begin() + static_cast<ptrdiff_t>(std::min(before, got.kinds.size())),
                        Received::Camera),
              got.kinds.end())
        << "said once a camera frame was written: " << got.describe();

    ::kill(stream.pid(), SIGTERM);
    EXPECT_EQ(stream.wait(), 0) << stream.errorOutput();
    const auto [done, framesBeforeDone] = stream.nextWord();
    EXPECT_EQ(done, "done");
    EXPECT_EQ(framesBeforeDone, stream.received().sizes.size()) << "a frame after it gave the device back";
    EXPECT_EQ(stream.nextWord().first, "") << "nothing after its last word";
}

// No first camera frame within the first-frame window and no frame for the
// stall after frames are two ends, told apart by the last line and by the
// word the service gets; each with a window the other never reaches.
TEST(StreamProgram, TheFirstFrameWindowAndTheStallAreToldApart)
{
    const VideoSize size{320, 240};
    struct Case {
        const char* name;
        bool frozenFromTheStart;
        int stallMs, firstFrameMs;
        const char* line;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"a camera that never sends", true, 60000, 2000,
         "kinolink-stream: no first frame from the camera within 2000 ms\n", {"want", "done first-frame"}},
        {"a camera that stops sending", false, 2000, 60000, "kinolink-stream: no frame from the camera for 2000 ms\n",
         {"want", "camera", "done"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Camera camera(size);
        if (c.frozenFromTheStart)
            ::kill(camera.pid(), SIGSTOP);
        std::vector<std::string> args = serviceArgs(size, c.stallMs);
        args.insert(args.end(), {"--first-frame", std::to_string(c.firstFrameMs), "--link", "4"});
        StreamProcess stream(args, camera.uri(), size, PlaceholderMessage::Connecting, true);
        ASSERT_EQ(stream.nextWord().first, "want") << stream.errorOutput();
        stream.answer("go");
        if (!c.frozenFromTheStart) {
            ASSERT_TRUE(stream.waitFor([](const Received& r) { return r.count(Received::Camera) >= 5; }))
                << stream.errorOutput();
            ::kill(camera.pid(), SIGSTOP);
        }
        EXPECT_EQ(stream.wait(), 1) << stream.errorOutput();
        EXPECT_EQ(stream.errorOutput(), c.line);
        std::vector<std::string> words{"want"};
        for (std::string w = stream.nextWord().first; !w.empty(); w = stream.nextWord().first)
            words.push_back(w);
        EXPECT_EQ(words, c.words);
        EXPECT_GE(stream.received().count(Received::Placeholder), 1) << stream.received().describe();
    }
}

TEST(StreamProgram, BadArgumentsOrInputEndItWithStatus2AndTheReason)
{
    const VideoSize size{320, 240};
    const std::string uri = "rtsp://admin:" + password + "@127.0.0.1:9/live\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        const char* message;
    };
    const Case cases[] = {
        {"no arguments", {}, uri, "kinolink-stream: --size is missing\nusage: kinolink-stream"},
        {"a size browsers do not take", {"--size", "1280x721", "--latency", "200", "--rate", "25", "--stall", "2000"}, uri,
         "kinolink-stream: --size \"1280x721\": not a frame size browsers take"},
        {"the address as an argument", [&] { auto a = serviceArgs(size); a.push_back(uri); return a; }(), uri,
         "kinolink-stream: unknown argument"},
        {"nothing on standard input", serviceArgs(size), "", "kinolink-stream: no stream address on standard input\n"},
        {"no address on standard input", serviceArgs(size), "hello " + password + "\n",
         "kinolink-stream: the text on standard input is not a stream address"},
        {"an address too long", serviceArgs(size), uri + std::string(70000, 'x'),
         "kinolink-stream: the stream address on standard input is longer than 65536 bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamProcess stream(c.args, c.input, size);
        EXPECT_EQ(stream.wait(), 2);
        const std::string output = stream.errorOutput();
        EXPECT_TRUE(output.starts_with(c.message)) << output;
        EXPECT_EQ(c.args.empty() ? std::string::npos : output.find(password), std::string::npos) << output;
        EXPECT_EQ(stream.received().sizes.size(), 0u);
    }
}

} // namespace
} // namespace kl
