#include "launcher_identity.h"

#include "streaming_manager.h"

#include "core/accounts.h"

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
        log_streaming.infof("user %s does not exist: the launcher runs as nobody", launcherUser);
    }
    return credentials;
}

} // namespace kl
