// CascadeDocument: the store file CascadeInfo.cas in memory, for the length
// of one store operation. It locates, loads and opens the file, starts a new
// document, writes it back sealed, and holds the per-user operations on the
// document that the data manager uses.
#pragma once

#include <tarncascade/status.h>
#include <tarnutil/tstr.h>

#include <tinyxml.h>

#include <cstddef>
#include <map>

class CascadeDocument {
public:
    // The file name of the store inside its folder.
    static const char* const FILE_NAME;        // "CascadeInfo.cas"
    // A store file larger than this is refused (CASCADE_OPEN_ERROR) without being read.
    static const std::size_t MAX_FILE_SIZE;
    // A document nested deeper than this is refused (CASCADE_PARSE_ERROR) before parsing.
    static const int MAX_NESTING_DEPTH;

    CascadeDocument();
    ~CascadeDocument();

    // The store folder (ending in "/") and the store file's full path.
    static TStr storeFolder();
    static TStr storeFilePath();

    // Loads, opens and parses the store file. 0 with the document loaded; 2
    // when there is no file or it cannot be read; 6 when the envelope cannot
    // be opened (an integrity failure deletes the file first); 4 when the text
    // is not a document.
    tarnCASCADESTATUS load();
    // Starts an empty USERS document, creating the store folder when missing
    // (2 when it cannot be created). The file is written by save.
    tarnCASCADESTATUS createNew();
    // Prints, seals and writes the document: into a new temporary file in the
    // store folder, synced and given access for every user, then renamed over
    // the store file. 2 when the temporary file cannot be created; 5 when
    // sealing, writing, syncing or the rename fails; the old file is then left
    // byte for byte and no temporary file remains.
    tarnCASCADESTATUS save();
    // Deletes the store file; a failure is not reported.
    void removeFile();

    // The document text as the printer writes it (what save seals).
    TStr print() const;
    // Parses text as the document (the parse step of load). 0 or 4.
    tarnCASCADESTATUS parse(const std::string& text);

    // ---- per-user operations; each returns a status and sets its out-parameter on 0 ----

    // The first child element of the root whose non-empty ID equals user. 7 no root, 8 none.
    tarnCASCADESTATUS findUser(const TStr& user, TiXmlElement*& userElement);
    // Appends a USER element with ID and its two empty lists. 7 no root.
    tarnCASCADESTATUS addUser(const TStr& user, TiXmlElement*& userElement);
    // The first borrow entry with a non-empty FEATURE equal to feature. 3 no user element, 10 no list, 11 none.
    tarnCASCADESTATUS findBorrowEntry(TiXmlElement* userElement, const TStr& feature, TiXmlElement*& entry);
    // The first checkout entry whose FEATURE equals feature (an empty or missing FEATURE matches the empty feature). 3, 13, 14.
    tarnCASCADESTATUS findCheckoutEntry(TiXmlElement* userElement, const TStr& feature, TiXmlElement*& entry);
    // Appends an entry element with FEATURE and one text child per value, in ascending order of the names. 3 no list.
    tarnCASCADESTATUS createEntry(TiXmlElement* listElement, const TStr& entryName, const TStr& feature,
                                  const std::map<TStr, TStr>& childValues, TiXmlElement** created = nullptr);
    // Child name to its first child's value, first occurrence kept. 3 no entry.
    tarnCASCADESTATUS readChildValues(TiXmlElement* entry, std::map<TStr, TStr>& values);

    // The borrow list (first child element) and checkout list (second child element) of a user; null when absent.
    static TiXmlElement* borrowList(TiXmlElement* userElement);
    static TiXmlElement* checkoutList(TiXmlElement* userElement);
    // The root: the first element of the document, whatever its name; null when none.
    TiXmlElement* root();

    const TStr& path() const { return mPath; }

private:
    CascadeDocument(const CascadeDocument&);
    CascadeDocument& operator=(const CascadeDocument&);

    TStr mPath;
    TiXmlDocument mDocument;
};
