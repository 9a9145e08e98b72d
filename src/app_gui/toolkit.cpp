#include "app_gui/toolkit.h"

#include "core/error.h"
#include "core/format.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <utility>

namespace kl {

namespace {

// Frames drawn after the last input event: ImGui shows some changes (hover,
// popups, focus) one or two frames after the event that caused them.
constexpr int settleFrames = 3;

// GLFW reports its failures through a callback; the last one becomes the
// reason of the error that the failing call returns.
std::string& lastGlfwError()
{
    static std::string text;
    return text;
}

void onGlfwError(int, const char* description)
{
    lastGlfwError() = description ? description : "unknown window system error";
}

Error openFailed(std::string reason)
{
    return errorf("open window failed, err=%w", Error(std::move(reason)));
}

Error readFile(const std::string& path, std::vector<unsigned char>& out)
{
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return pathError("open", path, errno ? errno : ENOENT);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad())
        return pathError("read", path, errno ? errno : EIO);
    return {};
}

// GLFW 3.4 tries Wayland before X11 (libwayland complains on stderr where
// XDG_RUNTIME_DIR is unset) and, failing both, gives neither's reason; the
// window is an X11 one.
void chooseX11()
{
#ifdef GLFW_PLATFORM
    glfwInitHint(GLFW_PLATFORM, GLFW_PLATFORM_X11);
#endif
}

// Hands ImGui this frame's keys, buttons, pointer and wheel as the replayed
// events left them. Dear ImGui 1.87 and later take these as events, keys in
// ImGui's own codes: their GLFW backend no longer maps GLFW's codes in
// io.KeyMap, without which io.KeysDown does nothing.
void passInput(ImGuiIO& io, const bool (&keys)[512], const bool (&buttons)[5], ImVec2 pointer, ImVec2 wheel)
{
    const bool ctrl = keys[GLFW_KEY_LEFT_CONTROL] || keys[GLFW_KEY_RIGHT_CONTROL];
    const bool shift = keys[GLFW_KEY_LEFT_SHIFT] || keys[GLFW_KEY_RIGHT_SHIFT];
    const bool alt = keys[GLFW_KEY_LEFT_ALT] || keys[GLFW_KEY_RIGHT_ALT];
    const bool super = keys[GLFW_KEY_LEFT_SUPER] || keys[GLFW_KEY_RIGHT_SUPER];
#if IMGUI_VERSION_NUM >= 18700
    // The keys that the GLFW backend of 1.86 mapped.
    static constexpr std::pair<int, ImGuiKey> named[] = {
        {GLFW_KEY_TAB, ImGuiKey_Tab}, {GLFW_KEY_LEFT, ImGuiKey_LeftArrow}, {GLFW_KEY_RIGHT, ImGuiKey_RightArrow},
        {GLFW_KEY_UP, ImGuiKey_UpArrow}, {GLFW_KEY_DOWN, ImGuiKey_DownArrow}, {GLFW_KEY_PAGE_UP, ImGuiKey_PageUp},
        {GLFW_KEY_PAGE_DOWN, ImGuiKey_PageDown}, {GLFW_KEY_HOME, ImGuiKey_Home}, {GLFW_KEY_END, ImGuiKey_End},
        {GLFW_KEY_INSERT, ImGuiKey_Insert}, {GLFW_KEY_DELETE, ImGuiKey_Delete},
        {GLFW_KEY_BACKSPACE, ImGuiKey_Backspace}, {GLFW_KEY_SPACE, ImGuiKey_Space}, {GLFW_KEY_ENTER, ImGuiKey_Enter},
        {GLFW_KEY_ESCAPE, ImGuiKey_Escape}, {GLFW_KEY_KP_ENTER, ImGuiKey_KeypadEnter}, {GLFW_KEY_A, ImGuiKey_A},
        {GLFW_KEY_C, ImGuiKey_C}, {GLFW_KEY_V, ImGuiKey_V}, {GLFW_KEY_X, ImGuiKey_X}, {GLFW_KEY_Y, ImGuiKey_Y},
        {GLFW_KEY_Z, ImGuiKey_Z},
    };
    // Events that change nothing are dropped by ImGui.
    io.AddKeyEvent(ImGuiMod_Ctrl, ctrl);
    io.AddKeyEvent(ImGuiMod_Shift, shift);
    io.AddKeyEvent(ImGuiMod_Alt, alt);
    io.AddKeyEvent(ImGuiMod_Super, super);
    for (const auto& [glfwKey, key] : named)
        io.AddKeyEvent(key, keys[glfwKey]);
    io.AddMousePosEvent(pointer.x, pointer.y);
    for (int b = 0; b < static_cast<int>(std::size(buttons)); ++b)
        io.AddMouseButtonEvent(b, buttons[b]);
    if (wheel.x != 0 || wheel.y != 0)
        io.AddMouseWheelEvent(wheel.x, wheel.y);
#else
    std::copy(std::begin(keys), std::end(keys), io.KeysDown);
    io.KeyCtrl = ctrl;
    io.KeyShift = shift;
    io.KeyAlt = alt;
    io.KeySuper = super;
    io.MousePos = pointer;
    std::copy(std::begin(buttons), std::end(buttons), io.MouseDown);
    io.MouseWheelH += wheel.x;
    io.MouseWheel += wheel.y;
#endif
}

const char* const regularFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const boldFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

} // namespace

