#include "common_settings/settings_file.h"

#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace kl {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

const std::string defaultLine = "DEBU root using configuration: {DstDevice:/dev/video10 CameraIP:10.10.1.1 "
                                "CameraUsername:admin CameraPassword:*** LoadModule:true StreamLatency:200 VideoSize:1280x720 CameraProfile:}";

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

mode_t modeOf(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The defaults with `change` applied.
AppSettings with(void (*change)(AppSettings&))
{
    AppSettings r = AppSettings::defaults();
    change(r);
    return r;
}

// A directory with etc/ and home/.config/ for the files of one test.
class SettingsFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(dir_ + "/etc");
        fs::create_directories(dir_ + "/home/.config");
        setenv("KL_T_SET", "from-env", 1);
        unsetenv("KL_T_UNSET");
    }
    void TearDown() override { unsetenv("KL_T_SET"); }

    SettingsPaths paths() const
    {
        return {dir_ + "/etc/kinolink.ini", dir_ + "/etc/kinolink.ini.new", dir_ + "/home/.config/kinolink.ini"};
    }
    std::string system() const { return paths().system; }
    std::string temporary() const { return paths().temporary; }
    std::string user() const { return *paths().user; }

    testing::TempDir tmp_{"kl-settings"};
    const std::string dir_ = tmp_.path();
};

struct LoadCase {
    const char* name;
    std::optional<std::string> system, user;
    AppSettings want;
    std::string wantError;  // also the text of the warning
    std::string wantLog;    // the configuration line; empty: the one of `want`
    bool storeEmpty;
    std::vector<std::string> warnings = {}; // logged before the configuration line
};

TEST_F(SettingsFiles, LoadingOverlaysTheDefaultsWithTheSection)
{
    const AppSettings defaults = AppSettings::defaults();
    const auto none = std::nullopt;
    const LoadCase cases[] = {
        {"neither file", none, none, defaults, "", defaultLine, true},
        {"empty system file", "", none, defaults, "", defaultLine, true},
        {"all fields",
         "[kinolink]\nDstDevice = /dev/video3\nCameraIP = 10.0.0.5\nCameraUsername = cam\n"
         "CameraPassword = secret\nLoadModule = false\nStreamLatency = 750\nVideoSize = 640x480\n"
         "CameraProfile = Profile_2\n",
         none, {"/dev/video3", "10.0.0.5", "cam", "secret", false, 750, "640x480", "Profile_2"}, "",
         "DEBU root using configuration: {DstDevice:/dev/video3 CameraIP:10.0.0.5 CameraUsername:cam "
         "CameraPassword:*** LoadModule:false StreamLatency:750 VideoSize:640x480 CameraProfile:Profile_2}",
         false},
        {"a bad third line loses the whole file", "[kinolink]\nCameraIP = 10.0.0.5\nword\n", none, defaults,
         system() + R"(: invalid syntax, no matcher available. line 3: "word")", "", true},
        {"the section name is case-sensitive", "[Kinolink]\nCameraIP = 10.0.0.5\n", none, defaults, "", "", false,
         {R"(WARN root section "Kinolink" is not "kinolink", its keys are not used)"}},
        {"a key in another case", "[kinolink]\ncameraip = 10.0.0.5\n", none,
         with([](AppSettings& r) { r.CameraIP = "10.0.0.5"; }), "", "", false},
        {"the exact key is preferred", "[kinolink]\ncameraip = 10.0.0.5\nCameraIP = 10.0.0.6\n", none,
         with([](AppSettings& r) { r.CameraIP = "10.0.0.6"; }), "", "", false},
        {"a comment-like tail belongs to the value", "[kinolink]\nCameraIP = 10.0.0.5 # office\n", none,
         with([](AppSettings& r) { r.CameraIP = "10.0.0.5 # office"; }), "", "", false},
        {"quotes removed, two quotes kept", "[kinolink]\nCameraUsername = \"camera admin\"\nCameraPassword = \"\"\n",
         none, with([](AppSettings& r) { r.CameraUsername = "camera admin", r.CameraPassword = "\"\""; }), "", "",
         false},
        {"an empty value", "[kinolink]\nCameraIP =\n", none, with([](AppSettings& r) { r.CameraIP = ""; }), "", "",
         false},
        {"yes is no boolean", "[kinolink]\nLoadModule = yes\n", none, defaults, "", "", false,
         {R"(WARN root LoadModule "yes" is not true or false, using true)"}},
        {"an empty boolean is false", "[kinolink]\nLoadModule =\n", none,
         with([](AppSettings& r) { r.LoadModule = false; }), "", "", false},
        {"a list leaves the field", "[kinolink]\nCameraIP[] = 10.0.0.5\n", none, defaults, "", "", false},
        {"kinolink as a top-level text", "kinolink = 1\n", none, defaults, "", "", false,
         {R"(WARN root key "kinolink" is outside section "kinolink", not used)"}},
        {"the second file wins per key", "[kinolink]\nCameraIP = 10.0.0.5\nCameraUsername = sys\n",
         "[kinolink]\nCameraIP = 10.0.0.6\n",
         with([](AppSettings& r) { r.CameraIP = "10.0.0.6", r.CameraUsername = "sys"; }), "", "", false},
        {"only the second file", none, "[kinolink]\nCameraIP = 10.0.0.6\n",
         with([](AppSettings& r) { r.CameraIP = "10.0.0.6"; }), "", "", false},
        {"a bad second file loses both", "[kinolink]\nCameraIP = 10.0.0.5\n", "/\n", defaults,
         user() + R"(: invalid contents. line 1: "/")", "", false},
        {"a list over a text in the second file", "[kinolink]\nCameraIP = 10.0.0.5\n", "[kinolink]\nCameraIP[] = x\n",
         defaults, "merge " + user() + R"(: list "CameraIP" of section "kinolink" cannot replace a text)", "", false},
        {"environment references",
         "[kinolink]\nCameraIP = ${KL_T_UNSET}\nCameraUsername = ${KL_T_UNSET|guest}\n"
         "CameraPassword = ${KL_T_SET}\nDstDevice = ${KL_T_UNSET|?}\n",
         none,
         with([](AppSettings& r) { r.CameraIP = "", r.CameraUsername = "guest", r.CameraPassword = "from-env"; }), "",
         "", false},
    };
    for (const LoadCase& c : cases) {
        fs::remove(system());
        fs::remove(user());
        if (c.system)
            writeFile(system(), *c.system);
        if (c.user)
            writeFile(user(), *c.user);

        LogCapture log;
        SettingsFile file(paths());
        AppSettings got;
        const Error err = file.load(got);

        EXPECT_EQ(err.message(), c.wantError) << c.name;
        EXPECT_EQ(got, c.want) << c.name;
        const std::string wantLog = !c.wantError.empty() ? "WARN root using default configuration, err=" + c.wantError
            : !c.wantLog.empty()                         ? c.wantLog
                                                         : "DEBU root using configuration: " + sprintf("%+v", c.want);
        std::vector<std::string> wantLines = c.warnings;
        wantLines.push_back(wantLog);
        EXPECT_EQ(log.messages(), wantLines) << c.name;
        for (const std::string& line : log.lines())
            EXPECT_EQ(line.find("secret"), std::string::npos) << c.name << ": the password is never logged";
        if (c.storeEmpty) {
            EXPECT_TRUE(file.store().empty()) << c.name;
        }
    }
}

