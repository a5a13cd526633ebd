#include "drive/callbacks/ReadWriteCallbacks.h"
#include "drive/callbacks/OneCallbackAtATime.h"

#include "Common/util/Utils.h"
#include "drive/accesslog/AccessLogQueue.h"
#include "drive/callbacks/CallbackCommon.h"
#include "drive/callbacks/SharedFileKey.h"
#include "platform/fileapi/FileApi.h"
#include "platform/sys/Memory.h"
#include "platform/win/Win32Error.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

using tarvel::platform::FileHandle;

// The host's operations table takes these as they are.
static_assert(std::is_same_v<decltype(&ZQFsReadFile), decltype(DOKAN_OPERATIONS::ReadFile)>);
static_assert(std::is_same_v<decltype(&ZQFsWriteFile), decltype(DOKAN_OPERATIONS::WriteFile)>);
static_assert(std::is_same_v<decltype(&ZQFsFlushFileBuffers), decltype(DOKAN_OPERATIONS::FlushFileBuffers)>);
static_assert(
    std::is_same_v<decltype(&ZQFsGetFileInformation), decltype(DOKAN_OPERATIONS::GetFileInformation)>);
static_assert(std::is_same_v<decltype(&ZQFsSetEndOfFile), decltype(DOKAN_OPERATIONS::SetEndOfFile)>);
static_assert(
    std::is_same_v<decltype(&ZQFsSetAllocationSize), decltype(DOKAN_OPERATIONS::SetAllocationSize)>);

namespace {

constexpr char kReadName[] = "ZQFsReadFile";
constexpr char kWriteName[] = "ZQFsWriteFile";
constexpr char kFlushName[] = "ZQFsFlushFileBuffers";
constexpr char kInfoName[] = "ZQFsGetFileInformation";
constexpr char kAllocationName[] = "ZQFsSetAllocationSize";

constexpr std::int64_t kHeaderSize = static_cast<std::int64_t>(kEncryptedFileHeaderSize);
// Zeros are encrypted and written in pieces of this size when a file with a level grows.
constexpr std::size_t kZeroFillChunk = 64 * 1024;

std::int64_t HeaderOffset(std::uint8_t level)
{
    return level != 0 ? kHeaderSize : 0;
}

OVERLAPPED At(std::int64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return at;
}

// The content of an open: its backing handle, level and keystream, either the open's own context
// or a handle opened by path for this one call (closed when this goes).
struct ContentAccess {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::uint8_t level = 0;
    const FileKeystream* keystream = nullptr;
    FileHandle ownHandle;
    std::unique_ptr<FileKeystream> ownKeystream;

    // A level file is usable only with a verified key: never encrypt or decrypt under a key that
    // did not unwrap and check.
    bool KeyReady() const { return level == 0 || (keystream != nullptr && keystream->valid()); }
};

void FromContext(ContentAccess& content, FILE_CONTEXT& context)
{
    // Another open of the file may have given it a new key since this open last looked.
    SyncFileKey(context);
    content.handle = context.handle.get();
    content.level = context.level;
    content.keystream = context.keystream.get();
}

// Opens a file by path for one call and loads its key. Returns STATUS_SUCCESS or the refusal.
NTSTATUS OpenByPath(ContentAccess& content, const std::wstring& realPath, const std::wstring& boxName,
                    ACCESS_MASK access, DWORD share, const char* callbackName)
{
    if (realPath.empty()) return STATUS_FILE_NOT_AVAILABLE;
    const int boxLevel = LookupBox(boxName).Level();
    // The header must be read even for a write, so a file with a level is opened for reading too.
    if (boxLevel != kPlainBoxLevel) access |= GENERIC_READ;
    content.ownHandle.reset(CreateFileW(realPath.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!content.ownHandle) {
        const DWORD error = GetLastError();
        if (callbackName == kReadName)
            ConsolePrint("%d, error code = %d, %s\n", 3, static_cast<int>(error),
                         WideToUtf8(realPath).c_str());
        return DokanNtStatusFromWin32(error);
    }
    content.handle = content.ownHandle.get();
    std::uint8_t level = static_cast<std::uint8_t>(boxLevel);
    std::vector<char> keyText;
    unsigned char key[kFileKeySize] = {};
    EncryptedFileHeader header;
    ClearEncryptedFileHeader(header);
    const bool loaded = LoadFileKey(content.handle, level, keyText, key, header);
    if (loaded && level != 0) {
        content.ownKeystream = std::make_unique<FileKeystream>(key, sizeof(key));
        content.keystream = content.ownKeystream.get();
    }
    tarvel::platform::sys::WipeSecret(key, sizeof(key));
    if (!loaded) return STATUS_ACCESS_DENIED;
    content.level = level;
    return STATUS_SUCCESS;
}

// The content size of a backing file; false with the last error set when it cannot be read, and
// false with ERROR_FILE_CORRUPT for a file with a level that is shorter than its header.
bool LogicalSize(const ContentAccess& content, std::int64_t& backingSize, std::int64_t& logicalSize)
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(content.handle, &size)) return false;
    backingSize = size.QuadPart;
    if (content.level == 0) {
        logicalSize = backingSize;
        return true;
    }
    if (backingSize < kHeaderSize) {
        SetLastError(ERROR_FILE_CORRUPT);
        return false;
    }
    logicalSize = backingSize - kHeaderSize;
    return true;
}

