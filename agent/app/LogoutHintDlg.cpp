/*
 * Builds the logout hint window and connects it to forms::LogoutHintForm. The nested View carries
 * out the form's requests on the dialog's controls, timers and main-window sender. The dialog's
 * event bindings pass button clicks, slider moves, keys, close requests and timer ticks back into
 * the form. view_ is declared before form_, so the form is constructed with a View that already
 * exists. Relayout wraps the message to a fixed width and resizes the dialog to its sizer whenever
 * the message, value or button texts change.
 */
#include "agent/app/LogoutHintDlg.h"

#include "agent/app/SkinnedDialog.h"
#include "agent/controls/CMyStatic.h"

#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/sizer.h>
#include <wx/slider.h>

#include <algorithm>

namespace {

// Window ids. The event bindings below tell the controls apart by these ids; the two timers use
// the form's own timer ids instead.
constexpr int kIdSlider = 1000;
constexpr int kIdConfirm = 1001;
constexpr int kIdCancel = 1002;
constexpr int kIdValue = 1003;
constexpr int kIdMessage = 1004;
// The message is wrapped to this width in dialog units.
constexpr int kMessageWidthUnits = 200;

// Any character at or above 0x2E80 is its own piece in WrapText, so a line may break before or
// after it without a space.
bool BreaksAnywhere(wchar_t c) { return c >= 0x2E80; }

// Breaks `text` into lines no wider than `width` pixels as `window` draws it: between words, and
// between any two characters of scripts written without spaces. A word wider than a line stays
// whole on its own line.
wxString WrapText(wxWindow& window, const std::wstring& text, int width)
{
    // Lines are measured with the window's own font, so the breaks match how the text is drawn.
    wxClientDC dc(&window);
    dc.SetFont(window.GetFont());
    // Pieces: a run of characters that must stay together, then the spaces after it.
    std::wstring result, line;
    std::size_t i = 0;
    // Each pass takes one piece (a word, or a single breakable character) together with the spaces
    // that follow it, and appends it to the current line.
    while (i < text.size()) {
        // An explicit newline always ends the line, even when the line is empty, so blank lines
        // are kept.
        if (text[i] == L'\n') {
            result += line + L'\n';
            line.clear();
            ++i;
            continue;
        }
        // A piece starting with a breakable character is that one character; otherwise it runs
        // until a space, a newline or a breakable character.
        std::size_t end = i + 1;
        if (!BreaksAnywhere(text[i]))
            while (end < text.size() && text[end] != L' ' && text[end] != L'\n' && !BreaksAnywhere(text[end])) ++end;
        std::size_t spaces = end;
        while (spaces < text.size() && text[spaces] == L' ') ++spaces;
        // Only the piece, not its trailing spaces, is measured against the width. For example,
        // with line "ab " and piece "cd", "ab cd" is measured; if it is too wide, "ab" is emitted
        // and "cd " starts the next line. An empty line always takes the piece, so an over-wide
        // word is never split.
        if (!line.empty() && dc.GetTextExtent(wxString(line + text.substr(i, end - i))).x > width) {
            while (!line.empty() && line.back() == L' ') line.pop_back();
            result += line + L'\n';
            line.clear();
        }
        // Trailing spaces go onto the line and are trimmed only when the line is emitted or at the
        // end.
        line += text.substr(i, spaces - i);
        i = spaces;
    }
    while (!line.empty() && line.back() == L' ') line.pop_back();
    return wxString(result + line);
}

} // namespace

// Adapter from the form's view interface to this dialog. As a friend class, it writes straight
// into the dialog's private controls and fields.
class CLogoutHintDlg::View : public forms::ILogoutHintView {
public:
    explicit View(CLogoutHintDlg& dlg) : dlg_(dlg) {}

