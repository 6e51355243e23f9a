#include "markup_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__) && defined(__GNUC__)
#include <emmintrin.h>
#define TARN_SCAN_SSE2 1
#endif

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

bool startsWithByteOrderMark(const std::string& text)
{
    return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
           static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

// The length of the well-formed UTF-8 sequence that starts at `at` (a byte
// from 0x80 up); 0 when there is none: no overlong forms, no surrogates,
// nothing above U+10FFFF.
std::size_t utf8SequenceLength(const std::string& text, std::size_t at)
{
    const unsigned char c = static_cast<unsigned char>(text[at]);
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
        return 0;
    }
    if (text.size() - at < length) return 0;
    const unsigned char second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[at + k]);
        if (next < 0x80 || next > 0xBF) return 0;
    }
    return length;
}

// A declaration of the plain form: "<?xml", then any number of
// blank-separated name="value" pairs, then "?>". Returns the position after
// it, or npos when the declaration is of any other form. Every byte it steps
// over is ASCII.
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

// The classes of bytes, as bits: the stops of each skip of the scan. A byte
// may be of several.
enum ByteClass : std::uint16_t {
    // What the checks of the whole text look at: '<' (a declaration may
    // start there), NUL, and the bytes of UTF-8 sequences.
    WHOLE_TEXT = 1 << 0,
    TEXT_END = 1 << 1,          // '<' '&': text inside an element
    DOUBLE_QUOTED_END = 1 << 2, // '"' '&'
    SINGLE_QUOTED_END = 1 << 3, // '\'' '&'
    TAG_MARK = 1 << 4,          // '"' '\'' '=' '>' '/': what matters inside a start tag
    GREATER = 1 << 5,           // '>'
    SEMICOLON = 1 << 6,         // ';': the end of a character reference
    DASH = 1 << 7,              // '-': where a comment may end
    BRACKET = 1 << 8,           // ']': where CDATA may end
};

struct ByteClasses {
    std::uint16_t of[256];
};

constexpr ByteClasses makeByteClasses()
{
    ByteClasses classes{};
    classes.of[0] |= WHOLE_TEXT;
    for (int c = 0x80; c < 256; ++c) classes.of[c] |= WHOLE_TEXT;
    classes.of['<'] |= WHOLE_TEXT | TEXT_END;
    classes.of['&'] |= TEXT_END | DOUBLE_QUOTED_END | SINGLE_QUOTED_END;
    classes.of['"'] |= DOUBLE_QUOTED_END | TAG_MARK;
    classes.of['\''] |= SINGLE_QUOTED_END | TAG_MARK;
    classes.of['='] |= TAG_MARK;
    classes.of['>'] |= TAG_MARK | GREATER;
    classes.of['/'] |= TAG_MARK;
    classes.of[';'] |= SEMICOLON;
    classes.of['-'] |= DASH;
    classes.of[']'] |= BRACKET;
    return classes;
}

constexpr ByteClasses BYTE_CLASSES = makeByteClasses();

// The ASCII bytes from 1 to 127 of the classes `wanted`: at most the five
// marks of a start tag and '<'.
struct AsciiMembers {
    char bytes[8];
    int count;
};

constexpr AsciiMembers asciiMembersOf(std::uint16_t wanted)
{
    AsciiMembers members{{}, 0};
    for (int c = 1; c < 128; ++c)
        if ((BYTE_CLASSES.of[c] & wanted) && members.count < 8) members.bytes[members.count++] = static_cast<char>(c);
    return members;
}

// One pass over a text: the parser's tokens, and on the way the facts that
// the checks of the whole text need (a NUL byte, a declaration anywhere,
// bytes that are not UTF-8), so that no check reads the text a second time.
//
// Every skip goes through find(), which looks at each byte once and notes
// those of WHOLE_TEXT; the bytes stepped over otherwise are ASCII markup that
// the scan has matched. Where the walk stops early, the rest of the text is
// still read for the whole-text facts.
class Scanner {
public:
    explicit Scanner(const std::string& text)
        : mText(text), mBytes(reinterpret_cast<const unsigned char*>(text.c_str())), mSize(text.size())
    {
    }

    // The walk of the parser's tokens, then the whole-text checks.
    Scan run();

    bool holdsNul() const { return mNul; }

private:
    static constexpr std::size_t npos = std::string::npos;

    // The first position from `at` whose byte is of `stops`, noting the
    // bytes of WHOLE_TEXT on the way; the text's size when there is none.
    // The string's terminating NUL is of WHOLE_TEXT, so the loop needs no
    // bound of its own.
    template <std::uint16_t stops>
    std::size_t find(std::size_t at)
    {
        constexpr std::uint16_t wanted = stops | WHOLE_TEXT;
        for (;; ++at) {
            at = skipOthers<wanted>(at);
            if (at >= mSize) return mSize;
            const std::uint16_t found = BYTE_CLASSES.of[mBytes[at]];
            if (found & WHOLE_TEXT) note(at);
            if (found & stops) return at;
        }
    }

#ifdef TARN_SCAN_SSE2
    // The bytes of `block` that are NUL or one of the ASCII members of `wanted`.
    template <std::uint16_t wanted, std::size_t... member>
    static __m128i asciiHits(__m128i block, std::index_sequence<member...>)
    {
        constexpr AsciiMembers members = asciiMembersOf(wanted);
        __m128i hits = _mm_cmpeq_epi8(block, _mm_setzero_si128());
        ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8(members.bytes[member])))), ...);
        return hits;
    }
