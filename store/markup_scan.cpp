#include "markup_scan.h"

#include "document_names.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__) && defined(__GNUC__)
#include <emmintrin.h>
#define TARN_SCAN_SSE2 1
#endif

// The scan's steps are small and called at every stop: inlined into the
// walk, its figures stay in registers.
#if defined(__GNUC__)
#define TARN_SCAN_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define TARN_SCAN_INLINE __forceinline
#else
#define TARN_SCAN_INLINE inline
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
constexpr bool isNameStart(unsigned char c)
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
    TAG_MARK = 1 << 4,          // '"' '\'' '=' '>': what matters inside a start tag
    GREATER = 1 << 5,           // '>'
    SEMICOLON = 1 << 6,         // ';': the end of a character reference
    DASH = 1 << 7,              // '-': where a comment may end
    BRACKET = 1 << 8,           // ']': where CDATA may end
    // The bytes that a block's marks set (Scanner::markBlock): every byte of
    // WHOLE_TEXT and of the classes above that a store's text stops at all
    // the time, and '#' and '?', which the SSE2 form cannot tell apart from
    // them at no cost.
    MARKED = 1 << 9,
    NAME_START = 1 << 10,       // the bytes that isNameStart() takes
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
    classes.of[';'] |= SEMICOLON;
    classes.of['-'] |= DASH;
    classes.of[']'] |= BRACKET;
    for (int c = 0; c < 256; ++c)
        if (classes.of[c] & (WHOLE_TEXT | TEXT_END | DOUBLE_QUOTED_END | SINGLE_QUOTED_END | TAG_MARK | GREATER))
            classes.of[c] |= MARKED;
    classes.of['#'] |= MARKED;
    classes.of['?'] |= MARKED;
    for (int c = 0; c < 256; ++c)
        if (isNameStart(static_cast<unsigned char>(c))) classes.of[c] |= NAME_START;
    return classes;
}

constexpr ByteClasses BYTE_CLASSES = makeByteClasses();

// Whether every byte of the classes `wanted` is MARKED, so that a skip to
// them can walk a block's marks.
constexpr bool allMarked(std::uint16_t wanted)
{
    for (int c = 0; c < 256; ++c)
        if ((BYTE_CLASSES.of[c] & wanted) && !(BYTE_CLASSES.of[c] & MARKED)) return false;
    return true;
}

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

// The position of the lowest set bit of `bits`, which is not 0.
inline std::size_t lowestBit(std::uint64_t bits)
{
#if defined(__GNUC__)
    return static_cast<unsigned>(__builtin_ctzll(bits));
#else
    std::size_t at = 0;
    while (!(bits & 1)) {
        bits >>= 1;
        ++at;
    }
    return at;
#endif
}

// One pass over a text: the parser's tokens, and on the way the facts that
// the checks of the whole text need (a NUL byte, a declaration anywhere,
// bytes that are not UTF-8), so that no check reads the text a second time.
//
// Every skip goes through find(), which looks at each byte once and notes
// those of WHOLE_TEXT; the bytes stepped over otherwise are ASCII markup that
// the scan has matched. Where the walk stops early, the rest of the text is
// still read for the whole-text facts.
//
// A store's text has a stop every few bytes (tags, quotes, '=', the
// indentation's end), so the cost of a stop counts more than that of a byte.
// The skips to the common stops therefore classify the text a block of
// BLOCK bytes at a time into one mask of its MARKED bytes and walk the set
// bits: a stop costs a shift, a bit search and a table lookup, and each
// block is classified once for all the skips that pass through it.
class Scanner {
public:
    explicit Scanner(const std::string& text)
        : mText(text), mBytes(reinterpret_cast<const unsigned char*>(text.c_str())), mSize(text.size())
    {
        markBlock(0);
    }

    // The walk of the parser's tokens, then the whole-text checks.
    Scan run();

    bool holdsNul() const { return mNul; }

private:
    static constexpr std::size_t npos = std::string::npos;
    static constexpr std::size_t BLOCK = 64;

