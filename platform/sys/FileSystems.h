#pragma once
// Which file system a folder lies on, as far as the drive cares: whether every change to it is made
// by this machine's kernel. On such a local file system a folder watch sees every change and a name
// found missing stays missing until somebody here creates it; on a network or FUSE file system
// another machine, or a server process, creates names unseen.

#include <string>

namespace tarvel::platform::sys {

// ext2/3/4, tmpfs, ramfs, xfs, btrfs and f2fs. False for any other file system, and when the
// descriptor or path cannot be asked.
bool OnLocalFileSystem(int fd);
bool OnLocalFileSystem(const std::string& path);

} // namespace tarvel::platform::sys
