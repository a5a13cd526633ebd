/*
 * Builds the cloud browser's window and links it to CloudBrowserModel and CloudFileOperations.
 * User events (tree selection and expansion, list double-click, right-click, label edits, dropped
 * files and the buttons) go to the model. The model calls back into the view methods here, such as
 * TreeChanged, ListChanged, AskFolderName and EditRowLabel, to show its state. The tree mirrors
 * the model's nodes through items_, a map from node to tree item that is filled as nodes first
 * appear, while NodeRef points back from item to node. The frameless window paints a cached,
 * stretched skin and moves when its background is dragged. Closing only hides it;
 * CloseCloudBrowser has the model end its work and then destroys the window.
 */
#include "agent/cloudui/CloudFileBrowserDlg.h"

#include "agent/core/ConsoleAppData.h"
#include "agent/core/LocalFolders.h"
#include "agent/core/StringTable.h"
#include "agent/cloudui/CloudCreateFolderDlg.h"
#include "agent/cloudui/CloudWorkingDlg.h"
#include "agent/controls/HideOnClose.h"
#include "agent/controls/MessageBox.h"
#include "agent/controls/ResourceImage.h"

#include <wx/app.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <cwctype>

namespace {

// Ids of the window's texts, looked up through LoadUiText when the language is applied.
constexpr int kTitleText = 500;
constexpr int kGoUpText = 503;
constexpr int kRefreshText = 504;
constexpr int kNameText = 505;
constexpr int kSizeText = 506;
constexpr int kFontFaceText = 21;

// The tree's item data: the model's node, which the model owns.
class NodeRef : public wxTreeItemData {
public:
    // The node is only pointed at: the tree deletes this wrapper with its item, never the node.
    explicit NodeRef(CloudTreeNode* node) : node(node) {}
    CloudTreeNode* node;
};

// Children sorted as the model sorts them: by text, without regard to letter case.
class CloudTree : public wxTreeCtrl {
public:
    using wxTreeCtrl::wxTreeCtrl;
    // SortChildren calls this. It compares lower-cased copies, so "apple" comes before "Banana"
    // even though 'B' comes before 'a' by code.
    int OnCompareItems(const wxTreeItemId& a, const wxTreeItemId& b) override
    {
        std::wstring x = GetItemText(a).ToStdWstring(), y = GetItemText(b).ToStdWstring();
        for (auto& c : x) c = static_cast<wchar_t>(std::towlower(c));
        for (auto& c : y) c = static_cast<wchar_t>(std::towlower(c));
        return x.compare(y);
    }
};

wxBitmap Icon(int id)
{
    wxImage image = LoadResourceImage(id);
    // A missing image still adds a blank 30-by-30 bitmap, so the icons after it keep their
    // positions in the image list that node and row image numbers index.
    if (!image.IsOk()) return wxBitmap(30, 30, 32);
    // Every bitmap is brought to 30 by 30, so all entries of an image list share one size.
    if (image.GetWidth() != 30 || image.GetHeight() != 30) image.Rescale(30, 30, wxIMAGE_QUALITY_HIGH);
    return wxBitmap(image, 32);
}

constexpr int kTextSettingChanged = 515;

CloudFileOperations::Host OperationsHost(const std::function<CloudBrowserSession()>& session,
                                         std::function<void()> statusChanged)
{
    CloudFileOperations::Host host;
    // The session is asked again at each call, so a record names whoever is signed in at that
    // moment, or an empty account when there is no login.
    host.account = [session] {
        CloudBrowserSession s = session();
        return s.loginInfo ? s.loginInfo->account : std::string();
    };
    // No data folder yet: no database path rather than one in the working folder.
    host.accessLogPath = [] {
        const std::string& folder = AppData().dataFolder;
        return folder.empty() ? std::string() : folder + "_ZQPARecord.db";
    };
    host.showStatusChanged = std::move(statusChanged);
    // The cache box under the name it was mounted with, found by its backing folder.
    host.driveCacheFolder = []() -> std::wstring {
        MappingDisk* disk = AppData().drive.Disk();
        std::wstring cache;
        // The result is empty unless a disk exists with its volume up, the cache folder's path is
        // known and the disk finds a box name for that folder; otherwise the mount root and the
        // box name are joined with a slash.
        if (!disk || !disk->IsVolumeUp() || !GetCacheFolderPath(cache)) return {};
        const std::wstring name = disk->BoxNameOfFolder(cache);
        if (name.empty()) return {};
        return disk->GetMountRootDirectory() + L"/" + name;
    };
    return host;
}

} // namespace

