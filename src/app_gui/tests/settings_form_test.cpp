#include "app_gui/settings_form.h"
#include "app_onvif/onvif.h"
#include "core/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kl {
namespace {

using Row = SettingsForm::Row;

// Records what the form's actions did, in order; `saveFails` makes the save fail.
struct Recorder {
    std::vector<std::string> calls;
    std::vector<CameraAccess> saved;
    std::vector<CameraAccess> checked;
    Error saveFails;

    SettingsForm form(CameraAccess initial, std::optional<LoadFailure> unread = std::nullopt)
    {
        return SettingsForm(std::move(initial),
                            {[this](const CameraAccess& typed) {
                                 calls.push_back("save");
                                 saved.push_back(typed);
                                 return saveFails;
                             },
                             [this](const CameraAccess& typed) {
                                 calls.push_back("check");
                                 checked.push_back(typed);
                             },
                             [this] { calls.push_back("apply"); }, [this] { calls.push_back("quit"); },
                             [this] { calls.push_back("discover"); }},
                            std::move(unread));
    }
};

TEST(SettingsForm, ShowsTheWindowsTexts)
{
    EXPECT_EQ(SettingsForm::title, "Настройка доступа к камере");
    EXPECT_EQ(SettingsForm::submitText, "Сохранить");
    EXPECT_EQ(SettingsForm::cancelText, "Отмена");
    EXPECT_EQ(SettingsForm::checkText, "Проверить");
    EXPECT_EQ(SettingsForm::saveErrorTitle, "Не удалось сохранить настройки");
    EXPECT_EQ(rightsTitle, "Ошибка");
    EXPECT_EQ(rightsButtonText, "OK");
}

TEST(SettingsForm, RowsInTableOrder)
{
    struct Want {
        const char* label;
        const char* placeholder;
        bool masked;
    };
    const Want want[] = {
        {"IP-адрес", "например, 10.10.1.1", false},
        {"Имя пользователя", "например, admin", false},
        {"Пароль", "", true},
    };
    ASSERT_EQ(SettingsForm::fields.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(SettingsForm::fields[i].label, want[i].label) << i;
        EXPECT_EQ(SettingsForm::fields[i].placeholder, want[i].placeholder) << i;
        EXPECT_EQ(SettingsForm::fields[i].masked, want[i].masked) << i;
    }
}

TEST(SettingsForm, EntriesStartWithTheGivenTexts)
{
    Recorder r;
    const SettingsForm form = r.form({"10.0.0.5", "оператор", "s3cret"});
    EXPECT_EQ(form.text(Row::Address), "10.0.0.5");
    EXPECT_EQ(form.text(Row::Username), "оператор");
    EXPECT_EQ(form.text(Row::Password), "s3cret");
    EXPECT_TRUE(r.calls.empty());
}

TEST(SettingsForm, SubmitSavesTheTextsExactlyAsTypedThenApplies)
{
    struct Case {
        const char* name;
        CameraAccess typed;
    };
    const Case cases[] = {
        {"plain", {"192.168.0.20", "admin", "tulbo"}},
        {"blanks around and inside", {"  10.1.1.1 ", " user name ", " pass word "}},
        {"emptied", {"", "", ""}},
        {"Cyrillic and symbols", {"камера.local", "Пользователь", "пароль*#;\"'\\"}},
        {"not an address at all", {"not an address", "\t", "="}},
    };
    for (const Case& c : cases) {
        Recorder r;
        SettingsForm form = r.form({"10.10.1.1", "admin", "tulbo"});
        form.text(Row::Address) = c.typed.address;
        form.text(Row::Username) = c.typed.username;
        form.text(Row::Password) = c.typed.password;
        form.submit();
        EXPECT_EQ(r.calls, (std::vector<std::string>{"save", "apply"})) << c.name;
        ASSERT_EQ(r.saved.size(), 1u) << c.name;
        EXPECT_EQ(r.saved[0], c.typed) << c.name;
    }
}

TEST(SettingsForm, SubmitUnchangedSavesTheStartingTexts)
{
    Recorder r;
    SettingsForm form = r.form({"10.10.1.1", "admin", "tulbo"});
    form.submit();
    ASSERT_EQ(r.saved.size(), 1u);
    EXPECT_EQ(r.saved[0], (CameraAccess{"10.10.1.1", "admin", "tulbo"}));
}

TEST(SettingsForm, CancelQuitsWithoutSaving)
{
    Recorder r;
    SettingsForm form = r.form({"10.10.1.1", "admin", "tulbo"});
    form.text(Row::Address) = "10.9.9.9";
    form.toggleMask();
    form.cancel();
    EXPECT_EQ(r.calls, std::vector<std::string>{"quit"});
    EXPECT_TRUE(r.saved.empty());
}

// A save that fails keeps the window with the typed texts and tells why;
// "OK" returns to the form, where a second save may succeed or cancel quits.
TEST(SettingsForm, AFailedSaveShowsTheReasonAndKeepsTheForm)
{
    Recorder r;
    SettingsForm form = r.form({"10.10.1.1", "admin", "tulbo"});
    form.text(Row::Address) = "10.9.9.9";
    r.saveFails = Error("open /etc/kinolink.ini.tmp: read-only file system");
    form.submit();
    EXPECT_EQ(r.calls, std::vector<std::string>{"save"});
    ASSERT_TRUE(form.dialog());
    EXPECT_EQ(*form.dialog(),
              (FormDialog{"Не удалось сохранить настройки", "open /etc/kinolink.ini.tmp: read-only file system", false, ""}));
    form.submit(); // the dialog is modal
    form.check();
    EXPECT_EQ(r.calls, std::vector<std::string>{"save"});

    form.dismissDialog();
    EXPECT_FALSE(form.dialog());
    EXPECT_EQ(form.text(Row::Address), "10.9.9.9");
    EXPECT_EQ(r.calls, std::vector<std::string>{"save"}) << "OK returns to the form";

    r.saveFails = {};
    form.submit();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"save", "save", "apply"}));
    EXPECT_TRUE(form.applying());
    form.submit();
    EXPECT_EQ(r.calls.size(), 3u) << "no second save while applying";
    form.applyFinished("Служба камеры перезапущена с новыми настройками.");
    EXPECT_FALSE(form.applying());
    ASSERT_TRUE(form.dialog());
    EXPECT_TRUE(form.dialog()->quitOnOk);
    EXPECT_EQ(form.dialog()->message, "Служба камеры перезапущена с новыми настройками.");
    form.dismissDialog();
    EXPECT_EQ(r.calls.back(), "quit");

    Recorder cancelled;
    SettingsForm other = cancelled.form({"a", "b", "c"});
    cancelled.saveFails = Error("write: no space left on device");
    other.submit();
    other.dismissDialog();
    other.cancel();
    EXPECT_EQ(cancelled.calls, (std::vector<std::string>{"save", "quit"}));
}

