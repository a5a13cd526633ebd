/*
 * Decides which registry values and file paths the service may write for a client. Registry keys
 * are split on backslashes, refused when any component is empty, ".", "..", or holds "/" or NUL,
 * and then matched without regard to ASCII case against the product, Run and uninstall keys, with
 * the value name checked per key. Paths are compared exactly, after NormalisePath has made them
 * absolute, collapsed repeated "/" and "." components, and refused "..". The one folder allowed
 * for each PathUse is looked up through ServiceLocations on every call, so callers must pass paths
 * that are already normalised.
 */
#include "service/RequestPolicy.h"

#include <algorithm>
#include <vector>

namespace tarvel::service {

namespace {

// Empty pieces are kept: "a\\\\b" gives "a", "", "b", and a trailing separator gives a trailing
// empty part. KeyComponents depends on this to refuse empty components, and NormalisePath skips
// them.
std::vector<std::string_view> Split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Folds only ASCII A–Z. Every other byte, including any non-ASCII byte, must match exactly.
char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// Splits a key path into its components; empty when a component is empty, "." or "..", or holds
// "/" (which the file-backed registry must never see as a separator).
std::optional<std::vector<std::string_view>> KeyComponents(std::string_view key)
{
    auto parts = Split(key, '\\');
    for (auto part : parts) {
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
            part.find('\0') != std::string_view::npos)
            return std::nullopt;
    }
    return parts;
}

// With orBelow, a key deeper than `key` also matches. For example, the four parts of
// "Software\\Holmvard\\Tarvel\\X" match the three-part product key only when orBelow is true.
bool KeyIs(const std::vector<std::string_view>& parts, std::string_view key, bool orBelow)
{
    auto want = Split(key, '\\');
    if (parts.size() < want.size() || (!orBelow && parts.size() != want.size())) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (!EqualNoCase(parts[i], want[i])) return false;
    }
    return true;
}

std::pair<std::string, std::string> SplitLast(const std::string& path)
{
    // "/opt/app" gives {"/opt", "app"}, "/app" gives {"/", "app"}, and a text with no "/" gives an
    // empty folder.
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string Join(const std::string& folder, const std::string& name)
{
    std::string path = folder;
    // Skipping the separator for the root keeps Join("/", "errLogs") as "/errLogs" rather than
    // "//errLogs", which would never equal a normalised path.
    if (path != "/") path.push_back('/');
    path.append(name);
    return path;
}

// The folder is normalised here so that it compares exactly with the normalised request paths in
// IsPathAllowed.
std::optional<std::string> ErrorLogFolder(ServiceLocations& locations)
{
    auto install = locations.InstallFolder();
    if (!install) return std::nullopt;
    auto folder = NormalisePath(*install);
    if (!folder) return std::nullopt;
    return Join(*folder, kErrorLogFolderName);
}

} // namespace

bool IsErrorLogName(const std::string& name)
{
    constexpr std::string_view suffix = ".log";
    // "a.log" passes, while ".log" and ".x.log" fail. The suffix comparison is case-sensitive, so
    // "a.LOG" fails.
    return name.size() > suffix.size() && name[0] != '.' &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::optional<std::string> NormalisePath(std::string_view path)
{
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::string out;
    for (auto part : Split(path, '/')) {
        // Empty and "." components are dropped, so "/a//./b/" becomes "/a/b".
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        out.push_back('/');
        out.insert(out.end(), part.begin(), part.end());
    }
    // Input made only of slashes, such as "///", leaves nothing, so the root is returned as "/".
    if (out.empty()) out = "/";
    return out;
}

std::optional<std::string> InstallFolderFromUninstallString(std::string_view uninstallString)
{
    std::string_view s = uninstallString;
    // Quotes are removed only when both ends have them, so "\"/opt/app/uninst\"" gives "/opt/app".
    // The root is refused because it has no folder above it.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    auto normal = NormalisePath(s);
    if (!normal || *normal == "/") return std::nullopt;
    return SplitLast(*normal).first;
}

bool IsAccountKey(std::string_view key)
{
    auto parts = KeyComponents(key);
    // The product key splits into 3 components, so an account key has exactly 4, with the first 3
    // matching.
    return parts && parts->size() == Split(kProductKey, '\\').size() + 1 && KeyIs(*parts, kProductKey, true);
}

bool IsRegistryWriteAllowed(std::string_view key, std::string_view valueName)
{
    auto parts = KeyComponents(key);
    if (!parts) return false;
    // Checked before any key match, so this value name is refused under every key, including the
    // product key.
    if (EqualNoCase(valueName, "CAFile")) return false;
    if (KeyIs(*parts, kProductKey, false) || IsAccountKey(key)) return true;
    if (KeyIs(*parts, kRunKey, false)) return EqualNoCase(valueName, "Tarvel");
    if (KeyIs(*parts, kUninstallKey, false)) return EqualNoCase(valueName, "NSIS:Language");
    return false;
}

bool IsPathAllowed(PathUse use, const std::string& normalisedPath, ServiceLocations& locations, uid_t uid,
                   gid_t gid)
{
    switch (use) {
    case PathUse::DesktopIni: {
        auto local = locations.LocalFolder(uid, gid);
        if (!local) return false;
        auto folder = NormalisePath(*local);
        if (!folder) return false;
        auto [parent, name] = SplitLast(normalisedPath);
        // The file name is compared exactly, so "Desktop.ini" is refused.
        return parent == *folder && name == "desktop.ini";
    }
    case PathUse::ErrorLogFile: {
        auto folder = ErrorLogFolder(locations);
        if (!folder) return false;
        auto [parent, name] = SplitLast(normalisedPath);
        return parent == *folder && IsErrorLogName(name);
    }
    case PathUse::ErrorLogFolder: {
        auto folder = ErrorLogFolder(locations);
        return folder && normalisedPath == *folder;
    }
    }
    // Reached only for a PathUse value outside the three named ones.
    return false;
}

} // namespace tarvel::service
