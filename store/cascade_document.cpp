#include "cascade_document.h"

#include "document_names.h"
#include "envelope.h"
#include "markup_scan.h"
#include "passphrase.h"
#include "store_cache.h"

#include <os/os.h>
#include <os/store_folder_access.h>
#include <tarnutil/file_location.h>
#include <tarnutil/tpath.h>

#include <cryptopp/filters.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

const char* const CascadeDocument::FILE_NAME = "CascadeInfo.cas";
const int CascadeDocument::SWEEP_INTERVAL_SECONDS = 60;
const std::size_t CascadeDocument::MAX_FILE_SIZE = 32u * 1024u * 1024u;

namespace {

const char* const TEMP_FILE_PREFIX = ".CascadeInfo.cas.";

// Whether the folder is one the store made: it holds the store's entries and
// nothing else (the store file and its temporary files, and the files of the
// lock "CascadeMutex" that the engine keeps beside them), one of them the
// store file or a temporary file of it, so that the store has written there
// before. The lock's files alone do not show it: a first look at a folder
// makes them in whatever folder is named. A folder with anything else in
// it, or nothing of the store's, is one its owner chose, whose mode is theirs.
bool isStoreMadeFolder(const std::string& folder)
{
    std::vector<std::string> names;
    if (tarn::os::listFolder(folder, names) != tarn::os::OK) return false;
    bool written = false;
    for (const std::string& name : names) {
        const bool file = name == CascadeDocument::FILE_NAME ||
                          name.compare(0, std::strlen(TEMP_FILE_PREFIX), TEMP_FILE_PREFIX) == 0;
        if (!file && name != "CascadeMutex.lock" && name != "CascadeMutex.lockstate") return false;
        written = written || file;
    }
    return written;
}

// A document whose whole tree was made from a text at least this large
// (256 KiB) leaves, when it goes, enough freed memory behind (a tree's many
// small blocks) that the C library is asked to give it back. A change of one
// account alone makes no such tree, and gives nothing back: its few large
// buffers are the C library's to keep or unmap.
const std::size_t LARGE_TREE_TEXT_BYTES = 256u * 1024u;

// The envelope's opening of sealed bytes into `text`. False, with `text`
// empty and the error kept, when it cannot be opened.
bool openSealed(const std::string& sealed, std::string& text, CryptoPP::Exception::ErrorType& errorType,
                std::string& errorWords)
{
    try {
        const CryptoPP::SecBlock<char> passphrase = tarn::cascadePassphrase();
        text.reserve(sealed.size());
        CryptoPP::StringSource source(
            sealed, true, new CryptoPP::AESDecryptorWithMAC(passphrase.data(), new CryptoPP::StringSink(text), true));
        return true;
    } catch (const CryptoPP::Exception& error) {
        // Plaintext passed on before a failure at the end is not to be trusted.
        std::string().swap(text);
        errorType = error.GetErrorType();
        errorWords = error.what();
        return false;
    }
}

// Removes the temporary files in the folder that writers which have ended
// left behind (a process killed during its save): files of the form
// os::createTempFile names, which no writer holds any more
// (os::removeTempFileIfLeft: a writer holds its file until it is renamed,
// in whatever PID namespace it runs). Names of any other form are left
// alone. Failures are not reported.
void removeLeftTemporaryFiles(const std::string& folder)
{
    std::vector<std::string> names;
    if (tarn::os::listFolder(folder, names) != tarn::os::OK) return;
    const std::size_t prefixLength = std::strlen(TEMP_FILE_PREFIX);
    for (const std::string& name : names) {
        if (name.compare(0, prefixLength, TEMP_FILE_PREFIX) != 0) continue;
        std::size_t end = prefixLength;
        long long writer = 0;
        while (end < name.size() && end - prefixLength < 10 && name[end] >= '0' && name[end] <= '9')
            writer = writer * 10 + (name[end++] - '0');
        if (end == prefixLength || end >= name.size() || name[end] != '-') continue;
        tarn::os::removeTempFileIfLeft(folder + name, writer);
    }
}

// Whether this save is to sweep the folder: the process's first into it, or
// the first SWEEP_INTERVAL_SECONDS or more after its last sweep. The sweeping
// process is kept with the sweep, so that a child made by fork, which inherits
// the record, sweeps at its own first save. The folder is kept as its hash: a
// collision costs one sweep too few, never a wrong removal. Plain atomics
// rather than a lock, so that a child made by fork while another thread was
// here is never stuck; two threads that both find the sweep due both sweep,
// which is harmless.
bool sweepDue(const std::string& folder)
{
    static std::atomic<unsigned long> sweptBy{0};
    static std::atomic<std::size_t> sweptFolder{0};
    static std::atomic<long long> sweptAt{0};
    const unsigned long self = tarn::os::currentProcessId();
    const std::size_t key = std::hash<std::string>()(folder) | 1u;
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    const long long interval = static_cast<long long>(CascadeDocument::SWEEP_INTERVAL_SECONDS) * 1000;
    if (sweptBy.load() == self && sweptFolder.load() == key && now - sweptAt.load() < interval) return false;
    sweptBy.store(self);
    sweptFolder.store(key);
    sweptAt.store(now);
    return true;
}

// The shortest text that loadAccount loads for one account alone (8 KiB): in a
// shorter one the scan for the account's element and the parse of that
// element cost about what a parse of the whole text does. A test seam moves it.
const std::size_t ACCOUNT_ALONE_FROM_BYTES = 8u * 1024u;
std::atomic<std::size_t> gAccountAloneFrom{ACCOUNT_ALONE_FROM_BYTES};

// The start of the line that holds `at` when only blanks (space, tab) stand
// before it on that line, after `from`; `at` when anything else does.
std::size_t lineStartBefore(const std::string& text, std::size_t at, std::size_t from)
{
    std::size_t start = at;
    while (start > from && (text[start - 1] == ' ' || text[start - 1] == '\t')) --start;
    return start > from && text[start - 1] == '\n' ? start : at;
}

// Whether the account's element, or for a new one the root's end tag, stands
// on lines of its own: blanks before it on its first line, a line end right
// after the element. Only then does a change of the element alone give the
// text that a print of the whole document gives, when the rest is as the
// printer writes it.
bool onLinesOfTheirOwn(const std::string& text, const tarn::markup::AccountSpan& span)
{
    const bool found = span.begin != tarn::markup::AccountSpan::NONE;
    const std::size_t at = found ? span.begin : span.rootEndTag;
    if (lineStartBefore(text, at, span.rootTagEnd) == at && (at == 0 || text[at - 1] != '\n')) return false;
    return !found || (span.end < text.size() && text[span.end] == '\n');
}

} // namespace

