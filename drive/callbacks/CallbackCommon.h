#pragma once
// What every drive callback shares: the refused names, the per-open context kept in the Dokan file
// information, the "with a context, else by path" lookup of the backing object, the box rules
// (read-only, the virtual root, a box's top folder), name-length limits and the console lines.
//
// The callbacks run on the host's callback thread. Nothing here keeps state of its own: boxes and
// parameters are read from their published snapshots (drive/box), so a lookup never sees a table
// the UI thread is rebuilding.

#include "drive/box/PathMapping.h"
#include "drive/box/SafeboxTable.h"
#include "platform/dokan/Dokan.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Windows's path limit, kept for backing paths: a longer one gives STATUS_NAME_TOO_LONG. Counted in
// UTF-16 units, as Windows counts it.
constexpr std::size_t kMaxBackingPathLength = 260;
// The backing file system's limit on one name, in bytes (NAME_MAX). An encrypted name grows by a
// third and gains "@TV", so a drive name well under the limit can still pass it once stored.
constexpr std::size_t kMaxBackingNameBytes = 255;

// Prints to standard output and flushes: the drive's console lines appear whatever the trace flag.
void ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line with nothing to format (the callbacks print some on every call).
void ConsoleWrite(const char* text);

// "desktop.ini" anywhere in the path (case-sensitive): the shell's folder settings are never
// served from the drive.
bool HasDesktopIni(LPCWSTR path);
// Names the create and cleanup callbacks refuse: a stream name (':') or "desktop.ini".
bool IsRefusedCreateName(LPCWSTR path);
// The refusal itself: Context set to 0, STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS RefuseName(PDOKAN_FILE_INFO info);

// The NTSTATUS of the calling thread's last Win32 error.
NTSTATUS LastErrorStatus();

// The context the create callback stored, or null when Context holds none (or a value whose tag
// is not "FILE_CONTEXT").
FILE_CONTEXT* GetFileContext(PDOKAN_FILE_INFO info);
// "With a context": the stored context when its backing handle is valid, else null.
FILE_CONTEXT* GetOpenContext(PDOKAN_FILE_INFO info);
// Hands a context to the open: Context holds its address until ReleaseFileContext.
void StoreFileContext(PDOKAN_FILE_INFO info, std::unique_ptr<FILE_CONTEXT> context);
// Closes the context's handle and, when the tag is right, frees it; Context becomes 0 either way.
void ReleaseFileContext(PDOKAN_FILE_INFO info);

// The numbers of one create: CreateCounter is advanced atomically and its new value returned.
std::int32_t NextCreateSequence();

// The drive's virtual root "\" (and the empty path): it lists the boxes and maps to no folder
// that may be changed.
bool IsDriveRoot(LPCWSTR path);
// "\Box" for a box in the table: its top folder.
bool IsBoxTopFolder(LPCWSTR path);

// The box a callback works in, looked up once.
// A box as the table held it when looked up: the entry is read in place, the table snapshot kept
// alive with it (callbacks look boxes up several times per request; copying the entry each time
// cost more than the lookup).
struct BoxInfo {
    bool known = false;                        // the box is in the table
    std::shared_ptr<const SafeboxTable> table; // holds entry
    const SafeboxData* entry = nullptr;        // valid when known
    const SafeboxData& box() const { return *entry; }
    bool ReadOnly() const { return known && entry->readOnly; }
    int Level() const { return known ? entry->level : 0; }
};
BoxInfo LookupBox(const std::wstring& boxName);

// Where a callback acts: the open's context when it has a valid handle ("with a context"),
// otherwise the mapping of the drive path.
struct CallbackTarget {
    std::wstring realPath;           // empty when the path does not map
    std::wstring boxName;            // empty for the root
    BoxInfo box;                     // the box of boxName
    FILE_CONTEXT* context = nullptr; // set when taken from the context
};
// isFile is passed to MapVirtualPath when there is no context.
CallbackTarget ResolveTarget(LPCWSTR path, PDOKAN_FILE_INFO info, bool isFile);

// Writes the whole buffer at a backing offset (positioned writes: the handle's file pointer is
// neither used nor relied on). False with the last error set when any part could not be written.
bool WriteAllAt(HANDLE handle, const void* data, std::size_t length, std::int64_t offset);

// Whether a backing path passes the limits above: total length (kMaxBackingPathLength UTF-16
// units) or any one component (kMaxBackingNameBytes UTF-8 bytes).
bool BackingPathTooLong(const std::wstring& realPath);
