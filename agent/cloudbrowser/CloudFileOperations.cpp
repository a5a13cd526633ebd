/*
 * Carries out the browser's six file commands on the selected tree folder: open, save into the
 * account's safe box, delete, rename, new folder and upload. Each command first passes Start,
 * which needs a selected folder, a valid name, a status file no newer than the last login, and the
 * folder's read or write bit. It then runs its cloud jobs through the model's RunJob and, after
 * each of its own jobs, stops with RunJob's answer once a close is pending. A successful delete,
 * rename, create or upload writes an access-log record, uploads a JSON change record into the
 * box's metadata folder and lists the folder's rows again.
 */
#include "agent/cloudbrowser/CloudFileOperations.h"

#include "Common/accesslog/AccessLogDb.h"
#include "Common/util/Utils.h"
#include "agent/core/ErrorLog.h"
#include "agent/core/LocalFolders.h"
#include "agent/core/RegistrySettings.h"
#include "drive/format/FileCrypto.h"
#include "platform/sys/SharedFiles.h"
#include "platform/win/Win32Types.h"

#include <json/json.h>

#include <cwctype>
#include <memory>

namespace {

// The status file is looked up directly inside a box folder; its "update_time" tells whether the
// box changed since this account's last login.
constexpr const wchar_t* kStatusFile = L"~mount.status";
// The box folder that receives the JSON change records written after a delete, a rename, a new
// folder or an upload.
constexpr const wchar_t* kMetaDataFolder = L"~Tarvel_MetaData";
// SQLite's extended result code for a primary-key clash, which Record answers by moving the
// record's time on by one millisecond.
constexpr int kSqliteConstraintPrimaryKey = 1555;

// Writes the program version with the function label and line; the helpers below add a result code
// or the API's error text.
void Log(const char* function, int line)
{
    WriteErrorLog("[ERROR] %s, %s(%d)", kProgramVersion, function, line);
}

// api may be null, and the message is then logged empty.
void LogCall(const char* function, int line, int result, ICloudDriveApi* api)
{
    Log(function, line);
    std::wstring message;
    if (api) api->GetErrorText(message);
    WriteErrorLogW(L" - code=%d, message=%ls", result, message.c_str());
}

void LogStep(const char* function, int line, int result)
{
    WriteErrorLog("[ERROR] %s, %s(%d), code=%d", kProgramVersion, function, line, result);
}

// Compares character by character after towlower, so "A.TXT" equals "a.txt", while strings of
// different lengths never match.
bool EqualNoCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

// Cuts a trailing ".QUORV" in any case. Other names come back unchanged, because stripping alone
// never fails.
std::wstring CutSuffix(std::wstring name)
{
    DecodeCloudName(false, true, name, nullptr);
    return name;
}

// Joins up to two byte ranges into one string. A null pointer adds nothing, so Bytes(nullptr, 0)
// is empty.
std::string Bytes(const BYTE* a, std::size_t na, const BYTE* b = nullptr, std::size_t nb = 0)
{
    std::string out;
    out.reserve(na + nb);
    if (a) out.append(reinterpret_cast<const char*>(a), na);
    if (b) out.append(reinterpret_cast<const char*>(b), nb);
    return out;
}

// The whole bytes replace the file at path, or the old file stays as it was.
bool ReplaceFile(const std::wstring& path, const std::string& bytes)
{
    return tarvel::platform::sys::ReplaceWholeFile(WideToUtf8(path), bytes) == 0;
}

} // namespace

// Builds the text uploaded to the metadata folder: an object whose "fileList" array holds one
// entry for the item. The action is stored as its integer value and every text field as UTF-8.
std::string CloudChangeRecordJson(const CloudItem& item, CloudChangeAction action, const std::wstring& newName,
                                  const std::wstring& cloudPath, const std::wstring& moveTo)
{
    Json::Value entry(Json::objectValue);
    entry["id"] = WideToUtf8(item.id);
    entry["action"] = static_cast<int>(action);
    entry["name"] = WideToUtf8(item.name);
    entry["new_name"] = WideToUtf8(newName);
    entry["is_dir"] = item.isFolder;
    entry["cloud_path"] = WideToUtf8(cloudPath);
    entry["move_to"] = WideToUtf8(moveTo);
    Json::Value root(Json::objectValue);
    root["fileList"].append(entry);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer;
#pragma GCC diagnostic pop
    return writer.write(root);
}

