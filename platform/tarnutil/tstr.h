// TStr: the text value type of the utility library.
//
// A TStr holds a sequence of bytes, by convention UTF-8. Positions and lengths
// count bytes. Embedded NUL bytes are kept (construct with (bytes, n, 0)); the
// narrow form returned by operator const char* then ends at the first NUL.
#pragma once

#include "tarnutil_export.h"

#include <cstdint>
#include <string>

class TARNUTIL_API TStr {
public:
    TStr();
    TStr(const char* text);                       // null gives the empty text
    TStr(const std::string& text);
    TStr(const char16_t* utf16);                  // UTF-16 (host byte order), NUL-terminated; null gives empty
    TStr(const char* bytes, int n, int flags);    // the first n bytes (n < 0: up to the NUL); flags must be 0
    TStr(const TStr& other);
    TStr& operator=(const TStr& other);
    TStr(TStr&& other) noexcept;
    TStr& operator=(TStr&& other) noexcept;
    virtual ~TStr();

    // NUL-terminated narrow text owned by this string; valid until it changes.
    operator const char*() const;
    const char* c_str() const;
    const std::string& str() const;

    // NUL-terminated UTF-16LE text owned by this string; valid until it changes
    // or the next call. Invalid UTF-8 sequences become U+FFFD, one per byte
    // that does not start a valid sequence. Not for concurrent calls on one object.
    const char16_t* toUtf16LE() const;

    int length() const;
    bool isEmpty() const;
    void clear();

    TStr& operator+=(const TStr& other);
    TStr& operator+=(const char* other);
    TStr& operator+=(char c);

    // A copy of the first n bytes; n < 0 or n >= length() gives the whole text.
    TStr left(int n) const;
    // Keeps the first n bytes; n < 0 or n >= length() keeps everything.
    void truncate(int n);
    // n bytes from position p; n < 0 means to the end. p out of range gives empty text.
    TStr mid(int p, int n = -1) const;
    // Returns the text before the first occurrence of sep (all of the text when
    // sep does not occur or is empty) and removes that text and the sep from this string.
    TStr shift(const TStr& sep);

    // First position at or after `from` where c or text occurs; -1 when absent.
    // A negative `from` counts from the end. An empty text is found at `from`.
    int find(char c, int from = 0, bool caseSensitive = true) const;
    int find(const TStr& text, int from = 0, bool caseSensitive = true) const;
    int find(const char* text, int from = 0, bool caseSensitive = true) const;
    int indexOf(char c, int from = 0, bool caseSensitive = true) const;
    int indexOf(const TStr& text, int from = 0, bool caseSensitive = true) const;
    int indexOf(const char* text, int from = 0, bool caseSensitive = true) const;

    // Text of v in the base (2 to 36, other bases give base 10); negative values get a leading "-".
    static TStr number(long long v, int base = 10);
    static TStr number(unsigned long long v, int base = 10);
    static TStr number(int v, int base = 10);
    static TStr number(unsigned v, int base = 10);
    static TStr number(long v, int base = 10);
    static TStr number(unsigned long v, int base = 10);

    // The value of the whole text read as an integer in the base (2 to 36; 0
    // detects 0x and 0 prefixes). Leading and trailing blanks are allowed, and a
    // sign. Text that is not entirely such a number, or a value outside the
    // result's range, gives 0 and sets *ok to false; otherwise *ok is true.
    int toInt(bool* ok = nullptr, int base = 10) const;
    // As toInt, for a signed 64-bit result.
    long long toLong(bool* ok = nullptr, int base = 10) const;

    // Replaces every occurrence of the lowest-numbered marker %1 to %99 with v,
    // written in the base, right-aligned in `width` characters filled with
    // `fill` (a negative width left-aligns; with the fill '0' a minus sign
    // stays in front of the zeros). Without a marker the text is returned unchanged.
    TStr arg(long long v, int width = 0, int base = 10, char fill = ' ') const;
    TStr arg(const TStr& v, int width = 0, char fill = ' ') const;

    friend TARNUTIL_API bool operator==(const TStr& a, const TStr& b);
    friend TARNUTIL_API bool operator==(const TStr& a, const char* b);
    friend TARNUTIL_API bool operator==(const char* a, const TStr& b);
    friend TARNUTIL_API bool operator!=(const TStr& a, const TStr& b);
    friend TARNUTIL_API bool operator!=(const TStr& a, const char* b);
    friend TARNUTIL_API bool operator!=(const char* a, const TStr& b);
    // Byte-wise order (unsigned), a strict weak order for map keys.
    friend TARNUTIL_API bool operator<(const TStr& a, const TStr& b);

private:
    std::string mText;
    mutable std::u16string mUtf16;
};

TARNUTIL_API TStr operator+(const TStr& a, const TStr& b);
TARNUTIL_API TStr operator+(const TStr& a, const char* b);
TARNUTIL_API TStr operator+(const char* a, const TStr& b);
TARNUTIL_API TStr operator+(const TStr& a, char b);