// When no runner is given, the window makes its own busy-window runner and the model runs its jobs
// on that one.
CCloudFileBrowserDlg::CCloudFileBrowserDlg(wxWindow* parent, std::function<CloudBrowserSession()> session,
                                           CloudJobRunner* runner)
    : ownRunner_(runner ? nullptr : std::make_unique<CloudWorkingDlgRunner>()),
      model(session, runner ? *runner : *ownRunner_),
      operations(model, OperationsHost(session, [this] {
                     // The member is read when the operations call this, not when they are made,
                     // because it is only assigned in the body below; while it is empty, nothing
                     // is shown.
                     if (showStatusChanged) showStatusChanged(LoadUiText(kTextSettingChanged));
                 }))
{
    // No caption, a tool window that keeps the application's window group.
    Create(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
           wxBORDER_NONE | wxFRAME_TOOL_WINDOW | wxSYSTEM_MENU);
    SetFont(wxFont(wxFontInfo(10).Family(wxFONTFAMILY_SWISS)));
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    // Sizes are in dialog units, so the layout follows the font set just above.
    SetClientSize(ConvertDialogToPixels(wxSize(406, 265)));
    auto at = [this](int x, int y) { return ConvertDialogToPixels(wxPoint(x, y)); };
    auto size = [this](int w, int h) { return ConvertDialogToPixels(wxSize(w, h)); };
    goUp = new CMyButton(this, kGoUpId, wxEmptyString, at(165, 21), size(64, 16));
    refresh = new CMyButton(this, kRefreshId, wxEmptyString, at(235, 21), size(64, 16));
    close = new CMyButton(this, kCloseId, wxEmptyString, at(387, 0), size(18, 16));
    // The root is hidden, so the model's root nodes show as the top level under one invisible item
    // that TreeChanged makes.
    tree = new CloudTree(this, kTreeId, at(5, 21), size(156, 240), wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_HIDE_ROOT | wxTR_SINGLE);
    list = new CMyListCtrl(this, kListId, at(165, 40), size(236, 221), wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_EDIT_LABELS);

    model.SetView(this);
    // The model gets this window as its view and the operations object as what its commands run.
    model.SetOperations(&operations);
    showStatusChanged = [this](const wxString& text) {
        ShowMessageBox(text, wxEmptyString, wxOK | wxICON_EXCLAMATION, this);
    };
    // The name is taken as typed. A cancelled prompt returns false and leaves name as it was,
    // while an empty entry still returns true with an empty name.
    askFolderName = [this](std::wstring& name) {
        CCloudCreateFolderDlg prompt(this);
        if (prompt.ShowModal() != wxID_OK) return false;
        wxString text;
        prompt.GetFolderName(text);
        name = text.ToStdWstring();
        return true;
    };
    askOpenFile = [this](std::wstring& path) {
        wxFileDialog dialog(this, wxEmptyString, wxEmptyString, wxEmptyString, wxFileSelectorDefaultWildcardStr,
                            wxFD_OPEN | wxFD_OVERWRITE_PROMPT);
        if (dialog.ShowModal() != wxID_OK) return false;
        path = dialog.GetPath().ToStdWstring();
        return true;
    };
    showPopup = [this](wxMenu& menu) { PopupMenu(&menu); };

    Bind(wxEVT_ERASE_BACKGROUND, &CCloudFileBrowserDlg::OnEraseBkgnd, this);
    Bind(wxEVT_PAINT, &CCloudFileBrowserDlg::OnPaint, this);
    Bind(wxEVT_LEFT_DOWN, &CCloudFileBrowserDlg::OnLeftDown, this);
    Bind(wxEVT_MOTION, &CCloudFileBrowserDlg::OnMotion, this);
    Bind(wxEVT_LEFT_UP, &CCloudFileBrowserDlg::OnLeftUp, this);
    // Losing the capture to something else ends the drag, so a later motion does not move the
    // window.
    Bind(wxEVT_MOUSE_CAPTURE_LOST, [this](wxMouseCaptureLostEvent&) { dragging_ = false; });
    Bind(EVT_LIST_FILE_DROPPED, &CCloudFileBrowserDlg::OnListFileDropped, this, kListId);
    // One handler serves the whole range of the context menu's command ids.
    Bind(wxEVT_MENU, &CCloudFileBrowserDlg::OnContextMenuCommand, this, kCloudCmdOpen, kCloudCmdAddFile);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { model.OnBnClickedGoUp(); }, kGoUpId);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { model.OnBnClickedRefresh(); }, kRefreshId);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Hide(); }, kCloseId);
    // The dialog's default keys only hide it too.
    HideOnCloseAndEscape(*this);
    tree->Bind(wxEVT_TREE_SEL_CHANGED, &CCloudFileBrowserDlg::OnSelChanged, this);
    tree->Bind(wxEVT_TREE_ITEM_EXPANDING, &CCloudFileBrowserDlg::OnItemExpanding, this);
    list->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, &CCloudFileBrowserDlg::OnRightClick, this);
    list->Bind(wxEVT_LIST_ITEM_ACTIVATED, &CCloudFileBrowserDlg::OnActivated, this);
    list->Bind(wxEVT_LIST_END_LABEL_EDIT, &CCloudFileBrowserDlg::OnEndLabelEdit, this);
    OnInitDialog();
}