CloudFileOperations::CloudFileOperations(CloudBrowserModel& model, Host host) : model_(model), host_(std::move(host))
{
}

// The box name is the second segment of the raw tree path: "a/b/c" gives "b", and so does "a/b". A
// path without '/' comes back whole.
std::wstring CloudFileOperations::BoxName(CloudTreeNode* node)
{
    std::wstring path;
    model_.GetTreeItemPath(node, path, true);
    const std::size_t first = path.find(L'/');
    if (first == std::wstring::npos) return path;
    const std::size_t second = path.find(L'/', first + 1);
    return second == std::wstring::npos ? path.substr(first + 1) : path.substr(first + 1, second - first - 1);
}

std::wstring CloudFileOperations::DecodedPath(CloudTreeNode* node)
{
    std::wstring path;
    model_.GetTreeItemPath(node, path, false);
    return path;
}

// Gives the name as the box stores it. A file at a keyed level gets ".QUORV"; with encrypted names
// the result is then encrypted under the profile's name key and "@TV" is appended. Example: level
// 2 with plain names turns file "a.txt" into "a.txt.QUORV", while folder "a" stays "a". Returns
// false only when encryption is needed and there is no profile or encryption fails.
bool CloudFileOperations::StoredName(const CloudTreeItemData& data, const std::wstring& name, bool file,
                                     std::wstring& stored)
{
    stored = name;
    if (file && data.level > 0) stored += L".QUORV";
    if (!data.encryptNames) return true;
    std::wstring encrypted;
    auto profile = model_.Profile();
    if (!profile || !EncryptFileNameRawKey(encrypted, stored, profile->nameKey.data())) return false;
    stored = encrypted + L"@TV";
    return true;
}

void CloudFileOperations::Record(const std::wstring& fileName, const wchar_t* fileReName, const std::wstring& filePath,
                                 int action, bool isFile)
{
    // Without an access-log callback nothing is recorded and nothing is logged; an empty database
    // path is logged as an error.
    if (!host_.accessLogPath) return;
    const std::string db = host_.accessLogPath();
    if (db.empty()) {
        Log("CCloudFileBrowserDlg::InsertAccessLog", __LINE__);
        return;
    }
    LONGLONG time = Now();
    // Three tries in all. A primary-key clash moves the time on (t, t+1, t+2); any other failure
    // retries with the same time.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int rc = InsertAccessLog(db, fileName.c_str(), fileReName, filePath.c_str(), action, time, isFile, nullptr);
        if (rc == 0) return;
        // The millisecond is taken by another record: the next one is free sooner or later.
        if (rc == kSqliteConstraintPrimaryKey) ++time;
    }
    Log("CCloudFileBrowserDlg::InsertAccessLog", __LINE__);
}

long long CloudFileOperations::Now() const
{
    // Uses the host's clock when one is given, else the system time in milliseconds. The value
    // stamps log records and the change file's name.
    return host_.clock ? host_.clock() : GetCurrentTimeMs();
}

// A missing or unreadable status file (-1) lets the command go ahead too. Only a newer status file
// refuses it, and the refusal is shown through the host's callback when there is one.
bool CloudFileOperations::Gate()
{
    if (CheckStatusFile(model_.Selected()) != kCloudStatusChanged) return true;
    if (host_.showStatusChanged) host_.showStatusChanged();
    return false;
}

