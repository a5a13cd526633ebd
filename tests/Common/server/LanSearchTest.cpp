// The LAN server search. The tag check is tested as a function against tags made with OpenSSL
// directly; every test that sends a packet runs in a child process inside network namespaces the
// test creates (the agent's, wired by veth pairs to a responder's), so no broadcast ever leaves them.

#include "Common/server/LanSearch.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common/server/LanSearchTag.h"
#include "platform/win/Win32Types.h"
#include "tests/support/Calendar.h"

namespace {

using namespace std::chrono_literals;
using tarvel::test::CalendarTime;

// Converts a broken-down UTC time to seconds since the epoch with timegm. The argument is a copy
// because timegm normalises the struct it is given, so the caller's value stays unchanged. The
// checks below compare these seconds rather than whole tm structs, because fields such as tm_wday
// or tm_yday may differ between equal times.
std::time_t Seconds(std::tm t)
{
    return timegm(&t);
}

// The tag as a server computes it, with OpenSSL called directly: AES-192-CBC (PKCS#7) of the
// HMAC-SHA1 of request + "YYYYMMDDhhmm", both under the shared key.
std::string OracleTag(const std::string& request, const std::tm& slot)
{
    // The request's 12 characters plus 12 date digits, e.g. "000131415926" with 2026-03-14 10:00
    // gives "000131415926202603141000", 24 characters, so 64 bytes leaves room.
    char text[64];
    std::snprintf(text, sizeof text, "%s%04d%02d%02d%02d%02d", request.c_str(), slot.tm_year + 1900,
                  slot.tm_mon + 1, slot.tm_mday, slot.tm_hour, slot.tm_min);
    // HMAC-SHA1 writes 20 bytes into mac and sets macLength to 20.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    HMAC(EVP_sha1(), kLanSearchTagKey.data(), static_cast<int>(kLanSearchTagKey.size()),
         reinterpret_cast<const unsigned char*>(text), std::strlen(text), mac, &macLength);
    // CBC with PKCS#7 pads the 20-byte MAC to two 16-byte blocks, so the tag is 32 bytes and
    // out[64] is large enough.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char out[64];
    int n1 = 0, n2 = 0;
    // The same constant serves as the HMAC key above and as the AES-192 key here, with
    // kLanSearchTagIv as the IV.
    EVP_EncryptInit_ex(ctx, EVP_aes_192_cbc(), nullptr, kLanSearchTagKey.data(),
                       reinterpret_cast<const unsigned char*>(kLanSearchTagIv.data()));
    EVP_EncryptUpdate(ctx, out, &n1, mac, static_cast<int>(macLength));
    // Final writes the padded last block; n1 + n2 is 32 for a SHA-1 MAC.
    EVP_EncryptFinal_ex(ctx, out + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n1 + n2));
}

// An answer: marker, one unexamined byte, the tag, then optionally the name marker, a length byte and
// the name bytes.
std::string Answer(const std::string& tag, std::optional<std::string> name = std::nullopt, int declared = -1)
{
    // The tag starts at offset 2, so a 32-byte tag ends at offset 34 and an optional name section
    // starts there.
    std::string a = "\xA0\x07" + tag;
    if (name) {
        a += '\xA1';
        // A negative declared writes the real name length; otherwise the given byte is written,
        // e.g. 200 for a 5-byte name, to build answers whose length byte disagrees with the name.
        a += static_cast<char>(declared >= 0 ? declared : static_cast<int>(name->size()));
        a += *name;
    }
    return a;
}

// ---- the tag check as a function ----------------------------------------------------------------

