#pragma once
// What a desktop adds to a bare X server, for tests that look at windows from outside: a status-icon
// area (the system-tray selection of the XEmbed tray protocol, so that a program's tray icon is
// docked and can be clicked), the list of top-level windows a user would see, and screenshots.
// Each object holds an X connection of its own; none touches the toolkit of the process.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvel::test {

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    int CentreX() const { return x + width / 2; }
    int CentreY() const { return y + height / 2; }
};

// Owns "_NET_SYSTEM_TRAY_S0" on the display (DISPLAY when empty) and docks every icon that asks,
// side by side in a strip at the top right of the screen, on a thread of its own. The selection
// goes with the object.
class StatusIconArea {
public:
    explicit StatusIconArea(const std::string& display = {});
    ~StatusIconArea();
    StatusIconArea(const StatusIconArea&) = delete;
    StatusIconArea& operator=(const StatusIconArea&) = delete;

    // False when the display could not be opened or the selection is another's.
    bool ok() const { return ok_; }
    // The screen rectangle of the first docked icon that is mapped, waiting up to `limit` for one.
    std::optional<ScreenRect> WaitForIcon(std::chrono::milliseconds limit);
    // How many icons are docked now.
    std::size_t IconCount();

private:
    void Run();

    std::string display_;
    std::atomic<bool> stop_{false};
    bool ok_ = false;
    std::mutex mutex_;
    std::vector<unsigned long> icons_;
    std::thread thread_;
    int wakeFd_[2] = {-1, -1};
    std::atomic<bool> ready_{false};
};

struct TopLevelWindow {
    unsigned long id = 0;
    std::string title; // _NET_WM_NAME, else WM_NAME
    ScreenRect rect;
    bool overrideRedirect = false; // menus, tool tips
};

// The viewable children of the root window (without a window manager, the top-level windows),
// bottom to top. Empty when the display cannot be opened.
std::vector<TopLevelWindow> VisibleTopLevelWindows(const std::string& display = {});

// Writes the whole screen as a PNG file. False on failure.
bool WriteScreenshot(const std::filesystem::path& file, const std::string& display = {});

} // namespace tarvel::test
