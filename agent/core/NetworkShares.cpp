#include "agent/core/NetworkShares.h"

#include <filesystem>

#include "platform/netshare/NetShare.h"

namespace {

// Adapts the platform ShareMount to INetworkShareConnector by forwarding Connect, Cancel and
// Resolve unchanged. It holds one mount object that is built from the helper program's path and
// the mount folder.
class ShareConnector final : public INetworkShareConnector {
public:
    ShareConnector(const std::string& helper, const std::string& mountFolder) : mount_(helper, mountFolder) {}

    DWORD Connect(const std::string& host, const std::string& user, const std::string& password) override
    {
        return mount_.Connect(host, user, password);
    }
    DWORD Cancel(const std::string& host, bool force) override { return mount_.Cancel(host, force); }
    bool Resolve(const std::string& unc, std::string& folder) override { return mount_.Resolve(unc, folder); }

private:
    tarvel::platform::netshare::ShareMount mount_;
};

} // namespace

std::shared_ptr<INetworkShareConnector> MakeShareConnector(const std::string& helper, const std::string& mountFolder)
{
    return std::make_shared<ShareConnector>(helper, mountFolder);
}

bool InstallShareConnector(const std::string& exePath)
{
    // An empty exePath or an empty mount base leaves the current connector untouched and returns
    // false.
    const std::filesystem::path base = GetMountBaseFolder();
    if (exePath.empty() || base.empty()) return false;
    // The helper sits beside the executable: exePath "/opt/x/agent" gives
    // "/opt/x/tarvel-netshare". Shares mount under the base's "net" folder.
    const std::string helper = (std::filesystem::path(exePath).parent_path() / "tarvel-netshare").string();
    SetNetworkShareConnector(MakeShareConnector(helper, (base / "net").string()));
    return true;
}

// Clearing the process-wide connector with nullptr undoes InstallShareConnector.
void RemoveShareConnector() { SetNetworkShareConnector(nullptr); }
