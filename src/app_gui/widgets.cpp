#include "app_gui/widgets.h"

#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

namespace kl::gui {

namespace {

// The two button icons and the eye, drawn as strokes in a square of `size`.
void drawIcon(ImDrawList* list, Icon icon, ImVec2 topLeft, float size, ImU32 colour, float thickness)
{
    const auto at = [&](float x, float y) { return ImVec2(topLeft.x + x * size, topLeft.y + y * size); };
    switch (icon) {
    case Icon::None:
        break;
    case Icon::Cancel:
        list->AddLine(at(0.2f, 0.2f), at(0.8f, 0.8f), colour, thickness);
        list->AddLine(at(0.8f, 0.2f), at(0.2f, 0.8f), colour, thickness);
        break;
    case Icon::Confirm: {
        const ImVec2 tick[] = {at(0.12f, 0.52f), at(0.4f, 0.8f), at(0.9f, 0.22f)};
        list->AddPolyline(tick, 3, colour, ImDrawFlags_None, thickness);
        break;
    }
    }
}

// An open eye; `crossed` adds the slash of "hide again".
void drawEye(ImDrawList* list, ImVec2 centre, float size, ImU32 colour, float thickness, bool crossed)
{
    const float w = size * 0.5f, h = size * 0.32f;
    const ImVec2 left(centre.x - w, centre.y), right(centre.x + w, centre.y);
    list->AddBezierQuadratic(left, ImVec2(centre.x, centre.y - 2 * h), right, colour, thickness);
    list->AddBezierQuadratic(left, ImVec2(centre.x, centre.y + 2 * h), right, colour, thickness);
    list->AddCircleFilled(centre, size * 0.17f, colour);
    if (crossed)
        list->AddLine(ImVec2(centre.x - w * 0.8f, centre.y + size * 0.42f),
                      ImVec2(centre.x + w * 0.8f, centre.y - size * 0.42f), colour, thickness);
}

float iconSize(const Theme& theme)
{
    return theme.px(14);
}

} // namespace

float textWidth(ImFont* font, std::string_view text)
{
    return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
}

float buttonWidth(std::string_view text, Icon icon, const Theme& theme)
{
    const float iconPart = icon == Icon::None ? 0 : iconSize(theme) + theme.px(7);
    return std::max(theme.px(80), 2 * theme.px(14) + iconPart + textWidth(theme.regular, text));
}

bool button(const char* id, std::string_view text, Icon icon, bool primary, const Theme& theme)
{
    const ImVec2 size(buttonWidth(text, icon, theme), theme.frameHeight());
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton(id, size);
    const bool active = ImGui::IsItemActive(), hovered = ImGui::IsItemHovered();

    palette::Rgb fill = primary ? palette::primary : palette::button;
    if (active)
        fill = primary ? palette::primaryActive : palette::buttonActive;
    else if (hovered)
        fill = primary ? palette::primaryHovered : palette::buttonHovered;
    const ImU32 ink = color(primary ? palette::onPrimary : palette::text);

    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y), color(fill), theme.rounding());

    // Icon and text together, centred in the button.
    const float gap = icon == Icon::None ? 0 : theme.px(7);
    const float iconW = icon == Icon::None ? 0 : iconSize(theme);
    const float contentW = iconW + gap + textWidth(theme.regular, text);
    float x = std::floor(pos.x + (size.x - contentW) / 2);
    if (icon != Icon::None) {
        const float s = iconSize(theme);
        drawIcon(list, icon, ImVec2(x, std::floor(pos.y + (size.y - s) / 2)), s, ink, std::max(1.0f, theme.px(1.7f)));
        x += iconW + gap;
    }
    list->AddText(theme.regular, theme.regular->FontSize,
                  ImVec2(x, std::floor(pos.y + (size.y - theme.regular->FontSize) / 2)), ink, text.data(),
                  text.data() + text.size());
    return clicked;
}

