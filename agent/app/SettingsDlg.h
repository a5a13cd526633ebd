#pragma once
// The settings dialog: drive letter, start at sign-in, the local folder's location, the cache, the
// language and (while signed in) the logout hint's setting. Each control acts at once; there is no
// OK button. What each control does is decided in agent/dialoglogic/SettingsForm; this window draws the
// results and hands the user's choices in. Created once by the main window and hidden on close.

#include "agent/app/SkinnedDialog.h"
#include "agent/dialoglogic/SettingsForm.h"

#include <wx/choice.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class CHMXEdit;
class CMyButton;
class CMyStatic;

class CSettingsDlg : public SkinnedDialog {
public:
    // Control ids of the dialog's template.
    enum {
        IDC_LOCATION_LABEL = 1201,
        IDC_CACHE_SIZE = 1202,
        IDC_LANGUAGE_LABEL = 1203,
        IDC_CHANGE = 1204,
        IDC_CLEAN_CACHE = 1205,
        IDC_CLOSE = 1206,
        IDC_LOCATION = 1207,
        IDC_LANGUAGE = 1208,
        IDC_DRIVE_LABEL = 1209,
        IDC_DRIVE_LETTER = 1210,
        IDC_LOGOUT_HINT = 1211,
        IDC_LOGOUT_HINT_LABEL = 1212,
        IDC_AUTORUN_LABEL = 1213,
        IDC_AUTORUN = 1214,
    };
    static constexpr int kTemplateId = 1200;
    static constexpr int kSkinId = 302;

    // A message sent to the main window: (message, wParam, lParam) → its answer.
    using SendToParent = std::function<std::intptr_t(unsigned, std::uintptr_t, std::intptr_t)>;
    explicit CSettingsDlg(SendToParent send);

    // What the main window calls (at each show, after sign-in and sign-out, at a language change).
    void LoadTexts();
    void SelectLanguage();
    // Null or empty: shows the stored local folder; otherwise moves the local folder under parent.
    void UpdateLocation(const char* parent);
    void ShowCacheSize();
    void FillDriveLetters();

    // The controls' actions.
    void OnChangeLocation();
    void OnCleanCache();
    void OnLanguageChange();
    void OnDriveLetterChange();
    void OnLogoutHintSet();
    void OnAutoRunToggle();

    // The move under a busy indicator; the form decides and does it.
    settingsform::LocationChange MoveFolderContents(const std::string& parent);
    bool DeleteFolderContents(const std::wstring& folder);

    // What asks the user: a message box (no caption, OK, exclamation) and the folder picker (the
    // chosen folder, nothing when cancelled). Tests put their own in.
    std::function<void(const wxString& text)> messageBox;
    std::function<std::optional<std::string>(const wxString& title)> pickFolder;

    // The icon the auto-start switch shows now (132 on, 131 off).
    int AutoRunIconShown() const { return autoRunIcon_; }

    CMyStatic *locationLabel, *cacheSize, *languageLabel, *driveLabel, *logoutHintLabel, *autoRunLabel;
    CHMXEdit* location;
    wxChoice *language, *driveLetter;
    CMyButton *closeButton, *changeButton, *cleanCacheButton, *logoutHintButton, *autoRunSwitch;

private:
    void SetTextButtonLook(CMyButton& button);
    void ShowAutoRunIcon(int icon);

    SendToParent send_;
    settingsform::DriveLetterList drives_;
    int autoRunIcon_ = 0;
};
