#pragma once

#include "core/error.h"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

struct OnvifStream;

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

// What a camera check found, in the user's words: a headline and, for a
// failure, the technical text in smaller print.
struct CheckReport {
    bool ok = false;
    std::string headline;
    std::string detail;

    friend bool operator==(const CheckReport&, const CheckReport&) = default;
};

// The report of a check that ended with `err`, or gave `stream` on success;
// the stream's password is masked.
CheckReport reportCheck(const Error& err, const OnvifStream& stream);

// A modal message over the form; its "OK" either returns to the form or ends
// the window.
struct FormDialog {
    std::string title;
    std::string message;
    bool quitOnOk = false;

    friend bool operator==(const FormDialog&, const FormDialog&) = default;
};

// The settings form without any drawing: the entries' texts, the password's
// mask, the actions and what they left to show. The window draws it and
// edits its texts in place; the check and the apply step run elsewhere and
// report back through checkFinished() and applyFinished().
class SettingsForm {
public:
    static constexpr std::string_view title = "Настройка доступа к камере";
    static constexpr std::string_view submitText = "Сохранить";
    static constexpr std::string_view cancelText = "Отмена";
    static constexpr std::string_view checkText = "Проверить";
    static constexpr std::string_view checkingText = "Проверка…";
    static constexpr std::string_view applyingText = "Применение настроек…";
    static constexpr std::string_view saveErrorTitle = "Не удалось сохранить настройки";
    static constexpr std::string_view savedTitle = "Настройки сохранены";
    static constexpr std::string_view okText = "OK";
    // The rows in the order shown: address, user name, password.
    static constexpr std::array<FormField, 3> fields = {{
        {"IP-адрес", "например, 10.10.1.1", false},
        {"Имя пользователя", "например, admin", false},
        {"Пароль", "", true},
    }};

    struct Actions {
        // Stores the texts exactly as typed; a failure keeps the form open.
        std::function<Error(const CameraAccess&)> save;
        // Starts a check of the texts; its end comes to checkFinished().
        std::function<void(const CameraAccess&)> startCheck;
        // Starts making the service use the saved settings; its end comes to applyFinished().
        std::function<void()> startApply;
        std::function<void()> quit;
    };

    SettingsForm(CameraAccess initial, Actions actions);

    enum Row : size_t { Address = 0, Username = 1, Password = 2 };

    // The text of a row, edited in place by its entry.
    std::string& text(Row row) { return texts_[row]; }
    const std::string& text(Row row) const { return texts_[row]; }
    CameraAccess values() const { return {texts_[Address], texts_[Username], texts_[Password]}; }

    // Whether a row shows bullets instead of its text: only the masked row,
    // until the toggle shows it in clear.
    bool masked(Row row) const { return fields[row].masked && masked_; }
    void toggleMask() { masked_ = !masked_; }

    // Save action: hands the texts to the save function; on success starts
    // the apply step, on failure shows why and keeps the form. Does nothing
    // while a check or the apply step runs.
    void submit();
    // Cancel action: quits; nothing is saved.
    void cancel();
    // Check action: starts a check of the texts unless one runs.
    void check();

    void checkFinished(CheckReport report);
    // The apply step's outcome, as the user reads it; OK then ends the window.
    void applyFinished(std::string message);
    // The dialog's "OK".
    void dismissDialog();

    bool checking() const { return checking_; }
    bool applying() const { return applying_; }
    // The line under the form: the last check's report.
    const std::optional<CheckReport>& report() const { return report_; }
    const std::optional<FormDialog>& dialog() const { return dialog_; }

private:
    std::array<std::string, 3> texts_;
    bool masked_ = true;
    Actions actions_;
    bool checking_ = false;
    bool applying_ = false;
    std::optional<CheckReport> report_;
    std::optional<FormDialog> dialog_;
};

// The message of the rights dialog: the format filled with the settings file's
// path and the program's own path, as given on the command line.
std::string rightsMessage(std::string_view settingsPath, std::string_view programPath);

inline constexpr std::string_view rightsTitle = "Ошибка";
inline constexpr std::string_view rightsButtonText = "OK";
inline constexpr std::string_view systemSettingsPath = "/etc/kinolink.ini";

} // namespace kl