GuiApp::GuiApp(Key) : impl_(std::make_unique<Impl>()) {}

GuiApp::~GuiApp() = default;

Error GuiApp::open(std::unique_ptr<GuiApp>& app)
{
    auto made = std::make_unique<GuiApp>(Key{});
    glfwSetErrorCallback(onGlfwError);
    lastGlfwError().clear();
    chooseX11();
    if (glfwInit() != GLFW_TRUE)
        return openFailed(lastGlfwError());
    made->impl_->glfwReady_ = true;
    app = std::move(made);
    return {};
}

void GuiApp::run()
{
    impl_->run();
}

void GuiApp::quit()
{
    impl_->quit();
}

GuiApp::Impl::~Impl()
{
    windows_.clear();
    if (glfwReady_)
        glfwTerminate();
}

Error GuiApp::Impl::createWindow(const std::string& title, gui::Window*& window)
{
    auto made = std::make_unique<gui::Window>();
    if (Error err = made->open(title))
        return err;
    window = made.get();
    windows_.push_back(std::move(made));
    return {};
}

void GuiApp::Impl::run()
{
    while (!quit_) {
        bool busy = false;
        for (auto& window : windows_)
            busy |= window->step();
        for (auto it = windows_.begin(); it != windows_.end();) {
            if ((*it)->closeRequested()) {
                (*it)->runClosedAction();
                it = windows_.erase(it);
            } else {
                ++it;
            }
        }
        if (quit_ || windows_.empty())
            break;
        // Block until the window system has something: an idle window costs no CPU.
        if (busy)
            glfwPollEvents();
        else
            glfwWaitEvents();
    }
    windows_.clear();
}

