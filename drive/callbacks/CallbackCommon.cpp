/*
 * Shared helpers of the drive callbacks. They write console lines, refuse some create names, and
 * carry each open's FILE_CONTEXT through the 64-bit Context field of the Dokan file information.
 * StoreFileContext hands ownership over to that field, and ReleaseFileContext takes it back and
 * frees it. In between, GetFileContext and GetOpenContext accept the pointer only when its tag
 * matches. ResolveTarget finds a callback's backing path and box, either from the open context or
 * by mapping the drive path. Further helpers number creates, check backing-path limits and write a
 * buffer fully at an offset.
 */
#include "drive/callbacks/CallbackCommon.h"

#include "Common/util/Utils.h"
#include "platform/fileapi/FileApi.h"
#include "platform/sys/Process.h"
#include "platform/win/Win32Error.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cwchar>

namespace {

// A console shows each line at once. Into a file or pipe the lines go in blocks, as the C library
// buffers them there: one write per line would cost a delete a system call of its own.
void FlushOnTerminal()
{
    // Checked once per process; the answer is kept for every later line.
    static const bool terminal = tarvel::platform::sys::StandardOutputIsTerminal();
    if (terminal) std::fflush(stdout);
}

} // namespace

void ConsolePrint(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    FlushOnTerminal();
}

void ConsoleWrite(const char* text)
{
    std::fputs(text, stdout);
    FlushOnTerminal();
}

bool HasDesktopIni(LPCWSTR path)
{
    // The match is a case-sensitive substring test, so "a\desktop.ini.bak" matches but
    // "Desktop.ini" does not.
    return path != nullptr && std::wcsstr(path, L"desktop.ini") != nullptr;
}

bool IsRefusedCreateName(LPCWSTR path)
{
    // Any ':' is refused, for example the stream form "a.txt:s".
    return path != nullptr && (std::wcschr(path, L':') != nullptr || HasDesktopIni(path));
}

NTSTATUS RefuseName(PDOKAN_FILE_INFO info)
{
    // Clearing Context leaves cleanup and close no pointer to free.
    if (info != nullptr) info->Context = 0;
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS LastErrorStatus()
{
    return DokanNtStatusFromWin32(GetLastError());
}

FILE_CONTEXT* GetFileContext(PDOKAN_FILE_INFO info)
{
    if (info == nullptr || info->Context == 0) return nullptr;
    // The tag check keeps a value that is not a live FILE_CONTEXT from being used as one.
    auto* context = reinterpret_cast<FILE_CONTEXT*>(static_cast<std::uintptr_t>(info->Context));
    return IsFileContext(context) ? context : nullptr;
}

FILE_CONTEXT* GetOpenContext(PDOKAN_FILE_INFO info)
{
    FILE_CONTEXT* context = GetFileContext(info);
    return context != nullptr && context->handle.valid() ? context : nullptr;
}

void StoreFileContext(PDOKAN_FILE_INFO info, std::unique_ptr<FILE_CONTEXT> context)
{
    // info must not be null. From here the context is owned through info->Context until
    // ReleaseFileContext frees it.
    info->Context = static_cast<ULONG64>(reinterpret_cast<std::uintptr_t>(context.release()));
}

void ReleaseFileContext(PDOKAN_FILE_INFO info)
{
    if (info == nullptr) return;
    if (FILE_CONTEXT* context = GetFileContext(info)) {
        context->handle.reset();
        delete context;
    }
    // Context is zeroed even when its tag did not match, so a second release finds nothing and
    // frees nothing.
    info->Context = 0;
}

// Returns the counter's value after this increment. For example, from 2147483647 the unsigned sum
// gives 2147483648, which the int32 cast turns into -2147483648.
std::int32_t NextCreateSequence()
{
    // The counter wraps after 2^32 creates; the sum is taken unsigned so that the wrap is no overflow.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(CreateCounter.fetch_add(1)) + 1u);
}

bool IsDriveRoot(LPCWSTR path)
{
    return path == nullptr || path[0] == L'\0' || std::wcscmp(path, L"\\") == 0;
}

// True for "\Box" when the box is known. "\Box\", "\Box\x" and "\" give false.
bool IsBoxTopFolder(LPCWSTR path)
{
    if (path == nullptr || path[0] != L'\\' || path[1] == L'\0') return false;
    if (std::wcschr(path + 1, L'\\') != nullptr || std::wcschr(path + 1, L'/') != nullptr) return false;
    return IsSafeboxKnown(path + 1);
}

BoxInfo LookupBox(const std::wstring& boxName)
{
    BoxInfo info;
    if (boxName.empty()) return info;
    info.table = GetSafeboxTable();
    auto it = info.table->boxes.find(boxName);
    if (it == info.table->boxes.end()) return info;
    info.known = true;
    // entry points into info.table, so it stays valid only while that BoxInfo is alive.
    info.entry = &it->second;
    return info;
}

CallbackTarget ResolveTarget(LPCWSTR path, PDOKAN_FILE_INFO info, bool isFile)
{
    CallbackTarget target;
    // An open context's stored path is reused, so the path is not mapped again. Without one, the
    // path is mapped and its result is not checked here; an unmappable path leaves realPath empty.
    if (FILE_CONTEXT* context = GetOpenContext(info)) {
        target.context = context;
        target.realPath = context->realPath;
        target.boxName = context->boxName;
    } else {
        MapVirtualPath(path != nullptr ? path : L"", target.realPath, target.boxName, isFile, false);
    }
    target.box = LookupBox(target.boxName);
    return target;
}

bool BackingPathTooLong(const std::wstring& realPath)
{
    // An ASCII path (nearly every backing path: encrypted names are Base64) is as long in UTF-16
    // and in UTF-8 as it is in characters: it is measured in one pass without converting it.
    std::size_t component = 0;
    bool ascii = true;
    for (wchar_t c : realPath) {
        // wchar_t may be signed, so c <= 0 also catches negative values and NUL. Any of these
        // leaves the fast path.
        if (c <= 0 || c >= 0x80) {
            ascii = false;
            break;
        }
        if (c == L'/' || c == L'\\') {
            component = 0;
        } else if (++component > kMaxBackingNameBytes) {
            return true;
        }
    }
    // For example, "/a/bbb" has components of 1 and 3 bytes and a length of 6 compared against the
    // limit.
    if (ascii) return realPath.size() >= kMaxBackingPathLength;
    if (WideToUtf16(realPath).size() >= kMaxBackingPathLength) return true;
    std::size_t start = 0;
    // `<=` also visits the empty text after a trailing separator. After the last component, start
    // becomes size + 1 and the loop ends.
    while (start <= realPath.size()) {
        std::size_t end = realPath.find_first_of(L"/\\", start);
        if (end == std::wstring::npos) end = realPath.size();
        if (WideToUtf8(std::wstring_view(realPath).substr(start, end - start)).size() > kMaxBackingNameBytes)
            return true;
        start = end + 1;
    }
    return false;
}

bool WriteAllAt(HANDLE handle, const void* data, std::size_t length, std::int64_t offset)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        OVERLAPPED at{};
        // The 64-bit offset is split across two DWORDs. For example, 0x100000400 gives Offset
        // 0x400 and OffsetHigh 1.
        at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
        // Each call writes at most 2^30 bytes, so the count fits a DWORD. Longer buffers take
        // several calls.
        const DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(handle, bytes, chunk, &written, &at)) return false;
        // A call that writes nothing would loop forever, so it fails with ERROR_WRITE_FAULT.
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        bytes += written;
        length -= written;
        offset += written;
    }
    return true;
}