TEST(LanSearchTagTest, ThreeSlotsAroundTheSendTimeAreAccepted)
{
    // Twelve digits starting with "0001", the same shape the namespace checks below require of
    // real requests.
    const std::string request = "000131415926";
    struct Case {
        const char* name;
        std::tm sendTime;
        std::tm tagTime;
        bool accepted;
    };
    // The verifier rounds the send time down to its five-minute slot and accepts that slot and the
    // ones just before and after: 10:03:59 gives 10:00, so 09:55, 10:00 and 10:05 pass and 10:10
    // fails. Across the year end, 23:58:30 gives 23:55, so 00:00 of the next year still passes; in
    // 2028, 23:57 on 28 February gives 23:55, whose next slot is 29 February 00:00.
    const std::vector<Case> cases = {
        {"own slot", CalendarTime(2026, 3, 14, 10, 3, 59), CalendarTime(2026, 3, 14, 10, 0), true},
        {"slot before", CalendarTime(2026, 3, 14, 10, 3, 59), CalendarTime(2026, 3, 14, 9, 55), true},
        {"slot after", CalendarTime(2026, 3, 14, 10, 3, 59), CalendarTime(2026, 3, 14, 10, 5), true},
        {"ten minutes on", CalendarTime(2026, 3, 14, 10, 3, 59), CalendarTime(2026, 3, 14, 10, 10), false},
        {"ten minutes back", CalendarTime(2026, 3, 14, 10, 3, 0), CalendarTime(2026, 3, 14, 9, 50), false},
        {"minute not on a slot", CalendarTime(2026, 3, 14, 10, 3, 0), CalendarTime(2026, 3, 14, 10, 3),
         false},
        {"into the new year", CalendarTime(2026, 12, 31, 23, 58, 30), CalendarTime(2027, 1, 1, 0, 0), true},
        {"from the new year back", CalendarTime(2027, 1, 1, 0, 4), CalendarTime(2026, 12, 31, 23, 55), true},
        {"new year, ten minutes on", CalendarTime(2026, 12, 31, 23, 58), CalendarTime(2027, 1, 1, 0, 5),
         false},
        {"leap day", CalendarTime(2028, 2, 28, 23, 57), CalendarTime(2028, 2, 29, 0, 0), true},
        {"no leap day", CalendarTime(2027, 2, 28, 23, 57), CalendarTime(2027, 3, 1, 0, 0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each answer here carries no name, so it is exactly 34 bytes: two marker bytes and the
        // 32-byte tag.
        const std::string a = Answer(OracleTag(request, c.tagTime));
        EXPECT_EQ(VerifySearchReply(request, c.sendTime, reinterpret_cast<const unsigned char*>(a.data()),
                                    a.size()),
                  c.accepted);
    }
}

TEST(LanSearchTagTest, MalformedAnswersAreRefused)
{
    const std::string request = "000131415926";
    const std::tm sendTime = CalendarTime(2026, 3, 14, 10, 3);
    // A good answer with a name is 39 bytes: 34 for markers and tag, then the name marker, the
    // length byte and "srv".
    const std::string good = Answer(OracleTag(request, CalendarTime(2026, 3, 14, 10, 0)), "srv");
    auto verify = [&](const std::string& a, const std::string& req = "000131415926") {
        return VerifySearchReply(req, sendTime, reinterpret_cast<const unsigned char*>(a.data()), a.size());
    };
    EXPECT_TRUE(verify(good));
    // Thirty-three bytes cut off the last tag byte, so the answer is too short to hold a tag.
    EXPECT_FALSE(verify(good.substr(0, 33)));
    // Only the first marker byte changes, so the refusal comes from the marker check and not from
    // the tag.
    EXPECT_FALSE(verify("\xA2" + good.substr(1)));
    std::string flipped = good;
    // Byte 33 is the last byte of the tag; flipping one bit makes it match no slot's tag.
    flipped[33] ^= 1;
    EXPECT_FALSE(verify(flipped));
    // The tag is computed over the request text, so a nonce one digit away must not verify.
    EXPECT_FALSE(verify(good, "000131415927")); // another search's nonce
    // A null buffer with a nonzero length must be refused without being read.
    EXPECT_FALSE(VerifySearchReply(request, sendTime, nullptr, 34));
}

TEST(LanSearchTagTest, AddMinutesCarriesIntoDaysMonthsAndYears)
{
    // Five minutes after 2026-12-31 23:55 carry into 2027-01-01 00:00. Five minutes before
    // 2028-03-01 00:00 land on 29 February, because 2028 is a leap year; tm_year 128 is 2028 −
    // 1900.
    std::tm out{};
    AddMinutesToSystemTime(CalendarTime(2026, 12, 31, 23, 55), 5, out);
    EXPECT_EQ(Seconds(out), Seconds(CalendarTime(2027, 1, 1, 0, 0)));
    AddMinutesToSystemTime(CalendarTime(2028, 3, 1, 0, 0), -5, out);
    EXPECT_EQ(Seconds(out), Seconds(CalendarTime(2028, 2, 29, 23, 55)));
    EXPECT_EQ(out.tm_mday, 29);
    EXPECT_EQ(out.tm_year, 128);
}

// ---- the search inside network namespaces -----------------------------------------------------------

// One veth pair: the agent's end with its addresses, the responder's end with its own.
struct Link {
    // Pair i becomes interface ta<i> in the agent's namespace and tr<i> in the responder's. The
    // first agent address is where replies from this link are sent.
    std::vector<std::string> agentCidrs;
    std::vector<std::string> responderCidrs;
};

// One datagram the responder sends after the first request of each search it receives: from source (one of
// its addresses) to the agent's address on the same link, built from the request's 12 characters.
struct PlannedReply {
    // Must equal the address of one of some link's responderCidrs; the link that holds it decides
    // which agent address the reply goes to.
    std::string source;
    // Called with the payload of the request that triggered the plan, so the tag can be computed
    // for that search's nonce.
    std::function<std::string(const std::string& request)> bytes;
};

// Filled by RunInNamespaces from the line-based text that the agent's process writes to the result
// pipe.
struct Outcome {
    std::string skip;  // why the namespaces could not be made; empty when they were
    std::string error; // a set-up step that failed
    // Stays -1 unless a "code" line arrives, which happens only when the search actually ran.
    int code = -1;
    // Empty optional when the search returned a null text (the "text-null" line); an empty string
    // is a different result.
    std::optional<std::string> text;
    // Covers only the search call, not the namespace set-up or the responder's shutdown.
    long elapsedMs = 0;
    std::vector<std::string> requests; // "DESTINATION PAYLOAD" as the responder received them
};

// Each byte becomes two lowercase hex digits, e.g. 0xA0 gives "a0", so binary payloads fit on one
// line of the newline-separated report.
std::string Hex(const std::string& bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Reverses Hex; a trailing odd digit is ignored, and std::stoi throws on anything that is not hex.
std::string Unhex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Loops over partial writes and gives up silently on an error or a zero-byte write.
void WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Returns only at end of file, that is, after every holder of the pipe's write end has closed it
// or exited.
std::string ReadAll(int fd)
{
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

// One byte of the start-up handshake; end of file (the other process exited without writing) also
// gives false.
bool ReadByte(int fd, char expected)
{
    char c = 0;
    return read(fd, &c, 1) == 1 && c == expected;
}

// Runs the command through the shell with all output discarded; true only for an exit status of 0.
// In a ";" chain that is the status of the last command.
bool Run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string AddressOf(const std::string& cidr)
{
    return cidr.substr(0, cidr.find('/'));
}

// True once the interface has carrier (both ends of the pair are up).
bool WaitRunning(const std::string& name)
{
    // Up to 300 checks 10 ms apart, about three seconds, before giving up on carrier.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    bool running = false;
    for (int i = 0; i < 300 && !running; ++i) {
        ifreq req{};
        // Copies at most IFNAMSIZ-1 characters; the zeroed ifreq supplies the terminator.
        std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
        running = ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_RUNNING);
        if (!running) std::this_thread::sleep_for(10ms);
    }
    close(fd);
    return running;
}

// The responder, in its own namespace: logs every request and, after the first, sends the plan.
[[noreturn]] void Responder(const std::vector<Link>& links, const std::vector<PlannedReply>& plan, int go,
                            int report)
{
    // The responder is killed when the agent's process dies, so it can never outlive a failed run.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A separate namespace from the agent's, so the veth pairs are the only path between the two
    // sides.
    if (unshare(CLONE_NEWNET) != 0) {
        WriteAll(report, "x");
        _exit(1);
    }
    // "u" lets the agent create the veth peers inside this namespace by pid; the responder then
    // waits for "g", which the agent sends once every tr<i> exists.
    WriteAll(report, "u");
    if (!ReadByte(go, 'g')) _exit(1);
    // Addresses are added before each tr<i> is brought up, all in one shell line.
    std::string commands = "ip link set lo up";
    for (std::size_t i = 0; i < links.size(); ++i) {
        for (const auto& cidr : links[i].responderCidrs)
            commands += "; ip addr add " + cidr + " dev tr" + std::to_string(i);
        commands += "; ip link set tr" + std::to_string(i) + " up";
    }
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    // IP_PKTINFO makes recvmsg report the destination address, so the log shows which broadcast
    // address each request was sent to.
    setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Bound to the wildcard address on the search port, so broadcasts to every subnet of every
    // link arrive on this one socket.
    any.sin_port = htons(kLanSearchPort);
    if (!Run(commands) || bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        WriteAll(report, "x");
        _exit(1);
    }
    // "r" tells the agent that the socket is bound, so the search starts only when its first
    // request cannot be missed.
    WriteAll(report, "r");

    std::string log;
    std::set<std::string> answered; // request texts: each search is answered once
    // Thirty seconds caps the responder's life if the agent never closes its end of go.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {go, POLLIN, 0}};
        // The one-second timeout only lets the deadline be checked again.
        if (poll(fds, 2, 1000) <= 0) continue;
        // The agent writes nothing on go after "g", so go becomes readable only at end of file,
        // when stopResponder closes it.
        if (fds[1].revents) break; // the agent's side is done
        char payload[1024];
        char control[256];
        sockaddr_in from{};
        iovec iov{payload, sizeof payload};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(sock, &msg, 0);
        if (n < 0) continue;
        // Stays "?" if no packet-info message came with the datagram.
        std::string destination = "?";
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
                destination = text;
            }
        }
        const std::string request(payload, static_cast<std::size_t>(n));
        // Each received datagram is logged, including repeats that get no answer, so the checks
        // can count broadcasts.
        log += "req " + destination + " " + Hex(request) + "\n";
        // Keyed by request text: the same search's request arriving on several addresses is
        // answered once, while a second search with a new nonce is answered again.
        if (!answered.insert(request).second) continue;
        for (const PlannedReply& r : plan) {
            // The reply goes to the agent's address on the link that holds its source.
            std::string target;
            for (const Link& l : links)
                for (const auto& cidr : l.responderCidrs)
                    if (AddressOf(cidr) == r.source) target = AddressOf(l.agentCidrs.at(0));
            // A new socket for each reply, bound to the planned source address, so the agent sees
            // each answer coming from that address even when several replies share it.
            const int out = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in src{}, dst{};
            src.sin_family = dst.sin_family = AF_INET;
            inet_pton(AF_INET, r.source.c_str(), &src.sin_addr);
            inet_pton(AF_INET, target.c_str(), &dst.sin_addr);
            // The request's source port is the searching socket's port, so the reply goes back to
            // that search.
            dst.sin_port = from.sin_port;
            const std::string bytes = r.bytes(request);
            if (bind(out, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
                sendto(out, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0)
                log += "error cannot answer from " + r.source + "\n";
            close(out);
            // Without the pause, replies sent back to back could reach the search out of plan
            // order, and the expected texts depend on that order.
            std::this_thread::sleep_for(2ms); // keeps the order of arrival the order of the plan
        }
    }
    // The log is written only at the end; the agent's ReadAll returns once this process exits.
    WriteAll(report, log);
    _exit(0);
}

// The agent's side, in its own namespace: wires the links, waits for the responder, runs the search.
[[noreturn]] void Agent(const std::vector<Link>& links, const std::vector<PlannedReply>& plan,
                        const std::function<std::pair<int, std::optional<std::string>>()>& search, int result)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The agent always exits 0; skips, errors and results all travel as text on the result pipe.
    auto finish = [&](const std::string& text) {
        WriteAll(result, text);
        _exit(0);
    };
    // Without permission for namespaces the run becomes a "skip", which the macro turns into
    // GTEST_SKIP.
    if (unshare(CLONE_NEWNET) != 0)
        finish(std::string("skip cannot make a network namespace (") + std::strerror(errno) + ")\n");
    if (!Run("ip link set lo up")) finish("skip the ip command does not work in a network namespace\n");

    int go[2], report[2];
    // go carries "g" from agent to responder, and report carries "u", "r" and finally the log
    // back.
    if (pipe(go) != 0 || pipe(report) != 0) finish("error pipe\n");
    const pid_t responder = fork();
    if (responder < 0) finish("error fork\n");
    if (responder == 0) {
        // The child closes the ends it doesn't use. Keeping go[1] would stop it from ever seeing
        // end of file on go, and keeping result would make the caller's ReadAll wait on the
        // responder too.
        close(go[1]);
        close(report[0]);
        close(result);
        Responder(links, plan, go[0], report[1]);
    }
    close(go[0]);
    close(report[1]);
    // Closing go[1] ends the responder's loop; ReadAll then collects its log until it exits, and
    // waitpid reaps it.
    auto stopResponder = [&] {
        close(go[1]);
        const std::string log = ReadAll(report[0]);
        waitpid(responder, nullptr, 0);
        return log;
    };
    if (!ReadByte(report[0], 'u')) {
        stopResponder();
        finish("skip cannot make a second network namespace\n");
    }
    for (std::size_t i = 0; i < links.size(); ++i) {
        const std::string a = "ta" + std::to_string(i), r = "tr" + std::to_string(i);
        // The veth pair is created here and its tr end moved straight into the responder's
        // namespace by pid.
        if (!Run("ip link add " + a + " type veth peer name " + r + " netns " + std::to_string(responder))) {
            stopResponder();
            finish("skip cannot make a veth pair\n");
        }
        std::string commands;
        for (const auto& cidr : links[i].agentCidrs) commands += "ip addr add " + cidr + " dev " + a + "; ";
        // Exiting here without stopResponder still ends the responder, through its parent-death
        // signal.
        if (!Run(commands + "ip link set " + a + " up")) finish("error cannot configure " + a + "\n");
    }
    // Sent only after every pair exists, because the responder configures tr<i> by name.
    WriteAll(go[1], "g");
    if (!ReadByte(report[0], 'r')) {
        stopResponder();
        finish("error the responder did not start\n");
    }
    // Waits for carrier on each ta<i>, so the first broadcasts are not dropped while a link is
    // still coming up.
    for (std::size_t i = 0; i < links.size(); ++i)
        if (!WaitRunning("ta" + std::to_string(i)))
            finish("error no carrier on ta" + std::to_string(i) + "\n");

    const auto start = std::chrono::steady_clock::now();
    const auto [code, text] = search();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::string out = "code " + std::to_string(code) + "\n";
    // Separate lines for a null text and a present one, so an empty string and null stay distinct.
    out += text ? "text " + Hex(*text) + "\n" : "text-null\n";
    out += "elapsed " + std::to_string(elapsed.count()) + "\n";
    // The responder's "req" and possible "error" lines follow the agent's own lines in the same
    // report.
    out += stopResponder();
    finish(out);
    _exit(0);
}

Outcome RunInNamespaces(const std::vector<Link>& links, const std::vector<PlannedReply>& plan,
                        const std::function<std::pair<int, std::optional<std::string>>()>& search)
{
    Outcome outcome;
    int result[2];
    if (pipe(result) != 0) {
        outcome.error = "pipe";
        return outcome;
    }
    // Flushes stdio buffers before fork, so text buffered in the parent is not written a second
    // time by the child.
    std::fflush(nullptr);
    const pid_t agent = fork();
    if (agent < 0) {
        outcome.error = "fork";
        return outcome;
    }
    // Agent never returns, so the child does not go on running the rest of the test binary.
    if (agent == 0) {
        close(result[0]);
        Agent(links, plan, search, result[1]);
    }
    close(result[1]);
    // Reads until the agent exits; the responder has already closed its copy of the write end.
    std::istringstream lines(ReadAll(result[0]));
    close(result[0]);
    int status = 0;
    waitpid(agent, &status, 0);
    std::string line;
    while (std::getline(lines, line)) {
        // The word is the text up to the first space; "text-null" matches no case, so text stays
        // empty.
        const std::string word = line.substr(0, line.find(' '));
        const std::string rest = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
        // A skip replaces any earlier one, while errors pile up separated by "; ".
        if (word == "skip")
            outcome.skip = rest;
        else if (word == "error")
            outcome.error += rest + "; ";
        else if (word == "code")
            outcome.code = std::stoi(rest);
        else if (word == "text")
            outcome.text = Unhex(rest);
        else if (word == "elapsed")
            outcome.elapsedMs = std::stol(rest);
        else if (word == "req") {
            const auto space = rest.find(' ');
            outcome.requests.push_back(rest.substr(0, space) + " " + Unhex(rest.substr(space + 1)));
        }
    }
    // Finish always exits 0, so any other end (a signal, or an exception escaping) is reported as
    // an error.
    if (!WIFEXITED(status)) outcome.error += "the agent's process did not end normally; ";
    return outcome;
}

// Declares the outcome in the caller's scope, skips the test when namespaces can't be made, and
// stops on any set-up error. The ASSERT limits it to functions returning void.
#define RUN_IN_NAMESPACES(outcome, links, plan, search)                                                      \
    const Outcome outcome = RunInNamespaces(links, plan, search);                                            \
    if (!outcome.skip.empty()) GTEST_SKIP() << "no network namespaces here: " << outcome.skip;               \
    ASSERT_EQ(outcome.error, "")

// A search with the given parameters, its result text as the caller sees it.
std::function<std::pair<int, std::optional<std::string>>()> Search(LanSearchParams params)
{
    // Copies params into the closure. The result is copied into a string before the buffer is
    // freed with std::free, and a null output becomes an empty optional.
    return [params] {
        char* out = nullptr;
        const int code = SearchLanServers(&out, params);
        std::optional<std::string> text;
        if (out) text = out;
        std::free(out);
        return std::make_pair(code, text);
    };
}

// With a send time, the search's clock is pinned to those seconds, so the accepted slots are known
// in advance.
LanSearchParams Window(std::chrono::milliseconds window, std::optional<std::tm> sendTime = std::nullopt)
{
    LanSearchParams p;
    p.replyWindow = window;
    if (sendTime) p.clock = [t = Seconds(*sendTime)] { return t; };
    return p;
}

// A reply with a tag for the current five-minute slot of the responder's clock.
std::function<std::string(const std::string&)> Valid(std::optional<std::string> name, int declared = -1)
{
    // The tag is computed when the reply is sent, from the UTC wall clock rounded down to five
    // minutes, e.g. 10:07 gives 10:05; the searches using it leave the clock unset.
    return [name, declared](const std::string& request) {
        const std::time_t now = std::time(nullptr);
        std::tm slot{};
        gmtime_r(&now, &slot);
        slot.tm_min -= slot.tm_min % 5;
        return Answer(OracleTag(request, slot), name, declared);
    };
}

// Tags the answer for a fixed slot, whatever the time when it is sent.
std::function<std::string(const std::string&)> TaggedFor(const std::tm& slot, const std::string& name)
{
    return [slot, name](const std::string& request) { return Answer(OracleTag(request, slot), name); };
}

TEST(LanSearchNetnsTest, EveryInterfaceAddressGetsABroadcastAndEveryServerIsListed)
{
    // The first link holds two subnets on each side, so the agent has three broadcast addresses
    // (10.1, 10.2 and 10.3 .0.255) and three requests go out.
    const std::vector<Link> links = {{{"10.1.0.1/24", "10.3.0.1/24"}, {"10.1.0.2/24", "10.3.0.2/24"}},
                                     {{"10.2.0.1/24"}, {"10.2.0.2/24"}}};
    // All three requests share one text, so the plan runs once. The expected text shows "#" and
    // "|" removed from the name "be#ta|", since they separate the fields of the result.
    const std::vector<PlannedReply> plan = {{"10.1.0.2", Valid("alpha")}, {"10.2.0.2", Valid("be#ta|")}};
    RUN_IN_NAMESPACES(o, links, plan, Search(Window(1500ms)));
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.text, "alpha#10.1.0.2|beta#10.2.0.2|");
    // Three requests arrive, one for each broadcast address; the two on the first link share its
    // veth.
    ASSERT_EQ(o.requests.size(), 3u);
    std::set<std::string> destinations;
    for (const auto& r : o.requests) {
        destinations.insert(r.substr(0, r.find(' ')));
        const std::string payload = r.substr(r.find(' ') + 1);
        EXPECT_TRUE(payload.size() == 12 && payload.starts_with("0001") &&
                    payload.find_first_not_of("0123456789") == std::string::npos)
            << payload;
        EXPECT_EQ(payload, o.requests[0].substr(o.requests[0].find(' ') + 1)); // one request text per search
    }
    EXPECT_EQ(destinations, (std::set<std::string>{"10.1.0.255", "10.2.0.255", "10.3.0.255"}));
}

