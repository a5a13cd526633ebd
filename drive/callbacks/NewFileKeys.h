#pragma once
// New files' keys, made ahead.
//
// Every file created in a box with a level needs a new file key, its header (the key wrapped under
// the level key, a nonce and a check value) and the key's keystream: three AES set-ups, a digest
// and random bytes, the larger part of a create. A maker thread prepares a few for the box level
// last asked for, so that a create takes one ready-made and only writes the header. A key is made
// under the level keys the drive's parameters held when it was asked for; one made under keys that
// have been replaced since, or for another level, is wiped and never handed out. With nothing ready
// the key is made on the spot, exactly as the maker would.

#include "drive/box/PathMapping.h"
#include "drive/box/SafeboxTable.h"
#include "drive/format/EncryptedFileHeader.h"

#include <cstdint>
#include <memory>

// One new file key with everything a create writes and keeps of it. Wiped when it goes.
struct NewFileKey {
    std::uint8_t level = 0;                              // level of the header's slot 1
    unsigned char fileKey[kFileKeySize] = {};            // the new file key
    unsigned char header[kEncryptedFileHeaderSize] = {}; // the header as stored
    std::unique_ptr<FileKeystream> keystream;            // fileKey's content keystream

    NewFileKey() = default;
    ~NewFileKey();
    NewFileKey(const NewFileKey&) = delete;
    NewFileKey& operator=(const NewFileKey&) = delete;
};

// A new file key for a box of boxLevel under the parameters' current level keys (for the personal
// safe: the personal key in slot 2 and personalLevel's key in slot 1). False when a key it needs is
// missing or a step fails; out is then left wiped.
bool MakeNewFileKey(const MappingDiskPara& para, int boxLevel, NewFileKey& out);

// Ends the maker thread and wipes every key made ahead (at unmount, and at exit). The next
// MakeNewFileKey starts it again.
void StopNewFileKeyMaker();

// For tests: how many keys stand ready.
std::size_t ReadyNewFileKeys();
