#pragma once
// Keeps the folders and files the code under test asks the desktop to open, instead of opening them,
// for as long as it lives; then waits for openers still running and puts the previous opener back.

#include "agent/core/LocalFolders.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace tarvel::test {

class OpenedFolders {
public:
    OpenedFolders()
        : previous_(SetFolderOpener([this](const std::string& path) {
              std::lock_guard<std::mutex> lock(mutex_);
              opened_.push_back(path);
          }))
    {
    }
    ~OpenedFolders()
    {
        WaitForFolderOpeners(std::chrono::seconds(30));
        SetFolderOpener(previous_);
    }
    OpenedFolders(const OpenedFolders&) = delete;
    OpenedFolders& operator=(const OpenedFolders&) = delete;

    // What was asked so far, once the openers already started have run.
    std::vector<std::string> Paths() const
    {
        WaitForFolderOpeners(std::chrono::seconds(30));
        std::lock_guard<std::mutex> lock(mutex_);
        return opened_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    FolderOpener previous_;
};

}  // namespace tarvel::test
