/*
 * Implements a byte string whose content lives in mText; mUtf16 is only a buffer that toUtf16LE
 * refills from it. Helpers in the unnamed namespaces do the conversion between UTF-8 and UTF-16,
 * the integer parsing and printing, and the searching. Many members are thin wrappers that treat a
 * null pointer as empty text and clamp sizes to int. toInt and toLong share one parser with
 * different limits, and the integer form of arg ends in the text form, so a change to a helper
 * reaches several public methods.
 */
#include "tstr.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Appends the UTF-8 form of one code point.
void appendUtf8(std::string& out, char32_t cp)
{
    // The ranges pick the shortest form: U+20AC is below 0x10000, takes three bytes and becomes E2
    // 82 AC.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf16ToUtf8(const char16_t* s)
{
    std::string out;
    for (size_t i = 0; s[i] != 0; ++i) {
        char32_t unit = s[i];
        // Reading s[i + 1] stays inside the text: s[i] is not zero, so the next unit is at worst
        // the terminator, which is no low surrogate.
        if (unit >= 0xD800 && unit <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // The ++i consumes the low half, which the loop would otherwise report as a lone
            // surrogate. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            char32_t low = s[++i];
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            appendUtf8(out, 0xFFFD);  // a lone surrogate has no UTF-8 form
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

// Decodes UTF-8 strictly; every invalid sequence yields U+FFFD for its first byte.
std::u16string utf8ToUtf16(const std::string& s)
{
    std::u16string out;
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        size_t extra = 0;
        // The smallest code point that needs this many bytes; longer forms are refused. C0 80
        // decodes to 0, below 0x80, and so yields two U+FFFD, one per byte.
        char32_t minimum = 0;
        if (b < 0x80) { cp = b; }
        else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; extra = 1; minimum = 0x80; }
        else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; extra = 2; minimum = 0x800; }
        else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; extra = 3; minimum = 0x10000; }
        else { extra = 0; cp = 0xFFFD; }
        // A byte that cannot start a sequence, such as a stray 0x80, still counts as valid: cp is
        // already U+FFFD and extra is 0, so one replacement is written below.
        bool valid = true;
        if (extra > 0) {
            for (size_t k = 1; valid && k <= extra; ++k) {
                if (i + k >= n) { valid = false; break; }
                unsigned char c = static_cast<unsigned char>(s[i + k]);
                if ((c & 0xC0) != 0x80) { valid = false; break; }
                cp = (cp << 6) | (c & 0x3F);
            }
            if (valid && (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        }
        if (!valid) {
            out += static_cast<char16_t>(0xFFFD);
            // Only one byte is skipped, so the next gets a fresh look: E2 41 gives U+FFFD and then
            // "A".
            i += 1;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += extra + 1;
    }
    return out;
}

// Saturates instead of wrapping, so an oversized text never reports a negative length.
int clampLength(size_t n)
{
    return n > static_cast<size_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                    : static_cast<int>(n);
}

// Parses the whole text as an integer; false when it is not one or does not fit [lo, hi].
bool parseInteger(const std::string& text, int base, long long lo, long long hi, long long& value)
{
    size_t i = 0;
    const size_t n = text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < n && blank(text[i])) ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) { negative = text[i] == '-'; ++i; }
    // Base 0 lets the prefix decide: "0x1F" is 31, "010" is 8, and a lone "0" stays decimal
    // because no digit follows it. With an explicit base 16 no prefix is skipped, so "0x1F" fails
    // at the x.
    if (base == 0) {
        if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) { base = 16; i += 2; }
        else if (i < n && text[i] == '0' && i + 1 < n && std::isdigit(static_cast<unsigned char>(text[i + 1]))) { base = 8; ++i; }
        else base = 10;
    }
    if (base < 2 || base > 36) return false;
    // Accumulate as a non-positive magnitude so that the most negative value fits.
    const long long floor = std::numeric_limits<long long>::min();
    long long acc = 0;
    size_t digits = 0;
    for (; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
        else break;
        if (d >= base) break;
        // Tested before multiplying, since signed overflow is undefined. The division truncates
        // toward zero: in base 10, digit 8 gives the bound -922337203685477580 and digit 9 gives
        // -922337203685477579, so an acc of -922337203685477580 accepts 8 and refuses 9.
        if (acc < (floor + d) / base) return false;
        acc = acc * base - d;
        ++digits;
    }
    while (i < n && blank(text[i])) ++i;
    if (digits == 0 || i != n) return false;
    if (!negative) {
        // The lowest long long has no positive counterpart, so "9223372036854775808" without a
        // minus must fail before the negation.
        if (acc == floor) return false;
        acc = -acc;
    }
    if (acc < lo || acc > hi) return false;
    value = acc;
    return true;
}