TEST_F(SettingsFiles, StreamLatencyIsAWholeNumberFrom0To10000)
{
    struct Case {
        const char* name;
        std::optional<std::string> line; // the key's line in the section; none: no such line
        int want;
        std::optional<std::string> warning; // the text the warning quotes; none: no warning
    };
    const auto none = std::nullopt;
    const Case cases[] = {
        {"absent", std::nullopt, 200, none},
        {"zero", "StreamLatency = 0", 0, none},
        {"the largest", "StreamLatency = 10000", 10000, none},
        {"a common value", "StreamLatency = 750", 750, none},
        {"leading zeros", "StreamLatency = 0300", 300, none},
        {"blanks around, trimmed by the reader", "StreamLatency =   300   ", 300, none},
        {"blanks around, kept by quotes", "StreamLatency = \" 300 \"", 300, none},
        {"a tab inside quotes", "StreamLatency = \"\t300\"", 300, none},
        {"a key in another case", "streamlatency = 450", 450, none},
        {"from the environment", "StreamLatency = ${KL_T_UNSET|900}", 900, none},
        {"a required variable that is unset keeps the default quietly", "StreamLatency = ${KL_T_UNSET|?}", 200, none},
        {"one over the largest", "StreamLatency = 10001", 200, "10001"},
        {"negative", "StreamLatency = -1", 200, "-1"},
        {"negative zero", "StreamLatency = -0", 200, "-0"},
        {"a plus sign", "StreamLatency = +300", 200, "+300"},
        {"a word", "StreamLatency = abc", 200, "abc"},
        {"a unit", "StreamLatency = 300ms", 200, "300ms"},
        {"a fraction", "StreamLatency = 300.5", 200, "300.5"},
        {"hexadecimal", "StreamLatency = 0x10", 200, "0x10"},
        {"two numbers", "StreamLatency = \"3 00\"", 200, "3 00"},
        {"beyond the integer range", "StreamLatency = 99999999999999999999", 200, "99999999999999999999"},
        {"empty", "StreamLatency =", 200, ""},
        {"only blanks, kept by quotes", "StreamLatency = \"  \"", 200, "  "},
        {"a variable that is not a number", "StreamLatency = ${KL_T_SET}", 200, "from-env"},
    };
    for (const Case& c : cases) {
        writeFile(system(), "[kinolink]\nCameraIP = 10.0.0.5\n" + (c.line ? *c.line + "\n" : std::string()));
        LogCapture log;
        AppSettings got;
        ASSERT_FALSE(SettingsFile(paths()).load(got)) << c.name;

        AppSettings want = AppSettings::defaults();
        want.CameraIP = "10.0.0.5";
        want.StreamLatency = c.want;
        EXPECT_EQ(got, want) << c.name << ": the other fields are mapped as always";
        std::vector<std::string> wantLog;
        if (c.warning)
            wantLog.push_back("WARN root StreamLatency " + quote(*c.warning) +
                              " is not a whole number from 0 to 10000, using 200");
        wantLog.push_back("DEBU root using configuration: " + sprintf("%+v", want));
        EXPECT_EQ(log.messages(), wantLog) << c.name;
        EXPECT_NE(log.messages().back().find(" StreamLatency:" + std::to_string(c.want) + " VideoSize:"),
                  std::string::npos)
            << c.name << ": the configuration line shows the latency";
    }
}

