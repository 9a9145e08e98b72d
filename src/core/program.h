#pragma once

#include <string>

namespace kl {

// The program's own path as given on the command line (its first element).
const std::string& programPath();
void setProgramPath(std::string path);
// The last path element of programPath().
std::string programName();

} // namespace kl
