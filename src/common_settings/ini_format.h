#pragma once

#include "core/error.h"

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The INI text of the settings files and its in-memory form, the settings store.
// Nothing here keeps state or is shared, so every function may be called from any thread.
namespace kl::ini {

using Text = std::string;
using List = std::vector<std::string>;
// What a key of a section holds.
using Value = std::variant<Text, List>;
// Keys in ascending byte order; names keep the case in which they were read.
using Section = std::map<std::string, Value, std::less<>>;
// What a top-level name holds: a section, or a text or list read before any section header.
using Entry = std::variant<Section, Text, List>;
// The shape of one file's content and of the store: top-level names in ascending byte order.
using Data = std::map<std::string, Entry, std::less<>>;

// Lines longer than this many bytes (line feed not counted) end the reading.
inline constexpr size_t maxLineLength = 64 * 1024;

// Why reading stopped at a line.
enum class Fault { InvalidContents, InvalidSyntax, EmptyKey, UnclosedComment, UnclosedValue };

// Where reading stopped, for a reader that tells it in its own words.
struct SyntaxError {
    Fault fault = Fault::InvalidSyntax;
    long line = 0;    // as the message gives it: the file's last line for an unclosed comment or value
    long beganAt = 0; // the line that opened an unclosed comment or value; else `line`

    friend bool operator==(const SyntaxError&, const SyntaxError&) = default;
};

// Reads INI text into `out` (replacing its content). A UTF-8 byte-order mark
// at the very start is no content. A syntax error reads "<reason>. line <n>:
// <quoted line>", with the line masked for `secretKeys` (maskSecrets), leaves
// `out` empty and, given `where`, says where it stopped.
Error parse(std::string_view text, Data& out, std::span<const std::string_view> secretKeys = {},
            std::optional<SyntaxError>* where = nullptr);

// `text` with everything after the first name of `secretKeys` in it (ASCII
// case ignored, as the mapping compares keys) and the blanks, ":", "=" and
// "[]" after that name replaced by "***". So a line that holds a password,
// whatever its form, never quotes it.
std::string maskSecrets(std::string_view text, std::span<const std::string_view> secretKeys);

// Equal when ASCII case is ignored, as the mapping compares key names.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Merges the content of a later file into `store`: its names and keys replace
// the earlier ones, sections present in both are merged key by key. A list
// that would replace a text fails, naming `origin`; `store` may then be partly merged.
Error merge(Data& store, const Data& later, const std::string& origin);

// Sets text keys of a section, creating the section (or replacing a
// top-level text or list of that name) when it is missing.
void setKeys(Data& store, const std::string& section,
             std::span<const std::pair<std::string_view, std::string>> keys);

// Replaces the environment references ${NAME}, ${NAME|default} and
// ${NAME|?message} of a value. Fails on a "?" default of an empty variable.
Error expandEnv(std::string_view value, std::string& out);

// A field of a record that a section is mapped onto: a text, a boolean, or a
// function that takes the expanded text and converts it itself.
struct RecordField {
    std::string_view name;
    std::variant<std::string*, bool*, std::function<void(std::string_view)>> target;
};

// Maps the top-level section `section` onto the fields: exact key name first,
// then a key equal when ASCII case is ignored. Texts are expanded first; a
// field whose value cannot be expanded or converted, or is a list, keeps its
// value (a function is not called). Nothing is reported: a missing or
// non-section name maps nothing.
void mapSection(const Data& store, std::string_view section, std::span<const RecordField> fields);

// The boolean spellings: 1 t T TRUE true True, and 0 f F FALSE false False or empty.
bool parseBool(std::string_view text, bool& out);

// Writes the store as INI text. `exportedAt` is the local time for the first
// line. Each value is written so that parse() gives it back unchanged; a value
// or name that no form can carry, or a line over maxLineLength, fails.
Error render(const Data& store, const std::tm& exportedAt, std::string& out);

} // namespace kl::ini
