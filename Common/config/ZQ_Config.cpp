#include "Common/config/ZQ_Config.h"

#include "platform/sys/Process.h"
#include "platform/win/Utf8.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

using tarvel::platform::WinRegistryKey;

namespace {

[[noreturn]] void BadConversion()
{
    throw std::range_error("bad conversion");
}

} // namespace

std::wstring ConfigUtf8ToWide(const std::string& utf8)
{
    std::wstring out;
    if (!tarvel::platform::DecodeUtf8Strict(utf8, out)) BadConversion();
    return out;
}

std::string ConfigWideToUtf8(const std::wstring& wide)
{
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        auto cp = static_cast<char32_t>(wide[i]);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            const auto low = i + 1 < wide.size() ? static_cast<char32_t>(wide[i + 1]) : 0u;
            if (low < 0xDC00 || low > 0xDFFF) BadConversion();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (!tarvel::platform::IsUnicodeScalar(cp)) {
            BadConversion();
        }
        tarvel::platform::AppendUtf8(out, cp);
    }
    return out;
}

std::wstring ConfigWidenBytes(const std::string& bytes)
{
    std::wstring out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto unit = static_cast<std::uint16_t>(static_cast<std::int16_t>(static_cast<signed char>(c)));
        out += static_cast<wchar_t>(unit);
    }
    return out;
}

std::wstring MakeHklmRootName()
{
    return L"HKEY_LOCAL_MACHINE";
}

ZQ_Config_Imp::~ZQ_Config_Imp() = default;

bool ZQ_Config_Imp::DeleteKey()
{
    return false;
}

ZQ_Config_reg::ZQ_Config_reg() = default;
ZQ_Config_reg::~ZQ_Config_reg() = default;

void ZQ_Config_reg::SetLastError(const std::string& text)
{
    lastError = text;
}

std::unique_ptr<WinRegistryKey> ZQ_Config_reg::OpenKey(const std::string& utf8Path, bool readOnly,
                                                       REGSAM extraSam)
{
    return std::make_unique<WinRegistryKey>(utf8Path, readOnly, extraSam, storeRoot);
}

// One operation: a fresh key object for keyPath, then `op` on it. The registry's failures become
// lastError and false; a conversion failure of the caller's text is not the registry's and goes on
// to the caller.
template <typename Op> bool ZQ_Config_reg::Run(bool readOnly, Op&& op)
{
    key.reset();
    const std::string path = ConfigWideToUtf8(keyPath);
    try {
        key = OpenKey(path, readOnly, KEY_WOW64_64KEY);
        op(*key);
        return true;
    } catch (const Poco::Exception& e) {
        SetLastError(e.displayText());
        return false;
    }
}

void ZQ_Config_reg::SetKeyPath(const std::wstring& path)
{
    keyPath = path;
    key.reset();
    const std::string utf8 = ConfigWideToUtf8(keyPath);
    try {
        key = OpenKey(utf8, false, KEY_WOW64_64KEY);
    } catch (const Poco::Exception& e) {
        SetLastError(e.displayText());
    }
}

bool ZQ_Config_reg::SetString(const std::wstring& name, const std::wstring& text)
{
    return Run(false,
               [&](WinRegistryKey& k) { k.setString(ConfigWideToUtf8(name), ConfigWideToUtf8(text)); });
}

bool ZQ_Config_reg::SetBinary(const std::wstring& name, const ByteVec& data)
{
    return Run(false, [&](WinRegistryKey& k) {
        k.setBinary(ConfigWideToUtf8(name), std::vector<char>(data.begin(), data.end()));
    });
}

bool ZQ_Config_reg::SetInt64(const std::wstring& name, const std::int64_t& value)
{
    return Run(false, [&](WinRegistryKey& k) { k.setInt64(ConfigWideToUtf8(name), value); });
}

bool ZQ_Config_reg::SetInt(const std::wstring& name, const int& value)
{
    return Run(false, [&](WinRegistryKey& k) { k.setInt(ConfigWideToUtf8(name), value); });
}

bool ZQ_Config_reg::GetString(const std::wstring& name, std::wstring& text)
{
    return Run(true, [&](WinRegistryKey& k) {
        const std::string utf8 = k.getString(ConfigWideToUtf8(name));
        // A stored text that is not UTF-8 (edited by hand) is a damaged value, not a reason for the
        // reader to throw.
        std::wstring wide;
        try {
            wide = ConfigUtf8ToWide(utf8);
        } catch (const std::range_error&) {
            throw Poco::DataFormatException("Registry value is not UTF-8 text",
                                            k.key() + "\\" + ConfigWideToUtf8(name));
        }
        text = std::move(wide);
    });
}

bool ZQ_Config_reg::GetBinary(const std::wstring& name, ByteVec& data)
{
    return Run(true, [&](WinRegistryKey& k) {
        const std::vector<char> bytes = k.getBinary(ConfigWideToUtf8(name));
        data.assign(bytes.begin(), bytes.end());
    });
}

bool ZQ_Config_reg::GetInt64(const std::wstring& name, std::int64_t& value)
{
    return Run(true, [&](WinRegistryKey& k) { value = k.getInt64(ConfigWideToUtf8(name)); });
}

bool ZQ_Config_reg::GetInt(const std::wstring& name, int& value)
{
    return Run(true, [&](WinRegistryKey& k) { value = k.getInt(ConfigWideToUtf8(name)); });
}

