#pragma once
// What the sign-in dialog decides, without the windowing library: which servers answer and which
// sign-in types they allow, which type button is shown where and which one is selected, which page
// lies over the dialog, and the sign-in itself (online against the company server, or outdoor from
// the protected copy of the profile), with the texts the user sees for each outcome. The dialog
// (agent/app/LoginDlg) draws and forwards; everything here runs on the UI thread, and the requests
// are synchronous under the wait cursor.

#include "agent/core/ConsoleAppData.h"

#include <array>
#include <cstdint>
#include <string>

namespace loginform {

// Sign-in types: the registry's bits, and the dialog's own value for outdoor mode.
inline constexpr int kTypePassword = 1;
inline constexpr int kTypeOtp = 2;
inline constexpr int kTypeCertificate = 4;
inline constexpr int kTypeSmartCard = 8;
inline constexpr int kTypeOutdoor = 255;

// The five type buttons in their order: password, one-time password, certificate, smart card,
// outdoor.
inline constexpr std::array<int, 5> kButtonTypes = {kTypePassword, kTypeOtp, kTypeCertificate, kTypeSmartCard,
                                                    kTypeOutdoor};
// Their texts.
inline constexpr std::array<int, 5> kButtonTexts = {428, 429, 430, 431, 432};

// The most characters a page's field takes, and all of them are sent.
inline constexpr int kPasswordLimit = 32;
inline constexpr int kOtpLimit = 64;

// The page over the dialog.
enum class Page { None, Password, Otp, Outdoor };

// The page of a type; certificate, smart card and unknown values have none.
Page PageOf(int type);
// The index of a type's button (0 to 4), -1 for a value without a button.
int ButtonIndexOf(int type);

// Left edges of the visible buttons: gap g = (clientWidth - count * buttonWidth) / (count + 1),
// truncating; the first visible button at g, each next one w + g further. Hidden buttons get -1.
std::array<int, 5> LayOutTypeButtons(int clientWidth, int buttonWidth, const std::array<bool, 5>& visible);

// What the dialog asks of its window and of the main window.
class ILoginHost {
public:
    virtual ~ILoginHost() = default;
    // A box with no caption and an OK button: the exclamation icon, or the stop icon.
    virtual void MessageBox(const std::wstring& text, bool stopIcon) = 0;
    virtual void WaitCursor(bool on) = 0;
    // A private message to the main window: queued (posted) or handled now (sent).
    virtual void PostToMain(unsigned message) = 0;
    virtual void SendToMain(unsigned message) = 0;
};

class LoginForm {
public:
    LoginForm(ConsoleAppData& data, ILoginHost& host);

    // Probes the servers, refreshes the sign-in types and selects a type: 255 with the outdoor
    // button alone when no server answers, else the stored last type among the buttons the
    // server's types allow.
    void SetButtons();
    // The selection of a type button (or of any value, as SetButtons does).
    void Select(int type);

    // The sign-in with the selected page's field text: true when it succeeded (the main window has
    // been told; the dialog hides). On failure a box has told the user why.
    bool Login(const std::wstring& fieldText);

    int curLoginType() const { return curLoginType_; }
    Page CurrentPage() const { return PageOf(curLoginType_); }
    const std::array<bool, 5>& VisibleButtons() const { return visible_; }
    // Shown only while outdoor is selected.
    bool RefreshVisible() const { return curLoginType_ == kTypeOutdoor; }

    // The two sign-ins; fieldText is the page's field.
    bool OnlineLogin(const std::wstring& fieldText);
    bool OfflineLogin(const std::wstring& fieldText);

private:
    // The box for a failed request by its result; the server's message appended when given.
    void ShowRequestFailure(std::int32_t result, std::int32_t code, const std::string& message);
    std::string Account() const;

    ConsoleAppData& data_;
    ILoginHost& host_;
    int curLoginType_ = 0;
    std::array<bool, 5> visible_{};
};

} // namespace loginform
