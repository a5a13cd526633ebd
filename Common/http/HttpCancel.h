#pragma once
// Stopping a request from another thread. A client watches a cancel flag while it transfers: its
// own (HttpClient::cancelFlag) or, without one, the flag the sending thread has made current with
// an HttpCancelScope. So a caller that only sees a provider interface (which makes its own clients
// inside) can still stop the request in flight: it runs the provider call inside a scope and sets
// the flag from elsewhere. A set flag ends the transfer within a fraction of a second with
// ERROR_WINHTTP_OPERATION_CANCELLED, and the request is not tried again.

#include <atomic>

using HttpCancelFlag = std::atomic<bool>;

class HttpCancelScope {
public:
    // Null makes no flag current (a nested call that must not be stopped).
    explicit HttpCancelScope(const HttpCancelFlag* flag);
    ~HttpCancelScope();
    HttpCancelScope(const HttpCancelScope&) = delete;
    HttpCancelScope& operator=(const HttpCancelScope&) = delete;

private:
    const HttpCancelFlag* previous_;
};

// The flag of the innermost scope on the calling thread; null outside every scope.
const HttpCancelFlag* CurrentHttpCancelFlag();