// ---- the file -------------------------------------------------------------------

CascadeDocument::CascadeDocument() {}

CascadeDocument::~CascadeDocument()
{
    if (mLargestTreeText < LARGE_TREE_TEXT_BYTES) return;
    mDocument.Clear();
    std::string().swap(mSealed);
    tarn::os::releaseFreedMemory();
}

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
    mForAccount = false;
    LoadReport report;
    return loadFile(true, report, false, true);
}

tarnCASCADESTATUS CascadeDocument::loadAccount(const TStr& account)
{
    mForAccount = true;
    mAccount = account;
    LoadReport report;
    return loadFile(true, report, false, true);
}

tarnCASCADESTATUS CascadeDocument::inspect(LoadReport& report)
{
    mForAccount = false;
    report = LoadReport();
    return loadFile(false, report, true, false);
}

tarnCASCADESTATUS CascadeDocument::loadFile(bool removeFailingIntegrity, LoadReport& report, bool keepText,
                                            bool useCache)
{
    mDocument.Clear();
    std::string().swap(mSealed);
    mSealedInCache = false;
    mAccountOnly = false;
    std::string().swap(mText);
    mTreeReady = true;
    mAsRead = mUnchanged = false;
    mFileAbsent = false;
    mPath = storeFilePath();

    // No test for the file first: the read's own "not found" says it, and
    // a second look at the path would only cost a system call per load.
    std::string sealed;
    const tarn::os::Error read = tarn::os::readWholeFile(mPath.str(), MAX_FILE_SIZE, sealed, report.facts);
    report.opened = read == tarn::os::OK || read == tarn::os::TOO_LARGE;
    switch (read) {
    case tarn::os::OK:
        break;
    case tarn::os::NOT_FOUND:
        // Nothing there, or a folder on the way missing: a new store in its
        // place loses nothing. (A link, even to nothing, is IS_LINK: the
        // library makes none, so one there is another's, and kept.)
        report.state = FILE_ABSENT;
        mFileAbsent = true;
        return CASCADE_FILE_UNAVAILABLE;
    case tarn::os::TOO_LARGE:
        // Not ours to judge further without reading it: refused, left in place.
        report.state = FILE_TOO_LARGE;
        return CASCADE_OPEN_ERROR;
    default:
        // There, but not for this account to read (or not now): the same
        // status as no file, but it holds what others stored.
        report.state = FILE_UNREADABLE;
        report.readError = read;
        return CASCADE_FILE_UNAVAILABLE;
    }
    report.bytesRead = sealed.size();

    StoreCache& cache = StoreCache::instance();
    if (useCache && cache.holds(mPath.str(), sealed)) {
        // The bytes this process last read or wrote, which opened and parsed
        // then: opened only when an operation needs the tree.
        mSealed.swap(sealed);
        mTreeReady = false;
        mAsRead = mUnchanged = true;
        report.state = FILE_VALID;
        return CASCADE_SUCCESS;
    }

    std::string text;
    CryptoPP::Exception::ErrorType errorType = CryptoPP::Exception::OTHER_ERROR;
    const bool opened = openSealed(sealed, text, errorType, report.openError);
    if (!opened) {
        std::string().swap(sealed);
        if (errorType != CryptoPP::Exception::DATA_INTEGRITY_CHECK_FAILED) {
            report.state = FILE_MALFORMED;
            return CASCADE_OPEN_ERROR;
        }
        report.state = FILE_FAILS_INTEGRITY;
        if (removeFailingIntegrity) {
            removeFile();
            mFileAbsent = !TPath(mPath).exists();
        }
        return CASCADE_OPEN_ERROR;
    }

    // Not needed once opened but as the cache's key, which takes them.
    std::string readBytes;
    if (useCache) readBytes.swap(sealed);
    std::string().swap(sealed);

    const tarnCASCADESTATUS parsed = keepText ? parse(text) : takeText(text);
    report.state = parsed == CASCADE_SUCCESS ? FILE_VALID : FILE_NOT_A_DOCUMENT;
    if (keepText) report.text.swap(text);
    if (parsed == CASCADE_SUCCESS && useCache) {
        cache.keepTaking(mPath.str(), readBytes);
        mAsRead = mUnchanged = true;
    }
    return parsed;
}

