/*
 * Parses JSON text into a tree of JsonValue and looks values up in it. parseJson clears the result
 * and hands it to a Reader, which goes through the text once by recursive descent: read() picks
 * the form from the first byte, and objects and arrays call it again for their contents. The first
 * fault ends the parse, and false passes up through every level. Lookups do not fail: a missing
 * member or index gives a shared default value.
 */
#include "support/tool_json.h"

#include <cstdlib>

namespace tarn {
namespace test {

namespace {

// Being static, it outlives the call, so lookups can return a reference to it and a chain such as
// value["a"][0]["b"] stays valid when an early step finds nothing.
const JsonValue& nullValue()
{
    static const JsonValue none;
    return none;
}

// mAt is the next unread byte. Each parsing method starts on the first byte of its token and, when
// it succeeds, leaves mAt just behind the last. Text and error are held by reference and must
// outlive the reader.
class Reader {
public:
    Reader(const std::string& text, std::string& error) : mText(text), mError(error) {}

    bool document(JsonValue& value)
    {
        space();
        if (!read(value, 0)) return false;
        space();
        if (mAt != mText.size()) return fail("text after the value");
        return true;
    }

private:
    bool fail(const std::string& why)
    {
        // The position is where reading stopped, which can lie just behind the offending byte, as
        // after a bad hex digit.
        mError = why + " at byte " + std::to_string(mAt);
        return false;
    }

    void space()
    {
        // Just the four blanks that JSON allows; isspace() would accept more.
        while (mAt < mText.size() &&
               (mText[mAt] == ' ' || mText[mAt] == '\n' || mText[mAt] == '\r' || mText[mAt] == '\t'))
            ++mAt;
    }

    bool literal(const char* word)
    {
        std::string expected(word);
        // Only the word's own length is compared. For "truex" this succeeds, and document() then
        // reports text after the value at byte 4.
        if (mText.compare(mAt, expected.size(), expected) != 0) return fail("unknown literal");
        mAt += expected.size();
        return true;
    }

    bool read(JsonValue& value, int depth)
    {
        // Bounds the recursion, and with it the stack. The outermost value has depth 0, so 65
        // arrays inside one another pass if the innermost is empty, and one more fails.
        if (depth > 64) return fail("nested too deeply");
        if (mAt >= mText.size()) return fail("value expected");
        char c = mText[mAt];
        if (c == '{') return object(value, depth);
        if (c == '[') return array(value, depth);
        if (c == '"') {
            value.type = JsonValue::STRING;
            return string(value.text);
        }
        if (c == 't') {
            value.type = JsonValue::BOOLEAN;
            value.boolean = true;
            return literal("true");
        }
        if (c == 'f') {
            value.type = JsonValue::BOOLEAN;
            value.boolean = false;
            return literal("false");
        }
        if (c == 'n') {
            value.type = JsonValue::NUL;
            return literal("null");
        }
        // Every other first byte lands here, so a stray letter or bracket is reported as "value
        // expected".
        return number(value);
    }

    bool object(JsonValue& value, int depth)
    {
        value.type = JsonValue::OBJECT;
        ++mAt;
        space();
        if (mAt < mText.size() && mText[mAt] == '}') {
            ++mAt;
            return true;
        }
        for (;;) {
            space();
            // Also reached after a comma, which is how a trailing one is refused: {"a":1,} fails
            // at byte 7.
            if (mAt >= mText.size() || mText[mAt] != '"') return fail("member name expected");
            std::string key;
            if (!string(key)) return false;
            space();
            if (mAt >= mText.size() || mText[mAt] != ':') return fail("':' expected");
            ++mAt;
            space();
            JsonValue member;
            if (!read(member, depth + 1)) return false;
            // Repeated names are all kept in the order of the text; a lookup by name finds the
            // first.
            value.members.emplace_back(key, member);
            space();
            if (mAt < mText.size() && mText[mAt] == ',') {
                ++mAt;
                continue;
            }
            if (mAt < mText.size() && mText[mAt] == '}') {
                ++mAt;
                return true;
            }
            return fail("',' or '}' expected");
        }
    }

    bool array(JsonValue& value, int depth)
    {
        value.type = JsonValue::ARRAY;
        ++mAt;
        space();
        if (mAt < mText.size() && mText[mAt] == ']') {
            ++mAt;
            return true;
        }
        for (;;) {
            space();
            JsonValue item;
            // After a comma a value must follow, so [1,] fails at byte 3 with "value expected".
            if (!read(item, depth + 1)) return false;
            value.items.push_back(item);
            space();
            if (mAt < mText.size() && mText[mAt] == ',') {
                ++mAt;
                continue;
            }
            if (mAt < mText.size() && mText[mAt] == ']') {
                ++mAt;
                return true;
            }
            return fail("',' or ']' expected");
        }
    }

