// The cloud browser without windows, against the fake cloud and the real error log.

#include "tests/agent/cloudbrowser/CloudBrowserFixture.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace tarvel;
using namespace tarvel::test;

namespace {

// In each case, shape edits a copy of the base profile, and roots lists the expected (shown text,
// token alias) pairs in order.
struct RootCase {
    const char* name;
    std::function<void(UserProfile&)> shape;
    std::vector<std::pair<std::wstring, std::string>> roots;  // text, alias
};

} // namespace

TEST_F(CloudBrowserTest, RootsComeFromBoxesTheUserMayReadWithAMatchingToken)
{
    auto box = [](const char* name, const char* alias, int level, int attribute) {
        StrongBoxEntry b;
        b.name = name;
        b.cld_name = alias;
        b.level = level;
        b.attribute = attribute;
        return b;
    };
    auto token = [](const char* alias, int type) {
        CloudToken t;
        t.cld_alias_name = alias;
        t.cld_type = type;
        return t;
    };
    const std::vector<RootCase> cases = {
        {"alias in another case", [&](UserProfile& p) {
             // Aliases match ignoring case: box alias MyDrop meets token mydrop, and the root
             // takes the token's spelling.
             p.strongBox = {box("Box", "MyDrop", 1, 1)};
             p.cldtkn = {token("mydrop", 1)};
         }, {{L"Box", "mydrop"}}},
        {"two tokens, two roots", [&](UserProfile& p) {
             // Every matching token gives its own root, so one box with two tokens appears twice.
             p.strongBox = {box("Box", "d", 1, 3)};
             p.cldtkn = {token("d", 1), token("D", 2)};
         }, {{L"Box", "d"}, {L"Box", "D"}}},
        {"no read bit", [&](UserProfile& p) {
             // Attribute 2 lacks the read bit, so only Other, with attribute 1, becomes a root.
             p.strongBox = {box("Box", "d", 1, 2), box("Other", "d", 1, 1)};
             p.cldtkn = {token("d", 1)};
         }, {{L"Other", "d"}}},
        {"level above the user's", [&](UserProfile& p) {
             // A level above the user's 5 hides the box, while an equal level is allowed.
             p.strongBox = {box("High", "d", 6, 3), box("Equal", "d", 5, 3)};
             p.cldtkn = {token("d", 1)};
         }, {{L"Equal", "d"}}},
        {"no safetybox entry", [&](UserProfile& p) {
             // With no safetybox entry, no root appears even though the box and token match.
             p.safetybox.clear();
             p.strongBox = {box("Box", "d", 1, 3)};
             p.cldtkn = {token("d", 1)};
         }, {}},
        // The root is shown; choosing its provider fails later, so it lists nothing.
        {"token of an unknown type", [&](UserProfile& p) {
             p.strongBox = {box("Box", "x", 1, 3)};
             p.cldtkn = {token("x", 7)};
         }, {{L"Box", "x"}}},
        {"non-ASCII box name", [&](UserProfile& p) {
             // The six UTF-8 bytes decode to two wide characters; they are not widened byte by
             // byte.
             p.strongBox = {box("\xe4\xbf\x9d\xe9\x9a\xaa", "d", 1, 1)};
             p.cldtkn = {token("d", 3)};
         }, {{L"\u4fdd\u96aa", "d"}}},
    };
    // Each case starts from a copy of SetUp's profile, so no case sees another's edits.
    const UserProfile base = *profile_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserProfile p = base;
        c.shape(p);
        // profile_ is replaced before Model(), so the new model's session sees this case's
        // profile.
        profile_ = std::make_shared<UserProfile>(p);
        auto m = Model();
        m->LoadRootTreeItems();
        // rootsLoaded reads 1 after one load, even in the case where no root appears.
        EXPECT_EQ(m->rootsLoaded, 1);
        std::vector<std::pair<std::wstring, std::string>> got;
        for (const auto& r : m->Roots()) {
            got.emplace_back(r->text, r->data->cloudAlias);
            // A root fresh from loading shows image 0 and has no cloud id until a selection
            // resolves it.
            EXPECT_EQ(r->image, 0);
            EXPECT_TRUE(r->data->item.id.empty());
        }
        ASSERT_EQ(got, c.roots);
        if (std::string(c.name) == "token of an unknown type") {
            EXPECT_EQ(m->GetCloudDriveApi(m->Roots()[0]->data.get()), nullptr);
        }
    }
}

