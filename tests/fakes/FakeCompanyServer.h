#pragma once
// A stand-in for the company server: HTTPS on ADDRESS:8443 (any loopback address, so parallel tests
// each take their own), speaking the agent's form-POST protocol from a scripted set of accounts and
// profiles. It records every request it reads, with the raw body bytes. One thread accepts, one
// thread serves each connection; destroying the server closes every connection and joins them all.
//
// The scenario format (JSON) is described in docs/fake-server.md.

#include <json/json.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarvel::fake {

class TlsAcceptor;
class TlsStream;

// Error codes the fake server answers with (any non-zero errcode means failure to the agent).
constexpr int kFakeErrUnknownOperation = 1001;
constexpr int kFakeErrNoSuchUser = 1002;
constexpr int kFakeErrAuthFailed = 1003;
constexpr int kFakeErrInvalidToken = 1004;
constexpr int kFakeErrBadForm = 1005;

// A canned HTTP reply that replaces the protocol's answer to one operation.
struct FakeReply {
    enum class Framing { Length, Chunked, None }; // None: no length, no chunks, close to end the body
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    Framing framing = Framing::Length;
};

// An error an operation answers for one account: to every request, or to its first `first` ones only
// (the later ones are served as usual).
struct FakeError {
    int errcode = 1;
    std::string msg;
    int first = -1; // -1: every request
    int answered = 0;
};

struct FakeAccount {
    std::string userName;
    int authId = 1;                     // "enable" answers it
    std::map<int, std::string> secrets; // user_authid → the user_authstr accepted for it
    Json::Value userProfile;            // the reply's "user_profile" object
    std::string offlineProfile;         // the reply's "offline_user_profile" text
    int profileUpdate = 0;              // "get_status" answers it
    bool renewProfileUpdate = false;    // "renew_quorvtkn" answers them
    bool renewOfflineProfileUpdate = false;
    std::map<std::string, FakeError> errors; // operation → the error it answers
};

struct FakeScenario {
    std::filesystem::path certFile; // PEM chain, leaf first
    std::filesystem::path keyFile;  // PEM key
    std::int64_t tokenLifetime = 3600000;
    // Successive "renew_quorvtkn" answers take their lifetimes from this list in order; once it is
    // used up, the last one repeats. Empty: every renewal answers tokenLifetime.
    std::vector<std::int64_t> renewLifetimes;
    std::vector<FakeAccount> accounts;
    std::map<std::string, FakeReply> replies; // operation → canned reply
    std::map<std::string, int> delaysMs;      // operation → pause before its answer

    // Relative certificate and key paths are taken from baseDir. Throws std::runtime_error with a
    // readable message for a malformed scenario.
    static FakeScenario Parse(const std::string& json, const std::filesystem::path& baseDir);
    static FakeScenario Load(const std::filesystem::path& file);
};

struct FakeRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                                        // raw bytes as received
    std::vector<std::pair<std::string, std::string>> fields; // decoded form fields in order
    std::string Field(const std::string& name) const;        // first value, empty when absent
    bool HasField(const std::string& name) const;
    std::string Header(const std::string& name) const; // first value (name without regard to case)
};

// One access record received with "write_log".
struct FakeLogRecord {
    std::string userName, fileName, renameName, filePath, action, isFile, accessTime;
    bool hasRenameName = false;
};

class FakeCompanyServer {
public:
    static constexpr std::uint16_t kPort = 8443;

    // Listens on address:port at once; throws std::runtime_error when it cannot (FakeAddressInUse of
    // tests/fakes/FakeTls.h when the address is in use; certificate unreadable).
    FakeCompanyServer(const std::string& address, FakeScenario scenario, std::uint16_t port = kPort);
    // Takes the first free loopback address from 127.0.0.2 on (the start spread by process id, so
    // tests running side by side rarely meet). prepare is called with each address tried, before the
    // server loads its certificate, so that the caller can issue one for that address.
    static std::unique_ptr<FakeCompanyServer>
    StartOnLoopback(FakeScenario scenario,
                    const std::function<void(const std::string& address, FakeScenario&)>& prepare);
    ~FakeCompanyServer();
    FakeCompanyServer(const FakeCompanyServer&) = delete;
    FakeCompanyServer& operator=(const FakeCompanyServer&) = delete;

    std::string Url() const; // https://ADDRESS:PORT/TarvelServlet/Tarvel
    const std::string& Address() const { return address_; }
    std::vector<FakeRequest> Requests() const;
    std::vector<FakeLogRecord> LogRecords() const;
    void SetReply(const std::string& operation, FakeReply reply);
    void ClearReply(const std::string& operation);
    // Every later request of the operation is answered after this many milliseconds.
    void SetDelay(const std::string& operation, int milliseconds);
    // The account's operation answers this error (to its next `first` requests, or to all with -1).
    void SetError(const std::string& userName, const std::string& operation, int errcode, const std::string& msg,
                  int first = -1);
    // Replaces the account's profile as later "get_userprofile" answers send it (and "auth_account"
    // at the next sign-in), so that a heartbeat can bring new level keys. False for an unknown account.
    bool ReplaceProfile(const std::string& userName, Json::Value userProfile);
    // Sets what "get_status" answers as "profile_update" for the account. False for an unknown account.
    bool SetProfileUpdate(const std::string& userName, int profileUpdate);
    // Called for every request after it was recorded (the standalone tool prints it). Set it before
    // the first connection.
    void SetObserver(std::function<void(const FakeRequest&)> observer);

private:
    void Serve(TlsStream& stream);
    FakeReply Answer(const FakeRequest& request);
    Json::Value Protocol(const FakeRequest& request);

    std::string address_;
    std::uint16_t port_;
    void* ctx_ = nullptr; // SSL_CTX*

    mutable std::mutex mutex_;
    FakeScenario scenario_;
    std::map<std::string, std::string> tokens_; // token → user name
    std::size_t renewals_ = 0;                  // "renew_quorvtkn" answered so far
    std::vector<FakeRequest> requests_;
    std::vector<FakeLogRecord> logRecords_;
    std::function<void(const FakeRequest&)> observer_;
    std::unique_ptr<TlsAcceptor> acceptor_; // last, so that it is stopped before the state it serves goes
};

// Percent-decoding of an application/x-www-form-urlencoded body ("+" is a blank). False for a
// malformed escape.
bool DecodeFormBody(const std::string& body, std::vector<std::pair<std::string, std::string>>& fields);

} // namespace tarvel::fake
