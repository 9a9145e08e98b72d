#pragma once

#include <string>
#include <string_view>

namespace kl {

// What replaces a password in printed addresses.
inline constexpr std::string_view passwordMask = "***";

// The password in `uri`'s user information ("rtsp://user:password@host/"),
// empty when it has none.
std::string_view uriPassword(std::string_view uri);

// `uri` with the password of its user information replaced by passwordMask.
std::string maskUriPassword(std::string_view uri);

} // namespace kl