TEST(LanSearchNetnsTest, OnlyLoopbackEndsInTheUnreachableBroadcast)
{
    // With no links only loopback is up, so the search fails with WSAENETUNREACH and returns no
    // text.
    RUN_IN_NAMESPACES(o, {}, {}, Search(Window(500ms)));
    EXPECT_EQ(o.code, static_cast<int>(WSAENETUNREACH));
    EXPECT_EQ(o.text, std::nullopt);
}

// Send time 23:58 on New Year's Eve: the slots 23:50, 23:55 and 00:00 of the next year are accepted.
TEST(LanSearchNetnsTest, TagsOfTheThreeSlotsAcrossTheYearAreAccepted)
{
    // One link, with five responder addresses so that each differently tagged answer comes from
    // its own source.
    const std::vector<Link> links = {
        {{"10.1.0.1/24"}, {"10.1.0.11/24", "10.1.0.12/24", "10.1.0.13/24", "10.1.0.14/24", "10.1.0.15/24"}}};
    const std::vector<PlannedReply> plan = {
        {"10.1.0.11", TaggedFor(CalendarTime(2026, 12, 31, 23, 45), "minus10")},
        {"10.1.0.12", TaggedFor(CalendarTime(2026, 12, 31, 23, 50), "minus5")},
        {"10.1.0.13", TaggedFor(CalendarTime(2026, 12, 31, 23, 55), "own")},
        {"10.1.0.14", TaggedFor(CalendarTime(2027, 1, 1, 0, 0), "plus5")},
        {"10.1.0.15", TaggedFor(CalendarTime(2027, 1, 1, 0, 5), "plus10")},
    };
    // Send time 23:58:41 rounds down to slot 23:55, so the tags for 23:45 and 00:05 fall outside
    // the three accepted slots and are left out.
    RUN_IN_NAMESPACES(o, links, plan, Search(Window(1000ms, CalendarTime(2026, 12, 31, 23, 58, 41))));
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.text, "minus5#10.1.0.12|own#10.1.0.13|plus5#10.1.0.14|");
}