TEST_F(CloudBrowserTest, ProvidersGetTheProfilesTokenAndSubFolderRulesKeepTheLastOfAPath)
{
    AddBox("Box", "d");
    // A token under another alias plays no part.
    AddToken("other", 1, "nope");
    AddToken("D", 5, "unknown type");
    AddToken("d", 2, "tok-g");
    // Both rules name the same path, so the map keeps one entry holding the later rule's level 2
    // and attribute 1.
    profile_->subFolderRules = {{1, L"/Box/a", 3}, {2, L"/Box/a", 1}};
    auto m = Model();
    m->LoadRootTreeItems();
    ICloudDriveApi* api = m->GetCloudDriveApi(m->Roots()[0]->data.get());
    ASSERT_EQ(api, static_cast<ICloudDriveApi*>(&m->google));
    EXPECT_EQ(m->google.accessToken, L"tok-g");
    ASSERT_EQ(m->folderRules.size(), 1u);
    EXPECT_EQ(m->folderRules[L"/Box/a"].level, 2);
    EXPECT_EQ(m->folderRules[L"/Box/a"].attribute, 1);
}

TEST_F(CloudBrowserTest, EachProviderResolvesItsRootIgnoringCaseAndListsIt)
{
    // The cloud folders differ in case from the box names: the lookup ignores case.
    StartCloud({File("/dropBOX/d.txt")}, {File("/GoogleBox/g.txt")}, {File("/LiveBox/l.txt")});
    AddBox("DropBox", "dbx");
    AddBox("googlebox", "gdr");
    AddBox("LIVEBOX", "live");
    // This box has no folder on the cloud, yet it is still a root; it lists nothing and stays
    // without an id.
    AddBox("Missing", "dbx");
    AddToken("dbx", 1, kDropboxToken);
    AddToken("gdr", 2, kGoogleToken);
    AddToken("live", 3, kLiveToken);
    auto m = Model();
    m->LoadRootTreeItems();
    ASSERT_EQ(m->Roots().size(), 4u);
    const std::vector<std::wstring> expected[] = {{L"d.txt"}, {L"g.txt"}, {L"l.txt"}, {}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        m->SelectNode(m->Roots()[i].get());
        EXPECT_EQ(RowTexts(*m), expected[i]);
    }
    EXPECT_FALSE(m->Roots()[0]->data->item.id.empty());
    EXPECT_EQ(m->Roots()[0]->data->item.name, L"dropBOX");  // the cloud's own entry replaces the box's name
    EXPECT_TRUE(m->Roots()[3]->data->item.id.empty());
    // Not even the missing root leaves a line in the error log.
    EXPECT_TRUE(LinesOf(u"CCloudFileBrowserDlg::").empty());
}

