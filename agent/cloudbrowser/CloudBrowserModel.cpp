/*
 * Keeps the state behind a cloud file browser: a tree of root boxes and folders, the rows of the
 * listed folder, row colours and a context menu, and tells a view when tree or list change. Roots
 * come from the profile's strong boxes that match a cloud token and the user's role level.
 * Selecting a node lists its folder through the token's drive API as a job on the runner, adds
 * sub-folders to the tree and files to the rows, and colours files already in the cache folder.
 * Each user command holds a Command, which fixes the profile for its run and lets RequestClose
 * cancel the running job and defer destroy until the outermost command returns.
 */
#include "agent/cloudbrowser/CloudBrowserModel.h"

#include "Common/crypto/CryptoBuffers.h"
#include "Common/util/Utils.h"
#include "agent/core/ConsoleAppData.h"
#include "agent/core/ErrorLog.h"
#include "agent/core/LocalFolders.h"
#include "agent/core/RegistrySettings.h"
#include "platform/win/Win32Types.h"

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <filesystem>

namespace {

// Compares the last tail.size() characters with towlower on both sides; a text shorter than the
// tail never matches.
bool EndsWithNoCase(const std::wstring& text, std::wstring_view tail)
{
    if (text.size() < tail.size()) return false;
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (std::towlower(text[text.size() - tail.size() + i]) != std::towlower(tail[i])) return false;
    return true;
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b)
{
    // Equal lengths make the suffix test a whole-string comparison: "Docs" matches "DOCS" but not
    // "MyDocs".
    return a.size() == b.size() && EndsWithNoCase(a, b);
}

// Byte-wise, letters A to Z only: the aliases are ANSI text.
bool EqualAnsiNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Bytes outside A to Z, non-ASCII ones included, must match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::wstring FromAnsi(const std::string& text)
{
    std::wstring out;
    // Converts from the system ANSI code page into out.
    MultiByteToWide(CP_ACP, text.c_str(), out);
    return out;
}

void LogFailure(const char* function, int line, int result, const std::wstring& message)
{
    // Writes two log lines: where the failure happened, with the program version, then the result
    // code and the API's error text.
    WriteErrorLog("[ERROR] %s, %s(%d)", kProgramVersion, function, line);
    WriteErrorLogW(L" - code=%d, message=%ls", result, message.c_str());
}

} // namespace

// name is written only on success, so false leaves it unchanged. With decode, the name must end in
// "@TV" in any case; those three characters are cut and the rest is decoded with nameKey32. With
// stripSuffix, a final ".QUORV" in any case is cut, so "report.pdf.quorv" becomes "report.pdf".
bool DecodeCloudName(bool decode, bool stripSuffix, std::wstring& name, const unsigned char* nameKey32)
{
    std::wstring result = name;
    if (decode) {
        if (result.size() <= 2 || !EndsWithNoCase(result, L"@TV")) return false;
        std::wstring plain;
        if (!DecodeXorStringW(result.substr(0, result.size() - 3), plain, nameKey32)) return false;
        result = plain;
    }
    if (stripSuffix && result.size() >= 6 && EndsWithNoCase(result, L".QUORV")) result.resize(result.size() - 6);
    name = result;
    return true;
}

// Sizes strictly above 1 GiB, 1 MiB or 1 KiB are multiplied by 1/2^30, 1/2^20 or 1/2^10 and
// printed with two decimals. So 1610612736 gives "1.50 GB", while exactly 1024 stays "1024 B".
std::wstring CloudSizeText(std::int64_t size)
{
    char text[64];
    const float value = static_cast<float>(size);
    if (size > 1073741824)
        std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(value * 9.31322574615478515625e-10f));
    else if (size > 1048576)
        std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(value * 9.5367431640625e-07f));
    else if (size > 1024)
        std::snprintf(text, sizeof text, "%.2f KB", static_cast<double>(value * 0.0009765625f));
    else
        std::snprintf(text, sizeof text, "%d B", static_cast<int>(static_cast<std::uint32_t>(size & 0xffffffff)));
    // The text is ASCII, so widening it byte by byte keeps it intact.
    return std::wstring(text, text + std::char_traits<char>::length(text));
}

