// prepare-store: the store folder made ahead of the first store file, as the
// library makes it (the Windows installer runs it for the machine's folder),
// or, on POSIX, shared by the accounts of one group or by every account.
#include "commands.h"
#include "output.h"

#include <tarncascade/status_names.h>

#include "store_folder.h"

#include <os/folder_access.h>
#include <os/os.h>
#include <os/store_folder_access.h>
#include <tarnutil/file_location.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

namespace tool {

namespace {

std::string octal(unsigned mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

// "mode 2770 (drwxrws---)"
std::string modeWords(unsigned mode) { return "mode " + octal(mode) + " (" + tarn::os::folderModeText(mode) + ")"; }

// How the store is to be shared: by the accounts of one group, or by all.
struct Sharing {
    bool everyone = false;
    unsigned long group = 0;
    std::string groupName;
};

// Whether the accounts the store is shared with may pass through a folder
// with that information (an account that owns it aside).
bool passable(const tarn::os::FolderInfo& info, const Sharing& sharing)
{
    if (info.mode & 0001) return true;
    return !sharing.everyone && info.group == sharing.group && (info.mode & 0010);
}

// Gives a folder its group and mode, and says so; false, after saying why,
// when it cannot be done.
bool change(std::ostream& out, const std::string& folder, long long group, unsigned mode, const std::string& why)
{
    const tarn::os::Error error = tarn::os::setFolderGroupAndMode(folder, group, mode);
    if (error != tarn::os::OK) {
        out << "cannot give " << printablePath(folder) << " " << modeWords(mode)
                    << (error == tarn::os::ACCESS_DENIED ? ": no permission"
                        : error == tarn::os::IS_LINK     ? ": a link stands there"
                                                         : ": it cannot be changed")
                    << "\n";
        return false;
    }
    tarn::os::FolderInfo info;
    tarn::os::folderInfo(folder, info);
    out << printablePath(folder) << ": " << modeWords(info.mode) << ", owner " << printable(info.ownerName)
        << ", group " << printable(info.groupName) << "\n"
        << wrapText(why, 79, "  ");
    return true;
}

// The names the library makes in the store folder: the store file, the
// temporary files of its saves, and the lock file of "CascadeMutex" with the
// state file of its queue.
const char* const STORE_FILE = "CascadeInfo.cas";
const char* const TEMPORARY_PREFIX = ".CascadeInfo.cas.";
const char* const LOCK_FILE = "CascadeMutex.lock";
const char* const LOCK_STATE_FILE = "CascadeMutex.lockstate";

bool madeByTheLibrary(const std::string& name)
{
    return name == STORE_FILE || name == LOCK_FILE || name == LOCK_STATE_FILE || name.rfind(TEMPORARY_PREFIX, 0) == 0;
}

// What an administrator must know of a store folder that was there before
// it is shared anew, one line per entry: a file with more than one name
// (another name elsewhere keeps reaching it whatever the folder's mode), a
// file of an account that is neither the folder's owner nor, for a group,
// one of its accounts, and an entry the library does not make. Empty when
// there is nothing to tell.
std::vector<std::string> findings(const std::string& folder, const tarn::os::FolderInfo& folderInfo,
                                  const Sharing& sharing)
{
    std::vector<std::string> names, found;
    if (tarn::os::listFolder(folder, names) != tarn::os::OK) return found;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        tarn::os::EntryInfo entry;
        if (!tarn::os::entryInfo(folder + name, entry)) continue;
        std::vector<std::string> about;
        if (!entry.folder && entry.names > 1) about.push_back(std::to_string(entry.names) + " names");
        if (!sharing.everyone && entry.owner != folderInfo.owner &&
            !tarn::os::accountInGroup(entry.owner, sharing.group))
            about.push_back("owned by " + printable(tarn::os::accountNameOf(entry.owner)) + ", outside the group " +
                            printable(sharing.groupName));
        if (!madeByTheLibrary(name) || !entry.regular) about.push_back("not made by the library");
        if (about.empty()) continue;
        std::string line = printable(name) + ":";
        for (std::size_t i = 0; i < about.size(); ++i) line += (i ? ", " : " ") + about[i];
        found.push_back(line);
    }
    return found;
}

// Gives the store file and the lock file of a folder that was there
// before a fresh file each, with the same bytes, made aside and renamed in,
// and removes the queue's state file, which the next lock makes anew: no
// other name of the old files (a hard link), and no descriptor another
// account opened while it could, reaches the store's files afterwards.
// What it renewed, in words; false, after saying what failed, when a file
// could not be renewed.
bool renewFiles(std::ostream& out, const std::string& folder)
{
    std::vector<std::string> renewed;
    for (const char* name : {STORE_FILE, LOCK_FILE}) {
        tarn::os::EntryInfo entry;
        if (!tarn::os::entryInfo(folder + name, entry)) continue;
        std::string bytes;
        tarn::os::Error error = entry.regular ? tarn::os::OK : tarn::os::IO_ERROR;
        if (error == tarn::os::OK) error = tarn::os::readWholeFile(folder + name, 64u << 20, bytes);
        tarn::os::TempFile file;
        if (error == tarn::os::OK) error = tarn::os::createTempFile(folder, TEMPORARY_PREFIX, file);
        if (error == tarn::os::OK) error = tarn::os::writeAll(file, bytes.data(), bytes.size());
        if (error == tarn::os::OK) error = tarn::os::grantEveryoneAccess(file);
        if (error == tarn::os::OK) error = tarn::os::syncFile(file);
        if (error == tarn::os::OK) {
            error = tarn::os::commitTempFile(file, folder + name);
        } else if (file.handle != tarn::os::NO_HANDLE) {
            tarn::os::closeFile(file);
        }
        if (error != tarn::os::OK) {
            if (!file.path.empty()) tarn::os::removeFile(file.path);
            out << "cannot renew " << printablePath(folder + name)
                << (entry.regular ? "" : ": it is not a regular file; remove it") << "\n";
            return false;
        }
        renewed.push_back(name);
    }
    const bool stateThere = tarn::os::pathExists(folder + LOCK_STATE_FILE);
    if (stateThere && tarn::os::removeFile(folder + LOCK_STATE_FILE) != tarn::os::OK) {
        out << "cannot remove " << printablePath(folder + LOCK_STATE_FILE) << "\n";
        return false;
    }
    tarn::os::syncFolder(folder);
    std::string text;
    for (const std::string& name : renewed) text += (text.empty() ? "" : " and ") + name;
    if (!text.empty())
        out << wrapText("renewed " + text + ": made afresh beside the old and renamed in, so that no other "
                        "name of the old files reaches them",
                        79, "");
    if (stateThere) out << "removed " << LOCK_STATE_FILE << ": the next lock makes it afresh\n";
    return true;
}

// Shares the store folder, made or found (`found`: it was there before),
// and the way to it. For a group, a folder above that was there, that the
// group cannot pass through and that belongs to another group is not
// opened: its search bit for others would open it to every account, which
// the administrator did not ask for. The command then changes nothing and
// names the folder and the command that opens it deliberately.
int share(std::ostream& out, const std::string& folder, bool found, const std::vector<std::string>& made,
          const Sharing& sharing)
{
    const long long group = sharing.everyone ? -1 : static_cast<long long>(sharing.group);
    for (const std::string& above : tarn::os::foldersAbove(folder)) {
        tarn::os::FolderInfo info;
        if (std::find(made.begin(), made.end(), above) != made.end() || !tarn::os::folderInfo(above, info)) continue;
        if (passable(info, sharing) || sharing.everyone || info.group == sharing.group) continue;
        const std::string shown = printablePath(above);
        const std::string group = printable(sharing.groupName);
        out << wrapText("cannot share the store through " + shown + " (" + tarn::os::folderModeText(info.mode) +
                            ", owner " + printable(info.ownerName) + ", group " + printable(info.groupName) +
                            "): the group " + group +
                            " cannot pass through it, and its search bit for others would let every account "
                            "pass. To let every account pass through it, deliberately:",
                        79, "")
            << "    chmod o+x " << shown << "\n"
            << wrapText("or, for the group " + group + " alone, give it that group (chgrp " + group + " " + shown +
                            "; chmod g+x " + shown + "); then run this command again.",
                        79, "  ");
        return EXIT_FAILURE_STATUS;
    }
    tarn::os::FolderInfo before;
    const bool known = found && tarn::os::folderInfo(folder, before);
    if (found)
        out << wrapText("Running hosts should be stopped before a store folder that is in use is changed: a host "
                        "that holds the old lock file is not excluded from one that opens the new one.",
                        79, "");
    const tarn::os::SharingForm& form = sharing.everyone ? tarn::os::EVERYONE_SHARING : tarn::os::GROUP_SHARING;
    for (const std::string& above : tarn::os::foldersAbove(folder)) {
        const bool ours = std::find(made.begin(), made.end(), above) != made.end();
        tarn::os::FolderInfo info;
        if (!tarn::os::folderInfo(above, info)) continue;
        if (ours) {
            const bool done =
                sharing.everyone
                    ? change(out, above, -1, form.folderAboveMode, "made for every account to pass through")
                    : change(out, above, group, form.folderAboveMode,
                             "made for the group " + printable(sharing.groupName) + " to pass through");
            if (!done) return EXIT_FAILURE_STATUS;
        } else if (!passable(info, sharing)) {
            const bool groupBit = !sharing.everyone;
            if (!change(out, above, -1, info.mode | (groupBit ? 0010 : 0001),
                        groupBit ? "its group may now pass through it"
                                 : "others may now pass through it, not list it"))
                return EXIT_FAILURE_STATUS;
        }
    }
    const bool done =
        sharing.everyone
            ? change(out, folder, -1, form.storeFolderMode, "every account may use the store")
            : change(out, folder, group, form.storeFolderMode,
                     "the accounts of the group " + printable(sharing.groupName) +
                         " may use the store, and its files take the group");
    if (!done) return EXIT_FAILURE_STATUS;
    if (!found) return EXIT_OK;
    // Looked at once the folder is narrowed, so that nothing is added meanwhile.
    const std::vector<std::string> told = known ? findings(folder, before, sharing) : std::vector<std::string>();
    if (!told.empty()) {
        out << "found in " << printablePath(folder) << ":\n";
        for (const std::string& line : told) out << wrapText(line, 79, "  ");
    }
    return renewFiles(out, folder) ? EXIT_OK : EXIT_FAILURE_STATUS;
}

} // namespace

int runPrepareStore(const Context& context)
{
    const Invocation& invocation = context.invocation;
    const bool sharing = (invocation.given & OPTION_GROUP) || invocation.everyone;
    if (sharing && !tarn::os::sharesByModeAndGroup()) {
        context.err << "tarncascade: --group and --everyone are for POSIX systems; on Windows the store folder "
                       "this command makes lets every account use the store already (see 'tarncascade prepare-store --help')\n";
        return EXIT_USAGE;
    }
    Sharing how;
    how.everyone = invocation.everyone;
    if (invocation.given & OPTION_GROUP) {
        how.groupName = invocation.group;
        if (!tarn::os::groupIdByName(invocation.group, how.group)) {
            context.err << "tarncascade: there is no group '" << printable(invocation.group)
                        << "' on this system (see 'tarncascade prepare-store --help')\n";
            return EXIT_USAGE;
        }
    }
    // Which folders this command makes, to give them their modes afterwards.
    std::vector<std::string> missing;
    const std::string storeFolder = TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, "").str();
    for (const std::string& above : tarn::os::foldersAbove(storeFolder))
        if (!tarn::os::isFolder(above)) missing.push_back(above);