TEST_F(CloudBrowserTest, AFailedListingLeavesTheListEmptyAndWritesTwoLines)
{
    StartCloud({File("/Box/a.txt"), File("/Box/b.txt")});
    AddBox("Box", "d");
    AddToken("d", 1, kDropboxToken);
    auto m = Model();
    m->LoadRootTreeItems();
    m->SelectNode(m->Roots()[0].get());
    ASSERT_EQ(m->Rows().size(), 2u);

    // A 409 from list_folder is set on the fake, so the refresh below fails.
    fake::FakeCloudFailure f;
    f.role = fake::CloudRole::DropboxApi;
    f.path = "/2/files/list_folder";
    f.status = 409;
    f.body = R"({"error_summary":"path/not_found/","error":{".tag":"path"}})";
    server_->AddFailure(f);
    // After a failed refresh the old rows are cleared rather than kept.
    m->OnBnClickedRefresh();
    EXPECT_TRUE(m->Rows().empty());
    std::wstring text;
    // The provider's own error text is read back so the second log line can be compared with it.
    m->dropbox.GetErrorText(text);
    const auto lines = LinesOf(u"CCloudFileBrowserDlg::SetListCtrlOfTreeItem");
    ASSERT_EQ(lines.size(), 2u);
    // The first line starts with the level tag, a version and the function, and ends with the
    // closing parenthesis of its arguments.
    EXPECT_EQ(lines[0].rfind(u"[ERROR] 1.4.17.706, CCloudFileBrowserDlg::SetListCtrlOfTreeItem(", 0), 0u);
    EXPECT_EQ(lines[0].back(), u')');
    // The second line carries the HTTP status and the provider's message.
    EXPECT_EQ(lines[1], u" - code=409, message=" + std::u16string(text.begin(), text.end()));
    EXPECT_FALSE(text.empty());

    // An unresolved root whose top-level listing fails: its own function's lines, nothing listed.
    auto fresh = Model();
    // A new model's root has no id yet, so the failing listing is the one that resolves it, and
    // the log names GetRootTreeItemMetadata instead.
    fresh->LoadRootTreeItems();
    fresh->SelectNode(fresh->Roots()[0].get());
    EXPECT_TRUE(fresh->Rows().empty());
    EXPECT_TRUE(fresh->Roots()[0]->data->item.id.empty());
    EXPECT_EQ(LinesOf(u"CCloudFileBrowserDlg::GetRootTreeItemMetadata").size(), 2u);
}

TEST_F(CloudBrowserTest, ListingShowsWhatTheRulesAllowDecodedAndSorted)
{
    // The rules cover four cases. Attribute 0 hides hidden, and level 9 is above the user's 5,
    // which hides tooHigh. The /box/Other rule differs in case from /Box/Other, so it does not
    // apply, and Other keeps the box's rights.
    profile_->subFolderRules = {{1, L"/Box/hidden", 0}, {9, L"/Box/tooHigh", 3}, {2, L"/Box/ro", 1},
                                {1, L"/box/Other", 0}, {1, L"/Box/sub/deep", 0}};
    // Only the exact names ~mount.status and ~Tarvel_MetaData are left out; ~MOUNT.status differs
    // in case and is listed.
    StartCloud({File("/Box/~mount.status"), File("/Box/~Tarvel_MetaData"), File("/Box/~MOUNT.status"),
                File("/Box/b.txt.QUORV", 1025), File("/Box/A.doc", 0), Folder("/Box/z.QUORV"),
                Folder("/Box/hidden"), Folder("/Box/tooHigh"), Folder("/Box/ro"), Folder("/Box/Other"),
                Folder("/Box/sub"), Folder("/Box/sub/deep"), File("/Box/c", 1024)});
    AddBox("Box", "d", 1, 3);
    AddToken("d", 1, kDropboxToken);
    auto m = Model();
    m->LoadRootTreeItems();
    CloudTreeNode* root = m->Roots()[0].get();
    m->SelectNode(root);
    // Folders come before files. The .QUORV suffix is stripped from the file b.txt but kept on the
    // folder z.QUORV.
    EXPECT_EQ(RowTexts(*m), (std::vector<std::wstring>{L"Other", L"ro", L"sub", L"z.QUORV", L"A.doc", L"b.txt", L"c",
                                                       L"~MOUNT.status"}));
    std::vector<std::wstring> sizes;
    for (const auto& r : m->Rows()) sizes.push_back(r.sizeText);
    // Folders show no size. 1024 bytes stays in bytes and 1025 becomes 1.00 KB, so KB starts only
    // above 1024.
    EXPECT_EQ(sizes, (std::vector<std::wstring>{L"", L"", L"", L"", L"0 B", L"1.00 KB", L"1024 B", L"3 B"}));
    EXPECT_EQ(m->Rows()[0].image, 0);
    EXPECT_EQ(m->Rows()[4].image, 1);

    // Folders join the tree once per id, with the rule's or the parent's rights.
    m->OnBnClickedRefresh();
    // After two listings there are still four folders, because a second listing adds no node for
    // an id already in the tree.
    ASSERT_EQ(root->children.size(), 4u);
    std::map<std::wstring, std::pair<int, int>> rights;
    for (const auto& c : root->children) rights[c->text] = {c->data->level, c->data->attribute};
    // ro takes its rule's level 2 and attribute 1, while Other and sub inherit the box's 1 and 3.
    EXPECT_EQ(rights[L"ro"], std::make_pair(2, 1));
    EXPECT_EQ(rights[L"Other"], std::make_pair(1, 3));
    EXPECT_EQ(rights[L"sub"], std::make_pair(1, 3));

    // Selecting a sub-folder: the rule on its exact path hides "deep"; images 2, then back to 1.
    CloudTreeNode* sub = nullptr;
    CloudTreeNode* ro = nullptr;
    for (const auto& c : root->children) {
        if (c->text == L"sub") sub = c.get();
        if (c->text == L"ro") ro = c.get();
    }
    // sub's only child, deep, is hidden by a rule on its exact path, so sub lists nothing; the
    // selected node shows image 2.
    m->SelectNode(sub);
    EXPECT_TRUE(m->Rows().empty());
    EXPECT_EQ(sub->image, 2);
    m->SelectNode(ro);
    EXPECT_EQ(sub->image, 1);
    EXPECT_EQ(ro->image, 2);
    // Going up selects the parent, gives ro back image 1, and leaves root expanded with image 0.
    m->OnBnClickedGoUp();
    EXPECT_EQ(m->Selected(), root);
    EXPECT_EQ(ro->image, 1);
    EXPECT_EQ(root->image, 0);
    EXPECT_TRUE(root->expanded);
    std::wstring path;
    // Passing false builds the path from shown names: the box name, then the folder name.
    m->GetTreeItemPath(ro, path, false);
    EXPECT_EQ(path, L"/Box/ro");
}

