#pragma once
// The small modal "One moment, please." window behind which a cloud work job runs. The window shows
// the busy animation; 500 ms after it opens a worker thread runs the job; the thread's end reaches the
// window as an event, 100 ms later the window joins the thread and ends its modal run. The user cannot
// close it: Enter, Esc and the window manager's close do nothing. The caller reads the job's fields
// only after ShowModal has returned, when the worker has been joined and touches nothing more.
//
// The window owns a job of its own, reached through its setters, getters and `job`; or it runs a job
// its caller owns (CloudWorkingDlgRunner). One window may be set up and run again.

#include "agent/controls/CMyStatic.h"
#include "agent/controls/CPictureEx.h"
#include "agent/cloudbrowser/CloudJobRunner.h"
#include "agent/cloudbrowser/CloudWorkJob.h"

#include <wx/dialog.h>
#include <wx/timer.h>

#include <thread>

class CCloudWorkingDlg : public wxDialog {
public:
    static constexpr int kTemplateId = 1920;
    static constexpr int kPictureId = 1921;
    static constexpr int kTextId = 1922;
    static constexpr int kStartTimer = 100;
    static constexpr int kEndTimer = 101;

    // The parent is not used: the window has none.
    explicit CCloudWorkingDlg(wxWindow* parent = nullptr);
    // Runs the caller's job instead of one of its own; the job outlives the window.
    explicit CCloudWorkingDlg(CloudWorkJob& external);
    ~CCloudWorkingDlg() override;

    void SetListFolder(ICloudDriveApi* api, const std::wstring& folderId) { job.SetListFolder(api, folderId); }
    void SetDelete(ICloudDriveApi* api, const std::wstring& id) { job.SetDelete(api, id); }
    void SetRename(ICloudDriveApi* api, const std::wstring& id, const std::wstring& name) { job.SetRename(api, id, name); }
    void SetCreateFolder(ICloudDriveApi* api, const std::wstring& parentId, const std::wstring& name)
    {
        job.SetCreateFolder(api, parentId, name);
    }
    void SetDownload(ICloudDriveApi* api, const std::wstring& id) { job.SetDownload(api, id); }
    void SetUploadFile(ICloudDriveApi* api, const std::wstring& folderId, const std::wstring& localPath)
    {
        job.SetUploadFile(api, folderId, localPath);
    }
    void SetEncryptFile(std::int64_t size, std::span<BYTE> buffer, std::uint8_t level, std::uint8_t keyType,
                        const BYTE* key, int keyLength)
    {
        job.SetEncryptFile(size, buffer, level, keyType, key, keyLength);
    }
    int GetDownloadResult(std::int64_t& size, std::unique_ptr<BYTE[]>& buffer) { return job.GetDownloadResult(size, buffer); }
    int GetCryptResult(std::int64_t& size, std::unique_ptr<BYTE[]>& buffer) { return job.GetCryptResult(size, buffer); }

    // Shows the window and runs the job; returns once the worker has been joined. The outcome is the
    // job's result, not the return value.
    int ShowModal() override;

    CPictureEx* picture = nullptr;  // 1921
    CMyStatic* text = nullptr;      // 1922

private:
    CloudWorkJob ownJob_;

public:
    CloudWorkJob& job;

private:
    void Build();
    void OnInitDialog();
    void OnTimer(wxTimerEvent& event);
    void OnJobDone(wxThreadEvent& event);

    wxTimer startTimer_{this, kStartTimer};
    wxTimer endTimer_{this, kEndTimer};
    std::thread worker_;
    int ownDepth_ = 0;  // the number of open modal runs while this one is the innermost
};

// Runs each job behind a CCloudWorkingDlg (needs a display and a running event loop).
class CloudWorkingDlgRunner : public CloudJobRunner {
public:
    void RunJob(CloudWorkJob& job) override;
};
