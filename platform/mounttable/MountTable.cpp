#include "platform/mounttable/MountTable.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarvel::platform {
namespace {

// The kernel writes space, tab, newline and backslash in paths as "\ooo" octal escapes.
std::string Unescape(const std::string& field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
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
    if (!(fields >> id >> parent >> device >> root >> mountPoint >> options)) return std::nullopt;
    std::string word;
    while (fields >> word && word != "-") {}
    if (word != "-") return std::nullopt;
    MountEntry e;
    e.device = device;
    e.mountPoint = Unescape(mountPoint);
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
    if (in.bad()) return std::nullopt;
    return table;
}

std::string MountTablePath(const std::string& folder)
{
    std::error_code ec;
    // absolute() only prefixes the working folder; nothing is looked up.
    std::string path = std::filesystem::absolute(folder, ec).lexically_normal().string();
    if (ec || path.empty()) path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/") return path;
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    char resolved[PATH_MAX];
    if (!realpath(parent.c_str(), resolved)) return path;
    std::string out = resolved;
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

} // namespace tarvel::platform
