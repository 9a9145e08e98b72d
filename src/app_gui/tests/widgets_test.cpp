// A list row's text cut to its width: the longest start that fits, cut between
// characters, with "…"; measured with the window's own font.
#include "app_gui/widgets.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <string>
#include <string_view>

namespace kl::gui {
namespace {

constexpr const char* fontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr std::string_view ellipsis = "…";

// The length of the UTF-8 character that starts at `at`.
size_t charLength(std::string_view text, size_t at)
{
    size_t end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        ++end;
    return end - at;
}

class Fitted : public ::testing::Test {
protected:
    void SetUp() override
    {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        static const ImWchar ranges[] = {0x0020, 0x00FF, 0x0400, 0x04FF, 0x2026, 0x2026, 0};
        font_ = io.Fonts->AddFontFromFileTTF(fontPath, 16, nullptr, ranges);
        ASSERT_NE(font_, nullptr) << fontPath;
        ASSERT_TRUE(io.Fonts->Build());
    }
    void TearDown() override { ImGui::DestroyContext(context_); }

    ImGuiContext* context_ = nullptr;
    ImFont* font_ = nullptr;
};

TEST_F(Fitted, TheLongestStartThatFitsCutBetweenCharacters)
{
    const std::string_view texts[] = {
        "Camera at the gate, 192.168.1.64:8080",
        "Камера у входа — DS-2CD2043G2-I — 192.168.1.64",
        "a€b€c€d€e€f€g€h€i€j€k€l€m€n€o€p",       // three-byte characters between one-byte ones
        "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀",         // four-byte ones, drawn by the fallback glyph
        "W",
    };
    for (const std::string_view text : texts)
        for (const float width : {0.f, 5.f, 20.f, 57.5f, 120.f, 333.f, 5000.f}) {
            SCOPED_TRACE(std::string(text) + " in " + std::to_string(width));
            const std::string shown = fitted(font_, text, width);
            if (textWidth(font_, text) <= width) {
                EXPECT_EQ(shown, text);
                continue;
            }
            ASSERT_TRUE(std::string_view(shown).ends_with(ellipsis)) << shown;
            const std::string_view start = std::string_view(shown).substr(0, shown.size() - ellipsis.size());
            ASSERT_TRUE(text.starts_with(start)) << shown;
            ASSERT_LT(start.size(), text.size());
            // Cut between characters, not within one.
            EXPECT_NE(static_cast<unsigned char>(text[start.size()]) & 0xC0, 0x80) << shown;
            // It fits (only the bare ellipsis may not, where nothing does),
            if (!start.empty()) {
                EXPECT_LE(textWidth(font_, shown), width);
            }
            // and one character more would not.
            const std::string longer =
                std::string(text.substr(0, start.size() + charLength(text, start.size()))) + std::string(ellipsis);
            if (longer.size() - ellipsis.size() < text.size()) {
                EXPECT_GT(textWidth(font_, longer), width) << shown;
            }
        }
}

} // namespace
} // namespace kl::gui
