#include "program.h"

namespace kl {

namespace {
std::string& storedPath()
{
    static std::string path = "kinolink";
    return path;
}
} // namespace

const std::string& programPath()
{
    return storedPath();
}

void setProgramPath(std::string path)
{
    storedPath() = std::move(path);
}

std::string programName()
{
    const std::string& path = storedPath();
    std::string_view name = path;
    while (name.size() > 1 && name.back() == '/')
        name.remove_suffix(1);
    if (const size_t slash = name.rfind('/'); slash != std::string_view::npos && name.size() > 1)
        name.remove_prefix(slash + 1);
    return name.empty() ? "." : std::string(name);
}

} // namespace kl