TEST(LanSearchNetnsTest, ShortLongDuplicateAndOddAnswers)
{
    std::vector<std::string> cidrs;
    for (const char* a : {"10.1.0.1", "10.1.0.11", "10.1.0.21", "10.1.0.22", "10.1.0.23", "10.1.0.24",
                          "10.1.0.25", "10.1.0.31"})
        cidrs.push_back(std::string(a) + "/24");
    const std::vector<Link> links = {{{"10.1.0.100/24"}, cidrs}};
    // A valid nameless answer cut to n bytes: 33 is one byte short of markers plus tag, and 34 is
    // exactly markers plus tag.
    auto prefix = [](std::size_t n) {
        return [n](const std::string& request) { return Valid(std::nullopt)(request).substr(0, n); };
    };
    const std::vector<PlannedReply> plan = {
        {"10.1.0.11", Valid("eleven")},
        {"10.1.0.1", Valid("one")},         // not a part of 10.1.0.11
        {"10.1.0.1", Valid("again")},       // a second answer from a known address
        {"10.1.0.31", prefix(33)},          // too short for a tag ...
        {"10.1.0.31", Valid("late")},       // ... and the address has had its answer
        {"10.1.0.21", prefix(34)},          // a tag and nothing more
        {"10.1.0.22", Valid("short", 200)}, // the length byte points past the end
        {"10.1.0.23", Valid("na#me|x")},
        {"10.1.0.24", [](const std::string& request) { return "\xA2" + Valid("bad")(request).substr(1); }},
        {"10.1.0.25", Valid("abc", 0x85)}, // a length byte of 0x80 or more
    };
    RUN_IN_NAMESPACES(o, links, plan, Search(Window(1000ms)));
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.text,
              "eleven#10.1.0.11|one#10.1.0.1|#10.1.0.21|short#10.1.0.22|namex#10.1.0.23|abc#10.1.0.25|");
}

