/*
 * Backs the settings dialog: the cache size text and cleaning, the language and safe drive letter
 * choices, the autorun toggle and moving the local folder. ChangeLocalFolder does the most. It
 * resolves both folders, refuses a move into itself, makes or accepts an empty target of the
 * user's own, and moves each entry, renaming it or copying it across file systems. It stores the
 * new path and only then removes the originals of copies. A failure before the store undoes the
 * moves in reverse order and removes a target it made.
 */
#include "agent/dialoglogic/SettingsForm.h"

#include "Common/util/Utils.h"
#include "agent/core/ConsoleAppData.h"
#include "agent/core/LocalFolders.h"
#include "agent/core/RegistrySettings.h"
#include "agent/core/StringTable.h"
#include "platform/desktop/DesktopSystem.h"
#include "platform/desktop/FolderMoves.h"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace settingsform {

namespace {

// The text with its first "%…f" placeholder replaced by the number, then "%s" filled with the unit.
std::wstring FillSizeText(const std::wstring& format, const std::string& number, const std::wstring& unit)
{
    // For "%.2f %s" with "1.50" and "MB", "%.2f" becomes "1.50" and FormatText then fills "%s",
    // giving "1.50 MB".
    std::wstring text = format;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'%') continue;
        std::size_t end = i + 1;
        while (end < text.size() && std::wstring_view(L"-+ #0123456789.").find(text[end]) != std::wstring_view::npos) ++end;
        // "%%" is skipped here so FormatText still sees a literal percent sign.
        if (end < text.size() && text[end] == L'%') {
            i = end;
            continue;
        }
        if (end < text.size() && text[end] == L'f') {
            text.replace(i, end + 1 - i, Utf8ToWide(number));
            break;
        }
    }
    return FormatText(text, {FormatArg(unit)});
}

std::wstring MoveFailure(int error)
{
    return FormatUiText(kTextMoveFailed, Utf8ToWide(platform::desktop::ErrorText(error)));
}

std::string StoredLocalFolder()
{
    std::string path;
    GetLocalFolderPath(path);
    return path;
}

// True when `inner` is `outer` or lies below it (both made absolute and free of links).
bool IsSameOrInside(const fs::path& inner, const fs::path& outer)
{
    // The paths are compared component by component, so /a/b/c lies inside /a/b while /a/bc does
    // not.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue; // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

fs::path Resolved(const std::string& path)
{
    std::error_code ec;
    // weakly_canonical resolves links in the part that exists; when it fails, the lexically normal
    // form of the path is compared instead.
    fs::path resolved = fs::weakly_canonical(fs::absolute(fs::path(path), ec), ec);
    if (ec) resolved = fs::path(path).lexically_normal();
    // A trailing separator is dropped so "/a/b/" and "/a/b" compare equal, while a root keeps its
    // own.
    if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path())
        resolved = resolved.parent_path();
    return resolved;
}

struct MovedEntry {
    std::string from, to;
    bool copied = false; // across file systems: the original is still at `from`
};

void Undo(const std::vector<MovedEntry>& moved)
{
    // In reverse order, a copy is removed from the new folder (its original never left) and a
    // rename goes back without replacing; a failure is only logged.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        const int error = it->copied ? platform::desktop::RemoveTree(it->to)
                                     : platform::desktop::RenameNoReplace(it->to, it->from);
        if (error)
            DebugPrintA("Settings: %s could not go back to %s (%d)\n", it->to.c_str(), it->from.c_str(), error);
    }
}

} // namespace

