// TStr: the text operations that the store and the engine build on.
#include <tarnutil/tstr.h>

#include "support/case_name.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

using tarn::test::CaseName;

namespace {

// ---- shift ------------------------------------------------------------------

struct ShiftCase {
    const char* name;
    const char* text;
    const char* sep;
    std::vector<std::string> items;   // what repeated shifts return until the text is empty
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter when a case
// fails; without it the report would print the struct's raw bytes.
void PrintTo(const ShiftCase& c, std::ostream* out) { *out << "\"" << c.text << "\" by \"" << c.sep << "\""; }

class ShiftTest : public ::testing::TestWithParam<ShiftCase> {};

// Shifts until the text is empty and compares the whole list, so the test checks both what a shift
// returns and how much it removes. If a shift left its separator behind, a wrong item would show
// up in the next round.
TEST_P(ShiftTest, TakesItemsInOrderAndConsumesTheText)
{
    const ShiftCase& c = GetParam();
    TStr rest(c.text);
    // The loop gives up at 20 items, so a shift that stopped consuming its text would fail the
    // comparison instead of hanging the run. The longest list expected below has three items.
    std::vector<std::string> got;
    while (!rest.isEmpty() && got.size() < 20) got.push_back(rest.shift(c.sep).str());
    EXPECT_EQ(got, c.items);
}

// The two ends of a text behave differently. ";a" first gives an empty item and leaves "a", while
// "a;" gives "a" and leaves nothing, so the loop ends without a second, empty item. Splitting code
// that relies on shift therefore cannot tell "a;" from "a".
INSTANTIATE_TEST_SUITE_P(
    Separators, ShiftTest,
    ::testing::Values(ShiftCase{"ThreeItems", "a;b;c", ";", {"a", "b", "c"}},
                      ShiftCase{"LeadingSeparator", ";a", ";", {"", "a"}},     // an empty item first
                      ShiftCase{"TrailingSeparator", "a;", ";", {"a"}},        // nothing after it
                      ShiftCase{"DoubledSeparator", "a;;b", ";", {"a", "", "b"}},   // an empty item between
                      ShiftCase{"NoSeparator", "abc", ";", {"abc"}},           // the whole text
                      ShiftCase{"ColonSeparator", "1:22:333", ":", {"1", "22", "333"}},
                      ShiftCase{"TwoByteSeparator", "a--b--", "--", {"a", "b"}},
                      ShiftCase{"EmptySeparator", "a;b", "", {"a;b"}}),        // the whole text
    CaseName());

// The loop in ShiftTest never runs on an empty text, so that case is checked here with a direct
// call.
TEST(TStrShift, EmptyTextGivesEmptyAndStaysEmpty)
{
    TStr text;
    EXPECT_EQ(text.shift(";"), "");
    EXPECT_TRUE(text.isEmpty());
}

// The engine's process-id list: drop one id, keep the order of the others.
TEST(TStrShift, RemovingAnIdFromAColonList)
{
    // The id to drop stands first and again in the middle, so the loop has to remove both
    // occurrences. The shifts give 12, 7, 12 and 9.
    TStr copy("12:7:12:9");
    TStr list;
    while (!copy.isEmpty()) {
        TStr item = copy.shift(":");
        if (item != "12") list += item + ":";
    }
    // Each kept id was added with a colon after it, so the list is now "7:9:", four bytes long,
    // and left(3) drops the surplus colon. Had every id been removed, the call would be left(-1)
    // on an empty text, which the EmptyText case of LeftTest covers.
    list = list.left(list.length() - 1);
    EXPECT_EQ(list, "7:9");
}

// ---- find, indexOf ------------------------------------------------------------

struct FindCase {
    const char* name;
    const char* text;
    const char* needle;
    // A negative start counts back from the end of the text, and one that reaches beyond the
    // beginning is taken as 0.
    int from;
    bool caseSensitive;
    int expected;
};

void PrintTo(const FindCase& c, std::ostream* out)
{
    *out << "\"" << c.needle << "\" in \"" << c.text << "\" from " << c.from << (c.caseSensitive ? "" : " folded");
}

class FindTest : public ::testing::TestWithParam<FindCase> {};

// Runs each case through find and indexOf, with the needle as a C string and as a TStr, so the
// overloads cannot drift apart in how they treat the start position, case folding or an absent
// needle.
TEST_P(FindTest, TextAndIndexOfAgree)
{
    const FindCase& c = GetParam();
    TStr text(c.text);
    EXPECT_EQ(text.find(c.needle, c.from, c.caseSensitive), c.expected);
    EXPECT_EQ(text.find(TStr(c.needle), c.from, c.caseSensitive), c.expected);
    EXPECT_EQ(text.indexOf(c.needle, c.from, c.caseSensitive), c.expected);
    EXPECT_EQ(text.indexOf(TStr(c.needle), c.from, c.caseSensitive), c.expected);
    // The single-character overloads can only express a needle of one byte, so the empty and the
    // longer needles skip them.
    if (std::string(c.needle).size() == 1) {
        EXPECT_EQ(text.find(c.needle[0], c.from, c.caseSensitive), c.expected);
        EXPECT_EQ(text.indexOf(c.needle[0], c.from, c.caseSensitive), c.expected);
    }
}

// With the five bytes of "a:b:c", a start of -2 means index 3, which is where the second colon
// stands, so the result is 3. For the empty needle the length itself is still a valid start: in
// "abc" a search from 3 gives 3, and one from 4 gives -1.
INSTANTIATE_TEST_SUITE_P(
    Positions, FindTest,
    ::testing::Values(FindCase{"Found", "feat:1.0", ":", 0, true, 4},
                      FindCase{"Absent", "feat", ":", 0, true, -1},
                      FindCase{"EmptyText", "", ":", 0, true, -1},
                      FindCase{"FromTheMiddle", "a:b:c", ":", 2, true, 3},
                      FindCase{"FromPastTheLast", "a:b:c", ":", 4, true, -1},
                      FindCase{"NegativeFromTheEnd", "a:b:c", ":", -2, true, 3},
                      FindCase{"FarBeforeTheStart", "a:b:c", ":", -99, true, 1},   // from 0
                      FindCase{"PastTheEnd", "a:b:c", ":", 99, true, -1},
                      // The empty text is found where the search starts.
                      FindCase{"EmptyNeedleInside", "abc", "", 1, true, 1},
                      FindCase{"EmptyNeedleAtTheEnd", "abc", "", 3, true, 3},
                      FindCase{"EmptyNeedlePastTheEnd", "abc", "", 4, true, -1},
                      FindCase{"CaseFolded", "FeAtUrE", "ature", 0, false, 2},
                      FindCase{"CaseSensitive", "FeAtUrE", "ature", 0, true, -1},
                      FindCase{"CaseFoldedAbsent", "FeAtUrE", "x", 0, false, -1},
                      FindCase{"SecondOccurrence", "abab", "ab", 1, true, 2}),
    CaseName());

// ---- left, truncate, mid -----------------------------------------------------------

struct CutCase {
    const char* name;
    const char* text;
    int n;
    const char* expected;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << "\"" << c.text << "\" n=" << c.n; }

class LeftTest : public ::testing::TestWithParam<CutCase> {};

// left returns the prefix and must not alter the text, while truncate shortens it in place. That
// is why left is checked first: after truncate the original would be gone.
TEST_P(LeftTest, LeftAndTruncateKeepTheSamePrefix)
{
    const CutCase& c = GetParam();
    TStr text(c.text);
    EXPECT_EQ(text.left(c.n), c.expected);
    text.truncate(c.n);
    EXPECT_EQ(text, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Lengths, LeftTest,
                         ::testing::Values(CutCase{"EmptyText", "", -1, ""},   // length() - 1 of an empty list
                                           CutCase{"MinusOne", "feature", -1, "feature"},   // find's "none"
                                           CutCase{"MinusFive", "feature", -5, "feature"},
                                           CutCase{"Zero", "feature", 0, ""},
                                           CutCase{"Prefix", "feature", 4, "feat"},
                                           CutCase{"WholeLength", "feature", 7, "feature"},
                                           CutCase{"PastTheEnd", "feature", 50, "feature"}),
                         CaseName());

struct MidCase {
    const char* name;
    const char* text;
    // Unlike the start position of find, a negative position is not counted from the end; it gives
    // the empty text.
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
                         ::testing::Values(MidCase{"Middle", "abcdef", 2, 3, "cde"},
                                           MidCase{"ToTheEnd", "abcdef", 2, -1, "cdef"},
                                           MidCase{"PastTheEnd", "abcdef", 4, 50, "ef"},
                                           MidCase{"AtTheEnd", "abcdef", 6, 1, ""},
                                           MidCase{"NegativePosition", "abcdef", -1, 2, ""},
                                           MidCase{"ZeroLength", "abcdef", 0, 0, ""},
                                           MidCase{"EmptyText", "", 0, -1, ""}),
                         CaseName());

// ---- number, arg ----------------------------------------------------------------------

TEST(TStrNumber, ExtremesAndBases)
{
    // The smallest value has no positive counterpart in its own type, so a conversion that simply
    // negated it first would overflow.
    EXPECT_EQ(TStr::number(LLONG_MIN), "-9223372036854775808");
    EXPECT_EQ(TStr::number(LLONG_MAX), "9223372036854775807");
    // The unsigned maximum needs an unsigned path; passed through a signed type of the same width
    // it would come out as -1.
    EXPECT_EQ(TStr::number(ULLONG_MAX), "18446744073709551615");
    EXPECT_EQ(TStr::number(INT_MIN), "-2147483648");
    EXPECT_EQ(TStr::number(UINT_MAX), "4294967295");
    EXPECT_EQ(TStr::number(0), "0");
    EXPECT_EQ(TStr::number(255, 16), "ff");
    // Other bases write a sign and the magnitude, not the two's complement bits: 5 is 101 in
    // binary, so -5 is "-101".
    EXPECT_EQ(TStr::number(-5, 2), "-101");
    EXPECT_EQ(TStr::number(35, 36), "z");
    EXPECT_EQ(TStr::number(42, 1), "42");    // an invalid base writes decimal
    EXPECT_EQ(TStr::number(42, 37), "42");
    // An unsigned long argument must resolve to one overload without ambiguity. The value fits in
    // 32 bits, so the check also holds on platforms where long is that narrow.
    EXPECT_EQ(TStr::number(4294967295UL, 10), "4294967295");
}

struct ArgCase {
    const char* name;
    const char* pattern;
    long long value;
    // This is a minimum width and never shortens the number. A positive width pads on the left, a
    // negative one on the right.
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

// The marker with the lowest number present is filled, wherever it stands and even if it is not 1:
// "%3 %2" becomes "%3 5". Markers with higher numbers stay for later calls. With fill '0' and
// width 4, -5 needs two zeros, and they go between sign and digit, giving "-005".
INSTANTIATE_TEST_SUITE_P(
    Patterns, ArgTest,
    ::testing::Values(ArgCase{"Digit", "%1", 2, 0, ' ', "2"},
                      ArgCase{"Zero", "%1", 0, 0, ' ', "0"},
                      ArgCase{"Negative", "%1", -1, 0, ' ', "-1"},
                      ArgCase{"Smallest", "%1", LLONG_MIN, 0, ' ', "-9223372036854775808"},
                      ArgCase{"InsideText", "n=%1;", 7, 0, ' ', "n=7;"},
                      ArgCase{"EveryOccurrence", "%1 and %1", 3, 0, ' ', "3 and 3"},
                      ArgCase{"LowestMarkerOnly", "%2 %1", 5, 0, ' ', "%2 5"},
                      ArgCase{"LowestMarkerAboveOne", "%3 %2", 5, 0, ' ', "%3 5"},
                      ArgCase{"TwoDigitMarker", "%12 %1", 5, 0, ' ', "%12 5"},    // two digits are one marker
                      ArgCase{"NoMarker", "no marker", 5, 0, ' ', "no marker"},
                      ArgCase{"PercentAtTheEnd", "100%", 5, 0, ' ', "100%"},
                      ArgCase{"Width", "[%1]", 42, 5, ' ', "[   42]"},
                      ArgCase{"NegativeWidth", "[%1]", 42, -5, ' ', "[42   ]"},
                      ArgCase{"ZeroFill", "[%1]", -5, 4, '0', "[-005]"},          // the sign before the zeros
                      ArgCase{"WidthBelowLength", "[%1]", 123456, 3, ' ', "[123456]"}),
    CaseName());

// The inserted "%2" must come through as plain text within the same call: "%1-%2" becomes "%2-%2".
// A second scan of the result could replace part of the value itself.
TEST(TStrArg, TextValueIsNotScannedForMarkers)
{
    EXPECT_EQ(TStr("%1-%2").arg(TStr("%2")), "%2-%2");
    EXPECT_EQ(TStr("%1").arg(TStr("ab"), 4, '*'), "**ab");
}

// ---- toInt, toLong ----------------------------------------------------------------------

struct ParseCase {
    const char* name;
    const char* text;
    int base;
    // The int and long results have flags of their own because one text can fit the wider type
    // only, as 2147483648 does.
    bool intOk;
    // Every case that fails expects 0 as its value, so only the flag can tell a failure from a
    // real "0".
    int intValue;
    bool longOk;
    long long longValue;
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << ::testing::PrintToString(std::string(c.text)) << " base " << c.base; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ValueAndFlag)
{
    const ParseCase& c = GetParam();
    // The flag starts as the opposite of what is expected, so a conversion that forgot to write it
    // would fail here, whether the case is meant to succeed or not.
    bool ok = !c.intOk;
    EXPECT_EQ(TStr(c.text).toInt(&ok, c.base), c.intValue);
    EXPECT_EQ(ok, c.intOk);
    ok = !c.longOk;
    EXPECT_EQ(TStr(c.text).toLong(&ok, c.base), c.longValue);
    EXPECT_EQ(ok, c.longOk);
    // Without a flag the value is the same.
    EXPECT_EQ(TStr(c.text).toInt(nullptr, c.base), c.intValue);
    // A null flag pointer has to be accepted. A caller that passes one sees 0 both for a bad text
    // and for a text that says 0.
    EXPECT_EQ(TStr(c.text).toLong(nullptr, c.base), c.longValue);
}

// The limits are tested on both sides for each type, and a value out of range gives 0 with a false
// flag rather than the nearest limit. Blanks may surround the number but not split it or follow
// the sign. In base 0, "0x1A" is 16 + 10 = 26 and "017" is 8 + 7 = 15, while "08" fails because 8
// is not an octal digit.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTest,
    ::testing::Values(ParseCase{"Zero", "0", 10, true, 0, true, 0},
                      ParseCase{"Positive", "42", 10, true, 42, true, 42},
                      ParseCase{"Negative", "-1", 10, true, -1, true, -1},
                      ParseCase{"PlusSign", "+7", 10, true, 7, true, 7},
                      ParseCase{"BlanksAround", "  12 ", 10, true, 12, true, 12},
                      ParseCase{"TabAndNewline", "\t-3\n", 10, true, -3, true, -3},
                      ParseCase{"IntMax", "2147483647", 10, true, INT_MAX, true, INT_MAX},
                      ParseCase{"IntMin", "-2147483648", 10, true, INT_MIN, true, INT_MIN},
                      ParseCase{"AboveIntMax", "2147483648", 10, false, 0, true, 2147483648LL},   // too big for int only
                      ParseCase{"BelowIntMin", "-2147483649", 10, false, 0, true, -2147483649LL},
                      ParseCase{"LongMax", "9223372036854775807", 10, false, 0, true, LLONG_MAX},
                      ParseCase{"LongMin", "-9223372036854775808", 10, false, 0, true, LLONG_MIN},
                      ParseCase{"AboveLongMax", "9223372036854775808", 10, false, 0, false, 0},
                      ParseCase{"BelowLongMin", "-9223372036854775809", 10, false, 0, false, 0},
                      ParseCase{"FarTooLarge", "99999999999999999999999", 10, false, 0, false, 0},
                      ParseCase{"Empty", "", 10, false, 0, false, 0},
                      ParseCase{"BlanksOnly", "   ", 10, false, 0, false, 0},
                      ParseCase{"SignOnly", "-", 10, false, 0, false, 0},
                      ParseCase{"GarbageAfterDigits", "12abc", 10, false, 0, false, 0},
                      ParseCase{"Letters", "abc", 10, false, 0, false, 0},
                      ParseCase{"BlankInside", "1 2", 10, false, 0, false, 0},
                      ParseCase{"BlankAfterSign", "- 5", 10, false, 0, false, 0},
                      ParseCase{"Fraction", "1.5", 10, false, 0, false, 0},
                      ParseCase{"HexLower", "ff", 16, true, 255, true, 255},
                      ParseCase{"HexUpper", "FF", 16, true, 255, true, 255},
                      ParseCase{"Base36", "z", 36, true, 35, true, 35},
                      ParseCase{"DigitOutsideBase2", "102", 2, false, 0, false, 0},
                      ParseCase{"Base0Hex", "0x1A", 0, true, 26, true, 26},           // base 0: the prefix decides
                      ParseCase{"Base0NegativeHex", "-0x10", 0, true, -16, true, -16},
                      ParseCase{"Base0Octal", "017", 0, true, 15, true, 15},
                      ParseCase{"Base0BadOctal", "08", 0, false, 0, false, 0},
                      ParseCase{"Base0PrefixOnly", "0x", 0, false, 0, false, 0},
                      ParseCase{"Base0Decimal", "19", 0, true, 19, true, 19},
                      ParseCase{"Base1", "7", 1, false, 0, false, 0},               // invalid bases
                      ParseCase{"Base37", "7", 37, false, 0, false, 0}),
    CaseName());

// ---- UTF-16 -----------------------------------------------------------------------------

std::u16string utf16Of(const TStr& text)
{
    // The result goes into a std::u16string so that the expectations compare the text by content.
    return std::u16string(text.toUtf16LE());
}

TEST(TStrUtf16, RoundTripKeepsEveryCharacter)
{
    // The last sample holds U+FFFD, the character that also stands in for bad input, and the
    // noncharacter U+FFFF. Both are valid in UTF-8 and UTF-16 and must pass through unchanged.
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
        // The second check starts from the narrow form and comes back to it, so each conversion is
        // tested as the inverse of the other.
        EXPECT_EQ(TStr(text.toUtf16LE()), text);
    }
}

TEST(TStrUtf16, NarrowFormOfAstralCharacterIsFourBytes)
{
    TStr text(u"\U0001F600");
    EXPECT_EQ(text.str(), std::string("\xF0\x9F\x98\x80"));
    // length() counts bytes of the narrow form, not characters: this one character takes two
    // UTF-16 units and four UTF-8 bytes. Positions and counts given to left, mid and find are
    // therefore byte offsets too.
    EXPECT_EQ(text.length(), 4);
}

struct InvalidCase {
    const char* name;
    std::string bytes;
    std::u16string expected;
};

// PrintToString escapes bytes that do not print, so a failing case shows the invalid sequence
// instead of sending it raw to the terminal.
void PrintTo(const InvalidCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.bytes); }

class InvalidUtf8Test : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidUtf8Test, BecomesReplacementCharacters)
{
    const InvalidCase& c = GetParam();
    TStr text(c.bytes.data(), static_cast<int>(c.bytes.size()), 0);
    EXPECT_EQ(utf16Of(text), c.expected);
}