TEST_F(SettingsFiles, VideoSizeIsOneOfTheSizesBrowsersAskFor)
{
    const std::string sizes = "128x96, 160x120, 176x144, 320x240, 352x288, 640x480, 704x576, 800x600, 960x720, "
                              "1024x768, 1280x720, 1440x1080, 1920x1080";
    struct Case {
        std::optional<std::string> line;
        std::string want;
        std::optional<std::string> warning; // the text the warning quotes
    };
    const auto none = std::nullopt;
    const Case cases[] = {
        {std::nullopt, "1280x720", none},
        {"VideoSize = 640x480", "640x480", none},
        {"VideoSize = 1920X1080", "1920x1080", none},
        {"VideoSize = 128x96", "128x96", none},
        {"VideoSize = \" 320x240 \"", "320x240", none},
        {"VideoSize = 1280x721", "1280x720", "1280x721"},  // odd: no I420
        {"VideoSize = 1000x500", "1280x720", "1000x500"},  // even, but no browser asks for it
        {"VideoSize = 720x1280", "1280x720", "720x1280"},
        {"VideoSize = 1280*720", "1280x720", "1280*720"},
        {"VideoSize = 1280x", "1280x720", "1280x"},
        {"VideoSize = x720", "1280x720", "x720"},
        {"VideoSize = -640x480", "1280x720", "-640x480"},
        {"VideoSize = 640x480x2", "1280x720", "640x480x2"},
        {"VideoSize = 720p", "1280x720", "720p"},
        {"VideoSize =", "1280x720", ""},
    };
    for (const Case& c : cases) {
        const std::string name = c.line.value_or("absent");
        writeFile(system(), "[kinolink]\n" + (c.line ? *c.line + "\n" : std::string()));
        LogCapture log;
        AppSettings got;
        ASSERT_FALSE(SettingsFile(paths()).load(got)) << name;
        AppSettings want = AppSettings::defaults();
        want.VideoSize = c.want;
        EXPECT_EQ(got, want) << name;
        std::vector<std::string> wantLog;
        if (c.warning)
            wantLog.push_back("WARN root VideoSize " + quote(*c.warning) + " is not one of " + sizes + ", using 1280x720");
        wantLog.push_back("DEBU root using configuration: " + sprintf("%+v", want));
        EXPECT_EQ(log.messages(), wantLog) << name;
    }
}

// A profile token, empty unless set: any text the camera may use, taken as it stands.
TEST_F(SettingsFiles, CameraProfileIsEmptyByDefaultAndReadAsItStands)
{
    EXPECT_EQ(AppSettings::defaults().CameraProfile, "");
    struct Case {
        std::optional<std::string> line;
        std::string want;
    };
    const Case cases[] = {
        {std::nullopt, ""},
        {"CameraProfile = Profile_2", "Profile_2"},
        {"CameraProfile = \"main stream\"", "main stream"},
        {"cameraprofile = 000", "000"},
        {"CameraProfile =", ""},
        {"CameraProfile = ${KL_T_SET}", "from-env"},
    };
    for (const Case& c : cases) {
        const std::string name = c.line.value_or("absent");
        writeFile(system(), "[kinolink]\n" + (c.line ? *c.line + "\n" : std::string()));
        LogCapture log;
        AppSettings got;
        ASSERT_FALSE(SettingsFile(paths()).load(got)) << name;
        AppSettings want = AppSettings::defaults();
        want.CameraProfile = c.want;
        EXPECT_EQ(got, want) << name;
        EXPECT_EQ(log.messages(), std::vector<std::string>{"DEBU root using configuration: " + sprintf("%+v", want)})
            << name;
        EXPECT_TRUE(log.messages().back().ends_with(" CameraProfile:" + c.want + "}")) << name;

        // Written back as read, and read again the same.
        ASSERT_FALSE(SettingsFile(paths()).save(got)) << name;
        ini::Data written;
        ASSERT_FALSE(ini::parse(readFile(system()), written)) << name;
        EXPECT_TRUE(std::get<ini::Section>(written.at("kinolink")).at("CameraProfile") ==
                    ini::Value(ini::Text(c.want)))
            << name;
        AppSettings back;
        ASSERT_FALSE(SettingsFile(paths()).load(back)) << name;
        EXPECT_EQ(back, got) << name;
    }
}

TEST_F(SettingsFiles, AFileThatCannotBeReadStopsLoadingBeforeTheSecond)
{
    fs::create_directory(system());
    writeFile(user(), "[kinolink]\nCameraIP = 10.0.0.6\n");
    LogCapture log;
    SettingsFile file(paths());
    AppSettings got;
    const Error err = file.load(got);
    EXPECT_EQ(err.message(), "read " + system() + ": is a directory");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"WARN root using default configuration, err=" + err.message()});
    EXPECT_EQ(got, AppSettings::defaults());
    EXPECT_TRUE(file.store().empty()) << "the second file was not read";
}