void CascadeDocument::ensureTree()
{
    if (mTreeReady) return;
    std::string text;
    CryptoPP::Exception::ErrorType errorType;
    std::string errorWords;
    const std::string* sealed =
        mSealedInCache ? StoreCache::instance().bytesOf(mPath.str(), mCacheGeneration) : &mSealed;
    const bool opened = sealed && openSealed(*sealed, text, errorType, errorWords);
    std::string().swap(mSealed);
    mSealedInCache = false;
    // These bytes opened and parsed before; only exhausted memory or a
    // changed passphrase could fail them now.
    if (!opened || takeText(text) != CASCADE_SUCCESS) {
        StoreCache::instance().clear();
        throw std::runtime_error("the store file kept as read no longer opens");
    }
    mAsRead = mUnchanged = true;
}

tarnCASCADESTATUS CascadeDocument::takeText(std::string& text)
{
    if (!mForAccount || text.size() < gAccountAloneFrom.load(std::memory_order_relaxed)) return parse(text);
    const tarn::markup::AccountSpan span = tarn::markup::spanOfAccount(text, mAccount.str());
    if (!span.plain || !onLinesOfTheirOwn(text, span)) return parse(text);
    // The root's start tag, the account's element and the root's end tag:
    // the parser reads an element the same alone as among its siblings.
    const std::size_t rootEnd = text.find('>', span.rootEndTag) + 1;
    std::string alone;
    alone.reserve(span.rootTagEnd - span.rootStart + (span.end - span.begin) + (rootEnd - span.rootEndTag));
    alone.append(text, span.rootStart, span.rootTagEnd - span.rootStart);
    if (span.begin != tarn::markup::AccountSpan::NONE) alone.append(text, span.begin, span.end - span.begin);
    alone.append(text, span.rootEndTag, rootEnd - span.rootEndTag);
    if (parse(alone) != CASCADE_SUCCESS) return parse(text);
    mAccountOnly = true;
    mSpan = span;
    mText.swap(text);
    return CASCADE_SUCCESS;
}