bool IsLocalFileName(const std::wstring& name)
{
    // True only for a single path component: not empty, not "." or "..", and with no '/' or NUL.
    if (name.empty() || name == L"." || name == L"..") return false;
    return name.find(L'/') == std::wstring::npos && name.find(L'\0') == std::wstring::npos;
}

// One user command or notification in progress: keeps the profile it started with, counts the
// nesting for RequestClose, and ends the browser when it is the last to return after a close request.
class CloudBrowserModel::Command {
public:
    Command(CloudBrowserModel& model, bool readLoginTime) : model_(model)
    {
        // Only the outermost command takes the profile snapshot, so nested commands and every
        // Profile() call inside them see the same profile. With readLoginTime, lastLoginTime is
        // reread from the session's login account, or set to 0 when there is none.
        if (model_.commandDepth_++ == 0) {
            CloudBrowserSession s = model_.session_();
            model_.commandProfile_ = s.profile;
        }
        if (readLoginTime) {
            std::int64_t time = 0;
            CloudBrowserSession s = model_.session_();
            if (s.loginInfo) GetLastLoginTime(s.loginInfo->account, time);
            model_.lastLoginTime = time;
        }
    }
    ~Command()
    {
        // Inner commands only unwind the depth. The outermost one drops the snapshot and runs the
        // destroy callback stored by RequestClose, if any.
        if (--model_.commandDepth_ > 0) return;
        model_.commandProfile_.reset();
        if (model_.closing_ && model_.destroy_) {
            // destroy_ is moved out and cleared before the call, so it runs at most once.
            std::function<void()> destroy = std::move(model_.destroy_);
            model_.destroy_ = nullptr;
            destroy();  // may end the model: nothing of it is touched after this
        }
    }
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

private:
    CloudBrowserModel& model_;
};

CloudBrowserModel::CloudBrowserModel(std::function<CloudBrowserSession()> session, CloudJobRunner& runner)
    : session_(std::move(session)), runner_(runner)
{
}

CloudBrowserModel::~CloudBrowserModel() = default;

std::shared_ptr<const UserProfile> CloudBrowserModel::Profile() const
{
    // Inside a command the snapshot wins; outside one, each call asks the session afresh.
    if (commandProfile_) return commandProfile_;
    return session_().profile;
}

