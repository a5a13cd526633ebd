#include "Common/pipeclient/ServiceLib.h"

#include "platform/pipe/PipeSocket.h"
#include "platform/win/DebugOutput.h"
#include "tests/support/Bytes.h"
#include "tests/support/TempDir.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace tarvel::pipe;
using namespace tarvel::platform;
using tarvel::test::Bytes;
using tarvel::test::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

// A stand-in for the service on a temporary socket: records every request and answers through
// `respond`, which returns the reply bytes to send (any length, or none to hang up).
class FakeService {
public:
    using Responder = std::function<Bytes(const PipeMessage&)>;

    explicit FakeService(Responder respond) : respond_(std::move(respond))
    {
        setenv("TARVEL_PIPE_PATH", path_.c_str(), 1);
        listener_ = PipeListener::Create(path_);
        if (!listener_) throw std::runtime_error("no listener");
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeService()
    {
        stop_.Set();
        thread_.join();
    }

    std::vector<PipeMessage> Requests()
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    static Bytes Reply(const PipeMessage& request, std::int32_t result)
    {
        PipeMessage reply;
        reply.Clear();
        reply.SetFunction(request.Function());
        reply.SetResult(result);
        return Bytes(reply.bytes, reply.bytes + sizeof reply.bytes);
    }

private:
    void Serve()
    {
        for (;;) {
            PipeConnection c = listener_->Accept(-1, &stop_);
            if (!c.Valid()) return;
            PipeMessage request;
            request.Clear();
            if (c.Receive(request.bytes, sizeof request.bytes, 2000, &stop_) <= 0) continue;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            Bytes reply = respond_(request);
            if (!reply.empty()) c.Send(reply.data(), reply.size(), 2000, &stop_);
        }
    }

    TempDir dir_{"pipeclient"};
    std::string path_ = (dir_ / "KestrandPipe").string();
    Responder respond_;
    std::unique_ptr<PipeListener> listener_;
    CancelEvent stop_;
    std::mutex mutex_;
    std::vector<PipeMessage> requests_;
    std::thread thread_;
};

FakeService::Responder Answer(std::int32_t result)
{
    return [result](const PipeMessage& r) { return FakeService::Reply(r, result); };
}

// Captures the trace lines written while it lives.
struct TraceCapture {
    std::mutex mutex;
    std::string text;
    ScopedTraceSink sink{[this](std::string_view t) {
        std::lock_guard lock(mutex);
        text += t;
    }};
};

std::string PayloadText(const PipeMessage& m)
{
    return std::string(reinterpret_cast<const char*>(m.Payload()));
}

Bytes PayloadBytes(const PipeMessage& m, std::size_t n)
{
    return Bytes(m.Payload(), m.Payload() + n);
}

} // namespace

TEST(PipeClient, WithoutServiceEveryRequestGivesFourAfterThreeTries)
{
    TempDir dir("pipeclient");
    setenv("TARVEL_PIPE_PATH", (dir / "nobody").c_str(), 1);
    TraceCapture trace;
    auto start = Clock::now();
    EXPECT_EQ(KRD_CleanErrorLog(), PipeResultUnreachable);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(ms, 950); // two pauses of 500 ms
    EXPECT_LT(ms, 2500);
    // One trace per failed open, none for the final result.
    EXPECT_EQ(trace.text, "[Tarvel][ERROR] ServiceLib(27), SendPipeMessage, 2\n"
                          "[Tarvel][ERROR] ServiceLib(27), SendPipeMessage, 2\n"
                          "[Tarvel][ERROR] ServiceLib(27), SendPipeMessage, 2\n");
}

TEST(PipeClient, ServiceResultIsPassedBackAndTraced)
{
    FakeService service(Answer(PipeResultFailed));
    TraceCapture trace;
    EXPECT_EQ(KRD_RegWriteStringA("Software\\Holmvard\\Tarvel", "LastAccount", "bob"), 1);
    EXPECT_EQ(trace.text, "[Tarvel][ERROR] ServiceLib(108), KRD_RegWriteStringA, 1\n");
    ASSERT_EQ(service.Requests().size(), 1u) << "a reply, even a failing one, is not retried";
}

TEST(PipeClient, RequestsAreLaidOutByteForByte)
{
    FakeService service(Answer(PipeResultDone));
    const unsigned char ini[] = {'[', '.', 'S', ']', '\r', '\n'};
    EXPECT_EQ(KRD_RegWriteStringA("Software\\Holmvard\\Tarvel", "DriveLetter", "a|b"), 0);
    EXPECT_EQ(KRD_RegWriteValueA("Software\\Holmvard\\Tarvel", "UserState", -1), 0);
    EXPECT_EQ(KRD_FileWriteData(L"/t/desktop.ini", ini, sizeof ini), 0);
    EXPECT_EQ(KRD_FileAppendStringW(L"/l/e.log", L"hi"), 0);
    // A character outside the BMP is a surrogate pair: four bytes of the path.
    EXPECT_EQ(KRD_CreateFolder(L"/x\U0001F600"), 0);
    EXPECT_EQ(KRD_CleanErrorLog(), 0);

    auto r = service.Requests();
    ASSERT_EQ(r.size(), 6u);
    for (std::size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].Function(), i < 2 ? 1 : i - 0);
        EXPECT_EQ(tarvel::test::ToHex(r[i].bytes + 1, 7), "00000000000000");
    }
    EXPECT_EQ(PayloadText(r[0]), "Software\\Holmvard\\Tarvel|DriveLetter|0|a|b");
    EXPECT_EQ(PayloadText(r[1]), "Software\\Holmvard\\Tarvel|UserState|1|-1");
    EXPECT_EQ(tarvel::test::ToHex(PayloadBytes(r[2], 2 + 28 + 2 + 6 + 1)),
              "1c00"
              "2f0074002f006400650073006b0074006f0070002e0069006e006900"
              "0600"
              "5b2e535d0d0a"
              "00");
    EXPECT_EQ(tarvel::test::ToHex(PayloadBytes(r[3], 2 + 16 + 2 + 4 + 1)), "1000"
                                                                           "2f006c002f0065002e006c006f006700"
                                                                           "0400"
                                                                           "68006900"
                                                                           "00");
    EXPECT_EQ(tarvel::test::ToHex(PayloadBytes(r[4], 2 + 8 + 1)), "0800"
                                                                  "2f0078003dd800de"
                                                                  "00");
    EXPECT_EQ(tarvel::test::ToHex(PayloadBytes(r[5], 4)), "00000000");
    for (const auto& m : r) {
        // Nothing after the payload's own bytes: the rest of the message stays zero.
        std::size_t used = m.Function() == 1 ? PayloadText(m).size() : 64;
        for (std::size_t i = used; i < kPipePayloadSize; ++i) ASSERT_EQ(m.Payload()[i], 0) << i;
    }
}

