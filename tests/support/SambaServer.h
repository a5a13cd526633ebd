#pragma once
// A real smbd for tests, on 127.0.0.1 and a port of its own, with its configuration, password
// database, locks, state and logs in a temporary folder: nothing of the machine's Samba set-up is
// read or changed and no NetBIOS or multicast traffic leaves it. It runs in a PID namespace of its
// own (unshare --kill-child), so the helpers smbd spawns die with it; the object kills it when it
// goes, and the kernel does when the test process dies first.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace tarvel::test {

class SambaServer {
public:
    // Shares by name, each a folder under the server's temporary folder, writable, every file
    // owned by root. The user "nobody" gets `password`. Throws std::runtime_error (with the log)
    // when the server does not come up within the limit.
    explicit SambaServer(const std::vector<std::string>& shares, const std::string& password = "Secret-1",
                         std::chrono::milliseconds limit = std::chrono::seconds(60));
    ~SambaServer();
    SambaServer(const SambaServer&) = delete;
    SambaServer& operator=(const SambaServer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // The folder that holds a share's files.
    std::filesystem::path ShareFolder(const std::string& share) const;
    const std::filesystem::path& configFile() const { return config_; }
    std::string Log() const;
    // Lists the shares with smbclient (a generous time-out of its own) and returns its output. The
    // first list starts smbd's RPC helpers, which under load may take longer than a client under
    // test waits; a test that lists shares calls this first.
    std::string ListSharesWithSmbclient();

private:
    bool Start(std::chrono::milliseconds limit);

    TempDir dir_{"tarvel-smbd"};
    std::filesystem::path config_;
    std::vector<std::string> shares_;
    std::string user_ = "nobody";
    std::string password_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> smbd_;
};

} // namespace tarvel::test
