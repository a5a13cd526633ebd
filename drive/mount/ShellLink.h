#pragma once
// The drive's link in the user's file manager: one line in the GTK bookmarks file
// ($XDG_CONFIG_HOME/gtk-3.0/bookmarks), which file managers show in their side bar. A line is the
// folder's file:// URI, a space and the label.
//
// Other programs own the rest of that file, so every change rewrites it whole through a temporary
// file and a rename: a reader never meets half a file, and lines of others stay as they were.

#include <filesystem>
#include <functional>
#include <string>

// The bookmarks file: $XDG_CONFIG_HOME/gtk-3.0/bookmarks, or $HOME/.config/gtk-3.0/bookmarks when
// XDG_CONFIG_HOME is unset or not absolute. Empty when neither can be known.
std::filesystem::path GetBookmarksFile();

// The line for a folder and a label: "file://" + the absolute folder, percent-encoded except for
// unreserved characters and '/', then a space and the label in UTF-8. Line breaks in the label
// become spaces (a label must not add lines of its own).
std::string MakeBookmarkLine(const std::filesystem::path& folder, const std::wstring& label);

// Adds the line for folder and label unless the file holds it already (so mounting twice makes one
// bookmark). 0 on success, else the errno of the failure.
int AddBookmark(const std::filesystem::path& folder, const std::wstring& label);

// Removes every copy of exactly that line. 0 when at least one was removed, ENOENT when there was
// none (or no file), else the errno of the failure.
int RemoveBookmark(const std::filesystem::path& folder, const std::wstring& label);

// The folder a line points at: its file:// URI, percent-decoded. Empty for any other line.
std::filesystem::path BookmarkFolder(const std::string& line);

// Removes every line whose folder `stale` names, except lines equal to `keep`. 0 when done (also
// when nothing was removed or there is no file), else the errno of the failure.
int RemoveBookmarksIf(const std::function<bool(const std::filesystem::path&)>& stale,
                      const std::string& keep);
