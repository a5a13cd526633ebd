#pragma once
// The agent's stateless helpers: code-page conversion and explicit UTF-16, the lenient Base64 codec,
// whole-file I/O, folder size, drive letters over mount folders, time, hex text, the server URL, the
// network-share connection and the debug trace. None of them throws (apart from std::bad_alloc of
// the standard containers) and none keeps state; any thread may call them.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/win/Win32Types.h"

// ---------------------------------------------------------------------------------------------
// Text and code pages
//
// Narrow text is in a code page: CP_ACP (0) and CP_UTF8 (65001) both mean UTF-8 here; any other
// number N goes through iconv as "CPN" (936, 950, 1252, ...). Wide text is UTF-32 in wchar_t, so the
// counts below are wchar_t units (one per code point), not UTF-16 units.
//
// Input that is not valid in its encoding (a malformed UTF-8 sequence, a lone surrogate code point,
// a character the target code page cannot represent) makes the conversion fail instead of being
// replaced by '?' or U+FFFD: a silently altered name, path or key is worse than a reported error.
// On failure the result is 0, the output keeps its previous content and the thread's last error is
// ERROR_NO_UNICODE_TRANSLATION (bad text), ERROR_INVALID_PARAMETER (bad arguments or an unknown code
// page).
// ---------------------------------------------------------------------------------------------

// Converts the whole NUL-terminated text. The output holds the converted characters (cut at the
// first NUL, so without the terminator); the result counts the wide characters written including
// the terminator ("" gives 1).
int MultiByteToWide(UINT codePage, const char* text, std::wstring& out);

// The other direction. length is the number of wide characters to convert, or -1 for the whole
// NUL-terminated text (then the terminator is converted and counted too). As with Windows, a length
// of 0 is invalid. The output is cut at its first NUL; the result counts the bytes written.
int WideToMultiByte(UINT codePage, const wchar_t* text, int length, std::string& out);

// UTF-8 → wide → ANSI code page; the result is the second count (bytes including the terminator).
int Utf8ToAnsi(const char* utf8, std::string& out);

// Lenient UTF-8 ↔ wide for paths and messages built by the program itself: a malformed sequence or an
// unencodable code point becomes U+FFFD. Use MultiByteToWide/WideToMultiByte where failure matters.
std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

// Explicit UTF-16 for bytes that must stay UTF-16 (pipe payloads, error-log files, lengths counted
// in UTF-16 units). Characters outside the BMP become surrogate pairs and pairs become one character
// again; a lone surrogate or a value above U+10FFFF becomes U+FFFD.
std::u16string WideToUtf16(std::wstring_view wide);
std::wstring Utf16ToWide(std::u16string_view utf16);
// UTF-16 units ↔ little-endian bytes (two per unit). An odd trailing byte is ignored.
std::string Utf16LeBytes(std::u16string_view utf16);
std::u16string Utf16FromLeBytes(std::string_view bytes);
// The length of the text in UTF-16 units (a character outside the BMP counts 2).
std::size_t Utf16Length(std::wstring_view wide);

// ---------------------------------------------------------------------------------------------
// Base64: standard alphabet, "=" padding, no line breaks
// ---------------------------------------------------------------------------------------------

// Index = 6-bit value. Constant-initialised, so it is usable during static initialisation.
inline constexpr std::string_view Base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const unsigned char* data, std::size_t length);

// Never fails: decoding stops at the first "=" or at the first character outside the alphabet
// (whitespace and line breaks included) and ignores the rest. A final group of 2 or 3 characters
// gives 1 or 2 bytes; a single leftover character gives nothing.
std::string Base64Decode(const std::string& text);

// On success *out is a new[] buffer (owned by the caller, freed with delete[]) holding the text and
// a terminating NUL, and true is returned; false (outputs untouched) when the text would be empty.
bool Base64EncodeToBuffer(const unsigned char* data, std::size_t length, char** out);

// text is NUL-terminated and length is its length. With urlSafe, "-" and "_" are read as "+" and
// "/" (missing "=" padding is not needed). On success *out is a new[] buffer of exactly *outLength
// bytes (owned by the caller, freed with delete[]) and true is returned; false, outputs untouched,
// when no byte came out.
bool Base64DecodeToBuffer(const char* text, std::size_t length, unsigned char** out, std::size_t* outLength,
                          bool urlSafe);

// ---------------------------------------------------------------------------------------------
// Files and folders
//
// Paths are wide (the system's path type) or UTF-8. Before use a file is made "normal": when it is
// a regular file without owner write permission, u+w is added (the counterpart of clearing the
// read-only attribute). On failure the thread's last error says why.
// ---------------------------------------------------------------------------------------------

// Reads the whole file. On success *out is a new[] buffer (owned by the caller, freed with delete[])
// of *outLength bytes; an empty file gives a zero-length buffer. False, outputs untouched, when the
// file cannot be opened, is too large to hold in memory, or fewer bytes than its size could be read.
bool ReadFileData(const std::wstring& path, unsigned char** out, std::size_t* outLength);
bool ReadFileData(const std::string& path, unsigned char** out, std::size_t* outLength);

// Creates or truncates the file and writes the bytes. True only when every byte was written and the
// file closed without error (a full disk is a failure, not a short file reported as success).
bool WriteFileData(const std::wstring& path, const unsigned char* data, std::size_t length);
bool WriteFileData(const std::string& path, const unsigned char* data, std::size_t length);

