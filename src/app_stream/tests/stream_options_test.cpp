// The command line and the address on standard input: what is taken, and the
// one line that names what is wrong.
#include "app_stream/stream_options.h"

#include "core/unique_fd.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace kl {
namespace {

using namespace std::chrono_literals;

Error parse(std::vector<std::string_view> args, StreamOptions& options)
{
    return parseStreamOptions(args, options);
}

TEST(StreamOptions, TakesTheServicesArgumentsAndTheOptionalOnes)
{
    StreamOptions o;
    ASSERT_FALSE(parse({"--size", "640x480", "--latency", "200", "--rate", "25", "--stall", "20000"}, o));
    EXPECT_EQ(o.size, (VideoSize{640, 480}));
    EXPECT_EQ(o.latency, 200ms);
    EXPECT_EQ(o.rate, 25);
    EXPECT_EQ(o.stall, 20000ms);
    EXPECT_EQ(o.firstFrame, 20000ms) << "the stall's, when not given";
    EXPECT_EQ(o.fd, 3);
    EXPECT_EQ(o.link, -1) << "no link: started by hand";
    EXPECT_EQ(o.message, PlaceholderMessage::Connecting);

    StreamOptions p;
    ASSERT_FALSE(parse({"--size=1920x1080", "--latency=0", "--rate=120", "--stall=1", "--fd", "7", "--message",
                        "unreachable", "--first-frame", "80000", "--link=4"},
                       p));
    EXPECT_EQ(p.size, (VideoSize{1920, 1080}));
    EXPECT_EQ(p.latency, 0ms);
    EXPECT_EQ(p.stall, 1ms);
    EXPECT_EQ(p.firstFrame, 80000ms);
    EXPECT_EQ(p.fd, 7);
    EXPECT_EQ(p.link, 4);
    EXPECT_EQ(p.message, PlaceholderMessage::CameraNotResponding);
}

TEST(StreamOptions, AWrongOrMissingArgumentIsNamed)
{
    const std::vector<std::string_view> good{"--size", "1280x720", "--latency", "200", "--rate", "25", "--stall", "20000"};
    struct Case {
        const char* name;
        std::vector<std::string_view> replace; // name, value: replaces that argument's value, or appended
        const char* message;
    };
    const Case cases[] = {
        {"a size browsers do not take", {"--size", "1280x721"}, "--size \"1280x721\": not a frame size"},
        {"a size that is no size", {"--size", "big"}, "--size \"big\": not a frame size"},
        {"a negative latency", {"--latency", "-1"}, "--latency \"-1\": not a number of milliseconds"},
        {"a rate of 0", {"--rate", "0"}, "--rate \"0\": not a frame rate from 1 to 120"},
        {"a rate above 120", {"--rate", "121"}, "--rate \"121\": not a frame rate"},
        {"a stall of 0", {"--stall", "0"}, "--stall \"0\": not a number of milliseconds"},
        {"a stall with a unit", {"--stall", "20s"}, "--stall \"20s\": not a number"},
        {"a first-frame window of 0", {"--first-frame", "0"}, "--first-frame \"0\": not a number of milliseconds"},
        {"standard input as the link", {"--link", "0"}, "--link 0: the standard descriptors are not the service's link"},
        {"the device as the link", {"--link", "3"}, "--link 3: the device's descriptor is not the service's link"},
        {"a link that is no descriptor", {"--link", "four"}, "--link \"four\": not a descriptor number"},
        {"standard output as the device", {"--fd", "1"}, "--fd 1: the standard descriptors are not the device"},
        {"an unknown message", {"--message", "hello"}, "--message \"hello\": not connecting or unreachable"},
        {"an unknown option", {"--device", "/dev/video10"}, "unknown argument \"--device\""},
        {"a positional argument", {"rtsp://cam/live"}, "unknown argument \"rtsp://cam/live\""},
        {"a value missing at the end", {"--fd"}, "--fd needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string_view> args = good;
        bool replaced = false;
        for (size_t i = 0; c.replace.size() == 2 && i + 1 < args.size(); i += 2)
            if (args[i] == c.replace[0]) {
                args[i + 1] = c.replace[1];
                replaced = true;
            }
        if (!replaced)
            args.insert(args.end(), c.replace.begin(), c.replace.end());
        StreamOptions o;
        const Error err = parse(args, o);
        ASSERT_TRUE(err);
        EXPECT_TRUE(err.message().starts_with(c.message)) << err.message();
    }
    for (const char* missing : {"--size", "--latency", "--rate", "--stall"}) {
        std::vector<std::string_view> args;
        for (size_t i = 0; i < good.size(); i += 2)
            if (good[i] != missing)
                args.insert(args.end(), {good[i], good[i + 1]});
        StreamOptions o;
        EXPECT_EQ(parse(args, o).message(), std::string(missing) + " is missing");
    }
}

// Feeds `text` through a pipe and reads it as the program reads standard input.
Error readFrom(const std::string& text, std::string& uri)
{
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFD readEnd(fds[0]);
    std::thread writer([fd = UniqueFD(fds[1]), &text] {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
            if (n <= 0)
                return; // the reader stopped: a text longer than it takes
            done += static_cast<size_t>(n);
        }
    });
    const Error err = readStreamUri(readEnd.get(), uri);
    readEnd.reset();
    writer.join();
    return err;
}

TEST(StreamUri, OneLineWithOrWithoutItsNewline)
{
    const std::string uri = "rtsp://admin:p%40ss@127.0.0.1:8554/live?x=1";
    for (const std::string& text : {uri, uri + "\n", uri + "\r\n"}) {
        std::string got;
        ASSERT_FALSE(readFrom(text, got));
        EXPECT_EQ(got, uri);
    }
    std::string got;
    ASSERT_FALSE(readFrom("file:///tmp/clip.mp4", got));
    EXPECT_EQ(got, "file:///tmp/clip.mp4");
}

TEST(StreamUri, WhatIsNoAddressIsRefusedWithoutRepeatingIt)
{
    const std::string secret = "rtsp://admin:s3cret@cam/live";
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"nothing", "", "no stream address on standard input"},
        {"an empty line", "\n", "no stream address on standard input"},
        {"two lines", secret + "\n" + secret + "\n", "the text on standard input is not a stream address"},
        {"a space", "rtsp://cam/a b s3cret", "the text on standard input is not a stream address"},
        {"no scheme", "s3cret@127.0.0.1/live", "the text on standard input is not a stream address"},
        {"a scheme only", "rtsp:", "the text on standard input is not a stream address"},
        {"too long", secret + std::string(maxStreamUriBytes, 'a'), "the stream address on standard input is longer than 65536 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        const Error err = readFrom(c.text, got);
        ASSERT_TRUE(err);
        EXPECT_TRUE(err.message().starts_with(c.message)) << err.message();
        EXPECT_EQ(err.message().find("s3cret"), std::string::npos);
        EXPECT_TRUE(got.empty());
    }
}

} // namespace
} // namespace kl