TEST_F(CloudBrowserTest, EncryptedNamesAreShownDecodedOrNotAtAll)
{
    const auto& key = profile_->nameKey;
    auto narrow = [](const std::wstring& w) { return std::string(w.begin(), w.end()); };
    // The encrypted box's folder on the cloud is the encrypted form of Secret.
    const std::string dir = "/" + narrow(EncryptedName("Secret", key));
    // Rules match on decoded paths: the rule written with encrypted names hides nothing, while
    // /Secret/hidden hides hidden.
    profile_->subFolderRules = {{1, L"/" + EncryptedName("Secret", key) + L"/gone", 0}, {1, L"/Secret/hidden", 0}};
    StartCloud({File(dir + "/" + narrow(EncryptedName("r\xc3\xa9port.pdf.QUORV", key)), 2048),
                File(dir + "/not*base64@TV"),
                File(dir + "/plain.txt"), Folder(dir + "/" + narrow(EncryptedName("hidden", key))),
                Folder(dir + "/" + narrow(EncryptedName("gone", key))), Folder(dir + "/notEncrypted")});
    AddBox("Secret", "d", 1, 3, true);
    // The box name is stored encrypted, yet the root is shown and found by its decoded name.
    profile_->strongBox[0].name = narrow(EncryptedName("Secret", key));
    AddToken("d", 1, kDropboxToken);
    auto m = Model();
    m->LoadRootTreeItems();
    m->SelectNode(m->Roots()[0].get());
    // Only names that decode are listed: plain.txt, notEncrypted and not*base64@TV drop out,
    // hidden falls to its rule, and the file also loses .QUORV.
    ASSERT_EQ(RowTexts(*m), (std::vector<std::wstring>{L"gone", L"r\u00e9port.pdf"}));
    // Of the listed entries, only gone is a folder, so it is the one child in the tree.
    ASSERT_EQ(m->Roots()[0]->children.size(), 1u);
    std::wstring path;
    m->GetTreeItemPath(m->Roots()[0]->children[0].get(), path, false);
    EXPECT_EQ(path, L"/Secret/gone");
    // Passing true gives the encrypted name of both the box and the folder.
    m->GetTreeItemPath(m->Roots()[0]->children[0].get(), path, true);
    EXPECT_EQ(path, L"/" + EncryptedName("Secret", key) + L"/" + EncryptedName("gone", key));
}