std::string digitsOf(unsigned long long magnitude, int base)
{
    if (base < 2 || base > 36) base = 10;
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    // Testing at the end makes zero yield "0" instead of empty text. Digits arrive lowest first,
    // hence the reverse: 10 in base 2 collects "0101" and becomes "1010".
    do {
        out += kDigits[magnitude % static_cast<unsigned>(base)];
        magnitude /= static_cast<unsigned>(base);
    } while (magnitude != 0);
    std::reverse(out.begin(), out.end());
    return out;
}

} // namespace

TStr::TStr() = default;
TStr::TStr(const char* text) : mText(text ? text : "") {}
TStr::TStr(const std::string& text) : mText(text) {}
TStr::TStr(const char16_t* utf16) : mText(utf16 ? utf16ToUtf8(utf16) : std::string()) {}
TStr::TStr(const char* bytes, int n, int /*flags*/)
{
    if (!bytes) return;
    if (n < 0) mText = bytes;
    else mText.assign(bytes, static_cast<size_t>(n));
}
// The UTF-16 buffer is not copied, because toUtf16LE rebuilds it from mText on every call.
TStr::TStr(const TStr& other) : mText(other.mText) {}
TStr& TStr::operator=(const TStr& other)
{
    if (this != &other) { mText = other.mText; mUtf16.clear(); }
    return *this;
}
// A moved-from std::string has an unspecified value; clearing it makes the source reliably empty.
TStr::TStr(TStr&& other) noexcept : mText(std::move(other.mText)) { other.mText.clear(); }
TStr& TStr::operator=(TStr&& other) noexcept
{
    if (this != &other) { mText = std::move(other.mText); other.mText.clear(); mUtf16.clear(); }
    return *this;
}
TStr::~TStr() = default;

TStr::operator const char*() const { return mText.c_str(); }
const char* TStr::c_str() const { return mText.c_str(); }
const std::string& TStr::str() const { return mText; }

const char16_t* TStr::toUtf16LE() const
{
    mUtf16 = utf8ToUtf16(mText);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // Swapping makes the bytes in memory little-endian: 0x20AC becomes 0xAC20, which this host
    // stores as AC 20.
    for (char16_t& unit : mUtf16) unit = static_cast<char16_t>((unit >> 8) | (unit << 8));
#endif
    return mUtf16.c_str();
}

int TStr::length() const { return clampLength(mText.size()); }
bool TStr::isEmpty() const { return mText.empty(); }
void TStr::clear() { mText.clear(); mUtf16.clear(); }

TStr& TStr::operator+=(const TStr& other) { mText += other.mText; return *this; }
TStr& TStr::operator+=(const char* other) { if (other) mText += other; return *this; }
TStr& TStr::operator+=(char c) { mText += c; return *this; }

TStr TStr::left(int n) const
{
    // The cut counts bytes and can split a character: left(1) of U+20AC keeps E2, which toUtf16LE
    // then turns into U+FFFD.
    if (n < 0 || static_cast<size_t>(n) >= mText.size()) return *this;
    return TStr(mText.substr(0, static_cast<size_t>(n)));
}

