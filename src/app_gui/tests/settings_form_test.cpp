#include "app_gui/settings_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kl {
namespace {

using Row = SettingsForm::Row;

// Records what the form's actions did, in order.
struct Recorder {
    std::vector<std::string> calls;
    std::vector<CameraAccess> saved;

    SettingsForm form(CameraAccess initial)
    {
        return SettingsForm(
            std::move(initial),
            [this](const CameraAccess& typed) {
                calls.push_back("save");
                saved.push_back(typed);
            },
            [this] { calls.push_back("quit"); });
    }
};

TEST(SettingsForm, ShowsTheWindowsTexts)
{
    EXPECT_EQ(SettingsForm::title, "Настройка доступа к камере");
    EXPECT_EQ(SettingsForm::submitText, "Сохранить");
    EXPECT_EQ(SettingsForm::cancelText, "Отмена");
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

TEST(SettingsForm, SubmitSavesTheTextsExactlyAsTypedThenQuits)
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
        EXPECT_EQ(r.calls, (std::vector<std::string>{"save", "quit"})) << c.name;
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
