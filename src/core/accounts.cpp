#include "accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kl {

namespace {

// Calls a getpwnam_r-style function with a buffer that grows until the entry
// fits, and takes what is needed from the entry while its strings still live.
template <class Entry, class Lookup, class Take>
auto lookUp(Lookup lookup, int sizeHintName, const std::string& name, Take take)
    -> std::optional<decltype(take(std::declval<const Entry&>()))>
{
    const long hint = sysconf(sizeHintName);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    Entry entry{};
    Entry* found = nullptr;
    while (lookup(name.c_str(), &entry, buf.data(), buf.size(), &found) == ERANGE)
        buf.resize(buf.size() * 2);
    if (!found)
        return std::nullopt;
    return take(*found);
}

} // namespace

std::optional<UserAccount> findUser(const std::string& name)
{
    return lookUp<passwd>(getpwnam_r, _SC_GETPW_R_SIZE_MAX, name,
                          [](const passwd& p) { return UserAccount{p.pw_uid, p.pw_gid}; });
}

std::vector<gid_t> groupsOfUser(const std::string& name, gid_t primary)
{
    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(name.c_str(), primary, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            return groups;
        }
        // count now holds the number needed.
        groups.resize(std::max(static_cast<size_t>(count), groups.size() * 2));
    }
}

} // namespace kl
