#pragma once
// What the settings dialog decides, without the windowing library: its texts, the cache size text,
// the drive-letter and language lists, the auto-start switch and the move of the local folder.
// Every value goes through the registry settings (and so through the service); the dialog
// (agent/app/SettingsDlg) only draws the results and hands the user's choices in.
//
// UI thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace settingsform {

// Texts of the dialog (text n of the string table).
inline constexpr int kTextTitle = 100;
inline constexpr int kTextLocation = 101;
inline constexpr int kTextChange = 102;
inline constexpr int kTextCacheSize = 103;
inline constexpr int kTextCleanCache = 104;
inline constexpr int kTextLanguage = 105;
inline constexpr int kTextPickFolder = 106;
inline constexpr int kTextSignOutFirst = 107;
inline constexpr int kTextDriveLetter = 108;
inline constexpr int kTextAuto = 109;
inline constexpr int kTextLogoutHint = 110;
inline constexpr int kTextSet = 117;
inline constexpr int kTextAutoStart = 118;
inline constexpr int kTextMoveFailed = 119;
inline constexpr int kTextButtonFace = 21;
// The languages' own names, ids outside the language blocks.
inline constexpr int kLanguageNames = 9001;

// The auto-start switch's icons.
inline constexpr int kIconAutoRunOn = 132;
inline constexpr int kIconAutoRunOff = 131;

// The folder the local folder becomes inside the chosen parent, and the widest mode it may have.
inline constexpr char kLocalFolderName[] = "Tarvel";
inline constexpr unsigned kLocalFolderMode = 0755;

// Text 103 for a byte count: above 2^30 in GB, above 2^20 in MB, above 1024 in KB, else 0 B; the
// division in single precision, two decimals, "." as the decimal point whatever the locale.
std::wstring CacheSizeText(std::int64_t bytes);
// Text 103 for the folder's size; nothing when the size cannot be read.
std::optional<std::wstring> FolderSizeText(const std::wstring& folder);
// Removes everything in the folder, never following a symbolic link (a link is removed, what it
// points to stays); the folder itself stays. False when something could not be removed.
bool DeleteFolderContents(const std::wstring& folder);
// Empties the cache folder of the current local folder.
bool CleanCache();

// The language list: the three names; and the entry of the stored language (1 → 1, 2 → 2, any
// other → 0).
std::vector<std::wstring> LanguageEntries();
int StoredLanguageIndex();
// Stores the language for the next start and makes it the current one (ConsoleAppData.language).
// Returns the language chosen (an index out of range is English).
int ChangeLanguage(int index);

// The drive-letter list: "Auto", then each free letter as "D:"; selected is the stored letter's
// entry, else 0 (a letter in use is not listed, and its stored value stays).
struct DriveLetterList {
    std::vector<std::wstring> entries;
    int selected = 0;
    char stored = '0';
};
DriveLetterList DriveLetterEntries();
// Stores the entry's letter ('0' for "Auto"); false when nothing was stored (no such entry, or the
// store was refused), and the caller fills the list again from what is stored.
bool StoreDriveLetter(const DriveLetterList& list, int index);

// The switch's icon for what is stored; and the toggle, which answers the icon of what is stored
// afterwards (a refused write leaves the switch as it was).
int AutoRunIcon();
int ToggleAutoRun();

// "Change" while somebody is signed in: the text to show instead of the picker.
std::optional<std::wstring> LocationChangeRefusal(int userState);

// parent + "/" (only when parent does not end with one) + "Tarvel".
std::string LocalFolderFor(const std::string& parent);

struct LocationChange {
    enum class Outcome {
        Shown,     // no parent given: the stored path is shown
        Unchanged, // the new folder is the old one: nothing moved or stored
        Moved,     // everything moved and the new path is stored
        Failed,    // refused or failed: every entry is where it was, the stored path unchanged
    };
    Outcome outcome = Outcome::Shown;
    std::string path;     // the stored path, which the location field shows
    std::wstring message; // text 119 with the reason, when Failed
};

// Moves the local folder's entries into LocalFolderFor(parent) and stores that path; an empty
// parent only reads the stored path. The new folder is made, or must be an empty folder; either way
// it must be the user's own (platform::desktop::OwnFolderError with kLocalFolderMode; an own folder
// open wider is narrowed), and a new folder inside the old one is refused. Entries move one by one, never replacing anything (across
// file systems: copied, links kept as links, the originals removed only once all is stored). On any
// failure what moved goes back, a folder made for the move is removed, and the stored path stays.
LocationChange ChangeLocalFolder(const std::string& parent);

} // namespace settingsform
