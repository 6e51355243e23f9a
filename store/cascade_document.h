// CascadeDocument: the store file CascadeInfo.cas in memory, for the length
// of one store operation. It locates, loads and opens the file, starts a new
// document, writes it back sealed, and holds the per-user operations on the
// document that the data manager uses.
//
// The file is the sealed envelope around the document text as TinyXML's
// printer writes it. Users, lists and entries are found by position and by the
// attributes ID and FEATURE; whatever else a loaded document holds (a
// declaration, comments, unknown elements or attributes) is written back as it
// was around the elements the operations touch. Before the parser sees a
// text, the markup scan (markup_scan.h) refuses what the parser cannot take
// whole.
//
// A load of a file whose bytes are those this process last loaded or saved
// (store_cache.h) does not open or parse it at once: the document is opened
// from those bytes when an operation first needs its tree, and until then the
// data manager may take the current user's records from the cache.
#pragma once

#include "markup_scan.h"

#include <os/os.h>
#include <tarncascade/status.h>
#include <tarnutil/tstr.h>

#include <tinyxml.h>

#include <cstddef>
#include <map>
#include <string>

class CascadeDocument {
public:
    // The file name of the store inside its folder.
    static const char* const FILE_NAME;        // "CascadeInfo.cas"
    // How long a process's saves go without sweeping the folder again (60).
    static const int SWEEP_INTERVAL_SECONDS;
    // A store file larger than this (32 MiB) is refused with CASCADE_OPEN_ERROR
    // and left in place, without being read.
    static const std::size_t MAX_FILE_SIZE;

    CascadeDocument();
    ~CascadeDocument();

    // The store folder (ending in "/"), read from the utility library at
    // every call, and the store file's full path in it.
    static TStr storeFolder();
    static TStr storeFilePath();
    // Creates the folder (the store folder) and every missing folder above
    // it, as the store makes them before its first file: mode 0770 whatever
    // the umask on POSIX; on Windows each folder made gets the grant that
    // lets every account create, replace and delete files in it. Each folder
    // made is durable in its parent before this returns
    // (os::makeFolderChain). A folder that is there keeps its mode, except
    // one the store made: it holds the store's own entries and nothing else
    // (the store file or a temporary file of it, and the lock's files), as a
    // cut in the first save in a folder made in place can leave it. Found
    // with fewer of 0770's bits, that one gets the bits it lacks, keeping
    // those it has (set-group-id among them), if this process's account
    // owns it (os::repairFolderMode). 0 when the folder
    // exists afterwards; 2 when it cannot be made (something else stands in
    // the chain, no permission).
    static tarnCASCADESTATUS makeFolder(const TStr& folder);

    // What a load found at the store file's path.
    enum FileState {
        FILE_VALID,             // opens and parses
        FILE_ABSENT,            // nothing there
        FILE_UNREADABLE,        // something there that cannot be read: no permission, a link (never followed,
                                // wherever it points), not a regular file, an I/O error
        FILE_TOO_LARGE,         // larger than MAX_FILE_SIZE, not read
        FILE_FAILS_INTEGRITY,   // wrong key check, too short, or tag mismatch
        FILE_MALFORMED,         // not a whole number of cipher blocks after the header, or bad padding
        FILE_NOT_A_DOCUMENT     // opens, but the text is not a document the parser can take (see parse)
    };
    // A load's findings, in the detail that an inspection of the file reports.
    struct LoadReport {
        FileState state = FILE_ABSENT;
        tarn::os::Error readError = tarn::os::OK;   // FILE_UNREADABLE: what the read reported
        std::size_t bytesRead = 0;                  // the length of a file that was read whole
        // Whether a file was opened as the entry itself, and then its size and
        // time from that open handle (also for a file too large to read).
        bool opened = false;
        tarn::os::FileFacts facts;
        std::string openError;                      // FILE_FAILS_INTEGRITY, FILE_MALFORMED: the envelope's words
        std::string text;                           // FILE_VALID, FILE_NOT_A_DOCUMENT: the opened text
    };