// Makes the checks in this order: a selected folder, the caller's name test, the status gate
// (which itself runs cloud jobs), node data, and the right bit (1 read, 2 write). A bad name, a
// changed box or a missing right refuses the command without an error-log entry.
std::optional<CloudFileOperations::CommandStart> CloudFileOperations::Start(const char* function, int right,
                                                                           bool nameOk, bool traceOnly)
{
    CloudTreeNode* folder = model_.Selected();
    if (!folder) {
        // Only open passes traceOnly, so a missing selection there gives a debug trace instead of
        // an error-log entry.
        if (traceOnly)
            DebugPrintA("#%s:%s(%d) ", __FILE__, function, __LINE__);
        else
            Log(function, __LINE__);
        return std::nullopt;
    }
    if (!nameOk) return std::nullopt;
    if (!Gate()) return std::nullopt;
    if (!folder->data) {
        Log(function, __LINE__);
        return std::nullopt;
    }
    if (!(folder->data->attribute & right)) return std::nullopt;
    return CommandStart{folder, *folder->data};
}

// Returns nothing when the bytes are in buffer, else the value the command should return. Once
// closing, that value is RunJob's unlogged answer, even 0, so the caller stops in every case.
std::optional<int> CloudFileOperations::Download(const char* function, ICloudDriveApi* api, const std::wstring& id,
                                                 CloudWorkJob& job, std::int64_t& size, std::unique_ptr<BYTE[]>& buffer)
{
    job.SetDownload(api, id);
    int result = model_.RunJob(job);
    if (model_.Closing()) return result;
    if (result == 0) result = job.GetDownloadResult(size, buffer);
    if (result != 0) {
        LogCall(function, __LINE__, result, api);
        return result;
    }
    return std::nullopt;
}

ICloudDriveApi* CloudFileOperations::Api(const char* function, const CloudTreeItemData& data)
{
    ICloudDriveApi* api = model_.GetCloudDriveApi(&data);
    if (!api) Log(function, __LINE__);
    return api;
}

// Makes two listings: the drive's "root" to find the box folder by exact name, then that folder to
// find entry by exact name. id keeps its old value when a job fails or nothing matches.
void CloudFileOperations::FindInBox(CloudTreeNode* node, const std::wstring& boxName, const std::wstring& entry,
                                    std::wstring& id)
{
    if (!node || !node->data) return;
    ICloudDriveApi* api = model_.GetCloudDriveApi(node->data.get());
    if (!api) return;
    CloudWorkJob job;
    job.SetListFolder(api, L"root");
    if (model_.RunJob(job) != 0) return;
    std::wstring boxId;
    for (const auto& item : job.items)
        if (item.name == boxName) {
            boxId = item.id;
            break;
        }
    // The job is reused for the second listing, so the first listing's items are dropped before it
    // runs.
    job.items.clear();
    job.SetListFolder(api, boxId);
    if (model_.RunJob(job) != 0) return;
    for (const auto& item : job.items)
        if (item.name == entry) {
            id = item.id;
            return;
        }
}

// Returns -1 when the box has no status file, else GetStatusFileInfo's answer.
int CloudFileOperations::CheckStatusFile(CloudTreeNode* node)
{
    std::wstring id;
    GetStatusFileId(node, BoxName(node), id);
    if (id.empty()) return -1;
    return GetStatusFileInfo(node, id);
}

void CloudFileOperations::GetStatusFileId(CloudTreeNode* node, const std::wstring& boxName, std::wstring& id)
{
    FindInBox(node, boxName, kStatusFile, id);
}

void CloudFileOperations::GetMetaDataFolderId(CloudTreeNode* node, const std::wstring& boxName, std::wstring& id)
{
    FindInBox(node, boxName, kMetaDataFolder, id);
}