const CloudItem* CloudBrowserModel::RowItem(int row) const
{
    // Out-of-range rows, -1 included, give nullptr.
    if (row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
    return rows_[static_cast<std::size_t>(row)].item.get();
}

int CloudBrowserModel::RunJob(CloudWorkJob& job)
{
    // No job starts once closing. A job that returns after a close request reports cancelled
    // whatever its own result, so callers stop without logging.
    if (closing_) return static_cast<int>(ERROR_WINHTTP_OPERATION_CANCELLED);
    job.SetProfile(Profile());
    // runningJob_ is set only while the run lasts, so RequestClose can cancel exactly that job.
    runningJob_ = &job;
    runner_.RunJob(job);
    runningJob_ = nullptr;
    if (closing_) return static_cast<int>(ERROR_WINHTTP_OPERATION_CANCELLED);
    return job.result;
}

void CloudBrowserModel::RequestClose(std::function<void()> destroy)
{
    closing_ = true;
    // With no command running, the destroy callback runs at once. Otherwise it is kept for the
    // outermost Command's destructor, and the running job, if any, is cancelled.
    if (commandDepth_ == 0) {
        if (destroy) destroy();
        return;
    }
    destroy_ = std::move(destroy);
    if (runningJob_) runningJob_->Cancel();
}

void CloudBrowserModel::LoadRootTreeItems()
{
    Command command(*this, false);
    // Set even without a profile, so the roots count as loaded with none in them.
    rootsLoaded = 1;
    std::shared_ptr<const UserProfile> profile = Profile();
    if (!profile) return;
    // Roots are built only when safetybox is not empty: one per pair of box and token whose
    // aliases match ignoring case, whose box level the role level reaches, and whose box attribute
    // has bit 0 set. A box matching two tokens gives two roots.
    if (!profile->safetybox.empty()) {
        for (const StrongBoxEntry& box : profile->strongBox) {
            for (const CloudToken& token : profile->cldtkn) {
                if (!EqualAnsiNoCase(box.cld_name, token.cld_alias_name)) continue;
                if (profile->role_level < box.level || (box.attribute & 1) == 0) continue;
                auto node = std::make_unique<CloudTreeNode>();
                node->data = std::make_unique<CloudTreeItemData>();
                node->data->cloudAlias = token.cld_alias_name;
                node->data->level = box.level;
                node->data->attribute = box.attribute;
                node->data->encryptNames = box.enc_name_flag;
                node->data->item.name = FromAnsi(box.name);
                node->text = node->data->item.name;
                // Roots use image 0, folders 1 and the selected folder 2.
                node->image = node->selectedImage = 0;
                roots_.push_back(std::move(node));
            }
        }
    }
    // Rules are keyed by path, so a later rule for the same path replaces an earlier one; listing
    // looks them up by the decoded folder path.
    for (const SubFolderRule& rule : profile->subFolderRules)
        folderRules[rule.path] = FolderAccess{rule.level, rule.attribute};
    if (view_) view_->TreeChanged();
}

ICloudDriveApi* CloudBrowserModel::GetCloudDriveApi(const CloudTreeItemData* data)
{
    std::shared_ptr<const UserProfile> profile = Profile();
    if (!data || !profile) return nullptr;
    // The first token with a matching alias and a type of 1, 2 or 3 wins; other types are passed
    // over. The chosen member client gets this token's credentials, so each call retargets it.
    for (const CloudToken& token : profile->cldtkn) {
        if (!EqualAnsiNoCase(token.cld_alias_name, data->cloudAlias)) continue;
        if (token.cld_type < 1 || token.cld_type > 3) continue;
        const std::wstring access = FromAnsi(token.cldaccesstkn_str);
        switch (token.cld_type) {
        case 1:
            dropbox.SetAccessToken(access);
            return &dropbox;
        case 2:
            google.SetAccessToken(access);
            google.SetOAuthCredentials(token.refreshToken, token.client_id_key, token.client_secret);
            return &google;
        default:
            oneDrive.SetAccessToken(access);
            oneDrive.SetOAuthCredentials(token.refreshToken, token.client_id_key, token.client_secret);
            return &oneDrive;
        }
    }
    return nullptr;
}

void CloudBrowserModel::GetTreeItemPath(const CloudTreeNode* node, std::wstring& path, bool raw)
{
    // Walks from the node to its root, putting "/" and each name in front: root "Box" with child
    // "Docs" gives "/Box/Docs". Nodes without data are skipped. Unless raw, names in a
    // name-encrypted box are decoded, and an undecodable name is kept as stored.
    std::shared_ptr<const UserProfile> profile = Profile();
    path.clear();
    for (; node; node = node->parent) {
        if (!node->data) continue;
        std::wstring name = node->data->item.name;
        if (!raw && node->data->encryptNames && profile) DecodeCloudName(true, false, name, profile->nameKey.data());
        path.insert(0, name);
        path.insert(0, L"/");
    }
}

CloudTreeItemData* CloudBrowserModel::GetRootTreeItemMetadata(CloudTreeNode* node)
{
    if (!node) return nullptr;
    while (node->parent) node = node->parent;
    CloudTreeItemData* data = node->data.get();
    if (!data || !data->item.id.empty()) return data;
    ICloudDriveApi* api = GetCloudDriveApi(data);
    if (!api) return nullptr;
    CloudWorkJob job;
    job.SetListFolder(api, L"root");
    const int result = RunJob(job);
    if (result != 0) {
        // A failure while closing is the cancelled run, so it is not logged.
        if (closing_) return nullptr;
        std::wstring message;
        api->GetErrorText(message);
        LogFailure("CCloudFileBrowserDlg::GetRootTreeItemMetadata", __LINE__, result, message);
        return nullptr;
    }
    // If no entry matches, the id stays empty and the caller lists nothing.
    for (const CloudItem& entry : job.items) {
        if (EqualNoCase(entry.name, data->item.name)) {
            CopyCloudItem(&entry, &data->item);
            break;
        }
    }
    return data;
}

void CloudBrowserModel::DeleteRows()
{
    rows_.clear();
    rowColours_.clear();
}

void CloudBrowserModel::SetListCtrlOfTreeItem(CloudTreeNode* node)
{
    Command command(*this, false);
    if (!node) node = selected_;
    if (!node) return;
    // Only a root needs its id looked up; a child already got its item from the listing that added
    // it.
    CloudTreeItemData* data = node->parent ? node->data.get() : GetRootTreeItemMetadata(node);
    if (closing_) return;
    // Rows are emptied and the view told before the job runs, so the old folder's rows are not
    // shown during the listing.
    DeleteRows();
    if (view_) view_->ListChanged();
    if (!data || data->item.id.empty()) return;
    ICloudDriveApi* api = GetCloudDriveApi(data);
    if (!api) return;
    CloudWorkJob job;
    job.SetListFolder(api, data->item.id);
    const int result = RunJob(job);
    // A close requested while the job ran ends the method without touching the rows or logging.
    if (closing_) return;
    if (result != 0) {
        std::wstring message;
        api->GetErrorText(message);
        LogFailure("CCloudFileBrowserDlg::SetListCtrlOfTreeItem", __LINE__, result, message);
        return;
    }
    std::shared_ptr<const UserProfile> profile = Profile();
    if (!profile) return;
    const unsigned char* key = profile->nameKey.data();
    // Cleared again so the list holds only this listing's rows.
    DeleteRows();
    std::wstring folderPath;
    GetTreeItemPath(node, folderPath, false);
    for (const CloudItem& entry : job.items) {
        if (entry.name == L"~mount.status" || entry.name == L"~Tarvel_MetaData") continue;
        std::wstring shown = entry.name;
        CloudListRow row;
        if (entry.isFolder) {
            // In a name-encrypted box, a folder whose name fails to decode is left out of both the
            // tree and the list.
            if (data->encryptNames && !DecodeCloudName(true, false, shown, key)) continue;
            // A folder takes its parent's level and attribute unless a rule exists for its path.
            // With a rule for "/Box/Docs", folder "Docs" under root "Box" is hidden when the
            // rule's attribute is 0 or its level exceeds the role level; otherwise it takes the
            // rule's values.
            FolderAccess access{data->level, data->attribute};
            auto rule = folderRules.find(folderPath + L"/" + shown);
            if (rule != folderRules.end()) {
                if (rule->second.attribute == 0 || rule->second.level > profile->role_level) continue;
                access = rule->second;
            }
            row.image = 0;
            CloudTreeItemData child;
            child.cloudAlias = data->cloudAlias;
            child.encryptNames = data->encryptNames;
            child.level = access.level;
            child.attribute = access.attribute;
            child.item = entry;
            AddTreeChildItem(node, child, shown);
        } else {
            // A file's name is decoded only in name-encrypted boxes, but a trailing ".QUORV" is
            // always cut. A file whose name fails to decode is not listed.
            if (!DecodeCloudName(data->encryptNames, true, shown, key)) continue;
            row.image = 1;
            row.sizeText = CloudSizeText(entry.size);
        }
        row.text = shown;
        row.item = std::make_unique<CloudItem>(entry);
        rows_.push_back(std::move(row));
    }
    // stable_sort keeps the drive's order among items that CompareCloudItems ranks equal.
    std::stable_sort(rows_.begin(), rows_.end(), [](const CloudListRow& a, const CloudListRow& b) {
        return CompareCloudItems(a.item.get(), b.item.get(), 0) < 0;
    });
    // Colours are worked out after sorting because they are keyed by row index.
    MarkCachedFiles();
    if (view_) view_->ListChanged();
}

void CloudBrowserModel::MarkCachedFiles()
{
    // The selected node's box decides whether names are decoded. Without a cache folder, the
    // colours are left as they were.
    if (!selected_ || !selected_->data) return;
    std::shared_ptr<const UserProfile> profile = Profile();
    std::wstring cache;
    if (!GetCacheFolderPath(cache)) return;
    const std::filesystem::path base(WideToUtf8(cache));
    rowColours_.clear();
    const bool encrypted = selected_->data->encryptNames;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const CloudItem* item = rows_[i].item.get();
        if (!item || item->isFolder) continue;
        std::wstring name = item->name;
        // The decoded name keeps any ".QUORV" suffix, unlike the shown text, and that is the name
        // looked for in the cache.
        if (encrypted && (!profile || !DecodeCloudName(true, false, name, profile->nameKey.data()))) continue;
        // A name from the cloud is looked up in the cache only when it names one file there.
        if (!IsLocalFileName(name)) continue;
        std::error_code ec;
        // An error from exists counts as not cached.
        if (std::filesystem::exists(base / WideToUtf8(name), ec)) rowColours_[static_cast<int>(i)] = kCachedRowColour;
    }
    if (view_) view_->ListChanged();
}

