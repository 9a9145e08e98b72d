#include "settings_keys.h"

#include "core/log.h"
#include "core/video_size.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <variant>

namespace kl::settings_keys {

namespace {

// A text, taken as it stands. `secret`: the configuration line shows "***".
struct TextKey {
    std::string AppSettings::*field;
    std::string_view fallback;
    bool secret = false;
};

// A boolean in the spellings of ini::parseBool. Another text is reported:
// "no" or "off" would otherwise leave the default silently.
struct FlagKey {
    bool AppSettings::*field;
    bool fallback;
};

// A whole number from min to max. Another text is reported: a mistyped
// number would otherwise go unnoticed and its default silently used.
struct NumberKey {
    int AppSettings::*field;
    int fallback, min, max;
};

// A frame size that browsers look for on a camera (core/video_size.h).
// Another text is reported, like a number out of its range.
struct SizeKey {
    std::string AppSettings::*field;
    std::string_view fallback;
};

struct Key {
    std::string_view name;
    std::variant<TextKey, FlagKey, NumberKey, SizeKey> kind;
};

// One row per field of AppSettings, in record order: the configuration line
// prints them in this order.
constexpr std::array keys = {
    Key{"DstDevice", TextKey{&AppSettings::DstDevice, "/dev/video10"}},
    Key{"CameraIP", TextKey{&AppSettings::CameraIP, "10.10.1.1"}},
    Key{"CameraUsername", TextKey{&AppSettings::CameraUsername, "admin"}},
    Key{"CameraPassword", TextKey{&AppSettings::CameraPassword, "tulbo", true}},
    Key{"LoadModule", FlagKey{&AppSettings::LoadModule, true}},
    // GStreamer's rtspsrc holds frames 2000 ms by default, which the
    // applications saw as a picture 2 s late.
    Key{"StreamLatency", NumberKey{&AppSettings::StreamLatency, 200, 0, 10000}},
    // What the device offers, one size; 1280x720 is among those every browser asks for.
    Key{"VideoSize", SizeKey{&AppSettings::VideoSize, "1280x720"}},
    // Empty: the check takes the profile whose resolution fits VideoSize.
    Key{"CameraProfile", TextKey{&AppSettings::CameraProfile, ""}},
};

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Blanks around the digits are allowed: the reader trims a plain value, but a
// quoted one or an environment variable may still carry them. No sign.
std::optional<int> wholeNumber(std::string_view text, int min, int max)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t") + 1 - first);
    if (text.front() < '0' || text.front() > '9')
        return std::nullopt;
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

// The value as the file holds it.
std::string fileText(const Key& key, const AppSettings& record)
{
    return std::visit(Overloaded{
                          [&](const TextKey& k) { return record.*k.field; },
                          [&](const FlagKey& k) { return std::string(record.*k.field ? "true" : "false"); },
                          [&](const NumberKey& k) { return std::to_string(record.*k.field); },
                          [&](const SizeKey& k) { return record.*k.field; },
                      },
                      key.kind);
}

// Sets the field from the file's text, or keeps its value and says so.
void readFlag(const FlagKey& k, std::string_view name, std::string_view t, AppSettings& record)
{
    if (!ini::parseBool(t, record.*k.field))
        log_root.warningf("%s %q is not true or false, using %s", name, t, record.*k.field);
}

void readNumber(const NumberKey& k, std::string_view name, std::string_view t, AppSettings& record)
{
    if (const auto n = wholeNumber(t, k.min, k.max))
        record.*k.field = *n;
    else
        log_root.warningf("%s %q is not a whole number from %d to %d, using %d", name, t, k.min, k.max,
                          record.*k.field);
}

void readSize(const SizeKey& k, std::string_view name, std::string_view t, AppSettings& record)
{
    if (const auto size = parseVideoSize(t))
        record.*k.field = size->text();
    else
        log_root.warningf("%s %q is not one of %s, using %s", name, t, videoSizesText(), record.*k.field);
}

} // namespace

void setDefaults(AppSettings& record)
{
    for (const Key& key : keys)
        std::visit([&](const auto& k) { record.*k.field = k.fallback; }, key.kind);
}

std::vector<Field> printed(const AppSettings& record)
{
    std::vector<Field> fields;
    for (const Key& key : keys) {
        const TextKey* t = std::get_if<TextKey>(&key.kind);
        fields.push_back({key.name, t && t->secret ? "***" : fileText(key, record)});
    }
    return fields;
}

std::vector<ini::RecordField> loaded(AppSettings& record)
{
    using Target = decltype(ini::RecordField::target);
    std::vector<ini::RecordField> fields;
    for (const Key& key : keys) {
        Target target = std::visit(Overloaded{
                                       [&](const TextKey& k) -> Target { return &(record.*k.field); },
                                       [&](const FlagKey& k) -> Target {
                                           return [&record, k, name = key.name](std::string_view t) {
                                               readFlag(k, name, t, record);
                                           };
                                       },
                                       [&](const NumberKey& k) -> Target {
                                           return [&record, k, name = key.name](std::string_view t) {
                                               readNumber(k, name, t, record);
                                           };
                                       },
                                       [&](const SizeKey& k) -> Target {
                                           return [&record, k, name = key.name](std::string_view t) {
                                               readSize(k, name, t, record);
                                           };
                                       },
                                   },
                                   key.kind);
        fields.push_back({key.name, std::move(target)});
    }
    return fields;
}

bool isKey(std::string_view name)
{
    return std::any_of(keys.begin(), keys.end(),
                       [&](const Key& key) { return ini::equalsIgnoringCase(key.name, name); });
}

std::span<const std::string_view> secretKeys()
{
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const Key& key : keys)
            if (const TextKey* t = std::get_if<TextKey>(&key.kind); t && t->secret)
                out.push_back(key.name);
        return out;
    }();
    return names;
}

std::vector<std::pair<std::string_view, std::string>> saved(const AppSettings& record)
{
    std::vector<std::pair<std::string_view, std::string>> out;
    for (const Key& key : keys)
        out.emplace_back(key.name, fileText(key, record));
    return out;
}

} // namespace kl::settings_keys
