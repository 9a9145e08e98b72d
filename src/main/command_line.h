#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kl {

// What the first command-line argument asks for. "--help", "-h" and
// "--version" answer and end the program before anything is touched; "gui"
// or no argument is the settings window; anything else, as it always was,
// the streaming service.
enum class Invocation { Help, Version, Window, Service };

Invocation invocationOf(int argc, const char* const* argv);

// The text that "--help", "-h" or "--version" ask for; none for every other
// invocation.
std::optional<std::string> immediateAnswer(int argc, const char* const* argv);

// Writes the answer to standard output; the program's exit status.
int printAnswer(const std::string& answer);

// The text of "--help": the run modes, the settings file, the man page.
std::string usageText(std::string_view programName);

// The text of "--version": the package's version, set at build time.
std::string versionText();

} // namespace kl
