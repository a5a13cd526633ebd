/*
 * Builds the custom-server dialog in code, laid out in dialog units, and checks the typed address
 * when the user confirms. It also holds two free helpers: one breaks a label into lines that fit a
 * width, and one styles a skinned text button. The constructor creates the controls and binds the
 * keys and buttons. OnInitDialog then styles the controls, and LoadTexts fills in the texts and
 * the stored address. OnOK validates the field and writes the result to address only on success.
 */
#include "agent/app/CustomServerDlg.h"

#include "agent/core/StringTable.h"
#include "agent/controls/CHMXEdit.h"
#include "agent/controls/CMyButton.h"
#include "agent/controls/CMyStatic.h"
#include "agent/dialoglogic/ServerList.h"

#include <wx/dcclient.h>
#include <wx/msgdlg.h>

namespace {

constexpr int kTextTitle = 307, kTextLabel = 308, kTextHint = 312, kTextConfirm = 13, kTextCancel = 14;
constexpr int kTextFontFace = 21;

} // namespace

// Grows one line a character at a time and measures it in the window's font. Once the line gets
// wider than width, it breaks at the last blank, dropping that blank, or, when there is none,
// before the newest character. Example: if width fits "ab cd" but not "ab cde", then adding "e"
// puts "ab" out and continues with "cde".
wxString WrapLabel(wxWindow& window, const wxString& text, int width)
{
    wxClientDC dc(&window);
    dc.SetFont(window.GetFont());
    wxString out, line;
    std::size_t lastBlank = wxString::npos;
    for (wxUniChar c : text) {
        if (c == '\n') {
            out += line + "\n";
            line.clear();
            // An explicit newline always ends the line and forgets the blank position.
            lastBlank = wxString::npos;
            continue;
        }
        line += c;
        if (c == ' ') lastBlank = line.length() - 1;
        // Requiring more than one character keeps a single over-wide character on its line, so a
        // width break never emits an empty line.
        if (line.length() > 1 && dc.GetTextExtent(line).x > width) {
            // A blank at position 0 would leave an empty line before it, so that case takes the
            // character break instead.
            if (lastBlank != wxString::npos && lastBlank > 0) {
                out += line.substr(0, lastBlank) + "\n";
                line = line.substr(lastBlank + 1);
            } else {
                out += line.substr(0, line.length() - 1) + "\n";
                line = line.substr(line.length() - 1);
            }
            // After a character break, the carried character may itself be a blank, so the
            // position is recomputed from the remainder.
            lastBlank = line.find_last_of(' ');
        }
    }
    return out + line;
}

void SetUpTextButton(CMyButton& button, int points)
{
    button.SetIconLayout(3);
    button.SetIconResource(147, 146);
    button.SetTransparent(true);
    button.SetBorder(false);
    for (auto which : {CMyButton::TextNormal, CMyButton::TextOver, CMyButton::TextFocus})
        button.SetStateColor(which, *wxWHITE);
    button.SetFontSize(points);
    button.SetFontFaceName(wxString(LoadUiText(kTextFontFace)));
}

CCustomServerDlg::CCustomServerDlg()
    : SkinnedDialog(305, wxEmptyString, wxSize(183, 110))
{
    ShowSkinTitle(false);
    label_ = new CMyStatic(this, kLabelId, wxEmptyString, DialogUnits(8, 68), DialogUnits(wxSize(49, 10)), wxALIGN_RIGHT);
    hint_ = new CMyStatic(this, kHintId, wxEmptyString, DialogUnits(11, 30), DialogUnits(wxSize(162, 30)));
    addressField_ = new CHMXEdit(this, kAddressId, wxEmptyString, DialogUnits(59, 66), DialogUnits(wxSize(100, 12)),
                                 wxBORDER_SIMPLE);
    confirm_ = new CMyButton(this, kConfirmId, wxEmptyString, DialogUnits(34, 85), DialogUnits(wxSize(49, 16)));
    cancel_ = new CMyButton(this, kCancelId, wxEmptyString, DialogUnits(98, 85), DialogUnits(wxSize(49, 16)));

    // Neither default is used: the char hook decides what Enter and Escape do.
    SetAffirmativeId(wxID_NONE);
    SetEscapeId(wxID_NONE);
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        switch (event.GetKeyCode()) {
        case WXK_RETURN:
        // Both Enter keys validate exactly as the Confirm button does.
        case WXK_NUMPAD_ENTER: OnOK(); return;
        case WXK_ESCAPE: EndModal(wxID_CANCEL); return;
        default: event.Skip();
        }
    });
    // The close box cancels, the same as Escape and Cancel.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { EndModal(wxID_CANCEL); });
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnOK(); }, kConfirmId);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CANCEL); }, kCancelId);
    OnInitDialog();
}

void CCustomServerDlg::OnInitDialog()
{
    addressField_->SetFontSize(12);
    SetUpTextButton(*confirm_, 12);
    SetUpTextButton(*cancel_, 12);
    LoadTexts();
    CentreOnScreen();
}

void CCustomServerDlg::LoadTexts()
{
    SetTitle(wxString(LoadUiText(kTextTitle)));
    label_->SetLabel(wxString(LoadUiText(kTextLabel)));
    // The hint is wrapped to the hint control's own client width, which is fixed by its size in
    // dialog units.
    hint_->SetLabel(WrapLabel(*hint_, wxString(LoadUiText(kTextHint)), hint_->GetClientSize().x));
    confirm_->SetLabel(wxString(LoadUiText(kTextConfirm)));
    cancel_->SetLabel(wxString(LoadUiText(kTextCancel)));
    const wxString face(LoadUiText(kTextFontFace));
    confirm_->SetFontFaceName(face);
    cancel_->SetFontFaceName(face);
    // ChangeValue fills the field from address without raising a text-change event.
    addressField_->ChangeValue(wxString(address));
    addressField_->SetFocus();
    DropSkinCache();
}

void CCustomServerDlg::OnOK()
{
    std::wstring checked;
    // Returns 0 on success with the cleaned address in checked. Otherwise it returns the id of the
    // text to show.
    const int text = forms::CheckServerAddress(addressField_->GetValue().ToStdWstring(), checked);
    if (text != 0) {
        SkinnedMessageBox(wxString(LoadUiText(text)), wxOK | wxICON_EXCLAMATION, this);
        addressField_->SetFocus();
        return;
    }
    // address changes only here, so a cancelled run or a rejected entry leaves its earlier value
    // in place.
    address = checked;
    EndModal(wxID_OK);
}
