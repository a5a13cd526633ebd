// The service's registry side: the writers behind function 1 and the look-ups of the agent's
// folders, both through the service's own build of the settings store.

#include "Common/config/ZQ_Config.h"
#include "Common/util/Utils.h"
#include "platform/registry/WinRegistryKey.h"
#include "platform/sys/Process.h"
#include "service/RequestPolicy.h"
#include "service/ServiceRequests.h"
#include "service/ServiceTrace.h"

#include <Poco/Exception.h>

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace tarvel::service {

namespace {

// Key and value names are widened byte by byte, as the agent's readers widen them, so both sides
// name the same key and value even for a non-ASCII account name.
template <typename Write>
bool WriteValue(const std::string& key, const std::filesystem::path& store, Write&& write)
{
    try {
        ZQ_Config_reg config;
        config.storeRoot = store;
        config.SetKeyPath(MakeHklmRootName() + L"\\" + ConfigWidenBytes(key));
        if (write(config)) return true;
        ServiceDebugPrint("Kestrand: Registry write failed: %s", config.lastError.c_str());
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

int AccountKeysIn(const std::filesystem::path& store)
{
    WinRegistryKey product(StoreKeyName(kProductKey), true, 0, store);
    if (!product.exists()) return 0;
    WinRegistryKey::Keys accounts;
    product.subKeys(accounts);
    return static_cast<int>(accounts.size());
}

class RegistryLocations : public ServiceLocations {
public:
    std::optional<std::string> LocalFolder(uid_t uid, gid_t gid) override
    {
        // The client's own store is read with the client's rights alone.
        std::optional<platform::sys::FileSystemIdentity> as;
        if (uid != 0) {
            as.emplace(uid, gid);
            if (!as->Taken()) return std::nullopt;
        }
        std::string folder;
        if (!RegReadStringOf(uid, kProductKey, "LocalFolderPath", folder)) return std::nullopt;
        return folder;
    }
    std::optional<std::string> InstallFolder() override
    {
        std::string uninstaller;
        if (!RegReadStringOf(0, kUninstallKey, "UninstallString", uninstaller)) return std::nullopt;
        return InstallFolderFromUninstallString(uninstaller);
    }
};

} // namespace

bool RegWriteString(const std::string& key, const std::string& valueName, const std::string& text,
                    const std::filesystem::path& store)
{
    // The text is in the ANSI code page and is stored as the wide text it stands for; the agent's
    // reader converts it back.
    std::wstring wide;
    if (!text.empty() && MultiByteToWide(CP_ACP, text.c_str(), wide) == 0) return false;
    return WriteValue(key, store,
                      [&](ZQ_Config_Imp& config) { return config.SetString(ConfigWidenBytes(valueName), wide); });
}

bool RegWriteDword(const std::string& key, const std::string& valueName, std::uint32_t value,
                   const std::filesystem::path& store)
{
    return WriteValue(key, store, [&](ZQ_Config_Imp& config) {
        return config.SetInt(ConfigWidenBytes(valueName), static_cast<int>(value));
    });
}

int GuardedRegistryWrite(const std::string& key, const std::string& valueName, const Peer& client,
                         const ScopedWrite& write)
{
    using namespace tarvel::pipe;
    if (!client) return PipeResultFailed;
    // One guarded write of a store at a time: the counts it checks must still hold when it writes.
    // Stores take no turns with each other, so a user who holds their own store's lock up (it is
    // theirs to hold) delays no one else.
    static std::mutex mapMutex;
    static std::map<uid_t, std::mutex> storeMutexes;
    std::mutex* storeMutex;
    {
        std::lock_guard lock(mapMutex);
        storeMutex = &storeMutexes[client->uid];
    }
    std::lock_guard lock(*storeMutex);
    try {
        std::filesystem::path store = platform::DefaultRegistryRoot();
        std::optional<platform::sys::FileSystemIdentity> as;
        if (client->uid != 0) {
            platform::PrepareUserRegistry(client->uid, client->gid, store);
            store = platform::UserRegistryRoot(client->uid, store);
            as.emplace(client->uid, client->gid);
            if (!as->Taken()) return PipeResultFailed;
        }
        WinRegistryKey target(StoreKeyName(key), true, 0, store);
        if (IsAccountKey(key) && !target.exists() && AccountKeysIn(store) >= kMaxAccountKeysPerUser)
            return PipeResultFailed;
        if (target.exists() && !target.exists(ConfigWideToUtf8(ConfigWidenBytes(valueName)))) {
            WinRegistryKey::Values values;
            target.values(values);
            if (static_cast<int>(values.size()) >= kMaxValuesPerKey) return PipeResultFailed;
        }
        return write(store) ? PipeResultDone : PipeResultFailed;
    } catch (const Poco::Exception& e) {
        ServiceClientTrace(client->uid, "Kestrand: Registry check failed: %s",
                           ClientTextForTrace(e.displayText()).c_str());
        return PipeResultFailed;
    } catch (const std::range_error&) {
        return PipeResultFailed; // a name the store cannot carry
    }
}

std::unique_ptr<ServiceLocations> MakeRegistryLocations()
{
    return std::make_unique<RegistryLocations>();
}

} // namespace tarvel::service