namespace gui {

Window::~Window()
{
    if (imgui_) {
        glfwMakeContextCurrent(handle_);
        ImGui::SetCurrentContext(imgui_);
        if (rendererReady_)
            ImGui_ImplOpenGL3_Shutdown();
        if (platformReady_)
            ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext(imgui_);
    }
    if (handle_)
        glfwDestroyWindow(handle_);
}

Error Window::open(const std::string& title)
{
    float scale = 1;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        float sx = 1, sy = 1;
        glfwGetMonitorContentScale(monitor, &sx, &sy);
        if (sx > 0)
            scale = sx;
    }
    theme_.scale = scale;

    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "kinolink");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "kinolink");
    lastGlfwError().clear();
    handle_ = glfwCreateWindow(static_cast<int>(theme_.px(400)), static_cast<int>(theme_.px(100)), title.c_str(),
                               nullptr, nullptr);
    if (!handle_)
        return openFailed(lastGlfwError());
    glfwSetWindowUserPointer(handle_, this);
    glfwMakeContextCurrent(handle_);
    glfwSwapInterval(1);

    imgui_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(imgui_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // A blinking caret would need a frame twice a second.
    io.ConfigInputTextCursorBlink = false;

    ImGuiStyle& style = ImGui::GetStyle();
    ImGui::StyleColorsLight(&style);
    style.WindowPadding = {0, 0};
    style.WindowBorderSize = 0;
    style.WindowRounding = 0;
    style.FramePadding = theme_.framePadding();
    style.FrameRounding = theme_.rounding();
    style.FrameBorderSize = 0;
    style.ItemSpacing = {theme_.px(8), theme_.px(8)};
    style.Colors[ImGuiCol_Text] = ImGui::ColorConvertU32ToFloat4(color(palette::text));
    style.Colors[ImGuiCol_TextDisabled] = ImGui::ColorConvertU32ToFloat4(color(palette::placeholder));
    style.Colors[ImGuiCol_WindowBg] = ImGui::ColorConvertU32ToFloat4(color(palette::background));
    style.Colors[ImGuiCol_PopupBg] = ImGui::ColorConvertU32ToFloat4(color(palette::dialog));
    style.Colors[ImGuiCol_Border] = ImGui::ColorConvertU32ToFloat4(color(palette::dialogBorder));
    style.Colors[ImGuiCol_FrameBg] = ImGui::ColorConvertU32ToFloat4(color(palette::entry));
    style.Colors[ImGuiCol_TextSelectedBg] = ImGui::ColorConvertU32ToFloat4(color(palette::primary, 0x60));
    style.Colors[ImGuiCol_ModalWindowDimBg] = ImVec4(0.06f, 0.08f, 0.10f, 0.35f);
    style.Colors[ImGuiCol_NavHighlight] = ImVec4(0, 0, 0, 0);

    if (Error err = loadFonts())
        return openFailed(err.message());

    platformReady_ = ImGui_ImplGlfw_InitForOpenGL(handle_, false);
    rendererReady_ = platformReady_ && ImGui_ImplOpenGL3_Init(nullptr);
    if (!rendererReady_)
        return openFailed("cannot set up OpenGL drawing");

    // Our own callbacks instead of the backend's: events are replayed to ImGui
    // one frame at a time, so that a key or click shorter than a frame counts.
    // The backend is told that the pointer is over the window, so that it
    // leaves the pointer to us instead of reading the live one while the
    // window has the focus.
    ImGui_ImplGlfw_CursorEnterCallback(handle_, GLFW_TRUE);
    glfwSetKeyCallback(handle_, onKey);
    glfwSetCharCallback(handle_, onChar);
    glfwSetMouseButtonCallback(handle_, onButton);
    glfwSetCursorPosCallback(handle_, onMove);
    glfwSetCursorEnterCallback(handle_, onEnter);
    glfwSetScrollCallback(handle_, onScroll);
    glfwSetWindowFocusCallback(handle_, onFocus);
    glfwSetWindowRefreshCallback(handle_, onRefresh);
    return {};
}

