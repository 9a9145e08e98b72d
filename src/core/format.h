#pragma once

#include "error.h"

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

// One field of a record as "%v" and "%+v" print it: {value ...} or {name:value ...}.
struct Field {
    std::string_view name;
    std::string value;
};

// A record prints through its fields(), in declaration order.
template <class T>
concept Record = requires(const T& t) {
    { t.fields() } -> std::same_as<std::vector<Field>>;
};

// A value with a name of its own prints as that name; found through String(v).
template <class T>
concept Named = requires(const T& v) {
    { String(v) } -> std::convertible_to<std::string_view>;
};

// One argument of a message format. Holds what the placeholders print.
class FormatArg {
public:
    FormatArg(const char* text) : FormatArg(std::string_view(text)) {}
    FormatArg(std::string_view text) : kind_(Kind::Text), text_(text) {}
    FormatArg(const std::string& text) : FormatArg(std::string_view(text)) {}
    FormatArg(bool value) : kind_(Kind::Bool), text_(value ? "true" : "false") {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    FormatArg(T value) : kind_(Kind::Number), text_(std::to_string(value))
    {
    }
    FormatArg(const Error& err);
    FormatArg(std::nullptr_t) : kind_(Kind::Nil) {}
    template <class T>
    FormatArg(const std::optional<T>& value)
        : FormatArg(value ? FormatArg(*value) : FormatArg(nullptr))
    {
    }
    template <Record T>
    FormatArg(const T& record) : kind_(Kind::Record), fields_(record.fields())
    {
    }
    template <Named T>
        requires(!Record<T>)
    FormatArg(const T& value) : kind_(Kind::Text), text_(String(value))
    {
    }

    // What this argument prints for one verb ('s', 'v', 'd', 'q', 'w'); `plus` is the '+' flag.
    std::string print(char verb, bool plus) const;
    // The error given for "%w", if this argument is one.
    const Error* wrapped() const { return kind_ == Kind::Error ? &error_ : nullptr; }

private:
    enum class Kind { Text, Bool, Number, Error, Nil, Record };
    Kind kind_;
    std::string text_;
    Error error_;
    std::vector<Field> fields_;
};

// Fills a format with the placeholders %s, %v, %+v, %d, %q and %w (and %% for a percent sign).
std::string formatMessage(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
std::string sprintf(std::string_view format, const Args&... args)
{
    const FormatArg list[] = {FormatArg(args)..., FormatArg(nullptr)};
    return formatMessage(format, std::span(list, sizeof...(Args)));
}

// The arguments without a format, each as "%v", joined by single spaces.
std::string joinMessage(std::span<const FormatArg> args);

// Builds an error from a format; the error given for the first "%w" becomes its cause.
Error errorfList(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
Error errorf(std::string_view format, const Args&... args)
{
    const FormatArg list[] = {FormatArg(args)..., FormatArg(nullptr)};
    return errorfList(format, std::span(list, sizeof...(Args)));
}

// A text in double quotes with special characters escaped, as "%q" prints it.
std::string quote(std::string_view text);

// The length of the UTF-8 sequence at `pos` of `s`, with its character in
// `rune`; 0 when the byte there starts no valid sequence (cut, overlong, a
// surrogate or above U+10FFFF).
size_t utf8Length(std::string_view s, size_t pos, char32_t& rune);

} // namespace kl
