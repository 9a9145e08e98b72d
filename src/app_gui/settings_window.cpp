#include "app_gui/background_job.h"
#include "app_gui/palette.h"
#include "app_gui/service_apply.h"
#include "app_gui/toolkit.h"
#include "app_gui/widgets.h"
#include "app_gui/windows.h"
#include "app_discovery/discovery.h"
#include "app_onvif/onvif.h"
#include "common_settings/settings.h"
#include "core/log.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>
#include <utility>

namespace kl::gui {

namespace {

constexpr float requestedWidth = 400;

// Above the rows, when loading could not read the settings file, the notice
// that says so on a fill of its own. Rows of bold right-aligned labels beside
// their entries, then "Проверить" at the left and the two buttons at the
// right; under them, once there is one, the check's result or the apply
// step's line. Under the address, "Найти камеры" and, after a search, the
// cameras found as rows to choose from, or the line that says why there are
// none. A modal dialog tells a failed save and the apply step's outcome, or
// asks before a save replaces a file that did not read. Every length is in units times the content
// scale. The check and the apply step run as background jobs, the search on
// one of its own; draw() and poll() run on the window's thread, which alone
// touches the form.
class SettingsContent : public Content {
public:
    SettingsContent(CameraAccess initial, SettingsActions actions, std::function<void()> quit,
                    std::optional<LoadFailure> unread)
        : actions_(std::move(actions)),
          form_(std::move(initial), SettingsForm::Actions{
                                        actions_.save,
                                        [this](const CameraAccess& typed) { startCheck(typed); },
                                        actions_.apply ? std::function<void()>([this] { startApply(); }) : nullptr,
                                        std::move(quit),
                                        [this] { startDiscovery(); },
                                    },
                std::move(unread)),
          job_([] { glfwPostEmptyEvent(); }),
          discoveryJob_([] { glfwPostEmptyEvent(); })
    {
    }

    SettingsForm& form() { return form_; }

    ImVec2 minSize(const Theme& t) override
    {
        const float width = std::max(t.px(requestedWidth), minWidth(t));
        return {minWidth(t), statusTop(t, width) + statusHeight(t, width) + padding(t)};
    }

    bool poll() override
    {
        // A job that started since the last turn shows its line at once: the
        // window grows for it.
        const Running running{form_.checking(), form_.applying(), form_.discovering()};
        const bool started = running != shown_;
        shown_ = running;
        const bool searched = collectDiscovery();
        if (!job_.collect())
            return started || searched;
        if (form_.checking()) {
            const CheckReport report = reportCheck(checkError_, checkStream_);
            if (report.ok)
                log_root.infof("camera check: %s", report.headline);
            else
                log_root.infof("camera check: %s (%s)", report.headline, report.detail);
            form_.checkFinished(report);
        } else if (form_.applying()) {
            form_.applyFinished(applyMessage(applyOutcome_));
        }
        shown_ = {form_.checking(), form_.applying(), form_.discovering()};
        return true;
    }

