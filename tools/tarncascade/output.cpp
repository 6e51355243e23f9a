#include "output.h"

#include <os/os.h>
#include <tarnutil/tstr.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tool {

namespace {

// The length of the valid UTF-8 sequence at text[at], or 0 when there is
// none; `code` is then the code point it encodes.
std::size_t utf8Sequence(const std::string& text, std::size_t at, unsigned long& code)
{
    const unsigned char first = static_cast<unsigned char>(text[at]);
    std::size_t length;
    code = first;
    if (first < 0x80) return 1;
    // The lead byte fixes the length and gives the top bits. 0xc0 and 0xc1 could only begin
    // overlong forms, and 0xf5 upwards only values beyond U+10FFFF, so they are refused here.
    if (first >= 0xc2 && first <= 0xdf) { length = 2; code = first & 0x1f; }
    else if (first >= 0xe0 && first <= 0xef) { length = 3; code = first & 0x0f; }
    else if (first >= 0xf0 && first <= 0xf4) { length = 4; code = first & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside
    // the string.
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xc0) != 0x80) return 0;
        // Each following byte adds six bits: for c3 a9, 0x03 shifted by six is 0xc0, and with 0x29
        // that makes U+00E9.
        code = (code << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not valid.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff)) ||
        (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

// The C0 controls, DEL and the C1 controls: what a terminal acts on
// (ESC, CSI, OSC, ST and the rest) instead of showing.
bool isControl(unsigned long code) { return code < 0x20 || (code >= 0x7f && code <= 0x9f); }

// The characters that show as nothing or reorder what follows them: every
// format character (Unicode's general category Cf, as of Unicode 15: the
// soft hyphen, the bidirectional marks, embeddings, overrides and isolates,
// the zero-width space and joiners, the word joiner and invisible
// operators, the byte-order mark, the interlinear annotation marks, the
// tag characters and the rest), and the line and paragraph separators
// U+2028 and U+2029, which break a line where none shows. A name holding
// one can pass for another name.
bool isInvisible(unsigned long code)
{
    static const unsigned long RANGES[][2] = {
        {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
        {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},
        {0x200b, 0x200f},   {0x2028, 0x202e},   {0x2060, 0x206f},   {0xfeff, 0xfeff},
        {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f},
        {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
    };
    for (const auto& range : RANGES)
        if (code >= range[0] && code <= range[1]) return true;
    return false;
}

// The one decision of what never reaches an output as itself, whatever the
// output's form: what a terminal acts on (isControl) and what shows as
// nothing or reorders the text around it (isInvisible). Every form that
// prints a stored name (the escaped text, JSON, the metrics' label values,
// the dumped document) asks this, each writing such a character its own way.
bool neverShownAsItself(unsigned long code) { return isControl(code) || isInvisible(code); }

std::string escapedCode(const char* format, unsigned long code)
{
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, format, static_cast<unsigned>(code));
    return escaped;
}

// A code point in a JSON string: \uNNNN, as a surrogate pair beyond U+FFFF.
std::string jsonEscapedCode(unsigned long code)
{
    if (code < 0x10000) return escapedCode("\\u%04x", code);
    const unsigned long offset = code - 0x10000;
    return escapedCode("\\u%04x", 0xd800 + (offset >> 10)) + escapedCode("\\u%04x", 0xdc00 + (offset & 0x3ff));
}

std::string escapedText(const std::string& text, bool keepSeparators)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        unsigned long code = 0;
        const std::size_t length = utf8Sequence(text, i, code);
        if (length == 0) {
            // A byte outside valid UTF-8 is shown as the byte it is.
            out += escapedCode("\\x%02x", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (code == '\\')
            out += keepSeparators ? "\\" : "\\\\";
        else if (neverShownAsItself(code))
            out += escapedCode(code < 0x80 ? "\\x%02x" : code < 0x10000 ? "\\u%04x" : "\\U%08x", code);
        else
            out.append(text, i, length);
        i += length;
    }
    return out;
}

} // namespace

std::string printable(const std::string& text) { return escapedText(text, false); }

std::string printablePath(const std::string& path)
{
    // A '\\' that separates path parts (Windows) is shown as it is.
    return escapedText(path, tarn::os::isPathSeparator('\\'));
}

bool isValidUtf8(const std::string& text)
{
    unsigned long code = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8Sequence(text, i, code);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// Fills each line greedily, and the indent counts towards the width. With width 10 and an indent
// of two blanks, "one two three" gives "  one two" (9 characters) and then "  three". Text without
// any word gives an empty string, not an empty line.
std::string wrapText(const std::string& text, std::size_t width, const std::string& indent)
{
    std::string out, line;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        at = end + 1;
        // Neighbouring blanks yield empty words; skipping them makes a run of blanks count as one.
        if (word.empty()) continue;
        if (!line.empty() && displayWidth(indent + line + " " + word) > width) {
            out += indent + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) out += indent + line + "\n";
    return out;
}

std::size_t displayWidth(const std::string& text)
{
    // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), which is one for
    // each character of valid text.
    std::size_t width = 0;
    for (unsigned char c : text)
        if ((c & 0xc0) != 0x80) ++width;
    return width;
}

Table::Table(std::vector<std::string> headings) : mHeadings(std::move(headings)) {}

void Table::addRow(std::vector<std::string> cells)
{
    // Every row gets as many cells as there are headings, which print relies on when it indexes
    // widths by a row's cells.
    cells.resize(mHeadings.size());
    mRows.push_back(std::move(cells));
}

void Table::print(std::ostream& out, const std::string& indent) const
{
    std::vector<std::size_t> widths(mHeadings.size(), 0);
    for (std::size_t c = 0; c < mHeadings.size(); ++c) widths[c] = displayWidth(mHeadings[c]);
    for (const std::vector<std::string>& row : mRows)
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], displayWidth(row[c]));

    auto line = [&](const std::vector<std::string>& cells) {
        std::string text = indent;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            text += cells[c];
            // The subtraction cannot wrap below zero, as widths holds the largest width in the
            // column. A cell of 4 in a column of 6 gets 6 - 4 + 2 = 4 blanks.
            if (c + 1 < cells.size()) text += std::string(widths[c] - displayWidth(cells[c]) + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out << text << "\n";
    };
    line(mHeadings);
    for (const std::vector<std::string>& row : mRows) line(row);
}

Json Json::object() { return Json(OBJECT); }
Json Json::array() { return Json(ARRAY); }
Json Json::string(const std::string& text)
{
    Json value(STRING);
    value.mText = text;
    return value;
}
Json Json::number(long long number)
{
    Json value(NUMBER);
    value.mNumber = number;
    return value;
}
Json Json::boolean(bool flag)
{
    Json value(BOOLEAN);
    value.mBoolean = flag;
    return value;
}
Json Json::null() { return Json(NONE); }

Json& Json::set(const std::string& key, const Json& value)
{
    // The value is copied here, so members added to the original afterwards do not show up: fill a
    // child before setting it. Keys are not compared, and one set twice is written twice.
    mMembers.emplace_back(key, std::make_shared<Json>(value));
    return *this;
}

Json& Json::push(const Json& value)
{
    // Elements share the member list with objects; their empty key is never written.
    mMembers.emplace_back(std::string(), std::make_shared<Json>(value));
    return *this;
}

void Json::write(std::ostream& out, int level) const
{
    switch (mKind) {
    case STRING: out << jsonQuote(mText); return;
    case NUMBER: out << mNumber; return;
    case BOOLEAN: out << (mBoolean ? "true" : "false"); return;
    case NONE: out << "null"; return;
    case OBJECT:
    case ARRAY: break;
    }
    const char open = mKind == OBJECT ? '{' : '[';
    const char close = mKind == OBJECT ? '}' : ']';
    // An empty object or array stays on one line as {} or [].
    if (mMembers.empty()) {
        out << open << close;
        return;
    }
    // Members stand one level deeper than the closing bracket: at level 0 they get two blanks and
    // the bracket none.
    const std::string inner(static_cast<std::size_t>(level + 1) * 2, ' ');
    out << open << "\n";
    for (std::size_t i = 0; i < mMembers.size(); ++i) {
        out << inner;
        if (mKind == OBJECT) out << jsonQuote(mMembers[i].first) << ": ";
        mMembers[i].second->write(out, level + 1);
        out << (i + 1 < mMembers.size() ? ",\n" : "\n");
    }
    out << std::string(static_cast<std::size_t>(level) * 2, ' ') << close;
}

std::string jsonQuote(const std::string& text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        unsigned long code = 0;
        const std::size_t length = utf8Sequence(text, i, code);
        if (length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (code == '"') {
            out += "\\\"";
        } else if (code == '\\') {
            out += "\\\\";
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\t') {
            out += "\\t";
        } else if (code == '\r') {
            out += "\\r";
        } else if (neverShownAsItself(code)) {
            // C1 controls and format characters are legal in a JSON string,
            // but not on a terminal that shows it.
            out += jsonEscapedCode(code);
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    out += "\"";
    return out;
}

// Order and repeated ids are kept: "12:34;;12" gives 12, 34 and 12.
std::vector<std::string> splitProcessIds(const std::string& list)
{
    std::vector<std::string> ids;
    std::string current;
    for (char c : list) {
        if (c == ':' || c == ';') {
            if (!current.empty()) ids.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // The last id has no separator after it, so it is added here.
    if (!current.empty()) ids.push_back(current);
    return ids;
}

bool expirySeconds(const std::string& text, long long& seconds)
{
    bool ok = false;
    // Assigned before the outcome is known: `seconds` is overwritten even when the result is
    // false, so callers must test the result first.
    seconds = TStr(text).toLong(&ok, 10);
    return ok && !text.empty();
}

} // namespace tool

namespace tool {

namespace {

// The text with each byte outside valid UTF-8 written as `forByte`, and each
// character neverShownAsItself names (but those in `kept`) as `forCharacter`
// writes it; the rest is kept.
std::string withHiddenWritten(const std::string& text, const char* kept, const std::string& forByte,
                              std::string (*forCharacter)(unsigned long))
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        unsigned long code = 0;
        const std::size_t length = utf8Sequence(text, i, code);
        if (length == 0) {
            out += forByte;
            ++i;
            continue;
        }
        const bool keep = code < 0x80 && code != 0 && std::strchr(kept, static_cast<int>(code));
        if (neverShownAsItself(code) && !keep)
            out += forCharacter(code);
        else
            out.append(text, i, length);
        i += length;
    }
    return out;
}

std::string replacementCharacter(unsigned long) { return "\xef\xbf\xbd"; }
std::string characterReference(unsigned long code) { return escapedCode("&#x%x;", code); }

} // namespace

std::string displayableUtf8(const std::string& text)
{
    return withHiddenWritten(text, "\n", replacementCharacter(0), replacementCharacter);
}

std::string documentText(const std::string& text)
{
    return withHiddenWritten(text, "\n\t\r", characterReference(0xfffd), characterReference);
}

} // namespace tool
