#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kl {

// The three camera access texts that the settings form edits.
struct CameraAccess {
    std::string address;
    std::string username;
    std::string password;

    friend bool operator==(const CameraAccess&, const CameraAccess&) = default;
};

// One row of the settings form: a labelled single-line entry.
struct FormField {
    std::string_view label;
    std::string_view placeholder; // empty: the entry shows none
    bool masked;
};

// The settings form without any drawing: the entries' texts, the password's
// mask and the two actions. The window draws it and edits its texts in place.
class SettingsForm {
public:
    static constexpr std::string_view title = "Настройка доступа к камере";
    static constexpr std::string_view submitText = "Сохранить";
    static constexpr std::string_view cancelText = "Отмена";
    // The rows in the order shown: address, user name, password.
    static constexpr std::array<FormField, 3> fields = {{
        {"IP-адрес", "например, 10.10.1.1", false},
        {"Имя пользователя", "например, admin", false},
        {"Пароль", "", true},
    }};

    // Receives the texts exactly as typed; its own failures are its concern.
    using SaveFunc = std::function<void(const CameraAccess&)>;
    using QuitFunc = std::function<void()>;

    SettingsForm(CameraAccess initial, SaveFunc save, QuitFunc quit);

    enum Row : size_t { Address = 0, Username = 1, Password = 2 };

    // The text of a row, edited in place by its entry.
    std::string& text(Row row) { return texts_[row]; }
    const std::string& text(Row row) const { return texts_[row]; }
    CameraAccess values() const { return {texts_[Address], texts_[Username], texts_[Password]}; }

    // Whether a row shows bullets instead of its text: only the masked row,
    // until the toggle shows it in clear.
    bool masked(Row row) const { return fields[row].masked && masked_; }
    void toggleMask() { masked_ = !masked_; }

    // Save action: hands the texts to the save function, then quits.
    void submit();
    // Cancel action: quits; nothing is saved.
    void cancel();

private:
    std::array<std::string, 3> texts_;
    bool masked_ = true;
    SaveFunc save_;
    QuitFunc quit_;
};

// The message of the rights dialog: the format filled with the settings file's
// path and the program's own path, as given on the command line.
std::string rightsMessage(std::string_view settingsPath, std::string_view programPath);

inline constexpr std::string_view rightsTitle = "Ошибка";
inline constexpr std::string_view rightsButtonText = "OK";
inline constexpr std::string_view systemSettingsPath = "/etc/kinolink.ini";

} // namespace kl
