#include "command_line.h"

#ifndef KINOLINK_VERSION
#error "KINOLINK_VERSION is set by the build"
#endif

#include <unistd.h>

#include <cerrno>

namespace kl {

Invocation invocationOf(int argc, const char* const* argv)
{
    if (argc < 2 || !argv[1])
        return Invocation::Window;
    const std::string_view cmd = argv[1];
    if (cmd == "--help" || cmd == "-h")
        return Invocation::Help;
    if (cmd == "--version")
        return Invocation::Version;
    return cmd == "gui" ? Invocation::Window : Invocation::Service;
}

std::string usageText(std::string_view programName)
{
    const std::string name(programName.empty() ? "kinolink" : programName);
    return "usage: " + name + " [gui]      the settings window (as root, to save /etc/kinolink.ini)\n"
           "       " + name + " camera     the streaming service (as root; systemd runs it as kinolink.service)\n"
           "       " + name + " --help     this text\n"
           "       " + name + " --version  the version\n"
           "\n"
           "Any other first argument also runs the streaming service.\n"
           "Settings: /etc/kinolink.ini, section [kinolink]. More in the manual: man kinolink\n";
}

std::string versionText()
{
    return std::string("kinolink ") + KINOLINK_VERSION + "\n";
}

std::optional<std::string> immediateAnswer(int argc, const char* const* argv)
{
    switch (invocationOf(argc, argv)) {
    case Invocation::Help: {
        const std::string_view path = argc > 0 && argv[0] ? argv[0] : "";
        return usageText(path.substr(path.rfind('/') + 1));
    }
    case Invocation::Version: return versionText();
    default: return std::nullopt;
    }
}

int printAnswer(const std::string& answer)
{
    std::string_view rest = answer;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 1; // e.g. standard output closed: the answer did not arrive
        rest.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

} // namespace kl
