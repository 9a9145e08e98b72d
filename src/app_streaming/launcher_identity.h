#pragma once

#include "core/process.h"

namespace kl {

// The system user the launcher runs as: it parses and decodes the camera's
// network stream, so it gets no privileges.
inline constexpr const char* launcherUser = "kinolink";

// Who the launcher runs as: the user kinolink with its groups and the group
// video; where that user does not exist (a build tree), nobody with the group
// video, which is logged once at INFO. Reads the user and group databases.
Credentials launcherCredentials();

} // namespace kl
