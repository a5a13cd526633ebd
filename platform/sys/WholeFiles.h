#pragma once
// Whole files read and written in one call, and the size of a folder tree: what the utilities'
// file helpers need of the system. Failures set the Win32 last error, as their callers expect.

#include <cstddef>
#include <optional>
#include <string>

#include "platform/win/Win32Types.h"

namespace tarvel::platform::sys {

// Reads a regular file whole into a new[] buffer the caller owns. A file its owner cannot write is
// made owner-writable first (the counterpart of clearing the read-only attribute); a FIFO or other
// special file is refused without waiting.
bool ReadWholeRegularFile(const std::string& path, unsigned char** out, std::size_t* outLength);

// Writes (or appends) the bytes, creating the file when missing, with the same owner-writable rule.
bool WriteWholeFile(const std::string& path, const unsigned char* data, std::size_t length, bool append);

// The bytes of every regular file under the folder, walking without following links;
// ERROR_SUCCESS or the error that kept the folder from being opened.
DWORD FolderTreeSize(const std::string& path, ULONGLONG& size);

// The absolute path of `path` with every link, "." and ".." resolved; nullopt when some part of it
// is missing or cannot be looked at.
std::optional<std::string> ResolvedPath(const std::string& path);
// Whether a regular file stands at `path` (links followed).
bool IsRegularFile(const std::string& path);

} // namespace tarvel::platform::sys
