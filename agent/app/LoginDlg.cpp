/*
 * Builds the sign-in dialog and its three pages in code and keeps them in step with a
 * loginform::LoginForm. The form decides which type buttons show, which type is selected, which
 * page applies and whether a sign-in goes through. A type button calls Select, which updates the
 * form, recolours the buttons and shows just the current page with the account. OnLogin reads the
 * shown page's field and hands it to the form. ShowFor and OnReshow load the texts, show the
 * dialog and then call SetButtons, which lays out by the client width and copies the painted skin
 * behind the buttons.
 */
#include "agent/app/LoginDlg.h"

#include "Common/util/Utils.h"
#include "agent/core/ConsoleAppData.h"
#include "agent/core/StringTable.h"
#include "agent/app/UiFont.h"
#include "agent/session/ConsoleLogic.h"

#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/utils.h>

using namespace loginform;

namespace {

constexpr int kSkinId = 301;
constexpr int kTitleText = 3;

// The five type buttons take kFirstTypeButton + i, with i being their index in typeButtons_.
enum ControlId {
    kPageFrame = 1501,
    kClose = 1502,
    kSwitchAccount = 1503,
    kFirstTypeButton = 1504, // to 1508
    kLogin = 1509,
    kRefresh = 1510,
};

// Each type button's icons: pointer over (also the selected look), normal.
constexpr std::array<std::pair<int, int>, 5> kTypeIcons = {{{160, 159}, {158, 157}, {151, 150}, {162, 161}, {156, 155}}};
// Positions are in dialog units, 40 apart, which equals the width: x runs from 7 to 167, so the
// last button ends at 207, inside the 211-unit dialog. Only the first button's rectangle is reused
// once SetButtons lays them out.
constexpr std::array<std::pair<int, int>, 5> kTypeButtonUnits = {{{7, 240}, {47, 240}, {87, 240}, {127, 240}, {167, 240}}};
// Wide enough for "Smart Card" on one line; five still fit the dialog's width side by side.
constexpr int kTypeButtonWidthUnits = 40;

// Converts units and size from dialog units. The button is transparent and borderless, with icons
// for pointer-over and normal.
CMyButton* MakeIconButton(SkinnedDialog& dialog, int id, wxPoint units, wxSize size, int over, int normal)
{
    auto* button = new CMyButton(&dialog, id, wxString(), dialog.DialogUnits(units.x, units.y), dialog.DialogUnits(size));
    button->SetTransparent(true);
    button->SetBorder(false);
    button->SetIconResource(over, normal);
    return button;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Pages

CLoginPage::CLoginPage(CLoginDlg& dialog, int firstId, int headerText, int fieldText, int limit)
    : wxPanel(&dialog, firstId - 1, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL),
      dialog_(dialog), headerText_(headerText), fieldText_(fieldText)
{
    // wxAutoBufferedPaintDC needs the paint background style. The paint handler draws the whole
    // client area itself.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    auto at = [&](int x, int y) { return dialog.DialogUnits(x, y); };
    auto size = [&](int w, int h) { return dialog.DialogUnits(wxSize(w, h)); };
    // The controls take ids firstId to firstId + 4, and the panel itself takes firstId - 1.
    header_ = new CMyStatic(this, firstId, wxString(), at(14, 2), size(96, 14));
    accountLabel_ = new CMyStatic(this, firstId + 1, wxString(), at(5, 30), size(52, 10), wxALIGN_RIGHT);
    account_ = new CMyStatic(this, firstId + 2, wxString(), at(63, 30), size(98, 10));
    fieldLabel_ = new CMyStatic(this, firstId + 3, wxString(), at(5, 47), size(52, 10), wxALIGN_RIGHT);
    field_ = new CHMXEdit(this, firstId + 4, wxString(), at(62, 45), size(98, 12), wxTE_PASSWORD);

    Bind(wxEVT_PAINT, &CLoginPage::OnEraseBkgnd, this);
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
        switch (e.GetKeyCode()) {
        case WXK_ESCAPE: return; // neither the page nor the dialog closes
        case WXK_RETURN:
        case WXK_NUMPAD_ENTER:
            // Queued: the sign-in runs once this key's handling is over.
            dialog_.CallAfter([d = &dialog_] { d->OnLoginPageOk(); });
            return;
        default: e.Skip();
        }
    });
    OnInitDialog(limit);
}

void CLoginPage::OnInitDialog(int limit)
{
    header_->SetFontSize14();
    header_->SetFontBold();
    // The limit comes from loginform: the password limit or the OTP limit, depending on the page.
    field_->SetMaxLength(static_cast<unsigned long>(limit));
}

