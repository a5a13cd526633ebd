#pragma once
// The settings store: a small configuration interface with one implementation, over the
// machine's registry. Every operation reports success as a bool and keeps the display text of the
// registry's last failure in `lastError`; no operation throws for a registry error. Only a name,
// path or text that is not valid wide text throws (std::range_error "bad conversion").
//
// The agent reads through RegReadString and RegReadDword; the service writes through the same
// classes (SetKeyPath, then SetString or SetInt). Both widen narrow key paths and value names byte
// by byte (ConfigWidenBytes), so a non-ASCII account name names the same key on both sides.

#include "Common/crypto/ByteVec.h"
#include "platform/registry/WinRegistryKey.h"
#include "platform/win/Win32Types.h"


#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

// The kinds of store a ZQ_Config can hold.
constexpr int ZQ_CONFIG_KIND_REGISTRY = 1;

// The interface every store implements. Names, keys and string values are wide text.
class ZQ_Config_Imp {
public:
    ZQ_Config_Imp() = default;
    virtual ~ZQ_Config_Imp();
    ZQ_Config_Imp(const ZQ_Config_Imp&) = delete;
    ZQ_Config_Imp& operator=(const ZQ_Config_Imp&) = delete;

    // The full key path: a root key name, "\", then the subkey path.
    virtual void SetKeyPath(const std::wstring& path) = 0;
    virtual bool SetString(const std::wstring& name, const std::wstring& text) = 0;
    virtual bool SetBinary(const std::wstring& name, const ByteVec& data) = 0;
    virtual bool SetInt64(const std::wstring& name, const std::int64_t& value) = 0;
    virtual bool SetInt(const std::wstring& name, const int& value) = 0;
    // Readers leave the output untouched when they return false.
    virtual bool GetString(const std::wstring& name, std::wstring& text) = 0;
    virtual bool GetBinary(const std::wstring& name, ByteVec& data) = 0;
    virtual bool GetInt64(const std::wstring& name, std::int64_t& value) = 0;
    virtual bool GetInt(const std::wstring& name, int& value) = 0;
    virtual bool DeleteValue(const std::wstring& name) = 0;
    // Deletes the key with all its subkeys; a store that cannot do that says false.
    virtual bool DeleteKey();

    std::wstring keyPath;
    std::wstring reserved; // kept for the layout's sake; no operation uses it
    std::string lastError; // "Class: message" of the last failure
};

// The registry store. Each operation opens a fresh key object for `keyPath` (read-only for the
// getters, writable otherwise; a writable key creates missing keys on a write) and keeps it in
// `key` until the next operation replaces it.
class ZQ_Config_reg : public ZQ_Config_Imp {
public:
    ZQ_Config_reg();
    ~ZQ_Config_reg() override;

    // A bad path (unknown root name, no "\") is recorded in lastError; every later operation then
    // fails with the same text.
    void SetKeyPath(const std::wstring& path) override;
    bool SetString(const std::wstring& name, const std::wstring& text) override; // REG_SZ
    bool SetBinary(const std::wstring& name, const ByteVec& data) override;      // REG_BINARY
    bool SetInt64(const std::wstring& name, const std::int64_t& value) override; // REG_QWORD
    bool SetInt(const std::wstring& name, const int& value) override;            // REG_DWORD
    // REG_SZ or REG_EXPAND_SZ, not expanded.
    bool GetString(const std::wstring& name, std::wstring& text) override;
    bool GetBinary(const std::wstring& name, ByteVec& data) override;
    bool GetInt64(const std::wstring& name, std::int64_t& value) override;
    // REG_DWORD, or REG_DWORD_BIG_ENDIAN as its 32 bits lie.
    bool GetInt(const std::wstring& name, int& value) override;
    bool DeleteValue(const std::wstring& name) override;
    bool DeleteKey() override;

    void SetLastError(const std::string& text);
    std::unique_ptr<tarvel::platform::WinRegistryKey> OpenKey(const std::string& utf8Path, bool readOnly,
                                                              REGSAM extraSam);

    std::unique_ptr<tarvel::platform::WinRegistryKey> key;
    // The store the keys are opened in; empty: the machine's (DefaultRegistryRoot()).
    std::filesystem::path storeRoot;

private:
    template <typename Op> bool Run(bool readOnly, Op&& op);
};

// The holder: owns the implementation of its kind and deletes it with itself.
class ZQ_Config {
public:
    explicit ZQ_Config(int kind);
    virtual ~ZQ_Config();
    ZQ_Config(const ZQ_Config&) = delete;
    ZQ_Config& operator=(const ZQ_Config&) = delete;

    std::unique_ptr<ZQ_Config_Imp> impl; // null for an unknown kind
    int kind;
};

std::unique_ptr<ZQ_Config_reg> MakeConfigReg();
std::wstring MakeHklmRootName();

// UTF-8 ↔ wide text. Malformed UTF-8, and wide text with an unpaired surrogate or a value beyond
// U+10FFFF, throw std::range_error("bad conversion"). A surrogate pair in wide text counts as the
// one character it encodes.
std::wstring ConfigUtf8ToWide(const std::string& utf8);
std::string ConfigWideToUtf8(const std::wstring& wide);

// Each byte becomes one UTF-16 unit by sign extension: 0x00-0x7F keep their value, 0x80-0xFF
// become U+FF80-U+FFFF. The agent's readers and the service's writers both name keys and values
// this way, so they meet at the same place for any byte string.
std::wstring ConfigWidenBytes(const std::string& bytes);

// Whose values a reader sees. Each local user has a store of their own beside the machine's
// (platform/registry UserRegistryRoot): what a user other than root writes through the service lands
// there, and that user's readers look there first, then at the machine's value, which root (the
// administrator, the installer) writes and which is every user's default. A machine-wide value file
// counts only when it is root's or the reader's own: one that another user was handed once is that
// user's, never a default for others.
//
// Values that decide whom the agent trusts or where its secrets go are the administrator's alone:
// they are read from the machine's store only, and the service refuses them from any other user.
bool IsMachineWideOnly(const std::string& valueName);
// Values that name something of one user's own (the local folder) are read from that user's store
// alone: the machine's value is root's, not a default for other users.
bool IsUsersOwnOnly(const std::string& valueName);

// The user whose view the readers below take: the user this thread's file access runs as.
uid_t SettingsReader();

// Reads a string value of the key HKEY_LOCAL_MACHINE\<subkey> in the reader's view. True, with
// `text` replaced by the value (UTF-8), when the value exists and is not empty; false, with `text`
// untouched, otherwise.
bool RegReadString(const std::string& subkey, const std::string& valueName, std::string& text);
// The same in `user`'s view (the service, reading for a client).
bool RegReadStringOf(uid_t user, const std::string& subkey, const std::string& valueName, std::string& text);
// Reads a DWORD value of HKEY_LOCAL_MACHINE\<subkey>; false, with `value` untouched, when the
// value is missing or of another type.
bool RegReadDword(const std::string& subkey, const std::string& valueName, DWORD& value);
// Whether HKEY_LOCAL_MACHINE\<subkey> holds a value of that name (of any type, empty or not): 1 yes,
// 0 no (or no such key), -1 when the key's values cannot be read (a damaged value file), so that a
// caller about to replace a value it could not read can tell a missing one from a damaged one.
int RegValueExists(const std::string& subkey, const std::string& valueName);