int CloudFileOperations::GetStatusFileInfo(CloudTreeNode* node, const std::wstring& id)
{
    static const char* const kFunction = "CCloudFileBrowserDlg::GetStatusFileInfo";
    if (!node || !node->data) {
        Log(kFunction, __LINE__);
        return -1;
    }
    ICloudDriveApi* api = model_.GetCloudDriveApi(node->data.get());
    if (!api) {
        Log(kFunction, __LINE__);
        return -1;
    }
    CloudWorkJob job;
    job.SetDownload(api, id);
    if (model_.RunJob(job) != 0) return -1;
    std::int64_t size = 0;
    std::unique_ptr<BYTE[]> buffer;
    if (job.GetDownloadResult(size, buffer) != 0) return -1;
    const char* begin = reinterpret_cast<const char*>(buffer.get());
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!begin) begin = "";
    // The download must parse as a JSON object, and an empty download does not. "update_time" may
    // be missing or null (counted as 0) or a 64-bit integer; any other type gives -1.
    if (!reader->parse(begin, begin + size, &value, &errors) || !value.isObject()) return -1;
    const Json::Value& time = value["update_time"];
    std::int64_t updateTime = 0;
    if (time.isInt64()) updateTime = time.asInt64();
    else if (!time.isNull()) return -1;
    // Example: update_time 1000 against a last login at 900 gives kCloudStatusChanged, while equal
    // times give 0.
    return updateTime > model_.lastLoginTime ? kCloudStatusChanged : 0;
}

// Returns -1, uploading nothing, when the box holds no metadata folder; otherwise it returns the
// upload's result, which every command here ignores.
int CloudFileOperations::RecordCloudChange(CloudTreeNode* node, const std::wstring& moveTo,
                                           const std::wstring& newName, const CloudItem& item,
                                           CloudChangeAction action)
{
    std::wstring folderId;
    GetMetaDataFolderId(node, BoxName(node), folderId);
    if (folderId.empty()) return -1;
    return SetModifiedFile(node, folderId, moveTo, newName, action, item);
}

int CloudFileOperations::SetModifiedFile(CloudTreeNode* node, const std::wstring& folderId, const std::wstring& moveTo,
                                         const std::wstring& newName, CloudChangeAction action, const CloudItem& item)
{
    static const char* const kFunction = "CCloudFileBrowserDlg::SetModifiedFile";
    std::wstring rawPath;
    model_.GetTreeItemPath(node, rawPath, true);
    if (!node || !node->data) {
        Log(kFunction, __LINE__);
        return -1;
    }
    ICloudDriveApi* api = model_.GetCloudDriveApi(node->data.get());
    if (!api) {
        Log(kFunction, __LINE__);
        return -1;
    }
    const std::string json = CloudChangeRecordJson(item, action, newName, rawPath, moveTo);
    std::string account;
    if (host_.account) account = host_.account();
    // Example: account "u" at 1700 ms gives the file name "~u_PCAgent_1700".
    const std::string name = "~" + account + "_PCAgent_" + std::to_string(Now());
    std::string folder;
    std::string file;
    // The temporary file is removed both after a failed write and after the upload, whatever the
    // upload's result.
    const int written = tarvel::platform::sys::WritePrivateTempFile(name, json, folder, file);
    if (written != 0) {
        LogStep(kFunction, __LINE__, written);
        tarvel::platform::sys::RemovePrivateTempFile(folder, file);
        return -1;
    }
    CloudWorkJob job;
    job.SetUploadFile(api, folderId, Utf8ToWide(file));
    const int result = model_.RunJob(job);
    if (result != 0) LogCall(kFunction, __LINE__, result, api);
    tarvel::platform::sys::RemovePrivateTempFile(folder, file);
    return result;
}

