#include "Common/config/ZQ_Config.h"

#include "platform/win/Utf8.h"

#include <Poco/Exception.h>

#include <stdexcept>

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
    return std::make_unique<WinRegistryKey>(utf8Path, readOnly, extraSam);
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

bool RegReadString(const std::string& subkey, const std::string& valueName, std::string& text)
{
    std::wstring wide;
    bool found;
    {
        ZQ_Config config(ZQ_CONFIG_KIND_REGISTRY);
        config.impl->SetKeyPath(MakeHklmRootName() + L"\\" + ConfigWidenBytes(subkey));
        found = config.impl->GetString(ConfigWidenBytes(valueName), wide);
    }
    // A missing or empty value is no answer: the caller's text stays as it was and the caller
    // learns that nothing was read (it must not take stale text for a stored value).
    if (!found || wide.empty()) return false;
    text = ConfigWideToUtf8(wide);
    return true;
}

bool RegReadDword(const std::string& subkey, const std::string& valueName, DWORD& value)
{
    int read = 0;
    bool found;
    {
        ZQ_Config config(ZQ_CONFIG_KIND_REGISTRY);
        config.impl->SetKeyPath(MakeHklmRootName() + L"\\" + ConfigWidenBytes(subkey));
        found = config.impl->GetInt(ConfigWidenBytes(valueName), read);
    }
    if (found) value = static_cast<DWORD>(read);
    return found;
}

int RegValueExists(const std::string& subkey, const std::string& valueName)
{
    const std::string path = ConfigWideToUtf8(MakeHklmRootName() + L"\\" + ConfigWidenBytes(subkey));
    const std::string name = ConfigWideToUtf8(ConfigWidenBytes(valueName));
    try {
        WinRegistryKey key(path, true, KEY_WOW64_64KEY);
        return key.exists(name) ? 1 : 0;
    } catch (const Poco::Exception&) {
        return -1;
    }
}
