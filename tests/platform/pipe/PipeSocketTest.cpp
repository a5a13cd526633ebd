/*
 * Tests a local message socket whose calls report errors through GetLastError with Win32 codes. A
 * listener made by PipeListener::Create owns a socket file at a path whose folder it creates;
 * PipeConnect reaches it, and Accept hands back a PipeConnection. Connections send and receive
 * whole messages, and each wait ends by its time-out in milliseconds or by a CancelEvent. The
 * cases cover peer credentials, message bounds, time-outs and cancels, connecting with no server,
 * replacing or refusing what already lies at the path, the file's mode and group, and a hundred
 * clients queued at once.
 */
#include "platform/pipe/PipeSocket.h"

#include "platform/win/Win32Error.h"
#include "tests/support/TempDir.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

using namespace tarvel::platform;
using tarvel::test::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds since start, used to check how long a wait lasted.
long ElapsedMs(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class PipeSocketTest : public ::testing::Test {
protected:
    TempDir dir{"pipe"};
    // The socket lies in a folder that does not exist yet, so Create must make it.
    std::string path = (dir / "run" / "KestrandPipe").string(); // the folder "run" does not exist yet
};

} // namespace

TEST_F(PipeSocketTest, OneRequestOneReplyWithPeerCredentials)
{
    auto listener = PipeListener::Create(path);
    ASSERT_TRUE(listener) << GetLastError();

    // The client runs on its own thread because Accept blocks; both directions carry 1032-byte
    // messages.
    std::thread client([&] {
        PipeConnection c = PipeConnect(path);
        ASSERT_TRUE(c.Valid());
        unsigned char request[1032];
        std::memset(request, 0x5A, sizeof request);
        ASSERT_TRUE(c.Send(request, sizeof request, 1000));
        unsigned char reply[1032] = {};
        EXPECT_EQ(c.Receive(reply, sizeof reply, 1000), 1032);
        EXPECT_EQ(reply[0], 0xA5);
        EXPECT_EQ(reply[1031], 0xA5);
    });

    PipeConnection server = listener->Accept(2000);
    ASSERT_TRUE(server.Valid());
    auto peer = server.Peer();
    ASSERT_TRUE(peer);
    // Both ends are in this process, so the peer's pid, uid and gid are the test's own.
    EXPECT_EQ(peer->pid, getpid());
    EXPECT_EQ(peer->uid, getuid());
    EXPECT_EQ(peer->gid, getgid());

    unsigned char request[1032] = {};
    EXPECT_EQ(server.Receive(request, sizeof request, 1000), 1032);
    EXPECT_EQ(request[1031], 0x5A);
    unsigned char reply[1032];
    std::memset(reply, 0xA5, sizeof reply);
    EXPECT_TRUE(server.Send(reply, sizeof reply, 1000));
    client.join();
}

TEST_F(PipeSocketTest, MessagesKeepTheirBoundsShortAndLong)
{
    auto listener = PipeListener::Create(path);
    ASSERT_TRUE(listener);
    PipeConnection client = PipeConnect(path);
    ASSERT_TRUE(client.Valid());
    PipeConnection server = listener->Accept(1000);
    ASSERT_TRUE(server.Valid());

    const char shortMessage[10] = "123456789";
    ASSERT_TRUE(client.Send(shortMessage, sizeof shortMessage, 1000));
    std::string longMessage(2000, 'x');
    ASSERT_TRUE(client.Send(longMessage.data(), longMessage.size(), 1000));

    unsigned char buffer[1032];
    std::memset(buffer, 0, sizeof buffer);
    // Each Receive returns exactly one message: the 10 bytes, without the start of the next one.
    EXPECT_EQ(server.Receive(buffer, sizeof buffer, 1000), 10); // not merged with the next message
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "123456789");
    // The 2000-byte message comes back as the 1032 bytes the buffer holds.
    EXPECT_EQ(server.Receive(buffer, sizeof buffer, 1000), 1032); // cut to the buffer
    EXPECT_EQ(buffer[1031], 'x');

    client.Close();
    // 0 means the peer closed, as distinct from -1 for a failure.
    EXPECT_EQ(server.Receive(buffer, sizeof buffer, 1000), 0); // the peer is gone
}