void CloudBrowserModel::AddTreeChildItem(CloudTreeNode* parent, const CloudTreeItemData& data, const std::wstring& text)
{
    if (!parent || !parent->data) return;
    // A child with the same id, ignoring case, means the folder is already in the tree, so
    // relisting does not duplicate it.
    for (const auto& child : parent->children)
        if (child->data && EqualNoCase(child->data->item.id, data.item.id)) return;
    auto node = std::make_unique<CloudTreeNode>();
    node->parent = parent;
    node->data = std::make_unique<CloudTreeItemData>(data);
    node->text = text;
    node->image = node->selectedImage = 1;
    parent->children.push_back(std::move(node));
    if (view_) view_->TreeChanged();
}

void CloudBrowserModel::BuildListContextMenu(int row)
{
    if (!selected_ || !selected_->data) return;
    // contextRow is stored even for a row without an item; the menu is then left empty.
    contextRow = row;
    menu_.clear();
    const CloudItem* item = RowItem(row);
    if (!item) return;
    // Menu entries are enabled only when the selected folder's attribute has bit 0 set; Save is
    // offered only for files.
    const bool enabled = (selected_->data->attribute & 1) != 0;
    menu_.push_back({kCloudCmdOpen, 508, enabled});
    if (!item->isFolder) menu_.push_back({kCloudCmdSave, 510, enabled});
}