TEST(CloudBrowserNames, DecodeCloudNameAndSizes)
{
    std::array<unsigned char, 32> key{};
    for (int i = 0; i < 32; ++i) key[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 13 + 1);
    struct Case {
        bool decode, strip;
        std::wstring in;
        bool ok;
        std::wstring out;
    };
    const std::wstring enc = EncryptedName("a.txt.QUORV", key);
    std::wstring lower = enc;
    // Only the suffix's case changes, and it is still recognised.
    lower.replace(lower.size() - 3, 3, L"@tv");
    // In order, these cases show that the suffix matches ignoring case, that an empty result is
    // allowed, and that a bare QUORV without a dot is kept. They also show that strip=false keeps
    // the suffix, and that a lone @TV, a name with no suffix, or invalid Base64 all fail.
    const Case cases[] = {
        {false, true, L"a.txt.QUORV", true, L"a.txt"},
        {false, true, L"a.quorv", true, L"a"},
        {false, true, L".QUORV", true, L""},
        {false, true, L"QUORV", true, L"QUORV"},
        {false, false, L"a.QUORV", true, L"a.QUORV"},
        {true, false, enc, true, L"a.txt.QUORV"},
        {true, true, lower, true, L"a.txt"},
        {true, false, L"@TV", false, L"@TV"},
        {true, false, L"plain", false, L"plain"},
        {true, false, L"!!!!@TV", false, L"!!!!@TV"},
    };
    for (const auto& c : cases) {
        std::wstring name = c.in;
        // A failed decode leaves the name exactly as it came in.
        EXPECT_EQ(DecodeCloudName(c.decode, c.strip, name, key.data()), c.ok) << std::string(c.in.begin(), c.in.end());
        EXPECT_EQ(name, c.out);
    }
    // Units step up only above 1024 of the smaller unit: 1048576 is still 1024.00 KB and 1048577
    // is 1.00 MB. A negative size stays in bytes, and 5 GiB plus 5000000 bytes rounds to 5.00 GB.
    const std::pair<std::int64_t, const wchar_t*> sizes[] = {
        {0, L"0 B"}, {1024, L"1024 B"}, {1025, L"1.00 KB"}, {1048576, L"1024.00 KB"}, {1048577, L"1.00 MB"},
        {1073741825, L"1.00 GB"}, {-5, L"-5 B"}, {5368709120 + 5000000, L"5.00 GB"}};
    for (auto [size, text] : sizes) EXPECT_EQ(CloudSizeText(size), text) << size;
    // Empty names, "." and "..", and anything holding a slash are refused, whereas three dots is
    // an ordinary name.
    for (const wchar_t* bad : {L"", L".", L"..", L"a/b", L"/"}) EXPECT_FALSE(IsLocalFileName(bad)) << bad;
    EXPECT_TRUE(IsLocalFileName(std::wstring(L"...")));
    // The length-3 constructor keeps the embedded NUL, and such a name is refused.
    EXPECT_FALSE(IsLocalFileName(std::wstring(L"a\0b", 3)));
}

