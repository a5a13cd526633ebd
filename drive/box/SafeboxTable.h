#pragma once
// What the drive knows about the safe boxes and about itself: one box (SafeboxData), the drive's
// parameters with the level-key map (MappingDiskPara), and the process-wide table of mounted boxes
// that every drive callback consults.
//
// The UI thread replaces the level keys and the box table while the drive's callback thread reads
// them. Both are therefore published as immutable snapshots and swapped whole under a short lock:
// a reader takes a snapshot (one shared_ptr copy) and keeps using it, so it never sees an empty or
// half-built table, and a writer never changes a table someone is reading. A reload builds the new
// table aside and publishes it in one step (LevelKeyTable::Replace).

#include "Common/crypto/ByteVec.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

constexpr int kPlainBoxLevel = 0;       // files stored as they are
constexpr int kPersonalSafeLevel = 255; // the personal safe; also the level id of the personal key
constexpr std::size_t kNameKeySize = 32;

// One safe box.
struct SafeboxData {
    std::wstring realPath;                    // backing folder; every '\' becomes '/' when the box is added
    std::wstring name;                        // folder name at the drive root and key in the table
    bool encryptNames = false;                // names in the box are stored encrypted
    bool readOnly = false;                    // no creation, write, delete or rename into the box
    unsigned char nameKey[kNameKeySize] = {}; // key of the name encryption
    int level = kPlainBoxLevel;               // 0 plain, 255 the personal safe, else the wrapping level id
};

// Level id → Base64 text of that level's 32-byte key; id 255 is the personal key.
using LevelKeyMap = std::unordered_map<int, std::vector<char>>;

// Inserts into a map under construction; an id already present keeps its text (first wins). Ids
// outside 0..255 are refused (false): a header names its level in one byte, so such a key could
// never be found and would only hide a fault in the profile.
bool AddLevelKey(LevelKeyMap& keys, int level, const std::vector<char>& keyText);

// The level-key map as an immutable snapshot behind a swap. Copies share the current snapshot
// (it never changes), so copying a MappingDiskPara copies the map as the owner expects.
class LevelKeyTable {
public:
    LevelKeyTable();
    LevelKeyTable(const LevelKeyTable& other);
    LevelKeyTable& operator=(const LevelKeyTable& other);

    // The current map; stays valid and unchanged for as long as the caller holds it.
    std::shared_ptr<const LevelKeyMap> Snapshot() const;
    // The key text of a level; false when the level has none.
    bool Find(int level, std::vector<char>& keyText) const;
    // The same, with the level's key decoded from it (DecodeLevelKeyText; empty when the text does not
    // decode). Each map is decoded once when it is published and its keys are wiped when it goes, so
    // a wrap or unwrap pays no decoding and a replaced key is never used again.
    bool Find(int level, std::vector<char>& keyText, ByteVec& levelKey) const;
    bool Contains(int level) const;
    std::size_t Size() const;
    bool Empty() const { return Size() == 0; }

    // Adds one key (first wins, ids outside 0..255 refused) and publishes the result in one step.
    bool Insert(int level, const std::vector<char>& keyText);
    // Publishes an empty map. A reload should use Replace instead, so that readers never meet the
    // empty table in between.
    void Clear();
    // Publishes a whole new map in one step.
    void Replace(LevelKeyMap keys);

private:
    struct Published;
    std::shared_ptr<const Published> Current() const;
    void Publish(std::shared_ptr<const Published> keys);
    static std::shared_ptr<const Published> Decode(LevelKeyMap keys);

    mutable std::mutex mutex_;
    std::shared_ptr<const Published> keys_;
};

// The drive's parameters.
struct MappingDiskPara {
    std::wstring fileSuffix;                      // ".QUORV": ends every backing file name in a level box
    std::wstring nameSuffix;                      // "@TV": ends every encrypted name component
    LevelKeyTable levelKeys;                      // level id → key text
    std::wstring volumeLabel;                     // the volume label and the name of the shell link
    int personalLevel = 0;                        // level under which new personal-safe files are wrapped
    std::unordered_set<std::wstring> hiddenNames; // never listed in level-0 boxes, but count as content
    std::string accessLogDbPath;                  // the access-log database (ANSI code page, UTF-8 here)
    bool debugLog = false;                        // turns the drive's "[Dokany]" trace on
};

// The parameters of the mounted drive: set when the drive starts, null from unmount on. The owner
// (the mount manager) keeps the object alive until the unmount has returned; the callbacks read the
// suffixes, hidden names and label, which do not change while mounted, and the level keys through
// their snapshot.
extern std::atomic<MappingDiskPara*> ActiveMappingDiskPara;

// Process-wide table of mounted boxes: box name (exact, case-sensitive) → box.
using SafeboxMap = std::unordered_map<std::wstring, SafeboxData>;
// The box names in the order the boxes were added; the drive root is listed from it (a name added
// twice is listed twice, while the table keeps the first box).
using SafeboxNameList = std::vector<std::wstring>;

// One published state of the table and the name list, swapped together.
struct SafeboxTable {
    SafeboxMap boxes;
    SafeboxNameList names;
};

// The current table; never null, stays unchanged while held.
std::shared_ptr<const SafeboxTable> GetSafeboxTable();
// Whether a box of exactly this name is in the table.
bool IsSafeboxKnown(const std::wstring& name);
// The box of exactly this name; false when none.
bool FindSafebox(const std::wstring& name, SafeboxData& box);
// A copy of the name list.
SafeboxNameList GetSafeboxNameList();

// Checks a box and turns it into its stored form: every '\' of realPath becomes '/'. Refused
// (false, box as it was): a level outside 0..255; a name that is empty, "." or "..", or holds a
// separator (it could never be reached as one folder of the root); an empty backing path (every
// path below the box would land in the root folder); and a backing path that starts with "//" after
// the conversion (a UNC share that was not mounted into a local folder: Linux would read it as a
// path from the root).
bool NormalizeSafebox(SafeboxData& box);

// The level a box of the profile gets. Levels 0..254 are taken as they are; anything else is refused
// (false), because cutting it to 8 bits would either store the box's files plain (256) or let it pose
// as the personal safe (511). The personal safe itself is added with kPersonalSafeLevel directly.
bool SafeboxLevelFromProfile(int profileLevel, int& level);

// Adds a box: normalises a copy, appends it to boxes (the mount manager's list, when given), inserts
// it into the table (an existing box of the same name stays) and appends its name to the name list,
// all in one published step. False, with nothing changed, when NormalizeSafebox refuses the box.
bool AddSafebox(const SafeboxData& box, std::vector<SafeboxData>* boxes = nullptr);
// Adds many boxes as AddSafebox does one by one (same order, same first-wins rule, names listed in
// order), but builds and publishes the table once. Returns how many refused boxes were left out.
std::size_t AddSafeboxes(const std::vector<SafeboxData>& boxes);
// Inserts boxes into the table only (names already present stay; the name list is left alone), as
// the mount step does with the mount manager's list. Returns how many refused boxes were left out.
std::size_t InsertSafeboxes(const std::vector<SafeboxData>& boxes);
// Empties the table and the name list in one step (at unmount).
void ClearSafeboxTable();
