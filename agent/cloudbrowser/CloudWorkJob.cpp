/*
 * Carries out one CloudWorkJob. The setters fill the job's fields and name its operation. Run
 * hands the operation either to a provider call under the job's cancel flag or to one of four
 * steps on a buffer in the encrypted file format, and the getters hand the output buffer over. The
 * three steps that read a header share UnwrapFileKey, which recovers the file key through slot 1
 * with the profile key of the header's level and checks it against the header's check value. Key
 * material lives in holders that wipe it. Each step checks for cancellation only once its work is
 * ready and before it changes the caller's buffer or hands anything out.
 */
#include "agent/cloudbrowser/CloudWorkJob.h"

#include "Common/util/Utils.h"
#include "agent/core/ErrorLog.h"
#include "drive/format/EncryptedFileHeader.h"
#include "drive/format/FileCrypto.h"
#include "platform/sys/Memory.h"
#include "platform/win/Win32Types.h"

#include <cstring>
#include <limits>
#include <vector>

namespace {

// The function names that the four crypto steps write into the error log, one name per step.
constexpr char kDecryptName[] = "CCloudWorkingDlg::DecryptFileW";
constexpr char kEncryptName[] = "CCloudWorkingDlg::EncryptFileW";
constexpr char kChangeKeyName[] = "CCloudWorkingDlg::ChangeKey";
constexpr char kAddTransferKeyName[] = "CCloudWorkingDlg::AddTransferKey";
// What a crypto step returns when cancelled: the same code that a cancelled provider request ends
// with.
constexpr int kCancelled = static_cast<int>(ERROR_WINHTTP_OPERATION_CANCELLED);

// One error-log line with the program version, the function's name and the source line; the second
// form adds a result code.
void LogFailure(const char* function, int line) { WriteErrorLog("[ERROR] %s, %s(%d)", kProgramVersion, function, line); }

void LogFailure(const char* function, int line, int code)
{
    WriteErrorLog("[ERROR] %s, %s(%d), code=%d", kProgramVersion, function, line, code);
}

// Key material that is wiped when it goes out of scope, on every path.
struct SecretBytes {
    ByteVec bytes;
    ~SecretBytes() { tarvel::platform::sys::WipeSecret(bytes.data(), bytes.size()); }
};
struct SecretText {
    std::vector<char> text;
    ~SecretText() { tarvel::platform::sys::WipeSecret(text.data(), text.size()); }
};

// The given raw key as the Base64 text the header routines take.
bool GivenKeyText(const BYTE* key, int length, SecretText& out)
{
    // A null key or a length of zero or less is refused before anything is encoded.
    if (!key || length <= 0) return false;
    char* buffer = nullptr;
    if (!Base64EncodeToBuffer(key, static_cast<std::size_t>(length), &buffer)) return false;
    // The encoder's buffer is owned from here, so it is freed on every return below.
    std::unique_ptr<char[]> owned(buffer);
    const std::size_t n = std::strlen(owned.get());
    out.text.assign(owned.get(), owned.get() + n);
    // Only the n characters are copied into the holder, without the terminating zero, and the
    // encoder's buffer is wiped before it is freed, so the key text is left only in the
    // SecretText.
    tarvel::platform::sys::WipeSecret(owned.get(), n);
    return true;
}

// The size the operation works on is the whole buffer the caller gave, and fits this address space.
bool SizeIsBuffer(std::int64_t size, const BYTE* data, std::int64_t length)
{
    // A size that differs from the buffer is refused. For example, size 10 with a 12-byte buffer
    // fails, so no part of the buffer is left outside the operation. A negative size is refused
    // too.
    if (size < 0 || size != length) return false;
    // Refused where the 64-bit size could not be held in a size_t, as on a 32-bit build.
    if (static_cast<std::uint64_t>(size) > std::numeric_limits<std::size_t>::max()) return false;
    // An empty operation needs no buffer: size 0 with a null data pointer passes, while any size
    // above zero needs one.
    return size == 0 || data != nullptr;
}

bool HasMagic(const EncryptedFileHeaderRecord& record)
{
    // Only the magic's characters are compared, not its terminating zero.
    return std::memcmp(record.magic, kHeaderMagic, std::strlen(kHeaderMagic)) == 0;
}

}  // namespace

