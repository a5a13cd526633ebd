// The skinned button and the animated picture under a private X server: pixels compared with the
// icon files read from the source tree, clicks through the X server's input simulation.

#include "agent/core/ConsoleAppData.h"
#include "agent/controls/CMyButton.h"
#include "agent/controls/CPictureEx.h"
#include "agent/controls/MessageBox.h"
#include "agent/controls/ResourceImage.h"
#include "agent/skin/GifWalker.h"
#include "tests/support/wx/EventPump.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

namespace {

const wxColour kFace(255, 0, 255); // a face colour no icon uses

// The image as it is in resources/images, read without the program's resource lookup.
wxImage IconFile(const char* name)
{
    EnsureImageHandlers();
    wxImage image;
    image.LoadFile(wxString(TARVEL_RESOURCES_DIR "/images/") + name, wxBITMAP_TYPE_PNG);
    return image;
}

using tarvel::test::PumpUntil;
using tarvel::test::Pump;

wxImage Render(CMyButton& button)
{
    wxBitmap bitmap(button.GetClientSize());
    {
        wxMemoryDC dc(bitmap);
        button.DrawItem(dc);
    }
    return bitmap.ConvertToImage();
}

// The icon drawn over a face of `under` at (x0, y0), blended by its alpha.
void ExpectIconAt(const wxImage& shot, const wxImage& icon, int x0, int y0, const std::function<wxColour(int, int)>& under,
                  const char* what)
{
    ASSERT_TRUE(icon.IsOk()) << what;
    int bad = 0;
    for (int y = 0; y < icon.GetHeight(); ++y)
        for (int x = 0; x < icon.GetWidth(); ++x) {
            const int a = icon.HasAlpha() ? icon.GetAlpha(x, y) : 255;
            const wxColour u = under(x0 + x, y0 + y);
            auto blend = [&](int c, int b) { return (c * a + b * (255 - a) + 127) / 255; };
            const int er = blend(icon.GetRed(x, y), u.Red()), eg = blend(icon.GetGreen(x, y), u.Green()),
                      eb = blend(icon.GetBlue(x, y), u.Blue());
            const int r = shot.GetRed(x0 + x, y0 + y), g = shot.GetGreen(x0 + x, y0 + y), b = shot.GetBlue(x0 + x, y0 + y);
            if (std::abs(r - er) > 4 || std::abs(g - eg) > 4 || std::abs(b - eb) > 4) ++bad;
        }
    EXPECT_EQ(bad, 0) << what << ": pixels that differ from the icon file";
}

class ControlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        frame_ = new wxFrame(nullptr, wxID_ANY, "controls", wxPoint(0, 0), wxSize(300, 200));
        frame_->Show();
        ASSERT_TRUE(PumpUntil([&] { return frame_->IsShownOnScreen(); }));
    }
    void TearDown() override
    {
        frame_->Destroy();
        Pump(50);
    }
    // A 40 × 40 button with a face no icon uses; the icon (40 × 40) fills it.
    CMyButton* TypeButton(wxPoint pos = {20, 20})
    {
        auto* b = new CMyButton(frame_, 1505, "", pos, wxSize(40, 40));
        for (auto which : {CMyButton::BackOver, CMyButton::BackNormal, CMyButton::BackFocus}) b->SetStateColor(which, kFace);
        b->SetBorder(false);
        return b;
    }
    wxFrame* frame_ = nullptr;
};

} // namespace

TEST(Artwork, EveryImageLoadsByItsId)
{
    struct Case {
        int id, width, height;
    };
    const Case cases[] = {
        {131, 48, 24}, {132, 48, 24}, {146, 98, 34},  {147, 98, 34},  {150, 40, 40},  {151, 40, 40},
        {152, 24, 24}, {153, 24, 24}, {154, 122, 113}, {155, 40, 40}, {156, 40, 40},  {157, 40, 40},
        {158, 40, 40}, {159, 40, 40}, {160, 40, 40},  {161, 40, 40},  {162, 40, 40},  {163, 24, 24},
        {164, 24, 24}, {200, 50, 50}, {300, 422, 516}, {301, 422, 584}, {302, 366, 404}, {303, 480, 372},
        {304, 480, 372}, {305, 366, 234},
    };
    for (const auto& c : cases) {
        const wxImage image = LoadResourceImage(c.id);
        ASSERT_TRUE(image.IsOk()) << c.id;
        EXPECT_EQ(image.GetWidth(), c.width) << c.id;
        EXPECT_EQ(image.GetHeight(), c.height) << c.id;
    }
    EXPECT_FALSE(LoadResourceImage(199).IsOk());
}

