#pragma once
// Network shares of SMB servers, shown as one folder tree: <share mount>/<server>/<share>/<path>.
// The tree is a FUSE mount served by a helper program of its own (tarvel-netshare) over
// libsmbclient, never by the calling process: the drive makes requests to this mount, and a process
// that makes requests to a FUSE mount it serves itself cannot end cleanly when it dies mid-request.
// The helper gets credentials only over a socket pair, keeps them in memory only and ends when that
// socket closes. See docs/netshare.md.

#include <mutex>
#include <string>
#include <vector>

#include "platform/win/Win32Types.h"

namespace tarvel::platform::netshare {

// Win32 codes the share calls answer besides 0 and those of Win32Types.h.
constexpr DWORD kErrorBadNetPath = 53;         // the server does not answer or is not known
constexpr DWORD kErrorUnexpectedNetwork = 59;  // anything the other codes do not name
constexpr DWORD kErrorBadNetName = 67;         // the server has no such share
constexpr DWORD kErrorInvalidParameter = 87;   // the text names no server
constexpr DWORD kErrorLogonFailure = 1326;     // the server refused the user or password
constexpr DWORD kErrorNotConnected = 2250;     // no connection to that server
constexpr DWORD kErrorOpenFiles = 2401;        // files of that server are open and the cancel is not forced

// "\\server", "\\server\share", "server/share" and the like: the server, and the share when one is
// named. False for an empty server, a share or server that is "." or "..", a control character, a
// ':' or more than two names.
bool ParseHostText(const std::string& text, std::string& server, std::string& share);

// "DOMAIN\user" → domain and user; a plain name leaves the domain empty.
void SplitUserText(const std::string& text, std::string& domain, std::string& user);

// The mount's folder for a UNC path: "\\server\share\dir/x\" → <mountFolder>/server/share/dir/x/.
// Both separators are taken; a trailing one is kept. False for an empty server or share, an empty,
// "." or ".." component, or a control character.
bool ResolveUncPath(const std::string& mountFolder, const std::string& unc, std::string& out);

// The errno of a failed libsmbclient call, as the Win32 code of a connection attempt.
// `shareNamed` tells whether the attempt opened a named share (ENOENT then means no such share).
DWORD ConnectErrorCode(int error, bool shareNamed);

// Messages on the helper's socket (SOCK_SEQPACKET: one message per send): NUL-separated fields.
std::string PackFields(const std::vector<std::string>& fields);
std::vector<std::string> UnpackFields(const char* data, std::size_t length);
// Overwrites the bytes of a string that held a secret before it is freed.
void WipeString(std::string& text);

// The share mount of one process: the helper is started at the first connection and stopped when
// the last server is cancelled and when the object goes; its mount goes with it. Thread-safe.
class ShareMount {
public:
    // `helper`: the tarvel-netshare program; `mountFolder`: an empty folder (made when missing).
    ShareMount(std::string helper, std::string mountFolder);
    ~ShareMount();
    ShareMount(const ShareMount&) = delete;
    ShareMount& operator=(const ShareMount&) = delete;

    // Connects a server with the credentials ("DOMAIN\user" taken) and checks them at once by
    // opening the named share, or else by listing the server's shares. 0 or a Win32 code.
    DWORD Connect(const std::string& host, const std::string& user, const std::string& password);
    // Forgets the server's credentials and drops its connections. With `force`, files of that
    // server still open fail from then on; without it, open files make it fail with
    // kErrorOpenFiles. kErrorNotConnected for a server that is not connected.
    DWORD Cancel(const std::string& host, bool force);
    // Cancels every server and stops the helper.
    void Stop();

    bool Resolve(const std::string& unc, std::string& out) const { return ResolveUncPath(folder_, unc, out); }
    const std::string& folder() const { return folder_; }
    // Whether the helper is running (and so the mount is there).
    bool Running() const;
    int helperPid() const;

private:
    bool StartLocked(DWORD& error);
    void StopLocked();
    bool RequestLocked(const std::vector<std::string>& fields, std::string& reply);
    // One request that changes the connections: the helper's code, or kErrorUnexpectedNetwork (and the
    // helper stopped) when it could not be asked.
    DWORD CommandLocked(const std::vector<std::string>& fields);

    mutable std::mutex mutex_;
    std::string helper_;
    std::string folder_;
    int pid_ = -1;
    int socket_ = -1;
    int connected_ = 0; // servers the helper holds
};

} // namespace tarvel::platform::netshare