void CloudWorkJob::SetListFolder(ICloudDriveApi* provider, const std::wstring& folderId)
{
    // Each setter writes only the operation and its inputs; the outputs, the result and every
    // other field keep what an earlier run left.
    op = CloudWorkOp::ListFolder;
    api = provider;
    targetId = folderId;
}

void CloudWorkJob::SetDelete(ICloudDriveApi* provider, const std::wstring& id)
{
    op = CloudWorkOp::Delete;
    api = provider;
    targetId = id;
}

void CloudWorkJob::SetRename(ICloudDriveApi* provider, const std::wstring& id, const std::wstring& newName)
{
    op = CloudWorkOp::Rename;
    api = provider;
    targetId = id;
    nameOrPath = newName;
}

void CloudWorkJob::SetCreateFolder(ICloudDriveApi* provider, const std::wstring& parentId, const std::wstring& name)
{
    op = CloudWorkOp::CreateFolder;
    api = provider;
    targetId = parentId;
    nameOrPath = name;
}

void CloudWorkJob::SetDownload(ICloudDriveApi* provider, const std::wstring& id)
{
    op = CloudWorkOp::Download;
    api = provider;
    targetId = id;
}

void CloudWorkJob::SetUploadFile(ICloudDriveApi* provider, const std::wstring& folderId, const std::wstring& localPath)
{
    op = CloudWorkOp::UploadFile;
    api = provider;
    targetId = folderId;
    nameOrPath = localPath;
}

void CloudWorkJob::SetEncryptFile(std::int64_t size, std::span<BYTE> buffer, std::uint8_t keyLevel, std::uint8_t type,
                                  const BYTE* givenKey, int givenKeyLength)
{
    op = CloudWorkOp::EncryptFile;
    dataSize = size;
    data = buffer.data();
    // dataLength comes from the span itself, so SizeIsBuffer can later compare the requested size
    // with the buffer's real length.
    dataLength = static_cast<std::int64_t>(buffer.size());
    level = keyLevel;
    keyType = type;
    key = givenKey;
    keyLength = givenKeyLength;
}

int CloudWorkJob::GetDownloadResult(std::int64_t& size, std::unique_ptr<BYTE[]>& buffer)
{
    if (result == 0) {
        // The size is written and the buffer moved to the caller only on success; after that the
        // job holds no buffer.
        size = outSize;
        buffer = std::move(outBuffer);
    } else {
        // On failure, any partial buffer the provider returned is freed here, and the caller's
        // size and buffer are left as they were.
        outBuffer.reset();
    }
    return result;
}

int CloudWorkJob::GetCryptResult(std::int64_t& size, std::unique_ptr<BYTE[]>& buffer)
{
    // Unlike GetDownloadResult, a failure here leaves outBuffer in the job until a later run
    // resets it or the job is destroyed.
    if (result == 0) {
        size = outSize;
        buffer = std::move(outBuffer);
    }
    return result;
}