tarnCASCADESTATUS CascadeDocument::parse(const std::string& text)
{
    mAccountOnly = false;
    std::string().swap(mText);
    mDocument.Clear();
    mDocument.ClearError();
    std::string().swap(mSealed);
    mSealedInCache = false;
    mTreeReady = true;
    mAsRead = mUnchanged = false;
    if (tarn::markup::checkLimits(text) != CASCADE_SUCCESS) return CASCADE_PARSE_ERROR;
    mParsedTextSize = text.size();
    if (text.size() > mLargestTreeText) mLargestTreeText = text.size();
    mDocument.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (mDocument.Error()) {
        mDocument.Clear();
        mDocument.ClearError();
        return CASCADE_PARSE_ERROR;
    }
    return CASCADE_SUCCESS;
}

tarnCASCADESTATUS CascadeDocument::makeFolder(const TStr& folder)
{
    // The chain is walked also when the folder is there: on Windows that is
    // where a reparse point on the way is refused.
    const bool found = tarn::os::isFolder(folder.str());
    if (!TPath(folder).mkpath(tarn::os::STORE_FOLDER_MODE)) return CASCADE_FILE_UNAVAILABLE;
    if (found && isStoreMadeFolder(folder.str())) tarn::os::repairFolderMode(folder.str(), tarn::os::STORE_FOLDER_MODE);
    return CASCADE_SUCCESS;
}

tarnCASCADESTATUS CascadeDocument::createNew()
{
    const TStr folder = storeFolder();
    const tarnCASCADESTATUS made = makeFolder(folder);
    if (made != CASCADE_SUCCESS) return made;
    mPath = folder + FILE_NAME;
    mAccountOnly = false;
    std::string().swap(mText);
    mDocument.Clear();
    mDocument.ClearError();
    std::string().swap(mSealed);
    mSealedInCache = false;
    mTreeReady = true;
    mAsRead = mUnchanged = false;
    mDocument.LinkEndChild(new TiXmlElement(DocumentNames::USERS));
    return CASCADE_SUCCESS;
}

TStr CascadeDocument::print() const
{
    const_cast<CascadeDocument*>(this)->ensureTree();
    std::size_t headEnd = 0, tailStart = 0;
    std::string element;
    if (mAccountOnly && splicedPieces(headEnd, element, tailStart))
        return TStr(mText.substr(0, headEnd) + element + mText.substr(tailStart));
    TiXmlPrinter printer;
    mDocument.Accept(&printer);
    return TStr(printer.Str());
}

