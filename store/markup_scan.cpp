#include "markup_scan.h"

#include <algorithm>
#include <cstring>

namespace tarn {
namespace markup {

namespace {

// The parser recurses once per element level and stops at the first error, so
// the scan needs to follow its tokenising exactly only up to the point where
// the parser would fail: past that point nothing more is parsed. Where the two
// could disagree about what is markup (a declaration's quoted values, bytes
// that the parser reads as the head of a UTF-8 sequence), the text is refused
// instead of guessed at.

bool isAsciiBlank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The parser's test for the first character of a name: a letter, '_', or any
// byte from 127 up.
bool isNameStart(unsigned char c)
{
    return c >= 127 || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The characters that matter inside a start tag: quotes, '=', '>' and '/'.
bool isTagMark(unsigned char c)
{
    return c == '"' || c == '\'' || c == '=' || c == '>' || c == '/';
}

// The characters of a declaration's names and values in the plain form.
bool isPlainChar(unsigned char c)
{
    return c == '_' || c == '-' || c == '.' || c == ':' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
           (c >= 'a' && c <= 'z');
}

bool startsAt(const std::string& text, std::size_t at, const char* prefix)
{
    return text.compare(at, std::strlen(prefix), prefix) == 0;
}

bool startsAtNoCase(const std::string& text, std::size_t at, const char* prefix)
{
    const std::size_t length = std::strlen(prefix);
    if (text.size() - at < length) return false;
    for (std::size_t k = 0; k < length; ++k) {
        unsigned char a = static_cast<unsigned char>(text[at + k]);
        unsigned char b = static_cast<unsigned char>(prefix[k]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// The parser reads text and quoted values a character at a time, but a
// character reference as one: from its "&#" to the next ';', wherever that
// is, across quotes and markup. Returns where the parser goes on after the
// '&' at `at`: past that ';' when the characters before it, back to the last
// 'x' ("&#x", hexadecimal) or '#' (decimal), are digits of the base; npos
// where the parser fails on the reference; at + 1 after any other '&' (the
// named references are of fixed length and hold no markup).
std::size_t afterAmpersand(const std::string& text, std::size_t at)
{
    if (at + 2 >= text.size() || text[at + 1] != '#') return at + 1;
    const bool hex = text[at + 2] == 'x';
    const std::size_t semicolon = text.find(';', at + (hex ? 3 : 2));
    if (semicolon == std::string::npos) return std::string::npos;
    for (std::size_t q = semicolon - 1; text[q] != (hex ? 'x' : '#'); --q) {
        const unsigned char c = static_cast<unsigned char>(text[q]);
        const bool digit = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit) return std::string::npos;
    }
    return semicolon + 1;
}

// The quote that ends a quoted value whose text starts at `from`; npos when
// there is none or the parser fails first.
std::size_t quotedValueEnd(const std::string& text, std::size_t from, char quote)
{
    const char stops[] = {quote, '&', '\0'};
    for (std::size_t k = text.find_first_of(stops, from); k != std::string::npos; k = text.find_first_of(stops, k)) {
        if (text[k] == quote) return k;
        k = afterAmpersand(text, k);
        if (k == std::string::npos) return std::string::npos;
    }
    return std::string::npos;
}

bool startsWithByteOrderMark(const std::string& text)
{
    return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
           static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

bool containsDeclaration(const std::string& text)
{
    for (std::size_t i = text.find("<?"); i != std::string::npos; i = text.find("<?", i + 2))
        if (startsAtNoCase(text, i, "<?xml")) return true;
    return false;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const std::string& text)
{
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;   // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (n - i < length) return false;
        const unsigned char second = static_cast<unsigned char>(text[i + 1]);
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

// A declaration of the plain form: "<?xml", then any number of
// blank-separated name="value" pairs, then "?>". Returns the position after
// it, or npos when the declaration is of any other form.
std::size_t plainDeclarationEnd(const std::string& text, std::size_t at)
{
    const std::size_t n = text.size();
    std::size_t j = at + 5;
    for (;;) {
        const std::size_t blankStart = j;
        while (j < n && isAsciiBlank(static_cast<unsigned char>(text[j]))) ++j;
        if (startsAt(text, j, "?>")) return j + 2;
        if (j == blankStart || j >= n) return std::string::npos;
        const unsigned char first = static_cast<unsigned char>(text[j]);
        if (!(first == '_' || (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')))
            return std::string::npos;
        while (j < n && isPlainChar(static_cast<unsigned char>(text[j]))) ++j;
        while (j < n && isAsciiBlank(static_cast<unsigned char>(text[j]))) ++j;
        if (j >= n || text[j] != '=') return std::string::npos;
        ++j;
        while (j < n && isAsciiBlank(static_cast<unsigned char>(text[j]))) ++j;
        if (j >= n || (text[j] != '"' && text[j] != '\'')) return std::string::npos;
        const char quote = text[j++];
        while (j < n && isPlainChar(static_cast<unsigned char>(text[j]))) ++j;
        if (j >= n || text[j] != quote) return std::string::npos;
        ++j;
    }
}

} // namespace

Scan scanText(const std::string& text)
{
    Scan scan;
    const std::size_t n = text.size();
    if ((startsWithByteOrderMark(text) || containsDeclaration(text)) && !isValidUtf8(text)) {
        scan.refused = true;
        return scan;
    }

    int depth = 0;
    std::size_t i = startsWithByteOrderMark(text) ? 3 : 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '<') {
            // Inside an element this is text, which runs to the next '<'
            // outside character references.
            if (depth > 0) {
                i = c == '&' ? afterAmpersand(text, i) : text.find_first_of("<&", i);
                if (i == std::string::npos) break;
                continue;
            }
            // Outside every element the parser ends the document here without
            // an error, and whatever follows would be lost.
            if (!isAsciiBlank(c) && c != '\v' && c != '\f') {
                scan.refused = true;
                return scan;
            }
            ++i;
            continue;
        }
        const char next = i + 1 < n ? text[i + 1] : '\0';
        if (next == '?' && startsAtNoCase(text, i, "<?xml")) {
            const std::size_t end = plainDeclarationEnd(text, i);
            if (end == std::string::npos) {
                scan.refused = true;
                return scan;
            }
            i = end;
        } else if (next == '!' && startsAt(text, i, "<!--")) {
            const std::size_t end = text.find("-->", i + 4);
            if (end == std::string::npos) break;
            i = end + 3;
        } else if (next == '!' && startsAt(text, i, "<![CDATA[")) {
            const std::size_t end = text.find("]]>", i + 9);
            if (end == std::string::npos) break;
            i = end + 3;
        } else if (next == '/' && depth > 0) {
            // Inside an element an end tag closes it, up to its '>' (the
            // parser fails on a wrong name or anything but blanks before the
            // '>'). At the top level the parser takes it as an unknown node,
            // handled below.
            --depth;
            const std::size_t end = text.find('>', i + 2);
            if (end == std::string::npos) break;
            i = end + 1;
        } else if (i + 1 < n && isNameStart(static_cast<unsigned char>(next))) {
            // A start tag: it ends at the first '>' outside quoted values;
            // "/>" makes it an empty element.
            int equals = 0;
            bool empty = false;
            std::size_t j = i + 1;
            bool complete = false;
            while (j < n) {
                const char d = text[j];
                if (!isTagMark(static_cast<unsigned char>(d))) {
                    ++j;
                    continue;
                }
                if (d == '"' || d == '\'') {
                    const std::size_t close = quotedValueEnd(text, j + 1, d);
                    if (close == std::string::npos) break;
                    j = close + 1;
                    continue;
                }
                if (d == '=') {
                    ++equals;
                } else if (d == '>') {
                    complete = true;
                    break;
                } else if (d == '/' && j + 1 < n && text[j + 1] == '>') {
                    empty = true;
                    complete = true;
                    ++j;
                    break;
                }
                ++j;
            }
            // The parser is one level deeper for any element it starts, an
            // empty or an unfinished one too.
            scan.attributes = std::max(scan.attributes, equals);
            scan.depth = std::max(scan.depth, depth + 1);
            if (!complete) break;
            if (!empty) ++depth;
            i = j + 1;
        } else {
            // Any other "<!", "<?" or '<' node, and an end tag at the top
            // level: the parser reads it up to the first '>'.
            const std::size_t end = text.find('>', i + 1);
            if (end == std::string::npos) break;
            i = end + 1;
        }
    }
    return scan;
}

tarnCASCADESTATUS checkLimits(const std::string& text)
{
    if (text.find('\0') != std::string::npos) return CASCADE_PARSE_ERROR;
    const Scan scan = scanText(text);
    if (scan.refused || scan.depth > MAX_NESTING_DEPTH || scan.attributes > MAX_ATTRIBUTES_PER_ELEMENT)
        return CASCADE_PARSE_ERROR;
    return CASCADE_SUCCESS;
}

} // namespace markup
} // namespace tarn
