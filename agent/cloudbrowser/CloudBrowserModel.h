#pragma once
// The cloud file browser without windows: the tree of safe-box roots and the sub-folders met so far,
// the rows of the selected folder, the rows' text colours, the list's context menu, and what each of
// the user's gestures does. The window (agent/cloudui's CCloudFileBrowserDlg) draws this state and
// forwards its events here; it holds none of its own.
//
// Everything runs on the UI thread. Every cloud call is a CloudWorkJob handed to the runner, which
// returns once the job has ended (behind the busy window, whose modal loop may run other events
// meanwhile: a sign-out there asks for the browser's end through RequestClose, which cancels the job
// and ends the browser only once every command of it has returned).

#include "Common/server/UserProfile.h"
#include "cloud/CloudItem.h"
#include "agent/cloudbrowser/CloudJobRunner.h"
#include "cloud/DropboxApi.h"
#include "cloud/GoogleDriveApi.h"
#include "cloud/OneDriveApi.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct LoginInfo;

// The data every tree node carries.
struct CloudTreeItemData {
    std::string cloudAlias;   // the CloudToken alias that selects the provider
    int level = 0;            // 0: stored plain; else the level key that encrypts the contents
    int attribute = 0;        // bit 0 read, bit 1 write
    bool encryptNames = false;
    CloudItem item;           // a root's id stays empty until the root is resolved
};

struct FolderAccess {
    int level = 0;
    int attribute = 0;
};

struct CloudTreeNode {
    std::wstring text;
    int image = 0;
    int selectedImage = 0;
    bool expanded = false;
    CloudTreeNode* parent = nullptr;
    std::unique_ptr<CloudTreeItemData> data;
    std::vector<std::unique_ptr<CloudTreeNode>> children;
};

struct CloudListRow {
    std::wstring text;
    int image = 0;            // 0 folder, 1 file
    std::wstring sizeText;    // column 1; empty for a folder
    std::unique_ptr<CloudItem> item;
};

struct CloudMenuEntry {
    int id = 0;
    int textId = 0;           // text n of the string table
    bool enabled = true;
};

inline constexpr int kCloudCmdOpen = 1325;
inline constexpr int kCloudCmdRename = 1326;
inline constexpr int kCloudCmdSave = 1327;
inline constexpr int kCloudCmdDelete = 1328;
inline constexpr int kCloudCmdNewFolder = 1329;
inline constexpr int kCloudCmdAddFile = 1330;
inline constexpr std::uint32_t kCachedRowColour = 0xff0000;  // blue-green-red order: blue

// The file operations that start from the browser's gestures. The browser's operations module
// implements them; the browser only decides when they run and with which row or text.
class ICloudFileOperations {
public:
    virtual ~ICloudFileOperations() = default;
    virtual void CloudOpenFile(int row) = 0;
    virtual void CloudSaveFile(int row) = 0;
    virtual void CloudDeleteFile(int row) = 0;
    virtual void CloudRenameFile(int row, const std::wstring& newName) = 0;
    virtual void CloudCreateFolder(const std::wstring& name) = 0;
    virtual void CloudUploadFile(const std::wstring& localPath) = 0;
};

// What the browser asks of its window: the two prompts, the in-place edit and keyboard focus.
class ICloudBrowserView {
public:
    virtual ~ICloudBrowserView() = default;
    // The folder-name prompt; true with the name on OK.
    virtual bool AskFolderName(std::wstring& name) = 0;
    // The file-open dialog; true with the chosen file's full path on OK.
    virtual bool AskOpenFile(std::wstring& path) = 0;
    virtual void EditRowLabel(int row) = 0;
    virtual void FocusList() = 0;
    // The list's rows or colours, or the tree, changed and should be drawn again.
    virtual void ListChanged() = 0;
    virtual void TreeChanged() = 0;
};

// The session as the browser reads it: the sign-in data and the profile, both immutable snapshots.
struct CloudBrowserSession {
    std::shared_ptr<const LoginInfo> loginInfo;
    std::shared_ptr<const UserProfile> profile;
};

// Replaces name with its decoded form and returns true, or returns false and leaves it unchanged.
// Decoding needs a name longer than 2 characters ending in "@TV" (any case) that decrypts under the
// 32-byte name key; stripping cuts a final ".QUORV" (any case) from a name of at least 6 characters.
// Without decoding it never fails.
bool DecodeCloudName(bool decode, bool stripSuffix, std::wstring& name, const unsigned char* nameKey32);