bool ZQ_Config_reg::DeleteValue(const std::wstring& name)
{
    return Run(false, [&](WinRegistryKey& k) { k.deleteValue(ConfigWideToUtf8(name)); });
}

bool ZQ_Config_reg::DeleteKey()
{
    return Run(false, [](WinRegistryKey& k) { k.deleteKey(); });
}

std::unique_ptr<ZQ_Config_reg> MakeConfigReg()
{
    return std::make_unique<ZQ_Config_reg>();
}

ZQ_Config::ZQ_Config(int kind_) : kind(kind_)
{
    if (kind == ZQ_CONFIG_KIND_REGISTRY) impl = MakeConfigReg();
}

ZQ_Config::~ZQ_Config() = default;

namespace {

// Whom the company's clients trust and where the cloud clients send their tokens.
constexpr std::array<std::string_view, 7> kMachineWideOnly = {
    "CAFile",         "DropboxApiUrl",    "DropboxContentUrl", "GoogleApiUrl",
    "GoogleTokenUrl", "OneDriveApiUrl",   "OneDriveTokenUrl",
};

bool EqualAsciiNoCase(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// A folder is one user's: a machine-wide local folder (root's own, written by an agent root ran) is
// no default for anyone else, whose own ~/Tarvel is.
constexpr std::array<std::string_view, 1> kUsersOwnOnly = {"LocalFolderPath"};

// A store a reader looks in: a user's own, or the machine's.
struct Store {
    std::filesystem::path root;
    bool machine;
};

// The stores a reader looks in, first to last.
std::vector<Store> StoresOf(uid_t user, const std::string& valueName)
{
    const auto machine = tarvel::platform::DefaultRegistryRoot();
    if (user == 0 || IsMachineWideOnly(valueName)) return {{machine, true}};
    Store own{tarvel::platform::UserRegistryRoot(user, machine), false};
    if (IsUsersOwnOnly(valueName)) return {own};
    return {own, {machine, true}};
}

// The store of `user`'s view that holds the value, if any. A machine-wide value file that is
// neither root's nor the user's is passed over. Throws for a key whose values cannot be read.
std::optional<std::filesystem::path> StoreHolding(uid_t user, const std::string& subkey,
                                                  const std::string& valueName)
{
    const std::string path = ConfigWideToUtf8(MakeHklmRootName() + L"\\" + ConfigWidenBytes(subkey));
    const std::string name = ConfigWideToUtf8(ConfigWidenBytes(valueName));
    for (const Store& store : StoresOf(user, name)) {
        WinRegistryKey key(path, true, KEY_WOW64_64KEY, store.root);
        if (store.machine && user != 0) {
            const auto owner = key.valuesOwner();
            if (owner && *owner != 0 && *owner != user) continue;
        }
        if (key.exists(name)) return store.root;
    }
    return std::nullopt;
}

// Reads with `get` from the store of `user`'s view that holds the value; false when none does or
// the value cannot be read.
template <typename Get>
bool ReadInView(uid_t user, const std::string& subkey, const std::string& valueName, Get&& get)
{
    std::optional<std::filesystem::path> store;
    try {
        store = StoreHolding(user, subkey, valueName);
    } catch (const Poco::Exception&) {
        return false;
    }
    if (!store) return false;
    ZQ_Config_reg config;
    config.storeRoot = *store;
    config.SetKeyPath(MakeHklmRootName() + L"\\" + ConfigWidenBytes(subkey));
    return get(config, ConfigWidenBytes(valueName));
}

} // namespace

bool IsUsersOwnOnly(const std::string& valueName)
{
    return std::any_of(kUsersOwnOnly.begin(), kUsersOwnOnly.end(),
                       [&](std::string_view name) { return EqualAsciiNoCase(name, valueName); });
}

bool IsMachineWideOnly(const std::string& valueName)
{
    return std::any_of(kMachineWideOnly.begin(), kMachineWideOnly.end(),
                       [&](std::string_view name) { return EqualAsciiNoCase(name, valueName); });
}

uid_t SettingsReader()
{
    return tarvel::platform::sys::FileSystemUser();
}

bool RegReadStringOf(uid_t user, const std::string& subkey, const std::string& valueName, std::string& text)
{
    std::wstring wide;
    const bool found = ReadInView(user, subkey, valueName, [&](ZQ_Config_reg& config, const std::wstring& name) {
        return config.GetString(name, wide);
    });
    // A missing or empty value is no answer: the caller's text stays as it was and the caller
    // learns that nothing was read (it must not take stale text for a stored value).
    if (!found || wide.empty()) return false;
    text = ConfigWideToUtf8(wide);
    return true;
}

bool RegReadString(const std::string& subkey, const std::string& valueName, std::string& text)
{
    return RegReadStringOf(SettingsReader(), subkey, valueName, text);
}

bool RegReadDword(const std::string& subkey, const std::string& valueName, DWORD& value)
{
    int read = 0;
    const bool found = ReadInView(SettingsReader(), subkey, valueName,
                                  [&](ZQ_Config_reg& config, const std::wstring& name) { return config.GetInt(name, read); });
    if (found) value = static_cast<DWORD>(read);
    return found;
}

int RegValueExists(const std::string& subkey, const std::string& valueName)
{
    try {
        return StoreHolding(SettingsReader(), subkey, valueName) ? 1 : 0;
    } catch (const Poco::Exception&) {
        return -1;
    }
}
