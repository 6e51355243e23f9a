// TStr: the text operations that the store and the engine build on.
#include <tarnutil/tstr.h>

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

namespace {

// ---- shift ------------------------------------------------------------------

struct ShiftCase {
    const char* text;
    const char* sep;
    std::vector<std::string> items;   // what repeated shifts return until the text is empty
};

void PrintTo(const ShiftCase& c, std::ostream* out) { *out << "\"" << c.text << "\" by \"" << c.sep << "\""; }

class ShiftTest : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(ShiftTest, TakesItemsInOrderAndConsumesTheText)
{
    const ShiftCase& c = GetParam();
    TStr rest(c.text);
    std::vector<std::string> got;
    while (!rest.isEmpty() && got.size() < 20) got.push_back(rest.shift(c.sep).str());
    EXPECT_EQ(got, c.items);
}

INSTANTIATE_TEST_SUITE_P(
    Separators, ShiftTest,
    ::testing::Values(ShiftCase{"a;b;c", ";", {"a", "b", "c"}},
                      ShiftCase{";a", ";", {"", "a"}},               // separator first: an empty item
                      ShiftCase{"a;", ";", {"a"}},                   // separator last: nothing after it
                      ShiftCase{"a;;b", ";", {"a", "", "b"}},        // doubled: an empty item between
                      ShiftCase{"abc", ";", {"abc"}},                // absent: the whole text
                      ShiftCase{"1:22:333", ":", {"1", "22", "333"}},
                      ShiftCase{"a--b--", "--", {"a", "b"}},         // a separator of two bytes
                      ShiftCase{"a;b", "", {"a;b"}}));               // empty separator: the whole text

TEST(TStrShift, EmptyTextGivesEmptyAndStaysEmpty)
{
    TStr text;
    EXPECT_EQ(text.shift(";"), "");
    EXPECT_TRUE(text.isEmpty());
}

// The engine's process-id list: drop one id, keep the order of the others.
TEST(TStrShift, RemovingAnIdFromAColonList)
{
    TStr copy("12:7:12:9");
    TStr list;
    while (!copy.isEmpty()) {
        TStr item = copy.shift(":");
        if (item != "12") list += item + ":";
    }
    list = list.left(list.length() - 1);
    EXPECT_EQ(list, "7:9");
}

// ---- find, indexOf ------------------------------------------------------------

struct FindCase {
    const char* text;
    const char* needle;
    int from;
    bool caseSensitive;
    int expected;
};

void PrintTo(const FindCase& c, std::ostream* out)
{
    *out << "\"" << c.needle << "\" in \"" << c.text << "\" from " << c.from << (c.caseSensitive ? "" : " folded");
}

class FindTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindTest, TextAndIndexOfAgree)
{
    const FindCase& c = GetParam();
    TStr text(c.text);
    EXPECT_EQ(text.find(c.needle, c.from, c.caseSensitive), c.expected);
    EXPECT_EQ(text.find(TStr(c.needle), c.from, c.caseSensitive), c.expected);
    EXPECT_EQ(text.indexOf(c.needle, c.from, c.caseSensitive), c.expected);
    EXPECT_EQ(text.indexOf(TStr(c.needle), c.from, c.caseSensitive), c.expected);
    if (std::string(c.needle).size() == 1) {
        EXPECT_EQ(text.find(c.needle[0], c.from, c.caseSensitive), c.expected);
        EXPECT_EQ(text.indexOf(c.needle[0], c.from, c.caseSensitive), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Positions, FindTest,
    ::testing::Values(FindCase{"feat:1.0", ":", 0, true, 4},
                      FindCase{"feat", ":", 0, true, -1},
                      FindCase{"", ":", 0, true, -1},
                      FindCase{"a:b:c", ":", 2, true, 3},
                      FindCase{"a:b:c", ":", 4, true, -1},
                      FindCase{"a:b:c", ":", -2, true, 3},    // negative: from the end
                      FindCase{"a:b:c", ":", -99, true, 1},   // far before the start: from 0
                      FindCase{"a:b:c", ":", 99, true, -1},
                      FindCase{"abc", "", 1, true, 1},        // the empty text is found where the search starts
                      FindCase{"abc", "", 3, true, 3},
                      FindCase{"abc", "", 4, true, -1},
                      FindCase{"FeAtUrE", "ature", 0, false, 2},
                      FindCase{"FeAtUrE", "ature", 0, true, -1},
                      FindCase{"FeAtUrE", "x", 0, false, -1},
                      FindCase{"abab", "ab", 1, true, 2}));

// ---- left, truncate, mid -----------------------------------------------------------

struct CutCase {
    const char* text;
    int n;
    const char* expected;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << "\"" << c.text << "\" n=" << c.n; }

class LeftTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(LeftTest, LeftAndTruncateKeepTheSamePrefix)
{
    const CutCase& c = GetParam();
    TStr text(c.text);
    EXPECT_EQ(text.left(c.n), c.expected);
    text.truncate(c.n);
    EXPECT_EQ(text, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Lengths, LeftTest,
                         ::testing::Values(CutCase{"", -1, ""},            // length() - 1 of an empty list
                                           CutCase{"feature", -1, "feature"},  // a negative position from find
                                           CutCase{"feature", -5, "feature"},
                                           CutCase{"feature", 0, ""},
                                           CutCase{"feature", 4, "feat"},
                                           CutCase{"feature", 7, "feature"},
                                           CutCase{"feature", 50, "feature"}));

struct MidCase {
    const char* text;
    int p;
    int n;
    const char* expected;
};

void PrintTo(const MidCase& c, std::ostream* out) { *out << "\"" << c.text << "\" p=" << c.p << " n=" << c.n; }

class MidTest : public ::testing::TestWithParam<MidCase> {};

TEST_P(MidTest, Extracts)
{
    const MidCase& c = GetParam();
    EXPECT_EQ(TStr(c.text).mid(c.p, c.n), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Ranges, MidTest,
                         ::testing::Values(MidCase{"abcdef", 2, 3, "cde"}, MidCase{"abcdef", 2, -1, "cdef"},
                                           MidCase{"abcdef", 4, 50, "ef"}, MidCase{"abcdef", 6, 1, ""},
                                           MidCase{"abcdef", -1, 2, ""}, MidCase{"abcdef", 0, 0, ""},
                                           MidCase{"", 0, -1, ""}));

// ---- number, arg ----------------------------------------------------------------------

TEST(TStrNumber, ExtremesAndBases)
{
    EXPECT_EQ(TStr::number(LLONG_MIN), "-9223372036854775808");
    EXPECT_EQ(TStr::number(LLONG_MAX), "9223372036854775807");
    EXPECT_EQ(TStr::number(ULLONG_MAX), "18446744073709551615");
    EXPECT_EQ(TStr::number(INT_MIN), "-2147483648");
    EXPECT_EQ(TStr::number(UINT_MAX), "4294967295");
    EXPECT_EQ(TStr::number(0), "0");
    EXPECT_EQ(TStr::number(255, 16), "ff");
    EXPECT_EQ(TStr::number(-5, 2), "-101");
    EXPECT_EQ(TStr::number(35, 36), "z");
    EXPECT_EQ(TStr::number(42, 1), "42");    // an invalid base writes decimal
    EXPECT_EQ(TStr::number(42, 37), "42");
    EXPECT_EQ(TStr::number(4294967295UL, 10), "4294967295");
}

struct ArgCase {
    const char* pattern;
    long long value;
    int width;
    char fill;
    const char* expected;
};

void PrintTo(const ArgCase& c, std::ostream* out)
{
    *out << "\"" << c.pattern << "\" with " << c.value << " width " << c.width << " fill '" << c.fill << "'";
}

class ArgTest : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgTest, FillsTheLowestMarker)
{
    const ArgCase& c = GetParam();
    EXPECT_EQ(TStr(c.pattern).arg(c.value, c.width, 10, c.fill), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, ArgTest,
    ::testing::Values(ArgCase{"%1", 2, 0, ' ', "2"},
                      ArgCase{"%1", 0, 0, ' ', "0"},
                      ArgCase{"%1", -1, 0, ' ', "-1"},
                      ArgCase{"%1", LLONG_MIN, 0, ' ', "-9223372036854775808"},
                      ArgCase{"n=%1;", 7, 0, ' ', "n=7;"},
                      ArgCase{"%1 and %1", 3, 0, ' ', "3 and 3"},         // every occurrence
                      ArgCase{"%2 %1", 5, 0, ' ', "%2 5"},                // the lowest marker only
                      ArgCase{"%3 %2", 5, 0, ' ', "%3 5"},
                      ArgCase{"%12 %1", 5, 0, ' ', "%12 5"},              // two digits are one marker
                      ArgCase{"no marker", 5, 0, ' ', "no marker"},
                      ArgCase{"100%", 5, 0, ' ', "100%"},
                      ArgCase{"[%1]", 42, 5, ' ', "[   42]"},
                      ArgCase{"[%1]", 42, -5, ' ', "[42   ]"},
                      ArgCase{"[%1]", -5, 4, '0', "[-005]"},              // the sign before the zeros
                      ArgCase{"[%1]", 123456, 3, ' ', "[123456]"}));

TEST(TStrArg, TextValueIsNotScannedForMarkers)
{
    EXPECT_EQ(TStr("%1-%2").arg(TStr("%2")), "%2-%2");
    EXPECT_EQ(TStr("%1").arg(TStr("ab"), 4, '*'), "**ab");
}

// ---- toInt, toLong ----------------------------------------------------------------------

struct ParseCase {
    const char* text;
    int base;
    bool intOk;
    int intValue;
    bool longOk;
    long long longValue;
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << ::testing::PrintToString(std::string(c.text)) << " base " << c.base; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ValueAndFlag)
{
    const ParseCase& c = GetParam();
    bool ok = !c.intOk;
    EXPECT_EQ(TStr(c.text).toInt(&ok, c.base), c.intValue);
    EXPECT_EQ(ok, c.intOk);
    ok = !c.longOk;
    EXPECT_EQ(TStr(c.text).toLong(&ok, c.base), c.longValue);
    EXPECT_EQ(ok, c.longOk);
    // Without a flag the value is the same.
    EXPECT_EQ(TStr(c.text).toInt(nullptr, c.base), c.intValue);
    EXPECT_EQ(TStr(c.text).toLong(nullptr, c.base), c.longValue);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTest,
    ::testing::Values(ParseCase{"0", 10, true, 0, true, 0},
                      ParseCase{"42", 10, true, 42, true, 42},
                      ParseCase{"-1", 10, true, -1, true, -1},
                      ParseCase{"+7", 10, true, 7, true, 7},
                      ParseCase{"  12 ", 10, true, 12, true, 12},          // blanks around
                      ParseCase{"\t-3\n", 10, true, -3, true, -3},
                      ParseCase{"2147483647", 10, true, INT_MAX, true, INT_MAX},
                      ParseCase{"-2147483648", 10, true, INT_MIN, true, INT_MIN},
                      ParseCase{"2147483648", 10, false, 0, true, 2147483648LL},   // too big for int only
                      ParseCase{"-2147483649", 10, false, 0, true, -2147483649LL},
                      ParseCase{"9223372036854775807", 10, false, 0, true, LLONG_MAX},
                      ParseCase{"-9223372036854775808", 10, false, 0, true, LLONG_MIN},
                      ParseCase{"9223372036854775808", 10, false, 0, false, 0},
                      ParseCase{"-9223372036854775809", 10, false, 0, false, 0},
                      ParseCase{"99999999999999999999999", 10, false, 0, false, 0},
                      ParseCase{"", 10, false, 0, false, 0},
                      ParseCase{"   ", 10, false, 0, false, 0},
                      ParseCase{"-", 10, false, 0, false, 0},
                      ParseCase{"12abc", 10, false, 0, false, 0},         // garbage after the digits
                      ParseCase{"abc", 10, false, 0, false, 0},
                      ParseCase{"1 2", 10, false, 0, false, 0},
                      ParseCase{"- 5", 10, false, 0, false, 0},
                      ParseCase{"1.5", 10, false, 0, false, 0},
                      ParseCase{"ff", 16, true, 255, true, 255},
                      ParseCase{"FF", 16, true, 255, true, 255},
                      ParseCase{"z", 36, true, 35, true, 35},
                      ParseCase{"102", 2, false, 0, false, 0},
                      ParseCase{"0x1A", 0, true, 26, true, 26},           // base 0: the prefix decides
                      ParseCase{"-0x10", 0, true, -16, true, -16},
                      ParseCase{"017", 0, true, 15, true, 15},
                      ParseCase{"08", 0, false, 0, false, 0},
                      ParseCase{"0x", 0, false, 0, false, 0},
                      ParseCase{"19", 0, true, 19, true, 19},
                      ParseCase{"7", 1, false, 0, false, 0},               // invalid bases
                      ParseCase{"7", 37, false, 0, false, 0}));

// ---- UTF-16 -----------------------------------------------------------------------------

std::u16string utf16Of(const TStr& text)
{
    return std::u16string(text.toUtf16LE());
}

TEST(TStrUtf16, RoundTripKeepsEveryCharacter)
{
    const std::u16string samples[] = {
        u"plain",
        u"",
        u"J\u00fcrgen \u00c5se",          // two-byte UTF-8
        u"\u7528\u6237",                   // three-byte
        u"\U0001F600 and \U00010348",      // astral: surrogate pairs
        u"\uFFFD\uFFFF",
    };
    for (const std::u16string& sample : samples) {
        TStr text(sample.c_str());
        EXPECT_EQ(utf16Of(text), sample);
        EXPECT_EQ(TStr(text.toUtf16LE()), text);
    }
}

TEST(TStrUtf16, NarrowFormOfAstralCharacterIsFourBytes)
{
    TStr text(u"\U0001F600");
    EXPECT_EQ(text.str(), std::string("\xF0\x9F\x98\x80"));
    EXPECT_EQ(text.length(), 4);
}

struct InvalidCase {
    std::string bytes;
    std::u16string expected;
};

void PrintTo(const InvalidCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.bytes); }

class InvalidUtf8Test : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidUtf8Test, BecomesReplacementCharacters)
{
    const InvalidCase& c = GetParam();
    TStr text(c.bytes.data(), static_cast<int>(c.bytes.size()), 0);
    EXPECT_EQ(utf16Of(text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, InvalidUtf8Test,
    ::testing::Values(InvalidCase{"a\xFF" "b", u"a\uFFFDb"},              // a byte that never starts a sequence
                      InvalidCase{"\x80", u"\uFFFD"},                      // a lone continuation byte
                      InvalidCase{"\xC3", u"\uFFFD"},                      // cut at the end
                      InvalidCase{"\xE2\x82" "a", u"\uFFFD\uFFFDa"},       // cut before another character
                      InvalidCase{"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong
                      InvalidCase{"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
                      InvalidCase{"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}));   // beyond U+10FFFF

TEST(TStrUtf16, LoneSurrogateInUtf16BecomesReplacement)
{
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(TStr(lone).str(), std::string("a\xEF\xBF\xBD" "b"));
}

// ---- construction, comparison ---------------------------------------------------------

TEST(TStrBytes, EmbeddedNulIsKept)
{
    const char bytes[] = {'a', '\0', 'b'};
    TStr text(bytes, 3, 0);
    EXPECT_EQ(text.length(), 3);
    EXPECT_EQ(text.str(), std::string(bytes, 3));
    EXPECT_STREQ(static_cast<const char*>(text), "a");   // the narrow form ends at the NUL
    EXPECT_NE(text, TStr("a"));
    EXPECT_EQ(TStr("abc", -1, 0), "abc");
    EXPECT_EQ(TStr("abcdef", 2, 0), "ab");
    EXPECT_EQ(TStr(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(TStr(static_cast<const char16_t*>(nullptr)), "");
}

TEST(TStrOrder, IsByteWiseAndServesAsMapKey)
{
    // Bytes above 0x7F sort after ASCII (unsigned comparison).
    EXPECT_TRUE(TStr("z") < TStr("\xC3\xA9"));
    EXPECT_TRUE(TStr("a") < TStr("ab"));
    EXPECT_FALSE(TStr("ab") < TStr("ab"));
    EXPECT_TRUE(TStr("A") < TStr("a"));

    std::map<TStr, int> byKey;
    byKey[TStr("feature:2")] = 2;
    byKey[TStr("feature")] = 0;
    byKey[TStr("feature:10")] = 10;
    byKey[TStr("feature")] = 1;                      // the same key again replaces
    ASSERT_EQ(byKey.size(), 3u);
    std::vector<std::string> keys;
    for (const auto& entry : byKey) keys.push_back(entry.first.str());
    EXPECT_EQ(keys, (std::vector<std::string>{"feature", "feature:10", "feature:2"}));
    EXPECT_EQ(byKey[TStr("feature")], 1);
}

TEST(TStrValue, CopiesAndMovesAreIndependent)
{
    TStr original("abc");
    TStr copy(original);
    copy += "d";
    EXPECT_EQ(original, "abc");
    TStr moved(std::move(copy));
    EXPECT_EQ(moved, "abcd");
    TStr assigned;
    assigned = moved;
    assigned.clear();
    EXPECT_EQ(moved, "abcd");
    EXPECT_TRUE(assigned.isEmpty());
    EXPECT_EQ(TStr("a") + "b" + TStr("c") + 'd', "abcd");
    EXPECT_EQ("x" + TStr("y"), "xy");
}

} // namespace
