#pragma once
// One content key per backing file, shared by every open that reads or writes its content.
//
// A file's header holds its key, and an open that empties the file writes a new header with a new
// key. Opens made before would otherwise go on with the key they loaded: they would read the new
// content as garbage and store what they write under a key the header no longer names, for good.
// So the key lives here, once per backing file (device and inode, which renames and unlinking keep),
// and each open takes up the key of the moment before it touches content. The entry goes with the
// last open that holds it.

#include "drive/box/PathMapping.h"
#include "drive/format/FileCrypto.h"
#include "platform/fileapi/FileApi.h"

#include <cstdint>
#include <memory>
#include <mutex>

struct SharedFileKey {
    // The per-file lock: held while a header is written and the key changed, and while an open
    // reads the key of the moment.
    std::mutex mutex;
    std::uint64_t generation = 1; // advanced at every change below
    bool hasKey = false;          // level and key hold what the header on disk names now
    std::uint8_t level = 0;
    unsigned char fileKey[kFileKeySize] = {};
    std::shared_ptr<FileKeystream> keystream; // null for level 0 or without a key

    SharedFileKey() = default;
    ~SharedFileKey();
    SharedFileKey(const SharedFileKey&) = delete;
    SharedFileKey& operator=(const SharedFileKey&) = delete;

    // With the lock held: the header now names this key (a new one, or the one just loaded).
    void SetLocked(std::uint8_t fileLevel, const unsigned char* key, std::shared_ptr<FileKeystream> made);
    // With the lock held: the file has no header any more (emptied, and the new header failed).
    void ClearLocked();

    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The shared key of the file behind an open handle, made (without a key) for the first open.
// Null when the handle's identity cannot be read.
std::shared_ptr<SharedFileKey> JoinSharedFileKey(HANDLE handle);

// Brings an open's copy of the key (level, fileKey, keystream) in step with its file's shared key.
// Nothing happens for an open without one or while the shared entry holds no key.
void SyncFileKey(FILE_CONTEXT& context);

// For tests: how many files have a shared entry now.
std::size_t SharedFileKeyCount();
