#include "platform/dokan/RequestOrder.h"

#include <cstring>

#include <linux/fuse.h>

namespace tarvel::platform {

// One node's turn: who holds it and how many wait for it. Made when the first request on the node
// arrives, gone when the last leaves, so the table holds only nodes being served.
struct NodeTurn {
    std::mutex mutex;
    int users = 0;
};

RequestOrder::RequestOrder()
{
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&names_, &attr);
    pthread_rwlockattr_destroy(&attr);
}

RequestOrder::~RequestOrder()
{
    for (auto& [node, turn] : nodes_) delete turn;
    pthread_rwlock_destroy(&names_);
}

bool RequestOrder::OnOneFile(const fuse_in_header& in, const void* body, std::size_t bodySize)
{
    switch (in.opcode) {
    case FUSE_READ:
    case FUSE_WRITE:
    case FUSE_FSYNC:
    case FUSE_FLUSH:
        return in.nodeid != 0;
    case FUSE_GETATTR: {
        // Through an open handle only: a getattr by node alone opens the object by its name.
        fuse_getattr_in arg;
        if (in.nodeid == 0 || bodySize < sizeof arg) return false;
        std::memcpy(&arg, body, sizeof arg);
        return (arg.getattr_flags & FUSE_GETATTR_FH) != 0;
    }
    default:
        return false;
    }
}

RequestOrder::Turn::Turn(RequestOrder& order, bool onFile, std::uint64_t node) : order_(order), nodeId_(node)
{
    if (!onFile) {
        pthread_rwlock_wrlock(&order_.names_);
        return;
    }
    pthread_rwlock_rdlock(&order_.names_);
    {
        std::lock_guard lock(order_.nodesMutex_);
        NodeTurn*& turn = order_.nodes_[node];
        if (!turn) turn = new NodeTurn;
        ++turn->users;
        node_ = turn;
    }
    node_->mutex.lock();
}

RequestOrder::Turn::~Turn()
{
    if (!node_) {
        pthread_rwlock_unlock(&order_.names_);
        return;
    }
    node_->mutex.unlock();
    {
        std::lock_guard lock(order_.nodesMutex_);
        if (--node_->users == 0) {
            order_.nodes_.erase(nodeId_);
            delete node_;
        }
    }
    pthread_rwlock_unlock(&order_.names_);
}

} // namespace tarvel::platform