LoadFailure unreadAt(std::string path, std::optional<ini::SyntaxError> syntax, std::string err)
{
    return {std::move(path), syntax, Error(std::move(err))};
}

const LoadFailure passwordLine = unreadAt(
    "/etc/kinolink.ini", ini::SyntaxError{ini::Fault::InvalidSyntax, 3, 3},
    R"(/etc/kinolink.ini: invalid syntax, no matcher available. line 3: "CameraPassword: ***")");

// Above the rows the form says which file and line did not read, and that
// the entries show the defaults; the line's own text stays in the log.
TEST(SettingsForm, AFileThatDidNotReadIsToldAboveTheRows)
{
    using ini::Fault;
    const std::string defaults = " Показаны значения по умолчанию, с ними работает и служба; ";
    const std::string replaces = defaults + "сохранение заменит ими значения файла.";
    struct Case {
        const char* name;
        LoadFailure failure;
        std::string notice;
    };
    const Case cases[] = {
        {"a line of no known form", passwordLine,
         "Файл настроек /etc/kinolink.ini не прочитан: строка 3: неверная строка, ожидалось «ключ = значение»." + replaces},
        {"an unclosed value: the line where it began",
         unreadAt("/etc/kinolink.ini", ini::SyntaxError{Fault::UnclosedValue, 6, 5}, "…"),
         "Файл настроек /etc/kinolink.ini не прочитан: строка 5: многострочное значение не закончено до конца файла."
             + replaces},
        {"an unclosed comment", unreadAt("/etc/kinolink.ini", ini::SyntaxError{Fault::UnclosedComment, 9, 2}, "…"),
         "Файл настроек /etc/kinolink.ini не прочитан: строка 2: комментарий «/*» не закрыт до конца файла." + replaces},
        {"an empty key", unreadAt("/etc/kinolink.ini", ini::SyntaxError{Fault::EmptyKey, 4, 4}, "…"),
         "Файл настроек /etc/kinolink.ini не прочитан: строка 4: нет имени ключа перед «=»." + replaces},
        {"a lone slash", unreadAt("/etc/kinolink.ini", ini::SyntaxError{Fault::InvalidContents, 1, 1}, "…"),
         "Файл настроек /etc/kinolink.ini не прочитан: строка 1: неверная строка «/»." + replaces},
        {"not a line: the system's reason", unreadAt("/etc/kinolink.ini", std::nullopt, "read /etc/kinolink.ini: is a directory"),
         "Файл настроек /etc/kinolink.ini не прочитан: read /etc/kinolink.ini: is a directory." + replaces},
        {"the second file", unreadAt("/root/.config/kinolink.ini", ini::SyntaxError{Fault::InvalidSyntax, 2, 2}, "…"),
         "Файл настроек /root/.config/kinolink.ini не прочитан: строка 2: неверная строка, ожидалось «ключ = значение»."
             + defaults + "сохранение запишет их в /etc/kinolink.ini."},
    };
    for (const Case& c : cases) {
        SettingsForm form(CameraAccess{"10.10.1.1", "admin", "tulbo"}, {}, c.failure);
        ASSERT_TRUE(form.notice()) << c.name;
        EXPECT_EQ(*form.notice(), c.notice) << c.name;
        EXPECT_EQ(unreadNotice(c.failure), c.notice) << c.name;
    }
    Recorder r;
    EXPECT_FALSE(r.form({"10.10.1.1", "admin", "tulbo"}).notice()) << "a file that read: no notice";
}

