#pragma once
// What the service writes on a client's behalf. The service runs as root and any local process can
// reach its socket, so it writes only the places the agent needs:
//   registry  values under "Software\Holmvard\Tarvel" and its sub-keys; the value "Tarvel" under
//             the Run key; the value "NSIS:Language" under the product's uninstall key
//   files     "desktop.ini" directly inside the configured local folder (LocalFolderPath), when
//             that folder belongs to the client's user (or the client is root);
//             error logs ("*.log") directly inside the installation folder's "errLogs"
//   folders   the installation folder's "errLogs" itself
// Key and value names compare without regard to case, as the registry does; paths compare exactly,
// after collapsing repeated "/" and "." components. A path with a ".." component is never allowed.

#include "platform/sys/Process.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::service {

constexpr const char* kProductKey = "Software\\Holmvard\\Tarvel";
constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarvel";
constexpr const char* kErrorLogFolderName = "errLogs";

// Limits that keep one local user from filling the machine through the service.
constexpr int kMaxValuesPerKey = 64;
constexpr int kMaxAccountKeysPerUser = 16;
constexpr int kMaxErrorLogs = 64;
constexpr std::uint64_t kMaxErrorLogSize = 4u << 20;
// What one user (root excepted) may add to the error logs in one day.
constexpr int kDailyNewErrorLogs = 2;
constexpr std::uint64_t kDailyErrorLogBytes = 1u << 20;

// Where the agent's files live on this machine, looked up at the time of each request.
class ServiceLocations {
public:
    virtual ~ServiceLocations() = default;
    // The product key's "LocalFolderPath" as the client's user sees it; empty when not set.
    virtual std::optional<std::string> LocalFolder(uid_t uid, gid_t gid) = 0;
    // The folder of the uninstall key's "UninstallString"; empty when not set.
    virtual std::optional<std::string> InstallFolder() = 0;
};

// Reads both from the registry (the service's own build of the settings store) at every call.
std::unique_ptr<ServiceLocations> MakeRegistryLocations();

// Fixed folders, for tools and tests.
class FixedLocations : public ServiceLocations {
public:
    FixedLocations(std::optional<std::string> local, std::optional<std::string> install)
        : local_(std::move(local)), install_(std::move(install))
    {
    }
    std::optional<std::string> LocalFolder(uid_t, gid_t) override { return local_; }
    std::optional<std::string> InstallFolder() override { return install_; }

private:
    std::optional<std::string> local_, install_;
};

// An absolute path with repeated "/" and "." components collapsed and no trailing "/" (except
// for "/" itself). Empty for a relative path or one with a ".." component.
std::optional<std::string> NormalisePath(std::string_view path);

// The folder of the uninstaller: the path without its last component, surrounding double quotes
// removed. Empty when that is not a usable absolute path.
std::optional<std::string> InstallFolderFromUninstallString(std::string_view uninstallString);

// The registry allow-list: the product key and its account keys (one level below it, no deeper),
// the Run value and the language value. Keys with empty, "." or ".." components, or with "/", are
// refused. "CAFile" is refused under every key: which certificate authorities every user's HTTPS
// client trusts is the administrator's choice, made as root, never a client's.
bool IsRegistryWriteAllowed(std::string_view key, std::string_view valueName);

// True for an account key: the product key and one name below it.
bool IsAccountKey(std::string_view key);

// An error log's file name: "*.log", not hidden.
bool IsErrorLogName(const std::string& name);

enum class PathUse { DesktopIni, ErrorLogFile, ErrorLogFolder };

// True when the normalised `path` is the one place allowed for `use` (the local folder as the
// client's user `uid`:`gid` sees it).
bool IsPathAllowed(PathUse use, const std::string& normalisedPath, ServiceLocations& locations, uid_t uid = 0,
                   gid_t gid = 0);

} // namespace tarvel::service