// Appends the bytes at the end of the file (created when missing); success as for WriteFileData.
bool AppendFileData(const std::wstring& path, const unsigned char* data, std::size_t length);
bool AppendFileData(const std::string& path, const unsigned char* data, std::size_t length);

// Sums the sizes of the regular files in the folder tree and writes the total to size; returns 0.
// When the folder itself cannot be listed, returns the Win32 error and leaves size untouched.
// Symbolic links are never followed (a link loop cannot recurse) and count 0; a sub-folder that
// cannot be listed and a file that cannot be opened count 0. Every folder visited is made writable
// by its owner.
DWORD GetFolderSize(const std::wstring& path, ULONGLONG& size);

// The folder of the running program (/proc/self/exe), ending in "/". False when it cannot be read.
bool GetModuleDirectory(std::wstring& out);

// ---------------------------------------------------------------------------------------------
// Drive letters
//
// Drive letter L is the folder <mount base>/L; the letter is in use while that folder is a mount
// point (tarvel::platform::IsMountPoint). The mount base is $TARVEL_MOUNT_BASE when set, else
// $XDG_RUNTIME_DIR/tarvel, else /tmp/tarvel-<uid>, made 0700 when missing and used only when it is
// the user's own with that mode (else the base, and every letter's folder, is empty).
// ---------------------------------------------------------------------------------------------

constexpr std::size_t kDriveLetterBufferSize = 28;

std::filesystem::path GetMountBaseFolder();
// The folder for a letter (either case, stored upper-case); an empty path for anything but A-Z.
std::filesystem::path GetDriveLetterFolder(wchar_t letter);

// buffer has kDriveLetterBufferSize bytes. False for a null buffer; otherwise zeroes it, then false
// when the mount table cannot be read, else writes the free letters from C to Z in order (A and B
// are never offered; none without a mount base) and returns true.
bool GetFreeDriveLetters(char* buffer);

// There are no Explorer windows on this platform; file managers watch their folders themselves, so
// there is nothing to ask to refresh. Kept so callers keep their shape.
void RefreshExplorerWindows();

// Marks the calling thread as background work (SCHED_BATCH): its wake-ups do not interrupt the
// thread that is running on the processor it wakes on, and it gets its fair share otherwise. For the
// threads that write the access log and make keys ahead, whose wake-ups would otherwise preempt the
// drive's request thread. False when the system refuses; the thread then runs as before.
bool RunAsBackgroundThread();

// ---------------------------------------------------------------------------------------------
// Time, hex, URL
// ---------------------------------------------------------------------------------------------

// Milliseconds since 1970-01-01 00:00 UTC.
LONGLONG GetCurrentTimeMs();
// The arithmetic behind it: FILETIME (100 ns since 1601) → milliseconds since 1970, truncating.
LONGLONG FileTimeToUnixMs(const FILETIME& fileTime);

// out := 64 lower-case hex digits of the 32 bytes. A null pointer leaves out untouched.
void BytesToHexString(const unsigned char* bytes32, std::string& out);

// out := "https://" + host + ":8443/TarvelServlet/Tarvel" and true; false (out untouched) when host
// is null or shorter than 7 characters.
bool BuildServerUrl(std::string& out, const char* host);

// RFC 3986 percent-encoding: letters, digits, "-._~" and the bytes in keep stay as they are, every
// other byte becomes "%XX" (upper-case hex). With keep empty the result is safe as a form field's
// name or value and as a path segment or query value: it cannot end one or forge another.
std::string PercentEncode(std::string_view text, std::string_view keep = {});

// ---------------------------------------------------------------------------------------------
// Network shares
// ---------------------------------------------------------------------------------------------

// Connects the disk share of a host ("\\host" or "\\host\share") with the given credentials, not
// remembered across sessions. Returns 0 or a Win32 error code. A connector that cannot cancel or
// resolve answers ERROR_NOT_SUPPORTED and false.
class INetworkShareConnector {
public:
    virtual ~INetworkShareConnector() = default;
    virtual DWORD Connect(const std::string& host, const std::string& user, const std::string& password) = 0;
    // Forgets the host's credentials and drops its connections; `force` also ends its open files.
    virtual DWORD Cancel(const std::string& host, bool force);
    // The local folder of a UNC path ("\\server\share\dir"); false when it names none.
    virtual bool Resolve(const std::string& unc, std::string& folder);
};

// Replaces the process-wide connector and returns the previous one; null restores the default.
std::shared_ptr<INetworkShareConnector> SetNetworkShareConnector(std::shared_ptr<INetworkShareConnector> c);

// Through the process-wide connector. ERROR_INVALID_PARAMETER for a null argument.
DWORD ConnectNetworkShare(const char* host, const char* user, const char* password);
// Through the process-wide connector, as WNetCancelConnection: ERROR_INVALID_PARAMETER for null.
DWORD CancelNetworkShare(const char* host, bool force);
// Through the process-wide connector: the local folder of a UNC path; false (folder untouched) for
// null or a path that names no share.
bool ResolveNetworkPath(const char* unc, std::string& folder);

// ---------------------------------------------------------------------------------------------
// Debug trace
// ---------------------------------------------------------------------------------------------

// Formats the message (at most 8191 bytes / wide characters; longer output is cut, never overrun),
// puts "[Tarvel]" in front without a separator and hands it to the debugger output. Messages carry
// their own line ends. Wide formats use %ls for wide strings.
void DebugPrintA(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugPrintW(const wchar_t* format, ...);
