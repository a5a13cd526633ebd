/*
 * Reads settings directly from the registry, and sends each write as a request to the service,
 * logging failures under the accessor's name and line. Per-account values go through AccountKey,
 * which appends the account to the product key; the write helpers log an empty account as a
 * refused request, and the read helpers log it as a failed read. The two encrypted values are
 * built as a record of a random prefix, the account name and a fixed field, encrypted with the
 * built-in key and IV, and stored as Base64 text. Reading reverses these steps and accepts the
 * record only when its length and embedded name fit the account.
 */
#include "agent/core/RegistrySettings.h"

#include "Common/config/ZQ_Config.h"
#include "Common/crypto/CryptoBuffers.h"
#include "Common/pipeclient/ServiceLib.h"
#include "Common/util/Utils.h"
#include "agent/core/ErrorLog.h"
#include "agent/core/LocalFolders.h"
#include "platform/sys/Process.h"
#include "platform/win/UserLocale.h"
#include "platform/win/Win32Error.h"

#include <openssl/crypto.h>


#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

using namespace tarvel::pipe;

namespace {

// Record layout: the prefix comes first, then the account name, then the field. ReadEncrypted uses
// the same sum to check a decrypted length.
constexpr std::size_t kRandomPrefixBytes = 16;
constexpr std::size_t kFieldBytes = 32;

// ---------------------------------------------------------------------------------------------
// Logging under the accessor's name

void LogReadFailure(const char* accessor, int line)
{
    WriteErrorLog("[ERROR] %s, %s(%d)", kProgramVersion, accessor, line);
}

// Used for every setter failure, so GetLastError after a failed setter gives the service's code or
// PipeResultRefused.
void LogCodeFailure(const char* accessor, int line, int code)
{
    WriteErrorLog("[ERROR] %s, %s(%d), code=%d", kProgramVersion, accessor, line, code);
    // After the log's own request, so that the caller reads the failure's code.
    SetLastError(static_cast<DWORD>(code));
}

// ---------------------------------------------------------------------------------------------
// Registry reads. The store reports registry failures as false; only text that is no valid UTF-8
// could make it throw, and a getter answers that as a value it cannot read.

bool ReadString(const std::string& subkey, const char* name, std::string& text)
{
    try {
        return RegReadString(subkey, name, text);
    } catch (const std::exception&) {
        return false;
    }
}

bool ReadDword(const std::string& subkey, const char* name, int& value)
{
    try {
        DWORD read = 0;
        if (!RegReadDword(subkey, name, read)) return false;
        // The DWORD's bits become an int, so a stored value above INT_MAX comes out negative on
        // the usual two's-complement targets.
        value = static_cast<int>(read);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// An empty account would name the product key itself, whose values are not the account's.
bool AccountKey(const std::string& account, std::string& key)
{
    if (account.empty()) return false;
    key = std::string(settings::kProductKey) + "\\" + account;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Number texts, read as the C library's atoi family reads them: leading blanks, a sign, the
// leading digits (none: 0); a number too large for the type is clamped.

std::int64_t ParseInt64(const std::string& text)
{
    // The end pointer is not needed because trailing text is ignored: " 42abc" gives 42, "abc"
    // gives 0, and a value beyond the long long range is clamped to LLONG_MIN or LLONG_MAX.
    return std::strtoll(text.c_str(), nullptr, 10);
}

int ParseInt(const std::string& text)
{
    // Clamped again to int's range, so "3000000000" gives INT_MAX rather than a wrapped negative
    // number.
    return static_cast<int>(std::clamp<long long>(ParseInt64(text), INT_MIN, INT_MAX));
}

// ---------------------------------------------------------------------------------------------
// Setters through the service

// A setter's answer from the service: done, or logged with the service's code.
bool Done(const char* accessor, int line, int result)
{
    // Any other result, including a refusal, counts as a failure, and its code goes to the log and
    // the last error.
    if (result == PipeResultDone) return true;
    LogCodeFailure(accessor, line, result);
    return false;
}

bool WriteString(const char* accessor, int line, const std::string& key, const char* name,
                 const std::string& text)
{
    return Done(accessor, line, KRD_RegWriteStringA(key.c_str(), name, text.c_str()));
}

bool WriteDword(const char* accessor, int line, const std::string& key, const char* name, int value)
{
    return Done(accessor, line, KRD_RegWriteValueA(key.c_str(), name, value));
}

// The account's key for a setter; no key for an empty account, which is logged as a refused write.
bool AccountKeyToWrite(const char* accessor, int line, const std::string& account, std::string& key)
{
    // AccountKey fails only for an empty account. Since no request was sent, the failure is
    // recorded with PipeResultRefused.
    if (AccountKey(account, key)) return true;
    LogCodeFailure(accessor, line, PipeResultRefused);
    return false;
}

bool WriteAccountString(const char* accessor, int line, const std::string& account, const char* name,
                        const std::string& text)
{
    std::string key;
    // Short-circuits, so no request reaches the service when the account is empty.
    return AccountKeyToWrite(accessor, line, account, key) && WriteString(accessor, line, key, name, text);
}

bool WriteAccountDword(const char* accessor, int line, const std::string& account, const char* name,
                       int value)
{
    std::string key;
    return AccountKeyToWrite(accessor, line, account, key) && WriteDword(accessor, line, key, name, value);
}

// Shared by the string and DWORD readers. An empty account and a failed read produce the same log
// entry under the accessor's name and line.
template <typename Value>
bool ReadAccountValue(const char* accessor, int line, const std::string& account, const char* name,
                      Value& value, bool (*read)(const std::string&, const char*, Value&))
{
    std::string key;
    if (AccountKey(account, key) && read(key, name, value)) return true;
    LogReadFailure(accessor, line);
    return false;
}

bool ReadAccountString(const char* accessor, int line, const std::string& account, const char* name,
                       std::string& text)
{
    return ReadAccountValue(accessor, line, account, name, text, ReadString);
}

bool ReadAccountDword(const char* accessor, int line, const std::string& account, const char* name,
                      int& value)
{
    return ReadAccountValue(accessor, line, account, name, value, ReadDword);
}

// ---------------------------------------------------------------------------------------------
// Encrypted account values: 16 random bytes, the account name, the 32-byte field.

// Buffers handed back by the crypto and Base64 helpers; plain records hold key material, so they
// are wiped before they are freed.
struct WipedArray {
    // The helpers fill data through its address. The caller must then set size to the buffer's
    // length, because the destructor wipes only size bytes.
    unsigned char* data = nullptr;
    std::size_t size = 0;
    WipedArray() = default;
    WipedArray(const WipedArray&) = delete;
    WipedArray& operator=(const WipedArray&) = delete;
    ~WipedArray()
    {
        if (data) OPENSSL_cleanse(data, size);
        delete[] data;
    }
};

// Holds the built-in key and IV on the stack and wipes them on every return path of the function
// that fetched them.
struct BuiltinKey {
    BYTE key[32];
    BYTE iv[16];
    ~BuiltinKey()
    {
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(iv, sizeof iv);
    }
};

// Compares only b.size() bytes of a, so the caller must guarantee a has that many; ReadEncrypted
// does this by checking the record length first. Only ASCII A–Z are folded: "User1" equals
// "user1", but other bytes, including UTF-8 ones, must match exactly.
bool EqualAsciiNoCase(const unsigned char* a, const std::string& b)
{
    for (std::size_t i = 0; i < b.size(); ++i) {
        unsigned char x = a[i], y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// For account "ab" the record is 16 + 2 + 32 = 50 bytes. With PKCS#7 padding this encrypts to 64
// bytes, which become 88 Base64 characters written through the service.
bool WriteEncrypted(const char* accessor, const std::string& account, const char* name,
                    const unsigned char (&field)[kFieldBytes])
{
    std::string key;
    if (!AccountKeyToWrite(accessor, __LINE__, account, key)) return false;
    // Zero-filled, so the whole buffer is defined before the two copies fill it.
    std::vector<unsigned char> record(kRandomPrefixBytes + account.size() + kFieldBytes, 0);
    // Wipes the plain record on every return, because it holds the field in clear.
    struct Wipe {
        std::vector<unsigned char>& bytes;
        ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wipeRecord{record};
    try {
        // A failure of the random source is logged without a code, and nothing is written.
        FillRandomBytes(record.data(), kRandomPrefixBytes);
    } catch (const std::exception&) {
        LogReadFailure(accessor, __LINE__);
        return false;
    }
    std::memcpy(record.data() + kRandomPrefixBytes, account.data(), account.size());
    std::memcpy(record.data() + kRandomPrefixBytes + account.size(), field, kFieldBytes);

    BuiltinKey builtin;
    // The helper signals failure with a non-zero code, which is logged and left as the last error.
    if (int code = GetBuiltinKeyAndIv(builtin.key, builtin.iv); code != 0) {
        LogCodeFailure(accessor, __LINE__, code);
        return false;
    }
    WipedArray cipher;
    DWORD cipherLength = 0;
    if (int code = AesCbcEncryptBuffer(builtin.key, builtin.iv, record.data(),
                                       static_cast<DWORD>(record.size()), &cipher.data, &cipherLength);
        code != 0) {
        LogCodeFailure(accessor, __LINE__, code);
        return false;
    }
    // Copied into the wiper only after success, so its destructor covers the whole cipher text.
    cipher.size = cipherLength;
    char* textRaw = nullptr;
    if (!Base64EncodeToBuffer(cipher.data, cipher.size, &textRaw)) {
        LogReadFailure(accessor, __LINE__);
        return false;
    }
    // Owns the Base64 text so that it is freed with delete[] on return.
    const std::unique_ptr<char[]> text(textRaw);
    // Passes this line's number, so a refused or failed service write is logged here rather than
    // at the caller.
    return WriteString(accessor, __LINE__, key, name, text.get());
}

// The 32-byte field of the account's value, or false when there is no value that belongs to it.
bool ReadEncrypted(const char* accessor, const std::string& account, const char* name,
                   unsigned char (&field)[kFieldBytes])
{
    // Failures up to decryption are logged. A decrypted record that does not fit the account
    // returns false without an entry, so a value copied from another account quietly reads as
    // missing.
    std::string key, text;
    if (!AccountKey(account, key) || !ReadString(key, name, text)) {
        LogReadFailure(accessor, __LINE__);
        return false;
    }
    WipedArray cipher;
    // Decoding failure is logged as a read failure with no code.
    if (!Base64DecodeToBuffer(text.c_str(), text.size(), &cipher.data, &cipher.size, false)) {
        LogReadFailure(accessor, __LINE__);
        return false;
    }
    BuiltinKey builtin;
    if (int code = GetBuiltinKeyAndIv(builtin.key, builtin.iv); code != 0) {
        LogCodeFailure(accessor, __LINE__, code);
        return false;
    }
    WipedArray plain;
    DWORD plainLength = 0;
    // A decryption failure is logged with the helper's code and becomes the thread's last error.
    if (int code = AesCbcDecryptBuffer(builtin.key, builtin.iv, cipher.data, static_cast<DWORD>(cipher.size),
                                       &plain.data, &plainLength);
        code != 0) {
        LogCodeFailure(accessor, __LINE__, code);
        return false;
    }
    plain.size = plainLength;
    // Exactly the record of this account: a record of another length belongs to an account of
    // another length (or to nothing), and must not be read with its fields shifted.
    if (plain.size != kRandomPrefixBytes + account.size() + kFieldBytes) return false;
    // For account "ab" only a 50-byte record is accepted, and its bytes 16–17 must equal "ab"
    // ignoring case; the field is then bytes 18–49.
    if (!EqualAsciiNoCase(plain.data + kRandomPrefixBytes, account)) return false;
    std::memcpy(field, plain.data + kRandomPrefixBytes + account.size(), kFieldBytes);
    return true;
}

std::string HomeFolder()
{
    // HOME takes precedence when it is set and non-empty; otherwise the platform lookup for the
    // current user is used. An empty result there makes GetLocalFolderPath fail.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    return tarvel::platform::sys::HomeFolderOfCurrentUser();
}

} // namespace

// -------------------------------------------------------------------------------------------------

namespace settings {

int LanguageIdFor(int language)
{
    switch (language) {
    case 1: return 1028;
    case 2: return 2052;
    default: return 1033;
    }
}

// Accepts more ids than LanguageIdFor produces, so an id such as 3076 stored by another tool still
// maps back to 1. A setter always stores one of the three ids LanguageIdFor gives.
int LanguageFromId(int langId)
{
    switch (langId) {
    case 1028:
    case 3076:
    case 5124: return 1;
    case 2052:
    case 4100: return 2;
    default: return 0;
    }
}

bool AutoRunCommand(std::string& command)
{
    const auto program = tarvel::platform::sys::OwnExecutable();
    if (!program) return false;
    // For program path P the command is "P" -PowerOn. The quotes keep a path that contains spaces
    // as a single argument.
    command = "\"" + *program + "\" " + kPowerOnSwitch;
    return true;
}

} // namespace settings

bool SetUserLanguageID(int language)
{
    // Stored as decimal text under the uninstall key, so language 2 writes "2052".
    return WriteString("SetUserLanguageID", __LINE__, settings::kUninstallKey, settings::kLanguageValueName,
                       std::to_string(settings::LanguageIdFor(language)));
}

int GetUserLanguageID()
{
    std::string text;
    // A stored text that is not a number parses as 0 and maps to English. An unreadable value uses
    // the user's default language id instead, so 2052 there gives 2.
    const int id = ReadString(settings::kUninstallKey, settings::kLanguageValueName, text)
                       ? ParseInt(text)
                       : GetUserDefaultLangID();
    return settings::LanguageFromId(id);
}

bool SetLastAccount(const std::string& account)
{
    return WriteString("SetLastAccount", __LINE__, settings::kProductKey, "LastAccount", account);
}

bool GetLastAccount(std::string& account)
{
    if (ReadString(settings::kProductKey, "LastAccount", account)) return true;
    LogReadFailure("GetLastAccount", __LINE__);
    return false;
}

bool SetLocalFolderPath(const std::string& path)
{
    return WriteString("SetLocalFolderPath", __LINE__, settings::kProductKey, "LocalFolderPath", path);
}

bool GetLocalFolderPath(std::string& path)
{
    // A failed read leaves stored empty and falls through to the default, just like an empty
    // value; the read failure is logged first.
    std::string stored;
    if (!ReadString(settings::kProductKey, "LocalFolderPath", stored))
        LogReadFailure("GetLocalFolderPath", __LINE__);
    if (!stored.empty()) {
        // Only one trailing slash is dropped: "/a/b//" becomes "/a/b/", and "/" alone stays.
        if (stored.size() > 1 && stored.back() == '/') stored.pop_back();
        path = std::move(stored);
        // Restores the folder and its icon whenever they went missing; not having them is no failure.
        CreateDesktopIni(path);
        return true;
    }
    std::string home = HomeFolder();
    if (home.empty()) {
        LogReadFailure("GetLocalFolderPath", __LINE__);
        return false;
    }
    // "/home/u" and "/home/u/" both give "/home/u/Tarvel".
    if (home.back() != '/') home.push_back('/');
    path = home + "Tarvel";
    // path already holds the default, so a failed store still hands it back, but returns false.
    bool saved = SetLocalFolderPath(path);
    CreateDesktopIni(path);
    return saved;
}

bool SetSafeboxDriveLetter(char letter)
{
    // '0' stands for automatic. 'e' stores "E", and a digit or any other character stores "0".
    std::string text = "0";
    if (letter >= 'a' && letter <= 'z')
        text.assign(1, static_cast<char>(letter - 'a' + 'A'));
    else if (letter >= 'A' && letter <= 'Z')
        text.assign(1, letter);
    return WriteString("SetSafeboxDriveLetter", __LINE__, settings::kProductKey, "DriveLetter", text);
}

bool GetSafeboxDriveLetter(char& letter)
{
    letter = '0';
    std::string text;
    if (!ReadString(settings::kProductKey, "DriveLetter", text)) {
        LogReadFailure("GetSafeboxDriveLetter", __LINE__);
        return false;
    }
    letter = text[0];
    return true;
}

bool SetServerUrl(const std::string& account, const char* server1, const char* server2)
{
    // A null Server1 is refused before any request, leaving PipeResultRefused as the last error.
    if (!server1) {
        LogCodeFailure("SetServerUrl", __LINE__, PipeResultRefused);
        return false;
    }
    if (!WriteAccountString("SetServerUrl", __LINE__, account, "Server1", server1)) return false;
    // By this point Server1 has been written, so a null Server2 still succeeds and leaves the
    // stored Server2 as it was.
    if (!server2) return true;
    return WriteAccountString("SetServerUrl", __LINE__, account, "Server2", server2);
}

bool GetServerUrl(const std::string& account, std::string& server1, std::string& server2)
{
    // Both are read even when the first fails, so each failure gets its own log entry.
    const bool first = ReadAccountString("GetServerUrl", __LINE__, account, "Server1", server1);
    const bool second = ReadAccountString("GetServerUrl", __LINE__, account, "Server2", server2);
    return first || second;
}

bool SetProxyUrl(const std::string& account, const std::string& url)
{
    return WriteAccountString("SetProxyUrl", __LINE__, account, "ProxyURL", url);
}

bool GetProxyUrl(const std::string& account, std::string& url)
{
    return ReadAccountString("GetProxyUrl", __LINE__, account, "ProxyURL", url);
}

bool SetREGUserState(int state)
{
    return WriteDword("SetREGUserState", __LINE__, settings::kProductKey, "UserState", state);
}

bool SetLoginTypes(const std::string& account, int types)
{
    return WriteAccountDword("SetLoginTypes", __LINE__, account, "LoginTypes", types);
}

bool GetLoginTypes(const std::string& account, int& types)
{
    return ReadAccountDword("GetLoginTypes", __LINE__, account, "LoginTypes", types);
}

bool SetLastLoginType(const std::string& account, int type)
{
    return WriteAccountDword("SetLastLoginType", __LINE__, account, "LastLoginType", type);
}

bool GetLastLoginType(const std::string& account, int& type)
{
    return ReadAccountDword("GetLastLoginType", __LINE__, account, "LastLoginType", type);
}

bool SetLastLoginTime(const std::string& account, std::int64_t time)
{
    // Kept as decimal text rather than a DWORD, so the full 64-bit range fits.
    return WriteAccountString("SetLastLoginTime", __LINE__, account, "LastLoginTime", std::to_string(time));
}

bool GetLastLoginTime(const std::string& account, std::int64_t& time)
{
    std::string text;
    const bool read = ReadAccountString("GetLastLoginTime", __LINE__, account, "LastLoginTime", text);
    time = read ? ParseInt64(text) : 0;
    return read;
}

bool SetLockNotifyTime(const std::string& account, int minutes)
{
    return WriteAccountString("SetLockNotifyTime", __LINE__, account, "LockNotifyTimeout",
                              std::to_string(minutes));
}

bool GetLockNotifyTime(const std::string& account, int& minutes)
{
    std::string text;
    const bool read = ReadAccountString("GetLockNotifyTime", __LINE__, account, "LockNotifyTimeout", text);
    minutes = read ? ParseInt(text) : 0;
    return read;
}

bool SetCertificateSN(const std::string& account, const std::string& serialNumber)
{
    return WriteAccountString("SetCertificateSN", __LINE__, account, "CertSN", serialNumber);
}

bool SetOfflineTime(const std::string& account, std::int64_t time)
{
    // The zero fill after the digits marks where the text ends when GetOfflineTime reads it back.
    unsigned char field[kFieldBytes] = {};
    const std::string text = std::to_string(time); // at most 20 characters
    std::memcpy(field, text.data(), text.size());
    return WriteEncrypted("SetOfflineTime", account, "OfflineTime", field);
}

bool GetOfflineTime(const std::string& account, std::int64_t& time)
{
    unsigned char field[kFieldBytes];
    if (!ReadEncrypted("GetOfflineTime", account, "OfflineTime", field)) return false;
    // The text ends at its first zero or at the end of the field, never beyond it.
    const auto* end = static_cast<const unsigned char*>(std::memchr(field, 0, kFieldBytes));
    const std::string text(reinterpret_cast<const char*>(field),
                           end ? static_cast<std::size_t>(end - field) : kFieldBytes);
    time = ParseInt64(text);
    // A stored 0, a negative number or text without digits counts as no value. kOfflineNotAllowed
    // reads back as INT64_MAX and passes this check.
    return time > 0;
}

bool SetUserPersonalKey(const std::string& account, const unsigned char* key)
{
    if (!key) {
        LogCodeFailure("SetUserPersonalKey", __LINE__, PipeResultRefused);
        return false;
    }
    unsigned char field[kFieldBytes];
    // Copies exactly 32 bytes from key; the caller's buffer must hold that many.
    std::memcpy(field, key, kFieldBytes);
    const bool stored = WriteEncrypted("SetUserPersonalKey", account, "MySafeData", field);
    // The local copy is wiped whether or not the write succeeded.
    OPENSSL_cleanse(field, sizeof field);
    return stored;
}

bool GetUserPersonalKey(const std::string& account, unsigned char* key)
{
    if (!key) return false;
    unsigned char field[kFieldBytes];
    const bool read = ReadEncrypted("GetUserPersonalKey", account, "MySafeData", field);
    // key is written only on success; on failure it keeps whatever it held.
    if (read) std::memcpy(key, field, kFieldBytes);
    OPENSSL_cleanse(field, sizeof field);
    return read;
}

bool SetAutoRun(bool on)
{
    std::string command;
    // Turning auto-start off writes an empty command rather than removing the value, and IsAutoRun
    // reads empty as off.
    if (on && !settings::AutoRunCommand(command)) {
        LogReadFailure("SetAutoRun", __LINE__);
        return false;
    }
    return WriteString("SetAutoRun", __LINE__, settings::kRunKey, settings::kRunValueName, command);
}

bool GetMDDebug(int& value)
{
    int read = 0;
    // Unlike the other getters, a failure here is not logged.
    if (!ReadDword(settings::kProductKey, "MDDebug", read)) return false;
    value = read;
    return true;
}

bool IsAutoRun()
{
    std::string command;
    return ReadString(settings::kRunKey, settings::kRunValueName, command) && !command.empty();
}

PersonalKeyRead ReadUserPersonalKey(const std::string& account, unsigned char* key)
{
    // A null buffer or empty account is reported as Unreadable, never as Absent.
    if (!key || account.empty()) return PersonalKeyRead::Unreadable;
    if (GetUserPersonalKey(account, key)) return PersonalKeyRead::Read;
    std::string subkey;
    // The account is non-empty at this point, so AccountKey succeeds.
    AccountKey(account, subkey);
    // Absent only when RegValueExists answers 0 for MySafeData; any other answer is reported as
    // Unreadable.
    return RegValueExists(subkey, "MySafeData") == 0 ? PersonalKeyRead::Absent : PersonalKeyRead::Unreadable;
}