    // Changes to the message, button or value texts trigger Relayout so the dialog re-fits; title,
    // cancel-only and slider changes do not.
    void SetTitle(const std::wstring& title) override { dlg_.SetTitle(wxString(title)); }
    void SetMessage(const std::wstring& text) override
    {
        dlg_.messageText_ = text;
        dlg_.Relayout();
    }
    void SetButtonTexts(const std::wstring& confirm, const std::wstring& cancel) override
    {
        dlg_.confirm_->SetLabel(wxString(confirm));
        dlg_.cancel_->SetLabel(wxString(cancel));
        dlg_.Relayout();
    }
    void SetCancelText(const std::wstring& cancel) override { dlg_.cancel_->SetLabel(wxString(cancel)); }
    void SetSlider(const forms::SliderRange& slider) override
    {
        dlg_.slider_->SetRange(slider.min, slider.max);
        dlg_.slider_->SetValue(slider.pos);
        dlg_.slider_->Refresh();
    }
    int SliderPosition() const override { return dlg_.slider_->GetValue(); }
    void SetValueText(const std::wstring& text) override
    {
        dlg_.value_->SetLabel(wxString(text));
        dlg_.Relayout();
    }
    void SetTimer(int id, int periodMs) override
    {
        // The front timer is started one-shot; the countdown repeats every periodMs. Unknown ids
        // are ignored.
        if (wxTimer* timer = Timer(id)) timer->Start(periodMs, id == forms::kHintTimerFront);
    }
    void KillTimer(int id) override
    {
        if (wxTimer* timer = Timer(id)) timer->Stop();
    }
    void Centre() override { dlg_.Centre(); }
    void Show() override { dlg_.Show(true); }
    void Hide() override { dlg_.Show(false); }
    bool IsVisible() const override { return dlg_.IsShown(); }
    // The global qualifier reaches the free function from SkinnedDialog.h, which this member's own
    // name would otherwise hide.
    void BringToFront() override { ::BringToFront(dlg_); }
    void SendToMain(unsigned message, std::uintptr_t wParam) override
    {
        // With no sender set, the message is dropped. The sender's answer is discarded.
        if (dlg_.toMain_) dlg_.toMain_(message, wParam, 0);
    }

    wxTimer* Timer(int id)
    {
        if (id == forms::kHintTimerFront) return &dlg_.front_;
        if (id == forms::kHintTimerCountdown) return &dlg_.countdown_;
        return nullptr;
    }

private:
    CLogoutHintDlg& dlg_;
};

