#pragma once

#include "core/process.h"

namespace kl {

// The system user the launcher runs as: it parses and decodes the camera's
// network stream, so it gets no privileges.
inline constexpr const char* launcherUser = "kinolink";

// Who the launcher runs as: the user kinolink with its groups; where that user
// does not exist (a build tree), nobody without groups, which is logged once
// at INFO. It needs no group for the device: it writes through the
// descriptor the service gives it. Reads the user and group databases.
Credentials launcherCredentials();

} // namespace kl
