#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kl {
namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// This process's bounding set as /proc shows it: the child keeps it.
std::string capabilityBounds()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("CapBnd:\t"))
            return line.substr(8);
    return "?";
}

class ProcessTest : public ::testing::Test {
protected:
    // Runs a shell script (builtins only: the child may have no PATH) and waits.
    ExitStatus runScript(const std::string& script, std::optional<std::vector<std::string>> env = std::nullopt,
                         std::vector<std::string> extraArgs = {})
    {
        SpawnOptions options{"/bin/sh", {"-c", script, "sh"}, std::move(env), false};
        options.args.insert(options.args.end(), extraArgs.begin(), extraArgs.end());
        ChildProcess child;
        const Error err = ChildProcess::spawn(options, child);
        EXPECT_FALSE(err) << err.message();
        ExitStatus status;
        EXPECT_FALSE(child.wait(status));
        return status;
    }

    testing::TempDir tmp_{"kl-process"};
    const std::string dir_ = tmp_.path();
};

TEST_F(ProcessTest, ChildGetsExactlyItsArgumentsAndEnvironment)
{
    const std::string out = dir_ + "/out";
    const ExitStatus status = runScript(
        "exec >" + out + "; for a in \"$0\" \"$@\"; do echo \"[$a]\"; done; /usr/bin/tr '\\0' '\\n' </proc/$$/environ",
        std::vector<std::string>{"LANG=C"}, {"card_label=\"rtsp camera\"", "", "two words"});
    EXPECT_TRUE(status.success()) << status.describe();
    EXPECT_EQ(readFile(out), "[sh]\n[card_label=\"rtsp camera\"]\n[]\n[two words]\nLANG=C\n");
}

TEST_F(ProcessTest, ChildInheritsTheEnvironmentWhenNoneIsGiven)
{
    setenv("KL_PROCESS_TEST", "inherited", 1);
    const std::string out = dir_ + "/out";
    runScript("echo \"$KL_PROCESS_TEST\" >" + out);
    EXPECT_EQ(readFile(out), "inherited\n");
}

TEST_F(ProcessTest, ChildHasNullInputNoExtraDescriptorsAndDefaultSignals)
{
    // A descriptor opened without O_CLOEXEC, a blocked and an ignored signal in the parent.
    const int opened = open("/dev/null", O_RDONLY);
    const int leaked = dup2(opened, 50);
    close(opened);
    ASSERT_EQ(leaked, 50);
    sigset_t usr1, previousMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &previousMask);
    struct sigaction ignore{}, previousAction{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &previousAction);

    const std::string out = dir_ + "/out";
    runScript("exec 9>" + out + "; "
              "for fd in /proc/self/fd/*; do echo \"fd ${fd##*/}\" >&9; done; "
              "while read -r k v; do case $k in SigBlk:|SigIgn:) echo \"$k $v\" >&9;; esac; done </proc/self/status; "
              "read -r line; echo \"stdin rc=$?\" >&9");

    close(leaked);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    sigaction(SIGUSR2, &previousAction, nullptr);

    const std::string text = readFile(out);
    // Only 0-2, the script's own 9 and the directory the glob reads may be listed.
    EXPECT_EQ(text.find("fd 50\n"), std::string::npos) << text;
    EXPECT_NE(text.find("SigBlk: 0000000000000000"), std::string::npos) << text;
    EXPECT_NE(text.find("SigIgn: 0000000000000000"), std::string::npos) << text;
    EXPECT_NE(text.find("stdin rc=1"), std::string::npos) << "standard input is the null device: " << text;
    for (const char* unexpected : {"fd 4\n", "fd 5\n", "fd 6\n", "fd 7\n", "fd 8\n"})
        EXPECT_EQ(text.find(unexpected), std::string::npos) << unexpected << text;
}