    // Loads, opens and parses the store file. 0 with the document loaded; 2
    // when there is no file, or something is there that cannot be read; 6
    // when it is larger than MAX_FILE_SIZE (left in place) or the envelope
    // cannot be opened (an integrity failure — wrong key check, too short, tag
    // mismatch — deletes the file; malformed ciphertext leaves it); 4 when the
    // opened text is not a document the parser can take (see parse). On
    // failure the document is empty. fileAbsent() then tells the two kinds of
    // 2 apart, and a 6 that deleted the file from one that left it. A file
    // whose bytes the cache holds (store_cache.h) gives 0 at once and is
    // opened and parsed when the tree is first needed.
    tarnCASCADESTATUS load();
    // Loads the store as load does, for the operations on one account's
    // records (the per-user operations below, for this account alone).
    // Where the opened text is of the plain form that
    // tarn::markup::spanOfAccount describes, the tree holds the root with
    // only the first child element whose ID is `account` (none when there is
    // none), and save writes that element, printed, in place of the old one
    // (after the last child when it is new, nowhere when it went), every
    // other byte of the text as it was: without parsing or printing the
    // other accounts, the document that a load, the same change and a save
    // give. Any other text, or one whose account element is duplicated, is
    // loaded whole, as by load, and so is a text shorter than 8 KiB, where
    // the scan for the element costs about what the whole parse does. The
    // same statuses as load.
    tarnCASCADESTATUS loadAccount(const TStr& account);
    // Whether the tree holds one account alone (see loadAccount); the tree
    // is made first where a load left it to be made.
    bool accountOnly()
    {
        ensureTree();
        return mAccountOnly;
    }
    // Whether the tree, now or when next made, serves the operations on
    // this account: it is made whole, or for this account.
    bool holdsAccount(const TStr& account) const { return !mForAccount || mAccount == account; }
    // The steps of load, with what they found in `report`, except that a file
    // that fails the integrity check is left in place: nothing is changed or
    // deleted. The same statuses as load. Always opens and parses the file,
    // and leaves the cache as it is.
    tarnCASCADESTATUS inspect(LoadReport& report);
    // Whether the last load left no file at the store's path: there was none,
    // or the one there failed the integrity check and was deleted. Only then
    // may a new store be started in its place: a file that is there but
    // cannot be read, or is kept after a failure, holds other users' records
    // and is never written over by the store's operations. False before any
    // load and after a save.
    bool fileAbsent() const { return mFileAbsent; }
    // Starts an empty USERS document, creating the store folder
    // (makeFolder) when missing; 2 when it cannot be created. The file is written by save.
    tarnCASCADESTATUS createNew();
    // Prints, seals and writes the document: into a new temporary file in the
    // store folder (created exclusively, so nothing planted at a name is
    // followed), given access for every user and synced (the access as
    // durable as the data), then renamed over the store file, and the folder
    // synced. Then, at the process's first
    // save into this folder (a child made by fork is a process of its own)
    // and afterwards at its first save after
    // SWEEP_INTERVAL_SECONDS have passed since it last swept the folder, the
    // temporary files that writers which have ended left in the folder are
    // removed (a writer killed during its save). Such a file therefore goes
    // with the first save of any process started later and, while the store
    // is in use, with a save at most about that interval after it was left;
    // the other saves do not list the folder. 2 when the temporary file
    // cannot be created, or when a folder stands at the store file's path (the
    // temporary file is removed); 5 when the printed text fails the
    // checks that load applies (tarn::markup::checkLimits: say, a value with
    // bytes that are not UTF-8 in a document that declares UTF-8, which could
    // never be loaded again) or seals to more than MAX_FILE_SIZE, or when
    // sealing, writing, syncing or the rename fails. On failure the old file is left
    // byte for byte and no temporary file remains. A failure to sync the
    // folder after the rename is not reported: the new file is in place.
    // After a save the cache holds the bytes written, and the document is
    // what a load of them gives (as read, its tree made from them when first
    // needed: the load condenses blanks in text, say). After a failure the
    // document is what a load of the text it printed would give.
    tarnCASCADESTATUS save();
    // Whether the document is exactly what a load of the file the cache holds
    // gives: loaded by this object and not changed since. Only then may the
    // data manager take the cache's records for it.
    bool asRead() const { return mAsRead; }
    // Whether the document is as this object last loaded or saved it: not
    // changed since, so that a save would write what the file holds.
    bool unchanged() const { return mUnchanged; }
    // To be called before the document is changed other than through the
    // operations below (which call it themselves): it is neither asRead()
    // nor unchanged() any more.
    void changing() { mAsRead = mUnchanged = false; }
    // Deletes the store file (a link planted there itself, never its
    // target); a failure is not reported.
    void removeFile();

    // The document text as the printer writes it (what save seals): four
    // blanks of indentation per level, "\n" after each line; for a tree of
    // one account alone (loadAccount), the text with that account's element
    // printed into it.
    TStr print() const;
    // Parses text as the document (the parse step of load): 0, or 4 when the
    // text fails tarn::markup::checkLimits (too deep, a NUL byte, text after
    // the root and the rest that markup_scan.h lists), is empty or is not
    // well-formed; the document is then empty.
    tarnCASCADESTATUS parse(const std::string& text);

    // ---- per-user operations; each returns a status and sets its out-parameter on 0 ----

