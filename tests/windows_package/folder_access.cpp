// folder_access FOLDER: what the folder's discretionary access list allows
// the group of all users (Everyone), as the package test checks it on the
// store folder the installer made. Prints each of that group's entries (its
// type, access mask and inheritance flags), then one verdict line:
//   shared      Everyone may list the folder and create, replace and delete
//               files in it (exit 0)
//   not shared  it may not (exit 1)
// Exit 2 when the list cannot be read. Needs nothing of the library: the
// rights are what the library's folder grant promises, stated here on their
// own, and the list is read as the tests read it (support/windows_security.h).
#include "../support/windows_security.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// List the folder, pass through it, add files, delete entries in it (a
// replacement by rename is a deletion of the old file and an addition).
const DWORD kSharedFolderRights = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_DELETE_CHILD;

std::string flagsText(BYTE flags)
{
    std::string text;
    if (flags & OBJECT_INHERIT_ACE) text += " object-inherit";
    if (flags & CONTAINER_INHERIT_ACE) text += " container-inherit";
    if (flags & INHERIT_ONLY_ACE) text += " inherit-only";
    if (flags & INHERITED_ACE) text += " inherited";
    return text.empty() ? " none" : text;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: folder_access FOLDER\n");
        return 2;
    }
    std::vector<tarn::test::WorldEntry> entries;
    bool noList = false;
    if (!tarn::test::worldEntries(argv[1], entries, &noList)) {
        std::fprintf(stderr, "folder_access: cannot read the access list of %s\n", argv[1]);
        return 2;
    }
    for (const tarn::test::WorldEntry& entry : entries)
        std::printf("Everyone: %s 0x%08lx, inheritance:%s\n", entry.allows ? "allowed" : "denied",
                    static_cast<unsigned long>(entry.rights), flagsText(entry.flags).c_str());
    // No list at all allows everything.
    const DWORD allowed = noList ? static_cast<DWORD>(FILE_ALL_ACCESS) : tarn::test::worldRightsFrom(entries);
    const bool shared = (allowed & kSharedFolderRights) == kSharedFolderRights;
    std::printf("%s\n", shared ? "shared" : "not shared");
    return shared ? 0 : 1;
}