// The stream's address travels on standard input, the device as descriptor 3.
TEST_F(ProcessTest, ChildReadsItsInputAndWritesTheGivenDescriptor)
{
    const std::string device = dir_ + "/device";
    for (const int wanted : {3, 7}) {
        SCOPED_TRACE(wanted);
        // The given descriptor is kept as 3 whatever its number in the parent, 3 itself included:
        // whatever the test runner keeps there is set aside meanwhile.
        const int opened = open(device.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(opened, 0);
        const int setAside = opened == wanted ? -1 : fcntl(wanted, F_DUPFD_CLOEXEC, 100);
        if (opened != wanted) {
            ASSERT_EQ(dup3(opened, wanted, O_CLOEXEC), wanted);
            close(opened);
        }
        const int given = wanted;
        struct Restore {
            int fd, saved;
            ~Restore()
            {
                if (saved >= 0) {
                    dup3(saved, fd, O_CLOEXEC);
                    close(saved);
                }
            }
        } restore{wanted, setAside};
        SpawnOptions options;
        options.path = "/bin/sh";
        options.args = {"-c", "while read -r line; do echo \"[$line]\" >&3; done; echo end >&3; "
                              "[ -e /proc/self/fd/4 ] && echo leaked >&3; exit 0"};
        options.input = std::string("rtsp://admin:secret@127.0.0.1/live\nsecond\n");
        options.inheritFd = given;
        ChildProcess child;
        ASSERT_FALSE(ChildProcess::spawn(options, child));
        ExitStatus status;
        ASSERT_FALSE(child.wait(status));
        if (setAside < 0)
            close(given);
        EXPECT_TRUE(status.success()) << status.describe();
        EXPECT_EQ(readFile(device), "[rtsp://admin:secret@127.0.0.1/live]\n[second]\nend\n");
    }
    SpawnOptions tooLong;
    tooLong.path = "/bin/true";
    tooLong.input = std::string(maxChildInput + 1, 'x');
    ChildProcess child;
    const Error err = ChildProcess::spawn(tooLong, child);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("standard input of 65537 bytes"), std::string::npos) << err.message();
}