int CloudBrowserModel::OnListFileDropped(const std::wstring& path)
{
    Command command(*this, true);
    // Uploads only when the selected folder's attribute has bit 1 (value 2) set; 1 is returned
    // either way.
    if (selected_ && selected_->data && (selected_->data->attribute & 2) && operations_ && !closing_)
        operations_->CloudUploadFile(path);
    return 1;
}

void CloudBrowserModel::OnBnClickedGoUp()
{
    Command command(*this, false);
    // At a root, which has no parent, the selection stays; the list gets focus either way.
    if (selected_ && selected_->parent) SelectNode(selected_->parent);
    if (view_) view_->FocusList();
}

void CloudBrowserModel::OnBnClickedRefresh()
{
    Command command(*this, false);
    // Relists the current node directly, because SelectNode ignores a node that is already
    // selected.
    SetListCtrlOfTreeItem(selected_);
}

void CloudBrowserModel::SelectNode(CloudTreeNode* node)
{
    CloudTreeNode* old = selected_;
    if (old == node) return;
    // selected_ changes before the handler runs, so MarkCachedFiles and later menus see the new
    // node.
    selected_ = node;
    OnTvnSelchangedTree(old, node);
}

void CloudBrowserModel::OnTvnSelchangedTree(CloudTreeNode* oldNode, CloudTreeNode* newNode)
{
    Command command(*this, false);
    if (!newNode) return;
    // The listing runs first because it adds the node's sub-folders, which are sorted next.
    SetListCtrlOfTreeItem(newNode);
    if (closing_) return;
    if (!newNode->children.empty()) {
        // Children are ordered stably by their shown text, lower-cased with towlower.
        std::stable_sort(newNode->children.begin(), newNode->children.end(), [](const auto& a, const auto& b) {
            std::wstring x = a->text, y = b->text;
            for (auto& c : x) c = static_cast<wchar_t>(std::towlower(c));
            for (auto& c : y) c = static_cast<wchar_t>(std::towlower(c));
            return x < y;
        });
        newNode->expanded = true;
        OnTvnItemexpandingTree(newNode, true);
    }
    // Only folders change images; roots keep image 0.
    if (oldNode && oldNode->parent) oldNode->image = oldNode->selectedImage = 1;
    if (newNode->parent) newNode->image = newNode->selectedImage = 2;
    if (view_) view_->TreeChanged();
}