    // The first position from `at` whose byte is of `stops`; the text's
    // size when there is none. The bytes of WHOLE_TEXT before it are noted
    // on the way. Of the stops only '<' is of WHOLE_TEXT, and the walk takes
    // it as the start of a token, which looks for a declaration itself.
    // The string's terminating NUL is of WHOLE_TEXT, so the loops need no
    // bound of their own.
    template <std::uint16_t stops>
    TARN_SCAN_INLINE std::size_t find(std::size_t at)
    {
        constexpr std::uint16_t wanted = stops | WHOLE_TEXT;
        if constexpr (allMarked(wanted)) {
            return findMarked<stops>(at);
        } else {
            for (;; ++at) {
                at = skipOthers<wanted>(at);
                if (at >= mSize) return mSize;
                const std::uint16_t found = BYTE_CLASSES.of[mBytes[at]];
                if (found & stops) return at;
                if (found & WHOLE_TEXT) note(at);
            }
        }
    }

    // find() for stops that are all MARKED: walks the marks of the blocks
    // from `at`. The bytes past the text's end in the last block are NUL,
    // and so of WHOLE_TEXT like the terminating one, so only a new block
    // needs a test of the text's end.
    template <std::uint16_t stops>
    TARN_SCAN_INLINE std::size_t findMarked(std::size_t at)
    {
        for (;;) {
            // Unsigned: a position before the block is far beyond it too.
            std::size_t offset = at - mBlockAt;
            if (offset >= BLOCK) {
                if (at >= mSize) return mSize;
                markBlock(at);
                offset = 0;
            }
            for (std::uint64_t marks = mBlockMarks >> offset; marks != 0; marks &= marks - 1) {
                const std::size_t stop = at + lowestBit(marks);
                const std::uint16_t found = BYTE_CLASSES.of[mBytes[stop]];
                if (found & stops) return stop;
                if (found & WHOLE_TEXT) {
                    if (stop >= mSize) return mSize;
                    note(stop);
                }
            }
            at = mBlockAt + BLOCK;
        }
    }

    // Makes the block that starts at `at` the current one: mBlockMarks has
    // bit k set when the byte at `at` + k is MARKED. A block that would run
    // past the text's end is read from a copy, NUL after the text.
    void markBlock(std::size_t at)
    {
        mBlockAt = at;
        if (mSize - at >= BLOCK) {
            mBlockMarks = marksOf(mBytes + at);
            return;
        }
        unsigned char tail[BLOCK] = {};
        std::memcpy(tail, mBytes + at, mSize - at);
        mBlockMarks = marksOf(tail);
    }

    // The marks of the BLOCK bytes from `bytes`: bit k for the byte k.
    static std::uint64_t marksOf(const unsigned char* bytes)
    {
        std::uint64_t marks = 0;
#ifdef TARN_SCAN_SSE2
        for (std::size_t part = 0; part < BLOCK; part += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + part));
            // '"' '#' '&' '\'' are the bytes that equal 0x27 with the bits
            // 0x05 set, '<' '=' '>' '?' those that equal 0x3F with 0x03 set.
            __m128i hits = _mm_cmpeq_epi8(_mm_or_si128(block, _mm_set1_epi8(0x05)), _mm_set1_epi8(0x27));
            hits = _mm_or_si128(hits, _mm_cmpeq_epi8(_mm_or_si128(block, _mm_set1_epi8(0x03)), _mm_set1_epi8(0x3F)));
            hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_setzero_si128()));
            // The sign bit of a byte is set from 0x80 up: those are of WHOLE_TEXT.
            const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(hits, block)));
            marks |= static_cast<std::uint64_t>(bits) << part;
        }
#else
        for (std::size_t k = 0; k < BLOCK; ++k)
            if (BYTE_CLASSES.of[bytes[k]] & MARKED) marks |= std::uint64_t{1} << k;
