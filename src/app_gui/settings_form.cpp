#include "settings_form.h"

#include "app_onvif/onvif.h"
#include "app_onvif/uri.h"
#include "core/context.h"
#include "core/format.h"

namespace kl {

namespace {

// The text of the error in `err`'s chain that carries `kind` as its cause.
std::string textOfKind(const Error& err, const Error& kind)
{
    for (Error e = err; e; e = e.cause())
        if (e.cause() == kind)
            return e.message();
    return err.message();
}

// The reader's reason in the user's words.
std::string_view faultText(ini::Fault fault)
{
    switch (fault) {
    case ini::Fault::InvalidContents:
        return "неверная строка «/»";
    case ini::Fault::InvalidSyntax:
        break;
    case ini::Fault::EmptyKey:
        return "нет имени ключа перед «=»";
    case ini::Fault::UnclosedComment:
        return "комментарий «/*» не закрыт до конца файла";
    case ini::Fault::UnclosedValue:
        return "многострочное значение не закончено до конца файла";
    }
    return "неверная строка, ожидалось «ключ = значение»";
}

} // namespace

// For an unclosed comment or value the line that opened it, where the user
// has to look; the log gives the file's last line, as the reader counts.
std::string unreadNotice(const LoadFailure& failure)
{
    const std::string why = failure.syntax
        ? sprintf("строка %d: %s", failure.syntax->beganAt, faultText(failure.syntax->fault))
        : failure.err.message();
    const std::string save = failure.path == systemSettingsPath
        ? std::string("сохранение заменит ими значения файла.")
        : sprintf("сохранение запишет их в %s.", systemSettingsPath);
    return sprintf("Файл настроек %s не прочитан: %s. Показаны значения по умолчанию, с ними работает и служба; %s",
                   failure.path, why, save);
}

// Line breaks between sentences only: the dialog wraps the rest to its width.
std::string replaceQuestion(const LoadFailure& failure)
{
    if (failure.path == systemSettingsPath)
        return sprintf("Файл настроек %s не прочитан.\nСохранение заменит его: в нём будут введённые адрес, имя пользователя "
                       "и пароль, а остальные настройки получат значения по умолчанию.\n«Отмена» оставит файл как есть.",
                       failure.path);
    return sprintf("Файл настроек %s не прочитан.\nСохранение запишет в %s введённые адрес, имя пользователя и пароль, "
                   "а остальные настройки получат значения по умолчанию.\n«Отмена» оставит файлы как есть.",
                   failure.path, systemSettingsPath);
}

CheckReport reportCheck(const Error& err, const OnvifStream& stream)
{
    if (!err)
        return {true, "Камера отвечает. Поток: " + onvif::maskPassword(stream.uri), ""};
    CheckReport r{false, "", err.message()};
    if (err.is(errCanceled()))
        r.headline = "Проверка прервана.";
    else if (err.is(errCameraAddress()))
        r.headline = "Адрес камеры записан неверно.";
    else if (err.is(errCameraUnreachable()))
        r.headline = "По этому адресу никто не отвечает.";
    else if (err.is(errCameraLogin()))
        r.headline = "Неверное имя пользователя или пароль.";
    else if (err.is(errCameraNotOnvif()))
        r.headline = "По этому адресу отвечает не ONVIF-камера (ошибка HTTP).";
    else if (err.is(errCameraFault()))
        r.headline = "Камера отклонила запрос: " + textOfKind(err, errCameraFault());
    else
        r.headline = "Камера ответила, но проверка не удалась.";
    return r;
}

SettingsForm::SettingsForm(CameraAccess initial, Actions actions, std::optional<LoadFailure> unread)
    : texts_{std::move(initial.address), std::move(initial.username), std::move(initial.password)},
      actions_(std::move(actions)), unread_(std::move(unread))
{
    if (unread_)
        notice_ = unreadNotice(*unread_);
}

void SettingsForm::submit()
{
    if (checking_ || applying_ || dialog_)
        return;
    // The file's values are not in the form: replacing it must not happen unasked.
    if (unread_ && !replaceConfirmed_) {
        dialog_ = FormDialog{std::string(replaceTitle), replaceQuestion(*unread_), false, std::string(replaceText)};
        return;
    }
    if (actions_.save) {
        if (Error err = actions_.save(values())) {
            dialog_ = FormDialog{std::string(saveErrorTitle), err.message(), false, ""};
            return;
        }
    }
    if (actions_.startApply) {
        applying_ = true;
        actions_.startApply();
    } else if (actions_.quit) {
        actions_.quit();
    }
}

void SettingsForm::cancel()
{
    if (actions_.quit)
        actions_.quit();
}

void SettingsForm::check()
{
    if (checking_ || applying_ || dialog_ || !actions_.startCheck)
        return;
    checking_ = true;
    report_.reset();
    actions_.startCheck(values());
}

void SettingsForm::discover()
{
    if (discovering_ || applying_ || dialog_ || !actions_.startDiscovery)
        return;
    discovering_ = true;
    cameras_.clear();
    discoveryReport_.reset();
    actions_.startDiscovery();
}

void SettingsForm::discoveryFinished(const Error& err, std::vector<DiscoveredCamera> cameras)
{
    discovering_ = false;
    cameras_.clear();
    discoveryReport_.reset();
    if (err)
        discoveryReport_ = CheckReport{false, std::string(discoveryFailedText), err.message()};
    else if (cameras.empty())
        discoveryReport_ = CheckReport{false, std::string(noCamerasText), ""};
    else
        cameras_ = std::move(cameras);
}

void SettingsForm::chooseCamera(size_t index)
{
    if (applying_ || dialog_ || index >= cameras_.size())
        return;
    texts_[Address] = cameras_[index].address;
}

void SettingsForm::checkFinished(CheckReport report)
{
    checking_ = false;
    report_ = std::move(report);
}

void SettingsForm::applyFinished(std::string message)
{
    applying_ = false;
    dialog_ = FormDialog{std::string(savedTitle), std::move(message), true, ""};
}

void SettingsForm::dismissDialog()
{
    if (!dialog_)
        return;
    if (!dialog_->confirmText.empty()) {
        dialog_.reset();
        replaceConfirmed_ = true;
        submit();
        return;
    }
    const bool quit = dialog_->quitOnOk;
    dialog_.reset();
    if (quit && actions_.quit)
        actions_.quit();
}

void SettingsForm::declineDialog()
{
    if (dialog_ && !dialog_->confirmText.empty())
        dialog_.reset();
}

std::string cameraRow(const DiscoveredCamera& camera)
{
    std::string row = camera.name;
    if (!camera.hardware.empty())
        row += row.empty() ? camera.hardware : " (" + camera.hardware + ")";
    if (!row.empty())
        row += " — ";
    return row + camera.address;
}

std::string rightsMessage(std::string_view settingsPath, std::string_view programPath)
{
    return sprintf("Недостаточно прав для записи в файл %s.\nВозможно, вам стоит перезапустить с повышенными\n"
                   " привилегиями при помощи команды:\nsudo %s",
                   settingsPath, programPath);
}

} // namespace kl