void CLoginPage::ResetPage()
{
    header_->SetLabel(wxString(LoadUiText(headerText_)));
    accountLabel_->SetLabel(wxString(LoadUiText(410)));
    fieldLabel_->SetLabel(wxString(LoadUiText(fieldText_)));
    field_->Clear();
    field_->SetFocus();
}

void CLoginPage::SetAccount(const wxString& account) { account_->SetLabel(account); }

// Takes the page's rectangle in parent coordinates, clips it to the skin bitmap and fills the rest
// with the page colour. Example: a page at (0,30), 300x100, over a 300x120 skin gives inside
// (0,30,300,90), drawn at (0,0). Its bottom 10 rows stay plain colour.
void CLoginPage::CopyParentBackground(const wxBitmap& parentClient)
{
    if (!parentClient.IsOk()) return;
    const wxRect under(GetPosition(), GetClientSize());
    const wxRect inside = under.Intersect(wxRect(parentClient.GetSize()));
    // The old copy is dropped before the empty check, so a page wholly outside the skin keeps no
    // stale background.
    background_ = wxNullBitmap;
    if (inside.IsEmpty()) return;
    wxBitmap copy(under.GetSize());
    {
        wxMemoryDC dc(copy);
        dc.SetBackground(wxBrush(GetBackgroundColour()));
        dc.Clear();
        dc.DrawBitmap(parentClient.GetSubBitmap(inside), inside.GetPosition() - under.GetPosition());
    }
    background_ = copy;
}

void CLoginPage::OnEraseBkgnd(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    // A copy is taken again when none exists or after the page has changed size.
    if (!background_.IsOk() || background_.GetSize() != GetClientSize())
        CopyParentBackground(dialog_.PaintedSkin());
    if (background_.IsOk()) {
        dc.DrawBitmap(background_, 0, 0);
    } else {
        dc.SetBackground(wxBrush(GetBackgroundColour()));
        dc.Clear();
    }
}

// ---------------------------------------------------------------------------------------------
// The dialog

const wxColour CLoginDlg::kTypeText(167, 167, 167);
const wxColour CLoginDlg::kTypeTextSelected(77, 193, 233);

CLoginDlg::CLoginDlg(std::function<void(unsigned)> toMain)
    : SkinnedDialog(kSkinId, wxString(LoadUiText(kTitleText)), wxSize(211, 275)), toMain_(std::move(toMain)),
      box_([this](const wxString& text, long style) { SkinnedMessageBox(text, style, this); }),
      form_(AppData(), *this)
{
    OnInitDialog();
}

// Creates the controls, then records the hidden frame's rectangle and sizes all three pages to it.
// Type and refresh buttons stay hidden until SetButtons decides.
void CLoginDlg::OnInitDialog()
{
    DoDataExchange();
    pageFrame_ = frame_->GetRect();

    passwordPage_ = new CLogin_AccPassDlg(*this);
    otpPage_ = new CLogin_OtpDlg(*this);
    outdoorPage_ = new CLogin_OfflineDlg(*this);
    for (CLoginPage* page : {static_cast<CLoginPage*>(passwordPage_), static_cast<CLoginPage*>(otpPage_),
                             static_cast<CLoginPage*>(outdoorPage_)}) {
        page->SetSize(pageFrame_);
        page->Hide();
    }

    switchAccount_->SetTransparent(true);
    refresh_->Hide();
    for (std::size_t i = 0; i < typeButtons_.size(); ++i) {
        CMyButton& button = *typeButtons_[i];
        button.SetIconLayout(1);
        button.SetStateColor(CMyButton::TextNormal, kTypeText);
        button.SetStateColor(CMyButton::TextFocus, kTypeText);
        button.SetStateColor(CMyButton::TextOver, kTypeTextSelected);
        button.Hide();
    }
    login_->SetIconLayout(3);
    login_->SetTransparent(true);
    login_->SetBorder(false);
    login_->SetIconResource(154);
    for (auto which : {CMyButton::TextNormal, CMyButton::TextOver, CMyButton::TextFocus})
        login_->SetStateColor(which, *wxWHITE);
    login_->SetFontSize(18);

    // The first type button's rectangle is the template that SetButtons lays out every visible
    // button from.
    firstTypeButton_ = typeButtons_[0]->GetRect();

    Bind(wxEVT_PAINT, &CLoginDlg::OnEraseBkgnd, this);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Hide(); }, kClose);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnSwitchAccount(); }, kSwitchAccount);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnLogin(); }, kLogin);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnReshow(); }, kRefresh);
    // Each button is bound to the sign-in type kButtonTypes[i], so Select receives a type, not a
    // button index.
    for (std::size_t i = 0; i < kButtonTypes.size(); ++i) {
        const int type = kButtonTypes[i];
        Bind(wxEVT_BUTTON, [this, type](wxCommandEvent&) { Select(type); }, kFirstTypeButton + static_cast<int>(i));
    }
    // Enter outside a page signs in; Escape is the skinned dialog's (it hides).
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
        // Enter reaches here only when a page's own hook has not consumed it.
        if (e.GetKeyCode() == WXK_RETURN || e.GetKeyCode() == WXK_NUMPAD_ENTER)
            OnLogin();
        else
            e.Skip();
    });
}