TEST(LanSearchNetnsTest, AtMostThirtyTwoServers)
{
    std::vector<std::string> cidrs;
    std::vector<PlannedReply> plan;
    std::string expected;
    // Addresses 10 to 43 answer, 34 in all; only the first 32 (10 to 41) are expected in the text.
    for (int i = 10; i < 44; ++i) {
        const std::string address = "10.1.0." + std::to_string(i);
        cidrs.push_back(address + "/24");
        plan.push_back({address, Valid("s" + std::to_string(i))});
        if (i < 42) expected += "s" + std::to_string(i) + "#" + address + "|";
    }
    RUN_IN_NAMESPACES(o, (std::vector<Link>{{{"10.1.0.1/24"}, cidrs}}), plan, Search(Window(1500ms)));
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.text, expected);
}

TEST(LanSearchNetnsTest, NoAnswerGivesZeroAndNoText)
{
    // One link with no plan: a single request goes out and nothing comes back.
    RUN_IN_NAMESPACES(o, (std::vector<Link>{{{"10.1.0.1/24"}, {"10.1.0.2/24"}}}), {}, Search(Window(300ms)));
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.text, std::nullopt);
    EXPECT_EQ(o.requests.size(), 1u);
    // With no answer the search still waits out its whole 300 ms window.
    EXPECT_GE(o.elapsedMs, 300);
}

