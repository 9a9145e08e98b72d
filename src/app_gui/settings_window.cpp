#include "app_gui/toolkit.h"
#include "app_gui/widgets.h"
#include "app_gui/windows.h"

#include <algorithm>
#include <cmath>

namespace kl::gui {

namespace {

// Rows of bold right-aligned labels beside their entries, then the buttons
// at the right. Every length is in units times the content scale.
class SettingsContent : public Content {
public:
    SettingsContent(CameraAccess initial, SettingsForm::SaveFunc save, SettingsForm::QuitFunc quit)
        : form_(std::move(initial), std::move(save), std::move(quit))
    {
    }

    SettingsForm& form() { return form_; }

    ImVec2 minSize(const Theme& t) override
    {
        const float rows = 3 * t.frameHeight() + 2 * rowGap(t);
        const float height = padding(t) + rows + t.px(16) + t.frameHeight() + padding(t);
        const float entries = 2 * padding(t) + labelWidth(t) + labelGap(t) + t.px(120);
        const float buttons = 2 * padding(t) + buttonsWidth(t);
        return {std::max(entries, buttons), height};
    }

    void draw(const Theme& t) override
    {
        const float width = ImGui::GetWindowWidth();
        const float h = t.frameHeight();
        const float labels = labelWidth(t);
        const float entryX = padding(t) + labels + labelGap(t);
        const float entryW = width - entryX - padding(t);
        static constexpr const char* ids[] = {"address", "username", "password"};

        for (size_t i = 0; i < SettingsForm::fields.size(); ++i) {
            const auto row = static_cast<SettingsForm::Row>(i);
            const FormField& field = SettingsForm::fields[i];
            const float y = padding(t) + static_cast<float>(i) * (h + rowGap(t));

            ImGui::PushFont(t.bold);
            const float labelX = std::floor(padding(t) + labels - textWidth(t.bold, field.label));
            ImGui::SetCursorPos({labelX, y + t.framePadding().y});
            ImGui::TextUnformatted(field.label.data(), field.label.data() + field.label.size());
            ImGui::PopFont();

            ImGui::SetCursorPos({entryX, y});
            const bool hidden = form_.masked(row);
            if (entry(ids[i], form_.text(row), field.placeholder, field.masked ? &hidden : nullptr, entryW, t))
                form_.toggleMask();
        }

        const float y = padding(t) + 3 * h + 2 * rowGap(t) + t.px(16);
        const float submitW = buttonWidth(SettingsForm::submitText, Icon::Confirm, t);
        const float cancelW = buttonWidth(SettingsForm::cancelText, Icon::Cancel, t);
        const float submitX = width - padding(t) - submitW;
        ImGui::SetCursorPos({submitX - t.px(10) - cancelW, y});
        if (button("##cancel", SettingsForm::cancelText, Icon::Cancel, false, t))
            form_.cancel();
        ImGui::SetCursorPos({submitX, y});
        if (button("##submit", SettingsForm::submitText, Icon::Confirm, true, t))
            form_.submit();
    }

private:
    static float padding(const Theme& t) { return t.px(16); }
    static float rowGap(const Theme& t) { return t.px(10); }
    static float labelGap(const Theme& t) { return t.px(12); }

    static float labelWidth(const Theme& t)
    {
        float w = 0;
        for (const FormField& field : SettingsForm::fields)
            w = std::max(w, textWidth(t.bold, field.label));
        return std::ceil(w);
    }

    static float buttonsWidth(const Theme& t)
    {
        return buttonWidth(SettingsForm::cancelText, Icon::Cancel, t) + t.px(10)
            + buttonWidth(SettingsForm::submitText, Icon::Confirm, t);
    }

    SettingsForm form_;
};

} // namespace

Error createSettingsWindow(GuiApp& app, CameraAccess initial, SettingsForm::SaveFunc save)
{
    Window* window = nullptr;
    if (Error err = app.impl().createWindow(std::string(SettingsForm::title), window))
        return err;
    auto content = std::make_unique<SettingsContent>(std::move(initial), std::move(save), [&app] { app.quit(); });
    SettingsForm& form = content->form();
    window->requestSize(400, 0);
    // The window lives until its closed action has run, and with it the form.
    window->setClosedAction([&form] { form.cancel(); });
    window->setContent(std::move(content));
    window->show();
    return {};
}

} // namespace kl::gui
