#include "launcher_identity.h"

#include "streaming_manager.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kl {

namespace {

constexpr uid_t nobodyId = 65534;

struct Account {
    uid_t uid;
    gid_t gid;
};

std::optional<Account> findUser(const char* name)
{
    const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwnam_r(name, &entry, buf.data(), buf.size(), &found) == ERANGE)
        buf.resize(buf.size() * 2);
    if (!found)
        return std::nullopt;
    return Account{found->pw_uid, found->pw_gid};
}

std::optional<gid_t> findGroup(const char* name)
{
    const long hint = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    group entry{};
    group* found = nullptr;
    while (getgrnam_r(name, &entry, buf.data(), buf.size(), &found) == ERANGE)
        buf.resize(buf.size() * 2);
    if (!found)
        return std::nullopt;
    return found->gr_gid;
}

// The groups the database gives the user, its primary group among them.
std::vector<gid_t> memberships(const char* name, gid_t primary)
{
    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(name, primary, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            return groups;
        }
        // count now holds the number needed.
        groups.resize(std::max(static_cast<size_t>(count), groups.size() * 2));
    }
}

} // namespace

Credentials launcherCredentials()
{
    Credentials credentials;
    if (const std::optional<Account> user = findUser(launcherUser)) {
        credentials = {user->uid, user->gid, memberships(launcherUser, user->gid)};
    } else {
        const std::optional<Account> nobody = findUser("nobody");
        credentials = {nobody ? nobody->uid : nobodyId, nobody ? nobody->gid : nobodyId, {}};
        log_streaming.infof("user %s does not exist: the launcher runs as nobody with the group %s", launcherUser,
                            videoGroup);
    }
    // The device is the group's: a membership missing from the database must not cost the picture.
    if (const std::optional<gid_t> video = findGroup(videoGroup)) {
        if (std::find(credentials.groups.begin(), credentials.groups.end(), *video) == credentials.groups.end())
            credentials.groups.push_back(*video);
    } else {
        log_streaming.warningf("group %s does not exist: the launcher may not be able to write the device", videoGroup);
    }
    return credentials;
}

} // namespace kl