// Two callers at once: the searches run one after the other, each with its own socket, and each
// hears the answer to its own request.
TEST(LanSearchNetnsTest, OverlappingSearchesRunOneAfterTheOther)
{
    auto twoAtOnce = [] {
        std::pair<int, std::optional<std::string>> first, second;
        // The two searches run on two threads with 400 ms windows each.
        std::thread other([&] { first = Search(Window(400ms))(); });
        second = Search(Window(400ms))();
        other.join();
        std::string both = std::to_string(first.first) + " " + first.second.value_or("<none>") + " " +
                           std::to_string(second.first) + " " + second.second.value_or("<none>");
        return std::make_pair(0, std::optional<std::string>(both));
    };
    RUN_IN_NAMESPACES(o, (std::vector<Link>{{{"10.1.0.1/24"}, {"10.1.0.2/24"}}}),
                      (std::vector<PlannedReply>{{"10.1.0.2", Valid("solo")}}), twoAtOnce);
    EXPECT_EQ(o.text, "0 solo#10.1.0.2| 0 solo#10.1.0.2|");
    ASSERT_EQ(o.requests.size(), 2u);
    // Each search sends its own nonce, so the responder sees two different texts and answers both.
    EXPECT_NE(o.requests[0], o.requests[1]);
    // At least 800 ms, two full windows, shows that the second search waited for the first.
    EXPECT_GE(o.elapsedMs, 800);
}

TEST(LanSearchNetnsTest, CancelEndsTheSearchPromptly)
{
    auto cancelled = [] {
        std::thread canceller([] {
            // The cancel comes 300 ms into a 5-second window, after the responder's reply has had
            // time to arrive.
            std::this_thread::sleep_for(300ms);
            CancelLanSearch();
        });
        auto result = Search(Window(5000ms))();
        canceller.join();
        return result;
    };
    RUN_IN_NAMESPACES(o, (std::vector<Link>{{{"10.1.0.1/24"}, {"10.1.0.2/24"}}}),
                      (std::vector<PlannedReply>{{"10.1.0.2", Valid("too-late-to-count")}}), cancelled);
    // A cancelled search reports ERROR_OPERATION_ABORTED and drops the reply it already received.
    EXPECT_EQ(o.code, static_cast<int>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(o.text, std::nullopt);
    EXPECT_LT(o.elapsedMs, 2000);
}

} // namespace
