#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kl {

struct UserAccount {
    uid_t uid;
    gid_t gid; // the primary group
};

// Look-ups in the user and group databases (NSS). None: no such entry, or the
// database could not be read.
std::optional<UserAccount> findUser(const std::string& name);
// The groups the database gives the user, `primary` among them.
std::vector<gid_t> groupsOfUser(const std::string& name, gid_t primary);

} // namespace kl
