// Screenshots of the client's dialogs in a real window, added to the window
// layer's demo screenshots (scripts/screenshots.sh): each PNG goes to OUT_DIR
// and is appended to OUT_DIR/manifest.txt with its window's size, which
// `kv_ui_demo --check OUT_DIR` then checks.
//   kv_client_shots OUT_DIR
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "client/DlgDataFlow.h"
#include "client/kelvadorin.client.h"
#include "client/kelvadorin.clientDlg.h"
#include "platform/ui/kvui_seam.h"
#include "testing/kvhttpfixture.h"
#include "testing/kvnetfixtures.h"
#include "util/util_env.h"
#include "util/util_netsrv.h"
#include "util/util_test_project.h"
#include "vekdbglog/vekdbglog.h"
#include "vekutil/vekutil.h"

// After the engine's headers: Qt's keyword macros ("slots", "signals")
// would rewrite names in them.
#include <QApplication>

namespace {

kelvadorin::dataflow_item step(const char* name, int action) {
    kelvadorin::dataflow_item it;
    it.name = name;
    it.action = action;
    return it;
}

// The step editor in each action's state, over a plan with a send and a
// receive step to jump to.
int step_editor(const std::string& dir, std::ofstream& manifest) {
    const struct {
        int action;
        const char* file;
    } shots[] = {
        {kelvadorin::action_send, "step_editor_send.png"},
        {kelvadorin::action_receive, "step_editor_receive.png"},
        {kelvadorin::action_close, "step_editor_close.png"},
        {kelvadorin::action_jump, "step_editor_jump.png"},
    };
    const std::vector<kelvadorin::dataflow_item> plan = {step("登录请求", kelvadorin::action_send),
                                                         step("登录应答", kelvadorin::action_receive)};
    int failures = 0;
    for (const auto& shot : shots) {
        CDlgDataFlow dlg;
        dlg.SetDataflowList(plan);
        if (!kvui::seam::open_dialog(dlg)) return 1;
        CWnd* action = dlg.GetDlgItem(IDC_CMB_ACTION);
        if (shot.action != kelvadorin::action_send && action) kvui::seam::choose_combo(*action, shot.action);
        if (CWnd* name = dlg.GetDlgItem(IDC_EDT_NAME)) name->SetWindowText("心跳检测");
        // Wait for the window to be on the screen and painted.
        kvui::seam::pump_until([] { return false; }, 500);
        RECT r;
        dlg.GetClientRect(&r);
        if (!kvui::seam::grab_png(dlg, dir + "/" + shot.file)) {
            std::fprintf(stderr, "cannot write %s\n", shot.file);
            ++failures;
        }
        manifest << shot.file << ' ' << r.right << ' ' << r.bottom << '\n';
        kvui::seam::close_dialog(dlg);
    }
    return failures;
}

namespace seam = kvui::seam;

// Grabs a window into dir/file and notes it in the manifest; 0 or 1.
int shoot(CWnd& wnd, const std::string& dir, const char* file, std::ofstream& manifest) {
    // Wait for the window to be on the screen and painted.
    seam::pump_until([] { return false; }, 500);
    RECT r;
    wnd.GetClientRect(&r);
    manifest << file << ' ' << r.right << ' ' << r.bottom << '\n';
    if (seam::grab_png(wnd, dir + "/" + file)) return 0;
    std::fprintf(stderr, "cannot write %s\n", file);
    return 1;
}

// A plan of four steps against a local echo server: log in, read the
// answer, repeat once, close. The send waits a second, so sessions stay live
// long enough to be seen and the first ones end within the screenshot's run.
kelvadorin::test_project four_step_plan(uint16_t port) {
    kelvadorin::test_project pj;
    pj.basic.name = "登录与心跳测试";
    pj.basic.ctime = "2026-12-01 09:30:00";
    pj.basic.mtime = "2026-12-12 18:05:41";
    pj.service.ipaddr = "127.0.0.1";
    pj.service.port = port;
    pj.option.protocol = kelvadorin::protocol_tcp;
    pj.option.concurrent = 20;
    pj.option.tmode = kelvadorin::tmode_fixed_time;
    pj.option.tvalue = 1;
    kelvadorin::dataflow_item send = step("登录请求", kelvadorin::action_send);
    send.send_len = 512;
    send.wtime = 1;
    kelvadorin::dataflow_item recv = step("登录应答", kelvadorin::action_receive);
    recv.recv_len = 512;
    kelvadorin::dataflow_item jump = step("心跳循环", kelvadorin::action_jump);
    jump.jump_action_name = "登录请求";
    jump.jump_action_count = 1;
    pj.dataflow = {send, recv, jump, step("断开连接", kelvadorin::action_close)};
    return pj;
}

// The main dialog fresh, with a plan of four steps, and during a run of that
// plan; then the about box. The engine starts as the client's start-up
// starts it, with the update host and the target on this machine.
int main_dialog(const std::string& dir, std::ofstream& manifest) {
    using vekcppbase::vekutil;
    vekutil::set_env("app.maximum.concurrency", 100);
    vekutil::set_env("app.maximum.concurrency.digits", 3);
    if (kelvadorin::util_env::init("kelvadorin.client", kelvadorin::util_netsrv::instance()) != 0) return 1;
    vekcppbase::vekdbglog::m_enabled = false;
    kelvadorin::util_netsrv::instance()->register_ports(g_tcp_service_id, {});
    kelvadorin::util_netsrv::instance()->register_ports(g_http_service_id, {});
    const std::string version = "1.0.0.1";
    vekutil::set_env("app.current.version", version);
    kvtesting::http_reply reply;
    reply.body = version + ",http://www.kelvadorin.invalid/download/kelvadorin.client.tar.gz";
    kvtesting::http_server update_host(kvtesting::http_server::normal, reply);
    vekutil::set_env("app.update.host", "127.0.0.1:" + std::to_string(update_host.port()));
    kvtesting::echo_server echo;

    char folder[] = "/tmp/kv_client_shots_XXXXXX";
    if (!mkdtemp(folder)) return 1;
    const std::string plan_path = std::string(folder) + "/login.kvmx";
    if (kelvadorin::util_test_project::save(plan_path, four_step_plan(echo.port())) != 0) return 1;

    int failures = 0;
    seam::begin_script([&](const std::string& what) {
        std::fprintf(stderr, "kv_client_shots: %s\n", what.c_str());
        ++failures;
    });
    CkelvadorinclientDlg dlg;
    if (!seam::open_dialog(dlg)) return 1;
    CWnd* link = dlg.GetDlgItem(IDC_LINK_VERSION);
    seam::pump_until([&] { return link && seam::text(*link) != "检测是否存在新版本，请稍候..."; }, 10000);
    failures += shoot(dlg, dir, "main_fresh.png", manifest);

    CWnd* menu = dlg.GetDlgItem(IDC_BTN_TESTPJ);
    seam::answer_file_dialog(plan_path);
    seam::choose_menu_command(ID_TESTPJ_OPEN);
    if (menu) seam::click(*menu);
    failures += shoot(dlg, dir, "main_plan.png", manifest);

    seam::choose_menu_command(ID_TESTPJ_RUN);
    if (menu) seam::click(*menu);
    // Until the first sessions have ended and a refresh has shown them (row
    // 11 counts completed sessions), so the statistics have moved.
    CWnd* log = dlg.GetDlgItem(IDC_LST_TESTLOG);
    seam::pump_until([&] { return log && seam::list_cell(*log, 10, 2) != "0"; }, 10000);
    failures += shoot(dlg, dir, "main_running.png", manifest);
    seam::choose_menu_command(ID_TESTPJ_STOP);
    if (menu) seam::click(*menu);

    CAboutDlg about;
    if (seam::open_dialog(about, &dlg)) {
        failures += shoot(about, dir, "about.png", manifest);
        seam::close_dialog(about);
    } else {
        ++failures;
    }
    seam::close_dialog(dlg);
    seam::end_script();
    kelvadorin::util_netsrv::uninit();
    std::remove(plan_path.c_str());
    rmdir(folder);
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kv_client_shots OUT_DIR\n");
        return 2;
    }
    QApplication app(argc, argv);
    kvclient_register_resources();
    const std::string dir = argv[1];
    std::ofstream manifest(dir + "/manifest.txt", std::ios::app);
    int failures = step_editor(dir, manifest);
    failures += main_dialog(dir, manifest);
    kvui::seam::destroy_all_windows();
    return failures ? 1 : 0;
}