#endif

    // The first position from `at` whose byte is of `wanted`, which holds
    // WHOLE_TEXT: at the latest the string's terminating NUL.
    template <std::uint16_t wanted>
    std::size_t skipOthers(std::size_t at) const
    {
        // Stops often follow each other ("=\"", "\">"): the first byte alone
        // is cheaper to test than a block.
        if (BYTE_CLASSES.of[mBytes[at]] & wanted) return at;
#ifdef TARN_SCAN_SSE2
        // Sixteen bytes at a time while they last: the runs between the
        // stops of a store's text are mostly indentation and names.
        constexpr std::size_t count = static_cast<std::size_t>(asciiMembersOf(wanted).count);
        while (at + 16 <= mSize) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mBytes + at));
            const __m128i hits = asciiHits<wanted>(block, std::make_index_sequence<count>());
            // The sign bit of a byte is set from 0x80 up: those are of WHOLE_TEXT.
            const int mask = _mm_movemask_epi8(_mm_or_si128(hits, block));
            if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            at += 16;
        }
#endif
        while (!(BYTE_CLASSES.of[mBytes[at]] & wanted)) ++at;
        return at;
    }

    // Takes the byte at `at`, one of WHOLE_TEXT, into the whole-text facts.
    // Noting a byte twice changes nothing.
    void note(std::size_t at)
    {
        const unsigned char c = mBytes[at];
        if (c == '<') {
            if (mBytes[at + 1] == '?' && startsAtNoCase(mText, at, "<?xml")) mDeclaration = true;
        } else if (c == 0) {
            mNul = true;
        } else if (!mNotUtf8 && at >= mUtf8CheckedTo) {
            // Bytes are noted in the order of the text, so `at` is where the
            // next sequence starts: everything before it up to the last
            // sequence is ASCII.
            const std::size_t length = utf8SequenceLength(mText, at);
            if (length == 0)
                mNotUtf8 = true;
            else
                mUtf8CheckedTo = at + length;
        }
    }

    // Reads the text from `at` to its end for the whole-text facts only.
    void noteRest(std::size_t at) { find<0>(at); }

    std::size_t afterAmpersand(std::size_t at);
    std::size_t quotedValueEnd(std::size_t from, char quote);
    template <std::uint16_t first>
    std::size_t endOf(std::size_t from, const char* mark);
    std::size_t startTagEnd(std::size_t at, int& depth, Scan& scan);
    Scan walk();

    const std::string& mText;
    const unsigned char* mBytes;
    std::size_t mSize;
    bool mNul = false;
    bool mDeclaration = false;
    bool mNotUtf8 = false;
    std::size_t mUtf8CheckedTo = 0;
};

// The parser reads text and quoted values a character at a time, but a
// character reference as one: from its "&#" to the next ';', wherever that
// is, across quotes and markup. Returns where the parser goes on after the
// '&' at `at`: past that ';' when the characters before it, back to the last
// 'x' ("&#x", hexadecimal) or '#' (decimal), are digits of the base; npos
// where the parser fails on the reference; at + 1 after any other '&' (the
// named references are of fixed length and hold no markup).
std::size_t Scanner::afterAmpersand(std::size_t at)
{
    if (at + 2 >= mSize || mBytes[at + 1] != '#') return at + 1;
    const bool hex = mBytes[at + 2] == 'x';
    const std::size_t semicolon = find<SEMICOLON>(at + (hex ? 3 : 2));
    if (semicolon == mSize) return npos;
    for (std::size_t q = semicolon - 1; mBytes[q] != (hex ? 'x' : '#'); --q) {
        const unsigned char c = mBytes[q];
        const bool digit = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit) return npos;
    }
    return semicolon + 1;
}

// The quote that ends a quoted value whose text starts at `from`; npos when
// there is none or the parser fails first.
std::size_t Scanner::quotedValueEnd(std::size_t from, char quote)
{
    auto next = [this, quote](std::size_t at) {
        return quote == '"' ? find<DOUBLE_QUOTED_END>(at) : find<SINGLE_QUOTED_END>(at);
    };
    for (std::size_t k = next(from); k < mSize; k = next(k)) {
        if (mBytes[k] == static_cast<unsigned char>(quote)) return k;
        k = afterAmpersand(k);
        if (k == npos) return npos;
    }
    return npos;
}

