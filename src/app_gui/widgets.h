#pragma once

// Widgets that ImGui has no ready form of, drawn with its primitives.

#include "app_gui/toolkit.h"

#include <string>
#include <string_view>
#include <vector>

namespace kl::gui {

// The width of a text in a font, in pixels.
float textWidth(ImFont* font, std::string_view text);

enum class Icon { None, Cancel, Confirm };

// A button with an icon before its text; the primary one is filled with the
// accent colour. Both are as high as an entry. True when clicked.
bool button(const char* id, std::string_view text, Icon icon, bool primary, const Theme& theme);
float buttonWidth(std::string_view text, Icon icon, const Theme& theme);

// A single-line entry `width` wide at the cursor, editing `text` in place.
// A placeholder shows only while the text is empty. With `masked` set, the
// entry shows a bullet per character while *masked is true and carries a
// toggle icon at its trailing end; the result is true when it was clicked.
bool entry(const char* id, std::string& text, std::string_view placeholder, const bool* masked, float width,
           const Theme& theme);

// One row of a list, `width` wide at the cursor: its text at the left, cut
// with "…" where it is too long, on a fill that shows the pointer over it and
// the chosen row. True when clicked.
bool listRow(const char* id, std::string_view text, bool chosen, float width, const Theme& theme);
float listRowHeight(const Theme& theme);

// `text` cut at a character's end, with "…", so that it is at most `width` wide.
std::string fitted(ImFont* font, std::string_view text, float width);

// The information sign: a filled circle with an "i".
void drawInfoIcon(ImDrawList* list, ImVec2 centre, float radius);

// A modal dialog in the middle of the window: the sign, the title in bold,
// the message centred line by line (wrapped at word breaks), and "OK". A
// question has `cancelText` too: that button stands left of the filled one,
// which then reads `okText`.
class MessageDialog {
public:
    enum class Answer { None, Ok, Cancel };

    MessageDialog(std::string title, std::string message, std::string okText = "OK", std::string cancelText = {});

    // The dialog's size for a window at most `maxWidth` wide.
    ImVec2 size(const Theme& t, float maxWidth) const;
    // Opens it at the first call; the button clicked, which closes it.
    Answer draw(const Theme& t);

private:
    std::vector<std::string> lines(const Theme& t, float width) const;
    float buttonsWidth(const Theme& t) const;

    std::string title_, message_, okText_, cancelText_;
    bool opened_ = false;
};

} // namespace kl::gui