std::wstring CacheSizeText(std::int64_t bytes)
{
    float value = 0.0f;
    const wchar_t* unit = L"B";
    const float size = static_cast<float>(bytes);
    // The comparisons are strict: 1572864 bytes is above 1 MiB and shows "1.50 MB", while exactly
    // 1 MiB falls into KB.
    if (bytes > (std::int64_t{1} << 30)) {
        value = size * (1.0f / 1073741824.0f);
        unit = L"GB";
    } else if (bytes > (std::int64_t{1} << 20)) {
        value = size * (1.0f / 1048576.0f);
        unit = L"MB";
    } else if (bytes > 1024) {
        value = size * (1.0f / 1024.0f);
        unit = L"KB";
    }
    char number[64];
    // to_chars ignores the locale, so the number always has two decimals after a ".".
    const auto result = std::to_chars(number, number + sizeof number, value, std::chars_format::fixed, 2);
    return FillSizeText(LoadUiText(kTextCacheSize), std::string(number, result.ptr), unit);
}

std::optional<std::wstring> FolderSizeText(const std::wstring& folder)
{
    ULONGLONG size = 0;
    // When the size cannot be read, no text is returned.
    if (GetFolderSize(folder, size) != 0) return std::nullopt;
    return CacheSizeText(static_cast<std::int64_t>(size));
}

bool DeleteFolderContents(const std::wstring& folder)
{
    const fs::path path(WideToUtf8(folder));
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return false;
    std::vector<std::string> entries;
    // All entries are collected first so that removing them does not disturb the iteration; an
    // iteration error makes the result false.
    for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path().string());
    bool ok = !ec;
    for (const std::string& entry : entries) {
        const int error = platform::desktop::RemoveTree(entry);
        // An entry that has already gone counts as removed.
        if (error && error != ENOENT) ok = false;
    }
    return ok;
}

bool CleanCache()
{
    std::wstring cache;
    // False when there is no cache path or anything stayed behind.
    return GetCacheFolderPath(cache) && DeleteFolderContents(cache);
}

std::vector<std::wstring> LanguageEntries()
{
    return {LoadStringById(kLanguageNames), LoadStringById(kLanguageNames + 1), LoadStringById(kLanguageNames + 2)};
}

int StoredLanguageIndex()
{
    const int language = GetUserLanguageID();
    // Only 1 and 2 are kept; any other stored value shows the first of the three entries.
    return language == 1 || language == 2 ? language : 0;
}

int ChangeLanguage(int index)
{
    // The index is stored as the language, and any value outside 1 and 2 becomes 0.
    const int language = index == 1 || index == 2 ? index : 0;
    SetUserLanguageID(language);
    AppData().language = language;
    return language;
}

DriveLetterList DriveLetterEntries()
{
    DriveLetterList list;
    // The stored letter is read first, so the free letter equal to it can be selected; entry 0 is
    // the automatic choice.
    GetSafeboxDriveLetter(list.stored);
    list.entries.push_back(LoadUiText(kTextAuto));
    char free[kDriveLetterBufferSize] = {};
    GetFreeDriveLetters(free);
    // Free letters end at a zero or at the end of the buffer.
    for (std::size_t i = 0; i < kDriveLetterBufferSize && free[i]; ++i) {
        if (free[i] == list.stored) list.selected = static_cast<int>(list.entries.size());
        list.entries.push_back(std::wstring(1, static_cast<wchar_t>(free[i])) + L":");
    }
    return list;
}

bool StoreDriveLetter(const DriveLetterList& list, int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= list.entries.size() || list.entries[index].empty()) return false;
    // The automatic choice is stored as '0'; otherwise the letter is the first character of "X:".
    const char letter = index == 0 ? '0' : static_cast<char>(list.entries[index][0]);
    return SetSafeboxDriveLetter(letter);
}

int AutoRunIcon() { return IsAutoRun() ? kIconAutoRunOn : kIconAutoRunOff; }

int ToggleAutoRun()
{
    SetAutoRun(!IsAutoRun());
    return AutoRunIcon();
}

std::optional<std::wstring> LocationChangeRefusal(int userState)
{
    if (userState != 0) return LoadUiText(kTextSignOutFirst);
    return std::nullopt;
}

std::string LocalFolderFor(const std::string& parent)
{
    if (parent.empty()) return {};
    // "/home/u" and "/home/u/" both give "/home/u/" followed by kLocalFolderName.
    return parent + (parent.back() == '/' ? "" : "/") + kLocalFolderName;
}