#endif
        return marks;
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
    // WHOLE_TEXT: at the latest the string's terminating NUL. For the stops
    // that are not MARKED, met only in comments, CDATA and references.
    template <std::uint16_t wanted>
    std::size_t skipOthers(std::size_t at) const
    {
#ifdef TARN_SCAN_SSE2
        constexpr std::size_t count = static_cast<std::size_t>(asciiMembersOf(wanted).count);
        while (at + 16 <= mSize) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mBytes + at));
            const __m128i hits = asciiHits<wanted>(block, std::make_index_sequence<count>());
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
    template <char quote>
    std::size_t quotedValueEnd(std::size_t from);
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
    // The current block: where it starts, and its marks (see markBlock).
    std::size_t mBlockAt = 0;
    std::uint64_t mBlockMarks = 0;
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

// The `quote` that ends a quoted value whose text starts at `from`; npos
// when there is none or the parser fails first.
template <char quote>
TARN_SCAN_INLINE std::size_t Scanner::quotedValueEnd(std::size_t from)
{
    constexpr std::uint16_t stops = quote == '"' ? DOUBLE_QUOTED_END : SINGLE_QUOTED_END;
    for (std::size_t k = find<stops>(from); k < mSize; k = find<stops>(k)) {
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
// values, and a '/' just before that '>' makes it an empty element. Returns
// the position after it, or npos where the parser stops in it; `depth` is
// one more after an element that is not empty, and `scan` takes the tag's
// figures.
TARN_SCAN_INLINE std::size_t Scanner::startTagEnd(std::size_t at, int& depth, Scan& scan)
{
    int equals = 0;
    bool complete = false;
    std::size_t j = find<TAG_MARK>(at + 1);
    while (j < mSize) {
        unsigned char d = mBytes[j];
        if (d == '>') {
            complete = true;
            break;
        }
        if (d == '=') {
            ++equals;
            // A store's values are quoted right after the '='.
            d = mBytes[++j];
            if (d != '"' && d != '\'') {
                j = find<TAG_MARK>(j);
                continue;
            }
        }
        const std::size_t close = d == '"' ? quotedValueEnd<'"'>(j + 1) : quotedValueEnd<'\''>(j + 1);
        if (close == npos) break;
        // And most of its tags end right after the value.
        j = mBytes[close + 1] == '>' ? close + 1 : find<TAG_MARK>(close + 1);
    }
    // The parser is one level deeper for any element it starts, an empty or
    // an unfinished one too.
    scan.attributes = std::max(scan.attributes, equals);
    scan.depth = std::max(scan.depth, depth + 1);
    if (!complete) return npos;
    if (mBytes[j - 1] != '/') ++depth;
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
            if (depth == 0) {
                // Outside every element the parser ends the document here
                // without an error, and whatever follows would be lost.
                if (!isAsciiBlank(c) && c != '\v' && c != '\f') {
                    noteRest(i);
                    scan.refused = true;
                    return scan;
                }
                ++i;
                continue;
            }
            // Inside an element this is text, which runs to the next '<'
            // outside character references.
            if (c == '&') {
                const std::size_t from = i;
                i = afterAmpersand(i);
                if (i == npos) {
                    noteRest(from);
                    break;
                }
                continue;
            }
            i = find<TEXT_END>(i);
            if (i == n || mBytes[i] == '&') continue;
        }
        // The string's terminating NUL when the '<' is the text's last byte.
        const unsigned char next = mBytes[i + 1];
        std::size_t end = npos;
        // The tokens of a store's text first: start and end tags.
        if (BYTE_CLASSES.of[next] & NAME_START) {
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

namespace tarn {
namespace markup {

namespace {

// The plain form's classes of bytes (see spanOfAccount).
enum PlainClass : unsigned char {
    PLAIN_BLANK = 1 << 0,        // ' ' '\t' '\n' '\r'
    PLAIN_NAME_START = 1 << 1,   // ASCII letters and '_'
    PLAIN_NAME = 1 << 2,         // and digits, '.', ':' and '-'
    PLAIN_CONTENT_END = 1 << 3,  // '<' '&' NUL: where text inside an element stops
    PLAIN_DOUBLE_END = 1 << 4,   // '"' '<' '&' NUL: where a "" value stops
    PLAIN_SINGLE_END = 1 << 5,   // '\'' '<' '&' NUL: where a '' value stops
};

struct PlainClasses {
    unsigned char of[256];
};

constexpr PlainClasses makePlainClasses()
{
    PlainClasses classes{};
    for (int c = 0; c < 256; ++c) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        if (letter) classes.of[c] |= PLAIN_NAME_START | PLAIN_NAME;
        if ((c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-') classes.of[c] |= PLAIN_NAME;
    }
    classes.of[' '] |= PLAIN_BLANK;
    classes.of['\t'] |= PLAIN_BLANK;
    classes.of['\n'] |= PLAIN_BLANK;
    classes.of['\r'] |= PLAIN_BLANK;
    for (unsigned char c : {'<', '&', '\0'})
        classes.of[c] |= PLAIN_CONTENT_END | PLAIN_DOUBLE_END | PLAIN_SINGLE_END;
    classes.of['"'] |= PLAIN_DOUBLE_END;
    classes.of['\''] |= PLAIN_SINGLE_END;
    return classes;
}

constexpr PlainClasses PLAIN_CLASSES = makePlainClasses();

// The most attributes the plain form takes in one tag.
constexpr int PLAIN_MAX_ATTRIBUTES = 16;

// The walk of spanOfAccount. Every step returns false where the text leaves
// the plain form. The text's terminating NUL stops every skip.
class PlainWalk {
public:
    PlainWalk(const std::string& text, const std::string& account)
        : mBytes(reinterpret_cast<const unsigned char*>(text.c_str())), mSize(text.size()), mAccount(account)
    {
    }

    bool run(AccountSpan& span);

private:
    struct Name {
        std::size_t at;
        std::size_t length;
    };
    // A start tag's findings.
    struct Tag {
        Name name;
        std::size_t end = 0;        // just after its '>'
        bool empty = false;         // it ends in "/>"
        bool hasId = false;
        Name id{0, 0};              // the value of its ID
        bool idHoldsAmpersand = false;
    };

    bool is(std::size_t at, unsigned char classes) const { return (PLAIN_CLASSES.of[mBytes[at]] & classes) != 0; }
    std::size_t skipBlanks(std::size_t at) const
    {
        while (is(at, PLAIN_BLANK)) ++at;
        return at;
    }
    std::size_t nameEnd(std::size_t at) const
    {
        while (is(at, PLAIN_NAME)) ++at;
        return at;
    }
    bool sameName(const Name& a, const Name& b) const
    {
        return a.length == b.length && std::memcmp(mBytes + a.at, mBytes + b.at, a.length) == 0;
    }
    // An '&' at `at` that the plain form takes: one that starts no
    // character reference, which the parser may fail on.
    bool plainAmpersand(std::size_t at) const { return mBytes[at + 1] != '#'; }
    bool startTag(std::size_t at, Tag& tag) const;
    // The '>' of the end tag "</name" blanks ">" at `at`; false when it
    // names another element or is of another form.
    bool endTag(std::size_t at, const Name& name, std::size_t& end) const
    {
        const std::size_t nameAt = at + 2;
        if (mSize - nameAt < name.length || std::memcmp(mBytes + nameAt, mBytes + name.at, name.length) != 0)
            return false;
        const std::size_t after = skipBlanks(nameAt + name.length);
        if (mBytes[after] != '>') return false;
        end = after + 1;
        return true;
    }

    const unsigned char* mBytes;
    std::size_t mSize;
    const std::string& mAccount;
};

bool PlainWalk::startTag(std::size_t at, Tag& tag) const
{
    std::size_t j = at + 1;
    if (!is(j, PLAIN_NAME_START)) return false;
    tag.name = Name{j, nameEnd(j) - j};
    j += tag.name.length;
    Name names[PLAIN_MAX_ATTRIBUTES];
    int count = 0;
    for (;;) {
        const std::size_t blanksFrom = j;
        j = skipBlanks(j);
        if (mBytes[j] == '>') {
            tag.end = j + 1;
            return true;
        }
        if (mBytes[j] == '/') {
            if (mBytes[j + 1] != '>') return false;
            tag.empty = true;
            tag.end = j + 2;
            return true;
        }
        if (j == blanksFrom || !is(j, PLAIN_NAME_START) || count == PLAIN_MAX_ATTRIBUTES) return false;
        const Name name{j, nameEnd(j) - j};
        for (int k = 0; k < count; ++k)
            if (sameName(names[k], name)) return false;
        names[count++] = name;
        j = skipBlanks(j + name.length);
        if (mBytes[j] != '=') return false;
        j = skipBlanks(j + 1);
        const unsigned char quote = mBytes[j];
        if (quote != '"' && quote != '\'') return false;
        const unsigned char stops = quote == '"' ? PLAIN_DOUBLE_END : PLAIN_SINGLE_END;
        const std::size_t valueAt = ++j;
        bool ampersand = false;
        for (;;) {
            while (!is(j, stops)) ++j;
            if (mBytes[j] != '&') break;
            if (!plainAmpersand(j)) return false;
            ampersand = true;
            ++j;
        }
        if (mBytes[j] != quote) return false;
        if (name.length == std::strlen(DocumentNames::USER_ID) &&
            std::memcmp(mBytes + name.at, DocumentNames::USER_ID, name.length) == 0) {
            tag.hasId = true;
            tag.id = Name{valueAt, j - valueAt};
            tag.idHoldsAmpersand = ampersand;
        }
        ++j;
    }
}

bool PlainWalk::run(AccountSpan& span)
{
    std::size_t i = skipBlanks(0);
    if (mBytes[i] != '<') return false;
    Tag root;
    if (!startTag(i, root) || root.empty) return false;
    span.rootStart = i;
    span.rootTagEnd = root.end;
    i = root.end;

    Name open[MAX_NESTING_DEPTH];
    open[0] = root.name;
    int depth = 1;
    // The child of the root being walked is the account's.
    bool inAccount = false;
    for (;;) {
        if (depth == 1) {
            i = skipBlanks(i);
            if (mBytes[i] != '<') return false;
        } else {
            for (;;) {
                while (!is(i, PLAIN_CONTENT_END)) ++i;
                if (mBytes[i] != '&') break;
                if (!plainAmpersand(i)) return false;
                ++i;
            }
            if (mBytes[i] != '<') return false;   // a NUL, or the text's end
        }
        const std::size_t tagAt = i;
        if (mBytes[i + 1] == '/') {
            std::size_t end = 0;
            if (!endTag(i, open[depth - 1], end)) return false;
            i = end;
            if (--depth == 0) {
                span.rootEndTag = tagAt;
                return skipBlanks(i) == mSize;
            }
            if (depth == 1 && inAccount) {
                span.end = i;
                inAccount = false;
            }
            continue;
        }
        Tag tag;
        // An element one level below the deepest taken, empty or not, is too deep.
        if (depth == MAX_NESTING_DEPTH || !startTag(i, tag)) return false;
        i = tag.end;
        if (depth == 1 && tag.hasId) {
            if (tag.idHoldsAmpersand) return false;
            const bool isAccount = !mAccount.empty() && tag.id.length == mAccount.size() &&
                                   std::memcmp(mBytes + tag.id.at, mAccount.data(), tag.id.length) == 0;
            if (isAccount) {
                if (span.begin != AccountSpan::NONE) return false;
                span.begin = tagAt;
                if (tag.empty) span.end = tag.end;
                else inAccount = true;
            }
        }
        if (!tag.empty) open[depth++] = tag.name;
    }
}

} // namespace

AccountSpan spanOfAccount(const std::string& text, const std::string& account)
{
    AccountSpan span;
    span.plain = PlainWalk(text, account).run(span);
    if (!span.plain) return AccountSpan();
    return span;
}

} // namespace markup
} // namespace tarn
