#include "uri_password.h"

namespace kl {

std::string_view uriPassword(std::string_view uri)
{
    const size_t slashes = uri.find("://");
    if (slashes == std::string_view::npos)
        return {};
    const size_t start = slashes + 3;
    const size_t authorityEnd = uri.find_first_of("/?#", start);
    // The user information ends at the authority's last '@'. Without one
    // there, a later '@' still ends it, so that a password holding a raw
    // '/', '?' or '#' is masked as well.
    size_t at = uri.substr(0, authorityEnd).rfind('@');
    if (at == std::string_view::npos || at < start)
        at = uri.rfind('@');
    if (at == std::string_view::npos || at < start)
        return {};
    const size_t colon = uri.find(':', start);
    if (colon == std::string_view::npos || colon > at)
        return {}; // a user name without a password
    return uri.substr(colon + 1, at - colon - 1);
}

std::string maskUriPassword(std::string_view uri)
{
    const std::string_view password = uriPassword(uri);
    if (password.data() == nullptr)
        return std::string(uri);
    const size_t begin = static_cast<size_t>(password.data() - uri.data());
    std::string masked(uri.substr(0, begin));
    masked += passwordMask;
    masked += uri.substr(begin + password.size());
    return masked;
}

} // namespace kl
