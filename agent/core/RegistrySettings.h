#pragma once
// The agent's settings and the last account's data, kept in the machine's registry
// (HKEY_LOCAL_MACHINE). Getters read the registry directly; setters never write it but ask the
// service to (the agent runs without the right to change the machine key), so a setter returns
// false whenever the service did not confirm the write, and nothing is reported as stored that
// was not. Failures are logged to the error log under the accessor's name; GetUserLanguageID and
// IsAutoRun log nothing.
//
// Narrow texts are in the ANSI code page (UTF-8 here). Account values live in the account's own
// key below the product key; an empty account names no key and every accessor refuses it.
//
// OfflineTime and MySafeData are stored encrypted and tied to their account: 16 random bytes, the
// account name, a 32-byte field (decimal text padded with zeros, or the 32 key bytes), under
// AES-256-CBC with PKCS#7 padding and the program's built-in key and IV, as Base64 text. A value
// reads only for the account it was written for (letter case aside); any other value, corrupt or
// copied from another account, reads as missing.
//
// Nothing here keeps state; any thread may call these functions.

#include <cstdint>
#include <string>

namespace settings {

constexpr const char* kProductKey = "Software\\Holmvard\\Tarvel";
constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarvel";
constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kRunValueName = "Tarvel";
constexpr const char* kLanguageValueName = "NSIS:Language";

// The switch the Run value passes, so that the agent knows it was started at logon.
constexpr const char* kPowerOnSwitch = "-PowerOn";

// The value OfflineTime holds for an account whose profile does not allow outdoor use.
constexpr std::int64_t kOfflineNotAllowed = INT64_MAX;

constexpr std::size_t kPersonalKeyBytes = 32;

// The language ids stored for the three languages of the user interface.
int LanguageIdFor(int language); // 1 → 1028, 2 → 2052, anything else → 1033
int LanguageFromId(int langId);  // 1028, 3076, 5124 → 1; 2052, 4100 → 2; anything else → 0

// The Run value for auto-start: the program's full path in double quotes, then " -PowerOn".
// False when the program's path cannot be read.
bool AutoRunCommand(std::string& command);

} // namespace settings

// Language: 0 English, 1 Traditional Chinese, 2 Simplified Chinese. The getter falls back to the
// user's default language when the stored value cannot be read.
bool SetUserLanguageID(int language);
int GetUserLanguageID();

bool SetLastAccount(const std::string& account);
bool GetLastAccount(std::string& account);

// The local folder. A stored path loses one trailing "/" ("/" itself stays "/"); when none is
// stored, the default "$HOME/Tarvel" is stored and returned, and false means that storing it failed
// (the output holds the default all the same).
bool SetLocalFolderPath(const std::string& path);
bool GetLocalFolderPath(std::string& path);

// One letter for the drive, stored upper-case, or '0' for automatic (anything but a letter).
bool SetSafeboxDriveLetter(char letter);
// The output is '0' before the read and stays '0' when it fails.
bool GetSafeboxDriveLetter(char& letter);

// Every setter that fails leaves the service's code (or PipeResultRefused, 6, for a request that
// could not be made) as the thread's last error (GetLastError).

// Server1, then Server2 when one is given (null: Server2 is left as stored). False when a write
// that was asked for failed.
bool SetServerUrl(const std::string& account, const char* server1, const char* server2);
// True when at least one of the two could be read; an output that could not be read is untouched.
bool GetServerUrl(const std::string& account, std::string& server1, std::string& server2);

bool SetProxyUrl(const std::string& account, const std::string& url);
bool GetProxyUrl(const std::string& account, std::string& url);

// 0 signed out, 1 online, 2 outdoor.
bool SetREGUserState(int state);

// Sign-in type bits: 1 password, 2 one-time password, 4 certificate, 8 smart card.
bool SetLoginTypes(const std::string& account, int types);
bool GetLoginTypes(const std::string& account, int& types);
bool SetLastLoginType(const std::string& account, int type);
bool GetLastLoginType(const std::string& account, int& type);

// The server's login time of the last online sign-in. The output is written also when the read
// fails (then 0).
bool SetLastLoginTime(const std::string& account, std::int64_t time);
bool GetLastLoginTime(const std::string& account, std::int64_t& time);

// The idle limit in minutes (0: never). The output is 0 when the read fails.
bool SetLockNotifyTime(const std::string& account, int minutes);
bool GetLockNotifyTime(const std::string& account, int& minutes);

bool SetCertificateSN(const std::string& account, const std::string& serialNumber);

// Milliseconds since 1970 at which the outdoor period began, encrypted. The getter answers true
// only for a value greater than 0 (the output then holds it).
bool SetOfflineTime(const std::string& account, std::int64_t time);
bool GetOfflineTime(const std::string& account, std::int64_t& time);

// The account's 32-byte personal key, encrypted. `key` has 32 bytes.
bool SetUserPersonalKey(const std::string& account, const unsigned char* key);
bool GetUserPersonalKey(const std::string& account, unsigned char* key);
// The same read, telling why it failed: Absent when the account has no MySafeData value at all (a
// new key may be made), Unreadable when a value is there but does not read for this account
// (damaged, or another account's): replacing it would make every file of the personal safe
// unreadable.
enum class PersonalKeyRead { Read, Absent, Unreadable };
PersonalKeyRead ReadUserPersonalKey(const std::string& account, unsigned char* key);

// The drive's debug switch (DWORD MDDebug in the product key), read only: the product's set-up or an
// administrator writes it. False, value untouched and nothing logged, when it cannot be read (its
// usual state).
bool GetMDDebug(int& value);

// Auto-start at logon: the Run value holds the command when on, the empty text when off.
bool SetAutoRun(bool on);
bool IsAutoRun();
