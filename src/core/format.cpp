#include "format.h"

#include <cstdio>

namespace kl {

FormatArg::FormatArg(const Error& err)
    : kind_(err ? Kind::Error : Kind::Nil), text_(err.message()), error_(err)
{
}

std::string FormatArg::print(char verb, bool plus) const
{
    switch (kind_) {
    case Kind::Nil:
        return "<nil>";
    case Kind::Record: {
        std::string out = "{";
        for (size_t i = 0; i < fields_.size(); ++i) {
            if (i)
                out += ' ';
            if (plus) {
                out += fields_[i].name;
                out += ':';
            }
            out += fields_[i].value;
        }
        return out + "}";
    }
    case Kind::Text:
    case Kind::Error:
        return verb == 'q' ? quote(text_) : text_;
    case Kind::Bool:
    case Kind::Number:
        return text_;
    }
    return text_;
}

size_t utf8Length(std::string_view s, size_t pos, char32_t& rune)
{
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const unsigned char lead = b(0);
    size_t len;
    char32_t min;
    if (lead < 0x80) {
        rune = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        len = 2, rune = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, rune = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, rune = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (pos + len > s.size())
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return 0;
        rune = (rune << 6) | (b(i) & 0x3F);
    }
    if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF))
        return 0;
    return len;
}

namespace {

void appendHex(std::string& out, const char* prefix, unsigned value, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
    out += buf;
}

} // namespace

std::string quote(std::string_view text)
{
    std::string out = "\"";
    for (size_t pos = 0; pos < text.size();) {
        char32_t rune;
        const size_t len = utf8Length(text, pos, rune);
        if (len == 0) {
            appendHex(out, "\\x", static_cast<unsigned char>(text[pos]), 2);
            ++pos;
            continue;
        }
        switch (rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (rune < 0x20 || rune == 0x7F)
                appendHex(out, "\\x", rune, 2);
            else if (rune >= 0x80 && rune < 0xA0)
                appendHex(out, "\\u", rune, 4);
            else
                out.append(text.substr(pos, len));
        }
        pos += len;
    }
    return out + "\"";
}

std::string formatMessage(std::string_view format, std::span<const FormatArg> args)
{
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        bool plus = false;
        size_t j = i + 1;
        if (format[j] == '+' && j + 1 < format.size()) {
            plus = true;
            ++j;
        }
        const char verb = format[j];
        i = j;
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next >= args.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        const FormatArg& arg = args[next++];
        switch (verb) {
        case 's':
        case 'v':
        case 'd':
        case 'q':
        case 'w':
            out += arg.print(verb, plus);
            break;
        default:
            out += "%!";
            out += verb;
            out += '(';
            out += arg.print('v', false);
            out += ')';
        }
    }
    if (next < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = next; k < args.size(); ++k) {
            if (k > next)
                out += ", ";
            out += args[k].print('v', false);
        }
        out += ")";
    }
    return out;
}

std::string joinMessage(std::span<const FormatArg> args)
{
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i)
            out += ' ';
        out += args[i].print('v', false);
    }
    return out;
}

Error errorfList(std::string_view format, std::span<const FormatArg> args)
{
    // Find the argument that the first %w stands for, counting placeholders as formatMessage does.
    Error cause;
    size_t next = 0;
    for (size_t i = 0; i + 1 < format.size() && !cause; ++i) {
        if (format[i] != '%')
            continue;
        size_t j = i + 1;
        if (format[j] == '+' && j + 1 < format.size())
            ++j;
        i = j;
        if (format[j] == '%')
            continue;
        if (next < args.size() && format[j] == 'w' && args[next].wrapped())
            cause = *args[next].wrapped();
        ++next;
    }
    return Error(formatMessage(format, args), cause);
}

} // namespace kl