    TStr folder;
    bool made = false;
    const tarnCASCADESTATUS status = tarncascadeMakeStoreFolder(folder, made);
    const std::string shown = printablePath(folder.str());
    if (status != CASCADE_SUCCESS) {
        context.out << tarncascadeStatusName(status) << "\n"
                    << "  " << tarncascadeStatusMeaning(status) << "\n"
                    << "cannot make the store folder " << shown << "\n";
        return EXIT_FAILURE_STATUS;
    }
    // The first line is the status of the whole command: what follows is
    // written once it is known.
    std::ostringstream out;
    if (made)
        out << "made the store folder " << shown << "\n";
    else
        out << "the store folder " << shown << " is there already" << (sharing ? "" : ", left as it was") << "\n";
    if (sharing) {
        const int shared = share(out, folder.str(), !made, missing, how);
        context.out << tarncascadeStatusName(shared == EXIT_OK ? CASCADE_SUCCESS : CASCADE_FILE_UNAVAILABLE) << "\n"
                    << out.str();
        return shared;
    }
    // Folders of the chain that were there before (made by another account,
    // say, which keeps its rights over them) get what the library gives the
    // folders it makes, where it gives them an owner and an access list
    // (Windows); only an administrator can give them that.
    std::vector<std::string> changed, refused;
    const tarn::os::Error secured = tarn::os::giveFolderChainStoreAccess(folder.str(), changed, refused);
    for (const std::string& each : changed)
        out << wrapText(printablePath(each) + ": given the owner and the protected access list the library gives "
                                              "the folders it makes",
                        79, "");
    for (const std::string& each : refused)
        out << wrapText("left " + printablePath(each) + " as it is: only an administrator can give it the owner and "
                                                          "the protected access list the library gives the folders it makes",
                        79, "");
    if (secured != tarn::os::OK) {
        out << "cannot give the folders of " << shown << " the library's access list"
            << (secured == tarn::os::IS_LINK ? ": a link stands in the way" : "") << "\n";
        context.out << tarncascadeStatusName(CASCADE_FILE_UNAVAILABLE) << "\n" << out.str();
        return EXIT_FAILURE_STATUS;
    }
    context.out << tarncascadeStatusName(status) << "\n" << out.str();
    tarn::os::FolderInfo info;
    if (tarn::os::folderInfo(folder.str(), info)) {
        std::string text = modeWords(info.mode) + ", owner " + printable(info.ownerName) + ", group " +
                           printable(info.groupName);
        if (made)
            text += ", as the library makes it: only the owner and the accounts of the group " +
                    printable(info.groupName) +
                    " may use the store. For several accounts: prepare-store --group NAME, or --everyone.";
        context.out << wrapText(text, 79, "  ");
    }
    return EXIT_OK;
}

} // namespace tool