TEST_F(CloudBrowserTest, RowsAreBlueWhileTheCacheHoldsTheirFile)
{
    const auto& key = profile_->nameKey;
    auto narrow = [](const std::wstring& w) { return std::string(w.begin(), w.end()); };
    StartCloud({File("/Box/a.txt"), File("/Box/b.txt"), Folder("/Box/a.dir"),
                File("/Enc/" + narrow(EncryptedName("e.txt.QUORV", key))),
                File("/Enc/" + narrow(EncryptedName("sub/f", key))), File("/Enc/" + narrow(EncryptedName("..", key)))});
    AddBox("Box", "d");
    AddBox("Enc", "d", 1, 3, true);
    AddToken("d", 1, kDropboxToken);
    // The cache holds files a.txt, e.txt.QUORV and sub/f, and folders sub and a.dir.
    std::filesystem::create_directories(cache_ / "sub");
    std::filesystem::create_directories(cache_ / "a.dir");
    std::ofstream(cache_ / "a.txt") << "x";
    std::ofstream(cache_ / "e.txt.QUORV") << "x";
    std::ofstream(cache_ / "sub" / "f") << "x";
    auto m = Model();
    m->LoadRootTreeItems();
    m->SelectNode(m->Roots()[0].get());
    ASSERT_EQ(RowTexts(*m), (std::vector<std::wstring>{L"a.dir", L"a.txt", L"b.txt"}));
    // Only row 1, a.txt, is coloured. b.txt has no cached file, and the folder a.dir is not marked
    // even though the cache has an a.dir.
    EXPECT_EQ(m->RowColours(), (std::map<int, std::uint32_t>{{1, 0xff0000}}));
    std::filesystem::remove(cache_ / "a.txt");
    // Colours follow the cache at each listing, so once a.txt is removed the refresh clears its
    // colour.
    m->OnBnClickedRefresh();
    EXPECT_TRUE(m->RowColours().empty());

    // Encrypted box: the cache keeps the suffix; a decoded name holding "/" or ".." is never joined.
    m->SelectNode(m->Roots()[1].get());
    // Only e.txt is marked, because its cached file keeps the .QUORV suffix; sub/f is not marked
    // although cache/sub/f exists.
    ASSERT_EQ(RowTexts(*m), (std::vector<std::wstring>{L"..", L"e.txt", L"sub/f"}));
    EXPECT_EQ(m->RowColours(), (std::map<int, std::uint32_t>{{1, 0xff0000}}));
}

