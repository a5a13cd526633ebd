#pragma once
// Holds a machine-wide setting (a file such as a kernel module parameter) at a value while any
// holder, in any process, lives. The value found before the first holder is put back by a small
// restorer process that outlives the holders: once the last holder is gone, however it ended
// (killed too), the restorer writes the value back and ends. Holders and the restorer meet through
// lock files in a state folder of their own, shared by every process that holds the setting.

#include <string>

namespace tarvel::test {

class SettingHold {
public:
    SettingHold(std::string setting, std::string value, std::string stateFolder);
    ~SettingHold(); // lets go; the restorer puts the setting back once no one holds it
    SettingHold(const SettingHold&) = delete;
    SettingHold& operator=(const SettingHold&) = delete;
    // Whether the setting was at the value and this object holds it there.
    bool held() const { return fd_ >= 0; }

    // The files in the state folder: the value to put back while a restorer waits to write it,
    // and the restorer's process id.
    static constexpr const char* kSaved = "saved";
    static constexpr const char* kRestorerPid = "restorer.pid";

private:
    int fd_ = -1;
};

} // namespace tarvel::test