TEST_F(ControlsTest, IconPerStateMatchesTheFiles)
{
    CMyButton* pair = TypeButton();
    ASSERT_TRUE(pair->SetIconResource(160, 159));
    const wxImage normal = IconFile("159-type-password-normal.png"), over = IconFile("160-type-password-over.png");
    auto face = [](int, int) { return kFace; };
    ExpectIconAt(Render(*pair), normal, 0, 0, face, "at rest");

    // Hover and press through the X server.
    wxUIActionSimulator sim;
    ASSERT_TRUE(sim.MouseMove(pair->ClientToScreen(wxPoint(20, 20))));
    ASSERT_TRUE(PumpUntil([&] { return pair->IsHovered(); }));
    ExpectIconAt(Render(*pair), over, 0, 0, face, "hovered");
    ASSERT_TRUE(sim.MouseDown());
    ASSERT_TRUE(PumpUntil([&] { return pair->IsPressed(); }));
    // Pressed: the icon moves by the press offset.
    ExpectIconAt(Render(*pair), over.GetSubImage(wxRect(0, 0, 39, 39)), 1, 1, face, "pressed");
    ASSERT_TRUE(sim.MouseUp());
    ASSERT_TRUE(PumpUntil([&] { return !pair->IsPressed(); }));
    // Leaving right after the release can reach the X server before the toolkit's own grab ends,
    // and the leave then comes as an ungrab crossing that the toolkit does not report: enter and
    // leave again until a plain leave is seen.
    bool left = false;
    for (int attempt = 0; attempt < 5 && !left; ++attempt) {
        Pump(100);
        ASSERT_TRUE(sim.MouseMove(pair->ClientToScreen(wxPoint(20, 20))));
        Pump(100);
        ASSERT_TRUE(sim.MouseMove(frame_->ClientToScreen(wxPoint(250, 150))));
        left = PumpUntil([&] { return !pair->IsHovered(); }, std::chrono::seconds(4));
    }
    ASSERT_TRUE(left);
    ExpectIconAt(Render(*pair), normal, 0, 0, face, "left again");

    // Only an over icon: it shows in every state.
    CMyButton* single = TypeButton({100, 20});
    ASSERT_TRUE(single->SetIconResource(163));
    const wxImage account = IconFile("163-switch-account.png");
    ExpectIconAt(Render(*single), account, 8, 8, face, "single at rest");
    ASSERT_TRUE(sim.MouseMove(single->ClientToScreen(wxPoint(20, 20))));
    ASSERT_TRUE(PumpUntil([&] { return single->IsHovered(); }));
    ExpectIconAt(Render(*single), account, 8, 8, face, "single hovered");

    // Disabled without a disabled icon: the over icon, greyed.
    pair->Disable();
    const wxImage disabled = Render(*pair);
    int coloured = 0, opaque = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) {
            if (!over.HasAlpha() || over.GetAlpha(x, y) < 255) continue;
            ++opaque;
            const int r = disabled.GetRed(x, y), g = disabled.GetGreen(x, y), b = disabled.GetBlue(x, y);
            if (std::max({r, g, b}) - std::min({r, g, b}) > 8) ++coloured;
        }
    EXPECT_GT(opaque, 100);
    EXPECT_EQ(coloured, 0) << "the disabled icon keeps colour";
    EXPECT_NE(disabled.GetRed(20, 20), normal.GetRed(20, 20));
}