// Builds all the dialog's own controls at fixed dialog-unit positions. The pages are made
// separately.
void CLoginDlg::DoDataExchange()
{
    // The page frame only gives the pages' rectangle.
    frame_ = new wxWindow(this, kPageFrame, DialogUnits(0, 19), DialogUnits(wxSize(162, 70)));
    frame_->Hide();
    close_ = MakeIconButton(*this, kClose, {192, 0}, {18, 16}, 152, 153);
    switchAccount_ = MakeIconButton(*this, kSwitchAccount, {189, 17}, {17, 16}, 163, 0);
    refresh_ = MakeIconButton(*this, kRefresh, {169, 17}, {17, 16}, 164, 0);
    for (std::size_t i = 0; i < typeButtons_.size(); ++i) {
        typeButtons_[i] = MakeIconButton(*this, kFirstTypeButton + static_cast<int>(i),
                                         {kTypeButtonUnits[i].first, kTypeButtonUnits[i].second}, {kTypeButtonWidthUnits, 34},
                                         kTypeIcons[i].first, kTypeIcons[i].second);
    }
    login_ = new CMyButton(this, kLogin, wxString(), DialogUnits(74, 140), DialogUnits(wxSize(61, 53)));
}

void CLoginDlg::LoadTexts()
{
    title_ = LoadUiText(kTitleText);
    SetTitle(wxString(title_));
    login_->SetLabel(wxString(LoadUiText(409)));
    for (std::size_t i = 0; i < typeButtons_.size(); ++i) typeButtons_[i]->SetLabel(wxString(LoadUiText(kButtonTexts[i])));
    const wxString switchTip(LoadUiText(418)), refreshTip(LoadUiText(504));
    switchAccount_->SetTipText(&switchTip);
    refresh_->SetTipText(&refreshTip);
    login_->SetFontFaceName(wxString(LoadUiText(21)));
    Refresh();
}

// Hides every optional button first, lets the form decide which are visible, and places those from
// the first button's rectangle across the client width. The background is copied after Show, once
// each button has its final position.
void CLoginDlg::SetButtons()
{
    refresh_->Hide();
    for (CMyButton* button : typeButtons_) button->Hide();
    form_.SetButtons();

    const std::array<bool, 5>& visible = form_.VisibleButtons();
    const std::array<int, 5> left = LayOutTypeButtons(GetClientSize().x, firstTypeButton_.width, visible);
    for (std::size_t i = 0; i < typeButtons_.size(); ++i) {
        if (!visible[i]) continue;
        typeButtons_[i]->SetSize(left[i], firstTypeButton_.y, firstTypeButton_.width, firstTypeButton_.height);
        typeButtons_[i]->Show();
        typeButtons_[i]->CopyParentBackground(PaintedSkin());
    }
    // Reselecting the form's current type brings the pages, colours and refresh button into line
    // with it.
    Select(form_.curLoginType());
    // The page for this type now takes what is typed.
    DebugPrintA("CLoginDlg: sign-in type %d ready\n", form_.curLoginType());
}

void CLoginDlg::ResetTypeButtons()
{
    for (std::size_t i = 0; i < typeButtons_.size(); ++i) {
        typeButtons_[i]->SetStateColor(CMyButton::TextNormal, kTypeText);
        typeButtons_[i]->SetIconResource(kTypeIcons[i].first, kTypeIcons[i].second);
    }
}