void CloudWorkJob::Run()
{
    const int code = static_cast<int>(op);
    const bool hasOutput = op == CloudWorkOp::Download || op == CloudWorkOp::DecryptFile || op == CloudWorkOp::EncryptFile;
    // The reset happens only when this run will call something that writes output: a Download with
    // a provider, or a decrypt or encrypt step. A Download without a provider keeps whatever was
    // there.
    if (hasOutput && (api || code >= 7)) {
        // A buffer left from an earlier run never stands for this one.
        outBuffer.reset();
        outSize = 0;
    }
    if (api && code >= 1 && code <= 6) {
        // currentOp is set only when a branch is taken, so otherwise it keeps the number of the
        // earlier operation.
        currentOp = code;
        // The provider makes its own HTTP clients; they watch this job's flag through the thread.
        HttpCancelScope scope(&cancel_);
        switch (op) {
        case CloudWorkOp::ListFolder: result = api->ListFolder(targetId, items); break;
        case CloudWorkOp::Delete: result = api->Delete(targetId); break;
        case CloudWorkOp::Rename: result = api->Rename(targetId, nameOrPath); break;
        case CloudWorkOp::CreateFolder: result = api->CreateFolder(targetId, nameOrPath); break;
        case CloudWorkOp::Download: {
            BYTE* received = nullptr;
            result = api->Download(targetId, outSize, received);
            // The provider allocates the received bytes. The job takes them even when the call
            // fails, so that GetDownloadResult can free them.
            outBuffer.reset(received);
            break;
        }
        case CloudWorkOp::UploadFile: result = api->UploadFile(targetId, nameOrPath); break;
        default: break;
        }
    } else if (code >= 7 && code <= 10) {
        currentOp = code;
        switch (op) {
        case CloudWorkOp::DecryptFile: result = DecryptFileW(); break;
        case CloudWorkOp::EncryptFile: result = EncryptFileW(); break;
        case CloudWorkOp::ChangeKey: result = ChangeKey(); break;
        case CloudWorkOp::AddTransferKey: result = AddTransferKey(); break;
        default: break;
        }
    }
    // Clearing the flag after the run means a Cancel that came during this run is not carried into
    // the next one, while a Cancel made before the run started was seen by this one.
    cancel_ = false;
}

namespace {

// Steps shared by the readers of a buffer's header: the header from the first 131 bytes with its
// magic, the file key unwrapped through slot 1 with the profile's key of the header's level, and its
// check value. 0, or the failure's result after its log line.
int UnwrapFileKey(const char* function, const BYTE* data, const UserProfile* profile,
                  EncryptedFileHeaderRecord& record, SecretBytes& fileKey)
{
    // Only the header's field bytes are parsed; every caller has already checked that the buffer
    // is at least one header long.
    if (!record.FromBytes(ByteVec(data, data + kEncryptedFileHeaderFieldBytes)) || !HasMagic(record)) {
        LogFailure(function, __LINE__);
        return -1;
    }
    if (profile) {
        for (const RoleKeyPair& pair : profile->rolekeypairs) {
            // Only the first key pair whose level matches the header's is tried; if decoding with
            // it fails, the step ends instead of trying another pair.
            if (pair.key_level != record.level) continue;
            SecretText text;
            // The private key's text is copied into a wiping holder for the decode.
            text.text.assign(pair.prikey.begin(), pair.prikey.end());
            if (!DecodeSessionKey(record.keyType1, text.text, record.wrappedKey1, fileKey.bytes)) {
                LogFailure(function, __LINE__, -1);
                return -1;
            }
            break;
        }
    }
    // Without a key of the level the file key is empty, and the check value cannot be made.
    ByteVec check;
    if (!MakeKeyCheckValue(fileKey.bytes, record.nonce, check)) {
        LogFailure(function, __LINE__, -1);
        return -1;
    }
    // Both the length and the bytes must match, so a header made under another key or level is
    // refused here, before any content is touched.
    if (check.size() != kHeaderCheckSize || check != record.check) {
        LogFailure(function, __LINE__);
        return -1;
    }
    return 0;
}

}  // namespace

