#include "app_gui/toolkit.h"
#include "app_gui/widgets.h"
#include "app_gui/windows.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kl::gui {

namespace {

// An empty window that carries one modal information dialog: the sign, the
// title in bold, the message centred line by line, and "OK".
class RightsContent : public Content {
public:
    RightsContent(std::string message, std::function<void()> closed)
        : message_(std::move(message)), closed_(std::move(closed))
    {
    }

    ImVec2 minSize(const Theme& t) override
    {
        const ImVec2 dialog = dialogSize(t, FLT_MAX);
        return {dialog.x + 2 * margin(t), dialog.y + 2 * margin(t)};
    }

    void draw(const Theme& t) override
    {
        const ImVec2 display = ImGui::GetIO().DisplaySize;
        const ImVec2 size = dialogSize(t, display.x - 2 * margin(t));
        if (!opened_) {
            ImGui::OpenPopup("##dialog");
            opened_ = true;
        }
        ImGui::SetNextWindowPos({std::floor(display.x / 2), std::floor(display.y / 2)}, ImGuiCond_Always, {0.5f, 0.5f});
        ImGui::SetNextWindowSize(size);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, t.px(8));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, std::max(1.0f, t.px(1)));
        const bool open = ImGui::BeginPopupModal("##dialog", nullptr,
                                                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize
                                                     | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings
                                                     | ImGuiWindowFlags_NoScrollbar);
        ImGui::PopStyleVar(2);
        if (!open)
            return;

        const float pad = padding(t);
        const float radius = iconRadius(t);
        const float titleW = textWidth(t.bold, rightsTitle);
        const float headW = 2 * radius + t.px(10) + titleW;
        const float headX = std::floor((size.x - headW) / 2);
        const ImVec2 origin = ImGui::GetWindowPos();
        drawInfoIcon(ImGui::GetWindowDrawList(), {origin.x + headX + radius, origin.y + pad + radius}, radius);
        ImGui::PushFont(t.bold);
        ImGui::SetCursorPos({headX + 2 * radius + t.px(10), std::floor(pad + radius - t.fontSize() / 2)});
        ImGui::TextUnformatted(rightsTitle.data(), rightsTitle.data() + rightsTitle.size());
        ImGui::PopFont();

        float y = pad + 2 * radius + t.px(14);
        for (const std::string& line : lines(t, size.x - 2 * pad)) {
            ImGui::SetCursorPos({std::floor((size.x - textWidth(t.regular, line)) / 2), y});
            ImGui::TextUnformatted(line.c_str());
            y += lineHeight(t);
        }

        const float okW = buttonWidth(rightsButtonText, Icon::None, t);
        ImGui::SetCursorPos({std::floor((size.x - okW) / 2), size.y - pad - t.frameHeight()});
        if (button("##ok", rightsButtonText, Icon::None, true, t)) {
            ImGui::CloseCurrentPopup();
            if (closed_)
                closed_();
        }
        ImGui::EndPopup();
    }

private:
    static float margin(const Theme& t) { return t.px(24); }
    static float padding(const Theme& t) { return t.px(20); }
    static float iconRadius(const Theme& t) { return t.px(12); }
    static float lineHeight(const Theme& t) { return std::ceil(t.fontSize() * 1.3f); }

    // The message's lines, each wrapped at word breaks to `width`.
    std::vector<std::string> lines(const Theme& t, float width) const
    {
        std::vector<std::string> out;
        size_t start = 0;
        while (start <= message_.size()) {
            size_t end = message_.find('\n', start);
            if (end == std::string::npos)
                end = message_.size();
            const char* s = message_.data() + start;
            const char* e = message_.data() + end;
            do {
                const char* cut = t.regular->CalcWordWrapPositionA(1, s, e, width);
                if (cut == s)
                    cut = s + 1;
                out.emplace_back(s, cut);
                s = cut;
            } while (s < e);
            start = end + 1;
        }
        return out;
    }

    ImVec2 dialogSize(const Theme& t, float maxWidth) const
    {
        const float pad = padding(t);
        float textW = textWidth(t.bold, rightsTitle) + 2 * iconRadius(t) + t.px(10);
        for (const std::string& line : lines(t, FLT_MAX))
            textW = std::max(textW, textWidth(t.regular, line));
        const float width = std::min(std::ceil(textW + 2 * pad), maxWidth);
        const auto count = static_cast<float>(lines(t, width - 2 * pad).size());
        const float height =
            pad + 2 * iconRadius(t) + t.px(14) + count * lineHeight(t) + t.px(18) + t.frameHeight() + pad;
        return {width, std::ceil(height)};
    }

    std::string message_;
    std::function<void()> closed_;
    bool opened_ = false;
};

} // namespace

Error createRightsWindow(GuiApp& app, std::string message)
{
    Window* window = nullptr;
    if (Error err = app.impl().createWindow("", window))
        return err;
    window->requestSize(600, 300);
    window->setContent(std::make_unique<RightsContent>(std::move(message), [&app] { app.quit(); }));
    window->setClosedAction([&app] { app.quit(); });
    window->show();
    return {};
}

} // namespace kl::gui
