#pragma once
// The agent's side against the real Kestrand: the service runs on a temporary socket and registry
// folder, the installation folder it writes error logs into is a temporary one, and the agent's
// pipe client talks to it through a relay that keeps a copy of every request, so a test can check
// what went over the wire as well as what the service made of it.

#include "Common/pipeclient/PipeMessage.h"
#include "agent/core/ErrorLog.h"
#include "platform/pipe/PipeSocket.h"
#include "tests/support/Bytes.h"
#include "tests/support/Files.h"
#include "tests/support/KestrandProcess.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvel::test {

// Listens at `path`, hands every request on to the socket at `target` and its reply back, and keeps
// every request it received (also those it could not hand on: the client then gets no reply).
class PipeRecorder {
public:
    PipeRecorder(const std::string& path, std::string target);
    ~PipeRecorder();
    PipeRecorder(const PipeRecorder&) = delete;
    PipeRecorder& operator=(const PipeRecorder&) = delete;

    std::vector<pipe::PipeMessage> Requests() const;
    void Clear();

private:
    void Run();

    std::string target_;
    std::unique_ptr<platform::PipeListener> listener_;
    platform::CancelEvent stop_;
    mutable std::mutex mutex_;
    std::vector<pipe::PipeMessage> requests_;
    std::thread thread_;
};

// The registry text of a function-1 request ("key|name|type|data").
std::string RegText(const pipe::PipeMessage& request);
// The path (and, for function 3, the text) of a request of functions 2 to 4, as UTF-8.
std::string PayloadPath(const pipe::PipeMessage& request);
std::u16string PayloadText(const pipe::PipeMessage& request);

// Direct access to the registry folder, standing in for what the product's set-up writes and for
// reading back what the service wrote. `key` is below HKEY_LOCAL_MACHINE.
void RegPutString(const std::string& key, const std::string& name, const std::string& value);
std::optional<std::string> RegGetString(const std::string& key, const std::string& name);
std::optional<unsigned> RegGetDword(const std::string& key, const std::string& name);

class AgentServiceTest : public ::testing::Test {
protected:
    TempDir dir{"agent"};
    std::filesystem::path install = dir / "opt" / "tarvel";
    std::filesystem::path errLogs = install / "errLogs";
    KestrandProcess service{KESTRAND_PATH, dir.path()};
    ScopedEnv relayEnv{"TARVEL_PIPE_PATH", (dir / "relay").string()};
    std::unique_ptr<PipeRecorder> wire;
    ErrorLogTarget previousTarget;

    // The installation folder is named by the uninstaller's path, as the product's set-up stores it.
    void SetUp() override;
    void TearDown() override;

    // The service's error-log lines in the file of that name: the text after each time stamp.
    std::vector<std::u16string> LogLines(const std::string& fileName);
    // All lines of all files in errLogs.
    std::vector<std::u16string> AllLogLines();
};

} // namespace tarvel::test
