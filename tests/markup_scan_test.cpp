// The markup scan before the parser: texts within and beyond its bounds, the
// texts it refuses, the figures of start tags, that a text's place in memory
// changes nothing, and that its depth never falls short of the parser's.
#include "markup_scan.h"

#include "cascade_document.h"
#include "support/markup_text.h"

#include <gtest/gtest.h>

#include <tinyxml.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using tarn::test::nested;

namespace {

std::string repeated(const std::string& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// A store's text as the document prints it: `users` users, each with a
// borrow and two checkouts.
std::string storeText(int users)
{
    std::string text = "<USERS>\n";
    for (int u = 0; u < users; ++u) {
        text += "    <USER ID=\"user" + std::to_string(u) + "\">\n        <BORROWLICENSES>\n";
        text += "            <BORROWLICENSE FEATURE=\"cad\">\n                <DATE>1893456000</DATE>\n";
        text += "            </BORROWLICENSE>\n        </BORROWLICENSES>\n        <CHECKOUTLICENSES>\n";
        for (int c = 0; c < 2; ++c) {
            text += "            <CHECKOUTLICENSE FEATURE=\"solver" + std::to_string(c) + ":2.0\">\n";
            text += "                <PID>4711;4712</PID>\n                <REFCOUNT>2</REFCOUNT>\n";
            text += "            </CHECKOUTLICENSE>\n";
        }
        text += "        </CHECKOUTLICENSES>\n    </USER>\n";
    }
    return text + "</USERS>\n";
}

// The depth of element nesting in a parsed tree; the parser links what it
// read also when it stops at an error, so this is how deep it recursed.
int treeDepth(const TiXmlNode* node)
{
    int deepest = 0;
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling())
        deepest = std::max(deepest, treeDepth(child));
    return deepest + (node->ToElement() ? 1 : 0);
}

} // namespace

