// The service's registry side: the writers behind function 1 and the look-ups of the agent's
// folders, both through the service's own build of the settings store.

#include "Common/config/ZQ_Config.h"
#include "Common/util/Utils.h"
#include "platform/registry/WinRegistryKey.h"
#include "service/RequestPolicy.h"
#include "service/ServiceRequests.h"
#include "service/ServiceTrace.h"

#include <Poco/Exception.h>

#include <mutex>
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
        if (write(*config.impl)) return true;
        ServiceDebugPrint("Kestrand: Registry write failed: %s", config.impl->lastError.c_str());
        return false;
    } catch (const std::range_error&) {
        return false; // a name the store cannot carry
    }
}

// The store's own name of a key below HKEY_LOCAL_MACHINE, spelled as the settings store spells it.
std::string StoreKeyName(const std::string& key)
{
    return ConfigWideToUtf8(MakeHklmRootName() + L"\\" + ConfigWidenBytes(key));
}

using platform::WinRegistryKey;

int AccountKeysOwnedBy(uid_t uid)
{
    WinRegistryKey product(StoreKeyName(kProductKey), true);
    if (!product.exists()) return 0;
    WinRegistryKey::Keys accounts;
    product.subKeys(accounts);
    int owned = 0;
    for (const auto& account : accounts) {
        if (WinRegistryKey(product.key() + "\\" + account, true).valuesOwner() == uid) ++owned;
    }
    return owned;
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

int GuardedRegistryWrite(const std::string& key, const std::string& valueName, const Peer& client,
                         const std::function<bool()>& write)
{
    // One guarded write at a time: the owner and the counts it checks must still hold when it writes.
    using namespace tarvel::pipe;
    static std::mutex guardMutex;
    std::lock_guard lock(guardMutex);
    try {
        WinRegistryKey store(StoreKeyName(key));
        if (IsAccountKey(key)) {
            const auto owner = store.valuesOwner();
            const bool owned = owner && *owner != 0;
            if (!client) return PipeResultFailed;
            if (client->uid != 0) {
                if (owned && *owner != client->uid) return PipeResultFailed;
                if (!owned) {
                    if (AccountKeysOwnedBy(client->uid) >= kMaxAccountKeysPerUser) return PipeResultFailed;
                    // Handed over before the first value goes in, so no value of the account is
                    // ever in a file that others can read.
                    store.setValuesOwner(client->uid, client->gid);
                }
            }
        }
        if (store.exists() && !store.exists(ConfigWideToUtf8(ConfigWidenBytes(valueName)))) {
            WinRegistryKey::Values values;
            store.values(values);
            if (static_cast<int>(values.size()) >= kMaxValuesPerKey) return PipeResultFailed;
        }
    } catch (const Poco::Exception& e) {
        ServiceDebugPrint("Kestrand: Registry check failed: %s", e.displayText().c_str());
        return PipeResultFailed;
    } catch (const std::range_error&) {
        return PipeResultFailed; // a name the store cannot carry
    }
    return write() ? PipeResultDone : PipeResultFailed;
}

std::unique_ptr<ServiceLocations> MakeRegistryLocations()
{
    return std::make_unique<RegistryLocations>();
}

} // namespace tarvel::service
