#pragma once

// The toolkit layer over GLFW, OpenGL and Dear ImGui. Internal to src/app_gui.

#include "app_gui/gui.h"
#include "app_gui/palette.h"

#include <imgui.h>

#include <cfloat>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct GLFWwindow;

namespace kl::gui {

inline ImU32 color(palette::Rgb c, uint8_t alpha = 0xFF)
{
    return IM_COL32(c.r, c.g, c.b, alpha);
}

// Fonts and sizes of one window, in pixels at the monitor's content scale.
struct Theme {
    float scale = 1;
    ImFont* regular = nullptr;
    ImFont* bold = nullptr;
    ImFont* password = nullptr; // regular, with "*" drawn as the bullet U+2022

    // Pixels for a length in scale-independent units.
    float px(float units) const { return units * scale; }
    float fontSize() const { return px(14); }
    ImVec2 framePadding() const { return {px(8), px(7)}; }
    float frameHeight() const { return fontSize() + 2 * framePadding().y; }
    float rounding() const { return px(4); }
};

// What a window shows. It draws into an area that covers the whole window.
class Content {
public:
    virtual ~Content() = default;
    // The smallest size the content needs, in pixels.
    virtual ImVec2 minSize(const Theme& theme) = 0;
    virtual void draw(const Theme& theme) = 0;
    // Called on every turn of the event loop: true when something changed
    // that must be drawn, at the content's new minimum size.
    virtual bool poll() { return false; }
};

// One input event as the window system reported it, replayed to ImGui in order.
struct InputEvent {
    enum class Kind { Key, Char, Button, Move, Leave, Scroll, Focus };
    Kind kind;
    int code = 0;       // key or button; the character for Char
    bool down = false;  // Key, Button: pressed; Focus: gained
    double x = 0, y = 0;
};

// A top-level window with its own OpenGL and ImGui contexts.
class Window {
public:
    Window() = default;
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const Theme& theme() const { return theme_; }

    // The size the window gets when shown, in units; a size below the
    // content's minimum is raised to it.
    void requestSize(float width, float height) { requested_ = {width, height}; }
    void setContent(std::unique_ptr<Content> content) { content_ = std::move(content); }
    // Runs when the window manager asks to close the window; the window closes anyway.
    void setClosedAction(std::function<void()> action) { closed_ = std::move(action); }
    void show();

private:
    friend struct ::kl::GuiApp::Impl;
    Error open(const std::string& title);

    Error loadFonts();
    // Draws one frame if input is waiting or the picture is not settled yet;
    // true when another frame is wanted before waiting for events.
    bool step();
    // Sets the height to what the content needs now.
    void fitHeight();
    // Hands ImGui the queued events that fit into one frame.
    bool takeInput();
    void push(InputEvent event);
    bool closeRequested() const;
    void runClosedAction();

    static Window* of(GLFWwindow* handle);
    static void onKey(GLFWwindow* w, int key, int scancode, int action, int mods);
    static void onChar(GLFWwindow* w, unsigned int c);
    static void onButton(GLFWwindow* w, int button, int action, int mods);
    static void onMove(GLFWwindow* w, double x, double y);
    static void onEnter(GLFWwindow* w, int entered);
    static void onScroll(GLFWwindow* w, double x, double y);
    static void onFocus(GLFWwindow* w, int focused);
    static void onRefresh(GLFWwindow* w);

    GLFWwindow* handle_ = nullptr;
    ImGuiContext* imgui_ = nullptr;
    bool platformReady_ = false, rendererReady_ = false;
    std::vector<std::vector<unsigned char>> fontData_; // the atlas reads from these
    ImVector<ImWchar> glyphRanges_;
    Theme theme_;
    ImVec2 requested_{0, 0};
    std::unique_ptr<Content> content_;
    std::function<void()> closed_;
    bool shown_ = false;

    std::deque<InputEvent> input_;
    int settleFrames_ = 0;
    bool keys_[512] = {};
    bool buttons_[5] = {};
    ImVec2 mouse_{-FLT_MAX, -FLT_MAX};
    ImVec2 wheel_{0, 0}; // scrolled since the last frame
};

} // namespace kl::gui

namespace kl {

struct GuiApp::Impl {
    ~Impl();
    // Creates a hidden window titled `title`; show() maps it.
    Error createWindow(const std::string& title, gui::Window*& window);
    void run();
    void quit() { quit_ = true; }

    std::vector<std::unique_ptr<gui::Window>> windows_;
    bool quit_ = false;
    bool glfwReady_ = false;
};

} // namespace kl
