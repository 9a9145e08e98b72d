// The real program's settings window under Xvfb, driven like a user with
// xdotool. The program runs in a private mount namespace with its own /etc.

#include "app_discovery/testing/private_network.h"
#include "app_gui/palette.h"
#include "common_settings/ini_format.h"
#include "core/testing/captured_process.h"
#include "core/testing/free_port.h"
#include "core/testing/service_sandbox.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

// Xlib last: its macros (None, Status, Bool …) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kl {
namespace {

using gui::palette::Rgb;
using testing::CapturedProcess;
using testing::logMessages;
using testing::ServiceSandbox;

// Bounds against hangs only: every wait ends as soon as its condition holds.
constexpr auto patience = std::chrono::seconds(20);

bool eventually(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

const std::vector<std::string> shutdownLines = {"INFO root shutdown requested", "INFO root app finished"};

std::vector<std::string> tail(std::vector<std::string> lines, size_t n)
{
    return {lines.end() - static_cast<long>(std::min(n, lines.size())), lines.end()};
}

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
    int bottom() const { return y + h; }
    int right() const { return x + w; }
};

// The pixels of a window, row by row.
struct Image {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;

    Rgb at(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
    Image crop(Box b) const
    {
        Image out{b.w, b.h, {}};
        for (int y = b.y; y < b.bottom(); ++y)
            for (int x = b.x; x < b.right(); ++x)
                out.pixels.push_back(at(x, y));
        return out;
    }
    friend bool operator==(const Image&, const Image&) = default;
};

// The areas filled with exactly `colour`, at least `minW` x `minH`, top to bottom.
std::vector<Box> findBoxes(const Image& image, Rgb colour, int minW, int minH)
{
    std::vector<char> seen(image.pixels.size(), 0);
    std::vector<Box> boxes;
    for (int y0 = 0; y0 < image.height; ++y0) {
        for (int x0 = 0; x0 < image.width; ++x0) {
            const size_t start = static_cast<size_t>(y0 * image.width + x0);
            if (seen[start] || !(image.pixels[start] == colour))
                continue;
            int minX = x0, maxX = x0, minY = y0, maxY = y0;
            std::vector<std::pair<int, int>> stack{{x0, y0}};
            seen[start] = 1;
            while (!stack.empty()) {
                const auto [x, y] = stack.back();
                stack.pop_back();
                minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
                const std::pair<int, int> next[] = {{x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}};
                for (const auto& [nx, ny] : next) {
                    if (nx < 0 || ny < 0 || nx >= image.width || ny >= image.height)
                        continue;
                    const size_t i = static_cast<size_t>(ny * image.width + nx);
                    if (!seen[i] && image.pixels[i] == colour) {
                        seen[i] = 1;
                        stack.push_back({nx, ny});
                    }
                }
            }
            const Box b{minX, minY, maxX - minX + 1, maxY - minY + 1};
            if (b.w >= minW && b.h >= minH)
                boxes.push_back(b);
        }
    }
    return boxes;
}

// Where anything but the window's background is drawn.
Box contentBounds(const Image& image)
{
    int minX = image.width, minY = image.height, maxX = -1, maxY = -1;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            if (!(image.at(x, y) == gui::palette::background))
                minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
    return {minX, minY, maxX - minX + 1, maxY - minY + 1};
}

// Pixels that are not the entry's white, and those darker than the placeholder's grey.
struct Ink {
    int any = 0, dark = 0;
};

Ink ink(const Image& image)
{
    const Rgb hint = gui::palette::placeholder;
    Ink out;
    for (const Rgb& p : image.pixels) {
        if (p == gui::palette::entry)
            continue;
        ++out.any;
        if (p.r < hint.r && p.g < hint.g && p.b < hint.b)
            ++out.dark;
    }
    return out;
}

// An Xvfb of its own on the first free display, and a connection to it.
class XServer {
public:
    XServer()
        : process_({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                   {"PATH=/usr/bin:/bin"})
    {
        static const std::regex number(R"((?:^|\n)(\d+)\n)");
        std::smatch m;
        std::string out;
        if (!eventually([&] { return std::regex_search(out = process_.output(), m, number); }))
            throw std::runtime_error("Xvfb did not start: " + process_.output());
        name_ = ":" + m[1].str();
        if (!eventually([&] { return (display_ = XOpenDisplay(name_.c_str())) != nullptr; }))
            throw std::runtime_error("cannot connect to " + name_);
        addRussianLetters();
    }
    ~XServer()
    {
        if (display_)
            XCloseDisplay(display_);
        process_.signal(SIGTERM);
        (void)process_.wait();
    }

    const std::string& name() const { return name_; }
    ::Display* display() const { return display_; }

    // Xft.dpi as a desktop sets it; the program reads it when it connects.
    void setDpi(int dpi)
    {
        const std::string resources = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
        XChangeProperty(display_, DefaultRootWindow(display_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
        XSync(display_, False);
    }

    // Runs xdotool with its arguments; the whole output.
    std::string xdotool(std::vector<std::string> args) const
    {
        args.insert(args.begin(), "/usr/bin/xdotool");
        CapturedProcess tool(args, {"DISPLAY=" + name_, "LANG=C.UTF-8", "PATH=/usr/bin:/bin"});
        const ExitStatus status = tool.wait();
        EXPECT_TRUE(status.success() || args[1] == "search") << args[1] << ": " << status.describe() << "\n"
                                                               << tool.output();
        return tool.output();
    }

    // The program's visible window, once it is mapped.
    std::optional<::Window> findWindow() const
    {
        std::optional<::Window> found;
        eventually([&] {
            std::istringstream ids(xdotool({"search", "--onlyvisible", "--class", "kinolink"}));
            unsigned long id = 0;
            if (ids >> id)
                found = id;
            return found.has_value();
        });
        return found;
    }

    Image capture(::Window w) const
    {
        XWindowAttributes a{};
        XGetWindowAttributes(display_, w, &a);
        Image out{a.width, a.height, {}};
        XImage* image = XGetImage(display_, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                                  AllPlanes, ZPixmap);
        if (!image)
            return {};
        out.pixels.reserve(static_cast<size_t>(a.width * a.height));
        for (int y = 0; y < a.height; ++y) {
            for (int x = 0; x < a.width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                out.pixels.push_back(
                    {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
            }
        }
        XDestroyImage(image);
        return out;
    }

    std::string title(::Window w) const
    {
        const Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        const int got =
            XGetWindowProperty(display_, w, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data);
        if (got == Success && data) {
            out.assign(reinterpret_cast<const char*>(data), count);
            XFree(data);
        }
        return out;
    }

    // What a window manager sends when the user closes the window.
    void closeThroughWindowManager(::Window w) const
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, w, False, NoEventMask, &event);
        XSync(display_, False);
    }

private:
    // Puts the Russian letters on spare keys, as a Russian layout would. Without
    // them xdotool rebinds a spare key for each letter while typing, and a
    // program that looks the key up after the next rebinding gets another letter.
    void addRussianLetters()
    {
        int first = 0, last = 0;
        XDisplayKeycodes(display_, &first, &last);
        int perCode = 0;
        KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(first), last - first + 1, &perCode);
        // Keys without symbols or with vendor multimedia symbols only.
        std::vector<int> spare;
        for (int code = first; code <= last; ++code) {
            bool free = true;
            for (int i = 0; i < perCode; ++i) {
                const KeySym sym = map[(code - first) * perCode + i];
                free = free && (sym == NoSymbol || (sym >= 0x1008FF00 && sym <= 0x1008FFFF));
            }
            if (free)
                spare.push_back(code);
        }
        XFree(map);
        std::vector<std::pair<unsigned, unsigned>> letters; // lower and upper case
        for (unsigned c = 0x430; c <= 0x44F; ++c)
            letters.push_back({c, c - 0x20});
        letters.push_back({0x451, 0x401}); // ё Ё
        if (spare.size() < letters.size())
            throw std::runtime_error("too few spare key codes for the Russian letters");
        for (size_t i = 0; i < letters.size(); ++i) {
            KeySym syms[2] = {0x1000000 | letters[i].first, 0x1000000 | letters[i].second};
            XChangeKeyboardMapping(display_, spare[i], 2, syms, 1);
        }
        XSync(display_, False);
    }

    CapturedProcess process_;
    std::string name_;
    ::Display* display_ = nullptr;
};

// The settings window's widgets as found on the screen by their colours.
struct Form {
    ::Window window = 0;
    Box entries[3]; // address, user name, password (with its toggle)
    Box discover, check, cancel, submit;
    int height = 0, width = 0;

    // The entry's text area, inside its border and without the toggle.
    Box textArea(size_t row) const
    {
        Box b = entries[row];
        const int inset = 3;
        b.x += inset, b.y += inset, b.w -= 2 * inset, b.h -= 2 * inset;
        if (row == 2)
            b.w -= entries[row].h;
        return b;
    }
};

std::optional<Form> findForm(const XServer& x, ::Window window)
{
    std::optional<Form> form;
    eventually([&] {
        const Image image = x.capture(window);
        const auto entries = findBoxes(image, gui::palette::entry, 80, 12);
        const auto submit = findBoxes(image, gui::palette::primary, 40, 12);
        // "Найти камеры" under the address, then "Проверить" and "Отмена".
        const auto buttons = findBoxes(image, gui::palette::button, 40, 12);
        if (entries.size() != 3 || submit.size() != 1 || buttons.size() != 3)
            return false;
        form = Form{window,     {entries[0], entries[1], entries[2]}, buttons[0], buttons[1], buttons[2], submit[0],
                    image.height, image.width};
        return true;
    });
    return form;
}

// The settings file as a test sees it after the program ended: the upper
// layer of the sandbox's overlay on /etc holds what the program wrote there.
std::string writtenEtcFile(const ServiceSandbox& sandbox, const std::string& name)
{
    return sandbox.dir() + "/overlay/etc/upper/" + name;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

mode_t permissionBits(const std::string& path)
{
    struct stat st{};
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

const std::string startingSettings = "[kinolink]\nDstDevice = /dev/video7\nCameraIP = 10.10.1.1\n"
                                     "CameraUsername = admin\nCameraPassword = tulbo\nLoadModule = false\n"
                                     "StreamLatency = 750\nVideoSize = 640x480\n";

// One run of the program's window mode in a sandbox on `x`.
struct WindowRun {
    ServiceSandbox sandbox;
    std::unique_ptr<CapturedProcess> app;

    // `wrapper` runs the program, for instance with other rights.
    WindowRun(const XServer& x, std::optional<std::string> settings, mode_t mode = 0600,
              std::vector<std::string> wrapper = {}, const std::function<void(ServiceSandbox&)>& prepare = {})
    {
        sandbox.setSettings(std::move(settings));
        // A /run of its own without systemd's mark: a save never reaches a
        // service of this machine.
        sandbox.addSetup("mount -t tmpfs none /run");
        if (prepare)
            prepare(sandbox);
        sandbox.addSetup("[ ! -e /etc/kinolink.ini ] || chmod " + modeText(mode) + " /etc/kinolink.ini");
        wrapper.insert(wrapper.end(), {"/usr/bin/env", "DISPLAY=" + x.name(), KINOLINK_BINARY, "gui"});
        app = sandbox.start(wrapper.front(), {wrapper.begin() + 1, wrapper.end()});
    }

    static std::string modeText(mode_t mode)
    {
        char text[8];
        snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
        return text;
    }
};

// What a run that ended by itself left behind.
void expectOrderlyEnd(CapturedProcess& app, const std::string& what)
{
    const ExitStatus status = app.wait();
    EXPECT_TRUE(status.success()) << what << ": " << status.describe() << "\n" << app.output();
    EXPECT_EQ(tail(logMessages(app.output()), 2), shutdownLines) << what << "\n" << app.output();
    EXPECT_EQ(app.output().find("error:"), std::string::npos) << what << "\n" << app.output();
}

void clickOn(const XServer& x, ::Window window, const Box& b)
{
    x.xdotool({"mousemove", "--window", std::to_string(window), std::to_string(b.cx()), std::to_string(b.cy()),
               "click", "1"});
}

// The modal dialog over the form: its "OK" is the only filled button, and the
// dimmed form shows no entry in the entry's colour.
std::optional<Box> findDialogOk(const XServer& x, ::Window window)
{
    std::optional<Box> ok;
    eventually([&] {
        const Image image = x.capture(window);
        const auto primary = findBoxes(image, gui::palette::primary, 30, 12);
        if (primary.size() != 1 || !findBoxes(image, gui::palette::entry, 80, 12).empty())
            return false;
        ok = primary[0];
        return true;
    });
    return ok;
}

// The program's log lines that contain `text`, once there is one.
bool logShows(CapturedProcess& app, const std::string& text)
{
    return eventually([&] {
        for (const std::string& m : logMessages(app.output()))
            if (m.find(text) != std::string::npos)
                return true;
        return false;
    });
}

TEST(SettingsWindow, SavesTheTextsAsTypedIntoTheSettingsFile)
{
    KL_REQUIRE_SANDBOX();
    XServer x;
    WindowRun run(x, startingSettings, 0600);
    const auto window = x.findWindow();
    ASSERT_TRUE(window) << run.app->output();
    EXPECT_EQ(x.title(*window), "Настройка доступа к камере");
    const auto form = findForm(x, *window);
    ASSERT_TRUE(form);

    const auto click = [&](const Box& b) { clickOn(x, *window, b); };
    // Address: replaced by a text with blanks around it, Enter in the middle.
    click(form->entries[0]);
    x.xdotool({"key", "ctrl+a"});
    x.xdotool({"type", " 10.20."});
    x.xdotool({"key", "Return"});
    x.xdotool({"type", "30.40 "});
    // Tab selects the next entry's text, which the typing replaces.
    x.xdotool({"key", "Tab"});
    x.xdotool({"type", "Оператор камеры"});
    // The user name is copied and pasted into the password.
    x.xdotool({"key", "ctrl+a", "ctrl+c", "Tab", "ctrl+v"});
    x.xdotool({"type", " ёЁ!"});
    x.xdotool({"key", "Return"});
    click(form->submit);
    // Without systemd the window says that the service needs a restart by hand.
    const auto ok = findDialogOk(x, *window);
    ASSERT_TRUE(ok) << run.app->output();
    click(*ok);
    expectOrderlyEnd(*run.app, "save");

    const std::string path = writtenEtcFile(run.sandbox, "kinolink.ini");
    EXPECT_EQ(permissionBits(path), 0640u);
    const std::string text = readFile(path);
    const auto lines = testing::splitLines(text);
    ASSERT_GE(lines.size(), 4u) << text;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(; exported at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << text;
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "[kinolink]");
    EXPECT_TRUE(text.ends_with("\n\n")) << text;
    ini::Data data;
    ASSERT_FALSE(ini::parse(text, data)) << text;
    const ini::Section want = {
        {"CameraIP", " 10.20.30.40 "},
        {"CameraPassword", "Оператор камеры ёЁ!"},
        {"CameraUsername", "Оператор камеры"},
        {"DstDevice", "/dev/video7"},
        {"LoadModule", "false"},
        {"StreamLatency", "750"}, // not in the form: kept as loaded
        {"VideoSize", "640x480"},
        {"CameraProfile", ""},
    };
    ASSERT_TRUE(data.contains("kinolink")) << text;
    EXPECT_EQ(std::get<ini::Section>(data.at("kinolink")), want) << text;
    EXPECT_NE(run.app->output().find("CameraPassword:***"), std::string::npos) << "the settings were loaded";
}

// The editing keys of an entry, in the address: each case starts from the
// loaded "10.10.1.1" with a click into the entry, and the address saved is
// what its keys and typing made of it.
TEST(SettingsWindow, TheAddressEntryEditsWithTheKeys)
{
    KL_REQUIRE_SANDBOX();
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> steps; // xdotool commands, in turn
        std::string address;
    };
    const Case cases[] = {
        {"typing after End", {{"key", "Left", "Left", "End"}, {"type", "0"}}, "10.10.1.10"},
        {"typing after Home", {{"key", "Home"}, {"type", "1"}}, "110.10.1.1"},
        {"BackSpace", {{"key", "End", "BackSpace", "BackSpace"}, {"type", ".25"}}, "10.10.1.25"},
        {"Delete", {{"key", "Home", "Delete", "Delete", "Delete"}, {"type", "172."}}, "172.10.1.1"},
        {"Left and Right", {{"key", "End", "Left", "Left", "Left", "Right"}, {"type", "7"}}, "10.10.17.1"},
        {"shift+Home selects back to the start", {{"key", "End", "Left", "Left", "shift+Home"}, {"type", "192.168"}},
         "192.168.1"},
        {"ctrl+a selects all", {{"key", "ctrl+a"}, {"type", "127.0.0.1"}}, "127.0.0.1"},
        {"ctrl+c and ctrl+v", {{"key", "ctrl+a", "ctrl+c", "End"}, {"type", "/"}, {"key", "ctrl+v"}},
         "10.10.1.1/10.10.1.1"},
        {"ctrl+Insert and shift+Insert", {{"key", "ctrl+a", "ctrl+Insert", "End"}, {"type", "/"}, {"key", "shift+Insert"}},
         "10.10.1.1/10.10.1.1"},
        {"shift+End and ctrl+x", {{"key", "Home", "shift+End", "ctrl+x"}, {"type", "camera:"}, {"key", "ctrl+v"}},
         "camera:10.10.1.1"},
        {"ctrl+z takes back the last letter", {{"key", "End"}, {"type", "99"}, {"key", "ctrl+z"}}, "10.10.1.19"},
        {"Escape takes back the editing", {{"key", "End"}, {"type", "99"}, {"key", "Escape"}}, "10.10.1.1"},
    };
    for (const Case& c : cases) {
        XServer x;
        WindowRun run(x, startingSettings);
        const auto window = x.findWindow();
        ASSERT_TRUE(window) << c.name << "\n" << run.app->output();
        const auto form = findForm(x, *window);
        ASSERT_TRUE(form) << c.name;
        clickOn(x, *window, form->entries[0]);
        for (const auto& step : c.steps)
            x.xdotool(step);
        clickOn(x, *window, form->submit);
        const auto ok = findDialogOk(x, *window);
        ASSERT_TRUE(ok) << c.name << "\n" << run.app->output();
        clickOn(x, *window, *ok);
        expectOrderlyEnd(*run.app, c.name);
        ini::Data data;
        const std::string text = readFile(writtenEtcFile(run.sandbox, "kinolink.ini"));
        ASSERT_FALSE(ini::parse(text, data)) << c.name << "\n" << text;
        ASSERT_TRUE(data.contains("kinolink")) << c.name << "\n" << text;
        const auto& section = std::get<ini::Section>(data.at("kinolink"));
        EXPECT_EQ(section.at("CameraIP"), ini::Value(ini::Text(c.address))) << c.name << "\n" << text;
    }
}

TEST(SettingsWindow, CancelClosingAndSignalsLeaveTheFileUntouched)
{
    KL_REQUIRE_SANDBOX();
    struct Case {
        const char* name;
        std::function<void(XServer&, const Form&, CapturedProcess&)> end;
    };
    const Case cases[] = {
        {"Отмена",
         [](XServer& x, const Form& f, CapturedProcess&) {
             clickOn(x, f.window, f.cancel);
         }},
        {"closed by the window manager",
         [](XServer& x, const Form& f, CapturedProcess&) { x.closeThroughWindowManager(f.window); }},
        {"SIGTERM", [](XServer&, const Form&, CapturedProcess& app) { app.signal(SIGTERM); }},
    };
    for (const Case& c : cases) {
        XServer x;
        WindowRun run(x, startingSettings, 0600);
        const auto window = x.findWindow();
        ASSERT_TRUE(window) << c.name << "\n" << run.app->output();
        const auto form = findForm(x, *window);
        ASSERT_TRUE(form) << c.name;
        // Edits that must not reach the file; they have reached the window once
        // the address entry shows the longer text.
        const auto addressInk = [&] { return ink(x.capture(*window).crop(form->textArea(0))).any; };
        const int before = addressInk();
        clickOn(x, *window, form->entries[0]);
        x.xdotool({"key", "ctrl+a"});
        x.xdotool({"type", "10.99.99.99 камера в офисе"});
        ASSERT_TRUE(eventually([&] { return addressInk() > 2 * before; })) << c.name;
        c.end(x, *form, *run.app);
        expectOrderlyEnd(*run.app, c.name);

        const std::string path = writtenEtcFile(run.sandbox, "kinolink.ini");
        EXPECT_EQ(readFile(path), startingSettings) << c.name;
        EXPECT_EQ(permissionBits(path), 0600u) << c.name;
        EXPECT_NE(access(writtenEtcFile(run.sandbox, "kinolink.ini.new").c_str(), F_OK), 0) << c.name;
    }
}

// A dialog over the form with its filled button and `plain` other buttons,
// once it shows: the filled one first.
std::optional<std::vector<Box>> findDialogButtons(const XServer& x, ::Window window, size_t plain)
{
    std::optional<std::vector<Box>> found;
    eventually([&] {
        const Image image = x.capture(window);
        const auto primary = findBoxes(image, gui::palette::primary, 30, 12);
        const auto others = findBoxes(image, gui::palette::button, 30, 12);
        if (primary.size() != 1 || others.size() != plain || !findBoxes(image, gui::palette::entry, 80, 12).empty())
            return false;
        found = primary;
        found->insert(found->end(), others.begin(), others.end());
        return true;
    });
    return found;
}

// A file the program cannot read: the window says so above the rows, and
// "Сохранить" asks before it replaces the file. Declined, the file stays as
// it was, byte for byte; confirmed, it holds the typed address and, for the
// values the window could not read, the defaults. The password is in no line.
TEST(SettingsWindow, AFileThatDidNotReadIsToldAndReplacedOnlyWhenConfirmed)
{
    KL_REQUIRE_SANDBOX();
    const std::string unreadable = "[kinolink]\nCameraIP = 127.0.0.1:9\nCameraPassword: MySecret123\nLoadModule = false\n"
                                   "StreamLatency = 800\nVideoSize = 640x480\n";
    for (const bool confirm : {false, true}) {
        const char* name = confirm ? "confirmed" : "declined";
        XServer x;
        WindowRun run(x, unreadable, 0600);
        const auto window = x.findWindow();
        ASSERT_TRUE(window) << name << "\n" << run.app->output();
        // The pointer at the screen's centre would hover a button that the notice moved under it.
        x.xdotool({"mousemove", "0", "0"});
        const auto form = findForm(x, *window);
        ASSERT_TRUE(form) << name;
        EXPECT_TRUE(logShows(*run.app, "WARN root using default configuration, err=/etc/kinolink.ini: invalid syntax, "
                                       "no matcher available. line 3: \"CameraPassword: ***\""))
            << run.app->output();

        const Image image = x.capture(*window);
        const auto notice = findBoxes(image, gui::palette::notice, 200, 30);
        ASSERT_EQ(notice.size(), 1u) << name << ": the notice's fill";
        EXPECT_LT(notice[0].bottom(), form->entries[0].y) << name << ": above the rows";
        EXPECT_GT(ink(image.crop(notice[0])).dark, 100) << name << ": with its text";

        clickOn(x, *window, form->entries[0]);
        x.xdotool({"key", "ctrl+a"});
        x.xdotool({"type", "127.0.0.2:8080"});
        clickOn(x, *window, form->submit);
        x.xdotool({"mousemove", "--window", std::to_string(*window), "0", "0"});
        const auto question = findDialogButtons(x, *window, 1);
        ASSERT_TRUE(question) << name << ": the question with its two buttons\n" << run.app->output();
        EXPECT_LT((*question)[1].x, (*question)[0].x) << name << ": \"Отмена\" left of \"Заменить\"";
        const std::string path = writtenEtcFile(run.sandbox, "kinolink.ini");
        EXPECT_EQ(readFile(path), unreadable) << name << ": nothing written before the answer";

        if (!confirm) {
            clickOn(x, *window, (*question)[1]);
            ASSERT_TRUE(findForm(x, *window)) << name << ": back to the form";
            x.closeThroughWindowManager(*window);
            expectOrderlyEnd(*run.app, name);
            EXPECT_EQ(readFile(path), unreadable) << name;
            EXPECT_EQ(permissionBits(path), 0600u) << name;
            EXPECT_NE(access(writtenEtcFile(run.sandbox, "kinolink.ini.new").c_str(), F_OK), 0) << name;
        } else {
            clickOn(x, *window, (*question)[0]);
            // Then the apply step's outcome, with "OK" alone.
            const auto ok = findDialogButtons(x, *window, 0);
            ASSERT_TRUE(ok) << name << "\n" << run.app->output();
            clickOn(x, *window, (*ok)[0]);
            expectOrderlyEnd(*run.app, name);
            const std::string text = readFile(path);
            ini::Data data;
            ASSERT_FALSE(ini::parse(text, data)) << text;
            ASSERT_TRUE(data.contains("kinolink")) << text;
            const ini::Section want = {
                {"CameraIP", "127.0.0.2:8080"}, {"CameraPassword", "tulbo"},   {"CameraUsername", "admin"},
                {"DstDevice", "/dev/video10"},  {"LoadModule", "true"},        {"StreamLatency", "200"},
                {"VideoSize", "1280x720"},      {"CameraProfile", ""},
            };
            EXPECT_EQ(std::get<ini::Section>(data.at("kinolink")), want) << text;
            EXPECT_EQ(permissionBits(path), 0640u);
        }
        EXPECT_EQ(run.app->output().find("Secret"), std::string::npos) << name << ": no password in any line\n"
                                                                        << run.app->output();
    }
}

TEST(SettingsWindow, TheToggleShowsThePasswordAndHidesItAgain)
{
    KL_REQUIRE_SANDBOX();
    XServer x;
    WindowRun run(x, startingSettings);
    const auto window = x.findWindow();
    ASSERT_TRUE(window) << run.app->output();
    const auto form = findForm(x, *window);
    ASSERT_TRUE(form);
    const Box& entry = form->entries[2];
    const Box text = form->textArea(2);
    const auto pressToggle = [&] {
        x.xdotool({"mousemove", "--window", std::to_string(*window), std::to_string(entry.right() - entry.h / 2),
                   std::to_string(entry.cy()), "click", "1", "mousemove", "--window", std::to_string(*window), "0",
                   "0"});
    };
    const auto shown = [&] { return x.capture(*window).crop(text); };

    const Image masked = shown();
    EXPECT_GT(ink(masked).dark, 0) << "five bullets";
    pressToggle();
    Image clear;
    ASSERT_TRUE(eventually([&] { return !((clear = shown()) == masked); })) << "the password is shown in clear";
    pressToggle();
    EXPECT_TRUE(eventually([&] { return shown() == masked; })) << "and hidden again";

    x.closeThroughWindowManager(*window);
    expectOrderlyEnd(*run.app, "close");
}

TEST(SettingsWindow, PlaceholdersShowOnlyWhileTheEntryIsEmpty)
{
    KL_REQUIRE_SANDBOX();
    for (size_t row : {0u, 1u}) {
        XServer x;
        WindowRun run(x, "[kinolink]\nCameraIP =\nCameraUsername =\n");
        const auto window = x.findWindow();
        ASSERT_TRUE(window) << run.app->output();
        const auto form = findForm(x, *window);
        ASSERT_TRUE(form) << row;
        const Box area = form->textArea(row);
        const auto shown = [&] { return x.capture(*window).crop(area); };
        const auto clickAt = [&](int px, int py) {
            x.xdotool({"mousemove", "--window", std::to_string(*window), std::to_string(px), std::to_string(py),
                       "click", "1"});
        };

        const Image placeholder = shown();
        const Ink hint = ink(placeholder);
        EXPECT_GT(hint.any, 100) << row << ": the placeholder is drawn";
        EXPECT_EQ(hint.dark, 0) << row << ": in the placeholder's grey only";

        clickAt(form->entries[row].cx(), form->entries[row].cy());
        x.xdotool({"type", "1"});
        // The typed "1" in dark ink, and far less ink than the placeholder had.
        Ink typed;
        EXPECT_TRUE(eventually([&] {
            typed = ink(shown());
            return typed.dark > 0 && typed.any < hint.any / 3;
        })) << row << ": the placeholder gives way to the text; ink " << typed.any << " of " << hint.any;

        x.xdotool({"key", "BackSpace"});
        clickAt(2, 2); // the window's margin: the entry loses the focus
        EXPECT_TRUE(eventually([&] { return shown() == placeholder; })) << row << ": back when emptied";

        x.closeThroughWindowManager(*window);
        expectOrderlyEnd(*run.app, "close");
    }
}

TEST(SettingsWindow, IsFourHundredUnitsWideAndAsHighAsItsContent)
{
    KL_REQUIRE_SANDBOX();
    for (int dpi : {96, 192}) {
        XServer x;
        x.setDpi(dpi);
        WindowRun run(x, startingSettings);
        const auto window = x.findWindow();
        ASSERT_TRUE(window) << run.app->output();
        const auto form = findForm(x, *window);
        ASSERT_TRUE(form) << dpi;
        const int scale = dpi / 96;
        EXPECT_EQ(form->width, 400 * scale) << dpi;
        // The margin below the content is the one above it: no empty space.
        const Box content = contentBounds(x.capture(*window));
        EXPECT_EQ(form->height - content.bottom(), content.y) << dpi;
        EXPECT_EQ(form->width - content.right(), content.y) << dpi;
        EXPECT_EQ(content.bottom(), form->submit.bottom()) << dpi << ": the buttons below the rows";
        EXPECT_EQ(content.right(), form->submit.right()) << dpi << ": at the right";
        EXPECT_LT(form->cancel.right(), form->submit.x) << dpi << ": Отмена first";
        EXPECT_EQ(form->check.x, content.x) << dpi << ": Проверить at the left";
        EXPECT_EQ(form->check.y, form->submit.y) << dpi << ": in the row of the others";
        EXPECT_GE(form->entries[0].h, 24 * scale) << dpi << ": the entries grow with the scale";
        EXPECT_NEAR(form->discover.x, form->entries[0].x, 3 * scale) << dpi << ": Найти камеры under the address";
        EXPECT_GT(form->discover.y, form->entries[0].bottom()) << dpi;
        EXPECT_LT(form->discover.bottom(), form->entries[1].y) << dpi << ": above the user name";
        x.closeThroughWindowManager(*window);
        expectOrderlyEnd(*run.app, "close");
    }
}

// A save that fails keeps the window: the dialog with the reason, "OK" back
// to the form with what was typed, and cancel leaves the file as it was.
TEST(SettingsWindow, AFailedSaveShowsTheReasonAndKeepsTheWindowOpen)
{
    KL_REQUIRE_SANDBOX();
    XServer x;
    WindowRun run(x, startingSettings, 0600);
    const auto window = x.findWindow();
    ASSERT_TRUE(window) << run.app->output();
    const auto form = findForm(x, *window);
    ASSERT_TRUE(form);
    // /etc turns read-only after the window passed its write check: a read-only
    // bind mount of it over itself (util-linux 2.41's mount refuses to remount
    // the sandbox's overlay read-only), at the program's root, which is not its
    // mount namespace's when the tests run in a chroot.
    testing::CapturedProcess remount({"/usr/bin/nsenter", "-t", std::to_string(run.app->pid()), "-m", "-r",
                                      "/bin/sh", "-c", "mount --bind /etc /etc && mount -o remount,bind,ro /etc"});
    ASSERT_TRUE(remount.wait().success()) << remount.output();

    clickOn(x, *window, form->entries[0]);
    x.xdotool({"key", "ctrl+a"});
    x.xdotool({"type", "10.20.30.40"});
    clickOn(x, *window, form->submit);
    const auto ok = findDialogOk(x, *window);
    ASSERT_TRUE(ok) << run.app->output();
    EXPECT_TRUE(logShows(*run.app, "ERRO root dump to file failed, err=open /etc/")) << run.app->output();
    EXPECT_NE(run.app->output().find(": read-only file system"), std::string::npos) << run.app->output();
    EXPECT_EQ(::kill(run.app->pid(), 0), 0) << "still running";

    clickOn(x, *window, *ok);
    const auto again = findForm(x, *window);
    ASSERT_TRUE(again) << "OK returns to the form";
    clickOn(x, *window, again->cancel);
    expectOrderlyEnd(*run.app, "cancel after a failed save");
    EXPECT_EQ(readFile(writtenEtcFile(run.sandbox, "kinolink.ini")), startingSettings) << "nothing written";
}

// A fake camera for the window's check, and the settings that point at it.
struct CheckCamera {
    explicit CheckCamera(std::vector<std::string> options)
        : process([&] {
              std::vector<std::string> argv{FAKE_CAMERA, "--port", "0", "--user", "admin", "--password", "p@ss:w",
                                            "--stream-uri", "rtsp://127.0.0.1:8554/live"};
              argv.insert(argv.end(), options.begin(), options.end());
              return argv;
          }())
    {
        std::smatch m;
        const std::string out = process.waitForOutput("\n") ? process.output() : "";
        if (std::regex_search(out, m, std::regex("listening on (127\\.0\\.0\\.1:[0-9]+)")))
            address = m[1];
    }
    ~CheckCamera() { process.signal(SIGTERM); }
    CapturedProcess process;
    std::string address;
};

// "Проверить" asks the camera with the typed texts, without saving, and says
// what came of it under the form; the window grows to show it.
TEST(SettingsWindow, CheckSaysWhatTheCameraAnswered)
{
    KL_REQUIRE_SANDBOX();
    CheckCamera camera({});
    ASSERT_FALSE(camera.address.empty()) << camera.process.output();
    struct Case {
        const char* name;
        std::string address, password;
        std::string line; // in the program's log
    };
    const Case cases[] = {
        {"the camera answers", camera.address, "p@ss:w",
         "INFO root camera check: Камера отвечает. Поток: rtsp://admin:***@127.0.0.1:8554/live"},
        {"a wrong password", camera.address, "wrong",
         "INFO root camera check: Неверное имя пользователя или пароль. (initialize failed, err="},
        {"nothing listening", "127.0.0.1:" + std::to_string(testing::freeLoopbackPort()), "p@ss:w",
         "INFO root camera check: По этому адресу никто не отвечает. (initialize failed, err=post http://"},
    };
    for (const Case& c : cases) {
        XServer x;
        const std::string settings =
            "[kinolink]\nCameraIP = " + c.address + "\nCameraUsername = admin\nCameraPassword = " + c.password + "\n";
        WindowRun run(x, settings);
        const auto window = x.findWindow();
        ASSERT_TRUE(window) << c.name << "\n" << run.app->output();
        const auto form = findForm(x, *window);
        ASSERT_TRUE(form) << c.name;
        clickOn(x, *window, form->check);
        EXPECT_TRUE(logShows(*run.app, c.line)) << c.name << "\n" << run.app->output();
        // The result's lines below the buttons: the window has grown, with ink under them.
        EXPECT_TRUE(eventually([&] {
            const Image image = x.capture(*window);
            return image.height > form->height && contentBounds(image).bottom() > form->submit.bottom() + 4;
        })) << c.name;
        EXPECT_EQ(run.app->output().find("p@ss:w"), std::string::npos) << "no password in any line";
        x.closeThroughWindowManager(*window);
        expectOrderlyEnd(*run.app, c.name);
        EXPECT_EQ(readFile(writtenEtcFile(run.sandbox, "kinolink.ini")), settings) << c.name << ": nothing saved";
    }
}

// A camera that never answers keeps the check running; the window still
// draws, and closing it ends the program at once.
TEST(SettingsWindow, ClosingDuringAHangingCheckEndsTheProgram)
{
    KL_REQUIRE_SANDBOX();
    CheckCamera camera({"--misbehave", "*=hang", "--verbose"});
    ASSERT_FALSE(camera.address.empty()) << camera.process.output();
    XServer x;
    WindowRun run(x, "[kinolink]\nCameraIP = " + camera.address + "\nCameraUsername = admin\n");
    const auto window = x.findWindow();
    ASSERT_TRUE(window) << run.app->output();
    const auto form = findForm(x, *window);
    ASSERT_TRUE(form);
    clickOn(x, *window, form->check);
    // "Проверка…" under the buttons: the window grew while the check runs.
    ASSERT_TRUE(eventually([&] { return x.capture(*window).height > form->height; })) << run.app->output();
    // Typing still reaches the window.
    const Image before = x.capture(*window).crop(form->textArea(1));
    clickOn(x, *window, form->entries[1]);
    x.xdotool({"type", "WWWW"});
    EXPECT_TRUE(eventually([&] { return !(x.capture(*window).crop(form->textArea(1)) == before); }));
    const auto closed = std::chrono::steady_clock::now();
    x.closeThroughWindowManager(*window);
    expectOrderlyEnd(*run.app, "closed during a check");
    // The check ended with the window: one left to run would have sent its
    // next request once the first one's 10 s limit had passed.
    EXPECT_NE(camera.process.output().find("GetSystemDateAndTime"), std::string::npos) << camera.process.output();
    EXPECT_EQ(camera.process.output().find("GetCapabilities"), std::string::npos) << camera.process.output();
    std::printf("closing during a hanging check ended the program in %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count());
}

// Each case in a network namespace of its own, made on the test's thread:
// only lo, up with multicast and a route for WS-Discovery's group. The X
// server, the window and the fake cameras started from this thread run in
// it, so that the search reaches nothing else.
class SettingsWindowInPrivateNetwork : public testing::PrivateNetwork {};

// Fails unless the window's process is outside the machine's network.
Error windowHasANetworkOfItsOwn(const CapturedProcess& app)
{
    return testing::requirePrivateNetwork("/proc/" + std::to_string(app.pid()) + "/ns/net");
}

// Fake cameras' WS-Discovery answers, in the network namespace of the thread
// that starts them; each camera "NAME,HARDWARE,XADDRS" as
// kinolink-fakediscovery takes it.
struct DiscoveryResponder {
    explicit DiscoveryResponder(const std::vector<std::string>& cameras)
        : process([&] {
              std::vector<std::string> argv{FAKE_DISCOVERY};
              for (const std::string& c : cameras)
                  argv.insert(argv.end(), {"--camera", c});
              return argv;
          }())
    {
        ready = process.waitForOutput("\n") ? process.output() : "";
    }
    ~DiscoveryResponder() { process.signal(SIGTERM); }
    CapturedProcess process;
    std::string ready;
};

// "Найти камеры" lists the cameras that answer; the one chosen fills the
// address, and a save writes it.
TEST_F(SettingsWindowInPrivateNetwork, FindCamerasListsThemAndTheChosenOneFillsTheAddress)
{
    KL_REQUIRE_SANDBOX();
    XServer x;
    WindowRun run(x, startingSettings);
    const auto window = x.findWindow();
    ASSERT_TRUE(window) << run.app->output();
    const auto form = findForm(x, *window);
    ASSERT_TRUE(form);
    const std::string network = testing::networkNamespace();
    ASSERT_FALSE(network.empty());
    const Error outside = windowHasANetworkOfItsOwn(*run.app);
    ASSERT_FALSE(outside) << outside.message();
    DiscoveryResponder cameras({"%D0%92%D1%85%D0%BE%D0%B4,KL-100,http://127.0.0.1:8899/onvif/device_service",
                                                "%D0%94%D0%B2%D0%BE%D1%80,KL-200,http://127.0.0.2:8000/onvif/device_service"});
    ASSERT_EQ(cameras.ready, "ready on 239.255.255.250:3702 in " + network + "\n") << cameras.process.output();

    clickOn(x, *window, form->discover);
    EXPECT_TRUE(logShows(*run.app, "INFO root camera search: 2 found: 127.0.0.1:8899, 127.0.0.2:8000"))
        << run.app->output();
    std::vector<Box> rows;
    ASSERT_TRUE(eventually([&] {
        rows = findBoxes(x.capture(*window), gui::palette::row, 80, 12);
        return rows.size() == 2;
    })) << "two rows";
    EXPECT_GT(rows[0].y, form->discover.bottom()) << "under the button";
    clickOn(x, *window, rows[1]);
    EXPECT_TRUE(eventually([&] {
        const auto chosen = findBoxes(x.capture(*window), gui::palette::rowChosen, 80, 12);
        return chosen.size() == 1 && chosen[0].y == rows[1].y;
    })) << "the second row shows as chosen";

    // The list pushed the other rows and the buttons down.
    const auto moved = findForm(x, *window);
    ASSERT_TRUE(moved);
    EXPECT_GT(moved->entries[1].y, rows[1].bottom());
    clickOn(x, *window, moved->submit);
    const auto ok = findDialogOk(x, *window);
    ASSERT_TRUE(ok) << run.app->output();
    clickOn(x, *window, *ok);
    expectOrderlyEnd(*run.app, "save");
    ini::Data data;
    const std::string text = readFile(writtenEtcFile(run.sandbox, "kinolink.ini"));
    ASSERT_FALSE(ini::parse(text, data)) << text;
    ASSERT_TRUE(data.contains("kinolink")) << text;
    const auto& section = std::get<ini::Section>(data.at("kinolink"));
    EXPECT_EQ(section.at("CameraIP"), ini::Value(ini::Text("127.0.0.2:8000"))) << text;
    EXPECT_EQ(section.at("CameraUsername"), ini::Value(ini::Text("admin"))) << text;
}

// Without an answer the window says so under the button.
TEST_F(SettingsWindowInPrivateNetwork, FindCamerasWithoutAnAnswerSaysThatNoneWasFound)
{
    KL_REQUIRE_SANDBOX();
    XServer x;
    WindowRun run(x, startingSettings);
    const auto window = x.findWindow();
    ASSERT_TRUE(window) << run.app->output();
    const auto form = findForm(x, *window);
    ASSERT_TRUE(form);
    const Error outside = windowHasANetworkOfItsOwn(*run.app);
    ASSERT_FALSE(outside) << outside.message();
    clickOn(x, *window, form->discover);
    EXPECT_TRUE(logShows(*run.app, "INFO root camera search: none found")) << run.app->output();
    // The line between the button and the user name: the window has grown,
    // the user name's row moved down, and there is no row to choose.
    Image image;
    std::vector<Box> entries;
    EXPECT_TRUE(eventually([&] {
        image = x.capture(*window);
        entries = findBoxes(image, gui::palette::entry, 80, 12);
        return image.height > form->height && entries.size() == 3 && entries[1].y > form->entries[1].y;
    })) << image.height << " high, " << entries.size() << " entries";
    EXPECT_TRUE(findBoxes(image, gui::palette::row, 80, 12).empty());
    EXPECT_GT(ink(image.crop({form->entries[1].x, form->discover.bottom() + 2, form->entries[1].w, entries[1].y - form->discover.bottom() - 4})).dark, 0)
        << "the line under the button";
    x.closeThroughWindowManager(*window);
    expectOrderlyEnd(*run.app, "close");
    EXPECT_EQ(readFile(writtenEtcFile(run.sandbox, "kinolink.ini")), startingSettings) << "nothing saved";
}

// After a successful save the window makes the installed service use the
// settings: systemctl enable, then restart; "OK" on the outcome ends it.
TEST(SettingsWindow, SaveEnablesAndRestartsTheServiceUnderSystemd)
{
    KL_REQUIRE_SANDBOX();
    struct Case {
        const char* name;
        bool systemd;
        int restartStatus;
        std::vector<std::string> calls;
        std::string line;
    };
    const Case cases[] = {
        {"restarted", true, 0, {"cat kinolink.service", "enable kinolink.service", "restart kinolink.service"},
         "INFO root kinolink.service enabled and restarted"},
        {"restart fails", true, 1, {"cat kinolink.service", "enable kinolink.service", "restart kinolink.service"},
         "ERRO root service restart failed, err=/usr/bin/systemctl restart kinolink.service: exit status 1"},
        {"no systemd", false, 0, {}, "INFO root no systemd: the service is not restarted"},
    };
    for (const Case& c : cases) {
        XServer x;
        WindowRun run(x, startingSettings, 0600, {}, [&](ServiceSandbox& sandbox) {
            sandbox.setProgram("/usr/bin/systemctl", "echo \"$*\" >> " + sandbox.dir() + "/systemctl.log\n"
                                                         "[ \"$1\" != restart ] || exit " + std::to_string(c.restartStatus) + "\n");
            // A /run of its own: with or without systemd's mark.
            if (c.systemd)
                sandbox.addSetup("mkdir -p /run/systemd/system");
        });
        const auto window = x.findWindow();
        ASSERT_TRUE(window) << c.name << "\n" << run.app->output();
        const auto form = findForm(x, *window);
        ASSERT_TRUE(form) << c.name;
        clickOn(x, *window, form->submit);
        const auto ok = findDialogOk(x, *window);
        ASSERT_TRUE(ok) << c.name << "\n" << run.app->output();
        EXPECT_TRUE(logShows(*run.app, c.line)) << c.name << "\n" << run.app->output();
        EXPECT_EQ(run.sandbox.fileLines("systemctl.log"), c.calls) << c.name;
        clickOn(x, *window, *ok);
        expectOrderlyEnd(*run.app, c.name);
        EXPECT_NE(readFile(writtenEtcFile(run.sandbox, "kinolink.ini")), startingSettings) << c.name << ": saved";
    }
}

TEST(RightsWindow, AMissingOrReadOnlySettingsFileShowsTheDialogWhichEndsTheProgram)
{
    KL_REQUIRE_SANDBOX();
    struct Case {
        const char* name;
        std::optional<std::string> settings;
        std::vector<std::string> wrapper;
        bool clickOk;
    };
    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const Case cases[] = {
        {"missing, OK", std::nullopt, {}, true},
        {"missing, closed by the window manager", std::nullopt, {}, false},
        {"not writable for the user, OK", startingSettings, asNobody, true},
    };
    for (const Case& c : cases) {
        XServer x;
        WindowRun run(x, c.settings, 0644, c.wrapper);
        const auto window = x.findWindow();
        ASSERT_TRUE(window) << c.name << "\n" << run.app->output();
        EXPECT_EQ(x.title(*window), "") << c.name;
        std::vector<Box> ok;
        ASSERT_TRUE(eventually([&] {
            const Image image = x.capture(*window);
            ok = findBoxes(image, gui::palette::primary, 40, 12);
            return image.width == 600 && image.height == 300 && ok.size() == 1
                && findBoxes(image, gui::palette::entry, 80, 12).empty();
        })) << c.name << ": 600 x 300 with one button and no entries";
        if (c.clickOk)
            clickOn(x, *window, ok[0]);
        else
            x.closeThroughWindowManager(*window);
        expectOrderlyEnd(*run.app, c.name);
        const std::string path = writtenEtcFile(run.sandbox, "kinolink.ini");
        if (c.settings)
            EXPECT_EQ(readFile(path), *c.settings) << c.name << ": nothing written";
        else
            EXPECT_NE(access(path.c_str(), F_OK), 0) << c.name << ": nothing written";
    }
}

TEST(GuiMode, WithoutADisplayTheFailureLineAndStatus1)
{
    KL_REQUIRE_SANDBOX();
    struct Case {
        std::vector<std::string> env; // for env(1): cleared and set
        std::string reason;
    };
    const Case cases[] = {
        {{"-u", "DISPLAY"}, "X11: The DISPLAY environment variable is missing"},
        {{"DISPLAY=:4095"}, "X11: Failed to open display :4095"},
    };
    for (const Case& c : cases) {
        ServiceSandbox sandbox;
        sandbox.setSettings(startingSettings);
        std::vector<std::string> args = c.env;
        args.push_back(KINOLINK_BINARY);
        args.push_back("gui");
        auto app = sandbox.start("/usr/bin/env", args);
        const ExitStatus status = app->wait();
        EXPECT_TRUE(status.exited && status.code == 1) << c.reason << ": " << status.describe();
        const auto lines = testing::splitLines(app->output());
        const std::regex failure(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d error: open window failed, err=)" + c.reason);
        const auto isFailureLine = [&](const std::string& l) { return std::regex_match(l, failure); };
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), isFailureLine)) << app->output();
        EXPECT_EQ(tail(logMessages(app->output()), 2), shutdownLines) << app->output();
    }
}

} // namespace
} // namespace kl
