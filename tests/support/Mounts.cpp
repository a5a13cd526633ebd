#include "tests/support/Mounts.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "platform/mounttable/MountTable.h"

namespace tarvel::test {
namespace {

bool WriteOne(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "1", 1) == 1;
    ::close(fd);
    return ok;
}

// The connection's name in the control file system: the mount's device number as the kernel
// counts it (major << 20 | minor).
std::string ConnectionName(const std::string& device)
{
    const auto colon = device.find(':');
    if (colon == std::string::npos) return {};
    const unsigned long major = std::strtoul(device.substr(0, colon).c_str(), nullptr, 10);
    const unsigned long minor = std::strtoul(device.substr(colon + 1).c_str(), nullptr, 10);
    return std::to_string((major << 20) | minor);
}

} // namespace

ScopedTmpfs::ScopedTmpfs(const std::string& folder) : folder_(folder)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (::mount("tarvel-test", folder.c_str(), "tmpfs", 0, "size=64k") == 0)
        mounted_ = true;
    else
        error_ = errno;
}

ScopedTmpfs::~ScopedTmpfs()
{
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

bool AbortFuseConnection(const std::string& folder)
{
    const auto device = platform::MountDevice(folder);
    if (!device) return false;
    const std::string name = ConnectionName(*device);
    if (name.empty()) return false;
    if (WriteOne("/sys/fs/fuse/connections/" + name + "/abort")) return true;
    // The control file system is one instance wherever it is mounted: a private mount of it
    // changes nothing for anyone else and goes again at once.
    char tmpl[] = "/tmp/tarvel-fusectl-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    bool ok = false;
    if (::mount("fusectl", tmpl, "fusectl", 0, nullptr) == 0) {
        ok = WriteOne(std::string(tmpl) + "/" + name + "/abort");
        ::umount2(tmpl, MNT_DETACH);
    }
    ::rmdir(tmpl);
    return ok;
}

SilentFuseMount::SilentFuseMount(const std::string& folder) : folder_(folder)
{
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=" +
                                std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid());
    if (::mount("tarvel-silent", folder.c_str(), kType, MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        mounted_ = true;
    } else {
        error_ = errno;
        ::close(fd_);
        fd_ = -1;
    }
}

SilentFuseMount::~SilentFuseMount()
{
    if (mounted_) AbortFuseConnection(folder_);
    if (fd_ >= 0) ::close(fd_);
    // Detached, not unmounted: an unmount would wait for the mount to be idle.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

} // namespace tarvel::test
