#include "app_gui/toolkit.h"
#include "app_gui/widgets.h"
#include "app_gui/windows.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kl::gui {

namespace {

// An empty window that carries one modal information dialog.
class RightsContent : public Content {
public:
    RightsContent(std::string message, std::function<void()> closed)
        : dialog_(std::string(rightsTitle), std::move(message)), closed_(std::move(closed))
    {
    }

    ImVec2 minSize(const Theme& t) override
    {
        const ImVec2 dialog = dialog_.size(t, FLT_MAX);
        return {dialog.x + 2 * margin(t), dialog.y + 2 * margin(t)};
    }

    void draw(const Theme& t) override
    {
        if (dialog_.draw(t) == MessageDialog::Answer::Ok && closed_)
            closed_();
    }

private:
    static float margin(const Theme& t) { return t.px(24); }

    MessageDialog dialog_;
    std::function<void()> closed_;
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
