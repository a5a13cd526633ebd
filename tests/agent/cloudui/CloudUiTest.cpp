// The cloud browser's small windows under a private X server: the busy window that runs a job and
// cannot be closed, and the folder-name prompt, driven inside their modal runs through the toolkit's
// modal-dialog hook.

#include "agent/core/ConsoleAppData.h"
#include "agent/core/StringTable.h"
#include "agent/cloudui/CloudCreateFolderDlg.h"
#include "agent/cloudui/CloudWorkingDlg.h"
#include "platform/win/Win32Types.h"
#include "tests/support/wx/EventPump.h"

#include <wx/app.h>
#include <wx/modalhook.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

using tarvel::test::PumpUntil;
using tarvel::test::Pump;

// Runs the script inside the next modal run, once its event loop is going; the run itself goes on.
class ModalScript : public wxModalDialogHook {
public:
    explicit ModalScript(std::function<void(wxDialog&)> script) : script_(std::move(script)) { Register(); }
    ~ModalScript() override { Unregister(); }

    bool ran = false;

protected:
    int Enter(wxDialog* dialog) override
    {
        dialog->CallAfter([this, dialog] {
            ran = true;
            script_(*dialog);
        });
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}

private:
    std::function<void(wxDialog&)> script_;
};

// A provider whose listing waits until the test lets it go, and whose download hands out its bytes.
class TestProvider : public ICloudDriveApi {
public:
    std::atomic<bool> entered{false}, release{true}, left{false};
    int downloadResult = 0;

    int ListFolder(const std::wstring& folderId, std::list<CloudItem>& items) override
    {
        entered = true;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!release && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        CloudItem item;
        item.id = folderId + L"/one";
        item.name = L"one";
        items.push_back(item);
        left = true;
        return 0;
    }
    int Download(const std::wstring&, std::int64_t& size, BYTE*& buffer) override
    {
        if (downloadResult) return downloadResult;
        size = 3;
        buffer = new BYTE[3]{'a', 'b', 'c'};
        return 0;
    }
    int GetMetadata(const std::wstring&, CloudItem&) override { return -1; }
    int Rename(const std::wstring&, const std::wstring&) override { return -1; }
    int UpdateFile(const std::wstring&, const std::wstring&) override { return -1; }
    int UploadFile(const std::wstring&, const std::wstring&) override { return -1; }
    int Delete(const std::wstring&) override { return -1; }
    int CreateFolder(const std::wstring&, const std::wstring&) override { return -1; }
};

void SendKey(wxWindow& window, int key)
{
    wxKeyEvent hook(wxEVT_CHAR_HOOK);
    hook.m_keyCode = key;
    hook.SetEventObject(&window);
    window.GetEventHandler()->ProcessEvent(hook);
}

void PressButton(wxWindow& window, int id)
{
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(&window);
    window.GetEventHandler()->ProcessEvent(click);
}

TEST(CloudWorkingDlg, RunWithoutProviderEndsWithMinusOneAfterHalfASecond)
{
    CCloudWorkingDlg dialog;
    dialog.SetListFolder(nullptr, L"root");
    wxString shown;
    bool playing = false;
    ModalScript script([&](wxDialog&) {
        shown = dialog.text->GetLabel();
        playing = dialog.picture->IsPlaying();
    });
    const auto start = std::chrono::steady_clock::now();
    dialog.ShowModal();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(script.ran);
    EXPECT_EQ(shown, wxString(L"One moment, please."));
    EXPECT_TRUE(playing);
    EXPECT_EQ(dialog.job.result, -1);
    EXPECT_EQ(dialog.job.currentOp, 0);
    EXPECT_TRUE(dialog.job.items.empty());
    EXPECT_FALSE(dialog.IsShown());
}

// Enter, Esc (as key presses and as the commands they stand for) and the window manager's close all
// leave the window up while the job runs; it closes once the job is done.
TEST(CloudWorkingDlg, UserCannotCloseItWhileTheJobRuns)
{
    TestProvider provider;
    provider.release = false;
    CloudWorkJob job;
    job.SetListFolder(&provider, L"/f");
    CCloudWorkingDlg dialog(job);
    bool stillUp = false;
    ModalScript script([&](wxDialog& d) {
        if (!PumpUntil([&] { return provider.entered.load(); })) return;
        SendKey(d, WXK_RETURN);
        SendKey(d, WXK_ESCAPE);
        PressButton(d, wxID_OK);
        PressButton(d, wxID_CANCEL);
        d.Close();
        Pump(300ms);
        stillUp = d.IsModal() && d.IsShown();
        provider.release = true;
    });
    dialog.ShowModal();
    EXPECT_TRUE(provider.entered);
    EXPECT_TRUE(stillUp);
    EXPECT_EQ(job.result, 0);
    EXPECT_EQ(job.currentOp, 1);
    ASSERT_EQ(job.items.size(), 1u);
    EXPECT_EQ(job.items.front().id, L"/f/one");
}

