// The markup scan before the parser: texts within and beyond its bounds, the
// texts it refuses, and that its depth never falls short of the parser's.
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
