// The messages between the mount manager and the drive helper: every field survives the trip (also
// names no UTF-8 could carry), malformed packets are refused by the decoder, and the helper itself
// refuses to run without its socket or when sent malformed or out-of-order messages.

#include "drive/host/DriveProtocol.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/HelperProcess.h"

using namespace tarvel::drivehost;
using namespace std::chrono_literals;
namespace proc = tarvel::platform;

namespace {

Message Decoded(const Packet& packet)
{
    Message m;
    std::string error;
    EXPECT_TRUE(DecodeMessage(packet, m, error)) << error;
    return m;
}

TEST(DriveProtocolTest, EveryFieldRoundTrips)
{
    MappingDiskPara para;
    para.fileSuffix = L".QUORV";
    para.nameSuffix = L"@TV";
    para.volumeLabel = L"Tärvel \u6587\u4ef6 \U0001F512";
    para.personalLevel = 7;
    para.hiddenNames = {L"desktop.ini", L"\u00e9t\u00e9"};
    para.accessLogDbPath = "/tmp/d\xc3\xa9j\xc3\xa0/_ZQPARecord.db";
    para.debugLog = true;
    // A lone surrogate has no UTF-8 form; the manager may still hold one from a profile.
    const std::wstring mountPoint = L"/mnt/\u00fc\xD800x";
    Message p = Decoded(EncodeParameters(mountPoint, para));
    EXPECT_EQ(p.type, MessageType::Parameters);
    EXPECT_EQ(p.mountPoint, mountPoint);
    EXPECT_EQ(p.para.fileSuffix, para.fileSuffix);
    EXPECT_EQ(p.para.nameSuffix, para.nameSuffix);
    EXPECT_EQ(p.para.volumeLabel, para.volumeLabel);
    EXPECT_EQ(p.para.personalLevel, 7);
    EXPECT_EQ(p.para.hiddenNames, para.hiddenNames);
    EXPECT_EQ(p.para.accessLogDbPath, para.accessLogDbPath);
    EXPECT_TRUE(p.para.debugLog);

    const LevelKeyMap keys = {{0, {'a'}}, {3, {'k', '3', '='}}, {255, std::vector<char>(44, 'P')}};
    Message k = Decoded(EncodeLevelKeys(0xA1B2C3D4u, keys));
    EXPECT_EQ(k.type, MessageType::LevelKeys);
    EXPECT_EQ(k.sequence, 0xA1B2C3D4u);
    EXPECT_EQ(k.levelKeys, keys);

    SafeboxData box;
    box.realPath = L"/srv/B\u00f6xes/\xDFFF";
    box.name = L"\u30c1\u30fc\u30e0";
    box.encryptNames = true;
    box.readOnly = true;
    for (unsigned i = 0; i < kNameKeySize; ++i) box.nameKey[i] = static_cast<unsigned char>(255 - i);
    box.level = 255;
    Message b = Decoded(EncodeBox(box));
    EXPECT_EQ(b.type, MessageType::Box);
    EXPECT_EQ(b.box.realPath, box.realPath);
    EXPECT_EQ(b.box.name, box.name);
    EXPECT_TRUE(b.box.encryptNames);
    EXPECT_TRUE(b.box.readOnly);
    EXPECT_EQ(std::vector<unsigned char>(b.box.nameKey, b.box.nameKey + kNameKeySize),
              std::vector<unsigned char>(box.nameKey, box.nameKey + kNameKeySize));
    EXPECT_EQ(b.box.level, 255);

    Message e = Decoded(EncodeEnded(-5, "ended: \xe2\x9c\x93"));
    EXPECT_EQ(e.type, MessageType::Ended);
    EXPECT_EQ(e.result, -5);
    EXPECT_EQ(e.why, "ended: \xe2\x9c\x93");
    EXPECT_EQ(Decoded(EncodeKeysTaken(9)).sequence, 9u);
    EXPECT_EQ(Decoded(EncodeMount()).type, MessageType::Mount);
    EXPECT_EQ(Decoded(EncodeUnmount()).type, MessageType::Unmount);
    EXPECT_EQ(Decoded(EncodeMounted()).type, MessageType::Mounted);
}

Packet WithByte(Packet p, std::size_t at, unsigned char value)
{
    p.at(at) = value;
    return p;
}

Packet Cut(Packet p, std::size_t by)
{
    p.resize(p.size() - by);
    return p;
}

Packet Append(Packet p, std::vector<unsigned char> extra)
{
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
}

// Parameters with an empty mount point: the bytes after the type are laid out by hand below.
Packet SmallParameters()
{
    MappingDiskPara para;
    return EncodeParameters(L"", para);
}

TEST(DriveProtocolTest, MalformedPacketsAreRefused)
{
    SafeboxData box;
    box.name = L"B";
    box.realPath = L"/b";
    const Packet boxPacket = EncodeBox(box);
    // Parameters: type, then the mount point's count (4 bytes) at 1.
    const Packet params = SmallParameters();
    // Level keys: type, sequence at 1, count at 5, first level at 9, first text's count at 13.
    const Packet keys = EncodeLevelKeys(1, {{3, {'x'}}});
    const struct {
        const char* what;
        Packet packet;
    } cases[] = {
        {"empty", {}},
        {"unknown type", {'Z'}},
        {"one byte short", Cut(boxPacket, 1)},
        {"a byte too many", Append(EncodeMount(), {0})},
        {"a byte too many after the fields", Append(EncodeEnded(0, "x"), {0})},
        {"text count beyond the end", WithByte(params, 4, 0x7F)},
        {"wide unit no code point",
         [&] {
             Packet p = params;
             p[1] = 1; // one unit, 0x110000
             p.insert(p.begin() + 5, {0x00, 0x00, 0x11, 0x00});
             return p;
         }()},
        {"flag of 2", WithByte(boxPacket, boxPacket.size() - 4 - 4 - kNameKeySize - 2, 2)},
        {"name key of 31 bytes",
         [&] {
             Packet p = boxPacket;
             const std::size_t countAt = p.size() - 4 - kNameKeySize - 4;
             p[countAt] = 31;
             p.erase(p.begin() + static_cast<long>(countAt + 4));
             return p;
         }()},
        {"level 256", WithByte(WithByte(keys, 9, 0), 10, 1)},
        {"negative level", WithByte(keys, 12, 0x80)},
        {"level listed twice",
         [&] {
             Packet p = keys;
             p[5] = 2; // two entries, the second a copy of the first
             p.insert(p.end(), keys.begin() + 9, keys.end());
             return p;
         }()},
        {"huge key count", WithByte(keys, 8, 0x40)},
    };
    for (const auto& c : cases) {
        Message m;
        std::string error;
        EXPECT_FALSE(DecodeMessage(c.packet, m, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

// The helper started as the mount manager starts it, with a socket to talk to.
struct StartedHelper {
    proc::HelperProcess helper;
    StartedHelper()
    {
        std::string error;
        if (!proc::StartHelper(TARVEL_DRIVE_HELPER_PATH, {"tarvel-drive"}, helper, error))
            ADD_FAILURE() << error;
    }
    ~StartedHelper()
    {
        proc::CloseDescriptor(helper.socket);
        if (helper.pid > 0 && !proc::WaitForProcess(helper.pid, 30s)) {
            proc::SignalProcess(helper.pid, 9);
            proc::WaitForProcess(helper.pid, 30s);
        }
    }
    void Send(const Packet& p) { proc::SendPacket(helper.socket, p.data(), p.size()); }
    // The helper's exit status once it ended (the socket stays open: it must end by itself).
    std::optional<int> Status()
    {
        auto status = proc::WaitForProcess(helper.pid, 30s);
        if (status) helper.pid = -1;
        return status;
    }
    // Its last words: the Ended message's reason, empty when it sent none.
    std::string EndReason()
    {
        Packet packet;
        std::string why;
        while (proc::ReceivePacket(helper.socket, packet, kMaxMessageSize) == proc::PacketResult::Message) {
            Message m;
            std::string error;
            if (DecodeMessage(packet, m, error) && m.type == MessageType::Ended) why = m.why;
        }
        return why;
    }
};

TEST(DriveHelperProcessTest, RefusesMalformedAndOutOfOrderMessages)
{
    MappingDiskPara para;
    SafeboxData box;
    box.name = L"B";
    box.realPath = L"/nonexistent";
    const Packet params = EncodeParameters(L"/nonexistent/mnt", para);
    const Packet keys = EncodeLevelKeys(0, {});
    const struct {
        const char* what;
        std::vector<Packet> packets;
    } cases[] = {
        {"garbage", {{'Z', 1, 2, 3}}},
        {"truncated parameters", {Cut(params, 1)}},
        {"a box first", {EncodeBox(box)}},
        {"mount first", {EncodeMount()}},
        {"mount without keys", {params, EncodeMount()}},
        {"parameters twice", {params, params}},
        {"a helper's own message", {params, keys, EncodeMounted()}},
        {"too large", {Packet(kMaxMessageSize + 1, 'B')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartedHelper h;
        for (const auto& p : c.packets) h.Send(p);
        const auto status = h.Status();
        ASSERT_TRUE(status.has_value()) << "the helper did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << proc::DescribeWaitStatus(*status);
        EXPECT_NE(h.EndReason().find("refused"), std::string::npos);
    }
}

TEST(DriveHelperProcessTest, EndsQuietlyWhenTheManagerGoesOrUnmountsBeforeTheMount)
{
    {
        StartedHelper h; // the manager's end closes before anything was sent
        proc::CloseDescriptor(h.helper.socket);
        h.helper.socket = -1;
        const auto status = h.Status();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << proc::DescribeWaitStatus(*status);
    }
    {
        StartedHelper h;
        h.Send(EncodeUnmount());
        const auto status = h.Status();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << proc::DescribeWaitStatus(*status);
        EXPECT_EQ(h.EndReason(), "unmounted before the volume was mounted");
    }
    {
        StartedHelper h; // SIGTERM while it waits for its setup
        proc::SignalProcess(h.helper.pid, SIGTERM);
        const auto status = h.Status();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << proc::DescribeWaitStatus(*status);
    }
}

TEST(DriveHelperProcessTest, RunByHandItRefusesToStart)
{
    // Without its socket as descriptor 3 (as a shell would start it) it explains and exits 2.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(3);
        ::execl(TARVEL_DRIVE_HELPER_PATH, "tarvel-drive", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto status = proc::WaitForProcess(pid, 30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << proc::DescribeWaitStatus(*status);
}

} // namespace