// One window run twice: a download, then an encryption; the getters' ownership rules.
TEST(CloudWorkingDlg, OneWindowRunsADownloadThenAnEncryption)
{
    TestProvider provider;
    CCloudWorkingDlg dialog;
    dialog.SetDownload(&provider, L"/x");
    dialog.ShowModal();
    ASSERT_EQ(dialog.job.result, 0);
    EXPECT_EQ(dialog.job.currentOp, 5);
    ASSERT_EQ(dialog.job.outSize, 3);
    ASSERT_NE(dialog.job.outBuffer, nullptr);
    EXPECT_EQ(std::memcmp(dialog.job.outBuffer.get(), "abc", 3), 0);

    std::vector<BYTE> data(10, 0x42);
    const std::vector<BYTE> key(32, 0x17);
    dialog.SetEncryptFile(10, data, 3, 20, key.data(), 32);
    dialog.ShowModal();
    EXPECT_EQ(dialog.job.api, &provider) << "the encryption leaves the provider";
    ASSERT_EQ(dialog.job.result, 0);
    EXPECT_EQ(dialog.job.currentOp, 8);
    std::int64_t size = 0;
    std::unique_ptr<BYTE[]> out;
    ASSERT_EQ(dialog.GetCryptResult(size, out), 0);
    ASSERT_EQ(size, 1024);
    EXPECT_EQ(std::memcmp(out.get(), "QUORV", 5), 0);
    EXPECT_EQ(out[60], 3);
    EXPECT_NE(data, std::vector<BYTE>(10, 0x42));

    // A failed crypto step: GetCryptResult writes nothing.
    dialog.SetEncryptFile(11, data, 3, 20, key.data(), 32);  // a size that is not the buffer's
    dialog.ShowModal();
    EXPECT_EQ(dialog.job.result, -1);
    size = 99;
    out.reset();
    EXPECT_EQ(dialog.GetCryptResult(size, out), -1);
    EXPECT_EQ(size, 99);
    EXPECT_EQ(out, nullptr);

    // A failed download: GetDownloadResult frees what the job held and writes nothing.
    provider.downloadResult = 409;
    dialog.SetDownload(&provider, L"/x");
    dialog.ShowModal();
    EXPECT_EQ(dialog.GetDownloadResult(size, out), 409);
    EXPECT_EQ(size, 99);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(dialog.job.outBuffer, nullptr);
}

TEST(CloudWorkingDlg, RunnerRunsTheCallersJobBehindTheWindow)
{
    TestProvider provider;
    CloudWorkJob job;
    job.SetListFolder(&provider, L"root");
    CloudWorkingDlgRunner runner;
    runner.RunJob(job);
    EXPECT_EQ(job.result, 0);
    EXPECT_EQ(job.items.size(), 1u);
}

// A sign-out or a timer may open a message box inside the busy window's run. The toolkit ends the
// innermost running loop, so a job that ends meanwhile must not end its window until the box above has
// closed: else the box vanished unanswered and the busy window stayed up forever.
TEST(CloudWorkingDlg, AWindowOpenedAboveItHoldsItsEndUntilItCloses)
{
    tarvel::test::RecordedAsserts asserts;
    TestProvider provider;
    provider.release = false;
    CloudWorkJob job;
    job.SetListFolder(&provider, L"/f");
    CCloudWorkingDlg busy(job);
    bool busyUpWhileAboveOpen = false;
    int aboveResult = 0;
    ModalScript script([&](wxDialog& d) {
        if (&d != &busy) {
            // The job ends while this window is open; its end timer fires here, many times.
            provider.release = true;
            PumpUntil([&] { return provider.left.load(); });
            Pump(1s);
            busyUpWhileAboveOpen = busy.IsModal() && busy.IsShown();
            d.EndModal(wxID_CANCEL);
            return;
        }
        if (!PumpUntil([&] { return provider.entered.load(); })) return;
        wxDialog above(nullptr, wxID_ANY, "above");
        aboveResult = above.ShowModal();
    });
    busy.ShowModal();
    EXPECT_TRUE(busyUpWhileAboveOpen);
    EXPECT_EQ(aboveResult, wxID_CANCEL);
    EXPECT_EQ(job.result, 0);
    EXPECT_FALSE(busy.IsShown());
    EXPECT_TRUE(asserts.seen().empty()) << asserts.first();
}

