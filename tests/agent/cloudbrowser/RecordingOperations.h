/*
 * Each override appends one RecordedOperation to calls, in call order, so a test can check the
 * model's whole sequence of gestures with a single vector comparison. Calls with no row (create
 * folder, upload) store row -1, and calls with no text store an empty string.
 */
#pragma once
// A stand-in for the cloud browser's file operations that records each gesture the browser hands it.

#include <string>
#include <vector>

#include "agent/cloudbrowser/CloudBrowserModel.h"

namespace tarvel::test {

struct RecordedOperation {
    std::string what;
    int row = -1;
    std::wstring text;
    // The defaulted equality compares what, row and text, which is what lets vectors of calls be
    // compared directly.
    bool operator==(const RecordedOperation&) const = default;
};

class RecordingOperations : public ICloudFileOperations {
public:
    void CloudOpenFile(int row) override { calls.push_back({"open", row, {}}); }
    void CloudSaveFile(int row) override { calls.push_back({"save", row, {}}); }
    void CloudDeleteFile(int row) override { calls.push_back({"delete", row, {}}); }
    void CloudRenameFile(int row, const std::wstring& name) override { calls.push_back({"rename", row, name}); }
    void CloudCreateFolder(const std::wstring& name) override { calls.push_back({"mkdir", -1, name}); }
    void CloudUploadFile(const std::wstring& path) override { calls.push_back({"upload", -1, path}); }
    std::vector<RecordedOperation> calls;
};

}  // namespace tarvel::test