CCloudFileBrowserDlg::~CCloudFileBrowserDlg()
{
    // From here on the model has no view to call back into while the window is torn down.
    model.SetView(nullptr);
    // The controls go before the image lists and the model nodes their items point at.
    DestroyChildren();
    // The last context menu was kept for its popup and is freed here.
    delete popup;
}

void CCloudFileBrowserDlg::OnInitDialog()
{
    wxImage skin = LoadResourceImage(kSkinId);
    // A missing skin leaves skin_ unset, and PaintBackground then paints white.
    if (skin.IsOk()) skin_ = wxBitmap(skin, 32);
    // The order fixes each icon's index; the image numbers of nodes and rows refer to these
    // positions.
    for (int id : {144, 143, 142}) treeImages_.Add(Icon(id));
    for (int id : {143, 145}) listImages_.Add(Icon(id));
    close->SetIconResource(152, 153);
    close->SetTransparent(true);
    for (CMyButton* b : {goUp, refresh}) {
        b->SetIconLayout(0);
        b->SetTransparent(true);
        for (auto which : {CMyButton::TextOver, CMyButton::TextNormal, CMyButton::TextFocus})
            b->SetStateColor(which, *wxWHITE);
    }
    goUp->SetIconResource(140);
    refresh->SetIconResource(141);
    for (CMyButton* b : {goUp, refresh, close}) b->Refresh();
    // The columns start without titles; ApplyLanguage fills them in.
    list->InsertColumn(0, wxEmptyString, wxLIST_FORMAT_LEFT, 280);
    list->InsertColumn(1, wxEmptyString, wxLIST_FORMAT_RIGHT, 100);
    // The image lists are members of the window, and the controls only borrow them.
    tree->SetImageList(&treeImages_);
    list->SetImageList(&listImages_, wxIMAGE_LIST_SMALL);
}

void CCloudFileBrowserDlg::ApplyLanguage()
{
    SetTitle(wxString(LoadUiText(kTitleText)));
    const wxString face(LoadUiText(kFontFaceText));
    goUp->SetLabel(wxString(LoadUiText(kGoUpText)));
    refresh->SetLabel(wxString(LoadUiText(kRefreshText)));
    goUp->SetFontFaceName(face);
    refresh->SetFontFaceName(face);
    wxListItem column;
    // Only the text is set, so the widths and alignments given in OnInitDialog stay.
    column.SetMask(wxLIST_MASK_TEXT);
    column.SetText(wxString(LoadUiText(kNameText)));
    list->SetColumn(0, column);
    column.SetText(wxString(LoadUiText(kSizeText)));
    list->SetColumn(1, column);
    goUp->Refresh();
    refresh->Refresh();
}

void CCloudFileBrowserDlg::PaintBackground(wxDC& dc)
{
    const wxSize client = GetClientSize();
    // The background is drawn once, on the first paint with a non-empty client area, and memory_
    // is reused for every later paint.
    if (!memory_.IsOk() && client.x > 0 && client.y > 0) {
        memory_ = wxBitmap(client, 32);
        wxMemoryDC mem(memory_);
        if (skin_.IsOk()) {
            wxMemoryDC src(skin_);
            // The whole skin is stretched over the client area.
            mem.StretchBlit(0, 0, client.x, client.y, &src, 0, 0, skin_.GetWidth(), skin_.GetHeight());
        } else {
            mem.SetBackground(*wxWHITE_BRUSH);
            mem.Clear();
        }
        // The bitmap is taken out of the memory DC before the buttons are given it.
        mem.SelectObject(wxNullBitmap);
        for (CMyButton* b : {goUp, refresh, close}) b->CopyParentBackground(memory_);
    }
    if (memory_.IsOk()) dc.DrawBitmap(memory_, 0, 0);
}

