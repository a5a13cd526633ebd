// The drive of a session: the drive letter, the drive's parameters, the mount manager with its level
// keys and boxes, the mount thread, and opening the drive with the warning about missing boxes.

#include "agent/session/ConsoleLogic.h"

#include "Common/util/Utils.h"
#include "agent/core/AppVersion.h"
#include "agent/core/ErrorLog.h"
#include "agent/core/LocalFolders.h"
#include "agent/core/RegistrySettings.h"
#include "agent/core/StringTable.h"
#include "drive/mount/DokanMount.h"
#include "platform/mounttable/MountTable.h"

#include <chrono>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

namespace console {

namespace {

// Handed to the drive by MakeMappingDiskPara, each turned into wide text there.
constexpr char kFileSuffix[] = ".QUORV";
constexpr char kNameSuffix[] = "@TV";
constexpr char kSyncRecordName[] = "~sync.record";
constexpr char kAccessLogDbName[] = "_ZQPARecord.db";
// Text ids passed to LoadUiText.
constexpr int kTextVolumeLabel = 2;
constexpr int kTextPersonalSafe = 17;
constexpr int kTextCache = 18;
// Read plus write, so MountSafebox marks the personal and cache boxes writable.
constexpr int kPersonalSafeAttribute = kBoxAttributeRead | kBoxAttributeWrite;
// How long StartMappingDiskThread waits for the drive before the drive is opened anyway.
constexpr auto kMountWait = std::chrono::milliseconds(2000);

void LogFailure(const char* operation, int line)
{
    WriteErrorLog("[ERROR] %s, %s(%d)", kProgramVersion, operation, line);
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// explicit_bzero is not dropped as a dead store; an empty vector is skipped, as its data() may be
// null.
void Wipe(std::vector<char>& text)
{
    if (!text.empty()) explicit_bzero(text.data(), text.size());
}

void Wipe(LevelKeyMap& keys)
{
    for (auto& [level, text] : keys) Wipe(text);
}

// Only an allocation failure becomes nullptr; other exceptions from the MappingDisk constructor
// reach the caller.
std::unique_ptr<MappingDisk> MakeRealDisk(const std::wstring& root, const MappingDiskPara& para)
{
    try {
        return std::make_unique<MappingDisk>(root, para);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

// Builds a box's UNC folder, always ending in a separator; false leaves unc untouched. A nonzero
// access_mode uses the box's own address: addr "nas1" with dir_path "\data" gives \\nas1\data\.
// Otherwise the first share's address joins the box name: address "srv" with name "docs" or
// "\docs" gives \\srv\docs\.
bool ProfileBoxUncFolder(const StrongBoxEntry& box, const std::vector<SafetyBoxEntry>& shares, std::string& unc)
{
    if (box.access_mode != 0) {
        if (box.dir_path.empty()) return false;
        // The path's first character serves as its separator; a path without one gets one rather
        // than lose its first letter.
        const std::size_t rest = IsSeparator(box.dir_path[0]) ? 1 : 0;
        unc = "\\\\" + box.addr + "\\" + box.dir_path.substr(rest) + "\\";
        return true;
    }
    if (shares.empty()) return false;
    unc = "\\\\" + shares.front().address;
    if (box.name.empty() || !IsSeparator(box.name[0])) unc += "\\";
    unc += box.name + "\\";
    return true;
}

// Drops every leading separator: "\\docs" gives L"docs"; an empty or all-separator name gives an
// empty string, which OpenSafeboxDrive counts as missing.
std::wstring ProfileBoxDriveName(const StrongBoxEntry& box)
{
    std::size_t first = 0;
    while (first < box.name.size() && IsSeparator(box.name[first])) ++first;
    return Utf8ToWide(std::string_view(box.name).substr(first));
}

void ConsoleLogic::SetDriveFactory(DriveFactory factory) { driveFactory_ = std::move(factory); }

MappingDiskPara ConsoleLogic::MakeMappingDiskPara() const
{
    MappingDiskPara para;
    para.fileSuffix = Utf8ToWide(kFileSuffix);
    para.nameSuffix = Utf8ToWide(kNameSuffix);
    para.hiddenNames.insert(Utf8ToWide(kSyncRecordName));
    // Plain concatenation: no separator is put between the data folder and the file name.
    para.accessLogDbPath = data_.dataFolder + kAccessLogDbName;
    para.volumeLabel = LoadUiText(kTextVolumeLabel);
    const auto& profile = data_.userProfile();
    // Without a key pair no level is named: the drive then makes no new personal-safe files.
    if (profile && !profile->rolekeypairs.empty()) para.personalLevel = profile->rolekeypairs.back().key_level;
    // On only when the setting is read and equals exactly 1.
    int debug = 0;
    para.debugLog = GetMDDebug(debug) && debug == 1;
    return para;
}

std::unique_ptr<MappingDisk> ConsoleLogic::MakeMappingDisk(const std::wstring& root, const MappingDiskPara& para)
{
    return driveFactory_ ? driveFactory_(root, para) : MakeRealDisk(root, para);
}

// The setting's letter is used when it is an ASCII letter, else the first free one; lowercase is
// raised, so 'e' gives root L"E". SetSafeboxKeyData's result does not change the return, so a
// drive whose keys failed still counts as created.
bool ConsoleLogic::CreateMappingDisk()
{
    // '0' is no letter, so a setting that leaves it unchanged falls through to the free letters.
    char letter = '0';
    GetSafeboxDriveLetter(letter);
    if (!IsAsciiLetter(letter)) {
        char free[kDriveLetterBufferSize] = {};
        if (!GetFreeDriveLetters(free)) {
            LogFailure("CConsoleDlg::CreateMappingDisk", __LINE__);
            return false;
        }
        letter = free[0];
        if (letter == '\0') {
            // Every letter from C to Z holds a volume.
            LogFailure("CConsoleDlg::CreateMappingDisk", __LINE__);
            return false;
        }
    }
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');

    std::unique_ptr<MappingDisk> disk = MakeMappingDisk(std::wstring(1, static_cast<wchar_t>(letter)),
                                                        MakeMappingDiskPara());
    if (!disk) {
        LogFailure("CConsoleDlg::CreateMappingDisk", __LINE__);
        return false;
    }
    // Keys are loaded after Replace so that they reach this new drive.
    data_.drive.Replace(std::move(disk));
    SetSafeboxKeyData();
    return true;
}

// Gives the drive a whole new map: each role key pair's private key under its level and the
// account's personal key, as Base64 text, under kPersonalSafeLevel. True only when the personal
// key was added and the drive took the map; the role keys still load when the personal key fails.
bool ConsoleLogic::SetSafeboxKeyData()
{
    MappingDisk* disk = data_.drive.Disk();
    if (!disk) {
        LogFailure("SetSafeboxKeyData", __LINE__);
        return false;
    }
    // The new map is built aside and published in one step, so the drive never meets an empty or
    // half-filled one.
    LevelKeyMap keys;
    if (const auto& profile = data_.userProfile()) {
        for (const RoleKeyPair& pair : profile->rolekeypairs)
            AddLevelKey(keys, pair.key_level, std::vector<char>(pair.prikey.begin(), pair.prikey.end()));
    }

    bool personal = false;
    // Zeroed after encoding and again below, whichever branch ran, so a failed read's partial
    // bytes are cleared too.
    unsigned char key[settings::kPersonalKeyBytes] = {};
    const std::string account = data_.loginInfo() ? data_.loginInfo()->account : std::string();
    if (!GetUserPersonalKey(account, key)) {
        LogFailure("SetSafeboxKeyData", __LINE__);
    } else {
        char* text = nullptr;
        const bool encoded = Base64EncodeToBuffer(key, sizeof key, &text);
        explicit_bzero(key, sizeof key);
        if (!encoded) {
            LogFailure("SetSafeboxKeyData", __LINE__);
        } else {
            // The encoder's buffer is copied out, zeroed and released; keyText is wiped once
            // added.
            const std::size_t length = std::strlen(text);
            std::vector<char> keyText(text, text + length);
            explicit_bzero(text, length);
            delete[] text;
            personal = AddLevelKey(keys, kPersonalSafeLevel, keyText);
            Wipe(keyText);
        }
    }
    explicit_bzero(key, sizeof key);
    if (!personal) {
        // Files of the personal safe keep opening with the key the drive has.
        std::vector<char> current;
        // When the drive holds no such key either, the new map has no personal level.
        if (disk->m_pImp->Para().levelKeys.Find(kPersonalSafeLevel, current)) {
            AddLevelKey(keys, kPersonalSafeLevel, current);
            Wipe(current);
        }
    }
    const bool taken = disk->ReloadLevelKeys(keys);
    Wipe(keys);
    if (!taken) LogFailure("SetSafeboxKeyData", __LINE__);
    return personal && taken;
}

// Adds one key to the live drive without rebuilding the map; AddLevelKey's result is unchecked, so
// true means only that a drive exists.
bool ConsoleLogic::AddSafeboxKeyData(const RoleKeyPair& record)
{
    MappingDisk* disk = data_.drive.Disk();
    if (!disk) {
        LogFailure("AddSafeboxKeyData", __LINE__);
        return false;
    }
    std::vector<char> text(record.prikey.begin(), record.prikey.end());
    disk->m_pImp->AddLevelKey(record.key_level, text);
    Wipe(text);
    return true;
}

// Levels 0 to kPersonalSafeLevel inclusive are accepted. A box whose attribute lacks the write
// bit, such as kBoxAttributeRead alone, is read-only.
bool ConsoleLogic::MountSafebox(bool encryptNames, int level, int attribute, const std::wstring& name,
                                const std::wstring& folder)
{
    MappingDisk* disk = data_.drive.Disk();
    if (!disk) {
        LogFailure("MountSafebox", __LINE__);
        return false;
    }
    if (level < 0 || level > kPersonalSafeLevel) {
        LogFailure("MountSafebox", __LINE__);
        return false;
    }
    SafeboxData box;
    box.realPath = folder;
    box.name = name;
    box.encryptNames = encryptNames;
    box.readOnly = (attribute & kBoxAttributeWrite) == 0;
    box.level = level;
    // Copies sizeof box.nameKey bytes from the profile; without one the box keeps SafeboxData's
    // default. The copy is zeroed once the drive has the box.
    if (const auto& profile = data_.userProfile())
        std::memcpy(box.nameKey, profile->nameKey.data(), sizeof box.nameKey);
    disk->m_pImp->AddSafebox(box);
    explicit_bzero(box.nameKey, sizeof box.nameKey);
    return true;
}

// Mounts each readable profile box; a box whose folder, path or level cannot be worked out is
// logged and skipped.
void ConsoleLogic::MountProfileSafeboxes()
{
    const std::shared_ptr<const UserProfile> profile = data_.userProfile();
    if (!profile) {
        LogFailure("MountProfileSafeboxes", __LINE__);
        return;
    }
    for (const StrongBoxEntry& entry : profile->strongBox) {
        if ((entry.attribute & kBoxAttributeRead) == 0) continue;
        // A box left out here is named in the warning when the drive is opened.
        std::string unc;
        if (!ProfileBoxUncFolder(entry, profile->safetybox, unc)) {
            LogFailure("MountProfileSafeboxes", __LINE__);
            continue;
        }
        std::string folder;
        if (!ResolveNetworkPath(unc.c_str(), folder)) {
            LogFailure("MountProfileSafeboxes", __LINE__);
            continue;
        }
        int level = 0;
        if (!SafeboxLevelFromProfile(entry.level, level)) {
            LogFailure("MountProfileSafeboxes", __LINE__);
            continue;
        }
        MountSafebox(entry.enc_name_flag, level, entry.attribute, ProfileBoxDriveName(entry), Utf8ToWide(folder));
    }
}

// Mounts the personal box (encrypted names, kPersonalSafeLevel) and, when outdoor, the cache
// folder unencrypted at the level from role_level. Any failure ends the method, so a failed
// personal box means no cache box.
void ConsoleLogic::MountPersonalSafebox(bool outdoor)
{
    const std::string account = data_.loginInfo() ? data_.loginInfo()->account : std::string();
    std::wstring folder;
    if (!GetMySafeboxFolderPath(account, folder)) {
        LogFailure("CConsoleDlg::MountPersonalSafebox", __LINE__);
        return;
    }
    if (!MountSafebox(true, kPersonalSafeLevel, kPersonalSafeAttribute, LoadUiText(kTextPersonalSafe), folder)) {
        LogFailure("CConsoleDlg::MountPersonalSafebox", __LINE__);
        return;
    }
    if (!outdoor) return;
    std::wstring cache;
    if (!GetCacheFolderPath(cache)) {
        LogFailure("CConsoleDlg::MountPersonalSafebox", __LINE__);
        return;
    }
    int level = 0;
    const auto& profile = data_.userProfile();
    if (!profile || !SafeboxLevelFromProfile(profile->role_level, level)) {
        LogFailure("CConsoleDlg::MountPersonalSafebox", __LINE__);
        return;
    }
    MountSafebox(false, level, kPersonalSafeAttribute, LoadUiText(kTextCache), cache);
}

// Polls every 10 ms for up to kMountWait, ending early once the folder is a mount point or the
// mount thread has stopped; true whenever the mount started, even on timeout.
bool ConsoleLogic::StartMappingDiskThread()
{
    if (!data_.drive.StartMount()) {
        LogFailure("StartMappingDiskThread", __LINE__);
        return false;
    }
    // The drive is opened next; its folder should hold the volume by then. The mount table alone
    // is asked, never the folder.
    const std::string folder = SafeboxDriveFolder().string();
    const auto deadline = std::chrono::steady_clock::now() + kMountWait;
    while (!tarvel::platform::IsMountPoint(folder) && data_.drive.MountRunning() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
}

// Empty with no drive or no root; OpenSafeboxDrive treats that as failure.
std::filesystem::path ConsoleLogic::SafeboxDriveFolder() const
{
    MappingDisk* disk = data_.drive.Disk();
    if (!disk) return {};
    const std::wstring root = disk->GetMountRootDirectory();
    return root.empty() ? std::filesystem::path() : GetMountFolder(root);
}

// Opens the folder, then, in state 1 only, names in one warning each readable box with no folder
// of its drive name: a and b absent give "[a] [b] ", with the raw entry name inside the brackets.
void ConsoleLogic::OpenSafeboxDrive()
{
    const std::filesystem::path folder = SafeboxDriveFolder();
    if (folder.empty()) {
        LogFailure("CConsoleDlg::OpenSafeboxDrive", __LINE__);
        return;
    }
    opener_.OpenFolder(folder);
    if (data_.userState() != 1) return;
    const std::shared_ptr<const UserProfile> profile = data_.userProfile();
    if (!profile) return;
    std::wstring list;
    for (const StrongBoxEntry& entry : profile->strongBox) {
        if ((entry.attribute & kBoxAttributeRead) == 0) continue;
        const std::wstring name = ProfileBoxDriveName(entry);
        std::error_code error;
        // The error_code overload does not throw; a failed check counts as missing.
        if (!name.empty() && std::filesystem::exists(folder / WideToUtf8(name), error)) continue;
        list += L"[" + Utf8ToWide(entry.name) + L"] ";
    }
    if (!list.empty()) sink_.ShowWarning(kMissingBoxesCaption, kMissingBoxesHead + list + kMissingBoxesTail);
}

bool ConsoleLogic::UnmountSafeboxDrive() { return data_.drive.Unmount(); }

} // namespace console