    bool hex4(unsigned& code)
    {
        if (mAt + 4 > mText.size()) return fail("short \\u escape");
        code = 0;
        for (int i = 0; i < 4; ++i) {
            char c = mText[mAt++];
            // Each digit moves the earlier ones up by four bits: "00e9" becomes 0xe9.
            code <<= 4;
            if (c >= '0' && c <= '9') code |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') code |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') code |= static_cast<unsigned>(c - 'A' + 10);
            else return fail("bad \\u escape");
        }
        return true;
    }

    static void appendUtf8(std::string& out, unsigned code) { out += utf8Of(code); }

    bool string(std::string& out)
    {
        ++mAt;
        out.clear();
        while (mAt < mText.size()) {
            // Unsigned, because where char is signed the bytes of UTF-8 text from 0x80 up would be
            // negative and be taken for control characters below.
            unsigned char c = static_cast<unsigned char>(mText[mAt]);
            if (c == '"') {
                ++mAt;
                return true;
            }
            if (c < 0x20) return fail("control character in a string");
            // Bytes outside an escape are copied as they stand; whether they form valid UTF-8 is
            // not checked.
            if (c != '\\') {
                out += static_cast<char>(c);
                ++mAt;
                continue;
            }
            if (++mAt >= mText.size()) break;
            char escape = mText[mAt++];
            switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned code = 0;
                if (!hex4(code)) return false;
                if (code >= 0xd800 && code <= 0xdbff) {
                    unsigned low = 0;
                    if (mText.compare(mAt, 2, "\\u") != 0) return fail("lone high surrogate");
                    mAt += 2;
                    // On a bad digit this message replaces the one hex4() has just set.
                    if (!hex4(low) || low < 0xdc00 || low > 0xdfff) return fail("bad low surrogate");
                    code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                } else if (code >= 0xdc00 && code <= 0xdfff) {
                    return fail("lone low surrogate");
                }
                appendUtf8(out, code);
                break;
            }
            default: return fail("unknown escape");
            }
        }
        return fail("unterminated string");
    }

    bool number(JsonValue& value)
    {
        const std::size_t start = mAt;
        if (mAt < mText.size() && mText[mAt] == '-') ++mAt;
        if (mAt >= mText.size() || mText[mAt] < '0' || mText[mAt] > '9') return fail("value expected");
        // A leading zero stands alone: in "012" the number ends after the 0, and the caller then
        // finds the 1 where it expects a separator or the end.
        if (mText[mAt] == '0') ++mAt;
        else while (mAt < mText.size() && mText[mAt] >= '0' && mText[mAt] <= '9') ++mAt;
        if (mAt < mText.size() && mText[mAt] == '.') {
            ++mAt;
            if (mAt >= mText.size() || mText[mAt] < '0' || mText[mAt] > '9') return fail("digit expected");
            while (mAt < mText.size() && mText[mAt] >= '0' && mText[mAt] <= '9') ++mAt;
        }
        if (mAt < mText.size() && (mText[mAt] == 'e' || mText[mAt] == 'E')) {
            ++mAt;
            if (mAt < mText.size() && (mText[mAt] == '+' || mText[mAt] == '-')) ++mAt;
            if (mAt >= mText.size() || mText[mAt] < '0' || mText[mAt] > '9') return fail("digit expected");
            while (mAt < mText.size() && mText[mAt] >= '0' && mText[mAt] <= '9') ++mAt;
        }
        value.type = JsonValue::NUMBER;
        // The copy holds just the characters accepted above, so strtod cannot read further, as it
        // would with the hexadecimal form "0x1". A number too large for a double becomes infinity
        // and is not an error.
        value.number = std::strtod(mText.substr(start, mAt - start).c_str(), nullptr);
        return true;
    }

    const std::string& mText;
    std::string& mError;
    std::size_t mAt = 0;
};

} // namespace

// Tells a member that is absent from one that is present with the value null.
bool JsonValue::has(const std::string& key) const
{
    for (const auto& member : members)
        if (member.first == key) return true;
    return false;
}

const JsonValue& JsonValue::operator[](const std::string& key) const
{
    if (type != OBJECT) return nullValue();
    for (const auto& member : members)
        if (member.first == key) return member.second;
    return nullValue();
}

const JsonValue& JsonValue::operator[](std::size_t index) const
{
    if (type != ARRAY || index >= items.size()) return nullValue();
    return items[index];
}

bool parseJson(const std::string& text, JsonValue& value, std::string& error)
{
    // Objects and arrays append to what is there, so a reused value must be emptied first. After a
    // failure it may hold the part read before the fault, and error is written only then.
    value = JsonValue();
    Reader reader(text, error);
    return reader.document(value);
}

// The first byte's high bits tell the length, and each later byte carries six bits under 0x80. So
// 0xe9 gives c3 a9, 0x20ac gives e2 82 ac and 0x1f600 gives f0 9f 98 80. Surrogates are not
// refused here; the string reader sorts them out before it calls this.
std::string utf8Of(unsigned code)
{
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
    return out;
}

} // namespace test
} // namespace tarn
