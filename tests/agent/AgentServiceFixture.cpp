/*
 * Test support for agent tests that run against a real service process. PipeRecorder runs a thread
 * that accepts one request per connection, keeps a copy of it, forwards it to the service's socket
 * and passes any reply back. The payload helpers read the fields of recorded requests, and the
 * registry helpers read and write values below HKEY_LOCAL_MACHINE. The fixture's SetUp prepares
 * the install folder and its uninstall string, starts the service, puts the relay in front of it
 * and redirects the error log. TearDown undoes the redirection and the relay.
 */
#include "tests/agent/AgentServiceFixture.h"

#include "platform/registry/WinRegistryKey.h"

#include <Poco/Exception.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace tarvel::test {

namespace fs = std::filesystem;
using namespace tarvel::pipe;
using tarvel::platform::WinRegistryKey;

// The listener exists before the thread starts because Run uses it; if listening fails, the
// constructor throws and no thread is started.
PipeRecorder::PipeRecorder(const std::string& path, std::string target) : target_(std::move(target))
{
    listener_ = platform::PipeListener::Create(path);
    if (!listener_) throw std::runtime_error("cannot listen at " + path);
    thread_ = std::thread([this] { Run(); });
}

// Setting stop_ ends Run's loop, and every wait in Run is given &stop_; Accept waits at most 100
// ms per round before the flag is checked again.
PipeRecorder::~PipeRecorder()
{
    stop_.Set();
    thread_.join();
}

// Serves one request per connection. The request is recorded before it is forwarded, so a request
// the service never answers still shows up in Requests(). The client gets back only the n bytes
// the service actually sent.
void PipeRecorder::Run()
{
    while (!stop_.IsSet()) {
        auto client = listener_->Accept(100, &stop_);
        if (!client.Valid()) continue;
        PipeMessage request;
        request.Clear();
        if (client.Receive(request.bytes, sizeof request.bytes, 3000, &stop_) <= 0) continue;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        auto service = platform::PipeConnect(target_);
        if (!service.Valid() || !service.Send(request.bytes, sizeof request.bytes, 3000, &stop_)) continue;
        PipeMessage reply;
        reply.Clear();
        const long n = service.Receive(reply.bytes, sizeof reply.bytes, 10000, &stop_);
        if (n > 0) client.Send(reply.bytes, static_cast<std::size_t>(n), 3000, &stop_);
    }
}

// Returns a copy taken under the lock, so the caller can go through it while the thread keeps
// appending.
std::vector<PipeMessage> PipeRecorder::Requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void PipeRecorder::Clear()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::string RegText(const PipeMessage& request)
{
    const auto* p = reinterpret_cast<const char*>(request.Payload());
    // Read as a NUL-terminated string capped at kPipePayloadSize, so a payload without a NUL gives
    // at most that many characters.
    return std::string(p, strnlen(p, kPipePayloadSize));
}

namespace {

// Pairs bytes as little-endian UTF-16 units and drops an odd last byte, e.g. three bytes 41 00 42
// give one unit, 0x0041.
std::u16string Utf16At(const unsigned char* p, std::size_t bytes)
{
    std::u16string out;
    for (std::size_t i = 0; i + 1 < bytes; i += 2)
        out.push_back(static_cast<char16_t>(p[i] | (p[i + 1] << 8)));
    return out;
}

} // namespace

std::string PayloadPath(const PipeMessage& request)
{
    // The first two bytes give the path's length in bytes, and the path follows them; units at or
    // above 0x80 become '?'.
    const std::u16string path = Utf16At(request.Payload() + 2, GetU16(request.Payload()));
    std::string out;
    for (char16_t c : path) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

std::u16string PayloadText(const PipeMessage& request)
{
    const std::size_t pathBytes = GetU16(request.Payload());
    // The text's own two-byte length follows the path, e.g. a 10-byte path puts the length at
    // offset 12 and the text at 14.
    const unsigned char* text = request.Payload() + 2 + pathBytes;
    return Utf16At(text + 2, GetU16(text));
}

void RegPutString(const std::string& key, const std::string& name, const std::string& value)
{
    WinRegistryKey("HKEY_LOCAL_MACHINE\\" + key, false).setString(name, value);
}

std::optional<std::string> RegGetString(const std::string& key, const std::string& name)
{
    // A missing key or any other Poco exception and a value of the wrong type all give nullopt
    // alike; RegPutString, by contrast, lets errors through.
    try {
        WinRegistryKey k("HKEY_LOCAL_MACHINE\\" + key, true);
        if (k.type(name) != WinRegistryKey::REGT_STRING) return std::nullopt;
        return k.getString(name);
    } catch (const Poco::Exception&) {
        return std::nullopt;
    }
}

std::optional<unsigned> RegGetDword(const std::string& key, const std::string& name)
{
    try {
        WinRegistryKey k("HKEY_LOCAL_MACHINE\\" + key, true);
        if (k.type(name) != WinRegistryKey::REGT_DWORD) return std::nullopt;
        return static_cast<unsigned>(k.getInt(name));
    } catch (const Poco::Exception&) {
        return std::nullopt;
    }
}

void AgentServiceTest::SetUp()
{
    // The test body is skipped unless the process runs as root.
    if (geteuid() != 0) GTEST_SKIP() << "the service runs only as root";
    fs::create_directories(install);
    // Written before the service starts, since the service finds the install folder through this
    // uninstall string.
    RegPutString("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarvel", "UninstallString",
                 (install / "uninstall").string());
    ASSERT_TRUE(service.Start());
    // Made after Start because the relay needs the service's socket path; the agent reaches it
    // through relayEnv.
    wire = std::make_unique<PipeRecorder>((dir / "relay").string(), service.SocketPath().string());
    previousTarget = SetErrorLogTarget({errLogs.wstring(), {}});
}

void AgentServiceTest::TearDown()
{
    // Restores the log target first, then destroys the relay, which stops and joins its thread.
    SetErrorLogTarget(previousTarget);
    wire.reset();
}

std::vector<std::u16string> AgentServiceTest::LogLines(const std::string& fileName)
{
    // The file is read as UTF-16LE, a leading BOM is dropped, and it is split at CRLF; a last line
    // without CRLF is not returned. Only the text after the first "]:\t" is kept, e.g.
    // "[stamp]:\tdisk full" gives "disk full"; a line without it is kept whole.
    const std::string bytes = ReadFileBytes(errLogs / fileName);
    std::u16string text = Utf16At(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
    std::vector<std::u16string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(u"\r\n", start)) != std::u16string::npos; start = end + 2) {
        std::u16string line = text.substr(start, end - start);
        const std::size_t tab = line.find(u"]:\t");
        lines.push_back(tab == std::u16string::npos ? line : line.substr(tab + 3));
    }
    return lines;
}

std::vector<std::u16string> AgentServiceTest::AllLogLines()
{
    std::vector<std::u16string> all;
    // A missing folder gives no lines; the files are sorted by path so their lines come in a
    // stable order.
    if (!fs::exists(errLogs)) return all;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(errLogs)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        auto lines = LogLines(file.filename().string());
        all.insert(all.end(), lines.begin(), lines.end());
    }
    return all;
}

} // namespace tarvel::test