bool entry(const char* id, std::string& text, std::string_view placeholder, const bool* masked, float width,
           const Theme& theme)
{
    const float h = theme.frameHeight();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 end(pos.x + width, pos.y + h);
    ImDrawList* list = ImGui::GetWindowDrawList();
    // One background for the text and the toggle, so they read as one entry.
    list->AddRectFilled(pos, end, color(palette::entry), theme.rounding());

    ImGui::PushID(id);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    const bool hidden = masked && *masked;
    ImGui::SetNextItemWidth(masked ? width - h : width);
    if (hidden)
        ImGui::PushFont(theme.password);
    const std::string hint(placeholder);
    if (hint.empty())
        ImGui::InputText("##text", &text, hidden ? ImGuiInputTextFlags_Password : ImGuiInputTextFlags_None);
    else
        ImGui::InputTextWithHint("##text", hint.c_str(), &text);
    if (hidden)
        ImGui::PopFont();
    const bool editing = ImGui::IsItemActive();
    bool hovered = ImGui::IsItemHovered();
    ImGui::PopStyleColor();

    bool toggled = false;
    if (masked) {
        ImGui::SameLine(0, 0);
        toggled = ImGui::InvisibleButton("##reveal", ImVec2(h, h));
        const bool iconHovered = ImGui::IsItemHovered();
        hovered = hovered || iconHovered;
        drawEye(list, ImVec2(end.x - h / 2, pos.y + h / 2), theme.px(16),
                color(iconHovered ? palette::iconHovered : palette::icon), std::max(1.0f, theme.px(1.5f)), !*masked);
    }
    ImGui::PopID();

    const palette::Rgb border = editing   ? palette::primary
                              : hovered ? palette::entryBorderHovered
                                        : palette::entryBorder;
    const float thickness = editing ? theme.px(2) : std::max(1.0f, theme.px(1));
    list->AddRect(ImVec2(pos.x + thickness / 2, pos.y + thickness / 2),
                  ImVec2(end.x - thickness / 2, end.y - thickness / 2), color(border), theme.rounding(), 0, thickness);
    return toggled;
}

float listRowHeight(const Theme& theme)
{
    return theme.fontSize() + 2 * theme.px(5);
}

std::string fitted(ImFont* font, std::string_view text, float width)
{
    if (textWidth(font, text) <= width)
        return std::string(text);
    const std::string_view ellipsis = "…";
    const auto cutAt = [&](size_t end) { return std::string(text.substr(0, end)) + std::string(ellipsis); };
    const auto continues = [&](size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
    // The longest start that fits, by halves: a text from the network may be
    // long, and a row is fitted at every frame. Cuts go between characters.
    size_t fits = 0, tooLong = text.size();
    while (true) {
        size_t middle = fits + (tooLong - fits) / 2;
        while (middle > fits && continues(middle))
            --middle;
        if (middle == fits) { // within the first character after `fits`: try the next one
            middle = fits + 1;
            while (middle < tooLong && continues(middle))
                ++middle;
            if (middle >= tooLong)
                break;
        }
        if (textWidth(font, cutAt(middle)) <= width)
            fits = middle;
        else
            tooLong = middle;
    }
    return cutAt(fits);
}

bool listRow(const char* id, std::string_view text, bool chosen, float width, const Theme& theme)
{
    const ImVec2 size(width, listRowHeight(theme));
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton(id, size);
    const palette::Rgb fill = chosen ? palette::rowChosen : ImGui::IsItemHovered() ? palette::rowHovered : palette::row;
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y), color(fill), theme.rounding());
    const float inset = theme.px(8);
    const std::string shown = fitted(theme.regular, text, width - 2 * inset);
    list->AddText(theme.regular, theme.regular->FontSize,
                  ImVec2(pos.x + inset, std::floor(pos.y + (size.y - theme.regular->FontSize) / 2)),
                  color(palette::text), shown.data(), shown.data() + shown.size());
    return clicked;
}

void drawInfoIcon(ImDrawList* list, ImVec2 centre, float radius)
{
    list->AddCircleFilled(centre, radius, color(palette::primary), 32);
    const ImU32 ink = color(palette::onPrimary);
    list->AddCircleFilled(ImVec2(centre.x, centre.y - radius * 0.45f), radius * 0.13f, ink, 12);
    const float w = radius * 0.11f;
    list->AddRectFilled(ImVec2(centre.x - w, centre.y - radius * 0.18f),
                        ImVec2(centre.x + w, centre.y + radius * 0.55f), ink, w);
}

} // namespace kl::gui

