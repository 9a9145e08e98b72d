#include "settings_keys.h"

#include <array>
#include <variant>

namespace kl::settings_keys {

namespace {

// A text, taken as it stands. `secret`: the configuration line shows "***".
struct TextKey {
    std::string AppSettings::*field;
    std::string_view fallback;
    bool secret = false;
};

// A boolean in the spellings of ini::parseBool.
struct FlagKey {
    bool AppSettings::*field;
    bool fallback;
};

struct Key {
    std::string_view name;
    std::variant<TextKey, FlagKey> kind;
};

// One row per field of AppSettings, in record order: the configuration line
// prints them in this order.
constexpr std::array keys = {
    Key{"DstDevice", TextKey{&AppSettings::DstDevice, "/dev/video10"}},
    Key{"CameraIP", TextKey{&AppSettings::CameraIP, "10.10.1.1"}},
    Key{"CameraUsername", TextKey{&AppSettings::CameraUsername, "admin"}},
    Key{"CameraPassword", TextKey{&AppSettings::CameraPassword, "tulbo", true}},
    Key{"LoadModule", FlagKey{&AppSettings::LoadModule, true}},
};

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The value as the file holds it.
std::string fileText(const Key& key, const AppSettings& record)
{
    return std::visit(Overloaded{
                          [&](const TextKey& k) { return record.*k.field; },
                          [&](const FlagKey& k) { return std::string(record.*k.field ? "true" : "false"); },
                      },
                      key.kind);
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
    std::vector<ini::RecordField> fields;
    for (const Key& key : keys)
        fields.push_back({key.name, std::visit([&](const auto& k) -> decltype(ini::RecordField::target) {
                                        return &(record.*k.field);
                                    },
                                    key.kind)});
    return fields;
}

std::vector<std::pair<std::string_view, std::string>> saved(const AppSettings& record)
{
    std::vector<std::pair<std::string_view, std::string>> out;
    for (const Key& key : keys)
        out.emplace_back(key.name, fileText(key, record));
    return out;
}

} // namespace kl::settings_keys