// The selected button gets the pointer-over icon for both states, which is the selected look. An
// unknown type highlights no button but still updates the pages.
void CLoginDlg::Select(int type)
{
    form_.Select(type);
    ResetTypeButtons();
    const int index = ButtonIndexOf(type);
    if (index >= 0) {
        CMyButton& chosen = *typeButtons_[static_cast<std::size_t>(index)];
        chosen.SetStateColor(CMyButton::TextNormal, kTypeTextSelected);
        chosen.SetIconResource(kTypeIcons[static_cast<std::size_t>(index)].first,
                               kTypeIcons[static_cast<std::size_t>(index)].first);
    }
    passwordPage_->Hide();
    otpPage_->Hide();
    outdoorPage_->Hide();
    // For Page::None, all three pages stay hidden.
    if (form_.CurrentPage() != loginform::Page::None) {
        CLoginPage& page = Page(form_.CurrentPage());
        page.SetAccount(wxString(account_));
        page.Show();
        page.ResetPage();
    }
    refresh_->Show(form_.RefreshVisible());
    if (refresh_->IsShown()) refresh_->CopyParentBackground(PaintedSkin());
}

// Page::None and any unlisted value fall back to the password page.
CLoginPage& CLoginDlg::Page(loginform::Page page)
{
    switch (page) {
    case loginform::Page::Otp: return *otpPage_;
    case loginform::Page::Outdoor: return *outdoorPage_;
    default: return *passwordPage_;
    }
}

CLoginPage* CLoginDlg::VisiblePage()
{
    if (form_.CurrentPage() == loginform::Page::None) return nullptr;
    CLoginPage& page = Page(form_.CurrentPage());
    return page.IsShown() ? &page : nullptr;
}

// With no page shown, the form receives an empty text. When the form refuses, the dialog stays
// open and the field keeps what was typed.
void CLoginDlg::OnLogin()
{
    CLoginPage* page = VisiblePage();
    const std::wstring text = page ? page->Field().GetValue().ToStdWstring() : std::wstring();
    if (!form_.Login(text)) return;
    // The hidden dialog keeps no password.
    if (page) page->Field().Clear();
    Hide();
}

void CLoginDlg::OnSwitchAccount()
{
    SendToMain(console::kMsgShowRegisterDlg);
    Hide();
}

// Reloads the stored login info. If that fails or yields nothing, the user is sent to enrolment
// instead of the sign-in dialog.
void CLoginDlg::OnReshow()
{
    if (!LoadLoginInfo() || !AppData().loginInfo()) {
        SendToMain(console::kMsgShowRegisterDlg);
        Hide();
        return;
    }
    account_ = Utf8ToWide(AppData().loginInfo()->account);
    LoadTexts();
    Show();
    SetButtons();
    BringToFront(*this);
}

// Visibility is read before Show, so the dialog is centred only when it was hidden, never while
// already on screen.
void CLoginDlg::ShowFor(const std::wstring& account)
{
    const bool hidden = !IsShown();
    account_ = account;
    LoadTexts();
    Show();
    if (hidden) CentreShown(*this);
    SetButtons();
    BringToFront(*this);
}

// The skin cache is dropped because the title changes. Each page is reset, which also empties its
// field.
void CLoginDlg::ReloadTexts()
{
    DropSkinCache();
    LoadTexts();
    for (CLoginPage* page : {static_cast<CLoginPage*>(passwordPage_), static_cast<CLoginPage*>(otpPage_),
                             static_cast<CLoginPage*>(outdoorPage_)})
        page->ResetPage();
    if (CLoginPage* page = VisiblePage()) page->Field().SetFocus();
}

// The paint handling goes on via Skip.
void CLoginDlg::OnEraseBkgnd(wxPaintEvent& event)
{
    // The skinned dialog paints the skin and title and hands them to the buttons; the pages then
    // take the part under them.
    event.Skip();
    // Whether the skin is missing or resized is tested before this paint updates it. The pages'
    // copies are then redone from the event queue, after the paint.
    const bool fresh = !PaintedSkin().IsOk() || PaintedSkin().GetSize() != GetClientSize();
    if (!fresh) return;
    CallAfter([this] {
        for (CLoginPage* page : {static_cast<CLoginPage*>(passwordPage_), static_cast<CLoginPage*>(otpPage_),
                                 static_cast<CLoginPage*>(outdoorPage_)}) {
            page->CopyParentBackground(PaintedSkin());
            page->Refresh(false);
            // The page's children are refreshed as well, because they draw over the background the
            // page just copied.
            for (wxWindow* child : page->GetChildren()) child->Refresh(false);
        }
    });
}

void CLoginDlg::MessageBox(const std::wstring& text, bool stopIcon)
{
    // box_ shows a skinned box by default. SetMessageBoxFunction can replace it.
    box_(wxString(text), wxOK | (stopIcon ? wxICON_STOP : wxICON_EXCLAMATION));
}

void CLoginDlg::WaitCursor(bool on)
{
    // wxWidgets nests busy cursors, so every call with on must be matched by one with off.
    if (on)
        wxBeginBusyCursor();
    else
        wxEndBusyCursor();
}
