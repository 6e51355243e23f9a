// Output of the admin tool: aligned tables, JSON, safe text, and the
// readable forms of the store's values (process-id lists, expiry seconds).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tool {

// Text fit for a terminal, so that a name read from the store or given on
// the command line can neither move the cursor or change the terminal nor
// pass for another name, and every two texts that differ show differently:
// the C0 controls and DEL become \xNN, the C1 controls (U+0080 to U+009F)
// \u00NN, the invisible characters (every format character, Unicode's
// category Cf, and the line and paragraph separators U+2028 and U+2029)
// \uNNNN or, beyond U+FFFF, \UNNNNNNNN, every byte that is not part of
// valid UTF-8 \xNN (80 to ff, which no character escape gives), and a
// backslash \\; the rest of valid UTF-8 is kept.
std::string printable(const std::string& text);

// A path as printable shows it, except that on Windows, where a backslash
// separates the parts of a path and cannot stand in a name, each one is
// kept as it is. POSIX: the same as printable.
std::string printablePath(const std::string& path);

// Whether the text is wholly valid UTF-8.
bool isValidUtf8(const std::string& text);

// The text broken at blanks into lines of at most `width` characters, each
// starting with indent and ending in "\n" (a longer word stands alone).
std::string wrapText(const std::string& text, std::size_t width, const std::string& indent);

// The number of characters (UTF-8 code points) a text shows as.
std::size_t displayWidth(const std::string& text);

// A table of left-aligned columns separated by two blanks.
class Table {
public:
    explicit Table(std::vector<std::string> headings);
    // Cells beyond the headings are dropped, missing ones are empty. The cells are printed as given.
    void addRow(std::vector<std::string> cells);
    bool empty() const { return mRows.empty(); }
    // Writes the heading line and the rows, each line starting with indent;
    // the last column is not padded.
    void print(std::ostream& out, const std::string& indent = std::string()) const;

private:
    std::vector<std::string> mHeadings;
    std::vector<std::vector<std::string>> mRows;
};

// A JSON value, built up and then written.
class Json {
public:
    static Json object();
    static Json array();
    static Json string(const std::string& text);
    static Json number(long long value);
    static Json boolean(bool value);
    static Json null();

    // Object: appends a member (keys are kept in the order given).
    Json& set(const std::string& key, const Json& value);
    // Array: appends an element.
    Json& push(const Json& value);

    // Writes the value, pretty-printed with two blanks per level, and no final newline.
    void write(std::ostream& out, int level = 0) const;

private:
    enum Kind { OBJECT, ARRAY, STRING, NUMBER, BOOLEAN, NONE };
    explicit Json(Kind kind) : mKind(kind) {}

    Kind mKind;
    std::string mText;
    long long mNumber = 0;
    bool mBoolean = false;
    std::vector<std::pair<std::string, std::shared_ptr<Json>>> mMembers;
};

// The text as a JSON string literal, in valid UTF-8 and safe to show on a
// terminal: quotes, backslashes, the C0 controls, DEL, the C1 controls and
// the invisible characters printable escapes are written as JSON escapes
// (a pair of \u escapes beyond U+FFFF), so that the value read back is
// the text; each byte that is not part of valid UTF-8 becomes \ufffd
// (entriesJson gives such names' bytes besides).
std::string jsonQuote(const std::string& text);

// The ids of a process-id list as the store holds it: joined by ":" (the
// engine) or ";" (the store's own updates); empty pieces are left out.
std::vector<std::string> splitProcessIds(const std::string& list);

// The seconds since 1970 of an expiry text; false when the text is not wholly a number.
bool expirySeconds(const std::string& text, long long& seconds);

} // namespace tool

namespace tool {

// The text as valid UTF-8 that a terminal shows as it is: each byte that is
// not part of valid UTF-8, each control a terminal acts on (the C0 controls
// but the line feed, DEL, the C1 controls) and each invisible character
// printable escapes becomes U+FFFD; the rest is kept. For formats that have
// no escape of their own for those.
std::string displayableUtf8(const std::string& text);

// An XML document's text with what printable escapes written as character
// references instead (U+009B as "&#x9b;", U+202E as "&#x202e;"), the line
// feed, tab and carriage return kept: in element text and attribute values,
// where a store's names stand, a parser reads the same document back. Each
// byte that is not part of valid UTF-8 (which no well-formed document holds)
// becomes "&#xfffd;".
std::string documentText(const std::string& text);

} // namespace tool