// The position of the first `mark` at or after `from`, whose first byte is
// of the class `first`; npos when there is none.
template <std::uint16_t first>
std::size_t Scanner::endOf(std::size_t from, const char* mark)
{
    for (std::size_t k = find<first>(from); k < mSize; k = find<first>(k + 1))
        if (startsAt(mText, k, mark)) return k;
    return npos;
}

// A start tag from the '<' at `at`: it ends at the first '>' outside quoted
// values; "/>" makes it an empty element. Returns the position after it, or
// npos where the parser stops in it; `depth` is one more after an element
// that is not empty, and `scan` takes the tag's figures.
std::size_t Scanner::startTagEnd(std::size_t at, int& depth, Scan& scan)
{
    int equals = 0;
    bool empty = false;
    bool complete = false;
    std::size_t j;
    for (j = find<TAG_MARK>(at + 1); j < mSize; j = find<TAG_MARK>(j)) {
        const unsigned char d = mBytes[j];
        if (d == '"' || d == '\'') {
            const std::size_t close = quotedValueEnd(j + 1, static_cast<char>(d));
            if (close == npos) break;
            j = close + 1;
            continue;
        }
        if (d == '=') {
            ++equals;
        } else if (d == '>') {
            complete = true;
            break;
        } else if (d == '/' && mBytes[j + 1] == '>') {
            empty = true;
            complete = true;
            ++j;
            break;
        }
        ++j;
    }
    // The parser is one level deeper for any element it starts, an empty or
    // an unfinished one too.
    scan.attributes = std::max(scan.attributes, equals);
    scan.depth = std::max(scan.depth, depth + 1);
    if (!complete) return npos;
    if (!empty) ++depth;
    return j + 1;
}

Scan Scanner::walk()
{
    Scan scan;
    const std::size_t n = mSize;
    int depth = 0;
    std::size_t i = 0;
    if (startsWithByteOrderMark(mText)) {
        i = 3;
        mUtf8CheckedTo = 3;
    }
    while (i < n) {
        const unsigned char c = mBytes[i];
        if (c != '<') {
            // Inside an element this is text, which runs to the next '<'
            // outside character references.
            if (depth > 0) {
                const std::size_t from = i;
                i = c == '&' ? afterAmpersand(i) : find<TEXT_END>(i);
                if (i == npos) {
                    noteRest(from);
                    break;
                }
                continue;
            }
            // Outside every element the parser ends the document here without
            // an error, and whatever follows would be lost.
            if (!isAsciiBlank(c) && c != '\v' && c != '\f') {
                noteRest(i);
                scan.refused = true;
                return scan;
            }
            ++i;
            continue;
        }
        const char next = i + 1 < n ? mText[i + 1] : '\0';
        std::size_t end = npos;
        // The tokens of a store's text first: start and end tags.
        if (i + 1 < n && isNameStart(static_cast<unsigned char>(next))) {
            end = startTagEnd(i, depth, scan);
        } else if (next == '/' && depth > 0) {
            // Inside an element an end tag closes it, up to its '>' (the
            // parser fails on a wrong name or anything but blanks before the
            // '>'). At the top level the parser takes it as an unknown node,
            // handled below.
            --depth;
            end = find<GREATER>(i + 2);
            end = end < n ? end + 1 : npos;
        } else if (next == '?' && startsAtNoCase(mText, i, "<?xml")) {
            // The skips do not note a '<' where a token starts; a
            // declaration is all that noting it would find.
            mDeclaration = true;
            end = plainDeclarationEnd(mText, i);
            if (end == npos) {
                noteRest(i);
                scan.refused = true;
                return scan;
            }
        } else if (next == '!' && startsAt(mText, i, "<!--")) {
            end = endOf<DASH>(i + 4, "-->");
            if (end != npos) end += 3;
        } else if (next == '!' && startsAt(mText, i, "<![CDATA[")) {
            end = endOf<BRACKET>(i + 9, "]]>");
            if (end != npos) end += 3;
        } else {
            // Any other "<!", "<?" or '<' node, and an end tag at the top
            // level: the parser reads it up to the first '>'.
            end = find<GREATER>(i + 1);
            end = end < n ? end + 1 : npos;
        }
        if (end == npos) {
            // The parser stops here: past this point nothing is parsed.
            noteRest(i);
            break;
        }
        i = end;
    }
    return scan;
}

Scan Scanner::run()
{
    const Scan scan = walk();
    if ((startsWithByteOrderMark(mText) || mDeclaration) && mNotUtf8) {
        Scan refused;
        refused.refused = true;
        return refused;
    }
    return scan;
}

} // namespace

Scan scanText(const std::string& text)
{
    return Scanner(text).run();
}

tarnCASCADESTATUS checkLimits(const std::string& text)
{
    Scanner scanner(text);
    const Scan scan = scanner.run();
    if (scanner.holdsNul() || scan.refused || scan.depth > MAX_NESTING_DEPTH ||
        scan.attributes > MAX_ATTRIBUTES_PER_ELEMENT)
        return CASCADE_PARSE_ERROR;
    return CASCADE_SUCCESS;
}

} // namespace markup
} // namespace tarn
