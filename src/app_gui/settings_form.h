#pragma once

#include "app_discovery/discovery.h"
#include "common_settings/settings.h"
#include "core/error.h"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// the window. A question has a confirm button of its own text beside
// "Отмена".
struct FormDialog {
    std::string title;
    std::string message;
    bool quitOnOk = false;
    std::string confirmText; // empty: a message with "OK" alone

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
    static constexpr std::string_view discoverText = "Найти камеры";
    static constexpr std::string_view discoveringText = "Поиск…";
    static constexpr std::string_view noCamerasText =
        "Камеры не найдены. Камера должна быть в этой сети, и в ней должен быть включён ONVIF.";
    static constexpr std::string_view discoveryFailedText = "Не удалось выполнить поиск камер.";
    static constexpr std::string_view replaceTitle = "Заменить файл настроек?";
    static constexpr std::string_view replaceText = "Заменить";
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
        // Starts a search for cameras; its end comes to discoveryFinished().
        std::function<void()> startDiscovery;
    };

    // `unread`: the settings file that loading could not read, so that the
    // entries start with the defaults. The form then says so, and a save
    // asks first whether the file may be replaced.
    SettingsForm(CameraAccess initial, Actions actions, std::optional<LoadFailure> unread = std::nullopt);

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
    // while a check or the apply step runs. After a load that failed, the
    // first save only asks whether to replace the file.
    void submit();
    // Cancel action: quits; nothing is saved.
    void cancel();
    // Check action: starts a check of the texts unless one runs.
    void check();

    // Search action: starts a search for cameras unless one runs; the last
    // list goes meanwhile.
    void discover();
    // The search's outcome: the cameras it found, or why it failed.
    void discoveryFinished(const Error& err, std::vector<DiscoveredCamera> cameras);
    // Puts the address of a listed camera into the address row.
    void chooseCamera(size_t index);

    void checkFinished(CheckReport report);
    // The apply step's outcome, as the user reads it; OK then ends the window.
    void applyFinished(std::string message);
    // The dialog's "OK"; for the question whether to replace the file, its
    // confirm button: the save goes on.
    void dismissDialog();
    // The question's "Отмена": back to the form, nothing saved.
    void declineDialog();

    bool checking() const { return checking_; }
    bool applying() const { return applying_; }
    bool discovering() const { return discovering_; }
    // The cameras of the last search, in the order shown.
    const std::vector<DiscoveredCamera>& cameras() const { return cameras_; }
    // The line under the search when it listed none: no camera answered, or
    // the search failed (with the reason in smaller print).
    const std::optional<CheckReport>& discoveryReport() const { return discoveryReport_; }
    // Whether the address row holds the address of this listed camera.
    bool chosen(size_t index) const { return index < cameras_.size() && cameras_[index].address == texts_[Address]; }
    // The line under the form: the last check's report.
    const std::optional<CheckReport>& report() const { return report_; }
    const std::optional<FormDialog>& dialog() const { return dialog_; }
    // The line above the rows: why the entries show the defaults.
    const std::optional<std::string>& notice() const { return notice_; }

private:
    std::array<std::string, 3> texts_;
    bool masked_ = true;
    Actions actions_;
    bool checking_ = false;
    bool applying_ = false;
    bool discovering_ = false;
    std::optional<CheckReport> report_;
    std::vector<DiscoveredCamera> cameras_;
    std::optional<CheckReport> discoveryReport_;
    std::optional<FormDialog> dialog_;
    std::optional<LoadFailure> unread_;
    std::optional<std::string> notice_;
    bool replaceConfirmed_ = false;
};

// What the form says above its rows when `failure` kept the settings file from
// being read; the line's own text is not shown (the log has it).
std::string unreadNotice(const LoadFailure& failure);

// The question a save asks first after such a failure.
std::string replaceQuestion(const LoadFailure& failure);

// A listed camera as its row reads: "<name> (<hardware>) — <address>", the
// parts it has.
std::string cameraRow(const DiscoveredCamera& camera);

// The message of the rights dialog: the format filled with the settings file's
// path and the program's own path, as given on the command line.
std::string rightsMessage(std::string_view settingsPath, std::string_view programPath);

inline constexpr std::string_view rightsTitle = "Ошибка";
inline constexpr std::string_view rightsButtonText = "OK";
inline constexpr std::string_view systemSettingsPath = "/etc/kinolink.ini";

} // namespace kl