struct FolderRun {
    int result = 0;
    wxString folderName;
    bool editHadFocus = false;
};

FolderRun RunCreateFolder(const std::function<void(CCloudCreateFolderDlg&)>& act)
{
    CCloudCreateFolderDlg dialog;
    FolderRun run;
    ModalScript script([&](wxDialog&) {
        run.editHadFocus = PumpUntil([&] { return dialog.edit->HasFocus(); }, 10s);
        act(dialog);
    });
    run.result = dialog.ShowModal();
    run.folderName = dialog.folderName;
    return run;
}

TEST(CloudCreateFolderDlg, OkKeepsTheNameExactlyAsTyped)
{
    const wxString typed = wxString::FromUTF8("  Pläne 2026 文件夹 ");
    FolderRun run = RunCreateFolder([&](CCloudCreateFolderDlg& d) {
        d.edit->SetValue(typed);
        PressButton(*d.ok, wxID_OK);
    });
    EXPECT_TRUE(run.editHadFocus);
    EXPECT_EQ(run.result, wxID_OK);
    EXPECT_EQ(run.folderName, typed);

    CCloudCreateFolderDlg dialog;
    dialog.folderName = typed;
    wxString out = "before";
    dialog.GetFolderName(out);
    EXPECT_EQ(out, typed);
}

TEST(CloudCreateFolderDlg, EmptyNameAndCancelGiveNothing)
{
    FolderRun empty = RunCreateFolder([](CCloudCreateFolderDlg& d) { PressButton(*d.ok, wxID_OK); });
    EXPECT_EQ(empty.result, wxID_OK);
    EXPECT_TRUE(empty.folderName.empty());
    CCloudCreateFolderDlg dialog;
    wxString out = "kept";
    dialog.GetFolderName(out);
    EXPECT_EQ(out, "kept");

    struct Case {
        const char* what;
        std::function<void(CCloudCreateFolderDlg&)> act;
    };
    for (const Case& c : {Case{"Esc", [](CCloudCreateFolderDlg& d) { SendKey(d, WXK_ESCAPE); }},
                          Case{"close box", [](CCloudCreateFolderDlg& d) { d.Close(); }}}) {
        SCOPED_TRACE(c.what);
        FolderRun run = RunCreateFolder([&](CCloudCreateFolderDlg& d) {
            d.edit->SetValue("typed but cancelled");
            c.act(d);
        });
        EXPECT_EQ(run.result, wxID_CANCEL);
        EXPECT_TRUE(run.folderName.empty());
    }
}

TEST(CloudCreateFolderDlg, TextsFollowTheLanguage)
{
    struct Case {
        int language;
        const char* prompt;
        const char* confirm;
        const char* busy;
    };
    const Case cases[] = {
        {0, "Please Input Folder Name :", "Confirm", "One moment, please."},
        {1, "請輸入資料夾名稱：", "確定", "請稍候…"},
        {2, "请输入文件夹名称：", "确定", "请稍候…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        AppData().language = c.language;
        wxString prompt, confirm, title = "not set";
        RunCreateFolder([&](CCloudCreateFolderDlg& d) {
            prompt = d.prompt->GetLabel();
            confirm = d.ok->GetLabel();
            title = d.GetTitle();
            SendKey(d, WXK_ESCAPE);
        });
        EXPECT_EQ(prompt, wxString::FromUTF8(c.prompt));
        EXPECT_EQ(confirm, wxString::FromUTF8(c.confirm));
        EXPECT_TRUE(title.empty());

        CCloudWorkingDlg busy;
        wxString shown;
        ModalScript script([&](wxDialog&) { shown = busy.text->GetLabel(); });
        busy.ShowModal();
        EXPECT_EQ(shown, wxString::FromUTF8(c.busy));
    }
    AppData().language = 0;
}

}  // namespace