int CloudFileOperations::OpenFile(int row)
{
    static const char* const kFunction = "CCloudFileBrowserDlg::CloudOpenFile";
    auto start = Start(kFunction, 1, true, true);
    if (!start) return -1;
    CloudTreeNode* folder = start->folder;
    // The folder data and the row's item are copied, because a job's modal loop may run other
    // events that rebuild the rows and leave rowItem pointing at freed memory.
    const CloudTreeItemData data = start->data;
    const CloudItem* rowItem = model_.RowItem(row);
    if (!rowItem) return -1;
    const CloudItem item = *rowItem;
    // A folder row only moves the tree selection to a child node with the same id (case ignored),
    // if such a node has been met. The command still returns -1.
    if (item.isFolder) {
        for (const auto& child : folder->children)
            if (child->data && EqualNoCase(child->data->item.id, item.id)) {
                model_.SelectNode(child.get());
                break;
            }
        return -1;
    }
    ICloudDriveApi* api = Api(kFunction, data);
    if (!api) return -1;
    std::wstring cacheName = item.name;
    auto profile = model_.Profile();
    if (data.encryptNames && profile) DecodeCloudName(true, false, cacheName, profile->nameKey.data());
    // The decoded name becomes a file name in the cache folder, so a name holding '/', or one that
    // is "." or "..", is refused.
    if (!IsLocalFileName(cacheName)) {
        Log(kFunction, __LINE__);
        return -1;
    }
    CloudWorkJob job;
    std::int64_t size = 0;
    std::unique_ptr<BYTE[]> buffer;
    if (auto ended = Download(kFunction, api, item.id, job, size, buffer)) return *ended;
    std::wstring cache;
    // A failed cache write is logged, yet the command returns 0.
    if (!GetCacheFolderPath(cache) ||
        !ReplaceFile(cache + L"/" + cacheName, Bytes(buffer.get(), static_cast<std::size_t>(size)))) {
        Log(kFunction, __LINE__);
        return 0;
    }
    model_.MarkCachedFiles();
    std::wstring recordName = cacheName;
    // A plain box opens the downloaded copy itself. A keyed box opens the name without ".QUORV"
    // under the host's drive cache folder; when that folder is unknown nothing opens and the
    // record keeps the full name.
    if (data.level == 0) {
        OpenFolderInExplorer((cache + L"/" + cacheName).c_str());
    } else {
        const std::wstring driveCache = host_.driveCacheFolder ? host_.driveCacheFolder() : std::wstring();
        if (!driveCache.empty()) {
            recordName = CutSuffix(cacheName);
            OpenFolderInExplorer((driveCache + L"/" + recordName).c_str());
        }
    }
    Record(recordName, nullptr, DecodedPath(folder), AccessLogAction::Read, true);
    return 0;
}

int CloudFileOperations::SaveFile(int row)
{
    static const char* const kFunction = "CCloudFileBrowserDlg::CloudSaveFile";
    auto start = Start(kFunction, 1);
    if (!start) return -1;
    CloudTreeNode* folder = start->folder;
    const CloudTreeItemData data = start->data;
    const CloudItem* rowItem = model_.RowItem(row);
    if (!rowItem || rowItem->isFolder) return -1;
    const CloudItem item = *rowItem;
    ICloudDriveApi* api = Api(kFunction, data);
    if (!api) return -1;
    auto profile = model_.Profile();
    std::wstring name = item.name;
    if (data.encryptNames && profile) DecodeCloudName(true, false, name, profile->nameKey.data());
    if (!IsLocalFileName(name) || !profile) {
        Log(kFunction, __LINE__);
        return -1;
    }
    CloudWorkJob job;
    std::int64_t size = 0;
    std::unique_ptr<BYTE[]> buffer;
    if (auto ended = Download(kFunction, api, item.id, job, size, buffer)) return *ended;
    const std::string account = host_.account ? host_.account() : std::string();
    std::wstring target;
    unsigned char personalKey[32] = {};
    // The account's safe-box folder and personal key are read only after the download; failing
    // either one is logged and the command returns 0.
    if (!GetMySafeboxFolderPath(account, target) || !GetUserPersonalKey(account, personalKey)) {
        Log(kFunction, __LINE__);
        return 0;
    }
    // An empty download still gets a buffer the crypto step can be pointed at.
    BYTE none = 0;
    BYTE* bytes = buffer ? buffer.get() : &none;
    const auto length = static_cast<std::size_t>(size);
    std::string contents;
    // At a keyed level, a job pointed at the buffer itself adds the personal key as a transfer key
    // (key type 20, 32 bytes), and the buffer is then written as it stands. A plain download is
    // encrypted with the personal key, the returned header goes before the bytes, and the name
    // gets ".QUORV".
    if (data.level != 0) {
        job.op = CloudWorkOp::AddTransferKey;
        job.dataSize = size;
        job.data = bytes;
        job.dataLength = size;
        job.keyType = 20;
        job.key = personalKey;
        job.keyLength = 32;
        const int step = model_.RunJob(job);
        if (model_.Closing()) return step;
        if (step != 0) {
            LogStep(kFunction, __LINE__, step);
            return step;
        }
        contents = Bytes(buffer.get(), length);
    } else {
        job.SetEncryptFile(size, std::span<BYTE>(bytes, length), 255, 20, personalKey, 32);
        const int step = model_.RunJob(job);
        if (model_.Closing()) return step;
        std::int64_t headerSize = 0;
        std::unique_ptr<BYTE[]> header;
        if (step != 0 || job.GetCryptResult(headerSize, header) != 0) {
            LogStep(kFunction, __LINE__, step);
            return step != 0 ? step : -1;
        }
        contents = Bytes(header.get(), static_cast<std::size_t>(headerSize), buffer.get(), length);
        name += L".QUORV";
    }
    // Example: a plain "a.txt" becomes "a.txt.QUORV", is encrypted under the name key and is saved
    // as that text plus "@TV" in the safe-box folder.
    std::wstring fileName;
    if (!EncryptFileNameRawKey(fileName, name, profile->nameKey.data()) ||
        !ReplaceFile(target + L"/" + fileName + L"@TV", contents)) {
        Log(kFunction, __LINE__);
        return 0;
    }
    // The record uses the local name, so for a plain box it carries the added ".QUORV".
    Record(name, nullptr, DecodedPath(folder), AccessLogAction::Read, true);
    return 0;
}

