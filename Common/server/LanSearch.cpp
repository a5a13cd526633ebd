/*
 * Finds servers on the local network by broadcasting a short datagram request and collecting
 * replies during a time window. Only replies whose 32-byte tag matches one computed from the
 * request and the send time are kept. BroadcastToSearchServer holds g_searchMutex for the whole
 * search, so searches run one at a time, and it publishes a wake descriptor in g_cancelFd so that
 * CancelLanSearch can end the wait from another thread. A receiver thread gathers the raw replies,
 * one per address; after it joins, each reply is verified and becomes a LanServer with an optional
 * name. SearchLanServers flattens the list into a malloc'd "name#address|" text.
 */
#include "Common/server/LanSearch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "Common/crypto/ZQ_PD_Crypto_AES.h"
#include "Common/crypto/ZQ_PD_Crypto_SHA.h"
#include "Common/server/LanSearchTag.h"
#include "Common/util/Utils.h"
#include "platform/sys/Datagrams.h"
#include "platform/win/Win32Error.h"

namespace {

constexpr const char* kTraceSource = "..\\Common\\QUORVClient";

// One search at a time; the cancel handle of the running one.
std::mutex g_searchMutex;
// This mutex is separate from the search lock, so CancelLanSearch never waits for a running search
// to finish.
std::mutex g_cancelMutex;
// -1 means no search is running, and CancelLanSearch then does nothing.
int g_cancelFd = -1;

// Maps POSIX errno values onto the Winsock codes that callers compare against; any value not
// listed goes to the general Win32 mapping.
DWORD SocketErrorFromErrno(int err)
{
    switch (err) {
    case EACCES:
    case EPERM: return WSAEACCES;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return Win32ErrorFromErrno(err);
    }
}

void Trace(const char* function, int line, int code)
{
    DebugPrintA("#%s:%s(%d) code=%d\n", kTraceSource, function, line, code);
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        // Closes on every return path of the search, including the early error returns.
        tarvel::platform::sys::CloseDescriptor(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Publishes the running search's cancel handle for CancelLanSearch.
class CancelRegistration {
public:
    explicit CancelRegistration(int fd)
    {
        std::lock_guard lock(g_cancelMutex);
        g_cancelFd = fd;
    }
    ~CancelRegistration()
    {
        std::lock_guard lock(g_cancelMutex);
        g_cancelFd = -1;
    }
};

// "0001" and eight decimal digits. The digits are the tag's nonce, so they come from the system's
// random source rather than a generator seeded with the time.
std::string BuildRequest()
{
    // If the random source fails, every digit is '0' and the request is "000100000000".
    unsigned char random[8];
    const bool got = tarvel::platform::sys::SystemRandomBytes(random, sizeof random);
    std::string request = "0001";
    for (std::size_t i = 0; i < sizeof random; ++i)
        request += static_cast<char>('0' + (got ? random[i] % 10 : 0));
    return request;
}

bool ComputeTag(const std::string& request, const std::tm& slot, ByteVec& tag)
{
    // The MAC input is the request followed by the slot's UTC year, month, day, hour and minute as
    // twelve digits, 24 characters in all.
    char text[64];
    std::snprintf(text, sizeof text, "%s%04d%02d%02d%02d%02d", request.c_str(), slot.tm_year + 1900,
                  slot.tm_mon + 1, slot.tm_mday, slot.tm_hour, slot.tm_min);
    const ByteVec key(kLanSearchTagKey.begin(), kLanSearchTagKey.end());
    const ByteVec iv(kLanSearchTagIv.begin(), kLanSearchTagIv.end());
    try {
        ZQ_PD_Crypto_SHA sha;
        sha.hmacKey = key;
        ByteVec mac;
        if (!sha.HmacSha1(ByteVec(text, text + std::strlen(text)), mac)) return false;
        ZQ_PD_Crypto_AES aes(key, ZQ_PD_Crypto_AES::ModeCbc);
        // The HMAC-SHA1 result is then encrypted with AES in CBC mode under the same key, which
        // gives the tag compared with the reply.
        return aes.Encrypt(mac, tag, iv);
    } catch (const std::exception&) {
        // A crypto failure leaves the answer unverified; the search goes on.
        return false;
    }
}

std::string ServerName(const std::string& bytes)
{
    // A length byte past the end of what arrived is cut to what arrived; the separators of the
    // result text cannot be part of a name.
    if (bytes.size() <= 36) return {};
    // The name length is the byte at offset 35 and the name starts at offset 36. Example: 40 bytes
    // received with a length of 10 give a 4-byte name.
    const std::size_t declared = static_cast<unsigned char>(bytes[35]);
    const std::size_t available = bytes.size() > 36 ? bytes.size() - 36 : 0;
    std::string name = bytes.substr(std::min<std::size_t>(36, bytes.size()), std::min(declared, available));
    // Anything after the first zero byte is dropped.
    name = name.substr(0, name.find('\0'));
    std::erase_if(name, [](char c) { return c == '#' || c == '|'; });
    return name;
}

std::tm ToUtc(std::time_t t)
{
    std::tm out{};
    gmtime_r(&t, &out);
    return out;
}

} // namespace

void FreeSearchReplies(SearchReplyList& list)
{
    list.entries.clear();
    list.count = 0;
}

void FreeLanServerList(LanServerList& list)
{
    list.servers.clear();
    list.count = 0;
}

void AddMinutesToSystemTime(const std::tm& time, int minutes, std::tm& out)
{
    std::tm in = time;
    // timegm ignores these derived fields and normalises out-of-range ones, so moving back 5
    // minutes from minute 0 rolls into the previous hour.
    in.tm_wday = 0;
    in.tm_yday = 0;
    in.tm_isdst = 0;
    out = ToUtc(timegm(&in) + static_cast<std::time_t>(minutes) * 60);
}

bool VerifySearchReply(const std::string& request, const std::tm& sendTime, const unsigned char* answer,
                       std::size_t length)
{
    if (!answer || length < kLanSearchMinReplyLength || answer[0] != kLanSearchReplyMarker) return false;
    std::tm slot = sendTime;
    // Rounds down to the five-minute slot: 10:17:42 becomes 10:15:00. The slots 10:10 and 10:20
    // are tried too, so a tag made in the slot before or after still matches.
    slot.tm_min -= slot.tm_min % 5;
    slot.tm_sec = 0;
    std::tm before, after;
    AddMinutesToSystemTime(slot, -5, before);
    AddMinutesToSystemTime(slot, 5, after);
    for (const std::tm& t : {slot, before, after}) {
        ByteVec tag;
        // The reply's tag is read from offset 2; answer[0] is the marker byte checked above.
        if (ComputeTag(request, t, tag) && tag.size() == 32 && std::memcmp(tag.data(), answer + 2, 32) == 0)
            return true;
    }
    return false;
}

bool GetAdapterBroadcastAddresses(std::vector<std::uint32_t>& out)
{
    int error = 0;
    const auto found = tarvel::platform::sys::EthernetBroadcastAddresses(error);
    // An enumeration error is traced but not passed on. The caller then has an empty list and
    // falls back to the limited broadcast address.
    if (error != 0) {
        Trace("GetAdapterBroadcastAddresses", 232, static_cast<int>(SocketErrorFromErrno(error)));
        return true;
    }
    out.insert(out.end(), found.begin(), found.end());
    return true;
}

void SearchReplyReceiverThread(int socket, int cancelFd, std::chrono::steady_clock::time_point deadline,
                               SearchReplyList& list)
{
    std::set<std::string> seen; // exact addresses: 10.0.0.1 is not a part of 110.0.0.1
    // Ends at kLanSearchMaxReplies replies, at the deadline, or on any wait or receive result that
    // is not handled below.
    while (list.count < kLanSearchMaxReplies) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        using tarvel::platform::sys::Readiness;
        const Readiness ready = tarvel::platform::sys::WaitForDataOrOther(
            socket, cancelFd, static_cast<int>(std::min<long long>(left.count(), 60000)));
        // A timeout loops back to recheck the deadline, which then ends the loop.
        if (ready == Readiness::Interrupted || ready == Readiness::TimedOut) continue;
        // Any result other than data, interruption or timeout ends the loop; a cancel is detected
        // afterwards through TakeWakeSignal.
        if (ready != Readiness::Data) break;
        unsigned char buffer[kLanSearchReplyBufferSize] = {};
        std::string address;
        const long n = tarvel::platform::sys::ReceiveDatagram(socket, buffer, sizeof buffer, address);
        if (n < 0) {
            if (n == -EAGAIN || n == -EWOULDBLOCK || n == -EINTR) continue;
            break;
        }
        if (!seen.insert(address).second) continue; // only the first answer of each address counts
        // A short answer still marks its address as seen, so a later full answer from that address
        // is ignored.
        if (static_cast<std::size_t>(n) < kLanSearchMinReplyLength) continue;
        list.entries.push_back(
            {address, std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n))});
        list.count = static_cast<std::int32_t>(list.entries.size());
    }
}