// The encrypted copy of one piece of a write's data (at most kCipherPiece bytes). The memory is
// the thread's own, kept for its next piece: a fresh buffer per write cost a heap grow and shrink,
// and a page fault per page, on every large write. A write is encrypted and written a piece at a
// time, so what a thread keeps stays small however large the writes and however many threads
// serve them (a copy of the whole write, up to 1 MiB per serving thread, was most of the serving
// process's memory after parallel writes); a piece that fits the processor's cache is still warm
// when it is written out. What it holds between writes is ciphertext; plain bytes a failed
// encryption leaves behind are wiped.
constexpr std::size_t kCipherPiece = 128 * 1024;

class CipherBuffer {
public:
    CipherBuffer(const unsigned char* plain, std::size_t length)
    {
        std::vector<unsigned char>& kept = Kept();
        if (kept.size() < length) kept.resize(std::min(std::max(length, 2 * kept.size()), kCipherPiece));
        data_ = kept.data();
        length_ = length;
        if (length > 0) std::memcpy(data_, plain, length);
    }
    ~CipherBuffer()
    {
        if (!encrypted_) tarvel::platform::sys::WipeSecret(data_, length_);
    }
    CipherBuffer(const CipherBuffer&) = delete;
    CipherBuffer& operator=(const CipherBuffer&) = delete;

    unsigned char* data() { return data_; }
    // Marks the content as encrypted, so that it is left as it is.
    void Encrypted() { encrypted_ = true; }

private:
    static std::vector<unsigned char>& Kept()
    {
        thread_local std::vector<unsigned char> kept;
        return kept;
    }
    unsigned char* data_ = nullptr;
    std::size_t length_ = 0;
    bool encrypted_ = false;
};

bool SetBackingEnd(HANDLE handle, std::int64_t end);

// Growth the backing store cannot hold is refused before anything is written: zeros of a file with
// a level are written out in full, and a growth to a terabyte would fill the store and hold every
// other request meanwhile, only to fail at the end. False with ERROR_DISK_FULL.
bool GrowthFits(HANDLE handle, std::int64_t growth)
{
    if (growth <= 0) return true;
    ULONGLONG available = 0;
    // A store that cannot say is left to the writes themselves.
    if (!tarvel::platform::GetFreeBytesOfHandle(handle, available)) return true;
    if (static_cast<ULONGLONG>(growth) <= available) return true;
    SetLastError(ERROR_DISK_FULL);
    return false;
}

// Cuts a growth that failed part way back to the size before it, keeping the reason as the last
// error: a half-grown file would hold a size nobody asked for.
bool UndoGrowth(HANDLE handle, std::int64_t backingSize)
{
    const DWORD error = GetLastError();
    SetBackingEnd(handle, backingSize);
    SetLastError(error);
    return false;
}

