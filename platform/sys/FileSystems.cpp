/*
 * Asks the kernel for the file system type behind a descriptor or path and counts only a fixed set
 * of disk and memory file systems as local; a failed query counts as not local.
 */
#include "platform/sys/FileSystems.h"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace tarvel::platform::sys {
namespace {

#ifndef F2FS_SUPER_MAGIC
// Fallback for headers that lack this constant.
#define F2FS_SUPER_MAGIC 0xF2F52010
#endif

bool IsLocal(const struct statfs& fs)
{
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC: return true;
    default: return false;
    }
}

} // namespace

bool OnLocalFileSystem(int fd)
{
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 && IsLocal(fs);
}

bool OnLocalFileSystem(const std::string& path)
{
    struct statfs fs {};
    return statfs(path.c_str(), &fs) == 0 && IsLocal(fs);
}

} // namespace tarvel::platform::sys
