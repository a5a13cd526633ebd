#pragma once
// The enrolment dialog's server list without the windowing library: the entries a search result
// gives, the one preselected by the saved pair of servers, the servers an entry yields, and the
// check of an address the user types.

#include <optional>
#include <string>
#include <vector>

namespace forms {

// Text numbers of the enrolment and custom-server dialogs.
inline constexpr int kTextCustomize = 310;
inline constexpr int kTextInputServer = 311;
inline constexpr int kTextBadServer = 313;

struct ServerEntry {
    std::wstring text;
    // "name#address" of a found server, or the typed address (UTF-8); none for "Customize".
    std::optional<std::string> data;
};

struct ServerListModel {
    std::vector<ServerEntry> entries; // index 0 is "Customize"
    int selected = 0;
};

// The servers stored for the last account, when there is a last account and at least one of its
// two servers is stored.
struct SavedServers {
    std::wstring first, second;
};
std::optional<SavedServers> LoadSavedServers();

// The list of one search: "Customize" (customizeText) first, then one entry per non-empty
// "|"-separated token of result, "name (address)", or the address alone for a server without a
// name. The selection: the last entry whose name and address equal the saved pair exactly, else the
// first server, else "Customize".
ServerListModel BuildServerList(const std::string& result, const std::optional<SavedServers>& saved,
                                const std::wstring& customizeText);

// An entry for an address typed by the user.
ServerEntry TypedServerEntry(const std::wstring& address);

// The two servers an entry's data yields: split at the first "#"; without "#" the whole text is the
// first server and the second is empty.
void SplitServerData(const std::string& data, std::wstring& first, std::wstring& second);

// The typed address without surrounding white space, in `address`. 0 when it is a host name, a
// dotted IPv4 address or an IPv6 address in brackets; kTextInputServer when nothing remains;
// kTextBadServer for anything else (a port, a path, "#", "|", "@", white space or control
// characters inside), since the address becomes the host of the request's URL and a "#" would
// split it into two servers.
int CheckServerAddress(const std::wstring& typed, std::wstring& address);

} // namespace forms