    // The first child element of the root whose non-empty ID equals user
    // (an empty user name is never found). 7 no root, 8 none.
    tarnCASCADESTATUS findUser(const TStr& user, TiXmlElement*& userElement);
    // Appends to the root a USER element with ID = user and two empty lists,
    // BORROWLICENSES then CHECKOUTLICENSES. 7 no root.
    tarnCASCADESTATUS addUser(const TStr& user, TiXmlElement*& userElement);
    // In the borrow list (the user's first child element), the first entry
    // with a non-empty FEATURE equal to feature (an entry with an empty
    // FEATURE is never found). 3 no user element, 10 no list, 11 none.
    tarnCASCADESTATUS findBorrowEntry(TiXmlElement* userElement, const TStr& feature, TiXmlElement*& entry);
    // In the checkout list (the user's second child element), the first entry
    // whose FEATURE equals feature (an empty or missing FEATURE matches the
    // empty feature). 3 no user element, 13 no list, 14 none.
    tarnCASCADESTATUS findCheckoutEntry(TiXmlElement* userElement, const TStr& feature, TiXmlElement*& entry);
    // Appends to the list an element entryName with FEATURE = feature and, in
    // ascending order of the names, one child element per value holding the
    // value as its only text, also when the value is empty: it prints as
    // <PID></PID>. (A load reads such an element back as the empty text and
    // without a text node, so a later print of an entry that no operation
    // rebuilt gives <PID />.) 3 no list.
    tarnCASCADESTATUS createEntry(TiXmlElement* listElement, const TStr& entryName, const TStr& feature,
                                  const std::map<TStr, TStr>& childValues, TiXmlElement** created = nullptr);
    // One pair per child node of the entry, in document order: the node's
    // value (an element's name) and the value of its own first child node
    // (empty without one); a name that occurs again keeps its first value.
    // Pairs are added to `values`. 3 no entry.
    tarnCASCADESTATUS readChildValues(TiXmlElement* entry, std::map<TStr, TStr>& values);
    // Detaches the entry from the list that holds it and deletes it.
    // 3 no entry; 12 (borrow) or 15 (checkout) when it is held by no list.
    tarnCASCADESTATUS removeBorrowEntry(TiXmlElement* entry);
    tarnCASCADESTATUS removeCheckoutEntry(TiXmlElement* entry);

    // The borrow list (first child element) and checkout list (second child
    // element) of a user, whatever their names; null when absent.
    static TiXmlElement* borrowList(TiXmlElement* userElement);
    static TiXmlElement* checkoutList(TiXmlElement* userElement);
    // The root: the first element of the document, whatever its name; null when none.
    TiXmlElement* root();
    // The value of the element's attribute; an attribute that is missing reads as empty text.
    static TStr attributeOf(const TiXmlElement* element, const char* name);

    const TStr& path() const { return mPath; }

#if defined(TARN_TEST_SEAMS)
    // Test seam: the shortest text that loadAccount loads for one account
    // alone (8 KiB at start; shorter ones are loaded whole, as by load): 0
    // for every text, SIZE_MAX for none, so that both paths of a change can
    // be compared on any text.
    static void setAccountAloneFrom(std::size_t textBytes);
    static std::size_t accountAloneFrom();
#endif

private:
    CascadeDocument(const CascadeDocument&);
    CascadeDocument& operator=(const CascadeDocument&);

    tarnCASCADESTATUS loadFile(bool removeFailingIntegrity, LoadReport& report, bool keepText, bool useCache);
    // Makes the tree from an opened text: for one account alone where
    // loadAccount asked for it and the text allows, else whole (parse). The
    // text may be taken over.
    tarnCASCADESTATUS takeText(std::string& text);
    // The document text of an account-only tree with its account's element
    // printed into it: the pieces before and after the element, which stay
    // in mText, and the element (with the line ends and indentation that
    // the printer gives it among its siblings). False when the tree is not
    // of the form loadAccount makes.
    bool splicedPieces(std::size_t& headEnd, std::string& element, std::size_t& tailStart) const;
    // Opens and parses the bytes a load found in the cache, once; throws
    // (std::runtime_error) in the case that cannot happen but by exhausted
    // memory, that those bytes no longer open.
    void ensureTree();
    static tarnCASCADESTATUS removeEntry(TiXmlElement* entry, tarnCASCADESTATUS notRemoved);

    TStr mPath;
    TiXmlDocument mDocument;
    std::string mSealed;            // a cached load's bytes, until the tree is made from them
    bool mSealedInCache = false;    // instead, the cache holds the bytes this object wrote,
    unsigned long mCacheGeneration = 0;   // as its keep of this generation (StoreCache::keepTaking)
    bool mTreeReady = true;         // mDocument holds the document (else mSealed does)
    bool mAsRead = false;           // see asRead()
    bool mUnchanged = false;        // see unchanged()
    std::size_t mLargestTreeText = 0;   // the largest text this object parsed
    std::size_t mParsedTextSize = 0;   // the length of the text last parsed
    bool mFileAbsent = false;
    TStr mAccount;                  // the account loadAccount was asked for
    bool mForAccount = false;       // trees are made for mAccount alone where the text allows
    bool mAccountOnly = false;      // see accountOnly(); mText and mSpan then hold the text
    std::string mText;
    tarn::markup::AccountSpan mSpan;
};