TEST_F(PipeSocketTest, WaitsEndByTimeOutOrCancel)
{
    auto listener = PipeListener::Create(path);
    ASSERT_TRUE(listener);

    auto start = Clock::now();
    // With no client, Accept fails with ERROR_TIMEOUT after about 200 ms; the bound allows 10 ms
    // of slack.
    EXPECT_FALSE(listener->Accept(200).Valid());
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_GE(ElapsedMs(start), 190);

    // A client that connects and says nothing: the read gives up after its time-out.
    PipeConnection silent = PipeConnect(path);
    ASSERT_TRUE(silent.Valid());
    PipeConnection server = listener->Accept(1000);
    ASSERT_TRUE(server.Valid());
    unsigned char buffer[1032];
    start = Clock::now();
    // A connected peer that sends nothing makes Receive give -1 with ERROR_TIMEOUT after about its
    // 300 ms.
    EXPECT_EQ(server.Receive(buffer, sizeof buffer, 300), -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_GE(ElapsedMs(start), 290);

    // A cancel ends a wait without limit, from another thread.
    CancelEvent cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel.Set();
    });
    start = Clock::now();
    // -1 means no limit; the event set after 100 ms ends the wait with ERROR_OPERATION_ABORTED.
    EXPECT_FALSE(listener->Accept(-1, &cancel).Valid());
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_LT(ElapsedMs(start), 2000);
    canceller.join();
    // The event stays set after ending a wait, so the next wait given it ends at once as aborted.
    EXPECT_TRUE(cancel.IsSet());
    EXPECT_EQ(server.Receive(buffer, sizeof buffer, -1, &cancel), -1);
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
}

TEST_F(PipeSocketTest, ConnectFailsAtOnceWithoutAServer)
{
    EXPECT_FALSE(PipeConnect(path).Valid());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // A socket file left behind by a dead server: nobody accepts.
    {
        auto listener = PipeListener::Create(path);
        ASSERT_TRUE(listener);
        // A SOCK_SEQPACKET socket is bound and closed, leaving a file that nobody listens on.
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string stale = (dir / "stale").string();
        std::strcpy(addr.sun_path, stale.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
        auto start = Clock::now();
        // Connecting to that file fails at once with ERROR_PIPE_BUSY instead of waiting.
        EXPECT_FALSE(PipeConnect(stale).Valid());
        EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
        EXPECT_LT(ElapsedMs(start), 1000);
    }
    struct stat st;
    // The listener removed its socket file when its block ended.
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "the listener removes its socket file";
}

TEST_F(PipeSocketTest, ReplacesOnlyAStaleSocketAndAppliesAccess)
{
    std::filesystem::create_directories(dir / "run");
    {
        std::ofstream(path) << "not a socket";
    }
    // A regular file at the path is not replaced; Create fails with ERROR_ALREADY_EXISTS.
    EXPECT_FALSE(PipeListener::Create(path));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    std::filesystem::remove(path);

    // Once destroyed, the first listener has removed its file, so the next Create finds the path
    // free.
    auto first = PipeListener::Create(path);
    ASSERT_TRUE(first);
    first.reset();

    gid_t group = getgid() == 0 ? 65534 : getgid();
    // The group and mode given here are applied to the socket file.
    PipeAccess access{group, 0660};
    auto listener = PipeListener::Create(path, access);
    ASSERT_TRUE(listener);
    // A second listener on a live path takes the path over rather than failing.
    auto again = PipeListener::Create(path, access); // a restart takes the path over
    ASSERT_TRUE(again);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, group);
    // The older listener leaves the newer one's file in place, and connections reach the newer
    // listener.
    listener.reset(); // the older listener leaves the newer one's file alone
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(PipeConnect(path).Valid());
}

// Clients queue for the listener while it is busy: well over the few a small queue would hold.
TEST_F(PipeSocketTest, ManyClientsQueueWhileNoneIsAccepted)
{
    auto listener = PipeListener::Create(path);
    ASSERT_TRUE(listener) << GetLastError();
    std::vector<PipeConnection> clients;
    // A hundred clients connect while none is accepted, and every connect must succeed.
    for (int i = 0; i < 100; ++i) {
        clients.push_back(PipeConnect(path));
        ASSERT_TRUE(clients.back().Valid()) << i << ": " << GetLastError();
    }

    // The listener and the one client that has sent something are ready; the cancel wins.
    ASSERT_TRUE(clients[7].Send("x", 1, 1000));
    std::vector<PipeConnection> served;
    // Accepts follow the order of connection: in fds, index 0 is the listener, still ready with 90
    // clients waiting, and index 8 is served[7], the only connection that sent anything.
    for (int i = 0; i < 10; ++i) served.push_back(listener->Accept(5000));
    std::vector<int> fds{listener->Fd()};
    for (auto& s : served) fds.push_back(s.Fd());
    std::vector<bool> ready;
    ASSERT_EQ(WaitForInput(fds, ready, 5000), WaitResult::Ready);
    EXPECT_EQ(ready, std::vector<bool>({true, false, false, false, false, false, false, false, true, false, false}));
    CancelEvent cancel;
    cancel.Set();
    // With input ready and the event already set, the cancel wins and the wait reports Cancelled.
    EXPECT_EQ(WaitForInput(fds, ready, 5000, &cancel), WaitResult::Cancelled);
    // The event is still set after the wait reported it.
    EXPECT_TRUE(cancel.WaitFor(5000));
}
