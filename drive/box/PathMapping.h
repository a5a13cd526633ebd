#pragma once
// Drive paths to backing paths, the per-open context of the drive, file keys from headers, and the
// drive's debug trace.
//
// Drive paths arrive in Windows form ("\", "\Box", "\Box\dir\file"). Backing paths are POSIX: a
// box's realPath is a POSIX folder and everything below it is joined with '/', because '\' is an
// ordinary name character here.

#include "drive/box/SafeboxTable.h"
#include "drive/format/EncryptedFileHeader.h"
#include "drive/format/FileCrypto.h"
#include "platform/fileapi/FileApi.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Console lines of the file-key loader and the mapping (standard output, whatever the trace flag).
constexpr char kLevelKeyMissing[] = "level key dissapear\n";
constexpr char kGetSessionKeyFailed[] = "get session key failed\n";
constexpr char kIncorrectHeader[] = "incorrect header\n";
constexpr char kEncFileNameFailed[] = "enc file name failed....\n";

constexpr char kFileContextTag[] = "FILE_CONTEXT";

// The content key every open of one backing file shares (drive/callbacks/SharedFileKey.h).
struct SharedFileKey;

// Numbers every create callback (incremented atomically at its start); only grows.
extern std::atomic<std::int32_t> CreateCounter;
// Counts the renames carried out on the drive (ZQFsMoveFile); only grows.
extern std::atomic<std::uint64_t> RenameCounter;
// Copied from MappingDiskPara::debugLog when the drive starts: turns DokanDbgPrint on.
extern std::atomic<bool> DriveDebugFlag;
// Result of AddSeSecurityNamePrivilege at drive start: may the security callbacks ask for the SACL.
extern std::atomic<bool> HasSecurityPrivilege;

// The context of one open file or folder. The create callback allocates it and keeps its address in
// the Dokan file information's Context; the cleanup or close callback frees it (only when the tag
// is exactly "FILE_CONTEXT", see IsFileContext). Destroying it closes the backing handle and wipes
// the key.
struct FILE_CONTEXT {
    std::string tag = kFileContextTag;
    tarvel::platform::FileHandle handle;      // backing file or folder; invalid when there is none
    std::uint8_t level = 0;                   // 0 plain; else content at backing offset 1024, encrypted
    std::wstring realPath;                    // backing path
    std::wstring boxName;                     // empty for the root
    unsigned char fileKey[kFileKeySize] = {}; // unwrapped file key; all zero for plain files
    int openSequence = 0;                     // CreateCounter after the open; shown in traces
    std::uint64_t renamesBefore = 0;          // RenameCounter when the open was made
    // The content keystream of fileKey, made once per open so reads and writes do not recompute
    // it; null for plain files. SetFileKey keeps it in step with fileKey.
    std::shared_ptr<FileKeystream> keystream;
    // The key of the backing file that every open reaching its content shares: an open that
    // empties the file gives it a new key there, and the other opens take it up before their next
    // read or write (SyncFileKey). Null for opens that never reach content and in plain boxes.
    std::shared_ptr<SharedFileKey> sharedKey;
    std::uint64_t sharedGeneration = 0; // the sharedKey state fileKey was copied from

    FILE_CONTEXT() = default;
    ~FILE_CONTEXT();
    FILE_CONTEXT(const FILE_CONTEXT&) = delete;
    FILE_CONTEXT& operator=(const FILE_CONTEXT&) = delete;

    // Sets fileKey and, for a level other than 0, builds the keystream (false when it cannot be
    // made). Level 0 zeroes the key and drops the keystream.
    bool SetFileKey(std::uint8_t fileLevel, const unsigned char* key);
    // The same with the key's keystream already made (taken over; built here when null or invalid).
    bool SetFileKey(std::uint8_t fileLevel, const unsigned char* key, std::unique_ptr<FileKeystream> made);
    // XORs content at a logical offset (backing offset - 1024) with the keystream: encrypts and
    // decrypts alike. False (data untouched) without a keystream or with a negative offset.
    bool CryptContent(unsigned char* data, std::size_t length, std::int64_t offset) const;
};

// Whether a pointer taken from the Dokan context field carries the tag of a live FILE_CONTEXT.
bool IsFileContext(const FILE_CONTEXT* context);

// The box name of a drive path: empty for "\", "." and ".."; otherwise the text between the first
// '\' and the next '\' (or the end). Only '\' separates here; a path without '\' gives "".
std::wstring GetSafeboxNameOfPath(const std::wstring& path);

