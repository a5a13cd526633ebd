/*
 * Whole-file reading, writing and appending, folder size and the program's own folder, each a thin
 * layer over the platform::sys helpers. The wide-path overloads first turn the path into UTF-8
 * through ToNativePath and delegate only when that succeeds; the narrow overloads pass the path
 * straight on. On failure the thread's last error holds the reason.
 */
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Common/util/Utils.h"
#include "platform/sys/Process.h"
#include "platform/sys/WholeFiles.h"
#include "platform/win/Win32Error.h"

namespace {

// A path with an embedded NUL would silently name a different file once it reaches the kernel.
bool ToNativePath(const std::wstring& path, std::string& out)
{
    if (path.find(L'\0') != std::wstring::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    // An empty path is handed on as empty here, because WideToMultiByte rejects a length of 0.
    if (path.empty()) {
        out.clear();
        return true;
    }
    // The explicit length keeps the terminator out of the conversion; a result of 0 means failure
    // with the last error already set.
    return WideToMultiByte(CP_UTF8, path.c_str(), static_cast<int>(path.size()), out) != 0;
}

} // namespace

bool ReadFileData(const std::wstring& path, unsigned char** out, std::size_t* outLength)
{
    std::string native;
    return ToNativePath(path, native) && tarvel::platform::sys::ReadWholeRegularFile(native, out, outLength);
}

bool ReadFileData(const std::string& path, unsigned char** out, std::size_t* outLength)
{
    return tarvel::platform::sys::ReadWholeRegularFile(path, out, outLength);
}

bool WriteFileData(const std::wstring& path, const unsigned char* data, std::size_t length)
{
    std::string native;
    return ToNativePath(path, native) && tarvel::platform::sys::WriteWholeFile(native, data, length, false);
}

bool WriteFileData(const std::string& path, const unsigned char* data, std::size_t length)
{
    return tarvel::platform::sys::WriteWholeFile(path, data, length, false);
}

bool AppendFileData(const std::wstring& path, const unsigned char* data, std::size_t length)
{
    std::string native;
    return ToNativePath(path, native) && tarvel::platform::sys::WriteWholeFile(native, data, length, true);
}

bool AppendFileData(const std::string& path, const unsigned char* data, std::size_t length)
{
    return tarvel::platform::sys::WriteWholeFile(path, data, length, true);
}

DWORD GetFolderSize(const std::wstring& path, ULONGLONG& size)
{
    std::string native;
    // ToNativePath has already set the last error, so it is returned as the Win32 code.
    if (!ToNativePath(path, native)) return GetLastError();
    return tarvel::platform::sys::FolderTreeSize(native, size);
}

bool GetModuleDirectory(std::wstring& out)
{
    // Cleared first so that a stale errno is not reported; ENOENT is used when the lookup sets
    // none.
    errno = 0;
    const auto program = tarvel::platform::sys::OwnExecutable();
    if (!program) {
        SetLastErrorFromErrno(errno != 0 ? errno : ENOENT);
        return false;
    }
    const std::string exe = *program;
    const auto slash = exe.rfind('/');
    if (slash == std::string::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    std::wstring dir;
    // Keeps the trailing slash: "/opt/app/bin/agent" gives "/opt/app/bin/". out changes only once
    // the conversion has succeeded.
    if (MultiByteToWide(CP_UTF8, exe.substr(0, slash + 1).c_str(), dir) == 0) return false;
    out = std::move(dir);
    return true;
}