    void draw(const Theme& t) override
    {
        const float width = ImGui::GetWindowWidth();
        const float labels = labelWidth(t);
        const float entryX = padding(t) + labels + labelGap(t);
        const float entryW = width - entryX - padding(t);
        static constexpr const char* ids[] = {"address", "username", "password"};

        drawNotice(t, width);

        for (size_t i = 0; i < SettingsForm::fields.size(); ++i) {
            const auto row = static_cast<SettingsForm::Row>(i);
            const FormField& field = SettingsForm::fields[i];
            const float y = rowTop(t, width, i);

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

        drawDiscovery(t, width, entryX);

        const float y = buttonsTop(t, width);
        const float submitW = buttonWidth(SettingsForm::submitText, Icon::Confirm, t);
        const float cancelW = buttonWidth(SettingsForm::cancelText, Icon::Cancel, t);
        const float submitX = width - padding(t) - submitW;
        ImGui::SetCursorPos({padding(t), y});
        if (button("##check", SettingsForm::checkText, Icon::None, false, t))
            form_.check();
        ImGui::SetCursorPos({submitX - t.px(10) - cancelW, y});
        if (button("##cancel", SettingsForm::cancelText, Icon::Cancel, false, t))
            form_.cancel();
        ImGui::SetCursorPos({submitX, y});
        if (button("##submit", SettingsForm::submitText, Icon::Confirm, true, t))
            form_.submit();

        drawStatus(t, width);

        if (const auto& shown = form_.dialog()) {
            if (!dialog_) {
                if (shown->confirmText.empty())
                    dialog_.emplace(shown->title, shown->message);
                else
                    dialog_.emplace(shown->title, shown->message, shown->confirmText, std::string(SettingsForm::cancelText));
            }
            // Gone before the form hears the answer, which may open the next dialog.
            const MessageDialog::Answer answer = dialog_->draw(t);
            if (answer != MessageDialog::Answer::None)
                dialog_.reset();
            if (answer == MessageDialog::Answer::Ok)
                form_.dismissDialog();
            else if (answer == MessageDialog::Answer::Cancel)
                form_.declineDialog();
        }
    }

private:
    using Lines = std::vector<std::pair<std::string, bool>>; // text, small print

    static float padding(const Theme& t) { return t.px(16); }
    static float rowGap(const Theme& t) { return t.px(10); }
    static float labelGap(const Theme& t) { return t.px(12); }
    static constexpr float detailScale = 0.85f;

    Lines noticeLines() const
    {
        if (!form_.notice())
            return {};
        return {{*form_.notice(), false}};
    }
    // The notice's lines on their own fill, inset by this much.
    static float noticeInset(const Theme& t) { return t.px(8); }
    static float noticeWrap(const Theme& t, float windowWidth) { return windowWidth - 2 * padding(t) - 2 * noticeInset(t); }
    float noticeBoxHeight(const Theme& t, float windowWidth) const
    {
        const Lines lines = noticeLines();
        return lines.empty() ? 0 : linesBottom(t, lines, 0, noticeWrap(t, windowWidth)) - t.px(4) + 2 * noticeInset(t);
    }
    // The notice and the gap under it; nothing without a notice.
    float noticeHeight(const Theme& t, float windowWidth) const
    {
        const float box = noticeBoxHeight(t, windowWidth);
        return box == 0 ? 0 : box + t.px(14);
    }
    void drawNotice(const Theme& t, float windowWidth)
    {
        const float height = noticeBoxHeight(t, windowWidth);
        if (height == 0)
            return;
        const ImVec2 origin = ImGui::GetWindowPos();
        const ImVec2 topLeft(origin.x + padding(t), origin.y + padding(t));
        ImGui::GetWindowDrawList()->AddRectFilled(
            topLeft, ImVec2(topLeft.x + windowWidth - 2 * padding(t), topLeft.y + height), color(palette::notice),
            t.rounding());
        drawLines(t, noticeLines(), padding(t) + noticeInset(t), padding(t) + noticeInset(t), noticeWrap(t, windowWidth));
    }

    // The search sits between the address and the user name.
    float discoveryTop(const Theme& t, float windowWidth) const
    {
        return rowTop(t, windowWidth, 0) + t.frameHeight() + rowGap(t);
    }
    float rowTop(const Theme& t, float windowWidth, size_t row) const
    {
        if (row == 0)
            return padding(t) + noticeHeight(t, windowWidth);
        const float below = discoveryTop(t, windowWidth) + discoveryHeight(t, windowWidth) + rowGap(t);
        return below + static_cast<float>(row - 1) * (t.frameHeight() + rowGap(t));
    }
    float buttonsTop(const Theme& t, float windowWidth) const
    {
        return rowTop(t, windowWidth, 2) + t.frameHeight() + t.px(16);
    }
    float statusTop(const Theme& t, float windowWidth) const { return buttonsTop(t, windowWidth) + t.frameHeight(); }

    static float minWidth(const Theme& t)
    {
        const float entries = 2 * padding(t) + labelWidth(t) + labelGap(t) + t.px(120);
        const float buttons = 2 * padding(t) + buttonsWidth(t);
        return std::max(entries, buttons);
    }

    // A report's headline and, when it has one, its detail in small print; none without a report.
    static Lines reportLines(const std::optional<CheckReport>& report)
    {
        if (!report)
            return {};
        Lines out{{report->headline, false}};
        if (!report->detail.empty())
            out.push_back({report->detail, true});
        return out;
    }

    // The lines under the buttons: none until a check or the apply step.
    Lines statusLines() const
    {
        if (form_.checking())
            return {{std::string(SettingsForm::checkingText), false}};
        if (form_.applying())
            return {{std::string(SettingsForm::applyingText), false}};
        return reportLines(form_.report());
    }

    // The height a status line takes, wrapped to `wrap`, with the gap after it.
    static float lineAdvance(const Theme& t, const std::string& text, bool small, float wrap)
    {
        const float size = t.fontSize() * (small ? detailScale : 1.0f);
        return std::ceil(t.regular->CalcTextSizeA(size, FLT_MAX, wrap, text.c_str()).y) + t.px(4);
    }

    float statusHeight(const Theme& t, float windowWidth) const
    {
        const Lines lines = statusLines();
        if (lines.empty())
            return 0;
        return linesBottom(t, lines, t.px(12), windowWidth - 2 * padding(t));
    }

    void drawStatus(const Theme& t, float windowWidth)
    {
        drawLines(t, statusLines(), padding(t), statusTop(t, windowWidth) + t.px(12), windowWidth - 2 * padding(t));
    }

    // Where lines that drawLines draws from `y` down end.
    static float linesBottom(const Theme& t, const Lines& lines, float y, float wrap)
    {
        for (const auto& [text, small] : lines)
            y += lineAdvance(t, text, small, wrap);
        return y;
    }

    // Wrapped lines from `x`, `y` down, the small ones in the detail size and colour.
    void drawLines(const Theme& t, const Lines& lines, float x, float y, float wrap)
    {
        for (const auto& [text, small] : lines) {
            const float scale = small ? detailScale : 1.0f;
            ImGui::SetCursorPos({x, y});
            ImGui::SetWindowFontScale(scale);
            ImGui::PushTextWrapPos(x + wrap);
            if (small)
                ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
            ImGui::TextUnformatted(text.c_str());
            if (small)
                ImGui::PopStyleColor();
            ImGui::PopTextWrapPos();
            ImGui::SetWindowFontScale(1.0f);
            y += lineAdvance(t, text, small, wrap);
        }
    }

    // The button, with "Поиск…" beside it while the search runs; then the
    // rows of the cameras found, or the line about none.
    static float rowsGap(const Theme& t) { return t.px(2); }
    static constexpr size_t maxVisibleRows = 6;
    static float listHeight(const Theme& t, size_t rows)
    {
        return static_cast<float>(rows) * (listRowHeight(t) + rowsGap(t)) - rowsGap(t);
    }
    Lines discoveryLines() const { return reportLines(form_.discoveryReport()); }

    float discoveryHeight(const Theme& t, float windowWidth) const
    {
        float height = t.frameHeight();
        if (!form_.cameras().empty())
            height += t.px(8) + listHeight(t, std::min(form_.cameras().size(), maxVisibleRows));
        const Lines lines = discoveryLines();
        if (!lines.empty())
            height = linesBottom(t, lines, height + t.px(8), windowWidth - 2 * padding(t));
        return height;
    }

    void drawDiscovery(const Theme& t, float windowWidth, float buttonX)
    {
        const float y = discoveryTop(t, windowWidth);
        ImGui::SetCursorPos({buttonX, y});
        if (button("##discover", SettingsForm::discoverText, Icon::None, false, t))
            form_.discover();
        if (form_.discovering()) {
            const float x = buttonX + buttonWidth(SettingsForm::discoverText, Icon::None, t) + t.px(10);
            ImGui::SetCursorPos({x, y + t.framePadding().y});
            ImGui::TextUnformatted(SettingsForm::discoveringText.data(),
                                   SettingsForm::discoveringText.data() + SettingsForm::discoveringText.size());
        }
        const float wrap = windowWidth - 2 * padding(t);
        if (!form_.cameras().empty()) {
            // More rows than fit scroll within the list, so the window stays on the screen.
            const size_t rows = form_.cameras().size();
            const bool scrolls = rows > maxVisibleRows;
            ImGui::SetCursorPos({padding(t), y + t.frameHeight() + t.px(8)});
            ImGui::BeginChild("##cameras", {wrap, listHeight(t, std::min(rows, maxVisibleRows))}, false,
                              scrolls ? ImGuiWindowFlags_AlwaysVerticalScrollbar : ImGuiWindowFlags_NoScrollbar);
            const float rowW = scrolls ? wrap - ImGui::GetStyle().ScrollbarSize - t.px(4) : wrap;
            for (size_t i = 0; i < rows; ++i) {
                ImGui::SetCursorPos({0, static_cast<float>(i) * (listRowHeight(t) + rowsGap(t))});
                ImGui::PushID(static_cast<int>(i));
                if (listRow("##camera", cameraRow(form_.cameras()[i]), form_.chosen(i), rowW, t))
                    form_.chooseCamera(i);
                ImGui::PopID();
            }
            ImGui::EndChild();
        }
        drawLines(t, discoveryLines(), padding(t), y + t.frameHeight() + t.px(8), wrap);
    }

    void startDiscovery()
    {
        const bool started = discoveryJob_.start([this](const Context& ctx) {
            discoveryError_ = discoverCameras(ctx, DiscoveryOptions{}, discovered_);
        });
        if (!started)
            form_.discoveryFinished(Error("cannot start the search"), {});
    }

    // The search's outcome into the form once it has ended; true then.
    bool collectDiscovery()
    {
        if (!discoveryJob_.collect())
            return false;
        if (discoveryError_) {
            log_root.warningf("camera search failed, err=%w", discoveryError_);
        } else if (discovered_.empty()) {
            log_root.infof("camera search: none found");
        } else {
            std::string addresses;
            for (const DiscoveredCamera& c : discovered_)
                addresses += (addresses.empty() ? "" : ", ") + c.address;
            log_root.infof("camera search: %d found: %s", discovered_.size(), addresses);
        }
        form_.discoveryFinished(discoveryError_, std::move(discovered_));
        discovered_.clear();
        return true;
    }

    void startCheck(const CameraAccess& typed)
    {
        // The window edits the address and the login; the stream is chosen as the service chooses it, by the settings.
        const OnvifCamera camera{typed.address, typed.username, typed.password,
                                 parseVideoSize(MySettings.VideoSize).value_or(defaultVideoSize),
                                 MySettings.CameraProfile};
        const bool started = job_.start([this, camera](const Context& ctx) {
            checkError_ = onvifTryCamera(ctx, camera, checkStream_);
        });
        if (!started)
            form_.checkFinished(reportCheck(Error("cannot start the check"), {}));
    }

    void startApply()
    {
        const bool started = job_.start([this](const Context&) { applyOutcome_ = actions_.apply(); });
        if (!started)
            form_.applyFinished(applyMessage({ApplyOutcome::Kind::Failed, Error("cannot start the apply step")}));
    }

    static float labelWidth(const Theme& t)
    {
        float w = 0;
        for (const FormField& field : SettingsForm::fields)
            w = std::max(w, textWidth(t.bold, field.label));
        return std::ceil(w);
    }

    static float buttonsWidth(const Theme& t)
    {
        return buttonWidth(SettingsForm::checkText, Icon::None, t) + t.px(10)
            + buttonWidth(SettingsForm::cancelText, Icon::Cancel, t) + t.px(10)
            + buttonWidth(SettingsForm::submitText, Icon::Confirm, t);
    }

    SettingsActions actions_;
    SettingsForm form_;
    std::optional<MessageDialog> dialog_;
    using Running = std::tuple<bool, bool, bool>; // checking, applying, discovering
    Running shown_{false, false, false};           // as last fitted
    // Written by the running job, read once it is collected.
    Error checkError_;
    OnvifStream checkStream_;
    ApplyOutcome applyOutcome_;
    Error discoveryError_;
    std::vector<DiscoveredCamera> discovered_;
    // Last: destroyed first, so no job outlives what it writes.
    BackgroundJob job_;
    BackgroundJob discoveryJob_;
};

} // namespace

Error createSettingsWindow(GuiApp& app, CameraAccess initial, SettingsActions actions,
                           std::optional<LoadFailure> unread)
{
    Window* window = nullptr;
    if (Error err = app.impl().createWindow(std::string(SettingsForm::title), window))
        return err;
    auto content = std::make_unique<SettingsContent>(std::move(initial), std::move(actions), [&app] { app.quit(); },
                                                     std::move(unread));
    SettingsForm& form = content->form();
    window->requestSize(requestedWidth, 0);
    // The window lives until its closed action has run, and with it the form.
    window->setClosedAction([&form] { form.cancel(); });
    window->setContent(std::move(content));
    window->show();
    return {};
}

} // namespace kl::gui