const FormDialog replaceDialog{"Заменить файл настроек?",
                               "Файл настроек /etc/kinolink.ini не прочитан.\nСохранение заменит его: в нём будут "
                               "введённые адрес, имя пользователя и пароль, а остальные настройки получат значения по "
                               "умолчанию.\n«Отмена» оставит файл как есть.",
                               false, "Заменить"};

// The entries hold the defaults, not the file's values: a save asks before it
// replaces the file. Confirmed, it saves the typed texts; declined, nothing.
TEST(SettingsForm, AfterAFileThatDidNotReadASaveAsksFirst)
{
    const CameraAccess typed{"192.168.1.64", "operator", "typed"};
    {
        Recorder r;
        SettingsForm form = r.form({"10.10.1.1", "admin", "tulbo"}, passwordLine);
        form.text(Row::Address) = typed.address, form.text(Row::Username) = typed.username;
        form.text(Row::Password) = typed.password;
        form.submit();
        EXPECT_TRUE(r.calls.empty()) << "nothing saved before the answer";
        ASSERT_TRUE(form.dialog());
        EXPECT_EQ(*form.dialog(), replaceDialog);
        form.submit();
        form.check();
        EXPECT_TRUE(r.calls.empty()) << "the question is modal";
        form.dismissDialog();
        EXPECT_EQ(r.calls, (std::vector<std::string>{"save", "apply"})) << "confirmed: saved and applied";
        EXPECT_EQ(r.saved, std::vector<CameraAccess>{typed});
        EXPECT_FALSE(form.dialog());
    }
    {
        Recorder r;
        SettingsForm form = r.form({"10.10.1.1", "admin", "tulbo"}, passwordLine);
        form.text(Row::Address) = typed.address;
        form.submit();
        form.declineDialog();
        EXPECT_FALSE(form.dialog()) << "declined: back to the form";
        EXPECT_TRUE(r.calls.empty());
        EXPECT_EQ(form.text(Row::Address), typed.address) << "with the typed texts";
        form.submit();
        EXPECT_EQ(form.dialog(), std::optional<FormDialog>(replaceDialog)) << "the next save asks again";
        form.declineDialog();
        form.cancel();
        EXPECT_EQ(r.calls, std::vector<std::string>{"quit"});
    }
    {
        // Once confirmed, a save that failed and is tried again does not ask again.
        Recorder r;
        SettingsForm form = r.form({"10.10.1.1", "admin", "tulbo"}, passwordLine);
        r.saveFails = Error("rename /etc/kinolink.ini.new /etc/kinolink.ini: read-only file system");
        form.submit();
        form.dismissDialog();
        ASSERT_TRUE(form.dialog());
        EXPECT_EQ(form.dialog()->title, "Не удалось сохранить настройки");
        form.declineDialog();
        EXPECT_TRUE(form.dialog()) << "a message has no decline";
        form.dismissDialog();
        r.saveFails = {};
        form.submit();
        EXPECT_EQ(r.calls, (std::vector<std::string>{"save", "save", "apply"}));
    }
}