// Extends a file with a level from logical offset `from` to `to` with encrypted zeros, so the new
// range reads back as zeros; a hole in the backing file would decrypt to the bare keystream.
bool FillEncryptedZeros(const ContentAccess& content, std::int64_t from, std::int64_t to)
{
    if (!GrowthFits(content.handle, to - from)) return false;
    const std::int64_t start = from;
    std::vector<unsigned char> chunk;
    while (from < to) {
        const std::size_t length = static_cast<std::size_t>(
            std::min<std::int64_t>(to - from, static_cast<std::int64_t>(kZeroFillChunk)));
        chunk.assign(length, 0);
        if (!content.keystream->Apply(chunk.data(), length, from)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        if (!WriteAllAt(content.handle, chunk.data(), length, from + kHeaderSize))
            return UndoGrowth(content.handle, start + kHeaderSize);
        from += static_cast<std::int64_t>(length);
    }
    return true;
}

bool SetBackingEnd(HANDLE handle, std::int64_t end)
{
    LARGE_INTEGER position{};
    position.QuadPart = end;
    return SetFilePointerEx(handle, position, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
}

enum class WritePlan { Write, Nothing, Invalid };

// Where a write lands in the content: at its end for an append, else at the offset asked for.
// Paging writes come from the page cache and never extend the file: one that starts past the end
// writes nothing, one that runs over it is cut. Invalid for a range the backing file cannot hold.
WritePlan PlanWrite(const DOKAN_FILE_INFO& info, std::int64_t logicalSize, std::int64_t& logicalOffset,
                    DWORD& length)
{
    if (info.WriteToEndOfFile) {
        logicalOffset = logicalSize;
    } else {
        if (logicalOffset < 0) return WritePlan::Invalid;
        if (info.PagingIo) {
            if (logicalOffset >= logicalSize) return WritePlan::Nothing;
            if (logicalOffset + static_cast<std::int64_t>(length) > logicalSize)
                length = static_cast<DWORD>(logicalSize - logicalOffset);
        }
    }
    if (logicalOffset >
        std::numeric_limits<LONGLONG>::max() - kHeaderSize - static_cast<std::int64_t>(length))
        return WritePlan::Invalid;
    return WritePlan::Write;
}

// Encrypts and writes a write's data into a file with a level, zeros first where it starts past
// the end. Piece by piece (see CipherBuffer). A failure part way leaves the pieces before it
// written, as a backing write that fails part way would; a growth is cut back either way.
NTSTATUS WriteEncrypted(const ContentAccess& content, const unsigned char* plain, DWORD length,
                        std::int64_t logicalOffset, std::int64_t logicalSize, std::int64_t backingSize)
{
    const std::int64_t end = logicalOffset + static_cast<std::int64_t>(length);
    const bool grows = end > logicalSize;
    // A write that starts at the end overwrites nothing and grows by one request at most: when the
    // store cannot take it, the write itself fails and the growth is undone below, with the same
    // result as a refusal up front and without asking the store for its free space on every
    // append (each small file written is one).
    const bool appends = logicalOffset == logicalSize;
    if (grows && !appends && !GrowthFits(content.handle, end - logicalSize)) return LastErrorStatus();
    if (logicalOffset > logicalSize && !FillEncryptedZeros(content, logicalSize, logicalOffset))
        return LastErrorStatus();
    for (std::size_t done = 0; done < length;) {
        const std::size_t piece = std::min<std::size_t>(length - done, kCipherPiece);
        const std::int64_t at = logicalOffset + static_cast<std::int64_t>(done);
        CipherBuffer copy(plain + done, piece);
        if (!content.keystream->Apply(copy.data(), piece, at)) {
            if (grows) UndoGrowth(content.handle, backingSize);
            return STATUS_ACCESS_DENIED;
        }
        copy.Encrypted();
        if (!WriteAllAt(content.handle, copy.data(), piece, at + kHeaderSize)) {
            if (grows) UndoGrowth(content.handle, backingSize);
            return LastErrorStatus();
        }
        done += piece;
    }
    return STATUS_SUCCESS;
}

void SubtractHeader(DWORD& high, DWORD& low)
{
    std::uint64_t size = (static_cast<std::uint64_t>(high) << 32) | low;
    if (size < kEncryptedFileHeaderSize) return;
    size -= kEncryptedFileHeaderSize;
    high = static_cast<DWORD>(size >> 32);
    low = static_cast<DWORD>(size & 0xFFFFFFFFu);
}

} // namespace

NTSTATUS ZQFsReadFile(LPCWSTR fileName, LPVOID buffer, DWORD bufferLength, LPDWORD readLength,
                      LONGLONG offset, PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackPerFile one(__func__, info);
    DokanDbgPrint("%d:%s, ", 1, kReadName);
    if (readLength != nullptr) *readLength = 0;
    if (HasDesktopIni(fileName)) return RefuseName(info);
    if (info == nullptr || fileName == nullptr || readLength == nullptr ||
        (buffer == nullptr && bufferLength > 0))
        return STATUS_INVALID_PARAMETER;
    if (offset < 0 || offset > std::numeric_limits<LONGLONG>::max() - kHeaderSize)
        return STATUS_INVALID_PARAMETER;

    ContentAccess content;
    if (FILE_CONTEXT* context = GetOpenContext(info)) {
        FromContext(content, *context);
    } else {
        std::wstring realPath, boxName;
        MapVirtualPath(fileName, realPath, boxName, true, false);
        const NTSTATUS status =
            OpenByPath(content, realPath, boxName, GENERIC_READ, FILE_SHARE_READ, kReadName);
        if (status != STATUS_SUCCESS) return status;
    }
    if (!content.KeyReady()) {
        // A 0-byte file in a box with a level (a create that never finished) is an empty file
        // until its first open for writing gives it a header.
        LARGE_INTEGER size{};
        if (content.level != 0 && GetFileSizeEx(content.handle, &size) && size.QuadPart == 0)
            return STATUS_SUCCESS;
        return STATUS_ACCESS_DENIED;
    }

    OVERLAPPED at = At(offset + HeaderOffset(content.level));
    DWORD read = 0;
    if (!ReadFile(content.handle, buffer, bufferLength, &read, &at)) {
        const DWORD error = GetLastError();
        ConsolePrint("%d, error code = %d, %s\n", 5, static_cast<int>(error), WideToUtf8(fileName).c_str());
        return DokanNtStatusFromWin32(error);
    }
    if (read > 0 && content.level != 0) {
        DokanDbgPrint("(%d), ", static_cast<int>(read));
        if (!content.keystream->Apply(static_cast<unsigned char*>(buffer), read, offset)) {
            std::memset(buffer, 0, read);
            ConsolePrint("%d, error code = %d\n", 6, static_cast<int>(STATUS_ACCESS_DENIED));
            return STATUS_ACCESS_DENIED;
        }
    }
    *readLength = read;
    if (offset == 0) LogFileAccess(fileName, nullptr, AccessLogAction::Read, true, info->ProcessId);
    return STATUS_SUCCESS;
}

NTSTATUS ZQFsWriteFile(LPCWSTR fileName, LPCVOID buffer, DWORD numberOfBytesToWrite,
                       LPDWORD numberOfBytesWritten, LONGLONG offset, PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackPerFile one(__func__, info);
    DokanDbgPrint("%d:%s, \n", 1, kWriteName);
    if (numberOfBytesWritten != nullptr) *numberOfBytesWritten = 0;
    if (HasDesktopIni(fileName)) {
        ConsolePrint("%d:%s, error? = desktop.ini \n", 1, kWriteName);
        return RefuseName(info);
    }
    if (info == nullptr || fileName == nullptr || numberOfBytesWritten == nullptr ||
        (buffer == nullptr && numberOfBytesToWrite > 0))
        return STATUS_INVALID_PARAMETER;

    FILE_CONTEXT* context = GetOpenContext(info);
    // The box of the path is all a write through an open needs of it (as the mapping would name it);
    // the backing path is mapped only for a write without one.
    const std::wstring boxName = GetSafeboxNameOfPath(fileName);
    if (LookupBox(boxName).ReadOnly() || (context != nullptr && LookupBox(context->boxName).ReadOnly()))
        return STATUS_ACCESS_DENIED;

    ContentAccess content;
    if (context != nullptr) {
        FromContext(content, *context);
    } else {
        std::wstring realPath, mappedBox;
        MapVirtualPath(fileName, realPath, mappedBox, true, false);
        const NTSTATUS status =
            OpenByPath(content, realPath, boxName, GENERIC_WRITE, FILE_SHARE_WRITE, kWriteName);
        if (status != STATUS_SUCCESS) return status;
    }
    if (!content.KeyReady()) return STATUS_ACCESS_DENIED;

    std::int64_t backingSize = 0, logicalSize = 0;
    if (!LogicalSize(content, backingSize, logicalSize)) return LastErrorStatus();

    std::int64_t logicalOffset = offset;
    DWORD length = numberOfBytesToWrite;
    switch (PlanWrite(*info, logicalSize, logicalOffset, length)) {
    case WritePlan::Write: break;
    case WritePlan::Nothing: return STATUS_SUCCESS;
    case WritePlan::Invalid: return STATUS_INVALID_PARAMETER;
    }

    if (content.level == 0) {
        if (!WriteAllAt(content.handle, buffer, length, logicalOffset)) return LastErrorStatus();
    } else {
        const NTSTATUS status = WriteEncrypted(content, static_cast<const unsigned char*>(buffer), length,
                                               logicalOffset, logicalSize, backingSize);
        if (status != STATUS_SUCCESS) return status;
    }
    *numberOfBytesWritten = length;
    if (offset == 0) LogFileAccess(fileName, nullptr, AccessLogAction::Write, true, info->ProcessId);
    return STATUS_SUCCESS;
}

NTSTATUS ZQFsFlushFileBuffers(LPCWSTR /*fileName*/, PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackPerFile one(__func__, info);
    DokanDbgPrint("%d:%s, ", 1, kFlushName);
    FILE_CONTEXT* context = GetOpenContext(info);
    if (context == nullptr) {
        ConsoleWrite(kFlushInvalidHandle);
        return STATUS_SUCCESS;
    }
    return FlushFileBuffers(context->handle.get()) ? STATUS_SUCCESS : LastErrorStatus();
}

NTSTATUS ZQFsGetFileInformation(LPCWSTR fileName, LPBY_HANDLE_FILE_INFORMATION buffer, PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackPerFile one(__func__, info);
    DokanDbgPrint("%d:%s, ", 1, kInfoName);
    if (HasDesktopIni(fileName)) return RefuseName(info);
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
    FILE_CONTEXT* context = GetOpenContext(info);
    if (context == nullptr) return STATUS_ACCESS_DENIED;
    SyncFileKey(*context);

    const bool contentBehindHeader = !info->IsDirectory && context->level != 0;
    if (GetFileInformationByHandle(context->handle.get(), buffer)) {
        if (contentBehindHeader) SubtractHeader(buffer->nFileSizeHigh, buffer->nFileSizeLow);
        DokanDbgPrint("%d:%s, ", 3, kInfoName);
        return STATUS_SUCCESS;
    }
    if (fileName != nullptr && std::wcslen(fileName) == 1) {
        buffer->dwFileAttributes = GetFileAttributesW(context->realPath.c_str());
        return STATUS_SUCCESS;
    }

    WIN32_FIND_DATAW found{};
    FileHandle search(FindFirstFileW(context->realPath.c_str(), &found));
    if (!search) return LastErrorStatus();
    buffer->dwFileAttributes = found.dwFileAttributes;
    buffer->ftCreationTime = found.ftCreationTime;
    buffer->ftLastAccessTime = found.ftLastAccessTime;
    buffer->ftLastWriteTime = found.ftLastWriteTime;
    buffer->nFileSizeHigh = found.nFileSizeHigh;
    buffer->nFileSizeLow = found.nFileSizeLow;
    if (contentBehindHeader && !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        SubtractHeader(buffer->nFileSizeHigh, buffer->nFileSizeLow);
    return STATUS_SUCCESS;
}

NTSTATUS ZQFsSetEndOfFile(LPCWSTR /*fileName*/, LONGLONG byteOffset, PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackAtATime one(__func__);
    FILE_CONTEXT* context = GetOpenContext(info);
    if (context == nullptr) return STATUS_INVALID_HANDLE;
    if (LookupBox(context->boxName).ReadOnly()) return STATUS_ACCESS_DENIED;
    if (byteOffset < 0 || byteOffset > std::numeric_limits<LONGLONG>::max() - kHeaderSize)
        return STATUS_INVALID_PARAMETER;

    ContentAccess content;
    FromContext(content, *context);
    if (content.level == 0)
        return SetBackingEnd(content.handle, byteOffset) ? STATUS_SUCCESS : LastErrorStatus();

    if (!content.KeyReady()) return STATUS_ACCESS_DENIED;
    std::int64_t backingSize = 0, logicalSize = 0;
    if (!LogicalSize(content, backingSize, logicalSize)) return LastErrorStatus();
    if (byteOffset > logicalSize)
        return FillEncryptedZeros(content, logicalSize, byteOffset) ? STATUS_SUCCESS : LastErrorStatus();
    return SetBackingEnd(content.handle, byteOffset + kHeaderSize) ? STATUS_SUCCESS : LastErrorStatus();
}

NTSTATUS ZQFsSetAllocationSize(LPCWSTR fileName, LONGLONG allocSize, PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackAtATime one(__func__);
    DokanDbgPrint("%d:%s, ", 1, kAllocationName);
    if (HasDesktopIni(fileName)) {
        ConsolePrint("%d:%s, error? = desktop.ini \n", 1, kAllocationName);
        return RefuseName(info);
    }
    FILE_CONTEXT* context = GetOpenContext(info);
    if (context == nullptr) return STATUS_INVALID_HANDLE;
    if (LookupBox(context->boxName).ReadOnly()) return STATUS_ACCESS_DENIED;
    if (allocSize < 0) return STATUS_INVALID_PARAMETER;

    ContentAccess content;
    FromContext(content, *context);
    if (!content.KeyReady()) return STATUS_ACCESS_DENIED;
    std::int64_t backingSize = 0, logicalSize = 0;
    if (!LogicalSize(content, backingSize, logicalSize)) return LastErrorStatus();
    // The allocation size only ever cuts: growing happens through writes and the end of file.
    if (allocSize < logicalSize && !SetBackingEnd(content.handle, allocSize + HeaderOffset(content.level)))
        return LastErrorStatus();
    DokanDbgPrint("%d:%s, ", 5, kAllocationName);
    return STATUS_SUCCESS;
}