// A second descriptor becomes 4, whatever the numbers of the two in the
// parent, each other's target numbers included.
TEST_F(ProcessTest, ASecondGivenDescriptorBecomes4)
{
    struct Case {
        const char* name;
        int third, fourth; // their numbers in the parent
    };
    const Case cases[] = {
        {"both high", 20, 21},
        {"already in place", 3, 4},
        {"swapped", 4, 3},
        {"the fourth on 3", 20, 3},
        {"the third on 4", 4, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What the test runner keeps on those numbers is set aside meanwhile.
        struct SetAside {
            int fd, saved;
            explicit SetAside(int n) : fd(n), saved(fcntl(n, F_DUPFD_CLOEXEC, 100)) {}
            ~SetAside()
            {
                if (saved >= 0) {
                    dup3(saved, fd, O_CLOEXEC);
                    close(saved);
                } else {
                    close(fd);
                }
            }
        };
        const SetAside keepThird(c.third), keepFourth(c.fourth);
        for (const auto& [name, number] : {std::pair{"third", c.third}, {"fourth", c.fourth}}) {
            const int opened = open((dir_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(opened, 0);
            if (opened != number) {
                ASSERT_EQ(dup3(opened, number, O_CLOEXEC), number);
                close(opened);
            }
        }
        SpawnOptions options;
        options.path = "/bin/sh";
        options.args = {"-c", "echo three >&3; echo four >&4; [ -e /proc/self/fd/5 ] && echo leaked >&3; exit 0"};
        options.inheritFd = c.third;
        options.inheritFd4 = c.fourth;
        ChildProcess child;
        ASSERT_FALSE(ChildProcess::spawn(options, child));
        ExitStatus status;
        ASSERT_FALSE(child.wait(status));
        EXPECT_TRUE(status.success()) << status.describe();
        EXPECT_EQ(readFile(dir_ + "/third"), "three\n");
        EXPECT_EQ(readFile(dir_ + "/fourth"), "four\n");
    }
}

TEST_F(ProcessTest, ExitDescriptions)
{
    struct Case {
        const char* script;
        std::string want;
        int exitCode;
    };
    const Case cases[] = {
        {"exit 0", "exit status 0", 0},
        {"exit 3", "exit status 3", 3},
        {"exit 255", "exit status 255", 255},
        {"kill -KILL $$", "signal: killed", -1},
        {"kill -TERM $$", "signal: terminated", -1},
        {"kill -INT $$", "signal: interrupt", -1},
        {"kill -HUP $$", "signal: hangup", -1},
    };
    for (const Case& c : cases) {
        const ExitStatus status = runScript(c.script);
        EXPECT_EQ(status.describe(), c.want) << c.script;
        EXPECT_EQ(status.exitCode(), c.exitCode) << c.script;
    }
    ExitStatus dumped;
    dumped.signal = SIGSEGV;
    dumped.coreDumped = true;
    EXPECT_EQ(dumped.describe(), "signal: segmentation fault (core dumped)");
    EXPECT_EQ(signalDescription(SIGABRT), "aborted");
    EXPECT_EQ(signalDescription(77), "signal 77");
}

TEST_F(ProcessTest, MissingProgramFailsAtStart)
{
    ChildProcess child;
    const Error err = ChildProcess::spawn({dir_ + "/missing", {}, std::nullopt, false}, child);
    EXPECT_EQ(err.message(), "fork/exec " + dir_ + "/missing: no such file or directory");
    EXPECT_FALSE(child.isValid());

    const std::string notExecutable = dir_ + "/plain";
    std::ofstream(notExecutable) << "data";
    EXPECT_EQ(ChildProcess::spawn({notExecutable, {}, std::nullopt, false}, child).message(),
              "fork/exec " + notExecutable + ": permission denied");
}

TEST_F(ProcessTest, KillFromAnotherThreadEndsTheWait)
{
    ChildProcess child;
    ASSERT_FALSE(ChildProcess::spawn({"/bin/sh", {"-c", "while :; do :; done"}, std::nullopt, false}, child));
    std::jthread killer([&] { child.kill(); });
    ExitStatus status;
    ASSERT_FALSE(child.wait(status));
    EXPECT_EQ(status.describe(), "signal: killed");
    child.kill(); // after the reap: no effect
}

TEST_F(ProcessTest, DestroyingARunningChildKillsAndReapsIt)
{
    pid_t pid;
    {
        ChildProcess child;
        ASSERT_FALSE(ChildProcess::spawn({"/bin/sh", {"-c", "while :; do :; done"}, std::nullopt, false}, child));
        pid = child.pid();
    }
    EXPECT_EQ(kill(pid, 0), -1) << "no process or zombie left";
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(ProcessTest, ChildDiesWithTheThreadThatStartedIt)
{
    // Also as another user: the kernel clears the parent-death signal when the
    // credentials change, so it must be set after the switch.
    std::vector<std::optional<Credentials>> cases{std::nullopt};
    if (geteuid() == 0)
        cases.push_back(Credentials{65534, 65534, {}});
    for (const std::optional<Credentials>& credentials : cases) {
        SCOPED_TRACE(credentials ? "as nobody" : "as the parent");
        pid_t pid = -1;
        // The spawning thread ends while the child still runs; the child is then
        // reaped here, on another thread of the same process.
        ChildProcess child;
        std::thread([&] {
            SpawnOptions options{"/bin/sh", {"-c", "while :; do :; done"}, std::nullopt, true};
            options.credentials = credentials;
            ASSERT_FALSE(ChildProcess::spawn(options, child));
        }).join();
        pid = child.pid();
        EXPECT_GT(pid, 0);
        ExitStatus status;
        ASSERT_FALSE(child.wait(status));
        EXPECT_EQ(status.describe(), "signal: killed");
    }
}

TEST_F(ProcessTest, ChildRunsAsTheGivenUserWithoutCapabilities)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    const std::string out = dir_ + "/status";
    SpawnOptions options{"/bin/sh",
                         {"-c", "while read -r k v; do case $k in Uid:|Gid:|Groups:|Cap*|NoNewPrivs:) "
                                "echo \"$k $v\";; esac; done </proc/self/status >" + out},
                         std::vector<std::string>{}, false};
    options.credentials = Credentials{65534, 65533, {44, 65533}};
    ChildProcess child;
    ASSERT_FALSE(ChildProcess::spawn(options, child));
    ExitStatus status;
    ASSERT_FALSE(child.wait(status));
    ASSERT_TRUE(status.success()) << status.describe();
    EXPECT_EQ(readFile(out), "Uid: 65534\t65534\t65534\t65534\n"
                             "Gid: 65533\t65533\t65533\t65533\n"
                             "Groups: 44 65533\n"
                             "CapInh: 0000000000000000\n"
                             "CapPrm: 0000000000000000\n"
                             "CapEff: 0000000000000000\n"
                             "CapBnd: " + capabilityBounds() + "\n"
                             "CapAmb: 0000000000000000\n"
                             "NoNewPrivs: 1\n");
}

} // namespace
} // namespace kl
