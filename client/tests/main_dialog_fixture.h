#pragma once
// The main dialog's test fixture: the engine bootstrapped as the client's
// start-up does it (no service listens; sessions go where the plan says),
// the settings the dialog reads, a loopback update host answering the
// version check, clocks the test moves by hand, and the dialog open outside
// a modal loop so that a test drives it through the window layer's seams.
#include <cstdint>
#include <memory>
#include <string>

#include "client/kelvadorin.clientDlg.h"
#include "testing/kvhttpfixture.h"
#include "testing/kvtesting.h"
#include "testing/kvuifixture.h"

namespace kvclienttest {

// The version the fixture's settings give the running client.
extern const char* const k_version;

// The dialog with its protected members open to the tests.
class main_dialog : public CkelvadorinclientDlg {
public:
    using CkelvadorinclientDlg::m_modified;
    using CkelvadorinclientDlg::m_project;
    using CkelvadorinclientDlg::m_project_path;
    using CkelvadorinclientDlg::m_test_log;
};

// Clocks that move only when the test moves them. Shared with the dialog's
// clock functions, which may outlive the fixture's references.
struct manual_clocks {
    uint32_t calendar_s = 1767225600;  // 2026-01-01 00:00:00 UTC
    int64_t steady_ms = 1000000;
    // Both clocks forward by seconds.
    void advance(uint32_t seconds) {
        calendar_s += seconds;
        steady_ms += static_cast<int64_t>(seconds) * 1000;
    }
};

class main_dialog_test : public kvtesting::ui_test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the dialog with the manual clocks and opens it (OnInitDialog
    // runs, the version check starts), then waits until the check has
    // ended. False when the dialog did not open.
    bool open();
    // Closes the dialog's window and destroys the object (both services
    // stop); nothing when none is open.
    void close();

    // A control of the open dialog.
    CWnd& ctl(int id);
    std::string text(int id);

    // Waits (pumping posted messages) until the version link no longer
    // shows the checking text; false at the deadline.
    bool wait_version_check();

    kvtesting::temp_dir m_dir;
    std::shared_ptr<manual_clocks> m_clocks = std::make_shared<manual_clocks>();
    // The update host; the settings point "app.update.host" at it.
    std::unique_ptr<kvtesting::http_server> m_update_host;
    std::unique_ptr<main_dialog> m_dlg;
};

}  // namespace kvclienttest
