#include "ini_format.h"

#include "core/format.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace kl::ini {

namespace {

constexpr std::string_view blanks = " \t\n\v\f\r";

std::string_view trimLeft(std::string_view s)
{
    const size_t first = s.find_first_not_of(blanks);
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view trimRight(std::string_view s)
{
    const size_t last = s.find_last_not_of(blanks);
    return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::string_view trim(std::string_view s)
{
    return trimLeft(trimRight(s));
}

bool isQuote(char c)
{
    return c == '"' || c == '\'';
}

enum class LineKind { Blank, Comment, BlockComment, LoneSlash, Header, Key, Invalid };

struct LineRule {
    LineKind kind;
    bool (*matches)(std::string_view trimmed);
};

// Tried in order on the trimmed line; the first match wins, else Invalid.
constexpr LineRule lineRules[] = {
    {LineKind::Blank, [](std::string_view l) { return l.empty(); }},
    {LineKind::Comment, [](std::string_view l) { return l.starts_with('#') || l.starts_with(';') || l.starts_with("//"); }},
    {LineKind::BlockComment, [](std::string_view l) { return l.starts_with("/*"); }},
    {LineKind::LoneSlash, [](std::string_view l) { return l == "/"; }},
    {LineKind::Header, [](std::string_view l) { return l.starts_with('[') && l.ends_with(']'); }},
    {LineKind::Key, [](std::string_view l) { return l.find('=') != std::string_view::npos; }},
};

LineKind classify(std::string_view trimmed)
{
    for (const LineRule& rule : lineRules)
        if (rule.matches(trimmed))
            return rule.kind;
    return LineKind::Invalid;
}

enum class ValueForm { Continued, Block, Quoted, Plain };

struct ValueRule {
    ValueForm form;
    bool (*matches)(std::string_view trimmed);
};

// Tried in order on the trimmed value; the first match wins, else Plain.
constexpr ValueRule valueRules[] = {
    {ValueForm::Continued, [](std::string_view v) { return v.ends_with('\\'); }},
    {ValueForm::Block, [](std::string_view v) { return v.size() >= 3 && (v.starts_with(R"(""")") || v.starts_with("'''")); }},
    {ValueForm::Quoted, [](std::string_view v) { return v.size() >= 3 && isQuote(v.front()) && v.front() == v.back(); }},
};

ValueForm valueForm(std::string_view trimmed)
{
    for (const ValueRule& rule : valueRules)
        if (rule.matches(trimmed))
            return rule.form;
    return ValueForm::Plain;
}

// Lines of text split at line feeds, a closing carriage return dropped. A line
// over the length limit ends the text as if it were its end.
class LineSplitter {
public:
    explicit LineSplitter(std::string_view text) : rest_(text), done_(text.empty()) {}

    bool next(std::string_view& line)
    {
        if (done_)
            return false;
        const size_t end = rest_.find('\n');
        line = rest_.substr(0, end);
        if (line.size() > maxLineLength) {
            done_ = true;
            return false;
        }
        if (end == std::string_view::npos)
            done_ = true;
        else
            rest_.remove_prefix(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        return true;
    }

private:
    std::string_view rest_;
    bool done_;
};

// Puts a value into the slot of a key (a section's Value or a top-level Entry).
template <class Slot>
void assign(Slot& slot, bool fresh, bool listLine, std::string value)
{
    if (!fresh) {
        if (List* list = std::get_if<List>(&slot)) {
            list->push_back(std::move(value));
            return;
        }
        if (Text* text = std::get_if<Text>(&slot); text && listLine) {
            List both{std::move(*text), std::move(value)};
            slot = std::move(both);
            return;
        }
    }
    if (listLine)
        slot = List{std::move(value)};
    else
        slot = Text(std::move(value));
}

class Parser {
public:
    explicit Parser(std::span<const std::string_view> secretKeys) : secretKeys_(secretKeys) {}

    Error run(std::string_view text, Data& out, std::optional<SyntaxError>* where)
    {
        where_ = where;
        // An editor's byte-order mark before the first line.
        if (text.starts_with(byteOrderMark))
            text.remove_prefix(byteOrderMark.size());
        LineSplitter lines(trim(text));
        std::string_view raw;
        while (lines.next(raw)) {
            ++lineNo_;
            if (Error err = line(raw))
                return err;
        }
        if (comment_)
            return syntaxError(Fault::UnclosedComment, comment_->text, comment_->lineNo);
        if (pending_)
            return syntaxError(Fault::UnclosedValue, pending_->startLine, pending_->startLineNo);
        out = std::move(data_);
        return {};
    }

private:
    static constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

    // A value that continues on the following lines.
    struct Pending {
        std::string key;
        bool listLine;
        std::string closingQuotes; // empty for a backslash-continued value
        std::string text;
        std::string startLine;
        long startLineNo;
    };

    // A block comment that has not ended yet: the line that opened it.
    struct OpenComment {
        std::string text;
        long lineNo;
    };

    static std::string_view reason(Fault fault)
    {
        switch (fault) {
        case Fault::InvalidContents:
            return "invalid contents";
        case Fault::InvalidSyntax:
            break;
        case Fault::EmptyKey:
            return "key cannot be empty";
        case Fault::UnclosedComment:
            return "not end of multi-line comments";
        case Fault::UnclosedValue:
            return "not end of multi line value";
        }
        return "invalid syntax, no matcher available";
    }

    // `lineText` is quoted masked: the error travels into logs and windows.
    Error syntaxError(Fault fault, std::string_view lineText, long beganAt = 0) const
    {
        if (where_)
            *where_ = SyntaxError{fault, lineNo_, beganAt ? beganAt : lineNo_};
        return errorf("%s. line %d: %q", reason(fault), lineNo_, maskSecrets(lineText, secretKeys_));
    }

    Error line(std::string_view raw)
    {
        if (comment_) {
            if (raw.ends_with("*/"))
                comment_.reset();
            return {};
        }
        if (pending_) {
            continueValue(raw);
            return {};
        }
        const std::string_view t = trim(raw);
        switch (classify(t)) {
        case LineKind::Blank:
        case LineKind::Comment:
            return {};
        case LineKind::BlockComment:
            if (!t.ends_with("*/"))
                comment_ = OpenComment{std::string(t), lineNo_};
            return {};
        case LineKind::LoneSlash:
            return syntaxError(Fault::InvalidContents, t);
        case LineKind::Header:
            enterSection(std::string(trim(t.substr(1, t.size() - 2))));
            return {};
        case LineKind::Key:
            return keyLine(t);
        case LineKind::Invalid:
            break;
        }
        return syntaxError(Fault::InvalidSyntax, t);
    }

    void enterSection(const std::string& name)
    {
        Entry& entry = data_[name];
        if (!std::holds_alternative<Section>(entry))
            entry = Section{};
        section_ = &std::get<Section>(entry);
    }

    Error keyLine(std::string_view t)
    {
        const size_t eq = t.find('=');
        std::string_view key = trim(t.substr(0, eq));
        const std::string_view value = trim(t.substr(eq + 1));
        if (key.empty())
            return syntaxError(Fault::EmptyKey, t);
        const bool listLine = key.ends_with("[]");
        if (listLine)
            key.remove_suffix(2);
        switch (valueForm(value)) {
        case ValueForm::Continued:
            pending_ = Pending{std::string(key), listLine, "", std::string(value.substr(0, value.size() - 1)),
                               std::string(t), lineNo_};
            break;
        case ValueForm::Block:
            pending_ = Pending{std::string(key), listLine, std::string(value.substr(0, 3)), std::string(value.substr(3)),
                               std::string(t), lineNo_};
            break;
        case ValueForm::Quoted:
            store(std::string(key), listLine, std::string(value.substr(1, value.size() - 2)));
            break;
        case ValueForm::Plain:
            store(std::string(key), listLine, std::string(value));
            break;
        }
        return {};
    }

    void continueValue(std::string_view raw)
    {
        const std::string_view t = trim(raw);
        Pending& p = *pending_;
        p.text += '\n';
        const bool continued = p.closingQuotes.empty();
        if (continued ? t.ends_with('\\') : !t.ends_with(p.closingQuotes)) {
            p.text += raw;
            return;
        }
        p.text += continued ? t : t.substr(0, t.size() - 3);
        store(std::move(p.key), p.listLine, std::move(p.text));
        pending_.reset();
    }

    void store(std::string key, bool listLine, std::string value)
    {
        if (section_) {
            auto [it, fresh] = section_->try_emplace(std::move(key));
            assign(it->second, fresh, listLine, std::move(value));
        } else {
            auto [it, fresh] = data_.try_emplace(std::move(key));
            assign(it->second, fresh, listLine, std::move(value));
        }
    }

    std::span<const std::string_view> secretKeys_;
    std::optional<SyntaxError>* where_ = nullptr;
    Data data_;
    Section* section_ = nullptr; // the section of the following key lines; none before the first header
    std::optional<OpenComment> comment_;
    std::optional<Pending> pending_;
    long lineNo_ = 0;
};

char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of one reference's inside: "NAME", "NAME|default" or "NAME|?message".
Error resolveReference(std::string_view inside, std::string& out)
{
    const size_t bar = inside.find('|');
    const std::string name(trim(inside.substr(0, bar)));
    // getenv would read a name with "=" or NUL as a shorter one.
    const char* env = name.find_first_of(std::string_view("=\0", 2)) == std::string::npos ? std::getenv(name.c_str()) : nullptr;
    out = env ? env : "";
    if (!out.empty() || bar == std::string_view::npos)
        return {};
    const std::string_view fallback = trim(inside.substr(bar + 1));
    if (!fallback.starts_with('?')) {
        out = fallback;
        return {};
    }
    if (fallback.size() == 1)
        return Error("value is required for var: " + name);
    return Error(std::string(fallback.substr(1)));
}

// Line forms of the writer. Each checks that reading gives back exactly `lines` joined by line feeds.
bool headerLike(std::string_view lineKey, std::string_view lineEnd)
{
    return lineKey.starts_with('[') && lineEnd.ends_with(']');
}

bool plainCarries(std::string_view lineKey, std::string_view value)
{
    return value.find('\n') == std::string_view::npos && trim(value) == value && valueForm(value) == ValueForm::Plain
        && !headerLike(lineKey, value);
}

bool blockCarries(std::string_view lineKey, const std::vector<std::string_view>& lines, std::string_view quotes)
{
    const std::string_view first = lines.front(), last = lines.back();
    if (trimRight(first) != first || first.ends_with('\\') || headerLike(lineKey, first) || trimLeft(last) != last)
        return false;
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        if (trim(lines[i]).ends_with(quotes))
            return false;
    return true;
}

bool continuationCarries(const std::vector<std::string_view>& lines)
{
    const std::string_view first = lines.front(), last = lines.back();
    if (trimLeft(first) != first || trim(last) != last || last.ends_with('\\'))
        return false;
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        if (!trim(lines[i]).ends_with('\\'))
            return false;
    return true;
}

// A key as it stands before " = " (a list key with its "[]"), when reading keeps it.
bool keyCarries(std::string_view key, bool list)
{
    const std::string lineKey = std::string(key) + (list ? "[]" : "");
    return !lineKey.empty() && lineKey.find_first_of("=\n") == std::string::npos && trim(lineKey) == lineKey
        && classify(lineKey + "=") == LineKind::Key && (list || !lineKey.ends_with("[]"));
}

std::vector<std::string_view> splitLines(std::string_view value)
{
    std::vector<std::string_view> lines;
    for (size_t start = 0;;) {
        const size_t end = value.find('\n', start);
        lines.push_back(value.substr(start, end - start));
        if (end == std::string_view::npos)
            return lines;
        start = end + 1;
    }
}

enum class Form { Plain, Quoted, DoubleBlock, SingleBlock, Continued, None };

// The first form that reads back as `value` on a line that starts with `lineKey`.
Form formOf(std::string_view lineKey, std::string_view value)
{
    if (value.find('\n') == std::string_view::npos)
        return plainCarries(lineKey, value) ? Form::Plain : Form::Quoted;
    const auto lines = splitLines(value);
    if (blockCarries(lineKey, lines, R"(""")"))
        return Form::DoubleBlock;
    if (blockCarries(lineKey, lines, R"(''')"))
        return Form::SingleBlock;
    return continuationCarries(lines) ? Form::Continued : Form::None;
}

// A continued value whose last line is empty: that line would vanish if it
// ended the file, since the content is trimmed before reading.
bool textVanishesAtTheEnd(std::string_view lineKey, std::string_view value)
{
    return value.ends_with('\n') && formOf(lineKey, value) == Form::Continued;
}

bool vanishesAtTheEnd(const std::string& key, const Value& value)
{
    if (const Text* t = std::get_if<Text>(&value))
        return textVanishesAtTheEnd(key, *t);
    const List& list = std::get<List>(value);
    return !list.empty() && textVanishesAtTheEnd(key + "[]", list.back());
}

class Writer {
public:
    std::string text;
    // The key whose value's empty last line is the last non-empty thing written so far.
    std::optional<std::string> vanishingTail;

    Error line(std::string_view a, std::string_view b = {}, std::string_view c = {}, std::string_view d = {})
    {
        const size_t size = a.size() + b.size() + c.size() + d.size();
        if (size > maxLineLength)
            return errorf("a line of %d bytes is over the limit of %d", size, maxLineLength);
        if (size > 0)
            vanishingTail.reset();
        text.append(a).append(b).append(c).append(d).append("\n");
        return {};
    }

    Error key(std::string_view name, const Value& value)
    {
        if (const Text* t = std::get_if<Text>(&value)) {
            if (!keyCarries(name, false))
                return errorf("key %q cannot be written", name);
            return keyValue(std::string(name), *t);
        }
        if (!keyCarries(name, true))
            return errorf("key %q cannot be written", name);
        for (const std::string& element : std::get<List>(value))
            if (Error err = keyValue(std::string(name) + "[]", element))
                return err;
        return {};
    }

    Error section(const std::string& name, const Section& keys)
    {
        if (name.find('\n') != std::string::npos || trim(name) != name)
            return errorf("section %q cannot be written", name);
        if (Error err = line("[", name, "]"))
            return err;
        // Keys may come in any order: those that must not end the file go first.
        for (const bool vanishing : {true, false}) {
            for (const auto& [k, v] : keys) {
                if (vanishesAtTheEnd(k, v) != vanishing)
                    continue;
                if (Error err = key(k, v))
                    return err;
            }
        }
        return {};
    }

private:
    Error keyValue(const std::string& lineKey, std::string_view value)
    {
        const std::string head = lineKey + " = ";
        switch (formOf(lineKey, value)) {
        case Form::Plain:
            return line(head, value);
        case Form::Quoted: {
            // Quotes around the whole value are removed on reading; two leading
            // double quotes would make a triple-quoted block, so single quotes then.
            const std::string_view q = value.starts_with(R"("")") ? "'" : "\"";
            return line(head, q, value, q);
        }
        case Form::DoubleBlock:
            return multiLine(splitLines(value), head + R"(""")", "", R"(""")");
        case Form::SingleBlock:
            return multiLine(splitLines(value), head + R"(''')", "", R"(''')");
        case Form::Continued: {
            Error err = multiLine(splitLines(value), head, "\\", "");
            if (!err && value.ends_with('\n'))
                vanishingTail = lineKey;
            return err;
        }
        case Form::None:
            break;
        }
        return errorf("value of %q has no INI form that reads back unchanged", lineKey);
    }

    Error multiLine(const std::vector<std::string_view>& lines, std::string_view head, std::string_view firstEnd,
                    std::string_view lastEnd)
    {
        Error err = line(head, lines.front(), firstEnd);
        // Reading drops one carriage return before the line feed.
        for (size_t i = 1; !err && i + 1 < lines.size(); ++i)
            err = line(lines[i], lines[i].ends_with('\r') ? "\r" : "");
        return err ? err : line(lines.back(), lastEnd);
    }
};

} // namespace

Error parse(std::string_view text, Data& out, std::span<const std::string_view> secretKeys,
            std::optional<SyntaxError>* where)
{
    out.clear();
    if (where)
        where->reset();
    return Parser(secretKeys).run(text, out, where);
}

std::string maskSecrets(std::string_view text, std::span<const std::string_view> secretKeys)
{
    size_t cut = std::string_view::npos;
    for (const std::string_view key : secretKeys) {
        if (key.empty() || key.size() > text.size())
            continue;
        for (size_t at = 0; at + key.size() <= text.size() && at < cut; ++at) {
            if (equalsIgnoringCase(text.substr(at, key.size()), key)) {
                cut = at + key.size();
                break;
            }
        }
    }
    if (cut == std::string_view::npos)
        return std::string(text);
    cut = std::min(text.find_first_not_of(" \t[]:=", cut), text.size());
    return cut == text.size() ? std::string(text) : std::string(text.substr(0, cut)) + "***";
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

Error merge(Data& store, const Data& later, const std::string& origin)
{
    for (const auto& [name, entry] : later) {
        const auto it = store.find(name);
        if (it == store.end()) {
            store.emplace(name, entry);
            continue;
        }
        Section* into = std::get_if<Section>(&it->second);
        const Section* from = std::get_if<Section>(&entry);
        if (into && from) {
            for (const auto& [key, value] : *from) {
                const auto k = into->find(key);
                if (k != into->end() && std::holds_alternative<Text>(k->second) && std::holds_alternative<List>(value))
                    return errorf("merge %s: list %q of section %q cannot replace a text", origin, key, name);
                (*into)[key] = value;
            }
            continue;
        }
        if (std::holds_alternative<Text>(it->second) && std::holds_alternative<List>(entry))
            return errorf("merge %s: list %q cannot replace a text", origin, name);
        it->second = entry;
    }
    return {};
}

void setKeys(Data& store, const std::string& section, std::span<const std::pair<std::string_view, std::string>> keys)
{
    Entry& entry = store[section];
    if (!std::holds_alternative<Section>(entry))
        entry = Section{};
    Section& s = std::get<Section>(entry);
    for (const auto& [key, value] : keys)
        s[std::string(key)] = Text(value);
}

Error expandEnv(std::string_view value, std::string& out)
{
    if (value.find("${") == std::string_view::npos) {
        out = value;
        return {};
    }
    // A value that is one reference as a whole may hold "}" in its default.
    if (value.starts_with("${") && value.ends_with('}') && value.find("${", 1) == std::string_view::npos)
        return resolveReference(value.substr(2, value.size() - 3), out);

    std::string result;
    size_t pos = 0;
    for (;;) {
        const size_t start = value.find("${", pos);
        const size_t close = start == std::string_view::npos ? start : value.find('}', start + 2);
        if (close == std::string_view::npos) {
            result.append(value.substr(pos));
            break;
        }
        if (close == start + 2) {
            // "${}" is no reference; its "}" is plain text.
            result.append(value.substr(pos, start + 2 - pos));
            pos = start + 2;
            continue;
        }
        std::string resolved;
        if (Error err = resolveReference(value.substr(start + 2, close - start - 2), resolved))
            return err;
        result.append(value.substr(pos, start - pos)).append(resolved);
        pos = close + 1;
    }
    out = std::move(result);
    return {};
}

bool parseBool(std::string_view text, bool& out)
{
    static constexpr std::pair<std::string_view, bool> spellings[] = {
        {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},  {"0", false},
        {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false}, {"", false},
    };
    for (const auto& [spelling, value] : spellings) {
        if (text == spelling) {
            out = value;
            return true;
        }
    }
    return false;
}

void mapSection(const Data& store, std::string_view section, std::span<const RecordField> fields)
{
    const auto it = store.find(section);
    if (it == store.end())
        return;
    const Section* keys = std::get_if<Section>(&it->second);
    if (!keys)
        return;
    for (const RecordField& field : fields) {
        auto k = keys->find(field.name);
        if (k == keys->end()) {
            for (k = keys->begin(); k != keys->end(); ++k)
                if (equalsIgnoringCase(k->first, field.name))
                    break;
            if (k == keys->end())
                continue;
        }
        const Text* text = std::get_if<Text>(&k->second);
        std::string expanded;
        if (!text || expandEnv(*text, expanded))
            continue;
        if (std::string* const* s = std::get_if<std::string*>(&field.target))
            **s = std::move(expanded);
        else if (bool* const* flag = std::get_if<bool*>(&field.target))
            (void)parseBool(expanded, **flag); // another spelling leaves the field as it is
        else
            std::get<std::function<void(std::string_view)>>(field.target)(expanded);
    }
}

Error render(const Data& store, const std::tm& exportedAt, std::string& out)
{
    Writer w;
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "; exported at %04d-%02d-%02d %02d:%02d:%02d", exportedAt.tm_year + 1900,
                  exportedAt.tm_mon + 1, exportedAt.tm_mday, exportedAt.tm_hour, exportedAt.tm_min, exportedAt.tm_sec);
    Error err = w.line(stamp);
    if (!err)
        err = w.line("");
    for (auto it = store.begin(); !err && it != store.end(); ++it) {
        if (const Text* t = std::get_if<Text>(&it->second))
            err = w.key(it->first, *t);
        else if (const List* l = std::get_if<List>(&it->second))
            err = w.key(it->first, *l);
    }
    if (!err)
        err = w.line("");
    for (auto it = store.begin(); !err && it != store.end(); ++it) {
        if (const Section* s = std::get_if<Section>(&it->second)) {
            err = w.section(it->first, *s);
            // No empty line after the name that comes last of all top-level names.
            if (!err && std::next(it) != store.end())
                err = w.line("");
        }
    }
    if (!err && w.vanishingTail)
        err = errorf("value of %q cannot end the file", *w.vanishingTail);
    if (err)
        return err;
    out = std::move(w.text) + "\n";
    return {};
}

} // namespace kl::ini
