/*
 * Turns a server search result into the enrolment list, splits an entry's data into its two
 * servers and checks an address the user types. LoadSavedServers reads the last account's stored
 * pair so BuildServerList can preselect the matching entry. SplitServerData serves both steps: it
 * gives the name and address shown for each token and later the two servers an entry yields.
 * CheckServerAddress trims the input and accepts only a host name, a dotted IPv4 address or a
 * bracketed IPv6 address, using the host-name and IPv6 checks in the anonymous namespace.
 */
#include "agent/dialoglogic/ServerList.h"

#include "Common/util/Utils.h"
#include "agent/core/RegistrySettings.h"

#include <cwctype>

namespace forms {

std::optional<SavedServers> LoadSavedServers()
{
    std::string account;
    if (!GetLastAccount(account) || account.empty()) return std::nullopt;
    std::string first, second;
    GetServerUrl(account, first, second);
    // When neither server is stored there is nothing to preselect. When only one is stored the
    // other stays empty, and a match then also needs an empty address or name.
    if (first.empty() && second.empty()) return std::nullopt;
    return SavedServers{Utf8ToWide(first), Utf8ToWide(second)};
}

ServerListModel BuildServerList(const std::string& result, const std::optional<SavedServers>& saved,
                                const std::wstring& customizeText)
{
    ServerListModel model;
    model.entries.push_back({customizeText, std::nullopt});
    int preselected = -1;
    std::size_t start = 0;
    // The "<=" reads the text after the last "|" too; "a#x||b#y" gives "a#x", "" and "b#y", and
    // the empty token is skipped. An empty result gives one empty token and no server.
    while (start <= result.size()) {
        std::size_t end = result.find('|', start);
        if (end == std::string::npos) end = result.size();
        const std::string token = result.substr(start, end - start);
        start = end + 1;
        if (token.empty()) continue;
        std::wstring name, address;
        SplitServerData(token, name, address);
        ServerEntry entry;
        entry.text = name.empty() ? address : name + L" (" + address + L")";
        entry.data = token;
        model.entries.push_back(std::move(entry));
        // A later match overwrites an earlier one, so the last matching entry is preselected.
        if (saved && name == saved->first && address == saved->second)
            preselected = static_cast<int>(model.entries.size()) - 1;
    }
    // A match is never at index 0, which is "Customize", so a value above 0 means one was found;
    // otherwise the first server at index 1 is selected.
    if (model.entries.size() == 1) model.selected = 0;
    else model.selected = preselected > 0 ? preselected : 1;
    return model;
}

ServerEntry TypedServerEntry(const std::wstring& address)
{
    return {address, WideToUtf8(address)};
}

void SplitServerData(const std::string& data, std::wstring& first, std::wstring& second)
{
    const std::wstring text = Utf8ToWide(data);
    // Only the first "#" splits, so "a#b#c" yields "a" and "b#c".
    const std::size_t hash = text.find(L'#');
    if (hash == std::wstring::npos) {
        first = text;
        second.clear();
    } else {
        first = text.substr(0, hash);
        second = text.substr(hash + 1);
    }
}

namespace {

bool IsAsciiAlnum(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

bool IsHexDigit(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// Letters, digits and "-" in labels of 1 to 63 characters joined by "."; a dotted IPv4 address is
// one too. One trailing "." (the root) is allowed.
bool IsHostName(std::wstring name)
{
    // Only one trailing dot is dropped, so "host.." keeps an empty last label and fails.
    if (!name.empty() && name.back() == L'.') name.pop_back();
    // 253 characters is the longest name without its trailing dot.
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = name.find(L'.', start);
        if (end == std::wstring::npos) end = name.size();
        const std::size_t length = end - start;
        // An empty label refuses a leading dot and "..".
        if (length == 0 || length > 63) return false;
        if (name[start] == L'-' || name[end - 1] == L'-') return false;
        for (std::size_t i = start; i < end; ++i)
            if (!IsAsciiAlnum(name[i]) && name[i] != L'-') return false;
        if (end == name.size()) return true;
        start = end + 1;
    }
}

// The IPv6 text between the brackets: groups of up to four hex digits separated by ":", at most
// one "::", an optional dotted IPv4 tail.
bool IsIpv6(const std::wstring& text)
{
    // "::" is the shortest text accepted and 45 characters the longest.
    if (text.size() < 2 || text.size() > 45) return false;
    const std::size_t gap = text.find(L"::");
    // The second search starts one character after the first "::", so ":::" counts as two and
    // fails.
    if (gap != std::wstring::npos && text.find(L"::", gap + 1) != std::wstring::npos) return false;
    int groups = 0;
    bool ipv4Tail = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == L':') {
            if (i == gap) {
                i += 2;
                continue;
            }
            // This is a single ":" at either end, as in ":1:2:3:4:5:6:7:8".
            if (i == 0 || i + 1 == text.size()) return false; // a lone ":" at either end
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && text[end] != L':') ++end;
        const std::wstring group = text.substr(i, end - i);
        // Only the last group may be a dotted IPv4 tail, which stands for two 16-bit groups.
        if (end == text.size() && group.find(L'.') != std::wstring::npos) {
            int parts = 0;
            std::size_t p = 0;
            while (p <= group.size()) {
                std::size_t q = group.find(L'.', p);
                if (q == std::wstring::npos) q = group.size();
                // Each IPv4 part has one to three digits and no more than 255.
                if (q == p || q - p > 3) return false;
                int value = 0;
                for (std::size_t k = p; k < q; ++k) {
                    if (group[k] < L'0' || group[k] > L'9') return false;
                    value = value * 10 + (group[k] - L'0');
                }
                if (value > 255) return false;
                ++parts;
                p = q + 1;
            }
            if (parts != 4) return false;
            ipv4Tail = true;
        } else {
            if (group.empty() || group.size() > 4) return false;
            for (wchar_t c : group)
                if (!IsHexDigit(c)) return false;
            ++groups;
        }
        i = end;
    }
    const int units = groups + (ipv4Tail ? 2 : 0);
    return gap == std::wstring::npos ? units == 8 : units < 8;
}

} // namespace

int CheckServerAddress(const std::wstring& typed, std::wstring& address)
{
    std::size_t first = 0, last = typed.size();
    while (first < last && std::iswspace(static_cast<wint_t>(typed[first]))) ++first;
    while (last > first && std::iswspace(static_cast<wint_t>(typed[last - 1]))) --last;
    address = typed.substr(first, last - first);
    if (address.empty()) return kTextInputServer;
    if (address.front() == L'[') {
        // "[]" and a "[" without a closing "]" fail before the IPv6 check.
        if (address.size() < 3 || address.back() != L']') return kTextBadServer;
        return IsIpv6(address.substr(1, address.size() - 2)) ? 0 : kTextBadServer;
    }
    // Only letters, digits, "-" and "." pass, so a port after ":", a path after "/", "#", "|" or
    // "@" all give kTextBadServer.
    return IsHostName(address) ? 0 : kTextBadServer;
}

} // namespace forms
