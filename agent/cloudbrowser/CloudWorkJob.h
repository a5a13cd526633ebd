#pragma once
// One operation of the cloud browser, run on a worker thread while a "One moment, please." window
// shows (agent/cloudui), or directly where no window is wanted: one of the six provider calls of
// ICloudDriveApi, or one of four steps on a buffer in the encrypted file format.
//
// The caller sets one operation with its inputs, runs it and, once the run has ended, reads result
// and the outputs. No field is touched by the caller while a run is in progress; the provider, the
// buffers and the profile are used without locks. A job may be set up and run again; its fields keep
// their values between runs unless a setter changes them.
//
// Buffers: `data` and `key` belong to the caller (data is changed in place by operations 8 to 10);
// `outBuffer` belongs to the job until a getter hands it over, so nothing leaks on any path.
// `dataSize` is the size the operation works on and `dataLength` the length of the buffer the caller
// gave; every crypto operation refuses a size that is not the buffer's length, so a size cut short
// somewhere can never leave plain bytes behind an encrypted prefix.

#include "Common/http/HttpCancel.h"
#include "Common/server/UserProfile.h"
#include "cloud/CloudItem.h"

#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>

enum class CloudWorkOp : int {
    None = 0,
    ListFolder = 1,
    Delete = 2,
    Rename = 3,
    CreateFolder = 4,
    Download = 5,
    UploadFile = 6,
    DecryptFile = 7,
    EncryptFile = 8,
    ChangeKey = 9,
    AddTransferKey = 10,
};

class CloudWorkJob {
public:
    CloudWorkJob() = default;
    CloudWorkJob(const CloudWorkJob&) = delete;
    CloudWorkJob& operator=(const CloudWorkJob&) = delete;

    // Each setter also sets op.
    void SetListFolder(ICloudDriveApi* provider, const std::wstring& folderId);
    void SetDelete(ICloudDriveApi* provider, const std::wstring& id);
    void SetRename(ICloudDriveApi* provider, const std::wstring& id, const std::wstring& newName);
    void SetCreateFolder(ICloudDriveApi* provider, const std::wstring& parentId, const std::wstring& name);
    void SetDownload(ICloudDriveApi* provider, const std::wstring& id);
    void SetUploadFile(ICloudDriveApi* provider, const std::wstring& folderId, const std::wstring& localPath);
    // The provider is left as it was. The buffer is changed in place; size is what is encrypted and
    // must be the buffer's length (0 with an empty buffer makes a header with no content).
    void SetEncryptFile(std::int64_t size, std::span<BYTE> buffer, std::uint8_t keyLevel, std::uint8_t type,
                        const BYTE* givenKey, int givenKeyLength);
    // The profile whose level keys the crypto operations look up, held for the job's life (a
    // snapshot: the session may install another meanwhile without touching this one).
    void SetProfile(std::shared_ptr<const UserProfile> snapshot) { profile = std::move(snapshot); }

    // result. When it is 0 the size and the buffer are handed over (null for an empty download);
    // otherwise a buffer the job holds is freed and the outputs are not written.
    int GetDownloadResult(std::int64_t& size, std::unique_ptr<BYTE[]>& buffer);
    // result. When it is 0 outSize and outBuffer are handed over; otherwise nothing is written or freed.
    int GetCryptResult(std::int64_t& size, std::unique_ptr<BYTE[]>& buffer);

    // The worker's steps: a provider call (operations 1 to 6 with a provider) or a crypto step
    // (7 to 10); any other operation, or a provider call without a provider, leaves result as it
    // was (-1 for a new job).
    void Run();

    // From any thread: the request in flight ends with ERROR_WINHTTP_OPERATION_CANCELLED (never
    // retried), and a crypto step that has not yet changed a buffer stops with that code and changes
    // none. A cancel holds for the run in progress, or for the next to start when none is; it is
    // cleared when that run ends.
    void Cancel() { cancel_ = true; }

    int DecryptFileW();
    int EncryptFileW();
    int ChangeKey();
    int AddTransferKey();

    CloudWorkOp op = CloudWorkOp::None;
    ICloudDriveApi* api = nullptr;  // not owned
    std::wstring targetId;          // the id or path the operation works on
    std::wstring nameOrPath;        // the new name, the folder name or the local file path
    std::int64_t dataSize = 0;
    BYTE* data = nullptr;           // not owned
    std::int64_t dataLength = 0;    // the length of the buffer at data
    std::uint8_t level = 0;
    std::uint8_t keyType = 0;
    const BYTE* key = nullptr;      // not owned
    int keyLength = 0;
    int currentOp = 0;
    int result = -1;
    std::list<CloudItem> items;
    std::int64_t outSize = 0;
    std::unique_ptr<BYTE[]> outBuffer;
    std::shared_ptr<const UserProfile> profile;

private:
    bool Cancelled() const { return cancel_.load(); }

    HttpCancelFlag cancel_{false};
};