TEST(SettingsForm, TheQuestionNamesTheFileThatSavingWrites)
{
    EXPECT_EQ(replaceQuestion(passwordLine), replaceDialog.message);
    EXPECT_EQ(replaceQuestion(unreadAt("/root/.config/kinolink.ini", std::nullopt, "…")),
              "Файл настроек /root/.config/kinolink.ini не прочитан.\nСохранение запишет в /etc/kinolink.ini введённые "
              "адрес, имя пользователя и пароль, а остальные настройки получат значения по умолчанию.\n«Отмена» оставит "
              "файлы как есть.");
}

TEST(SettingsForm, CheckTriesTheTypedTextsOnceAtATime)
{
    Recorder r;
    SettingsForm form = r.form({"10.10.1.1", "admin", "tulbo"});
    form.text(Row::Password) = "typed";
    form.check();
    EXPECT_TRUE(form.checking());
    form.check();
    form.submit();
    EXPECT_EQ(r.calls, std::vector<std::string>{"check"}) << "nothing else while a check runs";
    ASSERT_EQ(r.checked.size(), 1u);
    EXPECT_EQ(r.checked[0], (CameraAccess{"10.10.1.1", "admin", "typed"}));
    EXPECT_FALSE(form.report());

    form.checkFinished({false, "Неверное имя пользователя или пароль.", "env:Sender > ter:NotAuthorized"});
    EXPECT_FALSE(form.checking());
    ASSERT_TRUE(form.report());
    EXPECT_EQ(form.report()->headline, "Неверное имя пользователя или пароль.");
    EXPECT_TRUE(r.saved.empty()) << "a check saves nothing";

    form.check();
    EXPECT_FALSE(form.report()) << "a new check clears the last result";
    EXPECT_EQ(r.checked.size(), 2u);
}