namespace kl::gui {

namespace {

float dialogPadding(const Theme& t)
{
    return t.px(20);
}

float dialogIconRadius(const Theme& t)
{
    return t.px(12);
}

float dialogLineHeight(const Theme& t)
{
    return std::ceil(t.fontSize() * 1.3f);
}

} // namespace

MessageDialog::MessageDialog(std::string title, std::string message, std::string okText, std::string cancelText)
    : title_(std::move(title)), message_(std::move(message)), okText_(std::move(okText)), cancelText_(std::move(cancelText))
{
}

float MessageDialog::buttonsWidth(const Theme& t) const
{
    const float ok = buttonWidth(okText_, Icon::None, t);
    return cancelText_.empty() ? ok : buttonWidth(cancelText_, Icon::None, t) + t.px(10) + ok;
}

std::vector<std::string> MessageDialog::lines(const Theme& t, float width) const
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

ImVec2 MessageDialog::size(const Theme& t, float maxWidth) const
{
    const float pad = dialogPadding(t);
    float textW = std::max(textWidth(t.bold, title_) + 2 * dialogIconRadius(t) + t.px(10), buttonsWidth(t));
    for (const std::string& line : lines(t, FLT_MAX))
        textW = std::max(textW, textWidth(t.regular, line));
    const float width = std::min(std::ceil(textW + 2 * pad), maxWidth);
    const auto count = static_cast<float>(lines(t, width - 2 * pad).size());
    const float height = pad + 2 * dialogIconRadius(t) + t.px(14) + count * dialogLineHeight(t) + t.px(18)
        + t.frameHeight() + pad;
    return {width, std::ceil(height)};
}

MessageDialog::Answer MessageDialog::draw(const Theme& t)
{
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const ImVec2 dialog = size(t, display.x - 2 * t.px(24));
    if (!opened_) {
        ImGui::OpenPopup("##dialog");
        opened_ = true;
    }
    ImGui::SetNextWindowPos({std::floor(display.x / 2), std::floor(display.y / 2)}, ImGuiCond_Always, {0.5f, 0.5f});
    ImGui::SetNextWindowSize(dialog);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, t.px(8));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, std::max(1.0f, t.px(1)));
    const bool open = ImGui::BeginPopupModal("##dialog", nullptr,
                                             ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize
                                                 | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings
                                                 | ImGuiWindowFlags_NoScrollbar);
    ImGui::PopStyleVar(2);
    if (!open)
        return Answer::None;

    const float pad = dialogPadding(t);
    const float radius = dialogIconRadius(t);
    const float titleW = textWidth(t.bold, title_);
    const float headW = 2 * radius + t.px(10) + titleW;
    const float headX = std::floor((dialog.x - headW) / 2);
    const ImVec2 origin = ImGui::GetWindowPos();
    drawInfoIcon(ImGui::GetWindowDrawList(), {origin.x + headX + radius, origin.y + pad + radius}, radius);
    ImGui::PushFont(t.bold);
    ImGui::SetCursorPos({headX + 2 * radius + t.px(10), std::floor(pad + radius - t.fontSize() / 2)});
    ImGui::TextUnformatted(title_.data(), title_.data() + title_.size());
    ImGui::PopFont();

    float y = pad + 2 * radius + t.px(14);
    for (const std::string& line : lines(t, dialog.x - 2 * pad)) {
        ImGui::SetCursorPos({std::floor((dialog.x - textWidth(t.regular, line)) / 2), y});
        ImGui::TextUnformatted(line.c_str());
        y += dialogLineHeight(t);
    }

    const float buttonsY = dialog.y - pad - t.frameHeight();
    float x = std::floor((dialog.x - buttonsWidth(t)) / 2);
    Answer answer = Answer::None;
    if (!cancelText_.empty()) {
        ImGui::SetCursorPos({x, buttonsY});
        if (button("##cancel", cancelText_, Icon::None, false, t))
            answer = Answer::Cancel;
        x += buttonWidth(cancelText_, Icon::None, t) + t.px(10);
    }
    ImGui::SetCursorPos({x, buttonsY});
    if (button("##ok", okText_, Icon::None, true, t))
        answer = Answer::Ok;
    if (answer != Answer::None) {
        ImGui::CloseCurrentPopup();
        opened_ = false;
    }
    ImGui::EndPopup();
    return answer;
}

} // namespace kl::gui