void CloudBrowserModel::OnTvnItemexpandingTree(CloudTreeNode* node, bool expanding)
{
    if (!node || !expanding) return;
    // Every child is reset to the folder image, including one shown as selected before.
    for (auto& child : node->children) child->image = child->selectedImage = 1;
}

void CloudBrowserModel::OnNMDblclkList(int row)
{
    Command command(*this, true);
    if (row >= 0 && operations_ && !closing_) operations_->CloudOpenFile(row);
}

int CloudBrowserModel::OnLvnEndlabeleditList(int row, const std::optional<std::wstring>& text)
{
    Command command(*this, true);
    // An empty optional or a row without an item renames nothing; 0 is returned either way.
    if (text && RowItem(row) && operations_ && !closing_) operations_->CloudRenameFile(row, *text);
    return 0;
}

void CloudBrowserModel::OnContextMenuCommand(int id)
{
    // Row commands act on contextRow from the last BuildListContextMenu.
    Command command(*this, true);
    if (closing_) return;
    switch (id) {
    case kCloudCmdOpen:
        if (contextRow >= 0 && operations_) operations_->CloudOpenFile(contextRow);
        break;
    case kCloudCmdRename:
        if (contextRow >= 0 && view_) view_->EditRowLabel(contextRow);
        break;
    case kCloudCmdSave:
        if (contextRow >= 0 && operations_) operations_->CloudSaveFile(contextRow);
        break;
    case kCloudCmdDelete:
        if (contextRow >= 0 && operations_) operations_->CloudDeleteFile(contextRow);
        break;
    case kCloudCmdNewFolder: {
        std::wstring name;
        // closing_ is checked again once the prompt returns, so a close requested meanwhile stops
        // the creation; an empty name creates nothing.
        if (view_ && view_->AskFolderName(name) && !name.empty() && operations_ && !closing_)
            operations_->CloudCreateFolder(name);
        break;
    }
    case kCloudCmdAddFile: {
        std::wstring path;
        if (view_ && view_->AskOpenFile(path) && operations_ && !closing_) operations_->CloudUploadFile(path);
        break;
    }
    default:
        break;
    }
}