int CloudFileOperations::DeleteFile(int row)
{
    static const char* const kFunction = "CCloudFileBrowserDlg::CloudDeleteFile";
    // Delete needs the write bit (2), and the row may be either a file or a folder.
    auto start = Start(kFunction, 2);
    if (!start) return -1;
    CloudTreeNode* folder = start->folder;
    const CloudTreeItemData data = start->data;
    ICloudDriveApi* api = Api(kFunction, data);
    if (!api) return -1;
    const CloudItem* rowItem = model_.RowItem(row);
    if (!rowItem) return -1;
    const CloudItem item = *rowItem;
    CloudWorkJob job;
    job.SetDelete(api, item.id);
    const int result = model_.RunJob(job);
    if (model_.Closing()) return result;
    if (result != 0) {
        LogCall(kFunction, __LINE__, result, api);
        return result;
    }
    std::wstring name = item.name;
    auto profile = model_.Profile();
    // The name is decoded only when the box encrypts names and a profile exists, and ".QUORV" is
    // cut either way, so the record shows the name the user sees.
    DecodeCloudName(data.encryptNames && profile, true, name, profile ? profile->nameKey.data() : nullptr);
    // The company server reads these records and takes a cloud delete as isFile 1 whatever was
    // deleted; the change record's "is_dir" is what tells a folder apart.
    Record(name, nullptr, DecodedPath(folder), AccessLogAction::Delete, true);
    RecordCloudChange(folder, L"", L"", item, CloudChangeAction::Deleted);
    // Skipped once a close has been asked for, since no further cloud call may start and the
    // browser is about to end.
    if (!model_.Closing()) model_.SetListCtrlOfTreeItem(folder);
    return 0;
}