TEST_F(CloudBrowserTest, ContextMenuAndHandlersReachTheOperationsWithTheRightRow)
{
    StartCloud({Folder("/Box/f"), File("/Box/a.txt"), Folder("/Box/wo"), Folder("/Box/wo/f"), File("/Box/wo/a.txt"),
                File("/RO/a.txt")});
    // The rule gives wo attribute 2, which means write without read.
    profile_->subFolderRules = {{1, L"/Box/wo", 2}};
    AddBox("Box", "d", 1, 3);
    AddBox("RO", "d", 1, 1);
    AddToken("d", 1, kDropboxToken);
    ASSERT_TRUE(SetLastLoginTime(kAccount, 1111));
    auto m = Model();
    m->LoadRootTreeItems();
    m->SelectNode(m->Roots()[0].get());
    ASSERT_EQ(RowTexts(*m), (std::vector<std::wstring>{L"f", L"wo", L"a.txt"}));
    ASSERT_EQ(m->Roots()[0]->children.size(), 2u);
    // Children follow the listing order, so index 1 is the folder wo.
    CloudTreeNode* writeOnly = m->Roots()[0]->children[1].get();
    ASSERT_EQ(writeOnly->text, L"wo");

    // A double-click before any menu still reads the login time, and leaves contextRow alone.
    m->OnNMDblclkList(2);
    EXPECT_EQ(m->lastLoginTime, 1111);
    EXPECT_EQ(m->contextRow, -1);
    EXPECT_EQ(ops_.calls, (std::vector<RecordedOperation>{{"open", 2, {}}}));

    using E = std::vector<CloudMenuEntry>;
    // Menu entries are compared on id, text id and enabled state only.
    auto same = [](const E& a, const E& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].id != b[i].id || a[i].textId != b[i].textId || a[i].enabled != b[i].enabled) return false;
        return true;
    };
    // The folder row f gets one entry, and the file row a.txt gets a second.
    m->BuildListContextMenu(0);
    EXPECT_TRUE(same(m->Menu(), E{{1325, 508, true}}));
    m->BuildListContextMenu(2);
    EXPECT_TRUE(same(m->Menu(), E{{1325, 508, true}, {1327, 510, true}}));
    // With no row, the menu is empty and contextRow goes back to -1.
    m->BuildListContextMenu(-1);
    EXPECT_TRUE(m->Menu().empty());
    EXPECT_EQ(m->contextRow, -1);
    m->OnContextMenuCommand(kCloudCmdOpen);  // no row: nothing runs
    EXPECT_EQ(ops_.calls.size(), 1u);

    // A new login time is set before the menu is built, so the commands' readings can be checked
    // against it.
    ASSERT_TRUE(SetLastLoginTime(kAccount, 2222));
    m->BuildListContextMenu(2);
    ops_.calls.clear();
    struct View : ICloudBrowserView {
        bool AskFolderName(std::wstring& n) override { n = folder; return true; }
        bool AskOpenFile(std::wstring& p) override { p = L"/home/u/x.bin"; return fileOk; }
        void EditRowLabel(int row) override { edited = row; }
        void FocusList() override {}
        void ListChanged() override {}
        void TreeChanged() override {}
        std::wstring folder = L"New";
        bool fileOk = true;
        int edited = -1;
    } view;
    m->SetView(&view);
    // Each id from 1325 to 1330 runs once on contextRow 2, recording open, save and delete on row
    // 2, mkdir with the view's name and upload of the chosen file; one id only starts a label edit
    // on row 2.
    for (int id = 1325; id <= 1330; ++id) m->OnContextMenuCommand(id);
    view.folder.clear();
    view.fileOk = false;
    // With an empty folder name and a cancelled file choice, both commands record nothing.
    m->OnContextMenuCommand(kCloudCmdNewFolder);
    m->OnContextMenuCommand(kCloudCmdAddFile);
    EXPECT_EQ(m->lastLoginTime, 2222);
    EXPECT_EQ(view.edited, 2);
    EXPECT_EQ(ops_.calls, (std::vector<RecordedOperation>{{"open", 2, {}}, {"save", 2, {}}, {"delete", 2, {}},
                                                          {"mkdir", -1, L"New"}, {"upload", -1, L"/home/u/x.bin"}}));

    ops_.calls.clear();
    // Every end-edit returns 0, but only the first renames; a cancelled edit and row 7, beyond the
    // three rows, do nothing.
    EXPECT_EQ(m->OnLvnEndlabeleditList(2, L"b.txt"), 0);
    EXPECT_EQ(m->OnLvnEndlabeleditList(2, std::nullopt), 0);
    EXPECT_EQ(m->OnLvnEndlabeleditList(7, L"c"), 0);
    // A dropped file is uploaded, and the handler returns 1.
    EXPECT_EQ(m->OnListFileDropped(L"/tmp/dropped"), 1);
    EXPECT_EQ(ops_.calls, (std::vector<RecordedOperation>{{"rename", 2, L"b.txt"}, {"upload", -1, L"/tmp/dropped"}}));

    // A folder without the read bit: entries greyed, a dropped file still goes up.
    m->SelectNode(writeOnly);
    ASSERT_EQ(RowTexts(*m), (std::vector<std::wstring>{L"f", L"a.txt"}));
    EXPECT_EQ(writeOnly->data->attribute, 2);
    m->BuildListContextMenu(0);
    // Without the read bit, the same entries appear but disabled.
    EXPECT_TRUE(same(m->Menu(), E{{1325, 508, false}}));
    m->BuildListContextMenu(1);
    EXPECT_TRUE(same(m->Menu(), E{{1325, 508, false}, {1327, 510, false}}));
    ops_.calls.clear();
    EXPECT_EQ(m->OnListFileDropped(L"/tmp/dropped"), 1);
    EXPECT_EQ(ops_.calls.size(), 1u);

    // A box without the write bit: a dropped file does nothing.
    m->SelectNode(m->Roots()[1].get());
    ops_.calls.clear();
    EXPECT_EQ(m->OnListFileDropped(L"/tmp/dropped"), 1);
    EXPECT_TRUE(ops_.calls.empty());
}

