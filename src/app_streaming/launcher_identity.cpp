#include "launcher_identity.h"

#include "streaming_manager.h"

#include "core/accounts.h"

#include <algorithm>
#include <optional>

namespace kl {

namespace {

constexpr uid_t nobodyId = 65534;

} // namespace

Credentials launcherCredentials()
{
    Credentials credentials;
    if (const std::optional<UserAccount> user = findUser(launcherUser)) {
        credentials = {user->uid, user->gid, groupsOfUser(launcherUser, user->gid)};
    } else {
        const std::optional<UserAccount> nobody = findUser("nobody");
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
