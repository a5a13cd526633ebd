#pragma once
// What the cloud browser does to files: open, add to the personal safe, delete, rename, new folder and
// upload; the box's status-file gate before each of them; the access record after each success; and
// the change record that the four changing operations leave in the box's "~Tarvel_MetaData" folder.
//
// Runs on the UI thread inside a browser command (the model holds the command's profile and the last
// login time). Every cloud or crypto step is a CloudWorkJob run through CloudBrowserModel::RunJob, so
// a sign-out cancels it; after a cancelled step nothing is written anywhere.
//
// Local files are only ever written under a name that can be one file name in its folder, and are
// replaced whole (a new file beside the target renamed over it): a failed write keeps the old file.

#include "agent/cloudbrowser/CloudBrowserModel.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

inline constexpr int kCloudStatusChanged = 5;

enum class CloudChangeAction : int { FolderCreated = 1, FileUploaded = 2, Deleted = 3, Renamed = 4 };

// The change record's text, as JsonCpp's styled writer writes it.
std::string CloudChangeRecordJson(const CloudItem& item, CloudChangeAction action, const std::wstring& newName,
                                  const std::wstring& cloudPath, const std::wstring& moveTo);

class CloudFileOperations : public ICloudFileOperations {
public:
    struct Host {
        // The signed-in account (names the change records and the personal safe).
        std::function<std::string()> account;
        // The access-log database (data folder + "_ZQPARecord.db").
        std::function<std::string()> accessLogPath;
        // The message box of text 515 (empty caption, exclamation icon).
        std::function<void()> showStatusChanged;
        // The drive's cache box as mounted (mount root + "/" + the box's name), or empty when no
        // drive is mounted.
        std::function<std::wstring()> driveCacheFolder;
        // Milliseconds since 1970 for the access records and the change records' names;
        // GetCurrentTimeMs when empty.
        std::function<long long()> clock;
    };

    CloudFileOperations(CloudBrowserModel& model, Host host);

    void CloudOpenFile(int row) override { OpenFile(row); }
    void CloudSaveFile(int row) override { SaveFile(row); }
    void CloudDeleteFile(int row) override { DeleteFile(row); }
    void CloudRenameFile(int row, const std::wstring& newName) override { RenameFile(row, newName); }
    void CloudCreateFolder(const std::wstring& name) override { CreateFolder(name); }
    void CloudUploadFile(const std::wstring& localPath) override { UploadFile(localPath); }

    // 0 success, -1 refused or failed before the cloud call, else the cloud call's or worker's result.
    int OpenFile(int row);
    int SaveFile(int row);
    int DeleteFile(int row);
    int RenameFile(int row, const std::wstring& newName);
    int CreateFolder(const std::wstring& name);
    int UploadFile(const std::wstring& localPath);

    // 5 changed since the last sign-in, 0 not changed, -1 no answer.
    int CheckStatusFile(CloudTreeNode* node);
    void GetStatusFileId(CloudTreeNode* node, const std::wstring& boxName, std::wstring& id);
    int GetStatusFileInfo(CloudTreeNode* node, const std::wstring& id);
    void GetMetaDataFolderId(CloudTreeNode* node, const std::wstring& boxName, std::wstring& id);
    int RecordCloudChange(CloudTreeNode* node, const std::wstring& moveTo, const std::wstring& newName,
                          const CloudItem& item, CloudChangeAction action);
    int SetModifiedFile(CloudTreeNode* node, const std::wstring& folderId, const std::wstring& moveTo,
                        const std::wstring& newName, CloudChangeAction action, const CloudItem& item);

private:
    bool Gate();
    // What every command on the selected folder starts with: the folder selected, the command's
    // own check of a name (made before the gate, as the commands always made it), the gate of the
    // folder's status file, the folder's box and the right the command needs (1 read, 2 write).
    // Nothing when the command ends there; the missing folder or box is logged under `function`
    // (traced only, where `traceOnly`).
    struct CommandStart {
        CloudTreeNode* folder;
        CloudTreeItemData data;
    };
    std::optional<CommandStart> Start(const char* function, int right, bool nameOk = true, bool traceOnly = false);
    std::optional<int> MakeUploadCopy(const char* function, const CloudTreeItemData& data, const UserProfile& profile,
                                      const std::wstring& localPath, const std::wstring& stored, CloudWorkJob& job,
                                      std::wstring& upload);
    // Downloads an item through the busy window. Nothing when the command goes on with `size` and
    // `buffer`; else what it ends with (the browser closing, or the failure, logged).
    std::optional<int> Download(const char* function, ICloudDriveApi* api, const std::wstring& id, CloudWorkJob& job,
                                std::int64_t& size, std::unique_ptr<BYTE[]>& buffer);
    // The box's provider; a missing one is logged under `function`.
    ICloudDriveApi* Api(const char* function, const CloudTreeItemData& data);
    long long Now() const;
    void FindInBox(CloudTreeNode* node, const std::wstring& boxName, const std::wstring& entry, std::wstring& id);
    std::wstring BoxName(CloudTreeNode* node);
    std::wstring DecodedPath(CloudTreeNode* node);
    bool StoredName(const CloudTreeItemData& data, const std::wstring& name, bool file, std::wstring& stored);
    void Record(const std::wstring& fileName, const wchar_t* fileReName, const std::wstring& filePath, int action,
                bool isFile);

    CloudBrowserModel& model_;
    Host host_;
};