void TStr::truncate(int n)
{
    if (n >= 0 && static_cast<size_t>(n) < mText.size()) mText.resize(static_cast<size_t>(n));
}

TStr TStr::mid(int p, int n) const
{
    // Keeps substr from throwing for a position past the end. An n that is too large needs no
    // check, as substr shortens it: mid(2, 10) of "abcd" is "cd".
    if (p < 0 || static_cast<size_t>(p) >= mText.size()) return TStr();
    if (n < 0) return TStr(mText.substr(static_cast<size_t>(p)));
    return TStr(mText.substr(static_cast<size_t>(p), static_cast<size_t>(n)));
}

TStr TStr::shift(const TStr& sep)
{
    // An empty sep would be found at 0 and remove nothing, so a caller looping until the text is
    // empty would never finish.
    size_t at = sep.mText.empty() ? std::string::npos : mText.find(sep.mText);
    TStr head;
    if (at == std::string::npos) {
        head.mText.swap(mText);
        mText.clear();
    } else {
        head.mText = mText.substr(0, at);
        mText.erase(0, at + sep.mText.size());
    }
    return head;
}

namespace {
int findIn(const std::string& hay, const std::string& needle, int from, bool caseSensitive)
{
    const int size = clampLength(hay.size());
    // With 6 bytes, -2 starts at 4, and -9 is raised to 0. A start equal to size passes the next
    // test, so an empty needle is found at the end.
    if (from < 0) from = std::max(0, size + from);
    if (from > size) return -1;
    size_t at;
    if (caseSensitive) {
        at = hay.find(needle, static_cast<size_t>(from));
    } else {
        auto fold = [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        };
        auto it = std::search(hay.begin() + from, hay.end(), needle.begin(), needle.end(), fold);
        // For an empty needle, hay.end() can be a hit at size rather than a miss.
        at = it == hay.end() && !needle.empty() ? std::string::npos : static_cast<size_t>(it - hay.begin());
    }
    return at == std::string::npos ? -1 : clampLength(at);
}
} // namespace

// As a one-byte string, even a NUL can be searched for.
int TStr::find(char c, int from, bool caseSensitive) const { return findIn(mText, std::string(1, c), from, caseSensitive); }
int TStr::find(const TStr& text, int from, bool caseSensitive) const { return findIn(mText, text.mText, from, caseSensitive); }
int TStr::find(const char* text, int from, bool caseSensitive) const { return findIn(mText, text ? text : "", from, caseSensitive); }
int TStr::indexOf(char c, int from, bool caseSensitive) const { return find(c, from, caseSensitive); }
int TStr::indexOf(const TStr& text, int from, bool caseSensitive) const { return find(text, from, caseSensitive); }
int TStr::indexOf(const char* text, int from, bool caseSensitive) const { return find(text, from, caseSensitive); }

TStr TStr::number(long long v, int base)
{
    // Negating the lowest long long as a signed value would overflow; unsigned arithmetic wraps to
    // the right magnitude, 9223372036854775808.
    unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    std::string out = digitsOf(magnitude, base);
    if (v < 0) out.insert(out.begin(), '-');
    return TStr(out);
}
TStr TStr::number(unsigned long long v, int base) { return TStr(digitsOf(v, base)); }
TStr TStr::number(int v, int base) { return number(static_cast<long long>(v), base); }
TStr TStr::number(unsigned v, int base) { return number(static_cast<unsigned long long>(v), base); }
TStr TStr::number(long v, int base) { return number(static_cast<long long>(v), base); }
TStr TStr::number(unsigned long v, int base) { return number(static_cast<unsigned long long>(v), base); }

int TStr::toInt(bool* ok, int base) const
{
    long long value = 0;
    // The int limits go to the parser, so "2147483648" is refused and the cast below cannot change
    // a value.
    bool good = parseInteger(mText, base, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), value);
    if (ok) *ok = good;
    return good ? static_cast<int>(value) : 0;
}