int CloudWorkJob::EncryptFileW()
{
    // An empty file is a header alone; its data pointer may then be null.
    if (!SizeIsBuffer(dataSize, data, dataLength) || !key) {
        LogFailure(kEncryptName, __LINE__);
        return -1;
    }
    SecretText keyText;
    if (!GivenKeyText(key, keyLength, keyText)) {
        LogFailure(kEncryptName, __LINE__);
        return -1;
    }
    SecretBytes fileKey;
    // Each encryption gets a fresh random file key; the given key only wraps it in the header.
    if (!GenerateRandomKey(fileKey.bytes)) {
        LogFailure(kEncryptName, __LINE__);
        return -1;
    }
    EncryptedFileHeader header;
    // Cleared first, so the header's unused fields are zero before the slots are filled.
    ClearEncryptedFileHeader(header);
    header.keyType2 = kKeyTypeAes;
    // A file for the personal safe opens through the drive by slot 2, as the drive's own do.
    if (level == kPersonalLevel && !SetTransferKeySlot(kKeyTypeAes, keyText.text, fileKey.bytes, header)) {
        LogFailure(kEncryptName, __LINE__, -1);
        return -1;
    }
    // Slot 1 is filled with the file key wrapped by the given key for the job's level and key
    // type; this is the slot UnwrapFileKey later reads.
    if (!BuildEncryptedFileHeader(level, keyType, keyText.text, fileKey.bytes, header)) {
        LogFailure(kEncryptName, __LINE__, -1);
        return -1;
    }
    EncryptedFileHeaderRecord record;
    ByteVec bytes;
    // The header must come to exactly one header's size, because DecryptFileW takes the content to
    // start right after that many bytes.
    if (!record.FromHeader(header) || !record.ToBytes(bytes) || bytes.size() != kEncryptedFileHeaderSize) {
        LogFailure(kEncryptName, __LINE__, -1);
        return -1;
    }
    // The output is allocated before the content is encrypted, so running out of memory cannot
    // leave the caller's data encrypted with no header to open it.
    std::unique_ptr<BYTE[]> out(new (std::nothrow) BYTE[kEncryptedFileHeaderSize]);
    if (!out) {
        LogFailure(kEncryptName, __LINE__, -1);
        return -1;
    }
    // The last point where a cancel leaves the caller's buffer untouched.
    if (Cancelled()) return kCancelled;
    if (dataSize > 0 && !CryptFileContent(fileKey.bytes, data, static_cast<std::size_t>(dataSize), 0)) {
        LogFailure(kEncryptName, __LINE__, -1);
        return -1;
    }
    // The output holds only the header. The encrypted content stays in the caller's buffer, so the
    // file is this header followed by that buffer.
    std::memcpy(out.get(), bytes.data(), kEncryptedFileHeaderSize);
    outBuffer = std::move(out);
    outSize = kEncryptedFileHeaderSize;
    return 0;
}

int CloudWorkJob::AddTransferKey()
{
    // Besides the general size rule, the buffer must hold at least one whole header.
    if (dataSize < static_cast<std::int64_t>(kEncryptedFileHeaderSize) || !SizeIsBuffer(dataSize, data, dataLength) ||
        !key) {
        LogFailure(kAddTransferKeyName, __LINE__);
        return -1;
    }
    EncryptedFileHeaderRecord record;
    SecretBytes fileKey;
    if (int rc = UnwrapFileKey(kAddTransferKeyName, data, profile.get(), record, fileKey)) return rc;
    SecretText keyText;
    if (!GivenKeyText(key, keyLength, keyText)) {
        LogFailure(kAddTransferKeyName, __LINE__);
        return -1;
    }
    // A scratch header receives only slot 2: the unwrapped file key wrapped with the given key and
    // key type.
    EncryptedFileHeader slot;
    ClearEncryptedFileHeader(slot);
    if (!SetTransferKeySlot(keyType, keyText.text, fileKey.bytes, slot)) {
        LogFailure(kAddTransferKeyName, __LINE__, -1);
        return -1;
    }
    // The header is edited in a copy, so a failure while rebuilding or writing it never leaves the
    // caller's header half written.
    ByteVec copy(data, data + kEncryptedFileHeaderSize);
    EncryptedFileHeaderRecord rebuilt;
    if (!rebuilt.FromBytes(copy)) {
        LogFailure(kAddTransferKeyName, __LINE__, -1);
        return -1;
    }
    // Only slot 2's key type and wrapped key change; slot 1 and the rest of the header stay as
    // read.
    rebuilt.keyType2 = slot.keyType2;
    rebuilt.wrappedKey2.assign(slot.wrappedKey2, slot.wrappedKey2 + kHeaderWrappedKeySize);
    if (!rebuilt.ToBytes(copy) || copy.size() != kEncryptedFileHeaderSize) {
        LogFailure(kAddTransferKeyName, __LINE__, -1);
        return -1;
    }
    if (Cancelled()) return kCancelled;
    // Only the header bytes are overwritten. The content after them is left as it is, because the
    // file key does not change.
    std::memcpy(data, copy.data(), kEncryptedFileHeaderSize);
    return 0;
}

