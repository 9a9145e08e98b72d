#include "common_settings/ini_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace kl::ini {
namespace {

// A readable form of a store for failure messages.
std::string describe(const Data& data)
{
    const auto list = [](const List& l) {
        std::string out = "[";
        for (const auto& e : l)
            out += "<" + e + ">";
        return out + "]";
    };
    std::string out;
    for (const auto& [name, entry] : data) {
        out += name + ": ";
        if (const Text* t = std::get_if<Text>(&entry))
            out += "<" + *t + ">";
        else if (const List* l = std::get_if<List>(&entry))
            out += list(*l);
        else {
            out += "{";
            for (const auto& [k, v] : std::get<Section>(entry))
                out += k + "=" + (std::holds_alternative<Text>(v) ? "<" + std::get<Text>(v) + ">" : list(std::get<List>(v))) + " ";
            out += "}";
        }
        out += "\n";
    }
    return out;
}

const std::string longText(size_t n)
{
    return std::string(n, 'x');
}

struct ReadCase {
    const char* name;
    std::string text;
    Data want;
    std::string wantError; // empty: reading succeeds
};

TEST(IniReader, ReadsTheFormsOfLinesAndValues)
{
    const ReadCase cases[] = {
        {"empty file", "", {}, ""},
        {"only blanks", " \n\t\r\n \n", {}, ""},
        {"top-level key", "a = 1", {{"a", Text("1")}}, ""},
        {"key and value trimmed", "  a   =   1 2  ", {{"a", Text("1 2")}}, ""},
        {"section", "[s]\nk = v", {{"s", Section{{"k", Text("v")}}}}, ""},
        {"section name between first [ and last ], trimmed", "[ a]b ]\nk=v", {{"a]b", Section{{"k", Text("v")}}}}, ""},
        {"header wins over the key rule", "[a=b]", {{"a=b", Section{}}}, ""},
        {"a section seen before continues",
         "[s]\na=1\n[t]\nb=2\n[s]\nc=3",
         {{"s", Section{{"a", Text("1")}, {"c", Text("3")}}}, {"t", Section{{"b", Text("2")}}}},
         ""},
        {"keys before the first header are top-level",
         "t = 1\n[s]\nk = 2",
         {{"t", Text("1")}, {"s", Section{{"k", Text("2")}}}},
         ""},
        {"a header replaces a top-level text of its name", "a = 1\n[a]\nk = 2", {{"a", Section{{"k", Text("2")}}}}, ""},
        {"three kinds of comment", "# x\n; y = 1\n// z = 2\na=1", {{"a", Text("1")}}, ""},
        {"block comment up to the line ending with */", "/* start\nstill = comment\nend */\na=1", {{"a", Text("1")}}, ""},
        {"block comment end is looked for untrimmed", "/*\nx */ \n*/\na=1", {{"a", Text("1")}}, ""},
        {"block comment on one line", "/* c */\na=1", {{"a", Text("1")}}, ""},
        {"a key may begin with a slash", "/k = v", {{"/k", Text("v")}}, ""},
        {"value keeps further = and comment-like tails", "k = a=b # c ; d", {{"k", Text("a=b # c ; d")}}, ""},
        {"empty value", "k =", {{"k", Text("")}}, ""},
        {"double quotes removed, blanks inside kept", R"(k = " a b ")", {{"k", Text(" a b ")}}, ""},
        {"single quotes removed", "k = 'x'", {{"k", Text("x")}}, ""},
        {"two quotes stay two characters", R"(k = "")", {{"k", Text(R"("")")}}, ""},
        {"different quotes stay", R"(k = "x')", {{"k", Text(R"("x')")}}, ""},
        {"nothing is unescaped", R"(k = "a\nb")", {{"k", Text(R"(a\nb)")}}, ""},
        {"continued value",
         "k = a \\\n  b\\  \n c \nz=1",
         {{"k", Text("a \n  b\\  \nc")}, {"z", Text("1")}},
         ""},
        {"a blank line ends a continued value", "k = a\\\n\nz=1", {{"k", Text("a\n")}, {"z", Text("1")}}, ""},
        {"continued value before the block form", "k = \"\"\"a\\\nb", {{"k", Text("\"\"\"a\nb")}}, ""},
        {"triple-quoted block",
         "k = \"\"\"first\n  middle  \n last\"\"\"  \nz=1",
         {{"k", Text("first\n  middle  \nlast")}, {"z", Text("1")}},
         ""},
        {"block closes only on a later line", "k = \"\"\"a\"\"\"\nb\"\"\"", {{"k", Text("a\"\"\"\nb")}}, ""},
        {"other quotes do not close a block", "k = '''a\nb\"\"\"\nc'''", {{"k", Text("a\nb\"\"\"\nc")}}, ""},
        {"list lines", "[s]\nk[] = a\nk[] = b", {{"s", Section{{"k", List{"a", "b"}}}}}, ""},
        {"a plain line appends to a list", "k[] = a\nk = b", {{"k", List{"a", "b"}}}, ""},
        {"a list line turns a text into a list", "k = a\nk[] = b", {{"k", List{"a", "b"}}}, ""},
        {"a plain line replaces a text", "k = a\nk = b", {{"k", Text("b")}}, ""},
        {"list of the empty name", "[] = x", {{"", List{"x"}}}, ""},
        {"a list name keeps what stands before []", "[] [] = v", {{"[] ", List{"v"}}}, ""},
        {"names keep their case", "[S]\nKey = v\nkey = w", {{"S", Section{{"Key", Text("v")}, {"key", Text("w")}}}}, ""},
        {"CRLF lines", "[s]\r\nk = v\r\n", {{"s", Section{{"k", Text("v")}}}}, ""},
        {"CRLF inside a block", "k = \"\"\"a\r\nb \r\nc\"\"\"\r\n", {{"k", Text("a\nb \nc")}}, ""},
        {"a byte-order mark at the start is no content", "\xEF\xBB\xBF[s]\nk = v", {{"s", Section{{"k", Text("v")}}}}, ""},
        {"a byte-order mark elsewhere is a byte", "k = \xEF\xBB\xBFv\n\xEF\xBB\xBFj = w",
         {{"k", Text("\xEF\xBB\xBFv")}, {"\xEF\xBB\xBFj", Text("w")}}, ""},
        {"only one mark is dropped", "\xEF\xBB\xBF\xEF\xBB\xBFk = v", {{"\xEF\xBB\xBFk", Text("v")}}, ""},
        {"lines count after the byte-order mark", "\xEF\xBB\xBF\n\nword", {},
         R"(invalid syntax, no matcher available. line 1: "word")"},
        {"NUL and invalid UTF-8 are bytes", std::string("k = a\0\xff\xfe", 8), {{"k", Text(std::string("a\0\xff\xfe", 4))}}, ""},
        {"a line of 64 KiB is read", "b=" + longText(maxLineLength - 2), {{"b", Text(longText(maxLineLength - 2))}}, ""},
        {"a longer line ends the reading", "a=1\nb=" + longText(maxLineLength - 1) + "\nword", {{"a", Text("1")}}, ""},
        // Errors: the reason, the line number from the first non-blank line, the line quoted.
        {"lone slash", "a=1\n/", {}, R"(invalid contents. line 2: "/")"},
        {"empty key", "[s]\n  = v", {}, R"(key cannot be empty. line 2: "= v")"},
        {"no matcher", "a=1\nb=2\nword\nc=3", {}, R"(invalid syntax, no matcher available. line 3: "word")"},
        {"leading blank lines are not counted", "\n\n  \nword", {}, R"(invalid syntax, no matcher available. line 1: "word")"},
        {"special characters escaped", "a=1\n\tbad\x01line\t", {}, R"(invalid syntax, no matcher available. line 2: "bad\x01line")"},
        {"unterminated block comment", "a=1\n/* open\nx\ny", {}, R"(not end of multi-line comments. line 4: "/* open")"},
        {"unterminated continued value", "a=1\nk = x\\\ny\\", {}, R"(not end of multi line value. line 3: "k = x\\")"},
        {"unterminated block", "k = '''a\nb\n\n", {}, R"(not end of multi line value. line 2: "k = '''a")"},
        {"a long line ends the file inside a block",
         "k = '''a\nb\n" + longText(maxLineLength + 1) + "\nc'''",
         {},
         R"(not end of multi line value. line 2: "k = '''a")"},
    };
    for (const ReadCase& c : cases) {
        Data got{{"stale", Text("content")}};
        const Error err = parse(c.text, got);
        EXPECT_EQ(err.message(), c.wantError) << c.name;
        EXPECT_EQ(describe(got), describe(c.want)) << c.name;
    }
}

// What an error quotes of a line that holds a secret key's value, whatever
// the line's form; and where reading stopped.
TEST(IniReader, AnErrorQuotesNoValueOfASecretKey)
{
    const std::string_view secrets[] = {"Password", "Token"};
    struct Case {
        const char* name;
        std::string text;
        std::string wantError;
        SyntaxError where;
    };
    const Case cases[] = {
        {"a colon for the =", "a=1\nPassword: s3cret", R"(invalid syntax, no matcher available. line 2: "Password: ***")",
         {Fault::InvalidSyntax, 2, 2}},
        {"another case, a blank", "pASSWORD  s3cret", R"(invalid syntax, no matcher available. line 1: "pASSWORD  ***")",
         {Fault::InvalidSyntax, 1, 1}},
        {"the first secret named counts", "x Token Password s3cret",
         R"(invalid syntax, no matcher available. line 1: "x Token ***")", {Fault::InvalidSyntax, 1, 1}},
        {"a name with nothing after it", "Password", R"(invalid syntax, no matcher available. line 1: "Password")",
         {Fault::InvalidSyntax, 1, 1}},
        {"no secret", "a=1\nUser: admin", R"(invalid syntax, no matcher available. line 2: "User: admin")",
         {Fault::InvalidSyntax, 2, 2}},
        {"a continued value on the last line", "[s]\npassword = s3cret\\",
         R"(not end of multi line value. line 2: "password = ***")", {Fault::UnclosedValue, 2, 2}},
        {"a continued value to the end", "password = s3\\\ncret\\\n\\",
         R"(not end of multi line value. line 3: "password = ***")", {Fault::UnclosedValue, 3, 1}},
        {"a list line", "Password[] = s3cret\\", R"(not end of multi line value. line 1: "Password[] = ***")",
         {Fault::UnclosedValue, 1, 1}},
        {"a quoted block", "Password = '''s3cret\nmore", R"(not end of multi line value. line 2: "Password = ***")",
         {Fault::UnclosedValue, 2, 1}},
        {"a block comment", "/* Password = s3cret\nx = 1", R"(not end of multi-line comments. line 2: "/* Password = ***")",
         {Fault::UnclosedComment, 2, 1}},
        {"an empty key", "= Password s3cret", R"(key cannot be empty. line 1: "= Password ***")", {Fault::EmptyKey, 1, 1}},
        {"a lone slash", "a=1\n\n/", R"(invalid contents. line 3: "/")", {Fault::InvalidContents, 3, 3}},
    };
    for (const Case& c : cases) {
        Data got;
        std::optional<SyntaxError> where;
        const Error err = parse(c.text, got, secrets, &where);
        EXPECT_EQ(err.message(), c.wantError) << c.name;
        EXPECT_EQ(where, std::optional<SyntaxError>(c.where)) << c.name;
        EXPECT_EQ(err.message().find("cret"), std::string::npos) << c.name;
    }
    Data got;
    std::optional<SyntaxError> where = SyntaxError{};
    EXPECT_FALSE(parse("a = 1", got, secrets, &where));
    EXPECT_FALSE(where) << "no error, no place";
}

struct MergeCase {
    const char* name;
    std::string first, later;
    Data want;
    std::string wantError;
};

TEST(IniMerge, LaterNamesAndKeysWin)
{
    const MergeCase cases[] = {
        {"later key replaces, others remain",
         "[s]\na = 1\nb = 2\n[t]\nx = 1",
         "[s]\na = 3\nc = 4\n[u]\ny = 2",
         {{"s", Section{{"a", Text("3")}, {"b", Text("2")}, {"c", Text("4")}}},
          {"t", Section{{"x", Text("1")}}},
          {"u", Section{{"y", Text("2")}}}},
         ""},
        {"an empty value replaces too", "[s]\na = 1", "[s]\na =", {{"s", Section{{"a", Text("")}}}}, ""},
        {"a text replaces a list", "[s]\na[] = 1", "[s]\na = 2", {{"s", Section{{"a", Text("2")}}}}, ""},
        {"a list replaces a list", "a[] = 1\na[] = 2", "a[] = 3", {{"a", List{"3"}}}, ""},
        {"a top-level text replaces a section", "[a]\nk = 1", "a = 2", {{"a", Text("2")}}, ""},
        {"a list over a section key's text fails", "[s]\na = 1", "[s]\na[] = 2", {},
         R"(merge later.ini: list "a" of section "s" cannot replace a text)"},
        {"a top-level list over a text fails", "a = 1", "a[] = 2", {}, R"(merge later.ini: list "a" cannot replace a text)"},
    };
    for (const MergeCase& c : cases) {
        Data store, first, later;
        ASSERT_FALSE(parse(c.first, first)) << c.name;
        ASSERT_FALSE(parse(c.later, later)) << c.name;
        ASSERT_FALSE(merge(store, first, "first.ini")) << c.name;
        const Error err = merge(store, later, "later.ini");
        EXPECT_EQ(err.message(), c.wantError) << c.name;
        if (!err) {
            EXPECT_EQ(describe(store), describe(c.want)) << c.name;
        }
    }
}

class Environment : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("KL_T_SET", "value", 1);
        setenv("KL_T_EMPTY", "", 1);
        unsetenv("KL_T_UNSET");
    }
    void TearDown() override
    {
        unsetenv("KL_T_SET");
        unsetenv("KL_T_EMPTY");
    }
};

TEST_F(Environment, ReferencesExpandWithDefaultsAndRequirements)
{
    struct Case {
        const char* value;
        const char* want;
        const char* wantError;
    };
    const Case cases[] = {
        {"plain text", "plain text", ""},
        {"${KL_T_SET}", "value", ""},
        {"${ KL_T_SET }", "value", ""},
        {"${KL_T_UNSET}", "", ""},
        {"${KL_T_UNSET|fallback}", "fallback", ""},
        {"${KL_T_EMPTY| fall back }", "fall back", ""},
        {"${KL_T_SET|fallback}", "value", ""},
        {"${KL_T_UNSET|}", "", ""},
        {"a-${KL_T_SET}-${KL_T_UNSET|d}-b", "a-value-d-b", ""},
        {"${KL_T_SET|?}", "value", ""},
        {"${KL_T_UNSET|?}", "", "value is required for var: KL_T_UNSET"},
        {"${KL_T_EMPTY|?camera address missing}", "", "camera address missing"},
        {"x${KL_T_UNSET|?stop}${KL_T_SET}", "", "stop"},
        {"${}", "", ""},
        {"a${}b", "a${}b", ""},
        {"${KL_T_UNSET|a}b}", "a}b", ""},
        {"${KL_T_UNSET|a}b}${KL_T_SET}", "ab}value", ""},
        {"${KL_T_SET", "${KL_T_SET", ""},
        {"${a${KL_T_SET}", "", ""},
        {"$${KL_T_SET}$", "$value$", ""},
        {"${KL_T_SET=x}", "", ""},
    };
    for (const Case& c : cases) {
        std::string got = "unchanged";
        const Error err = expandEnv(c.value, got);
        EXPECT_EQ(err.message(), c.wantError) << c.value;
        if (!err) {
            EXPECT_EQ(got, c.want) << c.value;
        }
    }
}

struct Record {
    std::string text = "default";
    bool flag = true;
    std::string other = "other";
    std::vector<std::string> converted = {}; // what the field with a function of its own was given
};

TEST_F(Environment, SectionMapsOntoTextBooleanAndConvertedFields)
{
    struct Case {
        const char* name;
        std::string text;
        Record want;
    };
    const Case cases[] = {
        {"no section", "[other]\nText = x", {}},
        {"the section name is exact", "[Rec]\nText = x", {}},
        {"a top-level text is no section", "rec = x", {}},
        {"exact key", "[rec]\nText = x\nFlag = false", {"x", false, "other"}},
        {"case-insensitive key", "[rec]\ntext = x\nFLAG = 0", {"x", false, "other"}},
        {"exact key preferred", "[rec]\ntext = lower\nText = exact\nTEXT = upper", {"exact", true, "other"}},
        {"empty value", "[rec]\nText =\nFlag =", {"", false, "other"}},
        {"unknown boolean keeps the value", "[rec]\nFlag = yes\nText = t", {"t", true, "other"}},
        {"a list keeps the value", "[rec]\nText[] = a\nOther = o", {"default", true, "o"}},
        {"expanded", "[rec]\nText = ${KL_T_SET}\nFlag = ${KL_T_UNSET|F}", {"value", false, "other"}},
        {"failed expansion keeps the value", "[rec]\nText = ${KL_T_UNSET|?}\nOther = ${KL_T_SET}", {"default", true, "value"}},
        {"unknown keys ignored", "[rec]\nNope = 1", {}},
        {"a function gets the expanded text", "[rec]\nnumber = ${KL_T_SET} 5", {.converted = {"value 5"}}},
        {"a function gets the empty text", "[rec]\nNumber =", {.converted = {""}}},
        {"a function is not called for a list", "[rec]\nNumber[] = 5", {}},
        {"a function is not called after a failed expansion", "[rec]\nNumber = ${KL_T_EMPTY|?}", {}},
    };
    for (const Case& c : cases) {
        Data store;
        ASSERT_FALSE(parse(c.text, store)) << c.name;
        Record got;
        const RecordField fields[] = {
            {"Text", &got.text},
            {"Flag", &got.flag},
            {"Other", &got.other},
            {"Number", [&got](std::string_view text) { got.converted.emplace_back(text); }},
        };
        mapSection(store, "rec", fields);
        EXPECT_EQ(got.text, c.want.text) << c.name;
        EXPECT_EQ(got.flag, c.want.flag) << c.name;
        EXPECT_EQ(got.other, c.want.other) << c.name;
        EXPECT_EQ(got.converted, c.want.converted) << c.name;
    }
}

TEST(IniBoolean, AcceptsExactlyTheListedSpellings)
{
    for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        bool got = false;
        EXPECT_TRUE(parseBool(yes, got) && got) << yes;
    }
    for (const char* no : {"0", "f", "F", "FALSE", "false", "False", ""}) {
        bool got = true;
        EXPECT_TRUE(parseBool(no, got) && !got) << no;
    }
    for (const char* other : {"yes", "no", "tRUE", " true", "2", "on"}) {
        bool got = true;
        EXPECT_FALSE(parseBool(other, got)) << other;
    }
}

// 2024-05-20 14:03:09
std::tm makeExampleTime()
{
    std::tm t{};
    t.tm_year = 124, t.tm_mon = 4, t.tm_mday = 20, t.tm_hour = 14, t.tm_min = 3, t.tm_sec = 9;
    return t;
}
const std::tm exampleTime = makeExampleTime();

TEST(IniWriter, WritesTheLayout)
{
    struct Case {
        const char* name;
        Data store;
        std::string want;
    };
    const Case cases[] = {
        {"the default settings",
         {{"kinolink", Section{{"DstDevice", Text("/dev/video10")},
                               {"CameraIP", Text("10.10.1.1")},
                               {"CameraUsername", Text("admin")},
                               {"CameraPassword", Text("tulbo")},
                               {"LoadModule", Text("true")}}}},
         "; exported at 2024-05-20 14:03:09\n\n\n[kinolink]\nCameraIP = 10.10.1.1\nCameraPassword = tulbo\n"
         "CameraUsername = admin\nDstDevice = /dev/video10\nLoadModule = true\n\n"},
        {"empty store", {}, "; exported at 2024-05-20 14:03:09\n\n\n\n"},
        {"top-level names first, sections in byte order, no gap after the last name",
         {{"b", List{"x", "y"}}, {"a", Text("1")}, {"s2", Section{}}, {"S1", Section{{"k", Text("v")}}}},
         "; exported at 2024-05-20 14:03:09\n\na = 1\nb[] = x\nb[] = y\n\n[S1]\nk = v\n\n[s2]\n\n"},
        {"a value whose empty last line must not end the file goes first",
         {{"s", Section{{"a", Text("1")}, {"b", Text("x \n")}}}},
         "; exported at 2024-05-20 14:03:09\n\n\n[s]\nb = x \\\n\na = 1\n\n"},
        {"a gap after every section when a text's name comes last",
         {{"s", Section{{"k", List{"v"}}}}, {"z", Text("1")}},
         "; exported at 2024-05-20 14:03:09\n\nz = 1\n\n[s]\nk[] = v\n\n\n"},
    };
    for (const Case& c : cases) {
        std::string got;
        ASSERT_FALSE(render(c.store, exampleTime, got)) << c.name;
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(IniWriter, ValuesReadBackUnchanged)
{
    struct Case {
        const char* name;
        std::string key;
        std::string value;
        std::string wantLines; // the key's lines as written
    };
    const Case cases[] = {
        {"plain", "k", "a b # c", "k = a b # c\n"},
        {"empty", "k", "", "k = \n"},
        {"two quotes", "k", R"("")", "k = \"\"\n"},
        {"surrounding blanks", "k", " a ", "k = \" a \"\n"},
        {"a tab at the end", "k", "a\t", "k = \"a\t\"\n"},
        {"surrounding quotes", "k", R"("a")", "k = \"\"a\"\"\n"},
        {"single quotes", "k", "'a'", "k = \"'a'\"\n"},
        {"two leading double quotes", "k", R"(""a")", "k = '\"\"a\"'\n"},
        {"trailing backslash", "k", R"(a\)", "k = \"a\\\"\n"},
        {"leading triple quotes", "k", "'''a", "k = \"'''a\"\n"},
        {"a header-like line", "[k", "v]", "[k = \"v]\"\n"},
        {"carriage return inside", "k", "a\rb", "k = a\rb\n"},
        {"multi-line as a block", "k", "a\n  b  \nc", "k = \"\"\"a\n  b  \nc\"\"\"\n"},
        {"block with an empty last line", "k", "a\n", "k = \"\"\"a\n\"\"\"\n"},
        {"block in single quotes when a line ends with double ones", "k", "a\nb\"\"\"\nc",
         "k = '''a\nb\"\"\"\nc'''\n"},
        {"continued when the first line ends with a blank", "k", "a \nb", "k = a \\\nb\n"},
        {"continued when the first line ends with a backslash", "k", "a\\\nb\\\nc", "k = a\\\\\nb\\\nc\n"},
        {"continued keeps a carriage return", "k", "a\r\nb", "k = a\r\\\nb\n"},
        {"a middle line ending in carriage returns", "k", "a\nb\r\r\nc", "k = \"\"\"a\nb\r\r\r\nc\"\"\"\n"},
    };
    for (const Case& c : cases) {
        const Data store{{"s", Section{{c.key, Text(c.value)}}}};
        std::string text;
        ASSERT_FALSE(render(store, exampleTime, text)) << c.name;
        EXPECT_NE(text.find("\n[s]\n" + c.wantLines), std::string::npos) << c.name << "\n" << text;
        Data back;
        ASSERT_FALSE(parse(text, back)) << c.name << "\n" << text;
        EXPECT_EQ(describe(back), describe(store)) << c.name << "\n" << text;
    }
}

TEST(IniWriter, RefusesWhatNoFormCarries)
{
    struct Case {
        const char* name;
        Data store;
        std::string wantError;
    };
    const Case cases[] = {
        {"blanks at the end of the first and start of the last line", {{"s", Section{{"k", Text("a \n b")}}}},
         R"(value of "k" has no INI form that reads back unchanged)"},
        {"both kinds of triple quotes across lines", {{"s", Section{{"k", Text("x\n\"\"\"\n'''\ny")}}}},
         R"(value of "k" has no INI form that reads back unchanged)"},
        {"a list element", {{"s", Section{{"k", List{"ok", "a \n b"}}}}},
         R"(value of "k[]" has no INI form that reads back unchanged)"},
        {"an empty last line that would end the file", {{"k", Text("a \n")}}, R"(value of "k" cannot end the file)"},
        {"a line over the limit", {{"s", Section{{"k", Text(longText(maxLineLength - 3))}}}},
         "a line of 65537 bytes is over the limit of 65536"},
        {"a key that reads as a comment", {{"s", Section{{"#k", Text("v")}}}}, R"(key "#k" cannot be written)"},
        {"a key with =", {{"s", Section{{"a=b", Text("v")}}}}, R"(key "a=b" cannot be written)"},
        {"a key with blanks around", {{"k ", Text("v")}}, R"(key "k " cannot be written)"},
        {"a text key that reads as a list", {{"s", Section{{"k[]", Text("v")}}}}, R"(key "k[]" cannot be written)"},
        {"the empty text key", {{"", Text("v")}}, R"(key "" cannot be written)"},
        {"a section name with a line feed", {{"a\nb", Section{}}}, R"(section "a\nb" cannot be written)"},
    };
    for (const Case& c : cases) {
        std::string text = "untouched";
        EXPECT_EQ(render(c.store, exampleTime, text).message(), c.wantError) << c.name;
        EXPECT_EQ(text, "untouched") << c.name;
    }
}

} // namespace
} // namespace kl::ini