TEST_F(SettingsFiles, AFailingSecondFileKeepsTheFirstInTheStore)
{
    writeFile(system(), "[kinolink]\nCameraIP = 10.0.0.5\n");
    writeFile(user(), "word\n");
    SettingsFile file(paths());
    AppSettings got;
    EXPECT_TRUE(file.load(got));
    EXPECT_EQ(got, AppSettings::defaults());
    const ini::Data want{{"kinolink", ini::Section{{"CameraIP", ini::Text("10.0.0.5")}}}};
    EXPECT_TRUE(file.store() == want);
}

// The user's settings before the bad line; none of them reaches the record.
const std::string userSettings = "[kinolink]\nCameraIP = 10.0.0.5\nLoadModule = false\nStreamLatency = 800\n";

TEST_F(SettingsFiles, AFileThatDoesNotReadIsNamedWithItsLineAndNeverThePassword)
{
    using ini::Fault;
    struct Case {
        const char* name;
        std::string tail; // after userSettings, from line 5 on
        std::string wantError; // after "<path>: "
        ini::SyntaxError where;
    };
    const Case cases[] = {
        {"a colon for the =", "CameraPassword: MySecret123\nVideoSize = 640x480\n",
         R"(invalid syntax, no matcher available. line 5: "CameraPassword: ***")", {Fault::InvalidSyntax, 5, 5}},
        {"the key in another case, a blank for the =", "camerapassword MySecret123\n",
         R"(invalid syntax, no matcher available. line 5: "camerapassword ***")", {Fault::InvalidSyntax, 5, 5}},
        {"a backslash at the end of the last line", "CameraPassword = MySecret123\\\n",
         R"(not end of multi line value. line 5: "CameraPassword = ***")", {Fault::UnclosedValue, 5, 5}},
        {"a value continued to the end", "CameraPassword = MySe\\\ncret123\\\n",
         R"(not end of multi line value. line 6: "CameraPassword = ***")", {Fault::UnclosedValue, 6, 5}},
        {"a list line continued", "CAMERAPASSWORD[] = MySecret123\\",
         R"(not end of multi line value. line 5: "CAMERAPASSWORD[] = ***")", {Fault::UnclosedValue, 5, 5}},
        {"an unclosed quoted block", "CameraPassword = \"\"\"MySecret123\nVideoSize = 640x480\n",
         R"(not end of multi line value. line 6: "CameraPassword = ***")", {Fault::UnclosedValue, 6, 5}},
        {"an unclosed block comment", "/* CameraPassword = MySecret123\nVideoSize = 640x480\n",
         R"(not end of multi-line comments. line 6: "/* CameraPassword = ***")", {Fault::UnclosedComment, 6, 5}},
        {"an empty key", "= CameraPassword MySecret123\n", R"(key cannot be empty. line 5: "= CameraPassword ***")",
         {Fault::EmptyKey, 5, 5}},
        {"a line without a password is quoted whole", "VideoSize: 640x480\n",
         R"(invalid syntax, no matcher available. line 5: "VideoSize: 640x480")", {Fault::InvalidSyntax, 5, 5}},
    };
    for (const Case& c : cases) {
        writeFile(system(), userSettings + c.tail);
        LogCapture log;
        SettingsFile file(paths());
        AppSettings got;
        const Error err = file.load(got);
        const std::string want = system() + ": " + c.wantError;
        EXPECT_EQ(err.message(), want) << c.name;
        EXPECT_EQ(log.messages(), std::vector<std::string>{"WARN root using default configuration, err=" + want})
            << c.name;
        EXPECT_EQ(got, AppSettings::defaults()) << c.name << ": no value of the file is used";
        EXPECT_TRUE(file.store().empty()) << c.name;
        ASSERT_TRUE(file.loadFailure()) << c.name;
        EXPECT_EQ(file.loadFailure()->path, system()) << c.name;
        EXPECT_EQ(file.loadFailure()->syntax, std::optional<ini::SyntaxError>(c.where)) << c.name;
        EXPECT_EQ(file.loadFailure()->err, err) << c.name;
        for (const std::string& line : log.lines())
            EXPECT_EQ(line.find("Secret"), std::string::npos) << c.name << ": " << line;

        // A load that reads clears the failure.
        writeFile(system(), userSettings);
        EXPECT_FALSE(file.load(got)) << c.name;
        EXPECT_FALSE(file.loadFailure()) << c.name;
    }
}

TEST_F(SettingsFiles, AFailureWithoutALineNamesTheFileItself)
{
    fs::create_directory(system());
    SettingsFile file(paths());
    AppSettings got;
    const Error err = file.load(got);
    ASSERT_TRUE(file.loadFailure());
    EXPECT_EQ(file.loadFailure()->path, system());
    EXPECT_FALSE(file.loadFailure()->syntax);
    EXPECT_EQ(file.loadFailure()->err.message(), "read " + system() + ": is a directory");

    fs::remove(system());
    writeFile(system(), "[kinolink]\nCameraIP = 10.0.0.5\n");
    writeFile(user(), "[kinolink]\nCameraIP[] = x\n");
    EXPECT_TRUE(file.load(got));
    ASSERT_TRUE(file.loadFailure());
    EXPECT_EQ(file.loadFailure()->path, user()) << "the second file failed";
    EXPECT_FALSE(file.loadFailure()->syntax);
}

// Editors on Windows begin a UTF-8 file with EF BB BF.
TEST_F(SettingsFiles, AByteOrderMarkAtTheStartIsNoContent)
{
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        std::string system, user;
        AppSettings want;
    };
    const AppSettings set = with([](AppSettings& r) { r.CameraIP = "10.0.0.5", r.LoadModule = false; });
    const Case cases[] = {
        {"in the system file", bom + "[kinolink]\nCameraIP = 10.0.0.5\nLoadModule = false\n", "", set},
        {"with CRLF lines", bom + "[kinolink]\r\nCameraIP = 10.0.0.5\r\nLoadModule = false\r\n", "", set},
        {"before blank lines", bom + "\n\n[kinolink]\nCameraIP = 10.0.0.5\nLoadModule = false\n", "", set},
        {"in the second file", "[kinolink]\nLoadModule = false\n", bom + "[kinolink]\nCameraIP = 10.0.0.5\n", set},
        {"alone", bom, "", AppSettings::defaults()},
    };
    for (const Case& c : cases) {
        writeFile(system(), c.system);
        writeFile(user(), c.user);
        LogCapture log;
        SettingsFile file(paths());
        AppSettings got;
        EXPECT_FALSE(file.load(got)) << c.name;
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(log.messages(), std::vector<std::string>{"DEBU root using configuration: " + sprintf("%+v", c.want)})
            << c.name;
    }
}

// The values keep their meaning (a boolean that does not convert keeps the
// default, an unknown key is ignored), but the user learns by name what was
// not used. A value is never shown: the key may be a mistyped password key.
TEST_F(SettingsFiles, WhatTheSectionDoesNotUseIsWarnedAboutByName)
{
    struct Case {
        const char* name;
        std::string text;
        AppSettings want;
        std::vector<std::string> warnings;
    };
    const AppSettings defaults = AppSettings::defaults();
    const AppSettings atFive = with([](AppSettings& r) { r.CameraIP = "10.0.0.5"; });
    const auto notBoolean = [](const char* v) {
        return "WARN root LoadModule \"" + std::string(v) + "\" is not true or false, using true";
    };
    const Case cases[] = {
        {"no", "[kinolink]\nLoadModule = no\n", defaults, {notBoolean("no")}},
        {"off", "[kinolink]\nloadmodule = off\n", defaults, {notBoolean("off")}},
        {"a typo", "[kinolink]\nLoadModule = flase\n", defaults, {notBoolean("flase")}},
        {"false", "[kinolink]\nLoadModule = false\n", with([](AppSettings& r) { r.LoadModule = false; }), {}},
        {"a mistyped key", "[kinolink]\nCamerIP = 10.0.0.5\n", defaults,
         {R"(WARN root key "CamerIP" in section "kinolink" is not a setting, not used)"}},
        {"a mistyped password key", "[kinolink]\nCameraPasword = MySecret123\n", defaults,
         {R"(WARN root key "CameraPasword" in section "kinolink" is not a setting, not used)"}},
        {"a password key with the password in its name", "[kinolink]\nCameraPassword: MySecret = 123\n", defaults,
         {R"(WARN root key "CameraPassword: ***" in section "kinolink" is not a setting, not used)"}},
        {"another case of the section", "[Kinolink]\nCameraIP = 10.0.0.5\n", defaults,
         {R"(WARN root section "Kinolink" is not "kinolink", its keys are not used)"}},
        {"no section header", "CameraIP = 10.0.0.5\nCameraPassword = MySecret123\n", defaults,
         {R"(WARN root key "CameraIP" is outside section "kinolink", not used)",
          R"(WARN root key "CameraPassword" is outside section "kinolink", not used)"}},
        {"a key before the header", "CameraUsername = cam\n[kinolink]\nCameraIP = 10.0.0.5\n", atFive,
         {R"(WARN root key "CameraUsername" is outside section "kinolink", not used)"}},
        {"all of them, in the order of the names",
         "top = 1\n[kinolink]\nCameraIP = 10.0.0.5\nZoom = 2\n[Kinolink]\nLoadModule = false\n[alpha]\nx = 3\n", atFive,
         {R"(WARN root section "Kinolink" is not "kinolink", its keys are not used)",
          R"(WARN root section "alpha" is not "kinolink", its keys are not used)",
          R"(WARN root key "Zoom" in section "kinolink" is not a setting, not used)",
          R"(WARN root key "top" is outside section "kinolink", not used)"}},
        {"keys in another case are settings", "[kinolink]\ncameraip = 10.0.0.5\nCAMERAPASSWORD = MySecret123\n",
         with([](AppSettings& r) { r.CameraIP = "10.0.0.5", r.CameraPassword = "MySecret123"; }), {}},
    };
    for (const Case& c : cases) {
        writeFile(system(), c.text);
        LogCapture log;
        SettingsFile file(paths());
        AppSettings got;
        EXPECT_FALSE(file.load(got)) << c.name;
        EXPECT_EQ(got, c.want) << c.name;
        std::vector<std::string> want = c.warnings;
        want.push_back("DEBU root using configuration: " + sprintf("%+v", c.want));
        EXPECT_EQ(log.messages(), want) << c.name;
        for (const std::string& line : log.lines())
            EXPECT_EQ(line.find("Secret"), std::string::npos) << c.name << ": " << line;
        EXPECT_FALSE(file.loadFailure()) << c.name;
    }
}

TEST(SettingsPaths, SecondFileIsBelowTheHomeDirectory)
{
    const char* saved = std::getenv("HOME");
    const std::optional<std::string> savedHome = saved ? std::optional<std::string>(saved) : std::nullopt;
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const std::string fromPasswd = pw->pw_dir;

    struct Case {
        std::optional<std::string> home;
        std::string want;
    };
    const Case cases[] = {
        {"/srv/cam", "/srv/cam/.config/kinolink.ini"},
        {"/srv/cam/", "/srv/cam/.config/kinolink.ini"},
        {std::nullopt, fromPasswd + "/.config/kinolink.ini"},
        {"", fromPasswd + "/.config/kinolink.ini"},
        {"relative/home", fromPasswd + "/.config/kinolink.ini"},
    };
    for (const Case& c : cases) {
        if (c.home)
            setenv("HOME", c.home->c_str(), 1);
        else
            unsetenv("HOME");
        const SettingsPaths p = SettingsPaths::standard();
        EXPECT_EQ(p.system, "/etc/kinolink.ini");
        EXPECT_EQ(p.temporary, "/etc/kinolink.ini.new");
        EXPECT_EQ(p.user.value_or("(none)"), c.want) << c.home.value_or("(unset)");
    }
    if (savedHome)
        setenv("HOME", savedHome->c_str(), 1);
    else
        unsetenv("HOME");
}

const std::string exportedLine = R"(; exported at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)";

TEST_F(SettingsFiles, SavingTheDefaultsGivesTheThirteenLineFile)
{
    writeFile(system(), "");
    LogCapture log;
    SettingsFile file(paths());
    AppSettings record;
    ASSERT_FALSE(file.load(record));
    EXPECT_FALSE(file.save(record));
    const std::string saved = readFile(system());
    EXPECT_TRUE(std::regex_match(saved, std::regex(exportedLine + "\n\n\\[kinolink\\]\nCameraIP = 10\\.10\\.1\\.1\n"
                                                                  "CameraPassword = tulbo\nCameraProfile = \nCameraUsername = admin\n"
                                                                  "DstDevice = /dev/video10\nLoadModule = true\n"
                                                                  "StreamLatency = 200\nVideoSize = 1280x720\n\n")))
        << saved;
    EXPECT_EQ(log.messages(), std::vector<std::string>{defaultLine}) << "saving logs nothing when it works";
    EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(SettingsFiles, SavingCreatesAMissingFileWithoutComplaint)
{
    LogCapture log;
    SettingsFile file(paths());
    EXPECT_FALSE(file.save(AppSettings::defaults()));
    EXPECT_TRUE(log.messages().empty());
    AppSettings back;
    EXPECT_FALSE(SettingsFile(paths()).load(back));
    EXPECT_EQ(back, AppSettings::defaults());
}

// The window edits only the camera's address, user and password; the latency
// it does not show is saved with the value that loading gave it.
TEST_F(SettingsFiles, SavingTheCameraFieldsKeepsStreamLatency)
{
    struct Case {
        const char* name;
        std::string system, user;
        std::string wantSaved;
    };
    const Case cases[] = {
        {"absent", "[kinolink]\nCameraIP = 10.0.0.5\n", "", "200"},
        {"from the system file", "[kinolink]\nCameraIP = 10.0.0.5\nStreamLatency = 750\n", "", "750"},
        {"from the home file", "[kinolink]\nStreamLatency = 750\n", "[kinolink]\nStreamLatency = 900\n", "900"},
        {"a reference, saved as its value like the other keys", "[kinolink]\nStreamLatency = ${KL_T_UNSET|600}\n", "",
         "600"},
        {"a value that did not read, saved as the default used instead", "[kinolink]\nStreamLatency = abc\n", "", "200"},
    };
    for (const Case& c : cases) {
        writeFile(system(), c.system);
        writeFile(user(), c.user);
        SettingsFile file(paths());
        AppSettings record;
        ASSERT_FALSE(file.load(record)) << c.name;
        record.CameraIP = "10.0.0.9";
        record.CameraUsername = "operator";
        record.CameraPassword = "changed";
        ASSERT_FALSE(file.save(record)) << c.name;

        ini::Data written;
        ASSERT_FALSE(ini::parse(readFile(system()), written)) << c.name;
        const auto& section = std::get<ini::Section>(written.at("kinolink"));
        ASSERT_TRUE(section.contains("StreamLatency")) << c.name;
        EXPECT_TRUE(section.at("StreamLatency") == ini::Value(ini::Text(c.wantSaved))) << c.name;
        EXPECT_TRUE(section.at("CameraIP") == ini::Value(ini::Text("10.0.0.9"))) << c.name;

        fs::remove(user());
        AppSettings back;
        ASSERT_FALSE(SettingsFile(paths()).load(back)) << c.name;
        EXPECT_EQ(back, record) << c.name;
    }
}

TEST_F(SettingsFiles, SavingKeepsTheRestOfTheStoreAndReloadsToTheSameRecord)
{
    writeFile(system(), "; a comment that is dropped\n"
                        "top = level\n"
                        "[zeta]\n"
                        "Ref = ${KL_T_SET}\n"
                        "[kinolink]\n"
                        "CameraIP = ${KL_T_SET}\n"
                        "Unknown = kept\n"
                        "[alpha]\n"
                        "x[] = 1\n"
                        "x[] = 2\n");
    writeFile(user(), "[kinolink]\nFromHome = yes\n");
    SettingsFile file(paths());
    AppSettings record;
    ASSERT_FALSE(file.load(record));
    EXPECT_EQ(record.CameraIP, "from-env");
    record.CameraUsername = " spaced user ";
    record.CameraPassword = "pa\"ss";
    record.LoadModule = false;
    record.StreamLatency = 4500;
    record.CameraProfile = "sub stream";
    ASSERT_FALSE(file.save(record));

    const std::string saved = readFile(system());
    EXPECT_EQ(saved.find("a comment"), std::string::npos);
    EXPECT_LT(saved.find("[alpha]"), saved.find("[kinolink]"));
    EXPECT_LT(saved.find("[kinolink]"), saved.find("[zeta]"));
    ini::Data written;
    ASSERT_FALSE(ini::parse(saved, written)) << saved;
    const ini::Data want{
        {"top", ini::Text("level")},
        {"alpha", ini::Section{{"x", ini::List{"1", "2"}}}},
        {"zeta", ini::Section{{"Ref", ini::Text("${KL_T_SET}")}}},
        {"kinolink", ini::Section{{"CameraIP", ini::Text("from-env")},
                                  {"Unknown", ini::Text("kept")},
                                  {"FromHome", ini::Text("yes")},
                                  {"DstDevice", ini::Text("/dev/video10")},
                                  {"CameraUsername", ini::Text(" spaced user ")},
                                  {"CameraPassword", ini::Text("pa\"ss")},
                                  {"LoadModule", ini::Text("false")},
                                  {"StreamLatency", ini::Text("4500")},
                                  {"VideoSize", ini::Text("1280x720")},
                                  {"CameraProfile", ini::Text("sub stream")}}},
    };
    EXPECT_TRUE(written == want) << saved;

    fs::remove(user());
    AppSettings back;
    ASSERT_FALSE(SettingsFile(paths()).load(back));
    EXPECT_EQ(back, record);
}

TEST_F(SettingsFiles, SavedFileHasMode0640WhateverTheUmaskAndLeftovers)
{
    struct Case {
        mode_t umask;
        std::optional<mode_t> leftover; // mode of a temporary file left behind
    };
    const Case cases[] = {
        {0022, std::nullopt}, {0, std::nullopt}, {0077, std::nullopt}, {0777, std::nullopt},
        {0022, 0777},         {0, 0666},         {0077, 0},            {0022, 04755},
    };
    for (const Case& c : cases) {
        const std::string name = "umask " + std::to_string(c.umask) + " leftover " +
            (c.leftover ? std::to_string(*c.leftover) : "none");
        fs::remove(system());
        if (c.leftover) {
            writeFile(temporary(), "leftover content that is longer than what follows " + std::string(4096, 'x'));
            ASSERT_EQ(::chmod(temporary().c_str(), *c.leftover), 0);
        }
        const mode_t previous = ::umask(c.umask);
        const Error err = SettingsFile(paths()).save(AppSettings::defaults());
        ::umask(previous);
        ASSERT_FALSE(err) << name << ": " << err.message();
        EXPECT_EQ(modeOf(system()), 0640u) << name;
        EXPECT_EQ(readFile(system()).find("leftover"), std::string::npos) << name;
        AppSettings back;
        EXPECT_FALSE(SettingsFile(paths()).load(back)) << name;
        EXPECT_EQ(back, AppSettings::defaults()) << name;
    }
}

TEST_F(SettingsFiles, ALinkAtTheTemporaryPathIsNotFollowed)
{
    const std::string target = dir_ + "/elsewhere";
    writeFile(target, "precious");
    writeFile(system(), "[kinolink]\nCameraIP = 10.0.0.5\n");
    fs::create_symlink(target, temporary());
    LogCapture log;
    const Error err = SettingsFile(paths()).save(AppSettings::defaults());
    EXPECT_EQ(err.message(), "open " + temporary() + ": too many levels of symbolic links");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"ERRO root dump to file failed, err=" + err.message()});
    EXPECT_EQ(readFile(target), "precious");
    EXPECT_EQ(readFile(system()), "[kinolink]\nCameraIP = 10.0.0.5\n");
}

TEST_F(SettingsFiles, AValueWithoutAnyFormFailsTheSaveAndLeavesTheFile)
{
    const std::string old = "[kinolink]\nCameraIP = 10.0.0.5\n";
    writeFile(system(), old);
    AppSettings record = AppSettings::defaults();
    record.CameraUsername = "a \n\"\"\"\n'''\n b";
    LogCapture log;
    const Error err = SettingsFile(paths()).save(record);
    EXPECT_EQ(err.message(), R"(value of "CameraUsername" has no INI form that reads back unchanged)");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"ERRO root dump to file failed, err=" + err.message()});
    EXPECT_EQ(readFile(system()), old);
}

TEST_F(SettingsFiles, WriteAccessNeedsTheFileToExist)
{
    SettingsFile file(paths());
    EXPECT_FALSE(file.isWriteable()) << "missing file in a writable directory";
    writeFile(system(), "");
    EXPECT_TRUE(file.isWriteable());
    EXPECT_FALSE(SettingsFile({dir_ + "/missing/kinolink.ini", dir_ + "/missing/kinolink.ini.new", std::nullopt})
                     .isWriteable());
}

// What saving `record` into an empty store writes, from the end of the first line on.
std::string newBody(const AppSettings& record)
{
    ini::Data store;
    const std::pair<std::string_view, std::string> keys[] = {
        {"DstDevice", record.DstDevice},           {"CameraIP", record.CameraIP},
        {"CameraUsername", record.CameraUsername}, {"CameraPassword", record.CameraPassword},
        {"LoadModule", record.LoadModule ? "true" : "false"}, {"StreamLatency", std::to_string(record.StreamLatency)},
        {"VideoSize", record.VideoSize},           {"CameraProfile", record.CameraProfile},
    };
    ini::setKeys(store, "kinolink", keys);
    std::string text;
    (void)ini::render(store, std::tm{}, text);
    return text.substr(text.find('\n'));
}

const char* stepName(SaveStep s)
{
    switch (s) {
    case SaveStep::Open: return "open";
    case SaveStep::Chmod: return "chmod";
    case SaveStep::Write: return "write";
    case SaveStep::Sync: return "sync";
    case SaveStep::Close: return "close";
    case SaveStep::Rename: return "rename";
    case SaveStep::SyncDirectory: return "sync directory";
    }
    return "?";
}

// The system file holds exactly the old text or exactly the new one.
enum class Holds { Old, New };

TEST_F(SettingsFiles, AFailedStepLeavesTheOldOrTheNewCompleteFile)
{
    const std::string old = "[kinolink]\nCameraIP = 10.0.0.5\n";
    AppSettings record = AppSettings::defaults();
    record.CameraIP = "10.0.0.9";
    struct Case {
        SaveStep step;
        int errnum;
        std::string wantError; // returned
        std::string wantLog;
        Holds holds;
    };
    const std::string t = temporary(), s = system(), d = dir_ + "/etc";
    const Case cases[] = {
        {SaveStep::Open, EACCES, "open " + t + ": permission denied",
         "ERRO root dump to file failed, err=open " + t + ": permission denied", Holds::Old},
        {SaveStep::Chmod, EPERM, "", "ERRO root chmod failed, err=chmod " + t + ": operation not permitted", Holds::New},
        {SaveStep::Write, ENOSPC, "write " + t + ": no space left on device",
         "ERRO root dump to file failed, err=write " + t + ": no space left on device", Holds::Old},
        {SaveStep::Sync, EIO, "fsync " + t + ": input/output error",
         "ERRO root dump to file failed, err=fsync " + t + ": input/output error", Holds::Old},
        {SaveStep::Close, EIO, "close " + t + ": input/output error",
         "ERRO root dump to file failed, err=close " + t + ": input/output error", Holds::Old},
        // The new settings are not in place: the save failed.
        {SaveStep::Rename, EXDEV, "rename " + t + " " + s + ": invalid cross-device link",
         "ERRO root rename file failed, err=rename " + t + " " + s + ": invalid cross-device link",
         Holds::Old},
        {SaveStep::SyncDirectory, EIO, "", "ERRO root sync directory failed, err=fsync " + d + ": input/output error",
         Holds::New},
    };
    for (const Case& c : cases) {
        writeFile(system(), old);
        SettingsFile file(paths());
        file.setStepHook([&](SaveStep step) { return step == c.step ? c.errnum : 0; });
        LogCapture log;
        const Error err = file.save(record);
        EXPECT_EQ(err.message(), c.wantError) << stepName(c.step);
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.wantLog}) << stepName(c.step);
        const std::string now = readFile(system());
        if (c.holds == Holds::Old) {
            EXPECT_EQ(now, old) << stepName(c.step);
        } else {
            EXPECT_EQ(now.substr(now.find('\n')), newBody(record)) << stepName(c.step);
        }
    }
}

TEST_F(SettingsFiles, KilledAtAnyStepLeavesTheOldOrTheNewCompleteFile)
{
    const std::string old = "[kinolink]\nCameraIP = 10.0.0.5\n";
    AppSettings record = AppSettings::defaults();
    record.CameraIP = "10.0.0.9";
    record.CameraUsername = std::string(60000, 'u').insert(30000, "\n"); // a block of two long lines
    const std::pair<SaveStep, Holds> cases[] = {
        {SaveStep::Open, Holds::Old},  {SaveStep::Chmod, Holds::Old},  {SaveStep::Write, Holds::Old},
        {SaveStep::Sync, Holds::Old},  {SaveStep::Close, Holds::Old},  {SaveStep::Rename, Holds::Old},
        {SaveStep::SyncDirectory, Holds::New},
    };
    for (const auto& [killAt, holds] : cases) {
        writeFile(system(), old);
        fs::remove(temporary());
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SettingsFile file(paths());
            file.setStepHook([killAt = killAt](SaveStep step) {
                if (step == killAt)
                    ::raise(SIGKILL);
                return 0;
            });
            (void)file.save(record);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << stepName(killAt);
        const std::string now = readFile(system());
        if (holds == Holds::Old) {
            EXPECT_EQ(now, old) << stepName(killAt);
        } else {
            EXPECT_EQ(now.substr(now.find('\n')), newBody(record)) << stepName(killAt);
        }
    }
}

} // namespace
} // namespace kl