// What the user reads for each way a check ends.
TEST(ReportCheck, SaysTheCauseInPlainWordsAndKeepsTheTechnicalText)
{
    struct Case {
        const char* name;
        Error err;
        const char* headline;
    };
    const auto kind = [](const char* text, const Error& k) { return Error(text, k); };
    const Case cases[] = {
        {"nothing answers", errorf("initialize failed, err=%w", kind("post http://10.0.0.5/onvif/device_service: "
                                                                     "Failed to connect", errCameraUnreachable())),
         "По этому адресу никто не отвечает."},
        {"an HTTP error", kind("camera is not available at http://h/onvif/device_service", errCameraNotOnvif()),
         "По этому адресу отвечает не ONVIF-камера (ошибка HTTP)."},
        {"wrong password", errorf("initialize failed, err=%w", kind("env:Sender > ter:NotAuthorized", errCameraLogin())),
         "Неверное имя пользователя или пароль."},
        {"another fault", errorf("gdi failed, err=%w", kind("env:Receiver > ter:ActionNotSupported", errCameraFault())),
         "Камера отклонила запрос: env:Receiver > ter:ActionNotSupported"},
        {"a bad address", kind("post http://a b/onvif/device_service: URL using bad/illegal format", errCameraAddress()),
         "Адрес камеры записан неверно."},
        {"anything else", Error("camera reports no media profile"), "Камера ответила, но проверка не удалась."},
    };
    for (const Case& c : cases) {
        const CheckReport report = reportCheck(c.err, {});
        EXPECT_FALSE(report.ok) << c.name;
        EXPECT_EQ(report.headline, c.headline) << c.name;
        EXPECT_EQ(report.detail, c.err.message()) << c.name;
    }
    const CheckReport ok = reportCheck({}, {"rtsp://admin:S3cret%40@10.0.0.5:554/live", 25});
    EXPECT_EQ(ok, (CheckReport{true, "Камера отвечает. Поток: rtsp://admin:***@10.0.0.5:554/live", ""}));
}

TEST(SettingsForm, TheToggleShowsAndHidesOnlyThePassword)
{
    Recorder r;
    SettingsForm form = r.form({"a", "b", "c"});
    const bool want[][3] = {{false, false, true}, {false, false, false}, {false, false, true}};
    for (const auto& step : want) {
        EXPECT_EQ(form.masked(Row::Address), step[0]);
        EXPECT_EQ(form.masked(Row::Username), step[1]);
        EXPECT_EQ(form.masked(Row::Password), step[2]);
        form.toggleMask();
    }
    EXPECT_EQ(form.text(Row::Password), "c") << "the toggle does not change the text";
}

const std::vector<DiscoveredCamera> twoCameras = {
    {"Вход", "DS-2CD2043G2-I", "192.168.1.64", "http://192.168.1.64/onvif/device_service"},
    {"Двор", "KL-200", "192.168.1.70:8000", "http://192.168.1.70:8000/onvif/device_service"},
};

TEST(SettingsForm, SearchRunsOnceAtATimeAndListsTheCamerasFound)
{
    Recorder r;
    SettingsForm form = r.form({"10.10.1.1", "admin", "tulbo"});
    EXPECT_EQ(SettingsForm::discoverText, "Найти камеры");
    EXPECT_EQ(SettingsForm::discoveringText, "Поиск…");
    form.discover();
    form.discover();
    EXPECT_EQ(r.calls, std::vector<std::string>{"discover"}) << "one search at a time";
    EXPECT_TRUE(form.discovering());
    form.check();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"discover", "check"})) << "the check runs beside it";

    form.discoveryFinished({}, twoCameras);
    EXPECT_FALSE(form.discovering());
    EXPECT_EQ(form.cameras(), twoCameras);
    EXPECT_FALSE(form.discoveryReport()) << "a list, no line";
    EXPECT_EQ(form.text(Row::Address), "10.10.1.1") << "nothing chosen yet";
}

TEST(SettingsForm, ChoosingACameraPutsItsAddressIntoTheAddressRow)
{
    Recorder r;
    SettingsForm form = r.form({"10.10.1.1", "admin", "tulbo"});
    form.discover();
    form.discoveryFinished({}, twoCameras);
    form.chooseCamera(1);
    EXPECT_EQ(form.text(Row::Address), "192.168.1.70:8000");
    EXPECT_TRUE(form.chosen(1));
    EXPECT_FALSE(form.chosen(0));
    form.chooseCamera(0);
    EXPECT_EQ(form.text(Row::Address), "192.168.1.64");
    EXPECT_TRUE(form.chosen(0));
    form.chooseCamera(2);
    EXPECT_EQ(form.text(Row::Address), "192.168.1.64") << "no such row";
    EXPECT_EQ(form.text(Row::Username), "admin");
    EXPECT_EQ(form.text(Row::Password), "tulbo");
    form.text(Row::Address) = "192.168.1.6";
    EXPECT_FALSE(form.chosen(0)) << "typed over";
    form.submit();
    ASSERT_EQ(r.saved.size(), 1u);
    EXPECT_EQ(r.saved[0].address, "192.168.1.6");
}

