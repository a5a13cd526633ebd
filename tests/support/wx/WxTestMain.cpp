// The main function of window tests: a private X server, a running wxApp, then the tests on the
// main thread (the toolkit's thread). Listing the tests needs neither.

#include "tests/support/XvfbDisplay.h"

#include <wx/app.h>
#include <wx/init.h>

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

    tarvel::test::XvfbDisplay display;
    if (!display.ok()) {
        std::fprintf(stderr, "no X server could be started\n");
        return 1;
    }
    wxApp::SetInstance(new wxApp());
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv)) {
        std::fprintf(stderr, "the toolkit did not start\n");
        return 1;
    }
    int result = RUN_ALL_TESTS();
    wxEntryCleanup();
    return result;
}

// fontconfig keeps its caches for the life of the process; under the leak checker they are not
// the program's leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
