#pragma once
// Moving a folder's entries without ever replacing anything: a rename that refuses an existing
// target, a copy for a move between two file systems that keeps symbolic links as links, and the
// removal of a tree that never follows a link. Paths are UTF-8; results are 0 or the errno value.

#include <string>

namespace platform::desktop {

// Renames `from` to `to`; EEXIST when anything is at `to`, EXDEV when the two are on different
// file systems.
int RenameNoReplace(const std::string& from, const std::string& to);

// Copies the file, symbolic link (as a link) or folder tree at `from` to `to`, which must not exist
// (EEXIST otherwise); modes and modification times are kept, FIFOs are made anew, other special
// files are refused (ENOTSUP). On failure whatever the copy made is removed again.
int CopyTreeNoReplace(const std::string& from, const std::string& to);

// Removes the file, link or folder tree at the path; a link is removed, never followed. ENOENT when
// nothing is there.
int RemoveTree(const std::string& path);

// The system's text for an error number.
std::string ErrorText(int error);

} // namespace platform::desktop