int CloudFileOperations::RenameFile(int row, const std::wstring& newName)
{
    static const char* const kFunction = "CCloudFileBrowserDlg::CloudRenameFile";
    // The new name must pass the local file-name test before any cloud call, and folder rows are
    // refused further down.
    auto start = Start(kFunction, 2, IsLocalFileName(newName));
    if (!start) return -1;
    CloudTreeNode* folder = start->folder;
    const CloudTreeItemData data = start->data;
    ICloudDriveApi* api = Api(kFunction, data);
    if (!api) return -1;
    const CloudItem* rowItem = model_.RowItem(row);
    if (!rowItem || rowItem->isFolder) return -1;
    const CloudItem item = *rowItem;
    std::wstring stored;
    if (!StoredName(data, newName, true, stored)) {
        Log(kFunction, __LINE__);
        return -1;
    }
    CloudWorkJob job;
    job.SetRename(api, item.id, stored);
    const int result = model_.RunJob(job);
    if (model_.Closing()) return result;
    if (result != 0) {
        LogCall(kFunction, __LINE__, result, api);
        return result;
    }
    std::wstring oldName = item.name;
    auto profile = model_.Profile();
    DecodeCloudName(data.encryptNames && profile, true, oldName, profile ? profile->nameKey.data() : nullptr);
    Record(oldName, newName.c_str(), DecodedPath(folder), AccessLogAction::Rename, true);
    // The change record carries the stored name (with suffix or encryption), while the access log
    // gets the plain old and new names.
    RecordCloudChange(folder, L"", stored, item, CloudChangeAction::Renamed);
    if (!model_.Closing()) model_.SetListCtrlOfTreeItem(folder);
    return 0;
}

int CloudFileOperations::CreateFolder(const std::wstring& name)
{
    static const char* const kFunction = "CCloudFileBrowserDlg::CloudCreateFolder";
    auto start = Start(kFunction, 2, IsLocalFileName(name));
    if (!start) return -1;
    CloudTreeNode* folder = start->folder;
    const CloudTreeItemData data = start->data;
    // Duplicates are checked only against the tree's child nodes, case ignored, so a same-named
    // folder not yet met in the tree gets past this check.
    for (const auto& child : folder->children)
        if (EqualNoCase(child->text, name)) return -1;
    ICloudDriveApi* api = Api(kFunction, data);
    if (!api) return -1;
    std::wstring stored;
    // Folders get no ".QUORV", only the box's name encryption.
    if (!StoredName(data, name, false, stored)) {
        Log(kFunction, __LINE__);
        return -1;
    }
    CloudWorkJob job;
    job.SetCreateFolder(api, data.item.id, stored);
    const int result = model_.RunJob(job);
    if (model_.Closing()) return result;
    CloudItem created;
    // The created item is read before the result is checked, and the change record then takes its
    // id and name from it.
    api->GetLastItem(created);
    if (result != 0) {
        LogCall(kFunction, __LINE__, result, api);
        return result;
    }
    Record(name, nullptr, DecodedPath(folder), AccessLogAction::Create, false);
    RecordCloudChange(folder, L"", L"", created, CloudChangeAction::FolderCreated);
    if (!model_.Closing()) model_.SetListCtrlOfTreeItem(folder);
    return 0;
}

