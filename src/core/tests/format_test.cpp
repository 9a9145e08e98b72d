#include "core/format.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

struct Pair {
    int a;
    std::string b;
    std::vector<Field> fields() const { return {{"a", std::to_string(a)}, {"b", b}}; }
};

enum class Colour { Red, Green };
std::string_view String(Colour c)
{
    return c == Colour::Red ? "Red" : "Green";
}

TEST(Format, PlaceholdersPrintAsTheLogFormatsExpect)
{
    const Error cause("open /x: permission denied");
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    };
    const Case cases[] = {
        {"text", sprintf("a %s b", "x"), "a x b"},
        {"number", sprintf("ref=%v", 42u), "ref=42"},
        {"negative number", sprintf("%v", -1), "-1"},
        {"decimal", sprintf("line %d", 3), "line 3"},
        {"bool", sprintf("%v %v", true, false), "true false"},
        {"error as text", sprintf("err=%s", cause), "err=open /x: permission denied"},
        {"empty error", sprintf("err=%v", Error{}), "err=<nil>"},
        {"absent value", sprintf("%v", std::optional<int>{}), "<nil>"},
        {"present optional", sprintf("%v", std::optional<int>{7}), "7"},
        {"record", sprintf("%v", Pair{1, "x"}), "{1 x}"},
        {"record with names", sprintf("%+v", Pair{1, "x"}), "{a:1 b:x}"},
        {"plus flag on text", sprintf("%+v", "t"), "t"},
        {"plus flag on error", sprintf("%+v", cause), "open /x: permission denied"},
        {"named value", sprintf("command=%s", Colour::Green), "command=Green"},
        {"percent", sprintf("100%%"), "100%"},
        {"backquotes and tab", sprintf("\t#%v: `%s` `%s`", 0, "main", "tok"), "\t#0: `main` `tok`"},
        {"missing argument", sprintf("%s and %s", "a"), "a and %!s(MISSING)"},
        {"extra argument", sprintf("x", "a"), "x%!(EXTRA a)"},
        {"unknown verb", sprintf("%z", 1), "%!z(1)"},
        {"trailing percent", sprintf("50%"), "50%"},
        {"no placeholders", sprintf("plain"), "plain"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Format, QuoteEscapesLikeGo)
{
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"abc", "\"abc\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\t\n\r\a\b\f\v", "\"\\t\\n\\r\\a\\b\\f\\v\""},
        {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
        {"Пароль •", "\"Пароль •\""},
        {"\xff\xfe", "\"\\xff\\xfe\""},
        {"\xc2\x85", "\"\\u0085\""},
        {"\xe2\x82", "\"\\xe2\\x82\""}, // cut sequence
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""}, // surrogate
    };
    for (const Case& c : cases)
        EXPECT_EQ(quote(c.in), c.want);
    EXPECT_EQ(sprintf("%s. line %d: %q", "invalid syntax", 3, "bad \"x\""), "invalid syntax. line 3: \"bad \\\"x\\\"\"");
}

TEST(Format, JoinWithoutFormatUsesSpaces)
{
    const FormatArg args[] = {"a", "b"};
    EXPECT_EQ(joinMessage(args), "a b");
    const FormatArg mixed[] = {"n", 5, true};
    EXPECT_EQ(joinMessage(mixed), "n 5 true");
}

TEST(Format, ErrorfKeepsTheWrappedCause)
{
    const Error cause("no such file or directory");
    const Error err = errorf("watch failed, err=%w", cause);
    EXPECT_EQ(err.message(), "watch failed, err=no such file or directory");
    EXPECT_EQ(err.cause(), cause);
    EXPECT_TRUE(err.is(cause));

    const Error outer = errorf("initialize failed, err=%w", err);
    EXPECT_TRUE(outer.is(cause)) << "a cause two levels down is still found";

    // The cause is the argument that %w stands for, not the first error argument.
    const Error other("other");
    const Error picked = errorf("%s then %+v then %w", other, 1, cause);
    EXPECT_EQ(picked.cause(), cause);
    EXPECT_EQ(picked.message(), "other then 1 then no such file or directory");

    EXPECT_FALSE(errorf("plain %s", "x").cause());
    EXPECT_FALSE(errorf("%w", Error{}).cause()) << "an empty error is no cause";
}

} // namespace
} // namespace kl
