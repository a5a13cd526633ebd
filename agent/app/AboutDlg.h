#pragma once
// The about dialog: two tabs drawn as labels over the skin, "Authorization" (who is signed in, with
// which rights and servers) and "Information" (the version and the legal notice), the page in a
// read-only text box, and a close button. Created hidden once by the main window; each tab click,
// and each show, takes a new snapshot of the session for its page.

#include "agent/app/SkinnedDialog.h"
#include "agent/dialoglogic/AboutPage.h"

#include <functional>

class CHMXEdit;
class CMyButton;
class CMyStatic;

class CAboutDlg : public SkinnedDialog {
public:
    static constexpr int kIdAuthorizationTab = 1101;
    static constexpr int kIdInformationTab = 1102;
    static constexpr int kIdTextBox = 1103;
    static constexpr int kIdClose = 1104;

    // The snapshot source is the program's state unless a test hands its own.
    explicit CAboutDlg(std::function<forms::AboutSnapshot()> snapshot = {});

    // The drag by the client area, which every skinned dialog uses.
    static void OnNcHitTest(wxTopLevelWindow& window) { EnableClientAreaDrag(window); }

    // The main window's show: when hidden, centred, texts loaded and the "Information" page made;
    // in every case brought to the front.
    void Open();
    // The title and the tabs in the current language; the page text stays as it was.
    void LoadTexts();
    // "Authorization" (page 1).
    void ShowInfoPage();
    // "Information" (page 2).
    void ShowAboutPage();

    // 0 before the first page, 1 "Authorization", 2 "Information".
    int page = 0;

    CMyStatic& AuthorizationTab() { return *authorizationTab_; }
    CMyStatic& InformationTab() { return *informationTab_; }
    CHMXEdit& TextBox() { return *textBox_; }
    CMyButton& CloseButton() { return *close_; }

private:
    void OnInitDialog();
    // Makes the four controls where the template puts them.
    void DoDataExchange();
    // The page's skin, look and text; then the close button has the focus and all is redrawn.
    void ShowPage(int which, const std::wstring& text);

    std::function<forms::AboutSnapshot()> snapshot_;
    CMyStatic* authorizationTab_ = nullptr;
    CMyStatic* informationTab_ = nullptr;
    CMyButton* close_ = nullptr;
    CHMXEdit* textBox_ = nullptr;
};