int CloudWorkJob::ChangeKey()
{
    if (dataSize < static_cast<std::int64_t>(kEncryptedFileHeaderSize) || !SizeIsBuffer(dataSize, data, dataLength) ||
        !key) {
        LogFailure(kChangeKeyName, __LINE__);
        return -1;
    }
    EncryptedFileHeaderRecord record;
    SecretBytes fileKey;
    if (int rc = UnwrapFileKey(kChangeKeyName, data, profile.get(), record, fileKey)) return rc;
    SecretText keyText;
    if (!GivenKeyText(key, keyLength, keyText)) {
        LogFailure(kChangeKeyName, __LINE__);
        return -1;
    }
    // The unchanged file key is wrapped again for the job's level and key type in a separate
    // header, and that header's slot 1 is taken.
    EncryptedFileHeader separate;
    ClearEncryptedFileHeader(separate);
    if (!BuildEncryptedFileHeader(level, keyType, keyText.text, fileKey.bytes, separate)) {
        LogFailure(kChangeKeyName, __LINE__, -1);
        return -1;
    }
    ByteVec copy(data, data + kEncryptedFileHeaderSize);
    EncryptedFileHeaderRecord rebuilt;
    if (!rebuilt.FromBytes(copy)) {
        LogFailure(kChangeKeyName, __LINE__, -1);
        return -1;
    }
    // Only slot 1's wrapped key is replaced in the copy; the file key and the content stay the
    // same.
    rebuilt.wrappedKey1.assign(separate.wrappedKey1, separate.wrappedKey1 + kHeaderWrappedKeySize);
    if (!rebuilt.ToBytes(copy) || copy.size() != kEncryptedFileHeaderSize) {
        LogFailure(kChangeKeyName, __LINE__, -1);
        return -1;
    }
    if (Cancelled()) return kCancelled;
    std::memcpy(data, copy.data(), kEncryptedFileHeaderSize);
    return 0;
}

int CloudWorkJob::DecryptFileW()
{
    if (dataSize < static_cast<std::int64_t>(kEncryptedFileHeaderSize) || !SizeIsBuffer(dataSize, data, dataLength)) {
        LogFailure(kDecryptName, __LINE__);
        return -1;
    }
    EncryptedFileHeaderRecord record;
    SecretBytes fileKey;
    if (int rc = UnwrapFileKey(kDecryptName, data, profile.get(), record, fileKey)) return rc;
    // A header with no content is an empty file: success, with no buffer and size 0.
    if (dataSize == static_cast<std::int64_t>(kEncryptedFileHeaderSize)) {
        outBuffer.reset();
        outSize = 0;
        return 0;
    }
    // For example, a 1,000-byte buffer whose header takes H bytes yields 1,000 minus H plain
    // bytes.
    const std::size_t length = static_cast<std::size_t>(dataSize) - kEncryptedFileHeaderSize;
    std::unique_ptr<BYTE[]> plain(new (std::nothrow) BYTE[length]);
    if (!plain) {
        LogFailure(kDecryptName, __LINE__, static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
        return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
    }
    // The content is decrypted in a copy, so the caller's buffer keeps the encrypted file whatever
    // happens.
    std::memcpy(plain.get(), data + kEncryptedFileHeaderSize, length);
    if (Cancelled()) return kCancelled;
    if (!CryptFileContent(fileKey.bytes, plain.get(), length, 0)) {
        LogFailure(kDecryptName, __LINE__, -1);
        return -1;
    }
    outBuffer = std::move(plain);
    outSize = static_cast<std::int64_t>(length);
    return 0;
}
