// The layer's demo dialog: Chinese labels and every control kind, shown in a
// real window and written as PNG files with a manifest of their sizes.
//   kv_ui_demo OUT_DIR            writes OUT_DIR/*.png and OUT_DIR/manifest.txt
//   kv_ui_demo --check OUT_DIR    checks each PNG: the window's size, not blank
#include <QApplication>
#include <QImage>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/ui/kvui.h"
#include "platform/ui/kvui_seam.h"

namespace {

using kvui::control_kind;
using kvui::dialog_item;

// Template ids of the demo dialog and the about box; demo_dialog tells them apart by these values.
const UINT k_demo = 100, k_small = 101;

void register_demo() {
    kvui::dialog_template t;
    t.id = k_demo;
    t.caption = "窗口层演示 - 所有控件";
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME;
    t.cx = 330;
    t.cy = 230;
    // Static labels use -1 because nothing looks them up. The spin follows edit 1002, so
    // UDS_AUTOBUDDY takes that edit as its buddy.
    t.items = {
        dialog_item(control_kind::group_box, -1, "测试方案", 0, 7, 7, 316, 190),
        dialog_item(control_kind::static_text, -1, "方案基本信息", 0, 20, 22, 49, 8),
        dialog_item(control_kind::etched_line, -1, "", SS_ETCHEDHORZ, 72, 26, 240, 2),
        dialog_item(control_kind::static_text, -1, "方案名称：", 0, 20, 37, 49, 8),
        dialog_item(control_kind::edit, 1000, "中文方案名称", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 72, 35, 120, 14),
        dialog_item(control_kind::static_text, -1, "网络地址：", 0, 20, 57, 49, 8),
        dialog_item(control_kind::ip_address, 1001, "127.0.0.1", WS_TABSTOP, 72, 55, 89, 15),
        dialog_item(control_kind::static_text, -1, "端口号：", 0, 170, 57, 40, 8),
        // The place of the numeric edit control, once it exists; a plain
        // edit meanwhile.
        dialog_item(control_kind::edit, 1002, "80", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 212, 55, 60, 14),
        dialog_item(control_kind::spin, 1003, "",
                    UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_AUTOBUDDY | UDS_ARROWKEYS, 262, 55, 10, 14),
        dialog_item(control_kind::static_text, -1, "网络协议：", 0, 20, 77, 49, 8),
        dialog_item(control_kind::combo_box, 1004, "", CBS_DROPDOWNLIST | WS_TABSTOP, 72, 75, 89, 60),
        dialog_item(control_kind::static_text, -1, "数据文件：", 0, 170, 77, 40, 8),
        dialog_item(control_kind::edit_browse, 1005, "/tmp/数据.bin", WS_BORDER | WS_TABSTOP, 212, 75, 100, 14),
        dialog_item(control_kind::list_view, 1006, "",
                    LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 20, 97, 292, 92),
        dialog_item(control_kind::link, 1007, "当前已经是最新版本，点击重新检测新版本！", WS_TABSTOP, 7, 207, 160, 14)
            .with_tooltip("点击打开我们的网站！"),
        dialog_item(control_kind::menu_button, 1008, "测试方案管理", WS_TABSTOP, 190, 207, 70, 14),
        dialog_item(control_kind::push_button, IDCANCEL, "退出", WS_TABSTOP, 266, 207, 57, 14),
    };
    kvui::add_dialog(t);

    kvui::dialog_template s;
    s.id = k_small;
    s.caption = "关于";
    s.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    s.cx = 200;
    s.cy = 70;
    // The about box's label holds a line break, and SS_NOPREFIX keeps '&' from being read as a
    // mnemonic.
    s.items = {
        dialog_item(control_kind::icon, -1, "", SS_ICON, 10, 10, 21, 20),
        dialog_item(control_kind::static_text, -1, "网络自动化及性能测试\n第二行文字", SS_NOPREFIX, 40, 10, 150, 20),
        dialog_item(control_kind::push_button, IDOK, "关闭", BS_DEFPUSHBUTTON | WS_TABSTOP, 140, 50, 50, 14),
    };
    kvui::add_dialog(s);
}

// One class for both templates; only the k_demo dialog binds and fills controls.
class demo_dialog : public CDialogEx {
public:
    explicit demo_dialog(UINT id) : CDialogEx(id) {}
    CListCtrl m_list;
    CComboBox m_combo;
    CMFCEditBrowseCtrl m_browse;
    CSpinButtonCtrl m_spin;

protected:
    void DoDataExchange(CDataExchange* pDX) override {
        // m_nIDHelp holds the template id given to CDialogEx. The about box has none of ids 1003
        // to 1006, so it binds nothing.
        if (m_nIDHelp != k_demo) return;
        DDX_Control(pDX, 1006, m_list);
        DDX_Control(pDX, 1004, m_combo);
        DDX_Control(pDX, 1005, m_browse);
        DDX_Control(pDX, 1003, m_spin);
    }
    BOOL OnInitDialog() override {
        CDialogEx::OnInitDialog();
        if (m_nIDHelp != k_demo) return TRUE;
        m_combo.AddString("TCP");
        m_combo.SetCurSel(0);
        // The spin range runs from 1 to 65535 for the port edit it is paired with.
        m_spin.SetRange32(1, 65535);
        m_browse.EnableFileBrowseButton();
        m_list.SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
        m_list.InsertColumn(0, "序号", LVCFMT_LEFT, 40);
        m_list.InsertColumn(1, "流程名称", LVCFMT_LEFT, 150);
        m_list.InsertColumn(2, "流程行为", LVCFMT_LEFT, 80);
        m_list.InsertColumn(3, "流程内容", LVCFMT_LEFT, 150);
        const char* rows[][3] = {{"登录", "发送数据", "128 字节"},
                                 {"应答", "接收数据", "固定 64 字节"},
                                 {"结束", "关闭连接", ""}};
        for (int i = 0; i < 3; ++i) {
            // Column 0 holds the row number, 1 to 3, and columns 1 to 3 come from rows.
            m_list.InsertItem(i, std::to_string(i + 1).c_str());
            for (int c = 0; c < 3; ++c) m_list.SetItemText(i, c + 1, rows[i][c]);
        }
        // Selects the second row, so the screenshot shows a highlighted row.
        m_list.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
        return TRUE;
    }
};

// Opens each dialog in turn, waits, writes its PNG and appends a manifest line, then closes it. An
// open failure returns 1 at once; a failed grab is counted but still gets a manifest line.
int shoot(const std::string& dir) {
    register_demo();
    std::ofstream manifest(dir + "/manifest.txt");
    int failures = 0;
    for (UINT id : {k_demo, k_small}) {
        demo_dialog dlg(id);
        if (!kvui::seam::open_dialog(dlg)) return 1;
        // Wait for the window to be on the screen and painted.
        kvui::seam::pump_until([] { return false; }, 500);
        RECT r;
        dlg.GetClientRect(&r);
        const std::string name = id == k_demo ? "demo_dialog.png" : "about_box.png";
        if (!kvui::seam::grab_png(dlg, dir + "/" + name)) {
            std::fprintf(stderr, "cannot write %s\n", name.c_str());
            ++failures;
        }
        // Records the client size, which check() compares with the image size.
        manifest << name << ' ' << r.right << ' ' << r.bottom << '\n';
        kvui::seam::close_dialog(dlg);
    }
    return failures ? 1 : 0;
}

int check(const std::string& dir) {
    std::ifstream manifest(dir + "/manifest.txt");
    std::string name;
    int w = 0, h = 0, files = 0, failures = 0;
    // Reads "name width height" triples until one fails to parse.
    while (manifest >> name >> w >> h) {
        ++files;
        QImage img(QString::fromStdString(dir + "/" + name));
        if (img.isNull()) {
            std::printf("%s: not a readable PNG\n", name.c_str());
            ++failures;
            continue;
        }
        const qreal dpr = img.devicePixelRatio();
        // Sizes scale by the image's device pixel ratio. A 600x400 window at ratio 2 must give a
        // 1200x800 image.
        if (img.width() != static_cast<int>(w * dpr) || img.height() != static_cast<int>(h * dpr)) {
            std::printf("%s: %dx%d, the window is %dx%d\n", name.c_str(), img.width(), img.height(), w, h);
            ++failures;
        }
        // Not blank: some pixels differ from the most common colour.
        std::map<QRgb, long> colours;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) ++colours[img.pixel(x, y)];
        long most = 0;
        for (const auto& c : colours) most = std::max(most, c.second);
        const long total = static_cast<long>(img.width()) * img.height();
        // Needs at least 8 colours and at least 1 % of pixels that differ from the most common
        // colour. For example, a 100x100 image needs 100 differing pixels.
        if (colours.size() < 8 || total - most < total / 100) {
            std::printf("%s: blank (%zu colours)\n", name.c_str(), colours.size());
            ++failures;
        } else {
            std::printf("%s: %dx%d, %zu colours\n", name.c_str(), img.width(), img.height(), colours.size());
        }
    }
    // An empty or missing manifest counts as a failure, not a pass.
    if (files == 0) {
        std::printf("no screenshots in %s\n", dir.c_str());
        return 1;
    }
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--check") {
        // Checking needs only image loading, so it uses QCoreApplication with no windows.
        QCoreApplication app(argc, argv);
        return check(argv[2]);
    }
    // Exit code 2 marks bad arguments; 1 marks failed screenshots or checks.
    if (argc != 2) {
        std::fprintf(stderr, "usage: kv_ui_demo OUT_DIR | --check OUT_DIR\n");
        return 2;
    }
    QApplication app(argc, argv);
    const int r = shoot(argv[1]);
    // Windows are destroyed before app goes out of scope.
    kvui::seam::destroy_all_windows();
    return r;
}