void CCloudFileBrowserDlg::OnEraseBkgnd(wxEraseEvent& event)
{
    // An erase event without a DC draws nothing here; the paint event draws instead.
    if (wxDC* dc = event.GetDC()) PaintBackground(*dc);
}

void CCloudFileBrowserDlg::OnPaint(wxPaintEvent&)
{
    wxPaintDC dc(this);
    PaintBackground(dc);
}

void CCloudFileBrowserDlg::OnLeftDown(wxMouseEvent& event)
{
    dragging_ = true;
    // The offset from the window's corner to the grabbed point: with the window at (100, 100) and
    // a press at screen (130, 110), it is (30, 10).
    dragOffset_ = ClientToScreen(event.GetPosition()) - GetPosition();
    CaptureMouse();
}

void CCloudFileBrowserDlg::OnMotion(wxMouseEvent& event)
{
    // A move to screen (200, 150) then puts the window at (170, 140), keeping the grabbed point
    // under the pointer.
    if (dragging_ && event.LeftIsDown()) Move(ClientToScreen(event.GetPosition()) - dragOffset_);
}

void CCloudFileBrowserDlg::OnLeftUp(wxMouseEvent&)
{
    // The capture is released only if it is still held; a lost capture has already ended the drag.
    if (dragging_ && HasCapture()) ReleaseMouse();
    dragging_ = false;
}

void CCloudFileBrowserDlg::CloseCloudBrowser(std::function<void()> destroyed)
{
    // The model calls back once its work has ended; only then is the window hidden, the caller
    // told and the window destroyed.
    model.RequestClose([this, destroyed = std::move(destroyed)] {
        Hide();
        if (destroyed) destroyed();
        // The window goes once the event that ended the last command has been handled (a call
        // pending on the window itself goes with it, should its parent end it first).
        CallAfter([this] { Destroy(); });
    });
}

// Without a callback the answer is no, as if the user had cancelled.
bool CCloudFileBrowserDlg::AskFolderName(std::wstring& name) { return askFolderName && askFolderName(name); }
bool CCloudFileBrowserDlg::AskOpenFile(std::wstring& path) { return askOpenFile && askOpenFile(path); }
void CCloudFileBrowserDlg::EditRowLabel(int row) { list->EditLabel(row); }
void CCloudFileBrowserDlg::FocusList() { list->SetFocus(); }

void CCloudFileBrowserDlg::ListChanged()
{
    list->DeleteAllItems();
    const auto& rows = model.Rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows are inserted in the model's order, so a list index is the model's row number that
        // the commands take.
        const long row = list->InsertItem(static_cast<long>(i), wxString(rows[i].text), rows[i].image);
        list->SetItem(row, 1, wxString(rows[i].sizeText));
    }
    // The colours are rebuilt from nothing, so rows that lost their colour go back to the default.
    list->itemColors.clear();
    for (auto [row, colour] : model.RowColours())
        list->itemColors[row] = wxColour(colour & 0xff, (colour >> 8) & 0xff, (colour >> 16) & 0xff);
    list->ApplyItemColors();
}

wxTreeItemId CCloudFileBrowserDlg::ItemOf(const CloudTreeNode* node) const
{
    auto it = items_.find(node);
    return it == items_.end() ? wxTreeItemId() : it->second;
}

CloudTreeNode* CCloudFileBrowserDlg::NodeOf(const wxTreeItemId& item) const
{
    if (!item.IsOk()) return nullptr;
    auto* ref = dynamic_cast<NodeRef*>(tree->GetItemData(item));
    return ref ? ref->node : nullptr;
}

void CCloudFileBrowserDlg::SyncChildren(CloudTreeNode* node, const wxTreeItemId& item)
{
    bool added = false;
    for (const auto& child : node->children) {
        wxTreeItemId id = ItemOf(child.get());
        // Only nodes that have no tree item yet are appended, so repeated syncs never add an item
        // twice.
        if (!id.IsOk()) {
            id = tree->AppendItem(item, wxString(child->text), child->image, child->selectedImage, new NodeRef(child.get()));
            items_[child.get()] = id;
            added = true;
        }
        // Images are set on every sync, because a node's image can change without the node being
        // new.
        tree->SetItemImage(id, child->image, wxTreeItemIcon_Normal);
        tree->SetItemImage(id, child->selectedImage, wxTreeItemIcon_Selected);
        SyncChildren(child.get(), id);
    }
    // Children are sorted only when something was added under an expanded node.
    if (added && node->expanded) tree->SortChildren(item);
    // The tree is expanded to match the model, but a node with no children is not expanded.
    if (node->expanded && !node->children.empty() && !tree->IsExpanded(item)) tree->Expand(item);
}

