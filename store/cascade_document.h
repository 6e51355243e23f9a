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
#pragma once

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
    // (os::makeFolderChain). A folder that is there is left as it is. 0 when
    // the folder exists afterwards; 2 when it cannot be made (something else
    // stands in the chain, no permission).
    static tarnCASCADESTATUS makeFolder(const TStr& folder);

    // Loads, opens and parses the store file. 0 with the document loaded; 2
    // when there is no file or it cannot be read; 6 when it is larger than
    // MAX_FILE_SIZE (left in place) or the envelope cannot be opened (an
    // integrity failure — wrong key check, too short, tag mismatch — deletes
    // the file; malformed ciphertext leaves it); 4 when the opened text is not
    // a document the parser can take (see parse). On failure the document is
    // empty.
    tarnCASCADESTATUS load();
    // Starts an empty USERS document, creating the store folder
    // (makeFolder) when missing; 2 when it cannot be created. The file is written by save.
    tarnCASCADESTATUS createNew();
    // Prints, seals and writes the document: into a new temporary file in the
    // store folder (created exclusively, so nothing planted at a name is
    // followed), given access for every user and synced (the access as
    // durable as the data), then renamed over the store file, and the folder
    // synced; then the temporary files that
    // writers which have ended left in the folder are removed. 2 when the
    // temporary file cannot be created; 5 when the printed text fails the
    // checks that load applies (tarn::markup::checkLimits: say, a value with
    // bytes that are not UTF-8 in a document that declares UTF-8, which could
    // never be loaded again) or seals to more than MAX_FILE_SIZE, or when
    // sealing, writing, syncing or the rename fails. On failure the old file is left
    // byte for byte and no temporary file remains. A failure to sync the
    // folder after the rename is not reported: the new file is in place.
    tarnCASCADESTATUS save();
    // Deletes the store file (a link planted there itself, never its
    // target); a failure is not reported.
    void removeFile();

    // The document text as the printer writes it (what save seals): four
    // blanks of indentation per level, "\n" after each line.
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
    // value as its text (an empty value gives an element without content).
    // 3 no list.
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

    const TStr& path() const { return mPath; }

private:
    CascadeDocument(const CascadeDocument&);
    CascadeDocument& operator=(const CascadeDocument&);

    tarnCASCADESTATUS openSealed(const std::string& sealed, std::string& text);
    static tarnCASCADESTATUS removeEntry(TiXmlElement* entry, tarnCASCADESTATUS notRemoved);

    TStr mPath;
    TiXmlDocument mDocument;
};