// The size column's text: "%d B" up to 1024 bytes (and for a negative size), else KB, MB or GB with
// two decimals, the scaled value computed in single precision.
std::wstring CloudSizeText(std::int64_t size);

// True when the name can stand as one file name inside a folder: not empty, not "." or "..", and
// holding no "/" and no NUL.
bool IsLocalFileName(const std::wstring& name);

class CloudBrowserModel {
public:
    // session: the current session at each call. runner: how cloud jobs run.
    CloudBrowserModel(std::function<CloudBrowserSession()> session, CloudJobRunner& runner);
    ~CloudBrowserModel();
    CloudBrowserModel(const CloudBrowserModel&) = delete;
    CloudBrowserModel& operator=(const CloudBrowserModel&) = delete;

    void SetView(ICloudBrowserView* view) { view_ = view; }
    void SetOperations(ICloudFileOperations* operations) { operations_ = operations; }

    // The roots from the profile's cloud safe boxes and the sub-folder rules; the caller loads them
    // once per browser.
    void LoadRootTreeItems();
    ICloudDriveApi* GetCloudDriveApi(const CloudTreeItemData* data);
    void GetTreeItemPath(const CloudTreeNode* node, std::wstring& path, bool raw);
    CloudTreeItemData* GetRootTreeItemMetadata(CloudTreeNode* node);
    // null: the selected node.
    void SetListCtrlOfTreeItem(CloudTreeNode* node);
    void MarkCachedFiles();
    void AddTreeChildItem(CloudTreeNode* parent, const CloudTreeItemData& data, const std::wstring& text);
    void BuildListContextMenu(int row);

    // Handlers. The ones that may run a cloud operation first read the account's last login time
    // and hold the profile they started with until they return.
    int OnListFileDropped(const std::wstring& path);
    void OnBnClickedGoUp();
    void OnBnClickedRefresh();
    // The selection moved from oldNode to newNode (the selection is already newNode).
    void OnTvnSelchangedTree(CloudTreeNode* oldNode, CloudTreeNode* newNode);
    void OnTvnItemexpandingTree(CloudTreeNode* node, bool expanding);
    void OnNMDblclkList(int row);
    // text: the typed text, or nothing when the edit was cancelled. Always 0: the label stays.
    int OnLvnEndlabeleditList(int row, const std::optional<std::wstring>& text);
    void OnContextMenuCommand(int id);

    // Moves the selection and runs what a selection change does.
    void SelectNode(CloudTreeNode* node);

    // Asks for the browser's end. With no command running, destroy runs at once; otherwise the
    // running job is cancelled, no further cloud call is started, and destroy runs when the outermost
    // command has returned (the caller must not end the browser before).
    void RequestClose(std::function<void()> destroy);
    bool Busy() const { return commandDepth_ > 0; }
    bool Closing() const { return closing_; }

    // State the window draws.
    const std::vector<std::unique_ptr<CloudTreeNode>>& Roots() const { return roots_; }
    CloudTreeNode* Selected() const { return selected_; }
    const std::vector<CloudListRow>& Rows() const { return rows_; }
    const std::map<int, std::uint32_t>& RowColours() const { return rowColours_; }
    const std::vector<CloudMenuEntry>& Menu() const { return menu_; }
    const CloudItem* RowItem(int row) const;

    int rootsLoaded = 0;
    int contextRow = -1;
    std::int64_t lastLoginTime = 0;
    std::map<std::wstring, FolderAccess> folderRules;

    CDropboxApi dropbox;
    CGoogleDriveApi google;
    COneDriveApi oneDrive;

    // The profile of the command in progress (the session's current one outside a command).
    std::shared_ptr<const UserProfile> Profile() const;
    // Runs a job with that profile. The file operations run theirs here too, so that a close cancels
    // them: once a close was asked for, the answer is 12017 (cancelled) and nothing more runs.
    int RunJob(CloudWorkJob& job);

private:
    class Command;
    friend class Command;

    void DeleteRows();

    std::function<CloudBrowserSession()> session_;
    CloudJobRunner& runner_;
    ICloudBrowserView* view_ = nullptr;
    ICloudFileOperations* operations_ = nullptr;

    std::vector<std::unique_ptr<CloudTreeNode>> roots_;
    CloudTreeNode* selected_ = nullptr;
    std::vector<CloudListRow> rows_;
    std::map<int, std::uint32_t> rowColours_;
    std::vector<CloudMenuEntry> menu_;

    int commandDepth_ = 0;
    std::shared_ptr<const UserProfile> commandProfile_;
    CloudWorkJob* runningJob_ = nullptr;
    bool closing_ = false;
    std::function<void()> destroy_;
};