// Encrypts every component of a relative path that starts with a separator ('/' or '\'):
// "\a\b.txt.QUORV" becomes "/" E(a) "@TV" "/" E(b.txt.QUORV) "@TV" with E the name cipher under
// the 32-byte key and "@TV" the active nameSuffix. Text before the first separator is dropped. An
// empty component (a doubled or trailing separator) or a name the cipher refuses empties the
// output and gives false. Output separators are '/'.
bool EncryptPathComponents(std::wstring& output, const std::wstring& relativePath,
                           const unsigned char* nameKey);

// Maps a drive path onto its backing path; boxName gets GetSafeboxNameOfPath(path) in every case.
// - "\" maps to "/", the root folder (the root of the current drive, where drives are letters).
// - "\Box" (one separator) maps to the box's realPath unchanged, isFile or not.
// - Deeper paths: the part after the box name, with fileSuffix appended when isFile and the box has
//   a level, with its components encrypted when the box encrypts names, joined to realPath with '/'.
//   For a level file whose exact backing name is missing, a backing file whose name differs only in
//   the case of the suffix (X.quorv for X.QUORV) is taken instead, as the listing shows it.
// Result: -1 and an empty backing path when the box is unknown, there are no active parameters, a
// component is "." or "..", or the name encryption fails (which also prints "enc file name
// failed....\n"); otherwise 0, or with wantAttributes the backing path's attributes as
// GetFileAttributesW gives them (INVALID_FILE_ATTRIBUTES, that is -1, when it does not exist).
// tellMissingFolder false: a caller that ignores why a name is missing spares the look at its folder
// that tells ERROR_PATH_NOT_FOUND from ERROR_FILE_NOT_FOUND; the last error is then
// ERROR_FILE_NOT_FOUND for either. The result and the backing path are the same.
int MapVirtualPath(const std::wstring& path, std::wstring& realPath, std::wstring& boxName, bool isFile,
                   bool wantAttributes, bool tellMissingFolder = true);

// Whether name ends in suffix, comparing the suffix without regard to ASCII letter case (how the
// listing recognises ".QUORV"). An empty suffix or a name no longer than it gives false.
bool EndsWithSuffixNoCase(const std::wstring& name, const std::wstring& suffix);

// Why a backing name that MapVirtualPath found missing is missing: ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND, as MissingPathError tells. A probe on this thread that saw the name's
// folder a moment ago (within the bounds TrustRecentMisses gives) answers without another look.
DWORD MissingNameError(const std::wstring& realPath);

// Forgets, on this thread, the backing names that probes found missing a moment ago: a create
// that makes a file or folder calls it, so that no later probe takes the name for missing.
void ForgetRecentMisses();

// While one lives, MapVirtualPath on this thread takes a backing name that a probe found missing a
// moment ago (before the previous create callback, nothing created or renamed since, under 2 ms)
// for still missing instead of looking again. Only a create that may make the name sets it.
// Every create callback makes one (trust or not): it is the scope in which the name index's look at
// a folder for a name mapped as a folder also serves that name mapped as a file.
class TrustRecentMisses {
public:
    explicit TrustRecentMisses(bool trust);
    ~TrustRecentMisses();
    TrustRecentMisses(const TrustRecentMisses&) = delete;
    TrustRecentMisses& operator=(const TrustRecentMisses&) = delete;

private:
    bool previous_;
};

// DecryptFileName of one stored name component (its name suffix taken off) under a box's 32-byte
// name key, through the cache of components met lately: a name the drive encrypted or decrypted
// under this key is not decoded again. Same result as DecryptFileName.
bool DecryptNameComponent(std::wstring_view stored, const unsigned char* nameKey, std::wstring& plain);

// Loads the file key of an open backing file positioned at its start. The caller passes a zeroed
// header and a 32-byte zero key buffer.
// - level 0: true at once, nothing read.
// - the header does not read: header zeroed, false, no message.
// - level 255 takes slot 2 and stays 255; any other level is replaced by the header's level and
//   takes slot 1.
// - no key for that level: "level key dissapear\n"; the key unwrap fails: "get session key
//   failed\n" then "incorrect header\n"; the check value does not match: "incorrect header\n"
//   (the key output then holds the wrongly unwrapped key). Every failure zeroes the header.
// On success levelKeyText holds the level's key text and the file position is after the header.
bool LoadFileKey(HANDLE file, std::uint8_t& level, std::vector<char>& levelKeyText, unsigned char* fileKey,
                 EncryptedFileHeader& header);

// Whether the process may read and set audit (system) ACLs. Linux has no SeSecurityPrivilege; the
// nearest right is the effective capability CAP_AUDIT_CONTROL.
bool AddSeSecurityNamePrivilege();

// The drive's debug trace: nothing unless DriveDebugFlag is set; otherwise the text (cut to 2047
// bytes) with "[Dokany]" in front goes to the debugger output.
void DokanDbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
