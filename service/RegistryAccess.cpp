// The service's registry side: the writers behind function 1 and the look-ups of the agent's
// folders, both through the service's own build of the settings store.

#include "Common/config/ZQ_Config.h"
#include "Common/util/Utils.h"
#include "service/RequestPolicy.h"
#include "service/ServiceRequests.h"

#include <stdexcept>

namespace tarvel::service {

namespace {

// Key and value names are widened byte by byte, as the agent's readers widen them, so both sides
// name the same key and value even for a non-ASCII account name.
template <typename Write> bool WriteValue(const std::string& key, Write&& write)
{
    try {
        ZQ_Config config(ZQ_CONFIG_KIND_REGISTRY);
        if (!config.impl) return false;
        config.impl->SetKeyPath(MakeHklmRootName() + L"\\" + ConfigWidenBytes(key));
        return write(*config.impl);
    } catch (const std::range_error&) {
        return false; // a name the store cannot carry
    }
}

class RegistryLocations : public ServiceLocations {
public:
    std::optional<std::string> LocalFolder() override
    {
        std::string folder;
        if (!RegReadString(kProductKey, "LocalFolderPath", folder)) return std::nullopt;
        return folder;
    }
    std::optional<std::string> InstallFolder() override
    {
        std::string uninstaller;
        if (!RegReadString(kUninstallKey, "UninstallString", uninstaller)) return std::nullopt;
        return InstallFolderFromUninstallString(uninstaller);
    }
};

} // namespace

bool RegWriteString(const std::string& key, const std::string& valueName, const std::string& text)
{
    // The text is in the ANSI code page and is stored as the wide text it stands for; the agent's
    // reader converts it back.
    std::wstring wide;
    if (!text.empty() && MultiByteToWide(CP_ACP, text.c_str(), wide) == 0) return false;
    return WriteValue(
        key, [&](ZQ_Config_Imp& store) { return store.SetString(ConfigWidenBytes(valueName), wide); });
}

bool RegWriteDword(const std::string& key, const std::string& valueName, std::uint32_t value)
{
    return WriteValue(key, [&](ZQ_Config_Imp& store) {
        return store.SetInt(ConfigWidenBytes(valueName), static_cast<int>(value));
    });
}

std::unique_ptr<ServiceLocations> MakeRegistryLocations()
{
    return std::make_unique<RegistryLocations>();
}

} // namespace tarvel::service
