#pragma once
// The agent's local data outside the registry: the local folder with its icon file, the cache
// and personal-safe folders in it, the protected copy of the outdoor profile in the data folder,
// and opening a folder in the desktop's file manager.
//
// Paths use "/". Failures are logged to the error log and answered false; nothing is shown. The
// account names that reach these functions come from the registry and the server, so every one
// that makes a path from an account refuses a name that could lead outside its folder.

#include <chrono>
#include <functional>
#include <string>

// False for an empty name, ".", "..", and names holding "/", "\" or a control character.
bool IsUsableAccountName(const std::string& account);

// Other local users must never see or place the files kept in these folders. Each is used only
// when it is the user's own (platform::desktop::OwnFolderError): a folder, not a link, that the user
// owns and no other user can write, on a way from "/" that no other user can change. A folder of
// the user's that is open wider is narrowed; any other is refused, logged with the reason's errno,
// and nothing is put there.

// local folder + "/Cache" (made 0700 when missing).
bool GetCacheFolderPath(std::wstring& path);
// local folder + "/MySafebox/" + account (both made 0700 when missing); true only when the
// account's folder is there as a private folder of the user's own afterwards.
bool GetMySafeboxFolderPath(const std::string& account, std::wstring& path);

// Makes the folder (one trailing "/" ignored; mode 0755, and no other user may write an existing
// one) and asks the service to write its "desktop.ini", which names the program's icon; the agent
// lists "desktop.ini" in the folder's ".hidden" so that file managers hide it. False only when there
// is no path or the folder cannot be made or is not the user's own: a missing icon is not a failure.
bool CreateDesktopIni(const std::string& folder);

// The outdoor copy: dataFolder + account + "/_OfflineProfile.dat", mode 0600 in a 0700 folder.
// A non-empty text replaces the copy whole (a failed write keeps the old one); the empty text
// destroys the copy, whose bytes are overwritten before it is deleted; false when it is still there.
bool SetOfflineUserProfile(const std::string& account, const std::string& text);
bool GetOfflineUserProfile(const std::string& account, std::string& text);
// Base64 (URL-safe letters allowed) of AES-256-CBC under SHA-256 of the password and the fixed IV
// (agent/core/OutdoorProfileKey.h). The plain text is appended to `out`; on failure `out` is unchanged.
bool DecryptOfflineUserProfile(const char* password, const char* text, std::string& out);

// Opens the folder in the file manager from a thread of its own, once the path exists and is not
// an empty folder that is no mount point (a drive's folder is there before its drive is mounted):
// up to 10 tries, 300 ms apart; after that the thread gives up without opening anything.
void OpenFolderInExplorer(const wchar_t* path);

// What opens a path. The default starts "xdg-open" with the path as its one argument, no shell
// between, and waits for it. Returns the previous opener; an empty one restores the default.
using FolderOpener = std::function<void(const std::string& path)>;
FolderOpener SetFolderOpener(FolderOpener opener);
// Waits until no opening thread runs any more; false when some still run after `limit`.
bool WaitForFolderOpeners(std::chrono::milliseconds limit);