void CCloudFileBrowserDlg::TreeChanged()
{
    // While syncing_ is set, OnSelChanged ignores the selection changes that this method itself
    // makes.
    syncing_ = true;
    wxTreeItemId hidden = tree->GetRootItem();
    // The invisible root is made on the first sync only.
    if (!hidden.IsOk()) hidden = tree->AddRoot(wxEmptyString);
    for (const auto& root : model.Roots()) {
        wxTreeItemId id = ItemOf(root.get());
        if (!id.IsOk()) {
            id = tree->AppendItem(hidden, wxString(root->text), root->image, root->selectedImage, new NodeRef(root.get()));
            items_[root.get()] = id;
        }
        SyncChildren(root.get(), id);
    }
    const wxTreeItemId selected = ItemOf(model.Selected());
    // The item is selected only when it differs from the current selection, so no needless
    // selection event fires.
    if (selected.IsOk() && tree->GetSelection() != selected) tree->SelectItem(selected);
    syncing_ = false;
    // The tree may select an item on its own (the first one, when it takes the focus); the model
    // follows, as it would after a click.
    const wxTreeItemId shown = tree->GetSelection();
    if (!selected.IsOk() && shown.IsOk()) {
        CloudTreeNode* node = NodeOf(shown);
        CallAfter([this, node] {
            // The model is checked again when the deferred call runs, because a click may have
            // selected a folder in the meantime.
            if (node && !model.Selected()) {
                model.SelectNode(node);
                TreeChanged();
            }
        });
    }
}

void CCloudFileBrowserDlg::OnListFileDropped(wxCommandEvent& event)
{
    model.OnListFileDropped(event.GetString().ToStdWstring());
}

void CCloudFileBrowserDlg::OnContextMenuCommand(wxCommandEvent& event)
{
    model.OnContextMenuCommand(event.GetId());
}

void CCloudFileBrowserDlg::OnSelChanged(wxTreeEvent& event)
{
    if (syncing_) return;
    CloudTreeNode* node = NodeOf(event.GetItem());
    // The listing runs once the notification has returned, not inside it.
    CallAfter([this, node] {
        // Clicking the folder that is already selected does not select it again; the tree is
        // synced either way.
        if (node && node != model.Selected()) model.SelectNode(node);
        TreeChanged();
    });
}

void CCloudFileBrowserDlg::OnItemExpanding(wxTreeEvent& event)
{
    CloudTreeNode* node = NodeOf(event.GetItem());
    if (!node) return;
    // The busy cursor shows while the model handles the expansion.
    wxBusyCursor wait;
    model.OnTvnItemexpandingTree(node, true);
    // The children's images are refreshed to what the model set during the expansion; children
    // that have no tree item yet are skipped.
    for (const auto& child : node->children) {
        const wxTreeItemId id = ItemOf(child.get());
        if (!id.IsOk()) continue;
        tree->SetItemImage(id, child->image, wxTreeItemIcon_Normal);
        tree->SetItemImage(id, child->selectedImage, wxTreeItemIcon_Selected);
    }
}

void CCloudFileBrowserDlg::OnRightClick(wxListEvent& event)
{
    // No menu opens while no folder is selected.
    if (!model.Selected()) return;
    model.BuildListContextMenu(static_cast<int>(event.GetIndex()));
    // The previous menu is freed, and a new one is built from the model's entries for the clicked
    // row, each enabled as the model says.
    delete popup;
    popup = new wxMenu;
    for (const CloudMenuEntry& entry : model.Menu()) {
        popup->Append(entry.id, wxString(LoadUiText(entry.textId)));
        popup->Enable(entry.id, entry.enabled);
    }
    if (showPopup) showPopup(*popup);
}

void CCloudFileBrowserDlg::OnActivated(wxListEvent& event)
{
    model.OnNMDblclkList(static_cast<int>(event.GetIndex()));
}

void CCloudFileBrowserDlg::OnEndLabelEdit(wxListEvent& event)
{
    std::optional<std::wstring> text;
    // A cancelled edit passes no text at all, so the model can tell it apart from a label cleared
    // to empty.
    if (!event.IsEditCancelled()) text = event.GetLabel().ToStdWstring();
    model.OnLvnEndlabeleditList(static_cast<int>(event.GetIndex()), text);
    // The label stays: a rename lists the folder again itself.
    event.Veto();
}