// The copy of a local file that goes up in its place: encrypted for the box's level, named as the
// box stores names, in the cache. Nothing when it is ready at `upload`; else the command's result.
std::optional<int> CloudFileOperations::MakeUploadCopy(const char* function, const CloudTreeItemData& data,
                                                       const UserProfile& profile, const std::wstring& localPath,
                                                       const std::wstring& stored, CloudWorkJob& job,
                                                       std::wstring& upload)
{
    // From here on, fileBytes owns the buffer ReadFileData allocated.
    std::unique_ptr<BYTE[]> fileBytes;
    std::size_t fileLength = 0;
    {
        unsigned char* raw = nullptr;
        if (!ReadFileData(localPath, &raw, &fileLength)) {
            Log(function, __LINE__);
            return -1;
        }
        fileBytes.reset(raw);
    }
    std::string contents;
    if (data.level != 0) {
        // A keyed box needs the profile's role key pair of the same level; without one the upload
        // stops with -1 and no log entry.
        const RoleKeyPair* pair = nullptr;
        for (const auto& p : profile.rolekeypairs)
            if (p.key_level == data.level) {
                pair = &p;
                break;
            }
        if (!pair) return -1;
        unsigned char* keyRaw = nullptr;
        std::size_t keyLength = 0;
        // The pair's private key is base64 text. Its decoded bytes are the encryption key, which
        // key frees when it goes out of scope.
        if (!Base64DecodeToBuffer(pair->prikey.c_str(), pair->prikey.size(), &keyRaw, &keyLength, false)) {
            Log(function, __LINE__);
            return -1;
        }
        std::unique_ptr<unsigned char[]> key(keyRaw);
        BYTE none = 0;
        BYTE* bytes = fileBytes ? fileBytes.get() : &none;
        job.SetEncryptFile(static_cast<std::int64_t>(fileLength), std::span<BYTE>(bytes, fileLength),
                           static_cast<std::uint8_t>(pair->key_level), static_cast<std::uint8_t>(pair->keyalgo),
                           key.get(), static_cast<int>(keyLength));
        const int step = model_.RunJob(job);
        if (model_.Closing()) return step;
        std::int64_t headerSize = 0;
        std::unique_ptr<BYTE[]> header;
        if (step != 0 || job.GetCryptResult(headerSize, header) != 0) {
            LogStep(function, __LINE__, step);
            return step != 0 ? step : -1;
        }
        contents = Bytes(header.get(), static_cast<std::size_t>(headerSize), fileBytes.get(), fileLength);
    } else {
        contents = Bytes(fileBytes.get(), fileLength);
    }
    std::wstring cache;
    // The copy is written into the cache folder under the stored name, replacing any earlier file
    // of that name.
    if (!GetCacheFolderPath(cache) || !ReplaceFile(cache + L"/" + stored, contents)) {
        Log(function, __LINE__);
        return -1;
    }
    upload = cache + L"/" + stored;
    return std::nullopt;
}

int CloudFileOperations::UploadFile(const std::wstring& localPath)
{
    static const char* const kFunction = "CCloudFileBrowserDlg::CloudUploadFile";
    auto start = Start(kFunction, 2);
    if (!start) return -1;
    CloudTreeNode* folder = start->folder;
    const CloudTreeItemData data = start->data;
    // Only the part after the last '/' is the name, so a path with no '/' is refused.
    const std::size_t slash = localPath.rfind(L'/');
    if (slash == std::wstring::npos || !IsLocalFileName(localPath.substr(slash + 1))) {
        Log(kFunction, __LINE__);
        return -1;
    }
    const std::wstring localName = localPath.substr(slash + 1);
    std::wstring stored;
    if (!StoredName(data, localName, true, stored)) {
        Log(kFunction, __LINE__);
        return -1;
    }
    // A local file already named "x.QUORV" is recorded as "x".
    const std::wstring recordName = CutSuffix(localName);
    ICloudDriveApi* api = Api(kFunction, data);
    if (!api) return -1;
    auto profile = model_.Profile();
    if (!profile) return -1;
    CloudWorkJob job;
    std::wstring upload = localPath;
    // The cache copy goes up under the stored name: with the box's encrypted names also at level 0,
    // so that the browser lists the new file and its name is not seen in clear.
    const bool copy = data.level != 0 || stored != localName;
    // Example: level 0 with plain names keeps stored equal to localName, so the local file goes up
    // as it is. Level 2 turns "a.txt" into "a.txt.QUORV" and uploads an encrypted cache copy
    // instead.
    if (copy) {
        if (auto ended = MakeUploadCopy(kFunction, data, *profile, localPath, stored, job, upload)) return *ended;
    }
    job.SetUploadFile(api, data.item.id, upload);
    const int result = model_.RunJob(job);
    if (model_.Closing()) return result;
    CloudItem created;
    api->GetLastItem(created);
    if (result != 0) {
        LogCall(kFunction, __LINE__, result, api);
        return result;
    }
    Record(recordName, nullptr, DecodedPath(folder), AccessLogAction::Create, true);
    RecordCloudChange(folder, L"", L"", created, CloudChangeAction::FileUploaded);
    if (!model_.Closing()) model_.SetListCtrlOfTreeItem(folder);
    return result;
}
