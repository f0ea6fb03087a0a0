// Screenshots of the client's dialogs in a real window, added to the window
// layer's demo screenshots (scripts/screenshots.sh): each PNG goes to OUT_DIR
// and is appended to OUT_DIR/manifest.txt with its window's size, which
// `kv_ui_demo --check OUT_DIR` then checks.
//   kv_client_shots OUT_DIR
#include <QApplication>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "client/DlgDataFlow.h"
#include "platform/ui/kvui_seam.h"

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
    const int failures = step_editor(dir, manifest);
    kvui::seam::destroy_all_windows();
    return failures ? 1 : 0;
}
