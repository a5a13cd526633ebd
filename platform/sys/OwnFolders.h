#pragma once
// Folders and new files that are the calling user's alone. Several local users share the machine,
// and a folder one of them made or can write is no place for another's files: whoever can write a
// folder can plant links and files in it, or swap what it holds between a check and a use.
// Results are 0 or the errno value that says why not.

#include <string>

namespace tarvel::platform::sys {

// 0 when `path` is a folder of the calling user's own: a folder (not a link to one) that the user
// owns, whose permission bits lie within `allowed` (0755: nobody else writes it; 0700: nobody else
// enters it either), on a way no other user can change: every folder on the way (links followed)
// belongs to root or the user and only they can write it, unless it is sticky as /tmp is, and
// every link on the way is root's or the user's. Otherwise ELOOP (a link at the path itself),
// ENOTDIR, EPERM (another owner, bits beyond `allowed`, or a way others can change), EINVAL (a
// path ending in "." or ".."), or the error of a look that failed (ENOENT).
int OwnFolderError(const std::string& path, unsigned allowed);

// Makes the folder with mode `mode` (whatever the umask; its parent must be there), or takes the
// existing one, which loses the bits `mode` lacks when it is the user's. Then as OwnFolderError
// with `mode` allowed. `made`, when given, tells whether this call made the folder.
int MakeOwnFolder(const std::string& path, unsigned mode, bool* made = nullptr);

// The calling user's folder for runtime files when there is no $XDG_RUNTIME_DIR: /tmp/tarvel-<uid>,
// made 0700 when missing. Empty when it is not the user's own with mode 0700: in /tmp another
// user may have made it first, to hold the user's lock or plant links.
std::string UserTempFolder();

// Creates a new file `prefix` + 16 random hexadecimal digits with O_CREAT | O_EXCL | O_NOFOLLOW
// (mode 0600, close-on-exec) for writing, so that nothing planted under a name that can be
// guessed takes the write: a name that is there already is never opened. The descriptor, with
// the file's path in `path`; -1 with errno set when no such file could be made.
int CreateNewFile(const std::string& prefix, std::string& path);

} // namespace tarvel::platform::sys