TEST(MarkupLimits, TextsWithinAndBeyondTheParsersLimits)
{
    const std::string deepest = nested(tarn::markup::MAX_NESTING_DEPTH);
    const std::string tooDeep = nested(tarn::markup::MAX_NESTING_DEPTH + 1);
    auto attributes = [](int count) {
        std::string tag = "<USERS";
        for (int i = 0; i < count; ++i) tag += " a" + std::to_string(i) + "=\"v\"";
        return tag + " />";
    };
    struct Case {
        const char* name;
        std::string text;
        tarnCASCADESTATUS expected;
    };
    const Case cases[] = {
        {"as deep as allowed", deepest, CASCADE_SUCCESS},
        {"one level deeper", tooDeep, CASCADE_PARSE_ERROR},
        {"empty elements do not nest", "<a>" + repeated("<b />", 500) + "</a>", CASCADE_SUCCESS},
        {"siblings do not nest", "<a>" + repeated("<b></b>", 500) + "</a>", CASCADE_SUCCESS},
        // Each of these hides a '>', "/>" or an end tag where the parser does
        // not see one, inside a root so that nothing is left outside it.
        {"end tags in quoted values", "<r>" + nested(64, "<a x=\"</a>\">") + "</r>", CASCADE_PARSE_ERROR},
        {"empty-tag marks in quoted values", "<r>" + nested(64, "<a x='/>'>") + "</r>", CASCADE_PARSE_ERROR},
        {"'>' in quoted values", "<r>" + nested(64, "<a x=\"></a>\">") + "</r>", CASCADE_PARSE_ERROR},
        {"end tags in comments", "<r>" + nested(64, "<a><!-- </a> -->") + "</r>", CASCADE_PARSE_ERROR},
        {"end tags in CDATA", "<r>" + nested(64, "<a><![CDATA[</a>]]>") + "</r>", CASCADE_PARSE_ERROR},
        {"end tags in other nodes", "<r>" + nested(64, "<a><!X </a>") + "</r>", CASCADE_PARSE_ERROR},
        // The parser reads a character reference from "&#" to the next ';',
        // wherever that is, across end tags and quotes.
        {"end tags in hexadecimal references", "<r>" + nested(64, "<a>&#x</a>&#x0;") + "</r>", CASCADE_PARSE_ERROR},
        {"end tags in decimal references", "<r>" + nested(64, "<a>&#</a>&#0;") + "</r>", CASCADE_PARSE_ERROR},
        {"a value ended by a reference", "<r x=\"&#x\"&#x0;\">" + nested(64) + "</r>", CASCADE_PARSE_ERROR},
        {"references within the bound", "<r x=\"&#x41;&#66;\">" + nested(63, "<a>&#x</a>&#x0;") + "</r>",
         CASCADE_SUCCESS},
        {"attributes up to the bound", attributes(tarn::markup::MAX_ATTRIBUTES_PER_ELEMENT), CASCADE_SUCCESS},
        {"one attribute more", attributes(tarn::markup::MAX_ATTRIBUTES_PER_ELEMENT + 1), CASCADE_PARSE_ERROR},
        {"plain declaration", "<?xml version=\"1.0\" encoding='UTF-8' standalone=\"yes\" ?><USERS />", CASCADE_SUCCESS},
        {"declaration with a quoted '>'", "<?xml version=\"1>0\"?><USERS />", CASCADE_PARSE_ERROR},
        {"declaration-like instruction", "<?xml-stylesheet href=\"s\"?><USERS />", CASCADE_PARSE_ERROR},
        {"other processing instruction", "<?tool mode=\"x\"?><USERS />", CASCADE_SUCCESS},
        {"document type", "<!DOCTYPE USERS><USERS />", CASCADE_SUCCESS},
        {"bytes that are not UTF-8, no declaration", "<USERS><USER ID=\"caf\xE9\" /></USERS>", CASCADE_SUCCESS},
        {"bytes that are not UTF-8 after a declaration", "<?xml version=\"1.0\"?><a>\xC3</a><b /></a>",
         CASCADE_PARSE_ERROR},
        {"UTF-8 after a declaration", "<?xml version=\"1.0\"?><USERS ID=\"caf\xC3\xA9\" />", CASCADE_SUCCESS},
        {"byte order mark and UTF-8", "\xEF\xBB\xBF<USERS ID=\"\xE2\x82\xAC\" />", CASCADE_SUCCESS},
        {"byte order mark and not UTF-8", "\xEF\xBB\xBF<USERS ID=\"\xE2\x82\" />", CASCADE_PARSE_ERROR},
        {"blanks around the root", "\n  <USERS />\n\n", CASCADE_SUCCESS},
        {"text outside the root", "<USERS />x", CASCADE_PARSE_ERROR},
        {"a NUL byte", std::string("<USERS>\0</USERS>", 16), CASCADE_PARSE_ERROR},
        // The checks of the whole text still see what lies past the point where
        // the parser stops (here at a reference it cannot read).
        {"a NUL byte past where the parser stops", std::string("<USERS>&#xZ;\0</USERS>", 21), CASCADE_PARSE_ERROR},
        {"bytes that are not UTF-8 past where the parser stops", "<?xml version=\"1.0\"?><USERS>&#xZ;\xC3</USERS>",
         CASCADE_PARSE_ERROR},
        {"a declaration past where the parser stops", "<USERS>\xC3&#xZ;<?xml version=\"1.0\"?></USERS>",
         CASCADE_PARSE_ERROR},
        {"a declaration in a comment", "<USERS ID=\"caf\xE9\"><!-- <?XML version='1.0'?> --></USERS>",
         CASCADE_PARSE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, tarn::markup::checkLimits(c.text));
        CascadeDocument document;
        const tarnCASCADESTATUS parsed = document.parse(c.text);
        if (c.expected != CASCADE_SUCCESS) {
            EXPECT_EQ(CASCADE_PARSE_ERROR, parsed);
        }
    }
}

TEST(MarkupLimits, TheScanNeverUnderstatesHowDeepTheParserGoes)
{
    // Random texts from pieces that the parser and the scan could read
    // differently: quotes, comments, CDATA, declarations, instructions, bytes
    // that start UTF-8 sequences, byte order marks, end tags in odd places.
    const std::vector<std::string> pieces = {
        "<a>", "<a>", "<a>", "</a>", "<b x=\"1\">", "</b>", "<c/>", "<d y='>'>", "</d>", "\"", "'", "<!--", "-->",
        "<![CDATA[", "]]>", "<?xml version=\"1.0\"?>", "<?xml ", "?>", "<?pi ", ">", "<", "/>", "</", "=", " ",
        "text", "\xC3", "\xA9", "\xEF\xBB\xBF", "\xE2\x82\xAC", "&#x41;", "&amp;", "<!DOCTYPE x>", "<e z=\"</a>\">",
        "</e>", "\n", "<f g=h>", "<f g=h/>", "<g h=\"/>\">", "<g h='></g>'>", "</g>", "&#x", "&#", "0;"};
    std::mt19937 random(20240611u);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 40);
    int checked = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = (round % 7 == 0) ? "\xEF\xBB\xBF" : "";
        for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
        const tarn::markup::Scan scan = tarn::markup::scanText(text);
        if (scan.refused) continue;
        TiXmlDocument parsed;
        parsed.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
        ASSERT_GE(scan.depth, treeDepth(&parsed)) << text;
        ++checked;
    }
    EXPECT_GT(checked, 1000) << "the generator should give mostly texts the scan accepts";
}