TEST(PipeClient, LimitsRefuseWithoutSending)
{
    FakeService service(Answer(PipeResultDone));
    TraceCapture trace;
    std::vector<unsigned char> data(1001, 'd');
    const wchar_t* path10 = L"/a/desktop"; // 10 characters: 20 bytes

    EXPECT_EQ(KRD_FileWriteData(path10, data.data(), 1000), 0);                 // 20 + 1000 = 1020
    EXPECT_EQ(KRD_FileWriteData(path10, data.data(), 1001), PipeResultRefused); // 1021

    std::wstring text(500, L't');                              // 1000 bytes
    EXPECT_EQ(KRD_FileAppendStringW(path10, text.c_str()), 0); // 1020
    EXPECT_EQ(KRD_FileAppendStringW((std::wstring(path10) + L"x").c_str(), text.c_str()),
              PipeResultRefused); // 1022
    EXPECT_EQ(KRD_FileAppendStringW(L"/\U0001F600/desktop", text.c_str()), PipeResultRefused);

    EXPECT_EQ(KRD_CreateFolder(std::wstring(511, L'f').c_str()), 0);                   // 1022
    EXPECT_EQ(KRD_CreateFolder(std::wstring(512, L'f').c_str()), PipeResultRefused);   // 1024
    EXPECT_EQ(KRD_CreateFolder((std::wstring(509, L'f') + L"\U0001F600").c_str()), 0); // 1022
    EXPECT_EQ(KRD_CreateFolder((std::wstring(510, L'f') + L"\U0001F600").c_str()), PipeResultRefused);

    // The registry text "key|name|0|text" may have 1023 bytes; the message's last byte stays zero.
    const std::string key = "Software\\Holmvard\\Tarvel"; // 24
    std::string text1023(1023 - 24 - 1 - 1 - 3, 'v');
    EXPECT_EQ(KRD_RegWriteStringA(key.c_str(), "N", text1023.c_str()), 0);
    EXPECT_EQ(KRD_RegWriteStringA(key.c_str(), "N", (text1023 + "v").c_str()), PipeResultRefused);
    EXPECT_EQ(KRD_RegWriteValueA(std::string(1017, 'k').c_str(), "N", -5), PipeResultRefused); // 1024
    EXPECT_EQ(KRD_RegWriteValueA(std::string(1016, 'k').c_str(), "N", -5), 0);                 // 1023

    // A "|" in the key or the value name would move the fields.
    EXPECT_EQ(KRD_RegWriteStringA("Software\\Holmvard|Tarvel", "N", "v"), PipeResultRefused);
    EXPECT_EQ(KRD_RegWriteValueA(key.c_str(), "a|b", 1), PipeResultRefused);

    auto r = service.Requests();
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(GetU16(r[0].Payload() + 22), 1000);
    EXPECT_EQ(PayloadText(r[4]).size(), 1023u);
    EXPECT_EQ(r[4].bytes[kPipeMessageSize - 1], 0);
    EXPECT_NE(trace.text.find("[Tarvel][ERROR] ServiceLib(180), KRD_FileWriteData\n"), std::string::npos);
    EXPECT_NE(trace.text.find("[Tarvel][ERROR] ServiceLib(232), KRD_FileAppendStringW\n"), std::string::npos);
    EXPECT_NE(trace.text.find("[Tarvel][ERROR] ServiceLib(283), KRD_CreateFolder\n"), std::string::npos);
}

TEST(PipeClient, ShortOrMissingReplyIsAFailedSend)
{
    std::atomic<int> calls{0};
    FakeService service([&](const PipeMessage& r) {
        ++calls;
        Bytes reply = FakeService::Reply(r, PipeResultDone);
        // First a reply cut short, then none at all, then a whole one.
        if (calls == 1) reply.resize(8);
        if (calls == 2) reply.clear();
        return reply;
    });
    EXPECT_EQ(KRD_CleanErrorLog(), 0);
    EXPECT_EQ(calls, 3);

    calls = 10;
    FakeService::Responder shortOnly = [](const PipeMessage& r) {
        Bytes reply = FakeService::Reply(r, PipeResultDone);
        reply.resize(1031);
        return reply;
    };
    FakeService truncating(shortOnly); // takes over the socket path
    unsigned char message[kPipeMessageSize] = {5};
    EXPECT_EQ(SendPipeMessage(message), 0);
    EXPECT_EQ(message[0], 5);
    EXPECT_EQ(KRD_CleanErrorLog(), PipeResultUnreachable);
    EXPECT_EQ(truncating.Requests().size(), 4u);
}
