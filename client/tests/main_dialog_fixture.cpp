/*
 * Bootstraps the engine the way client start-up does and opens the main dialog outside a modal
 * loop for tests. SetUp clears engine state and the logger, sets the concurrency settings,
 * initialises the environment, registers both services with no ports, and starts a loopback update
 * host. open installs shared manual clocks, then waits for the version check to end. TearDown
 * closes the dialog before resetting the engine and stopping the host.
 */
#include "client/tests/main_dialog_fixture.h"

#include <string>

#include "client/kelvadorin.client.h"
#include "client/resource.h"
#include "util/tests/engine_state.h"
#include "util/util_env.h"
#include "util/util_netsrv.h"
#include "vekdbglog/vekdbglog.h"
#include "vekutil/vekutil.h"

namespace kvclienttest {

namespace seam = kvui::seam;
using vekcppbase::vekdbglog;
using vekcppbase::vekutil;

const char* const k_version = "1.2.3.4";

namespace {
const char* const k_checking = "检测是否存在新版本，请稍候...";
const int k_deadline_ms = 60000;  // a bound for a hang, never a speed limit
}  // namespace

void main_dialog_test::SetUp() {
    kvtesting::ui_test::SetUp();
    kvclient_register_resources();
    kvtesting::reset_engine_state();
    vekdbglog::release();
    vekdbglog::instance()->m_path = m_dir.file("client.log");

    vekutil::set_env("app.maximum.concurrency", 100);
    vekutil::set_env("app.maximum.concurrency.digits", 3);
    ASSERT_EQ(kelvadorin::util_env::init("kelvadorin.client", kelvadorin::util_netsrv::instance()), 0);
    // Cleared after util_env::init has run, so no scramble setting left by init stays in force.
    vekdbglog::m_scramble = false;
    // No listener: the client's sessions go where their plan says.
    kelvadorin::util_netsrv::instance()->register_ports(g_tcp_service_id, {});
    kelvadorin::util_netsrv::instance()->register_ports(g_http_service_id, {});
    vekutil::set_env("app.current.version", std::string(k_version));

    kvtesting::http_reply reply;
    // The reply names k_version itself, the version set just above, so the check finds the running
    // client current.
    reply.body = std::string(k_version) + ",http://127.0.0.1/download/kelvadorin.client.tar.gz";
    m_update_host.reset(new kvtesting::http_server(kvtesting::http_server::normal, reply));
    vekutil::set_env("app.update.host", "127.0.0.1:" + std::to_string(m_update_host->port()));
}

void main_dialog_test::TearDown() {
    close();
    kvtesting::reset_engine_state();
    m_update_host.reset();
    vekdbglog::release();
    vekdbglog::instance()->m_path.clear();
    vekdbglog::m_enabled = false;
    kvtesting::ui_test::TearDown();
}

bool main_dialog_test::open() {
    m_dlg.reset(new main_dialog);
    // The lambdas capture a copy of the shared pointer rather than this, so the clocks stay alive
    // while the dialog's clock functions do.
    std::shared_ptr<manual_clocks> clocks = m_clocks;
    dialog_clocks c;
    c.calendar_s = [clocks] { return clocks->calendar_s; };
    c.steady_ms = [clocks] { return clocks->steady_ms; };
    m_dlg->set_clocks(c);
    if (!seam::open_dialog(*m_dlg)) return false;
    return wait_version_check();
}

void main_dialog_test::close() {
    if (!m_dlg) return;
    seam::close_dialog(*m_dlg);
    m_dlg.reset();
}

CWnd& main_dialog_test::ctl(int id) {
    CWnd* w = m_dlg ? m_dlg->GetDlgItem(id) : nullptr;
    // A missing control fails the test but returns a static placeholder, so callers still get a
    // reference to use.
    if (!w) {
        ADD_FAILURE() << "no control " << id;
        static CWnd none;
        return none;
    }
    return *w;
}

std::string main_dialog_test::text(int id) { return seam::text(ctl(id)); }

bool main_dialog_test::wait_version_check() {
    // Each pump re-reads the version link; a hang ends at the 60-second deadline with false.
    return seam::pump_until([this] { return text(IDC_LINK_VERSION) != k_checking; }, k_deadline_ms);
}

}  // namespace kvclienttest
