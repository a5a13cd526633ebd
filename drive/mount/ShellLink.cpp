/*
 * Each bookmark change takes a lock file beside the bookmarks file, reads every line, edits the
 * list in memory and writes it back whole. MakeBookmarkLine gives the exact line that AddBookmark
 * and RemoveBookmark compare whole, so a removal matches only when folder and label are the same
 * as when the line was added. BookmarkFolder reads the folder back out of any line. This lets
 * RemoveBookmarksIf judge lines that other calls or other programs wrote.
 */
#include "drive/mount/ShellLink.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "Common/util/Utils.h"
#include "platform/sys/SharedFiles.h"

namespace fs = std::filesystem;

namespace {

// Reads the lines of the file; a missing file has none. False (errno set) when it cannot be read.
bool ReadLines(const fs::path& file, std::vector<std::string>& lines)
{
    // Cleared first, so a caller never sees lines left over from earlier contents.
    lines.clear();
    std::string text;
    if (!tarvel::platform::sys::ReadWholeFile(file.string(), text)) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return true;
}

// Writes the lines to a temporary file beside the target, syncs it and renames it into place.
int WriteLines(const fs::path& file, const std::vector<std::string>& lines)
{
    std::string text;
    // Every line ends in a newline, so an empty list writes an empty file.
    for (const auto& line : lines) text += line + "\n";
    return tarvel::platform::sys::ReplaceWholeFile(file.string(), text);
}

// Serialises our own read-change-write cycles on the file (another agent of the same user, a test
// running beside this one); file managers that rewrite the file do not take it, which the atomic
// rename covers.
class BookmarksLock {
public:
    // The lock file is the bookmarks path plus ".lock", and the lock lives as long as this object.
    explicit BookmarksLock(const fs::path& file) : lock_(file.string() + ".lock") {}

private:
    tarvel::platform::sys::FileLock lock_;
};

} // namespace

fs::path GetBookmarksFile()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // The variable counts only when it holds an absolute path. Otherwise HOME is tried, and an
    // empty path makes callers return ENOENT or do nothing.
    if (config && config[0] == '/') return fs::path(config) / "gtk-3.0" / "bookmarks";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return fs::path(home) / ".config" / "gtk-3.0" / "bookmarks";
    return {};
}

std::string MakeBookmarkLine(const fs::path& folder, const std::wstring& label)
{
    std::error_code ec;
    // lexically_normal drops "." and ".." parts. If absolute fails, the folder is used as given.
    fs::path absolute = fs::absolute(folder, ec).lexically_normal();
    std::string path = (ec ? folder : absolute).string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string line = "file://" + PercentEncode(path, "/");
    std::string text = WideToUtf8(label);
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    // An empty label leaves no trailing space.
    if (!text.empty()) line += " " + text;
    return line;
}

int AddBookmark(const fs::path& folder, const std::wstring& label)
{
    const fs::path file = GetBookmarksFile();
    if (file.empty()) return ENOENT;
    std::error_code ec;
    // The gtk-3.0 folder may not exist yet on a fresh account.
    fs::create_directories(file.parent_path(), ec);
    if (ec) return ec.value();
    // The lock is taken before reading, so two of our own cycles cannot lose each other's line.
    BookmarksLock lock(file);
    std::vector<std::string> lines;
    if (!ReadLines(file, lines)) return errno;
    const std::string line = MakeBookmarkLine(folder, label);
    for (const auto& existing : lines) {
        // A line already present returns 0 without writing.
        if (existing == line) return 0;
    }
    lines.push_back(line);
    return WriteLines(file, lines);
}

int RemoveBookmark(const fs::path& folder, const std::wstring& label)
{
    const fs::path file = GetBookmarksFile();
    if (file.empty()) return ENOENT;
    std::error_code ec;
    // A missing file gives ENOENT without creating it.
    if (!fs::exists(file, ec)) return ENOENT;
    BookmarksLock lock(file);
    std::vector<std::string> lines;
    if (!ReadLines(file, lines)) return errno;
    const std::string line = MakeBookmarkLine(folder, label);
    std::vector<std::string> kept;
    for (auto& existing : lines) {
        if (existing != line) kept.push_back(std::move(existing));
    }
    // Nothing matched, so the file is left unwritten.
    if (kept.size() == lines.size()) return ENOENT;
    return WriteLines(file, kept);
}

fs::path BookmarkFolder(const std::string& line)
{
    constexpr std::string_view scheme = "file://";
    if (line.compare(0, scheme.size(), scheme) != 0) return {};
    // The URI runs to the first space, or to the end of the line when there is none.
    const std::string uri = line.substr(scheme.size(), line.find(' ') - scheme.size());
    auto hexValue = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string path;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        // A '%' is decoded only when two hex digits follow it, so "my%20box" gives "my box". A
        // malformed '%' is kept as it is.
        if (uri[i] == '%' && i + 2 < uri.size() && hexValue(uri[i + 1]) >= 0 && hexValue(uri[i + 2]) >= 0) {
            path.push_back(static_cast<char>(hexValue(uri[i + 1]) * 16 + hexValue(uri[i + 2])));
            i += 2;
        } else {
            path.push_back(uri[i]);
        }
    }
    // Only absolute paths count, so a relative or empty result gives an empty path.
    return path.empty() || path[0] != '/' ? fs::path() : fs::path(path);
}

int RemoveBookmarksIf(const std::function<bool(const fs::path&)>& stale, const std::string& keep)
{
    const fs::path file = GetBookmarksFile();
    std::error_code ec;
    // A missing file leaves nothing to remove, which is success.
    if (file.empty() || !fs::exists(file, ec)) return 0;
    BookmarksLock lock(file);
    std::vector<std::string> lines;
    if (!ReadLines(file, lines)) return errno;
    std::vector<std::string> kept;
    for (auto& line : lines) {
        const fs::path folder = BookmarkFolder(line);
        // Lines equal to `keep`, lines that are not file URIs, and folders that `stale` rejects
        // all stay in their original order.
        if (line == keep || folder.empty() || !stale(folder)) kept.push_back(std::move(line));
    }
    // When nothing was removed, the file is not rewritten.
    if (kept.size() == lines.size()) return 0;
    return WriteLines(file, kept);
}
