#pragma once

#include "common_settings/ini_format.h"
#include "common_settings/settings.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the settings do with their keys, all derived from the one table in
// settings_keys.cpp: a new setting is a field of AppSettings and a row there.
namespace kl::settings_keys {

// Every field set to its default.
void setDefaults(AppSettings& record);

// The fields as the configuration line prints them, in record order; the
// password as "***".
std::vector<Field> printed(const AppSettings& record);

// The fields that loading maps the section onto. A number, a size or a
// boolean that does not convert keeps the field's value and logs a warning
// on "root".
std::vector<ini::RecordField> loaded(AppSettings& record);

// Whether a key of the section sets a field: its name exactly or with ASCII
// case ignored, as the mapping finds it.
bool isKey(std::string_view name);

// The names of the keys whose values no message may show.
std::span<const std::string_view> secretKeys();

// The keys that saving writes, with their texts as the file holds them.
std::vector<std::pair<std::string_view, std::string>> saved(const AppSettings& record);

} // namespace kl::settings_keys