LocationChange ChangeLocalFolder(const std::string& parent)
{
    LocationChange change;
    const std::string old = StoredLocalFolder();
    change.path = old;
    // An empty parent leaves the stored path and the default outcome.
    if (parent.empty()) return change;

    const std::string target = LocalFolderFor(parent);
    const fs::path oldPath = Resolved(old), newPath = Resolved(target);
    // The resolved forms compare equal when the same folder is written differently, through a link
    // or with a trailing separator.
    if (oldPath == newPath) {
        change.outcome = LocationChange::Outcome::Unchanged;
        return change;
    }
    auto fail = [&change](int error) {
        change.outcome = LocationChange::Outcome::Failed;
        change.message = MoveFailure(error);
        return change;
    };
    // A folder cannot move into itself.
    if (IsSameOrInside(newPath, oldPath)) return fail(EINVAL);

    // The new folder is made, or must be an empty folder: nothing is merged or overwritten.
    std::error_code ec;
    // create_directory makes only the last level, so the parent must exist; made is false when the
    // target was already there.
    const bool made = fs::create_directory(target, ec);
    if (ec) return fail(ec.value());
    if (!made) {
        if (!fs::is_directory(target, ec)) return fail(ENOTDIR);
        // A non-empty target gives ENOTEMPTY; an error from the emptiness check is reported with
        // its own value.
        if (!fs::is_empty(target, ec) || ec) return fail(ec ? ec.value() : ENOTEMPTY);
    }
    auto failAndTidy = [&](int error, const std::vector<MovedEntry>& moved) {
        Undo(moved);
        if (made) {
            std::error_code ignored;
            // Only a target made by this call is removed, so an empty folder that was already
            // there stays.
            fs::remove(target, ignored); // only when empty again
        }
        return fail(error);
    };
    // Only a folder of the user's own, which no other user can write or swap on its way, is to hold
    // the cache and the personal safes.
    if (const int error = platform::desktop::MakeOwnFolder(target, kLocalFolderMode)) return failAndTidy(error, {});

    std::vector<std::string> names;
    // Without an old folder nothing is moved, and the empty new folder is stored.
    if (fs::is_directory(old, ec)) {
        fs::directory_iterator it(old, ec);
        if (ec) return failAndTidy(ec.value(), {});
        // The names are collected first so the moves below do not disturb the iteration.
        for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
        if (ec) return failAndTidy(ec.value(), {});
    }

    std::vector<MovedEntry> moved;
    for (const std::string& name : names) {
        MovedEntry entry{old + "/" + name, target + (target.back() == '/' ? "" : "/") + name, false};
        int error = platform::desktop::RenameNoReplace(entry.from, entry.to);
        // Across file systems the entry is copied and its original kept until the new path is
        // stored.
        if (error == EXDEV) {
            error = platform::desktop::CopyTreeNoReplace(entry.from, entry.to);
            entry.copied = true;
        }
        // The failing entry is not in moved, so Undo handles only the entries moved before it.
        if (error) return failAndTidy(error, moved);
        moved.push_back(entry);
    }

    // Stored only once everything is there; when the store fails, everything goes back.
    if (!SetLocalFolderPath(target)) return failAndTidy(ECOMM, moved);

    // The originals of copies go only now; what cannot be removed stays behind in the old folder,
    // while the complete copy is in the new one.
    for (const MovedEntry& entry : moved) {
        if (!entry.copied) continue;
        if (const int error = platform::desktop::RemoveTree(entry.from))
            DebugPrintA("Settings: %s stays in the old folder (%d)\n", entry.from.c_str(), error);
    }
    CreateDesktopIni(target);
    change.outcome = LocationChange::Outcome::Moved;
    // Read back so the caller shows the path as stored.
    change.path = StoredLocalFolder();
    return change;
}

} // namespace settingsform
