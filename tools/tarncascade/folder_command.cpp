// prepare-store: the store folder made ahead of the first store file, as the
// library makes it (the Windows installer runs it for the machine's folder),
// or, on POSIX, shared by the accounts of one group or by every account.
#include "commands.h"
#include "output.h"

#include <tarncascade/status_names.h>

#include "store_folder.h"

#include <os/folder_access.h>
#include <os/os.h>
#include <tarnutil/file_location.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tool {

namespace {

#if !defined(_WIN32)

std::string octal(unsigned mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

// "mode 2770 (drwxrws---)"
std::string modeWords(unsigned mode) { return "mode " + octal(mode) + " (" + tarn::os::folderModeText(mode) + ")"; }

// The folders above the store folder, from the top down, each ending in a separator.
std::vector<std::string> foldersAbove(const std::string& folder)
{
    std::vector<std::string> above;
    for (std::size_t at = folder.find('/', 1); at != std::string::npos && at + 1 < folder.size();
         at = folder.find('/', at + 1))
        above.push_back(folder.substr(0, at + 1));
    return above;
}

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
bool change(const Context& context, const std::string& folder, long long group, unsigned mode,
            const std::string& why)
{
    const tarn::os::Error error = tarn::os::setFolderGroupAndMode(folder, group, mode);
    if (error != tarn::os::OK) {
        context.out << "cannot give " << printablePath(folder) << " " << modeWords(mode)
                    << (error == tarn::os::ACCESS_DENIED ? ": no permission"
                        : error == tarn::os::IS_LINK     ? ": a link stands there"
                                                         : ": it cannot be changed")
                    << "\n";
        return false;
    }
    tarn::os::FolderInfo info;
    tarn::os::folderInfo(folder, info);
    context.out << printablePath(folder) << ": " << modeWords(info.mode) << ", owner " << printable(info.ownerName)
                << ", group " << printable(info.groupName) << "\n"
                << wrapText(why, 79, "  ");
    return true;
}

// Shares the store folder, made or found, and the way to it.
int share(const Context& context, const std::string& folder, const std::vector<std::string>& made,
          const Sharing& sharing)
{
    const long long group = sharing.everyone ? -1 : static_cast<long long>(sharing.group);
    for (const std::string& above : foldersAbove(folder)) {
        const bool ours = std::find(made.begin(), made.end(), above) != made.end();
        tarn::os::FolderInfo info;
        if (!tarn::os::folderInfo(above, info)) continue;
        if (ours) {
            const bool done = sharing.everyone
                                  ? change(context, above, -1, 0755, "made for every account to pass through")
                                  : change(context, above, group, 0750,
                                           "made for the group " + printable(sharing.groupName) + " to pass through");
            if (!done) return EXIT_FAILURE_STATUS;
        } else if (!passable(info, sharing)) {
            const bool groupBit = !sharing.everyone && info.group == sharing.group;
            if (!change(context, above, -1, info.mode | (groupBit ? 0010 : 0001),
                        groupBit ? "its group may now pass through it"
                                 : "others may now pass through it, not list it"))
                return EXIT_FAILURE_STATUS;
        }
    }
    const bool done =
        sharing.everyone
            ? change(context, folder, -1, 0777, "every account may use the store")
            : change(context, folder, group, 02770,
                     "the accounts of the group " + printable(sharing.groupName) +
                         " may use the store, and its files take the group");
    return done ? EXIT_OK : EXIT_FAILURE_STATUS;
}

#endif

} // namespace

int runPrepareStore(const Context& context)
{
    const Invocation& invocation = context.invocation;
    const bool sharing = (invocation.given & OPTION_GROUP) || invocation.everyone;
#if defined(_WIN32)
    if (sharing) {
        context.err << "tarncascade: --group and --everyone are for POSIX systems; on Windows the store folder "
                       "this command makes lets every account use the store already (see 'tarncascade prepare-store --help')\n";
        return EXIT_USAGE;
    }
#else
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
    for (const std::string& above : foldersAbove(TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, "").str()))
        if (!tarn::os::isFolder(above)) missing.push_back(above);
#endif

    TStr folder;
    bool made = false;
    const tarnCASCADESTATUS status = tarncascadeMakeStoreFolder(folder, made);
    context.out << tarncascadeStatusName(status) << "\n";
    const std::string shown = printablePath(folder.str());
    if (status != CASCADE_SUCCESS) {
        context.out << "  " << tarncascadeStatusMeaning(status) << "\n"
                    << "cannot make the store folder " << shown << "\n";
        return EXIT_FAILURE_STATUS;
    }
    if (made)
        context.out << "made the store folder " << shown << "\n";
    else
        context.out << "the store folder " << shown << " is there already" << (sharing ? "" : ", left as it was")
                    << "\n";
#if !defined(_WIN32)
    if (sharing) return share(context, folder.str(), missing, how);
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
#endif
    return EXIT_OK;
}

} // namespace tool