Error Window::loadFonts()
{
    ImGuiIO& io = ImGui::GetIO();
    ImFontGlyphRangesBuilder ranges;
    ranges.AddRanges(io.Fonts->GetGlyphRangesCyrillic());
    ranges.AddChar(0x2022); // the bullet of the masked entry
    ranges.AddChar(0x2014); // the dash of the found cameras' rows
    ranges.AddChar(0x2026); // the ellipsis of "Поиск…" and of cut texts
    ranges.AddChar(0xFFFD); // what stands for bytes of a camera's name that are no text
    ranges.BuildRanges(&glyphRanges_);
    // The masked entry draws nothing but bullets: a font of two glyphs.
    static const ImWchar bulletRanges[] = {'*', '*', 0x2022, 0x2022, 0};

    fontData_.resize(2);
    if (Error err = readFile(regularFontPath, fontData_[0]))
        return err;
    if (Error err = readFile(boldFontPath, fontData_[1]))
        return err;

    auto add = [&](std::vector<unsigned char>& data, const ImWchar* glyphs) {
        ImFontConfig config;
        config.FontDataOwnedByAtlas = false;
        return io.Fonts->AddFontFromMemoryTTF(data.data(), static_cast<int>(data.size()), theme_.fontSize(), &config,
                                              glyphs);
    };
    theme_.regular = add(fontData_[0], glyphRanges_.Data);
    theme_.bold = add(fontData_[1], glyphRanges_.Data);
    theme_.password = add(fontData_[0], bulletRanges);
    if (!theme_.regular || !theme_.bold || !theme_.password || !io.Fonts->Build())
        return Error("cannot build the font atlas from " + std::string(regularFontPath));
    // ImGui masks with the font's "*" glyph; this font draws the bullet there.
    theme_.password->AddRemapChar('*', 0x2022, true);
    return {};
}

void Window::show()
{
    glfwMakeContextCurrent(handle_);
    ImGui::SetCurrentContext(imgui_);
    ImVec2 size{theme_.px(requested_.x), theme_.px(requested_.y)};
    if (content_) {
        const ImVec2 min = content_->minSize(theme_);
        size.x = std::max(size.x, min.x);
        size.y = std::max(size.y, min.y);
    }
    const int width = static_cast<int>(std::ceil(size.x));
    const int height = static_cast<int>(std::ceil(size.y));
    glfwSetWindowSize(handle_, width, height);
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        int x = 0, y = 0, w = 0, h = 0;
        glfwGetMonitorWorkarea(monitor, &x, &y, &w, &h);
        if (w > width && h > height)
            glfwSetWindowPos(handle_, x + (w - width) / 2, y + (h - height) / 2);
    }
    glfwShowWindow(handle_);
    shown_ = true;
    settleFrames_ = settleFrames;
}

void Window::fitHeight()
{
    int width = 0, height = 0;
    glfwGetWindowSize(handle_, &width, &height);
    const int wanted = static_cast<int>(std::ceil(std::max(theme_.px(requested_.y), content_->minSize(theme_).y)));
    if (wanted != height)
        glfwSetWindowSize(handle_, width, wanted);
}

bool Window::closeRequested() const
{
    return glfwWindowShouldClose(handle_);
}

void Window::runClosedAction()
{
    if (closed_)
        closed_();
}