namespace {

// Runs each job on a thread of its own and, while it runs, lets the test act as the busy window's
// modal loop would.
class ThreadRunner : public CloudJobRunner {
public:
    std::function<void(CloudWorkJob&)> whileRunning;
    void RunJob(CloudWorkJob& job) override
    {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            job.Run();
            done = true;
        });
        // whileRunning runs on the test thread while the job runs on the worker. The join then
        // waits for the job, so RunJob returns only after Run has.
        if (whileRunning) whileRunning(job);
        worker.join();
    }
};

} // namespace

TEST_F(CloudBrowserTest, ASignOutDuringAStalledListingEndsTheBrowserOnlyAfterItReturned)
{
    StartCloud({File("/Box/a.txt")});
    AddBox("Box", "d");
    AddToken("d", 1, kDropboxToken);
    ThreadRunner runner;
    auto m = Model(&runner);
    m->LoadRootTreeItems();
    m->SelectNode(m->Roots()[0].get());  // resolves the root and lists it
    ASSERT_EQ(m->Rows().size(), 1u);

    fake::FakeCloudFailure stall;
    stall.role = fake::CloudRole::DropboxApi;
    stall.path = "/2/files/list_folder";
    stall.action = fake::FakeCloudFailure::Action::Stall;
    stall.stallMs = 120000;
    server_->AddFailure(stall);
    // The request log is cleared so the wait below sees only the refresh's request.
    server_->ClearRequests();

    bool destroyed = false;
    bool destroyedWhileRunning = false;
    // A weak pointer shows when the last owner of the profile has let go.
    std::weak_ptr<const UserProfile> held = profile_;
    runner.whileRunning = [&](CloudWorkJob&) {
        // Wait for the request to reach the fake, then sign out as the session would.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // This polls every 10 ms, for up to 30 s, until the stalled request reaches the fake.
        while (server_->Requests().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        profile_.reset();  // the session drops its profile at once
        // Close is requested while the job is still running, so the callback must wait for it.
        m->RequestClose([&] {
            // The callback records whether the model was still busy when it ran.
            destroyedWhileRunning = m->Busy();
            destroyed = true;
            m.reset();
        });
        EXPECT_FALSE(destroyed);
        EXPECT_FALSE(held.expired());  // the command still holds its snapshot
    };
    const auto start = std::chrono::steady_clock::now();
    // Once refresh returns, the deferred close must have run, destroyed the model, and released
    // the profile snapshot.
    m->OnBnClickedRefresh();
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(destroyedWhileRunning);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(held.expired());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));  // not the stall's 120 s
    // The abandoned listing writes no error lines.
    EXPECT_TRUE(LinesOf(u"CCloudFileBrowserDlg::").empty());
}

TEST_F(CloudBrowserTest, AClosedBrowserStartsNoFurtherCall)
{
    StartCloud({File("/Box/a.txt")});
    AddBox("Box", "d");
    AddToken("d", 1, kDropboxToken);
    auto m = Model();
    m->LoadRootTreeItems();
    int destroyed = 0;
    // With nothing running, the close callback runs at once.
    m->RequestClose([&] { ++destroyed; });
    EXPECT_EQ(destroyed, 1);
    server_->ClearRequests();
    // After close, selecting and double-clicking send no request and reach no operation.
    m->SelectNode(m->Roots()[0].get());
    m->OnNMDblclkList(0);
    EXPECT_TRUE(server_->Requests().empty());
    EXPECT_TRUE(ops_.calls.empty());
}
