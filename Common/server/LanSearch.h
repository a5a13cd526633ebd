#pragma once
// The LAN server search: one UDP broadcast request to port 30688 on every broadcast-capable
// interface, five seconds of answers, and only the answers whose tag proves the server holds the
// shared key (LanSearchTag.h) and a clock within about five minutes of ours.
//
// One search runs at a time (a second caller waits for the first); each search owns its socket.
// CancelLanSearch ends the running search within moments.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

constexpr std::uint16_t kLanSearchPort = 30688;
constexpr int kLanSearchMaxReplies = 32;
constexpr std::size_t kLanSearchReplyBufferSize = 512;
constexpr std::size_t kLanSearchRequestLength = 12;
// The tag check reads bytes 0 to 33 of an answer.
constexpr std::size_t kLanSearchMinReplyLength = 34;
constexpr unsigned char kLanSearchReplyMarker = 0xA0;
constexpr unsigned char kLanSearchNameMarker = 0xA1;

// The raw answers of one search, in order of arrival: the first answer of each source address that
// was long enough to carry a tag.
struct SearchReply {
    std::string address; // dotted IPv4 text
    std::string bytes;   // as received, at most kLanSearchReplyBufferSize
};
struct SearchReplyList {
    std::int32_t count = 0;
    std::vector<SearchReply> entries;
};
void FreeSearchReplies(SearchReplyList& list);

// The verified servers, in order of arrival.
struct LanServer {
    std::string address;
    std::optional<std::string> name; // none when the answer carried no name
};
struct LanServerList {
    std::int32_t count = 0;
    std::vector<LanServer> servers;
};
void FreeLanServerList(LanServerList& list);

// What a test may change; the defaults are the program's.
struct LanSearchParams {
    std::function<std::time_t()> clock; // the send time (UTC seconds); null: the system clock
    std::chrono::milliseconds replyWindow{5000};
    std::uint16_t port = kLanSearchPort;
};

// Runs one search. On success with at least one server *out is a malloc'd text (freed by the caller
// with free) of "name#address|" per server in order of arrival; a server without a name gives
// "#address|". *out stays null when no server answered. Returns 0 or the code of
// BroadcastToSearchServer.
int SearchLanServers(char** out);
int SearchLanServers(char** out, const LanSearchParams& params);

// 0; ERROR_INVALID_PARAMETER for a null list; a socket error code (WSAE*) when the socket cannot be
// made or the request cannot be sent; ERROR_OPERATION_ABORTED when the search was cancelled (the
// list is then empty).
int BroadcastToSearchServer(LanServerList* list);
int BroadcastToSearchServer(LanServerList* list, const LanSearchParams& params);

// Ends the running search, if any, without waiting for it.
void CancelLanSearch();

// The IPv4 broadcast address (address OR NOT mask) of every address of every Ethernet-type interface
// (wired or wireless) that is up and can broadcast, in the system's order; network byte order. True
// also when the interfaces cannot be listed (the list is then empty).
bool GetAdapterBroadcastAddresses(std::vector<std::uint32_t>& out);

// Receives answers on socket until the deadline, a cancel (cancelFd readable) or the 32nd entry.
void SearchReplyReceiverThread(int socket, int cancelFd, std::chrono::steady_clock::time_point deadline,
                               SearchReplyList& list);

// True when the answer starts with 0xA0 and carries the tag of request (12 characters) for the send
// time's five-minute slot, the slot before or the slot after. length is the answer's length.
bool VerifySearchReply(const std::string& request, const std::tm& sendTime, const unsigned char* answer,
                       std::size_t length);

// out := time + minutes, with days, months and years carried (UTC).
void AddMinutesToSystemTime(const std::tm& time, int minutes, std::tm& out);