int BroadcastToSearchServer(LanServerList* list)
{
    return BroadcastToSearchServer(list, LanSearchParams{});
}

int BroadcastToSearchServer(LanServerList* list, const LanSearchParams& params)
{
    constexpr const char* kFn = "BroadcastToSearchServer";
    if (!list) {
        Trace(kFn, 289, ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    // Held through the reply wait, so a second caller blocks until this search ends.
    std::lock_guard searchLock(g_searchMutex);

    Fd cancel(tarvel::platform::sys::OpenWakeSignal());
    if (cancel.get() < 0) {
        const int code = static_cast<int>(SocketErrorFromErrno(errno));
        Trace(kFn, 302, code);
        return code;
    }
    // Declared after cancel and so destroyed before it: g_cancelFd is reset to -1 under the lock
    // before the descriptor closes, so CancelLanSearch never signals a closed descriptor.
    CancelRegistration registration(cancel.get());

    Fd sock(tarvel::platform::sys::OpenBroadcastSocket());
    if (sock.get() < 0) {
        const int code = static_cast<int>(SocketErrorFromErrno(errno));
        Trace(kFn, 310, code);
        return code;
    }

    const std::string request = BuildRequest();
    // params.clock can supply the send time. The time taken here anchors the tag slots in
    // VerifySearchReply, so it is read around the moment of sending.
    const std::tm sendTime = ToUtc(params.clock ? params.clock() : std::time(nullptr));
    auto send = [&](std::uint32_t destination) {
        const int error = tarvel::platform::sys::SendDatagram(sock.get(), destination, params.port, request);
        return error != 0 ? static_cast<int>(SocketErrorFromErrno(error)) : 0;
    };

    int code = 0;
    std::vector<std::uint32_t> broadcasts;
    GetAdapterBroadcastAddresses(broadcasts);
    // A failed send on one adapter is traced and the rest are still tried; code ends as the last
    // adapter's result. Only the fallback to the limited broadcast returns early on failure.
    if (!broadcasts.empty()) {
        for (std::uint32_t b : broadcasts) {
            code = send(b);
            if (code != 0) Trace(kFn, 345, code);
        }
    } else {
        code = send(tarvel::platform::sys::kLimitedBroadcast);
        if (code != 0) {
            Trace(kFn, 361, code);
            return code;
        }
    }

    SearchReplyList replies;
    const auto deadline = std::chrono::steady_clock::now() + params.replyWindow;
    // The receiver runs on its own thread but is joined at once, so this call still blocks for the
    // whole reply window.
    std::thread receiver(SearchReplyReceiverThread, sock.get(), cancel.get(), deadline, std::ref(replies));
    receiver.join();

    // A raised wake signal discards all replies, even those already gathered, and leaves list as
    // it was.
    if (tarvel::platform::sys::TakeWakeSignal(cancel.get())) return ERROR_OPERATION_ABORTED;

    for (const SearchReply& reply : replies.entries) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(reply.bytes.data());
        if (!VerifySearchReply(request, sendTime, bytes, reply.bytes.size())) continue;
        DebugPrintA("Find:%s\n", reply.address.c_str());
        LanServer server;
        server.address = reply.address;
        // The name is read only when byte 34 holds the name marker. Otherwise the name stays empty
        // and prints as "" in SearchLanServers.
        if (reply.bytes.size() > 34 && bytes[34] == kLanSearchNameMarker)
            server.name = ServerName(reply.bytes);
        list->servers.push_back(std::move(server));
    }
    // list is appended to and not cleared, so servers from an earlier call on the same list stay,
    // and count covers them all.
    list->count = static_cast<std::int32_t>(list->servers.size());
    FreeSearchReplies(replies);
    // A non-zero code here means the last adapter send failed, even when servers were found.
    return code;
}

void CancelLanSearch()
{
    std::lock_guard lock(g_cancelMutex);
    // The signal is raised under the lock, so the descriptor cannot be closed between the check
    // and the raise.
    if (g_cancelFd >= 0) tarvel::platform::sys::RaiseWakeSignal(g_cancelFd);
}

int SearchLanServers(char** out)
{
    return SearchLanServers(out, LanSearchParams{});
}

int SearchLanServers(char** out, const LanSearchParams& params)
{
    LanServerList list;
    const int code = BroadcastToSearchServer(&list, params);
    // With no out pointer or no servers nothing is allocated and *out stays unchanged.
    if (!out || list.servers.empty()) return code;
    std::string text;
    for (const LanServer& server : list.servers)
        text += server.name.value_or("") + "#" + server.address + "|";
    char* buffer = static_cast<char*>(std::malloc(text.size() + 1));
    // When the allocation fails, the search code is replaced by ERROR_NOT_ENOUGH_MEMORY and the
    // found servers are not handed back.
    if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *out = buffer;
    return code;
}
