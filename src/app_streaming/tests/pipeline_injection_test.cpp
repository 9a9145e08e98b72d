// The pipeline's arguments against the real launcher: a source address from
// the network must stay one "uri=" value and add no element.
#include "app_streaming/streaming_settings.h"

#include "core/testing/captured_process.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

namespace kl {
namespace {

// How the launcher's parser read its arguments, from its own debug output.
struct Parsed {
    std::vector<std::string> elements;    // the element names it read
    std::vector<std::string> assignments; // the property assignments it read
    bool fileCreated = false;
};

class PipelineInjection : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(std::string(pipelineLauncher).c_str(), X_OK) != 0)
            GTEST_FAIL() << pipelineLauncher << " is missing: install gstreamer1.0-tools";
        char tmpl[] = "/tmp/kl-injection-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string target() const { return dir_ + "/injected"; }

    Parsed launch(const std::vector<std::string>& args, const std::string& name)
    {
        const std::string debugLog = dir_ + "/" + name + ".log";
        std::vector<std::string> argv{std::string(pipelineLauncher)};
        argv.insert(argv.end(), args.begin(), args.end());
        testing::CapturedProcess launcher(
            argv, {"LANG=C", "GST_DEBUG=GST_PIPELINE:5", "GST_DEBUG_NO_COLOR=1", "GST_DEBUG_FILE=" + debugLog});
        const ExitStatus status = launcher.wait(std::chrono::seconds(60));
        EXPECT_NE(status.code, -1) << "the launcher hung: " << launcher.output();

        Parsed parsed;
        static const std::regex token(R"(flex: (IDENTIFIER|ASSIGNMENT): (.*)$)");
        std::ifstream in(debugLog);
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            if (std::regex_search(line, m, token))
                (m[1] == "IDENTIFIER" ? parsed.elements : parsed.assignments).push_back(m[2]);
        }
        parsed.fileCreated = std::filesystem::exists(target());
        return parsed;
    }

    std::string dir_;
};

const std::vector<std::string> pipelineElements = {"uridecodebin", "watchdog", "queue", "videoconvert", "videorate", "identity", "v4l2sink"};

TEST_F(PipelineInjection, HarmlessAddressIsPassedUnchanged)
{
    const StreamingSettings s{"file:///nonexistent/kl-stream?a=1&b=(2)!x;y=z", "/dev/video10"};
    const Parsed parsed = launch(pipelineCmd(s), "plain");
    EXPECT_EQ(parsed.elements, pipelineElements);
    EXPECT_EQ(parsed.assignments, (std::vector<std::string>{"uri=" + s.srcUri, "source::latency=200",
                                                            "use-buffering=true", "timeout=20000", "drop-allocation=true",
                                                            "device=/dev/video10"}));
}

TEST_F(PipelineInjection, HostileAddressAddsNoElementAndWritesNoFile)
{
    struct Case {
        const char* name;
        std::string uri;
        bool rawFormInjects; // the unprotected argument makes the parser read a filesink; else it only mangles arguments
    };
    const std::string loc = "location=" + target();
    const Case cases[] = {
        {"double quotes", "file:///nonexistent/a\" ! filesink " + loc + " fakesrc name=\"", true},
        {"double quotes, a complete second chain",
         "file:///nonexistent/a\" ! fakesink fakesrc num-buffers=1 ! filesink " + loc + " uridecodebin name=\"", true},
        {"escaped double quotes", "file:///nonexistent/a\\\" ! filesink " + loc + " \\\"", true},
        {"tabs", "file:///nonexistent/a\t!\tfilesink\t" + loc, true},
        {"newlines", "file:///nonexistent/a\n!\nfilesink\n" + loc, true},
        {"single quotes", "file:///nonexistent/a' ! filesink " + loc + " '", false},
        {"trailing backslash joins the next argument", "file:///nonexistent/a\\", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StreamingSettings s{c.uri, "/dev/video10"};
        std::vector<std::string> args = pipelineCmd(s);

        const Parsed safe = launch(args, "safe");
        EXPECT_EQ(safe.elements, pipelineElements);
        EXPECT_EQ(safe.assignments, (std::vector<std::string>{"uri=" + pipelineSafeUri(c.uri), "source::latency=200",
                                                               "use-buffering=true", "timeout=20000", "drop-allocation=true",
                                                               "device=/dev/video10"}));
        EXPECT_FALSE(safe.fileCreated);

        // The same address without the encoding: shows that the case is a real attack.
        args.at(2) = "uri=" + c.uri;
        const Parsed raw = launch(args, "raw");
        if (c.rawFormInjects) {
            EXPECT_NE(std::find(raw.elements.begin(), raw.elements.end(), "filesink"), raw.elements.end())
                << ::testing::PrintToString(raw.elements);
        }
        std::filesystem::remove(target());
    }
}

} // namespace
} // namespace kl