bool CascadeDocument::splicedPieces(std::size_t& headEnd, std::string& element, std::size_t& tailStart) const
{
    const TiXmlElement* users = mDocument.FirstChildElement();
    if (!users || users->NextSibling() || mDocument.FirstChild() != users) return false;
    const TiXmlNode* account = users->FirstChild();
    if (account && (account->NextSibling() || !account->ToElement())) return false;
    // The account's element as the printer writes it among its siblings:
    // the lines between the root's first line and its end tag.
    std::string block;
    if (account) {
        TiXmlPrinter printer;
        mDocument.Accept(&printer);
        const std::string& printed = printer.Str();
        const std::size_t firstLineEnd = printed.find('\n');
        const std::size_t rootEndTag = printed.rfind("</");
        if (firstLineEnd == std::string::npos || rootEndTag == std::string::npos || rootEndTag <= firstLineEnd)
            return false;
        block.assign(printed, firstLineEnd + 1, rootEndTag - firstLineEnd - 1);
        if (tarn::markup::checkLimits(printed) != CASCADE_SUCCESS) return false;
    }
    // The lines of the old element, or the start of the root's end tag's
    // line for a new one (takeText made sure that they are lines of their own).
    const bool found = mSpan.begin != tarn::markup::AccountSpan::NONE;
    headEnd = lineStartBefore(mText, found ? mSpan.begin : mSpan.rootEndTag, mSpan.rootTagEnd);
    tailStart = found ? mSpan.end + 1 : headEnd;
    element.swap(block);
    return true;
}

tarnCASCADESTATUS CascadeDocument::save()
{
    if (mPath.isEmpty()) mPath = storeFilePath();
    ensureTree();
    // The text to seal, in up to three pieces: whole, or for an account
    // alone the old text before its element, the element, and the rest.
    std::string text;
    std::size_t headEnd = 0, tailStart = 0;
    std::string element;
    const bool spliced = mAccountOnly;
    if (spliced) {
        if (!splicedPieces(headEnd, element, tailStart)) return CASCADE_WRITE_ERROR;
    } else {
        TiXmlPrinter printer;
        // Room for about the text last parsed, so that the buffer does not
        // grow by doubling (the old and the new buffer held at once) while
        // the tree is held too.
        const_cast<std::string&>(printer.Str()).reserve(mParsedTextSize + mParsedTextSize / 8 + 4096);
        mDocument.Accept(&printer);
        // The printer's buffer taken over, not copied.
        text.swap(const_cast<std::string&>(printer.Str()));
        if (tarn::markup::checkLimits(text) != CASCADE_SUCCESS) return CASCADE_WRITE_ERROR;
        // From here the text stands for the document: the tree goes before
        // the sealed bytes are made, so that the tree, the text and the
        // sealed bytes are never all held at once. A save that fails parses
        // the text back. The tree of an account alone is small and stays.
        mDocument.Clear();
    }
    const auto restoreTree = [this, &text, spliced] {
        if (!spliced) parse(text);
    };
    const std::size_t textSize = spliced ? headEnd + element.size() + (mText.size() - tailStart) : text.size();
    std::string sealed;
    try {
        const CryptoPP::SecBlock<char> passphrase = tarn::cascadePassphrase();
        sealed.reserve(textSize + 128);
        CryptoPP::AESEncryptorWithMAC sealer(passphrase.data(), new CryptoPP::StringSink(sealed));
        const auto put = [&sealer](const char* bytes, std::size_t length) {
            sealer.Put(reinterpret_cast<const CryptoPP::byte*>(bytes), length);
        };
        if (spliced) {
            put(mText.data(), headEnd);
            put(element.data(), element.size());
            put(mText.data() + tailStart, mText.size() - tailStart);
        } else {
            put(text.data(), text.size());
        }
        sealer.MessageEnd();
    } catch (const CryptoPP::Exception&) {
        restoreTree();
        return CASCADE_WRITE_ERROR;
    }
    // A file above the bound would be refused by every later load, which
    // would lock every user out of the store.
    if (sealed.size() > MAX_FILE_SIZE) {
        restoreTree();
        return CASCADE_WRITE_ERROR;
    }

    // The temporary file goes into the folder of the file it replaces, so
    // that the rename stays within one file system and is atomic.
    const std::string target = mPath.str();
    const std::string folder = target.substr(0, target.size() - std::strlen(FILE_NAME));

    tarn::os::TempFile temp;
    if (tarn::os::createTempFile(folder, TEMP_FILE_PREFIX, temp) != tarn::os::OK) {
        restoreTree();
        return CASCADE_FILE_UNAVAILABLE;
    }

    tarn::os::Error error = tarn::os::writeAll(temp, sealed.data(), sealed.size());
    if (error == tarn::os::OK) {
        // Every user of the machine shares the store; a failure here leaves
        // the file usable by its writer and is not reported. Granted before
        // the sync, which makes the access durable with the data: granted
        // after it, a power cut could leave the new store file its writer's
        // alone.
        tarn::os::grantEveryoneAccess(temp);
        error = tarn::os::syncFile(temp);
    }
    bool renameFailed = false;
    if (error == tarn::os::OK) {
        error = tarn::os::commitTempFile(temp, target);
        renameFailed = error != tarn::os::OK;
    } else {
        tarn::os::closeFile(temp);
    }
    if (error != tarn::os::OK) {
        tarn::os::removeFile(temp.path);
        restoreTree();
        // A folder at the file's path is never replaced: the store file
        // cannot be opened for writing, as a read cannot open it either.
        return renameFailed && tarn::os::isFolder(target) ? CASCADE_FILE_UNAVAILABLE : CASCADE_WRITE_ERROR;
    }
    mFileAbsent = false;
    std::string().swap(text);
    mAccountOnly = false;
    std::string().swap(mText);
    // What this process wrote is what it would read back: the document is
    // now the file as a load would find it, opened from these bytes when an
    // operation needs its tree.
    // The cache takes the written bytes over rather than a copy of them; the
    // document opens them from there when an operation needs its tree.
    mCacheGeneration = StoreCache::instance().keepTaking(target, sealed);
    mSealedInCache = true;
    mTreeReady = false;
    mAsRead = mUnchanged = true;
    tarn::os::syncFolder(folder);
    if (sweepDue(folder)) removeLeftTemporaryFiles(folder);
    return CASCADE_SUCCESS;
}

