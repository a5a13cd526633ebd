#pragma once
// The cloud file browser's window: a borderless tool window dragged by any point of its client area,
// the skin stretched once into a kept bitmap, Go up / Refresh / close buttons, the folder tree and the
// list of the selected folder. It draws its CloudBrowserModel and forwards every event to it; the
// close button only hides the window.
//
// Ending the window while a cloud job of it runs (a sign-out fired inside the busy window's modal
// loop) goes through CloseCloudBrowser, never a direct Destroy: the job is cancelled and the window
// is destroyed once the command that started the job has returned.

#include "agent/controls/CMyButton.h"
#include "agent/controls/CMyListCtrl.h"
#include "agent/cloudbrowser/CloudBrowserModel.h"
#include "agent/cloudbrowser/CloudFileOperations.h"

#include <wx/bitmap.h>
#include <wx/dialog.h>
#include <wx/imaglist.h>
#include <wx/menu.h>
#include <wx/treectrl.h>

#include <functional>
#include <map>
#include <memory>

class CCloudFileBrowserDlg : public wxDialog, public ICloudBrowserView {
public:
    static constexpr int kTemplateId = 1900;
    static constexpr int kGoUpId = 1901;
    static constexpr int kRefreshId = 1902;
    static constexpr int kCloseId = 1903;
    static constexpr int kTreeId = 1904;
    static constexpr int kListId = 1905;
    static constexpr int kSkinId = 306;

    // session: the current session at each call; runner: how cloud jobs run (null: behind the busy
    // window).
    CCloudFileBrowserDlg(wxWindow* parent, std::function<CloudBrowserSession()> session,
                         CloudJobRunner* runner = nullptr);
    ~CCloudFileBrowserDlg() override;

    void ApplyLanguage();
    void LoadRootTreeItems() { model.LoadRootTreeItems(); }
    // Cancels a running job; once no command of the window runs, hides it, calls destroyed (where the
    // owner forgets its pointer) and destroys the window. Returns at once either way.
    void CloseCloudBrowser(std::function<void()> destroyed);

    // ICloudBrowserView
    bool AskFolderName(std::wstring& name) override;
    bool AskOpenFile(std::wstring& path) override;
    void EditRowLabel(int row) override;
    void FocusList() override;
    void ListChanged() override;
    void TreeChanged() override;

    // The tree item of a model node (invalid when it is not shown).
    wxTreeItemId ItemOf(const CloudTreeNode* node) const;
    CloudTreeNode* NodeOf(const wxTreeItemId& item) const;

private:
    std::unique_ptr<CloudJobRunner> ownRunner_;  // before the model, which holds a reference to it

public:
    CloudBrowserModel model;
    // The file operations the model's gestures start; they run their jobs through the model.
    CloudFileOperations operations;
    // The gate's message box (text 515); tests replace it to see it without a modal run.
    std::function<void(const wxString&)> showStatusChanged;
    CMyButton* goUp = nullptr;     // 1901
    CMyButton* refresh = nullptr;  // 1902
    CMyButton* close = nullptr;    // 1903
    wxTreeCtrl* tree = nullptr;    // 1904
    CMyListCtrl* list = nullptr;   // 1905
    wxMenu* popup = nullptr;       // the list's context menu, rebuilt for every right click
    // The file-open and folder-name prompts; tests replace them.
    std::function<bool(std::wstring&)> askFolderName;
    std::function<bool(std::wstring&)> askOpenFile;
    // Where the popup shows; tests replace it to see the menu without a modal run.
    std::function<void(wxMenu&)> showPopup;

private:
    void OnInitDialog();
    void OnEraseBkgnd(wxEraseEvent& event);
    void OnPaint(wxPaintEvent& event);
    void PaintBackground(wxDC& dc);
    void OnLeftDown(wxMouseEvent& event);
    void OnMotion(wxMouseEvent& event);
    void OnLeftUp(wxMouseEvent& event);
    void OnListFileDropped(wxCommandEvent& event);
    void OnContextMenuCommand(wxCommandEvent& event);
    void OnSelChanged(wxTreeEvent& event);
    void OnItemExpanding(wxTreeEvent& event);
    void OnRightClick(wxListEvent& event);
    void OnActivated(wxListEvent& event);
    void OnEndLabelEdit(wxListEvent& event);
    void SyncChildren(CloudTreeNode* node, const wxTreeItemId& item);

    wxBitmap skin_;
    wxBitmap memory_;  // the skin stretched to the client size, made on the first erase and kept
    wxImageList treeImages_{30, 30, true, 3};
    wxImageList listImages_{30, 30, true, 2};
    std::map<const CloudTreeNode*, wxTreeItemId> items_;
    bool syncing_ = false;
    bool dragging_ = false;
    wxPoint dragOffset_;
};