TEST_F(ControlsTest, TransparentButtonShowsTheSkinBesideItsIcon)
{
    // The parent's painting: the sign-in skin stretched to its client size.
    wxImage skinImage = LoadResourceImage(301);
    ASSERT_TRUE(skinImage.IsOk());
    const wxSize client = frame_->GetClientSize();
    const wxBitmap painted(skinImage.Scale(client.x, client.y));
    const wxImage skinPixels = painted.ConvertToImage();

    auto* button = new CMyButton(frame_, 1502, "", wxPoint(200, 2), wxSize(40, 28));
    button->SetTransparent(true);
    ASSERT_TRUE(button->SetIconResource(153));
    button->CopyParentBackground(painted);
    const wxImage shot = Render(*button);
    auto under = [&](int x, int y) {
        return wxColour(skinPixels.GetRed(200 + x, 2 + y), skinPixels.GetGreen(200 + x, 2 + y), skinPixels.GetBlue(200 + x, 2 + y));
    };
    // Beside the (centred) icon: the skin itself; on it: the icon over the skin.
    ExpectIconAt(shot, IconFile("153-close-normal.png"), 8, 2, under, "icon over the skin");
    for (int y = 0; y < 28; ++y)
        for (int x : {0, 1, 2, 3, 36, 37, 38, 39}) {
            const wxColour u = under(x, y);
            ASSERT_EQ(wxColour(shot.GetRed(x, y), shot.GetGreen(x, y), shot.GetBlue(x, y)), u) << x << "," << y;
        }
}

TEST_F(ControlsTest, DoubleClickIsTwoClicksAndSpacePresses)
{
    auto* button = new CMyButton(frame_, 1509, "Sign in", wxPoint(20, 20), wxSize(98, 34));
    int clicks = 0;
    frame_->Bind(wxEVT_BUTTON, [&](wxCommandEvent& e) {
        if (e.GetId() == 1509) ++clicks;
    });
    wxUIActionSimulator sim;
    ASSERT_TRUE(sim.MouseMove(button->ClientToScreen(wxPoint(49, 17))));
    ASSERT_TRUE(PumpUntil([&] { return button->IsHovered(); }));
    ASSERT_TRUE(sim.MouseDblClick());
    ASSERT_TRUE(PumpUntil([&] { return clicks >= 2; })) << clicks;
    Pump(200);
    EXPECT_EQ(clicks, 2);

    button->SetFocus();
    ASSERT_TRUE(PumpUntil([&] { return button->HasFocus(); }));
    ASSERT_TRUE(sim.Char(' '));
    ASSERT_TRUE(PumpUntil([&] { return clicks >= 3; })) << clicks;
}

TEST_F(ControlsTest, BusyAnimationPlaysAndStops)
{
    auto* picture = new CPictureEx(frame_, wxID_ANY, wxPoint(10, 10));
    ASSERT_TRUE(picture->LoadGifResource());
    EXPECT_EQ(picture->GetSize(), wxSize(50, 50));
    EXPECT_EQ(picture->FrameCount(), 12u);
    EXPECT_EQ(picture->Draw(), 0);
    EXPECT_EQ(picture->Draw(), 0); // playing: no second thread
    ASSERT_TRUE(picture->IsPlaying());
    // The canvas changes from frame to frame.
    const wxImage first = picture->CanvasImage();
    ASSERT_TRUE(PumpUntil([&] {
        const wxImage now = picture->CanvasImage();
        return std::memcmp(now.GetData(), first.GetData(), 50 * 50 * 3) != 0;
    }));
    if (const char* shot = std::getenv("TARVEL_SCREENSHOT")) {
        Pump(100);
        wxClientDC dc(frame_);
        wxBitmap bitmap(80, 80);
        wxMemoryDC mem(bitmap);
        mem.Blit(0, 0, 80, 80, &dc, 0, 0);
        mem.SelectObject(wxNullBitmap);
        EXPECT_TRUE(bitmap.ConvertToImage().SaveFile(shot, wxBITMAP_TYPE_PNG));
    }
    const auto before = std::chrono::steady_clock::now();
    picture->StopAnimation();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_FALSE(picture->IsPlaying());

    // Destroyed while playing: the thread is stopped before the window goes.
    auto* second = new CPictureEx(frame_, wxID_ANY, wxPoint(80, 10));
    ASSERT_TRUE(second->LoadGifResource());
    second->Draw();
    second->Destroy();
    Pump(50);
}

