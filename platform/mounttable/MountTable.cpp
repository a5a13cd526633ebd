/*
 * Reads /proc/self/mountinfo into MountEntry records and answers every mount question from that
 * table, re-reading it on each call. ParseLine takes one line apart and Unescape decodes its octal
 * escapes, while MountTable keeps the entries in file order. ShownAt turns a folder into
 * MountTablePath's form and picks the last entry on that point, which serves IsMountPoint,
 * MountDevice and MountType. FileSystemTypeAt picks the longest covering mount point, and
 * ResolveAtDepth uses it so that links are read only on local file systems.
 */
#include "platform/mounttable/MountTable.h"
#include "platform/process/HelperProcess.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/mount.h>
#include <unistd.h>

namespace tarvel::platform {
namespace {

// The kernel writes space, tab, newline and backslash in paths as "\ooo" octal escapes.
std::string Unescape(const std::string& field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash, and the first digit may only be 0–3 so the
        // value fits a byte: "\040" gives (0<<6)|(4<<3)|0 = 32, a space.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// One line: id parent major:minor root mount-point options [optional fields…] - type source super-options
std::optional<MountEntry> ParseLine(const std::string& line)
{
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint, options;
    // A line with fewer than six leading fields is dropped.
    if (!(fields >> id >> parent >> device >> root >> mountPoint >> options)) return std::nullopt;
    std::string word;
    // The optional fields vary in number, so words are skipped up to the "-" separator; a line
    // without one is dropped on the next line.
    while (fields >> word && word != "-") {}
    if (word != "-") return std::nullopt;
    MountEntry e;
    e.device = device;
    e.mountPoint = Unescape(mountPoint);
    // Fields missing after the separator stay empty, because a failed >> leaves its string
    // unchanged.
    fields >> e.type >> e.source >> e.superOptions;
    e.type = Unescape(e.type);
    e.source = Unescape(e.source);
    return e;
}

std::optional<MountEntry> ShownAt(const std::string& folder)
{
    auto table = MountTable();
    if (!table) return std::nullopt;
    const std::string path = MountTablePath(folder);
    std::optional<MountEntry> shown;
    for (auto& e : *table)
        if (e.mountPoint == path) shown = std::move(e);
    return shown;
}

} // namespace

std::optional<std::vector<MountEntry>> MountTable()
{
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return std::nullopt;
    std::vector<MountEntry> table;
    std::string line;
    while (std::getline(in, line))
        if (auto e = ParseLine(line)) table.push_back(std::move(*e));
    // bad() tells a read error from the normal end of file, so a failed read gives nullopt rather
    // than part of a table.
    if (in.bad()) return std::nullopt;
    return table;
}

std::string MountTablePath(const std::string& folder)
{
    std::error_code ec;
    // absolute() only prefixes the working folder; nothing is looked up.
    std::string path = std::filesystem::absolute(folder, ec).lexically_normal().string();
    // If absolute() fails, the folder is used as given.
    if (ec || path.empty()) path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Only the parent goes through realpath: "/data/x/" loses its slash, and if /data links to
    // /srv/data the result is "/srv/data/x". A missing parent leaves the path unresolved.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/") return path;
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    char resolved[PATH_MAX];
    if (!realpath(parent.c_str(), resolved)) return path;
    std::string out = resolved;
    // This avoids "//name" when the parent resolves to the root.
    if (out != "/") out += '/';
    return out + path.substr(slash + 1);
}

bool IsMountPoint(const std::string& folder)
{
    return ShownAt(folder).has_value();
}

std::optional<std::string> MountDevice(const std::string& folder)
{
    auto e = ShownAt(folder);
    if (!e) return std::nullopt;
    return e->device;
}

std::optional<std::string> MountType(const std::string& folder)
{
    auto e = ShownAt(folder);
    if (!e) return std::nullopt;
    return e->type;
}

std::string FileSystemTypeAt(const std::vector<MountEntry>& table, const std::string& path)
{
    std::string type;
    size_t bestLength = 0;
    for (const MountEntry& e : table) {
        const std::string& point = e.mountPoint;
        // A point holds a path only at a component boundary: "/mnt/a" holds "/mnt/a/b" but not
        // "/mnt/ab". The root holds every path.
        const bool holds = point == "/" || path == point ||
                           (path.size() > point.size() && path.compare(0, point.size(), point) == 0 &&
                            path[point.size()] == '/');
        // Of mounts on one point, the last shows.
        if (!holds || point.size() < bestLength) continue;
        bestLength = point.size();
        type = e.type;
    }
    return type;
}

std::string FileSystemTypeAt(const std::string& path)
{
    // An unreadable table counts as empty, so the result is "".
    return FileSystemTypeAt(MountTable().value_or(std::vector<MountEntry>{}), path);
}

bool IsRemoteOrFuseType(const std::string& type)
{
    // rfind at position 0 is a prefix test, so "fuse.sshfs" matches.
    if (type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0) return true;
    for (const char* remote : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "9p", "glusterfs",
                               "lustre", "gfs2", "ocfs2", "coda", "davfs"})
        if (type == remote) return true;
    return false;
}

namespace {

std::string ResolveAtDepth(const std::vector<MountEntry>& table, const std::string& given, int depth)
{
    std::error_code ec;
    std::string path = std::filesystem::absolute(given, ec).lexically_normal().string();
    if (ec) return given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (path == "/" || slash == std::string::npos) return path;
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    // When the parent lies on a remote or FUSE mount, it is left unresolved.
    if (IsRemoteOrFuseType(FileSystemTypeAt(table, parent))) return path;
    char resolved[PATH_MAX];
    if (!realpath(parent.c_str(), resolved)) return path; // not there (yet): as written
    std::string out = resolved;
    if (out != "/") out += '/';
    out += name;
    // The last component is read as a link only where that cannot reach a server: not a mount
    // point, on a local file system.
    const bool mountPoint =
        std::any_of(table.begin(), table.end(), [&](const MountEntry& e) { return e.mountPoint == out; });
    // Eight links at most are followed. The ninth link's own path is returned.
    if (depth < 8 && !mountPoint && !IsRemoteOrFuseType(FileSystemTypeAt(table, resolved))) {
        char target[PATH_MAX];
        // readlink reads the link itself without following it. If the entry is not a link, n is
        // negative and out is returned.
        const ssize_t n = readlink(out.c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            // A relative target is joined to the resolved parent, and the recursion then
            // normalizes and resolves it again.
            const std::string next = target[0] == '/' ? std::string(target) : std::string(resolved) + "/" + target;
            return ResolveAtDepth(table, next, depth + 1);
        }
    }
    return out;
}

} // namespace

std::string ResolveWithoutEntering(const std::vector<MountEntry>& table, const std::string& path)
{
    return ResolveAtDepth(table, path, 0);
}

std::string ResolveWithoutEntering(const std::string& path)
{
    return ResolveAtDepth(MountTable().value_or(std::vector<MountEntry>{}), path, 0);
}

void DetachMountLazily(const std::string& folder)
{
    // As root the mount is detached directly, and umount2's result is not checked.
    if (geteuid() == 0) {
        umount2(folder.c_str(), MNT_DETACH);
        return;
    }
    // A lazy unmount ends at once; the bound only keeps a stuck fusermount3 from holding the caller.
    RunProgram({"fusermount3", "-u", "-q", "-z", "--", folder}, std::chrono::seconds(30));
}

} // namespace tarvel::platform
