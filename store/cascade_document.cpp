#include "cascade_document.h"

#include "envelope.h"
#include "passphrase.h"

#include <os/os.h>
#include <tarnutil/file_location.h>
#include <tarnutil/tpath.h>

#include <cryptopp/filters.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

const char* const CascadeDocument::FILE_NAME = "CascadeInfo.cas";
const std::size_t CascadeDocument::MAX_FILE_SIZE = 32u * 1024u * 1024u;
const int CascadeDocument::MAX_NESTING_DEPTH = 64;
const int CascadeDocument::MAX_ATTRIBUTES_PER_ELEMENT = 256;

namespace {

const char* const TEMP_FILE_PREFIX = ".CascadeInfo.cas.";

// Removes the temporary files in the folder that writers which have ended
// left behind (a process killed during its save). Their names carry the
// writer's process id (os::createTempFile); files of running processes, and
// names of any other form, are left alone. Failures are not reported.
void removeLeftTemporaryFiles(const std::string& folder)
{
    std::vector<std::string> names;
    if (tarn::os::listFolder(folder, names) != tarn::os::OK) return;
    const std::size_t prefixLength = std::strlen(TEMP_FILE_PREFIX);
    const long long self = static_cast<long long>(tarn::os::currentProcessId());
    for (const std::string& name : names) {
        if (name.compare(0, prefixLength, TEMP_FILE_PREFIX) != 0) continue;
        std::size_t end = prefixLength;
        long long writer = 0;
        while (end < name.size() && end - prefixLength < 10 && name[end] >= '0' && name[end] <= '9')
            writer = writer * 10 + (name[end++] - '0');
        if (end == prefixLength || end >= name.size() || name[end] != '-') continue;
        if (writer == self || tarn::os::isProcessAlive(writer)) continue;
        tarn::os::removeFile(folder + name);
    }
}

// ---- the markup scan ----------------------------------------------------------
//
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

CascadeDocument::MarkupScan CascadeDocument::scanMarkup(const std::string& text)
{
    MarkupScan scan;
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

tarnCASCADESTATUS CascadeDocument::checkLimits(const std::string& text)
{
    if (text.find('\0') != std::string::npos) return CASCADE_PARSE_ERROR;
    const MarkupScan scan = scanMarkup(text);
    if (scan.refused || scan.depth > MAX_NESTING_DEPTH || scan.attributes > MAX_ATTRIBUTES_PER_ELEMENT)
        return CASCADE_PARSE_ERROR;
    return CASCADE_SUCCESS;
}

// ---- the file -------------------------------------------------------------------

CascadeDocument::CascadeDocument() {}

CascadeDocument::~CascadeDocument() {}

TStr CascadeDocument::storeFolder()
{
    return TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr());
}

TStr CascadeDocument::storeFilePath()
{
    return storeFolder() + FILE_NAME;
}

tarnCASCADESTATUS CascadeDocument::load()
{
    mDocument.Clear();
    mPath = storeFilePath();
    if (!TPath(mPath).exists()) return CASCADE_FILE_UNAVAILABLE;

    std::string sealed;
    switch (tarn::os::readWholeFile(mPath.str(), MAX_FILE_SIZE, sealed)) {
    case tarn::os::OK:
        break;
    case tarn::os::TOO_LARGE:
        // Not ours to judge further without reading it: refused, left in place.
        return CASCADE_OPEN_ERROR;
    default:
        return CASCADE_FILE_UNAVAILABLE;
    }

    std::string text;
    const tarnCASCADESTATUS opened = openSealed(sealed, text);
    if (opened != CASCADE_SUCCESS) return opened;
    return parse(text);
}

tarnCASCADESTATUS CascadeDocument::openSealed(const std::string& sealed, std::string& text)
{
    try {
        const CryptoPP::SecBlock<char> passphrase = tarn::cascadePassphrase();
        CryptoPP::StringSource source(
            sealed, true, new CryptoPP::AESDecryptorWithMAC(passphrase.data(), new CryptoPP::StringSink(text), true));
    } catch (const CryptoPP::Exception& error) {
        // Plaintext passed on before a failure at the end is not to be trusted.
        text.clear();
        if (error.GetErrorType() == CryptoPP::Exception::DATA_INTEGRITY_CHECK_FAILED) removeFile();
        return CASCADE_OPEN_ERROR;
    }
    return CASCADE_SUCCESS;
}

tarnCASCADESTATUS CascadeDocument::parse(const std::string& text)
{
    mDocument.Clear();
    mDocument.ClearError();
    if (checkLimits(text) != CASCADE_SUCCESS) return CASCADE_PARSE_ERROR;
    mDocument.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (mDocument.Error()) {
        mDocument.Clear();
        mDocument.ClearError();
        return CASCADE_PARSE_ERROR;
    }
    return CASCADE_SUCCESS;
}

tarnCASCADESTATUS CascadeDocument::createNew()
{
    const TStr folder = storeFolder();
    if (!TPath(folder).mkpath(504)) return CASCADE_FILE_UNAVAILABLE;
    mPath = folder + FILE_NAME;
    mDocument.Clear();
    mDocument.ClearError();
    mDocument.LinkEndChild(new TiXmlElement("USERS"));
    return CASCADE_SUCCESS;
}

TStr CascadeDocument::print() const
{
    TiXmlPrinter printer;
    mDocument.Accept(&printer);
    return TStr(printer.Str());
}

tarnCASCADESTATUS CascadeDocument::save()
{
    if (mPath.isEmpty()) mPath = storeFilePath();
    const std::string text = print().str();
    if (checkLimits(text) != CASCADE_SUCCESS) return CASCADE_WRITE_ERROR;

    std::string sealed;
    try {
        const CryptoPP::SecBlock<char> passphrase = tarn::cascadePassphrase();
        CryptoPP::StringSource source(
            text, true, new CryptoPP::AESEncryptorWithMAC(passphrase.data(), new CryptoPP::StringSink(sealed)));
    } catch (const CryptoPP::Exception&) {
        return CASCADE_WRITE_ERROR;
    }
    // A file above the bound would be refused by every later load, which
    // would lock every user out of the store.
    if (sealed.size() > MAX_FILE_SIZE) return CASCADE_WRITE_ERROR;

    // The temporary file goes into the folder of the file it replaces, so
    // that the rename stays within one file system and is atomic.
    const std::string target = mPath.str();
    const std::string folder = target.substr(0, target.size() - std::strlen(FILE_NAME));

    tarn::os::TempFile temp;
    if (tarn::os::createTempFile(folder, TEMP_FILE_PREFIX, temp) != tarn::os::OK) return CASCADE_FILE_UNAVAILABLE;

    tarn::os::Error error = tarn::os::writeAll(temp, sealed.data(), sealed.size());
    if (error == tarn::os::OK) error = tarn::os::syncFile(temp);
    if (error == tarn::os::OK) {
        // Every user of the machine shares the store; a failure here leaves
        // the file usable by its writer and is not reported.
        tarn::os::grantEveryoneAccess(temp);
    }
    tarn::os::closeFile(temp);
    if (error == tarn::os::OK) error = tarn::os::replaceFile(temp.path, target);
    if (error != tarn::os::OK) {
        tarn::os::removeFile(temp.path);
        return CASCADE_WRITE_ERROR;
    }
    tarn::os::syncFolder(folder);
    removeLeftTemporaryFiles(folder);
    return CASCADE_SUCCESS;
}

void CascadeDocument::removeFile()
{
    mPath = storeFilePath();
    TPath(mPath).remove();
}

// ---- the per-user operations ------------------------------------------------------

namespace {

TStr attributeOf(const TiXmlElement* element, const char* name)
{
    const char* value = element->Attribute(name);
    return TStr(value ? value : "");
}

} // namespace

TiXmlElement* CascadeDocument::root()
{
    return mDocument.FirstChildElement();
}

TiXmlElement* CascadeDocument::borrowList(TiXmlElement* userElement)
{
    return userElement ? userElement->FirstChildElement() : nullptr;
}

TiXmlElement* CascadeDocument::checkoutList(TiXmlElement* userElement)
{
    TiXmlElement* first = borrowList(userElement);
    return first ? first->NextSiblingElement() : nullptr;
}

tarnCASCADESTATUS CascadeDocument::findUser(const TStr& user, TiXmlElement*& userElement)
{
    TiXmlElement* users = root();
    if (!users) return CASCADE_NO_ROOT;
    for (TiXmlElement* candidate = users->FirstChildElement(); candidate; candidate = candidate->NextSiblingElement()) {
        const TStr id = attributeOf(candidate, "ID");
        if (!id.isEmpty() && id == user) {
            userElement = candidate;
            return CASCADE_SUCCESS;
        }
    }
    return CASCADE_USER_NOT_FOUND;
}

tarnCASCADESTATUS CascadeDocument::addUser(const TStr& user, TiXmlElement*& userElement)
{
    TiXmlElement* users = root();
    if (!users) return CASCADE_NO_ROOT;
    TiXmlElement* added = new TiXmlElement("USER");
    added->SetAttribute("ID", user.c_str());
    added->LinkEndChild(new TiXmlElement("BORROWLICENSES"));
    added->LinkEndChild(new TiXmlElement("CHECKOUTLICENSES"));
    users->LinkEndChild(added);
    userElement = added;
    return CASCADE_SUCCESS;
}

tarnCASCADESTATUS CascadeDocument::findBorrowEntry(TiXmlElement* userElement, const TStr& feature, TiXmlElement*& entry)
{
    if (!userElement) return CASCADE_ELEMENT_MISSING;
    TiXmlElement* list = borrowList(userElement);
    if (!list) return CASCADE_NO_BORROW_LIST;
    for (TiXmlElement* candidate = list->FirstChildElement(); candidate; candidate = candidate->NextSiblingElement()) {
        const TStr name = attributeOf(candidate, "FEATURE");
        if (!name.isEmpty() && name == feature) {
            entry = candidate;
            return CASCADE_SUCCESS;
        }
    }
    return CASCADE_BORROW_NOT_FOUND;
}

tarnCASCADESTATUS CascadeDocument::findCheckoutEntry(TiXmlElement* userElement, const TStr& feature,
                                                     TiXmlElement*& entry)
{
    if (!userElement) return CASCADE_ELEMENT_MISSING;
    TiXmlElement* list = checkoutList(userElement);
    if (!list) return CASCADE_NO_CHECKOUT_LIST;
    for (TiXmlElement* candidate = list->FirstChildElement(); candidate; candidate = candidate->NextSiblingElement()) {
        if (attributeOf(candidate, "FEATURE") == feature) {
            entry = candidate;
            return CASCADE_SUCCESS;
        }
    }
    return CASCADE_CHECKOUT_NOT_FOUND;
}

tarnCASCADESTATUS CascadeDocument::createEntry(TiXmlElement* listElement, const TStr& entryName, const TStr& feature,
                                               const std::map<TStr, TStr>& childValues, TiXmlElement** created)
{
    if (!listElement) return CASCADE_ELEMENT_MISSING;
    TiXmlElement* entry = new TiXmlElement(entryName.c_str());
    entry->SetAttribute("FEATURE", feature.c_str());
    for (std::map<TStr, TStr>::const_iterator it = childValues.begin(); it != childValues.end(); ++it) {
        TiXmlElement* child = new TiXmlElement(it->first.c_str());
        // An empty value gets no text node, so that the element prints in the
        // short form it also has after the next load.
        if (!it->second.isEmpty()) child->LinkEndChild(new TiXmlText(it->second.c_str()));
        entry->LinkEndChild(child);
    }
    listElement->LinkEndChild(entry);
    if (created) *created = entry;
    return CASCADE_SUCCESS;
}

tarnCASCADESTATUS CascadeDocument::readChildValues(TiXmlElement* entry, std::map<TStr, TStr>& values)
{
    if (!entry) return CASCADE_ELEMENT_MISSING;
    for (const TiXmlNode* child = entry->FirstChild(); child; child = child->NextSibling()) {
        const TiXmlNode* grandChild = child->FirstChild();
        // insert keeps the value of a name's first occurrence.
        values.insert(std::make_pair(TStr(child->Value()), TStr(grandChild ? grandChild->Value() : "")));
    }
    return CASCADE_SUCCESS;
}

tarnCASCADESTATUS CascadeDocument::removeEntry(TiXmlElement* entry, tarnCASCADESTATUS notRemoved)
{
    if (!entry) return CASCADE_ELEMENT_MISSING;
    TiXmlNode* list = entry->Parent();
    if (!list || !list->RemoveChild(entry)) return notRemoved;
    return CASCADE_SUCCESS;
}

tarnCASCADESTATUS CascadeDocument::removeBorrowEntry(TiXmlElement* entry)
{
    return removeEntry(entry, CASCADE_BORROW_NOT_REMOVED);
}

tarnCASCADESTATUS CascadeDocument::removeCheckoutEntry(TiXmlElement* entry)
{
    return removeEntry(entry, CASCADE_CHECKOUT_NOT_REMOVED);
}