long long TStr::toLong(bool* ok, int base) const
{
    long long value = 0;
    bool good = parseInteger(mText, base, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(), value);
    if (ok) *ok = good;
    return good ? value : 0;
}

TStr TStr::arg(const TStr& v, int width, char fill) const
{
    // Find the lowest marker number present.
    int lowest = 100;
    // A second digit is taken whenever present, so "%10" is marker 10, not marker 1 and a "0".
    // "%0" lies outside 1 to 99 and stays as text.
    for (size_t i = 0; i + 1 < mText.size(); ++i) {
        if (mText[i] != '%' || !std::isdigit(static_cast<unsigned char>(mText[i + 1]))) continue;
        int number = mText[i + 1] - '0';
        if (i + 2 < mText.size() && std::isdigit(static_cast<unsigned char>(mText[i + 2])))
            number = number * 10 + (mText[i + 2] - '0');
        if (number >= 1 && number < lowest) lowest = number;
    }
    if (lowest == 100) return *this;

    std::string value = v.mText;
    // Widened first, because the lowest int has no positive int counterpart.
    const size_t pad = static_cast<size_t>(std::llabs(static_cast<long long>(width)));
    if (value.size() < pad) {
        if (width > 0) value.insert(0, pad - value.size(), fill);
        else value.append(pad - value.size(), fill);
    }
    // Built apart from mText, so a marker inside v is not expanded by this call.
    std::string out;
    for (size_t i = 0; i < mText.size(); ++i) {
        if (mText[i] == '%' && i + 1 < mText.size() && std::isdigit(static_cast<unsigned char>(mText[i + 1]))) {
            int number = mText[i + 1] - '0';
            size_t markerLength = 2;
            if (i + 2 < mText.size() && std::isdigit(static_cast<unsigned char>(mText[i + 2]))) {
                number = number * 10 + (mText[i + 2] - '0');
                markerLength = 3;
            }
            if (number == lowest) {
                out += value;
                i += markerLength - 1;
                continue;
            }
        }
        out += mText[i];
    }
    return TStr(out);
}

TStr TStr::arg(long long v, int width, int base, char fill) const
{
    TStr text = number(v, base);
    // Zeros go between the sign and the digits: "-005", not "00-5".
    if (v < 0 && fill == '0' && width > text.length()) {
        // For v = -5 and width 5, "-5" is 2 long, so three zeros go in at index 1: "-0005". The
        // text overload then finds the width filled and adds nothing.
        text.mText.insert(1, static_cast<size_t>(width - text.length()), '0');
    }
    return arg(text, width, fill);
}

bool operator==(const TStr& a, const TStr& b) { return a.mText == b.mText; }
// Null compares as empty text. All of mText counts, so a text with an embedded NUL equals no C
// string.
bool operator==(const TStr& a, const char* b) { return a.mText == (b ? b : ""); }
bool operator==(const char* a, const TStr& b) { return b == a; }
bool operator!=(const TStr& a, const TStr& b) { return !(a == b); }
bool operator!=(const TStr& a, const char* b) { return !(a == b); }
bool operator!=(const char* a, const TStr& b) { return !(b == a); }
// Without this overload both sides would convert to const char* and their addresses would be
// compared, which would break TStr as a std::map key.
bool operator<(const TStr& a, const TStr& b) { return a.mText < b.mText; }

TStr operator+(const TStr& a, const TStr& b) { TStr r(a); r += b; return r; }
TStr operator+(const TStr& a, const char* b) { TStr r(a); r += b; return r; }
TStr operator+(const char* a, const TStr& b) { TStr r(a); r += b; return r; }
// Without the char overload, the conversion to const char* would make this pointer arithmetic
// instead of appending.
TStr operator+(const TStr& a, char b) { TStr r(a); r += b; return r; }