bool Window::step()
{
    if (shown_ && content_ && content_->poll()) {
        fitHeight();
        settleFrames_ = settleFrames;
    }
    if (!shown_ || (input_.empty() && settleFrames_ == 0))
        return false;
    glfwMakeContextCurrent(handle_);
    ImGui::SetCurrentContext(imgui_);
    const bool took = takeInput();

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    // After the backend, which may read the live pointer and buttons: ours
    // follow the events.
    ImGuiIO& io = ImGui::GetIO();
    passInput(io, keys_, buttons_, mouse_, wheel_);
    wheel_ = {0, 0};
    ImGui::NewFrame();

    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushFont(theme_.regular);
    ImGui::Begin("##content", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings
                     | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
    if (content_)
        content_->draw(theme_);
    ImGui::End();
    ImGui::PopFont();
    ImGui::Render();

    int width = 0, height = 0;
    glfwGetFramebufferSize(handle_, &width, &height);
    glViewport(0, 0, width, height);
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(bg.x, bg.y, bg.z, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(handle_);

    settleFrames_ = took ? settleFrames : settleFrames_ - 1;
    return !input_.empty() || settleFrames_ > 0;
}

bool Window::takeInput()
{
    ImGuiIO& io = ImGui::GetIO();
    bool took = false;
    bool changed = false; // a key or button changed in this frame
    bool typed = false;   // characters went in
    bool clicked = false; // a button changed in this frame
    while (!input_.empty()) {
        const InputEvent& e = input_.front();
        switch (e.kind) {
        case InputEvent::Kind::Key:
        case InputEvent::Kind::Button:
            // One change per frame, and after the characters typed before it.
            if (changed || typed)
                return took;
            if (e.kind == InputEvent::Kind::Key) {
                keys_[e.code] = e.down;
            } else {
                buttons_[e.code] = e.down;
                clicked = true;
            }
            changed = true;
            break;
        case InputEvent::Kind::Char:
            io.AddInputCharacter(static_cast<unsigned int>(e.code));
            typed = true;
            break;
        case InputEvent::Kind::Move:
        case InputEvent::Kind::Leave:
            // A click counts where it happened, not where the pointer went next.
            if (clicked)
                return took;
            mouse_ = e.kind == InputEvent::Kind::Move ? ImVec2(static_cast<float>(e.x), static_cast<float>(e.y))
                                                      : ImVec2(-FLT_MAX, -FLT_MAX);
            break;
        case InputEvent::Kind::Scroll:
            wheel_.x += static_cast<float>(e.x);
            wheel_.y += static_cast<float>(e.y);
            break;
        case InputEvent::Kind::Focus:
            io.AddFocusEvent(e.down);
            if (!e.down) {
                std::fill(std::begin(keys_), std::end(keys_), false);
                std::fill(std::begin(buttons_), std::end(buttons_), false);
            }
            break;
        }
        input_.pop_front();
        took = true;
    }
    return took;
}

void Window::push(InputEvent event)
{
    input_.push_back(event);
}

Window* Window::of(GLFWwindow* handle)
{
    return static_cast<Window*>(glfwGetWindowUserPointer(handle));
}

void Window::onKey(GLFWwindow* w, int key, int, int action, int)
{
    // Enter submits nothing and ImGui would end the editing with it.
    if (key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER)
        return;
    if (key < 0 || key >= static_cast<int>(std::size(of(w)->keys_)))
        return;
    if (action == GLFW_REPEAT) {
        // An auto-repeated key counts as a new press in its own frame.
        of(w)->push({InputEvent::Kind::Key, key, false});
        of(w)->push({InputEvent::Kind::Key, key, true});
        return;
    }
    of(w)->push({InputEvent::Kind::Key, key, action == GLFW_PRESS});
}

void Window::onChar(GLFWwindow* w, unsigned int c)
{
    of(w)->push({InputEvent::Kind::Char, static_cast<int>(c)});
}

void Window::onButton(GLFWwindow* w, int button, int action, int)
{
    if (button >= 0 && button < static_cast<int>(std::size(of(w)->buttons_)))
        of(w)->push({InputEvent::Kind::Button, button, action == GLFW_PRESS});
}

void Window::onMove(GLFWwindow* w, double x, double y)
{
    of(w)->push({InputEvent::Kind::Move, 0, false, x, y});
}

void Window::onEnter(GLFWwindow* w, int entered)
{
    if (!entered)
        of(w)->push({InputEvent::Kind::Leave});
}

void Window::onScroll(GLFWwindow* w, double x, double y)
{
    of(w)->push({InputEvent::Kind::Scroll, 0, false, x, y});
}

void Window::onFocus(GLFWwindow* w, int focused)
{
    of(w)->push({InputEvent::Kind::Focus, 0, focused == GLFW_TRUE});
}

void Window::onRefresh(GLFWwindow* w)
{
    of(w)->settleFrames_ = std::max(of(w)->settleFrames_, 1);
}

} // namespace gui
} // namespace kl