// Both timers are owned by this dialog, so their ticks arrive as wxEVT_TIMER carrying the timer's
// id; the binding below hands that id to the form.
CLogoutHintDlg::CLogoutHintDlg(Sender toMain, std::function<forms::HintSession()> session)
    : toMain_(std::move(toMain)), view_(std::make_unique<View>(*this)), form_(*view_, std::move(session)),
      front_(this, forms::kHintTimerFront), countdown_(this, forms::kHintTimerCountdown)
{
    // No parent, as the skinned dialogs: the main window is never shown, and a transient parent
    // would take the task-bar entry away.
    SetExtraStyle(GetExtraStyle() | wxWS_EX_BLOCK_EVENTS);
    // Two-step creation, so wxWS_EX_BLOCK_EVENTS is in place before the window exists.
    Create(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
           wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU | wxDIALOG_NO_PARENT);
    SetFont(wxFont(wxFontInfo(10).Family(wxFONTFAMILY_SWISS)));

    message_ = new CMyStatic(this, kIdMessage, wxEmptyString);
    // The slider starts at range 0..kHintMaxMinutes with a fixed width of 140 dialog units.
    // SetSlider later replaces the range and position.
    slider_ = new wxSlider(this, kIdSlider, 0, 0, forms::kHintMaxMinutes, wxDefaultPosition,
                           wxSize(ConvertDialogToPixels(wxSize(140, 0)).x, -1), wxSL_HORIZONTAL);
    value_ = new CMyStatic(this, kIdValue, wxEmptyString);
    confirm_ = new wxButton(this, kIdConfirm, wxEmptyString);
    cancel_ = new wxButton(this, kIdCancel, wxEmptyString);

    auto* sliderRow = new wxBoxSizer(wxHORIZONTAL);
    sliderRow->Add(slider_, 1, wxALIGN_CENTRE_VERTICAL);
    sliderRow->Add(value_, 0, wxALIGN_CENTRE_VERTICAL | wxLEFT, 8);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    buttons->Add(confirm_, 0, wxRIGHT, 8);
    buttons->Add(cancel_);
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(message_, 0, wxEXPAND | wxALL, 12);
    column->Add(sliderRow, 0, wxEXPAND | wxLEFT | wxRIGHT, 12);
    column->Add(buttons, 0, wxEXPAND | wxALL, 12);
    SetSizer(column);

    Bind(wxEVT_TIMER, [this](wxTimerEvent& e) { form_.OnTimer(e.GetId()); });
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { form_.OnContinue(); }, kIdConfirm);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { form_.OnLogoutNow(); }, kIdCancel);
    Bind(wxEVT_SLIDER, [this](wxCommandEvent&) { form_.OnHScroll(); }, kIdSlider);
    // Enter is Continue, unless a button has the focus (it takes Enter itself); Escape and the
    // caption's close only hide: a reminder so dismissed keeps counting down and still signs the
    // user out.
    SetEscapeId(wxID_NONE);
    // With both ids cleared, wxDialog's own Escape and Enter handling cannot end or close the
    // dialog; the char hook below decides instead.
    SetAffirmativeId(wxID_NONE);
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
        if (e.GetKeyCode() == WXK_ESCAPE) form_.OnEscape();
        else if ((e.GetKeyCode() == WXK_RETURN || e.GetKeyCode() == WXK_NUMPAD_ENTER) &&
                 !dynamic_cast<wxButton*>(wxWindow::FindFocus()))
            form_.OnContinue();
        else e.Skip();
    });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
        // A close that cannot be vetoed (e.g. at destruction) is let through; every other close
        // only hides via the form.
        if (e.CanVeto()) {
            e.Veto();
            form_.OnEscape();
        } else {
            e.Skip();
        }
    });
    // Runs after the controls exist, because it styles value_ and calls Relayout.
    OnInitDialog();
}

void CLogoutHintDlg::OnInitDialog()
{
    // The value text: bold, in the product's blue; that blue reads on a light window only as large
    // text (14 pt bold).
    value_->SetFontBold();
    value_->SetFontSize14();
    value_->textColor = wxColour(0, 129, 204);
    Relayout();
}

CLogoutHintDlg::~CLogoutHintDlg()
{
    // Stopping the timers ensures no tick arrives for a dialog being destroyed.
    front_.Stop();
    countdown_.Stop();
}

bool CLogoutHintDlg::IsTimerRunning(int id) const
{
    // Ids other than the two hint timers report false.
    if (id == forms::kHintTimerFront) return front_.IsRunning();
    if (id == forms::kHintTimerCountdown) return countdown_.IsRunning();
    return false;
}

void CLogoutHintDlg::Relayout()
{
    // The wrap width is fixed in dialog units, so it scales with the dialog's font.
    const int width = ConvertDialogToPixels(wxSize(kMessageWidthUnits, 0)).x;
    const wxString wrapped = WrapText(*this, messageText_, width);
    message_->SetLabel(wrapped);
    wxClientDC dc(message_);
    dc.SetFont(message_->GetFont());
    wxCoord w = 0, h = 0;
    // An empty message is measured as one space, so it still reserves one line of height.
    dc.GetMultiLineTextExtent(wrapped.IsEmpty() ? wxString(" ") : wrapped, &w, &h);
    message_->SetMinSize(wxSize(width, h));
    wxClientDC valueDc(value_);
    valueDc.SetFont(value_->GetFont());
    const wxSize value = valueDc.GetTextExtent(value_->GetLabel());
    // The value label is at least 44 dialog units wide, so the slider row keeps its width as
    // shorter value texts come and go.
    value_->SetMinSize(wxSize(std::max(value.x, ConvertDialogToPixels(wxSize(44, 0)).x), value.y));
    // Resizes the dialog to the sizer's minimum before laying it out, so the dialog grows or
    // shrinks with the texts.
    GetSizer()->SetSizeHints(this);
    Layout();
}