// Each rejected byte gives one U+FFFD, not each broken sequence: the three bytes of an encoded
// surrogate give three. Decoding resumes at the next byte, so the "a" after the cut sequence E2 82
// survives. The literals are split after "\xFF" and "\x82" because a hex escape would otherwise
// take the following letter as another digit.
INSTANTIATE_TEST_SUITE_P(
    Sequences, InvalidUtf8Test,
    ::testing::Values(InvalidCase{"NeverAStartByte", "a\xFF" "b", u"a\uFFFDb"},
                      InvalidCase{"LoneContinuationByte", "\x80", u"\uFFFD"},
                      InvalidCase{"CutAtTheEnd", "\xC3", u"\uFFFD"},
                      InvalidCase{"CutBeforeACharacter", "\xE2\x82" "a", u"\uFFFD\uFFFDa"},
                      InvalidCase{"Overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
                      InvalidCase{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                      InvalidCase{"BeyondU10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}),
    CaseName());

// UTF-16 at both ends of the high (D800-DBFF) and low (DC00-DFFF) surrogate
// ranges: each pair is one character of four UTF-8 bytes and converts back
// to the same pair; a surrogate alone, or a pair in the wrong order, has no
// UTF-8 form and becomes U+FFFD per unit.
struct SurrogateCase {
    const char* name;
    std::u16string units;
    std::string utf8;
    bool roundTrips;
};

void PrintTo(const SurrogateCase& c, std::ostream* out) { *out << c.name; }

class Utf16SurrogateTest : public ::testing::TestWithParam<SurrogateCase> {};

TEST_P(Utf16SurrogateTest, ConvertsToUtf8AndBack)
{
    const SurrogateCase& c = GetParam();
    const TStr text(c.units.c_str());
    EXPECT_EQ(::testing::PrintToString(c.utf8), ::testing::PrintToString(text.str()));
    if (c.roundTrips) {
        EXPECT_EQ(c.units, utf16Of(text));
    }
}

const char16_t kHighFirst = 0xD800, kHighLast = 0xDBFF, kLowFirst = 0xDC00, kLowLast = 0xDFFF;

INSTANTIATE_TEST_SUITE_P(
    BothEnds, Utf16SurrogateTest,
    ::testing::Values(
        SurrogateCase{"HighFirstLowFirst", {kHighFirst, kLowFirst}, "\xF0\x90\x80\x80", true},     // U+10000
        SurrogateCase{"HighFirstLowLast", {kHighFirst, kLowLast}, "\xF0\x90\x8F\xBF", true},       // U+103FF
        SurrogateCase{"HighLastLowFirst", {kHighLast, kLowFirst}, "\xF4\x8F\xB0\x80", true},       // U+10FC00
        SurrogateCase{"HighLastLowLast", {kHighLast, kLowLast}, "\xF4\x8F\xBF\xBF", true},         // U+10FFFF
        SurrogateCase{"LowFirstInText", {u'a', 0xD83D, kLowFirst, u'b'}, "a\xF0\x9F\x90\x80" "b", true},  // U+1F400
        SurrogateCase{"LoneHighFirst", {u'a', kHighFirst, u'b'}, "a\xEF\xBF\xBD" "b", false},
        SurrogateCase{"LoneHighLast", {u'a', kHighLast, u'b'}, "a\xEF\xBF\xBD" "b", false},
        SurrogateCase{"LoneLowFirst", {u'a', kLowFirst, u'b'}, "a\xEF\xBF\xBD" "b", false},
        SurrogateCase{"LoneLowLast", {u'a', kLowLast, u'b'}, "a\xEF\xBF\xBD" "b", false},
        SurrogateCase{"HighAtTheEnd", {u'a', kHighLast}, "a\xEF\xBF\xBD", false},
        SurrogateCase{"LowBeforeHigh", {kLowFirst, kHighFirst}, "\xEF\xBF\xBD\xEF\xBF\xBD", false}),
    CaseName());

// ---- construction, comparison ---------------------------------------------------------

TEST(TStrBytes, EmbeddedNulIsKept)
{
    const char bytes[] = {'a', '\0', 'b'};
    TStr text(bytes, 3, 0);
    EXPECT_EQ(text.length(), 3);
    EXPECT_EQ(text.str(), std::string(bytes, 3));
    EXPECT_STREQ(static_cast<const char*>(text), "a");   // the narrow form ends at the NUL
    // Equality looks past the NUL: the narrow forms of both texts read "a", yet the texts differ.
    EXPECT_NE(text, TStr("a"));
    // A length of -1 takes the C string up to its NUL, while a shorter length cuts it.
    EXPECT_EQ(TStr("abc", -1, 0), "abc");
    EXPECT_EQ(TStr("abcdef", 2, 0), "ab");
    // A bare nullptr would fit both pointer constructors, so the casts pick the one to test.
    // Either way a null pointer gives the empty text.
    EXPECT_EQ(TStr(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(TStr(static_cast<const char16_t*>(nullptr)), "");
}

TEST(TStrOrder, IsByteWiseAndServesAsMapKey)
{
    // Bytes above 0x7F sort after ASCII (unsigned comparison).
    EXPECT_TRUE(TStr("z") < TStr("\xC3\xA9"));
    EXPECT_TRUE(TStr("a") < TStr("ab"));
    // std::map requires a strict order: a key that compared less than itself would break lookup
    // and let duplicates in.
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
    // Keys sort as bytes, not as version numbers: "feature:10" comes before "feature:2" because
    // '1' is below '2', and the bare "feature" comes first as a prefix of both.
    EXPECT_EQ(keys, (std::vector<std::string>{"feature", "feature:10", "feature:2"}));
    EXPECT_EQ(byKey[TStr("feature")], 1);
}

// Each step changes one object and then looks at the other, which would reveal storage shared by
// mistake. The moved-from copy is not read again, so the test promises nothing about its content.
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
    // With a literal on the left the operator cannot be a member of TStr, so this form needs
    // checking apart from the chain above.
    EXPECT_EQ("x" + TStr("y"), "xy");
}

} // namespace
