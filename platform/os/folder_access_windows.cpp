// The Windows side of folder_access.h: nothing to add. A folder's access
// is its access list, given as the library makes the folder
// (access_lists_windows.cpp) and asked by the system at every open; there
// are no permission bits or groups to read, share or change here.
#include "folder_access.h"

namespace tarn {
namespace os {

bool sharesByModeAndGroup() { return false; }

bool folderInfo(const std::string& /*path*/, FolderInfo& /*info*/) { return false; }

bool mayEnterFolder(const std::string& /*path*/) { return true; }

bool mayWriteFolder(const std::string& /*path*/) { return true; }

bool groupIdByName(const std::string& /*name*/, unsigned long& /*group*/) { return false; }

Error setFolderGroupAndMode(const std::string& /*path*/, long long /*group*/, unsigned /*mode*/) { return IO_ERROR; }

std::string folderModeText(unsigned /*mode*/) { return std::string(); }

bool entryInfo(const std::string& /*path*/, EntryInfo& /*info*/) { return false; }

unsigned long callingAccount() { return 0; }

std::string accountNameOf(unsigned long account) { return std::to_string(account); }

bool accountInGroup(unsigned long /*account*/, unsigned long /*group*/) { return false; }

bool primaryGroupOf(unsigned long /*account*/, unsigned long& /*group*/) { return false; }

} // namespace os
} // namespace tarn