TEST(SettingsForm, ASearchWithoutCamerasSaysWhyThereAreNone)
{
    struct Case {
        const char* name;
        Error err;
        CheckReport want;
    };
    const Case cases[] = {
        {"no answer", {}, {false, "Камеры не найдены. Камера должна быть в этой сети, и в ней должен быть включён ONVIF.", ""}},
        {"no socket", Error("socket: address family not supported by protocol"),
         {false, "Не удалось выполнить поиск камер.", "socket: address family not supported by protocol"}},
        {"no interface", Error("no network interface is up and can multicast"),
         {false, "Не удалось выполнить поиск камер.", "no network interface is up and can multicast"}},
    };
    for (const Case& c : cases) {
        Recorder r;
        SettingsForm form = r.form({"10.10.1.1", "admin", "tulbo"});
        form.discover();
        form.discoveryFinished({}, twoCameras);
        form.discover();
        EXPECT_TRUE(form.cameras().empty()) << c.name << ": the last list goes when a search starts";
        form.discoveryFinished(c.err, {});
        ASSERT_TRUE(form.discoveryReport()) << c.name;
        EXPECT_EQ(*form.discoveryReport(), c.want) << c.name;
        EXPECT_TRUE(form.cameras().empty()) << c.name;
        form.discover();
        EXPECT_FALSE(form.discoveryReport()) << c.name << ": the line goes with the next search";
    }
}

TEST(SettingsForm, NoSearchOrChoiceWhileTheSettingsAreApplied)
{
    Recorder r;
    SettingsForm form = r.form({"10.10.1.1", "admin", "tulbo"});
    form.discover();
    form.discoveryFinished({}, twoCameras);
    form.submit();
    ASSERT_TRUE(form.applying());
    form.discover();
    form.chooseCamera(0);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"discover", "save", "apply"}));
    EXPECT_EQ(form.text(Row::Address), "10.10.1.1");
}

TEST(CameraRow, ShowsTheNameHardwareAndAddressItHas)
{
    struct Case {
        DiscoveredCamera camera;
        std::string row;
    };
    const Case cases[] = {
        {{"Вход", "DS-2CD2043G2-I", "192.168.1.64", ""}, "Вход (DS-2CD2043G2-I) — 192.168.1.64"},
        {{"Вход", "", "192.168.1.64:8000", ""}, "Вход — 192.168.1.64:8000"},
        {{"", "KL-200", "[fe80::1]", ""}, "KL-200 — [fe80::1]"},
        {{"", "", "10.0.0.5", ""}, "10.0.0.5"},
        {{"50% ##x", "", "10.0.0.5", ""}, "50% ##x — 10.0.0.5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cameraRow(c.camera), c.row);
}

TEST(RightsMessage, FourLinesWithTheFileAndTheProgramAsGiven)
{
    struct Case {
        const char* program;
        const char* lastLine;
    };
    const Case cases[] = {
        {"./kinolink", "sudo ./kinolink"},
        {"/usr/local/bin/kinolink", "sudo /usr/local/bin/kinolink"},
        {"kinolink", "sudo kinolink"},
        {"../build dir/kinolink", "sudo ../build dir/kinolink"},
    };
    for (const Case& c : cases) {
        const std::string message = rightsMessage(systemSettingsPath, c.program);
        EXPECT_EQ(message, std::string("Недостаточно прав для записи в файл /etc/kinolink.ini.\n"
                                       "Возможно, вам стоит перезапустить с повышенными\n"
                                       " привилегиями при помощи команды:\n")
                               + c.lastLine)
            << c.program;
    }
}

} // namespace
} // namespace kl
