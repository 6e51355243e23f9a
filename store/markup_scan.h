// The markup scan: one linear pass over a document text before TinyXML's
// parser is given it. The parser has no bounds of its own, and some texts it
// reads without an error lose part of themselves at the next save; the scan
// refuses those texts so that the parser only sees what it can take whole.
//
// A text is refused when it has
// - elements nested deeper than MAX_NESTING_DEPTH: the parser recurses once
//   per level, so a deep enough text exhausts the stack;
// - a start tag with more than MAX_ATTRIBUTES_PER_ELEMENT attributes: the
//   parser checks every attribute against all earlier ones of its element, so
//   the time for one tag grows with the square of its length;
// - a NUL byte: the parser stops there, and a save would drop the rest;
// - text outside every element (after the root, say): the parser ends the
//   document there without an error, and a save would drop the rest;
// - a declaration other than the plain form <?xml name="value" ...?> (ASCII
//   names; values of letters, digits and . _ : -), or a node whose name
//   starts with "<?xml" but is no declaration: the parser reads quoted
//   values there differently from everywhere else, and the scan would have to
//   guess where the node ends;
// - bytes that are not well-formed UTF-8 in a text that the parser may read
//   as UTF-8 (one that starts with a byte order mark or holds a
//   declaration): the parser takes the head of a sequence with the bytes
//   after it, markup included, and the scan would lose step with it.
// Texts of any other encoding, without a mark or a declaration, pass as they
// are. The scan knows nothing of the store's schema; the document does.
#pragma once

#include <tarncascade/status.h>

#include <string>

namespace tarn {
namespace markup {

// The deepest nesting of elements taken (the store's schema needs 5).
constexpr int MAX_NESTING_DEPTH = 64;
// The most attributes taken in one start tag.
constexpr int MAX_ATTRIBUTES_PER_ELEMENT = 256;

// What the scan finds in a text.
struct Scan {
    // An upper bound of the depth to which the parser nests elements while it
    // reads the text, also when it stops at an error: the number of element
    // levels, an empty element counting as one.
    int depth = 0;
    // The most '=' signs outside quoted values in one start tag: a bound of
    // the attributes the parser reads for one element.
    int attributes = 0;
    // The text is not taken even within the bounds: text outside every
    // element, a declaration outside the plain form, or bytes that are not
    // UTF-8 where the parser may read UTF-8 (see above).
    bool refused = false;
};

// Scans the text the way the parser tokenises it: comments, CDATA,
// declarations, other "<!" and "<?" nodes, quoted attribute values,
// character references in text and values (read from "&#" to the next ';',
// as the parser reads them, across quotes and tags), start, empty and end
// tags. Linear in the text's length. Where the parser would
// stop with an error the scan stops too: past that point nothing is parsed.
Scan scanText(const std::string& text);

// CASCADE_SUCCESS when the text holds no NUL byte and its scan is not
// refused and within MAX_NESTING_DEPTH and MAX_ATTRIBUTES_PER_ELEMENT;
// otherwise CASCADE_PARSE_ERROR. The text is read once: the NUL test, the
// search for a declaration and the UTF-8 check ride on the scan's pass.
tarnCASCADESTATUS checkLimits(const std::string& text);

// Where one account's element stands in a document text, for a change that
// rewrites that element alone and keeps every other byte.
struct AccountSpan {
    static constexpr std::size_t NONE = std::string::npos;
    // The text is of the plain form that spanOfAccount describes; the other
    // members hold only then.
    bool plain = false;
    std::size_t rootStart = 0;      // the '<' of the root's start tag
    std::size_t rootTagEnd = 0;     // just after the root's start tag
    std::size_t rootEndTag = 0;     // the '<' of the root's end tag
    // The first child element of the root whose ID is the account: from its
    // '<' to just after its last '>'; NONE when the root has none.
    std::size_t begin = NONE;
    std::size_t end = NONE;
};

// Finds the account's element in a text of the plain form: the form the
// store's own printer writes, in which the parser's reading of every byte is
// plain to follow. Linear in the text's length. A text of the plain form
// passes checkLimits and parses without an error, and every element of it
// prints and parses back as it is. The text is of the plain form when
// - it holds no byte order mark, declaration, comment, CDATA, "<!" or "<?"
//   node, NUL byte, or '<' that starts no start or end tag;
// - outside the root there are only blanks (space, tab, line ends), the
//   root is the only element at the top level and is not empty (<USERS />);
// - between the root's child elements there are only blanks;
// - every name is ASCII of the parser's name characters and every end tag
//   names its element; every attribute follows a blank and is
//   name="value" (or with ''), and no tag holds two of one name or more
//   than 16 in all; no value holds a '<';
// - no '&' starts a character reference ("&#", which the parser may fail
//   on), and no ID of a child of the root holds an '&' at all (its value
//   would need decoding to compare);
// - elements nest no deeper than MAX_NESTING_DEPTH;
// - no two children of the root have the account's ID (an empty account
//   matches no child, as the document never finds an empty ID).
// Otherwise `plain` is false.
AccountSpan spanOfAccount(const std::string& text, const std::string& account);

} // namespace markup
} // namespace tarn