TEST(MarkupLimits, TheFiguresOfStartTags)
{
    // A tag ends at its first '>' outside quoted values and is empty when a
    // '/' comes just before it; only the '=' signs outside values count.
    struct Case {
        const char* name;
        const char* text;
        int depth;
        int attributes;
    };
    const Case cases[] = {
        {"an empty root", "<a x=\"1\"/>", 1, 1},
        {"empty elements with values", "<r><a x=\"1\"/><a x='2' y=\"3\"/></r>", 2, 2},
        {"empty elements without values", "<r><a/><b /></r>", 2, 0},
        {"a '/' in a value", "<r><a x=\"/\"><b/></a></r>", 3, 1},
        {"a blank between '/' and '>'", "<r><a x=\"1\"/ ><b/></a></r>", 3, 1},
        {"a '>' in a value", "<r><a x=\"a>b\"/></r>", 2, 1},
        {"blanks around '=', a value without quotes", "<r><a x = \"1\" y=z/></r>", 2, 2},
        {"values without a blank between", "<r><a x=\"1\"y='2'></a></r>", 2, 2},
        {"references to quotes in values", "<r><a x=\"&#x22;\" y='&#39;'/></r>", 2, 2},
        {"quotes of the other kind in values", "<r><a x='\"' y=\"'\"/></r>", 2, 2},
        {"'=' in text", "<r><a x=\"1\">=</a></r>", 2, 1},
        {"'#' and '?' in a value and in text", "<r><a x=\"#?\">?#</a></r>", 2, 1},
        {"'=' before '/>'", "<r><a x=/></r>", 2, 1},
        {"'=' before '>'", "<r><a x=><b/></a></r>", 3, 1},
        {"two '=' signs", "<r><a x=='1'/></r>", 2, 2},
        {"'=' right after a value", "<r><a x=\"1\"=><b/></a></r>", 3, 2},
        {"'/' before '='", "<r><a/=></a></r>", 2, 1},
        {"a tag cut after its value", "<r><a x=\"1\"", 2, 1},
        {"a value cut", "<r><a x=\"1>", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tarn::markup::Scan scan = tarn::markup::scanText(c.text);
        EXPECT_EQ(c.depth, scan.depth);
        EXPECT_EQ(c.attributes, scan.attributes);
        EXPECT_FALSE(scan.refused);
    }
}

TEST(MarkupLimits, BlanksBeforeATextChangeNothing)
{
    // The scan reads a text in blocks of bytes; blanks before the root move
    // every byte to another place in its block, and a text's end into a
    // block of its own, without changing what the parser reads.
    const std::string texts[] = {
        storeText(3),
        "<r><a x=\"a>b\"/><a x='\"' y=\"'\"/><a x=\"1\"/ ><b/></a></r>",
        "<?xml version=\"1.0\"?><USERS ID=\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\" />",
        "<?xml version=\"1.0\"?><USERS ID=\"caf\xC3\" />",
        "<USERS ID=\"caf\xE9\"><!-- <?XML version='1.0'?> --></USERS>",
        "<r>" + nested(64, "<a>&#x</a>&#x0;") + "</r>",
        "<r><![CDATA[</r>]]><!-- </r> --><!X </r>></r>",
        std::string("<USERS>&#xZ;\0</USERS>", 21),
        "<USERS>\xC3&#xZ;<?xml version=\"1.0\"?></USERS>",
        "<USERS />x",
    };
    for (const std::string& text : texts) {
        const tarn::markup::Scan unmoved = tarn::markup::scanText(text);
        const tarnCASCADESTATUS verdict = tarn::markup::checkLimits(text);
        for (int blanks = 1; blanks < 130; ++blanks) {
            SCOPED_TRACE(text.substr(0, 60) + " after " + std::to_string(blanks) + " blanks");
            const std::string moved = std::string(static_cast<std::size_t>(blanks), ' ') + text;
            const tarn::markup::Scan scan = tarn::markup::scanText(moved);
            ASSERT_EQ(unmoved.depth, scan.depth);
            ASSERT_EQ(unmoved.attributes, scan.attributes);
            ASSERT_EQ(unmoved.refused, scan.refused);
            ASSERT_EQ(verdict, tarn::markup::checkLimits(moved));
        }
    }
}

TEST(MarkupLimits, EveryCutOfAStoreTextIsScannedAsDeepAsTheParserGoes)
{
    // Each cut ends the text at another byte of a tag, a value or the
    // indentation, and at every place in the scan's last block. No cut goes
    // deeper than the whole text, whose elements nest 5 levels deep.
    const std::string text = storeText(2);
    const tarn::markup::Scan whole = tarn::markup::scanText(text);
    EXPECT_EQ(5, whole.depth);
    EXPECT_EQ(1, whole.attributes);
    EXPECT_EQ(CASCADE_SUCCESS, tarn::markup::checkLimits(text));
    for (std::size_t length = 0; length < text.size(); ++length) {
        const std::string cut = text.substr(0, length);
        const tarn::markup::Scan scan = tarn::markup::scanText(cut);
        ASSERT_FALSE(scan.refused) << cut;
        ASSERT_LE(scan.depth, whole.depth) << cut;
        TiXmlDocument parsed;
        parsed.Parse(cut.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
        ASSERT_GE(scan.depth, treeDepth(&parsed)) << cut;
    }
}

// Where an account's element stands in a text of the plain form, and the
// texts that are not of it: each refusal of the plain form's list, and a text
// just beside it that is taken.
TEST(AccountSpan, TheAccountsElementInATextOfThePlainFormAndNoneElsewhere)
{
    const std::string account = "<USER ID=\"user1\">\n        <BORROWLICENSES />\n    </USER>";
    const std::string plain = "<USERS>\n    <USER ID=\"user0\" />\n    " + account + "\n</USERS>\n";
    const tarn::markup::AccountSpan span = tarn::markup::spanOfAccount(plain, "user1");
    ASSERT_TRUE(span.plain);
    EXPECT_EQ(account, plain.substr(span.begin, span.end - span.begin));
    EXPECT_EQ("</USERS>\n", plain.substr(span.rootEndTag));
    EXPECT_EQ("<USERS>", plain.substr(span.rootStart, span.rootTagEnd - span.rootStart));
    const tarn::markup::AccountSpan absent = tarn::markup::spanOfAccount(plain, "nobody");
    ASSERT_TRUE(absent.plain);
    EXPECT_EQ(tarn::markup::AccountSpan::NONE, absent.begin);
    EXPECT_EQ(tarn::markup::AccountSpan::NONE, tarn::markup::spanOfAccount(plain, "").begin);

    struct Case {
        const char* name;
        std::string text;
        bool plain;
    };
    const std::string deepest = nested(tarn::markup::MAX_NESTING_DEPTH - 1);
    const Case cases[] = {
        {"a byte order mark", "\xEF\xBB\xBF" + plain, false},
        {"a declaration", "<?xml version=\"1.0\"?>\n" + plain, false},
        {"a comment", "<USERS><!-- c --></USERS>", false},
        {"CDATA", "<USERS><U><![CDATA[x]]></U></USERS>", false},
        {"a '<' that starts no tag", "<USERS><U>< x</U></USERS>", false},
        {"a NUL byte", std::string("<USERS><U>a\0b</U></USERS>", 25), false},
        {"text after the root", plain + "x", false},
        {"a second root", plain + "<USERS />", false},
        {"blanks after the root", plain + " \t\r\n", true},
        {"an empty root", "<USERS />", false},
        {"text among the root's children", "<USERS>x<U /></USERS>", false},
        {"text deeper down", "<USERS><U>x</U></USERS>", true},
        {"a name that is not ASCII", "<USERS><\xC3\xA9 /></USERS>", false},
        {"an end tag of another name", "<USERS><U></V></USERS>", false},
        {"an end tag with blanks", "<USERS><U></U ></USERS>", true},
        {"an attribute without a blank before it", "<USERS><U a=\"1\"b=\"2\" /></USERS>", false},
        {"an unquoted value", "<USERS><U a=1 /></USERS>", false},
        {"a value in single quotes", "<USERS><U a='1\"' /></USERS>", true},
        {"an attribute twice", "<USERS><U a=\"1\" a=\"2\" /></USERS>", false},
        {"a '<' in a value", "<USERS><U a=\"<\" /></USERS>", false},
        {"17 attributes", "<USERS><U" + [] {
             std::string attributes;
             for (int k = 0; k < 17; ++k) attributes += " a" + std::to_string(k) + "=\"1\"";
             return attributes;
         }() + " /></USERS>", false},
        {"a character reference", "<USERS><U>&#65;</U></USERS>", false},
        {"a named entity", "<USERS><U a=\"&amp;\">&lt;</U></USERS>", true},
        {"an '&' in an ID", "<USERS><U ID=\"a&amp;b\" /></USERS>", false},
        {"the account twice", "<USERS><U ID=\"me\" /><U ID=\"me\" /></USERS>", false},
        {"the account once, another twice", "<USERS><U ID=\"me\" /><U ID=\"x\" /><U ID=\"x\" /></USERS>", true},
        {"as deep as taken", "<USERS>" + deepest + "</USERS>", true},
        {"a level deeper", "<USERS><U>" + deepest + "</U></USERS>", false},
        {"an unfinished text", plain.substr(0, plain.size() / 2), false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(each.plain, tarn::markup::spanOfAccount(each.text, "me").plain);
        // A text of the plain form is one the scan lets through and the parser reads.
        if (each.plain) {
            EXPECT_EQ(CASCADE_SUCCESS, tarn::markup::checkLimits(each.text));
            TiXmlDocument document;
            document.Parse(each.text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
            EXPECT_FALSE(document.Error());
        }
    }
}
