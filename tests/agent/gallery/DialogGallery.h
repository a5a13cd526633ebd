#pragma once
// The agent's windows in each language and state, shown one at a time under the X server of the
// process, for whoever looks at them: tarvel-dialog-shots saves them as pictures for a person,
// the readability test measures their texts. A window is handed to the visitor while it is shown
// and painted; it goes away after the visit.

#include "tests/fakes/FakeCompanyServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCa.h"

#include <wx/gdicmn.h>
#include <wx/image.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class wxWindow;

namespace tarvel::test::gallery {

// The interface's languages as the pictures name them, by AppData().language.
inline constexpr const char* kLanguages[] = {"en", "zh-Hant", "zh-Hans"};

// Called with each window and its state's name ("signin-four"); false marks the visit failed.
using Visit = std::function<bool(wxWindow& window, const std::string& name)>;

// The window's client area with its children, as the X server shows it (area: all when empty).
wxImage Capture(wxWindow& window, wxRect area = {});

// What the windows need around them: a registry of their own, no service, a fake company server on
// loopback with a CA of its own. Made after the toolkit started; lives while windows are shown.
class Gallery {
public:
    Gallery();
    ~Gallery();
    Gallery(const Gallery&) = delete;
    Gallery& operator=(const Gallery&) = delete;

    // Every window in every state in the language (0 English, 1 and 2 Chinese); false when a window
    // could not be shown or a visit failed (the others are still shown).
    bool ShowAll(int language, const Visit& visit);

private:
    TempDir registry_{"gallery-registry"};
    ScopedEnv registryEnv_{"TARVEL_REGISTRY_DIR", registry_.path().string()};
    TempDir scratch_{"gallery"};
    ScopedEnv pipe_{"TARVEL_PIPE_PATH", (scratch_ / "no-service").string()};
    TestCa ca_{scratch_.path()};
    ScopedEnv caFile_{"TARVEL_CA_FILE", ca_.certFile().string()};
    std::unique_ptr<fake::FakeCompanyServer> server_;
};

} // namespace tarvel::test::gallery
