// Who holds the device: a made-up process table, and this process in the real one.
#include "app_streaming/device_users.h"

#include "core/testing/temp_dir.h"
#include "core/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kl {
namespace {

namespace fs = std::filesystem;

// A process table in a directory: per process a stat line and descriptor
// links, as /proc shows them.
class FakeProc {
public:
    FakeProc() : dir_("kl-proc") { std::ofstream(device()) << "device"; std::ofstream(other()) << "other"; }

    std::string root() const { return dir_.path() + "/proc"; }
    std::string device() const { return dir_.path() + "/video10"; }
    std::string other() const { return dir_.path() + "/null"; }

    // A process with `parent` and descriptors 0.. linked to `files`.
    void process(pid_t pid, pid_t parent, const std::vector<std::string>& files, const std::string& comm = "prog")
    {
        const std::string base = root() + "/" + std::to_string(pid);
        fs::create_directories(base + "/fd");
        std::ofstream(base + "/stat") << pid << " (" << comm << ") S " << parent << " 1 1 0 -1 4194560 0\n";
        for (size_t fd = 0; fd < files.size(); ++fd)
            fs::create_symlink(files[fd], base + "/fd/" + std::to_string(fd));
    }

private:
    testing::TempDir dir_;
};

TEST(DeviceUsers, CountsHoldersOutsideTheLauncherTree)
{
    FakeProc proc;
    const std::string dev = proc.device();
    proc.process(1, 0, {proc.other()});
    proc.process(100, 1, {proc.other(), dev}, "browser (main) tab");  // an application
    proc.process(101, 100, {dev, dev});                               // its child, holding it twice
    proc.process(200, 1, {proc.other(), dev});                        // the launcher
    proc.process(201, 200, {dev});                                    // below it
    proc.process(202, 201, {dev});                                    // further below
    proc.process(300, 1, {proc.other(), proc.other() + ".gone"});     // holds something else, and a dangling link
    fs::create_directories(proc.root() + "/self");                    // not a process number
    fs::create_directories(proc.root() + "/400");                     // ended during the scan: no stat, no fd

    struct Case {
        pid_t launcher;
        pid_t own; // the service, which holds the device for good
        int applications;
        bool launcherHolds;
    };
    const Case cases[] = {
        {200, 0, 2, true},   // 100 and 101
        {201, 0, 3, true},   // 200 is above the launcher: an application
        {0, 0, 5, false},    // no launcher running
        {300, 0, 5, false},  // a launcher that does not hold the device
        {201, 200, 2, true}, // the service itself is never a user; its launcher below it is the launcher
        {0, 101, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.launcher << " " << c.own);
        DeviceUsers users;
        ASSERT_FALSE(scanDeviceUsers(proc.root(), dev, c.launcher, users, c.own));
        EXPECT_EQ(users.applications, c.applications);
        EXPECT_EQ(users.launcher, c.launcherHolds);
        EXPECT_EQ(users.scanned, 8); // 1 100 101 200 201 202 300 400
    }
}

TEST(DeviceUsers, TheSameFileByAnotherPathCounts)
{
    FakeProc proc;
    const std::string link = fs::path(proc.root()).parent_path().string() + "/by-id";
    fs::create_symlink(proc.device(), link);
    proc.process(10, 1, {link});
    DeviceUsers users;
    ASSERT_FALSE(scanDeviceUsers(proc.root(), proc.device(), 0, users));
    EXPECT_EQ(users.applications, 1);
}

TEST(DeviceUsers, AMissingDeviceOrTableFails)
{
    FakeProc proc;
    DeviceUsers users;
    const Error noDevice = scanDeviceUsers(proc.root(), proc.device() + ".none", 0, users);
    ASSERT_TRUE(noDevice);
    EXPECT_NE(noDevice.message().find("video10.none"), std::string::npos) << noDevice.message();
    EXPECT_TRUE(scanDeviceUsers(proc.root() + "/none", proc.device(), 0, users));
}

TEST(DeviceUsers, ThisProcessInTheRealTable)
{
    const testing::TempDir dir("kl-dev");
    const std::string dev = dir.path() + "/video10";
    std::ofstream(dev) << "device";
    DeviceUsers users;
    ASSERT_FALSE(scanDeviceUsers("/proc", dev, 0, users));
    EXPECT_EQ(users.applications, 0);
    EXPECT_GT(users.scanned, 1);

    UniqueFD fd(::open(dev.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.isValid());
    ASSERT_FALSE(scanDeviceUsers("/proc", dev, 0, users));
    EXPECT_EQ(users.applications, 1);
    EXPECT_FALSE(users.launcher);
    // As the launcher's tree, this process is no application.
    ASSERT_FALSE(scanDeviceUsers("/proc", dev, getpid(), users));
    EXPECT_EQ(users.applications, 0);
    EXPECT_TRUE(users.launcher);
}

} // namespace
} // namespace kl
