#pragma once
// How the requests of one volume are ordered while several threads serve them.
//
// The callbacks are written for one callback thread. What they share across files (the names of a
// folder, the caches of recent lookups and misses, the opens the host tracks by path) changes only
// in requests that reach names: lookups, opens, creates, renames, deletes, listings, attribute
// changes, releases. Those are served alone, one at a time across the volume. Requests on the
// content of one open file (reads, writes, flushes, and attribute reads through an open handle)
// touch only that file's open contexts: they are served beside one another, one at a time per
// kernel node, so every single file still sees its callbacks one after another, in the order the
// serving threads took them.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <pthread.h>

struct fuse_in_header;

namespace tarvel::platform {

class RequestOrder {
public:
    RequestOrder();
    ~RequestOrder();
    RequestOrder(const RequestOrder&) = delete;
    RequestOrder& operator=(const RequestOrder&) = delete;

    // Whether a request (its header and the bytes after it) works on one open file only.
    static bool OnOneFile(const fuse_in_header& in, const void* body, std::size_t bodySize);

    // Held while one request is served; `onFile` as OnOneFile said, `node` from its header.
    class Turn {
    public:
        Turn(RequestOrder& order, bool onFile, std::uint64_t node);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        RequestOrder& order_;
        std::uint64_t nodeId_ = 0;
        struct NodeTurn* node_ = nullptr; // of a file request
    };

private:
    friend class Turn;
    // Requests that reach names take it alone, file requests together. Writers come first: a
    // steady stream of reads must not hold an open or a rename back for ever.
    pthread_rwlock_t names_;
    std::mutex nodesMutex_;
    std::unordered_map<std::uint64_t, struct NodeTurn*> nodes_;
};

} // namespace tarvel::platform
