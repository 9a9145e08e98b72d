#include "device_users.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kl {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

bool parsePid(const char* name, pid_t& pid)
{
    const char* end = name + std::strlen(name);
    const auto [p, ec] = std::from_chars(name, end, pid);
    return ec == std::errc() && p == end && pid > 0;
}

// The parent from /proc/<pid>/stat: "pid (comm) state ppid …", where comm
// may hold spaces and parentheses, so the fields after it start after the last ')'.
bool parentOf(const std::string& statPath, pid_t& parent)
{
    std::ifstream in(statPath);
    std::string line;
    if (!std::getline(in, line))
        return false;
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size())
        return false;
    const char* p = line.c_str() + close + 4; // ") S " then the parent
    const char* end = line.c_str() + line.size();
    const char* stop = std::find(p, end, ' ');
    const auto [q, ec] = std::from_chars(p, stop, parent);
    return ec == std::errc() && q == stop;
}

bool holds(const std::string& fdDir, dev_t dev, ino_t ino)
{
    Dir dir(opendir(fdDir.c_str()));
    if (!dir)
        return false; // ended, or not ours to read
    while (const dirent* e = readdir(dir.get())) {
        if (e->d_name[0] == '.')
            continue;
        struct stat st {};
        // stat follows the descriptor's link to the open file itself.
        if (stat((fdDir + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
            return true;
    }
    return false;
}

} // namespace

Error scanDeviceUsers(const std::string& procRoot, const std::string& device, pid_t launcherPid, DeviceUsers& out,
                      pid_t ownPid)
{
    out = {};
    struct stat target {};
    if (stat(device.c_str(), &target) != 0)
        return Error("stat " + device + ": " + std::strerror(errno));
    Dir proc(opendir(procRoot.c_str()));
    if (!proc)
        return Error("open " + procRoot + ": " + std::strerror(errno));

    std::unordered_map<pid_t, pid_t> parents;
    std::vector<pid_t> holders;
    while (const dirent* e = readdir(proc.get())) {
        pid_t pid = 0;
        if (!parsePid(e->d_name, pid))
            continue;
        ++out.scanned;
        const std::string base = procRoot + "/" + e->d_name;
        pid_t parent = 0;
        if (parentOf(base + "/stat", parent))
            parents[pid] = parent;
        if (pid != ownPid && holds(base + "/fd", target.st_dev, target.st_ino))
            holders.push_back(pid);
    }

    const auto inLauncherTree = [&](pid_t pid) {
        if (launcherPid <= 0)
            return false;
        // Bounded: a table read while processes come and go may hold a cycle.
        for (size_t depth = 0; pid > 0 && depth <= parents.size(); ++depth) {
            if (pid == launcherPid)
                return true;
            const auto it = parents.find(pid);
            if (it == parents.end())
                return false;
            pid = it->second;
        }
        return false;
    };
    for (const pid_t pid : holders) {
        if (inLauncherTree(pid))
            out.launcher = true;
        else
            ++out.applications;
    }
    return {};
}

} // namespace kl
