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

} // namespace markup
} // namespace tarn