#if defined(TARN_TEST_SEAMS)
void CascadeDocument::setAccountAloneFrom(std::size_t textBytes)
{
    gAccountAloneFrom.store(textBytes);
}

std::size_t CascadeDocument::accountAloneFrom()
{
    return gAccountAloneFrom.load();
}
#endif

void CascadeDocument::removeFile()
{
    mPath = storeFilePath();
    TPath(mPath).remove();
}

// ---- the per-user operations ------------------------------------------------------

TStr CascadeDocument::attributeOf(const TiXmlElement* element, const char* name)
{
    const char* value = element->Attribute(name);
    return TStr(value ? value : "");
}

TiXmlElement* CascadeDocument::root()
{
    ensureTree();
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
        const TStr id = attributeOf(candidate, DocumentNames::USER_ID);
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
    changing();
    TiXmlElement* added = new TiXmlElement(DocumentNames::USER);
    added->SetAttribute(DocumentNames::USER_ID, user.c_str());
    added->LinkEndChild(new TiXmlElement(DocumentNames::BORROW_LIST));
    added->LinkEndChild(new TiXmlElement(DocumentNames::CHECKOUT_LIST));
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
        const TStr name = attributeOf(candidate, DocumentNames::FEATURE);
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
        if (attributeOf(candidate, DocumentNames::FEATURE) == feature) {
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
    changing();
    TiXmlElement* entry = new TiXmlElement(entryName.c_str());
    entry->SetAttribute(DocumentNames::FEATURE, feature.c_str());
    for (std::map<TStr, TStr>::const_iterator it = childValues.begin(); it != childValues.end(); ++it) {
        TiXmlElement* child = new TiXmlElement(it->first.c_str());
        child->LinkEndChild(new TiXmlText(it->second.c_str()));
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
    changing();
    return removeEntry(entry, CASCADE_BORROW_NOT_REMOVED);
}

tarnCASCADESTATUS CascadeDocument::removeCheckoutEntry(TiXmlElement* entry)
{
    changing();
    return removeEntry(entry, CASCADE_CHECKOUT_NOT_REMOVED);
}