TEST_F(ControlsTest, StillPicturesAndRefusedData)
{
    auto* picture = new CPictureEx(frame_, wxID_ANY);
    std::ifstream in(TARVEL_RESOURCES_DIR "/images/164-refresh.png", std::ios::binary);
    const std::vector<char> png{std::istreambuf_iterator<char>(in), {}};
    ASSERT_TRUE(picture->LoadFromMemory(png.data(), png.size()));
    EXPECT_EQ(picture->GetSize(), wxSize(24, 24));
    EXPECT_EQ(picture->Draw(), 1);
    EXPECT_FALSE(picture->IsPlaying());
    const wxImage canvas = picture->CanvasImage();
    const wxImage file = IconFile("164-refresh.png");
    EXPECT_EQ(std::memcmp(canvas.GetData(), file.GetData(), 24 * 24 * 3), 0);

    // A frame whose image data cannot be decoded is left out; the others still play.
    std::ifstream gifFile(TARVEL_RESOURCES_DIR "/images/200-busy.gif", std::ios::binary);
    std::vector<unsigned char> gif{std::istreambuf_iterator<char>(gifFile), {}};
    skin::GifWalker walker;
    ASSERT_TRUE(walker.Open(gif));
    ASSERT_TRUE(walker.SkipFrame() && walker.SkipFrame());
    ASSERT_EQ(walker.BlockAt(walker.Position()), skin::GifBlock::GraphicControl);
    const std::size_t image = walker.Position() + 8;
    ASSERT_EQ(walker.BlockAt(image), skin::GifBlock::Image);
    ASSERT_EQ(gif[image + 9] & 0x80, 0); // no local colour table: the code size byte follows
    gif[image + 10] = 0x0F;               // an LZW code size no decoder takes
    ASSERT_TRUE(picture->LoadFromMemory(gif.data(), gif.size()));
    EXPECT_EQ(picture->FrameCount(), 11u);

    // A GIF of one frame is a still picture at its screen's size.
    walker.Rewind();
    const auto first = walker.ExtractFrame();
    ASSERT_TRUE(first);
    ASSERT_TRUE(picture->LoadFromMemory(first->gif.data(), first->gif.size()));
    EXPECT_EQ(picture->Draw(), 1);
    EXPECT_FALSE(picture->IsPlaying());
    EXPECT_EQ(picture->GetSize(), wxSize(50, 50));

    const char garbage[] = "GIF89a\x01\x00\x01\x00\x00\x00\x00garbage";
    EXPECT_FALSE(picture->LoadFromMemory(garbage, sizeof garbage - 1));
    EXPECT_EQ(picture->Draw(), -1);
    EXPECT_FALSE(picture->LoadFromMemory("not a picture", 13));
}

// A message box's own button in each language of the interface, as the toolkit's catalogues (Debian's
// wx3.2-i18n) word it; the desktop's locale plays no part.
TEST(MessageBoxTest, OkSpeaksTheInterfaceLanguage)
{
    // Reads the box's OK once its modal run is going (a timer: the run starts after the hook is
    // called), then ends it.
    class Reader : public wxModalDialogHook {
    public:
        Reader()
        {
            Register();
            poll_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
                if (!dialog_ || !dialog_->IsModal()) return;
                if (auto* ok = dynamic_cast<wxButton*>(dialog_->FindWindow(wxID_OK))) label = ok->GetLabel();
                poll_.Stop();
                dialog_->EndModal(wxID_OK);
                dialog_ = nullptr;
            });
        }
        ~Reader() override { Unregister(); }
        wxString label;

    protected:
        int Enter(wxDialog* dialog) override
        {
            dialog_ = dialog;
            poll_.Start(20);
            return wxID_NONE;
        }
        void Exit(wxDialog*) override {}

    private:
        wxDialog* dialog_ = nullptr;
        wxTimer poll_;
    };
    const struct {
        int language;
        const wchar_t* ok;
    } cases[] = {{0, L"&OK"}, {1, L"確認(&O)"}, {2, L"确认(&O)"}, {0, L"&OK"}};
    tarvel::test::RecordedAsserts asserts;
    for (const auto& c : cases) {
        AppData().language = c.language;
        Reader reader;
        EXPECT_EQ(ShowMessageBox("text", wxEmptyString, wxOK | wxICON_EXCLAMATION, nullptr), wxOK);
        EXPECT_EQ(reader.label, wxString(c.ok)) << "language " << c.language;
    }
    AppData().language = 0;
    EXPECT_TRUE(asserts.seen().empty()) << asserts.first();
}
