// The main dialog's window, controls and plan editing, driven through the
// window layer's seams as an operator drives them: keys typed into the
// fields, the plan menu and the data-flow list's context menu, the step
// editor, the file dialogs and the message boxes.
#include "client/kelvadorin.clientDlg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client/kelvadorin.client.h"
#include "client/resource.h"
#include "client/tests/main_dialog_fixture.h"
#include "testing/kvlogreader.h"
#include "testing/kvtesting.h"
#include "util/tests/plan_equal.h"
#include "util/util_netsrv.h"
#include "vekdatetime/vekdatetime.h"
#include "vekutil/vekutil.h"

namespace {

namespace seam = kvui::seam;
using kelvadorin::dataflow_item;
using kelvadorin::test_project;
using kelvadorin::util_test_project;
using kvtesting::expect_same_plan;
using kvclienttest::main_dialog_test;
using vekcppbase::vekutil;

// Text of the failure box that follows a failed open or save; the file and save tests compare it
// with the last box shown.
const char* const k_unexpected = "执行当前操作遇到不可预知的错误，请联系我们进行处理，感谢您的支持！";
// Question asked before New or Open would drop unsaved edits; answering Cancel must leave the
// dialog exactly as it was.
const char* const k_discard_question = "当前的测试方案内容已经发生改变，您确认放弃保存吗？";
// File-type filter in MFC's pipe-separated form: description, pattern, then a double pipe ending
// the list; both the open and save dialogs must carry it unchanged.
const char* const k_filter = "Kelvadorin测试方案文件 (*.kvmx)|*.kvmx||";
// Box type of refusals and failures: a single OK button, so the test answers each such box with
// IDOK.
const UINT k_refusal = MB_OK | MB_ICONEXCLAMATION;
// Box type of questions: OK and Cancel with the second button, Cancel, as default, so Enter on the
// box keeps the plan or the step.
const UINT k_question = MB_OKCANCEL | MB_ICONEXCLAMATION | MB_DEFBUTTON2;

// Sets only the name and the action; every other field keeps dataflow_item's defaults, so callers
// fill the send, receive or jump fields afterwards.
dataflow_item step(const char* name, int action) {
    dataflow_item it;
    it.name = name;
    it.action = action;
    return it;
}

// A plan with a step of every action and fields away from the defaults.
test_project sample_plan() {
    test_project pj;
    pj.basic.name = "演示方案";
    pj.basic.ctime = "2025-12-31 08:00:00";
    pj.basic.mtime = "2025-12-31 09:30:00";
    pj.service.ipaddr = "192.168.1.20";
    pj.service.port = 8080;
    pj.option.protocol = kelvadorin::protocol_tcp;
    pj.option.concurrent = 50;
    pj.option.tmode = kelvadorin::tmode_fixed_count;
    pj.option.tvalue = 500;
    dataflow_item send = step("登录请求", kelvadorin::action_send);
    send.send_len = 1024;
    send.wtime = 120;
    dataflow_item recv = step("登录应答", kelvadorin::action_receive);
    recv.recv_mode = kelvadorin::recv_fixed;
    // 4294967296 is 2^32, one past the largest 32-bit value, so the list text and the saved file
    // must carry the length in 64 bits to show it whole.
    recv.recv_len = 4294967296ULL;
    dataflow_item jump = step("重复登录", kelvadorin::action_jump);
    // The jump names its target by step name, here the first step, and repeats it three times; the
    // row text later shows both.
    jump.jump_action_name = "登录请求";
    jump.jump_action_count = 3;
    // Order send, receive, jump, close; the row, move and delete tests address these steps by
    // index 0 to 3.
    pj.dataflow = {send, recv, jump, step("断开", kelvadorin::action_close)};
    return pj;
}

// Reads the four columns every data-flow row has: number, name, action and content, matching the
// four headings checked for a fresh dialog.
std::vector<std::string> row(CWnd& list, int r) {
    std::vector<std::string> cells;
    for (int c = 0; c < 4; ++c) cells.push_back(seam::list_cell(list, r, c));
    return cells;
}

// Separators are skipped since their id is not a command; returns nullptr when no command entry
// carries id.
const seam::menu_entry* entry(const std::vector<seam::menu_entry>& menu, UINT id) {
    for (const seam::menu_entry& e : menu)
        if (e.id == id && !e.separator) return &e;
    return nullptr;
}

// Each command of a menu with its expected enabled state.
void expect_menu_states(const std::vector<seam::menu_entry>& menu, const std::vector<std::pair<UINT, bool>>& states) {
    // An ASSERT inside this helper returns from the helper alone, so a missing entry stops the
    // remaining checks of this menu but not the test.
    for (const auto& s : states) {
        const seam::menu_entry* e = entry(menu, s.first);
        ASSERT_NE(e, nullptr) << s.first;
        EXPECT_EQ(e->enabled, s.second) << e->text;
    }
}

class plan_dialog : public main_dialog_test {
protected:
    CWnd& list() { return ctl(IDC_LST_DATAFLOW); }

    // Replaces a field's text as an operator does: select all, then type.
    void enter(int id, const std::string& value) {
        // Ctrl+A selects the whole field so the typed text replaces it; an empty value is entered
        // as Delete, since typing nothing would leave the old text.
        seam::press_key(ctl(id), 'A', seam::mod_ctrl);
        if (value.empty())
            seam::press_key(ctl(id), VK_DELETE);
        else
            seam::type_text(ctl(id), value);
    }

    // Types a whole address into the address control from its first field.
    void enter_address(const std::string& dotted) {
        // The cast relies on IDC_IPADDR being a CIPAddressCtrl; starting at field 0 lets each dot
        // in dotted carry the typing into the next field.
        auto& ip = static_cast<CIPAddressCtrl&>(ctl(IDC_IPADDR));
        seam::focus(ip);
        ip.SetFieldFocus(0);
        seam::type_text(ip, dotted);
    }

    // The plan menu's entries as a click on its button shows them.
    std::vector<seam::menu_entry> plan_menu() {
        // A chooser returning 0 dismisses the menu without a command, so the click only records
        // the entries and their enabled states.
        seam::choose_menu([](const std::vector<seam::menu_entry>&) { return 0u; });
        seam::click(ctl(IDC_BTN_TESTPJ));
        seam::pump();
        // popup_menus records every menu shown; the last one belongs to this click. An empty
        // vector when none appeared makes later lookups fail instead of reading past the end.
        return seam::popup_menus().empty() ? std::vector<seam::menu_entry>() : seam::popup_menus().back();
    }
    // Whether the plan menu enables Save; the tests use it as the operator-visible face of
    // m_modified.
    bool save_offered() {
        const std::vector<seam::menu_entry> menu = plan_menu();
        const seam::menu_entry* save = entry(menu, ID_TESTPJ_SAVE);
        EXPECT_NE(save, nullptr);
        return save && save->enabled;
    }

    // A command of the plan menu, chosen with the mouse.
    void plan_command(UINT id) {
        // The answer is set before the click because the menu runs inside the click's handling;
        // pump then lets the chosen command run.
        seam::choose_menu_command(id);
        seam::click(ctl(IDC_BTN_TESTPJ));
        seam::pump();
    }

    // A command of the data-flow list's context menu on a row (-1: the blank
    // space below the rows).
    void row_command(int r, UINT id) {
        // Like plan_command, the choice is queued first; the right click selects row r (none for
        // -1) before the context menu opens.
        seam::choose_menu_command(id);
        seam::right_click_list(list(), r);
        seam::pump();
    }

    // Runs the step editor from a context-menu command; fill acts on the
    // editor's controls and ends it.
    void edit_step(int r, UINT id, const std::function<void(CDialog&)>& fill) {
        // The hook must be set before the command, since the editor runs modally inside the
        // command's handler; fill is expected to end the editor with store or the cancel button.
        seam::on_next_modal(fill);
        row_command(r, id);
    }

    // The editor's store button, after the fields have been filled.
    static void store(CDialog& d) { seam::click(*d.GetDlgItem(IDC_BTN_OK)); }
    // Always types, unlike enter, so it suits only non-empty values.
    static void editor_enter(CDialog& d, int id, const std::string& value) {
        seam::press_key(*d.GetDlgItem(id), 'A', seam::mod_ctrl);
        seam::type_text(*d.GetDlgItem(id), value);
    }

    // Writes through the plan writer rather than the dialog, so open tests start from a file the
    // dialog did not produce; a failed write is recorded but the path is still returned.
    std::string write_plan(const test_project& pj, const std::string& name) {
        const std::string path = m_dir.file(name);
        EXPECT_EQ(util_test_project::save(path, pj), 0);
        return path;
    }

    // The file dialog's answer is queued before the menu command that opens it.
    void open_plan(const std::string& path) {
        seam::answer_file_dialog(path);
        plan_command(ID_TESTPJ_OPEN);
    }

    // The fixture clock's current time in the text form the time fields show; advancing m_clocks
    // moves it, which lets tests tell open, new and save times apart.
    std::string now_text() {
        std::string s;
        EXPECT_EQ(vekcppbase::vekdatetime::to_string(3, m_clocks->calendar_s, s), 0);
        return s;
    }

    // dynamic_cast turns a control that is not a spin button into a failed assertion instead of a
    // bad call.
    void expect_spin_range(int id, int lower, int upper) {
        auto* spin = dynamic_cast<CSpinButtonCtrl*>(&ctl(id));
        ASSERT_NE(spin, nullptr) << id;
        int lo = 0, hi = 0;
        spin->GetRange32(lo, hi);
        EXPECT_EQ(lo, lower) << id;
        EXPECT_EQ(hi, upper) << id;
    }

    // What the dialog shows and holds, to compare before and after a
    // command that must change nothing.
    struct snapshot {
        std::vector<std::string> texts;
        std::vector<std::vector<std::string>> rows;
        std::vector<dataflow_item> steps;
        std::string path;
        bool modified;
        bool operator==(const snapshot& o) const {
            return texts == o.texts && rows == o.rows && steps == o.steps && path == o.path && modified == o.modified;
        }
    };
    snapshot take() {
        snapshot s;
        for (int id : {IDC_EDT_PJNAME, IDC_EDT_CTIME, IDC_EDT_MTIME, IDC_IPADDR, IDC_EDT_PORT, IDC_CMB_PROTOCOL,
                       IDC_EDT_CONCURRENT, IDC_CMB_TMODE, IDC_EDT_TVALUE})
            s.texts.push_back(text(id));
        for (int r = 0; r < seam::list_rows(list()); ++r) s.rows.push_back(row(list(), r));
        s.steps = m_dlg->m_project.dataflow;
        s.path = m_dlg->m_project_path;
        s.modified = m_dlg->m_modified;
        return s;
    }

    // The one message box the last command showed.
    void expect_box(size_t before, const std::string& text, UINT type) {
        ASSERT_EQ(seam::message_boxes().size(), before + 1);
        EXPECT_EQ(seam::message_boxes().back().text, text);
        EXPECT_EQ(seam::message_boxes().back().type, type);
    }

    std::string log_text() { return kvtesting::read_all(m_dir.file("client.log")); }

    // Whether a line of the log carries exactly the message msg.
    bool logged(const std::string& msg) {
        // Log lines may end in CR, which is stripped so the message compares exactly; exact
        // equality keeps a line ending in failed from matching the bare handler name.
        std::istringstream in(log_text());
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (kvtesting::message_of(line) == msg) return true;
        }
        return false;
    }
};

TEST_F(plan_dialog, fresh_dialog_shows_a_new_plan) {
    ASSERT_TRUE(open());
    // The title carries the version the fixture knows, appended to the fixed caption.
    EXPECT_EQ(seam::text(*m_dlg), std::string("Kelvadorin客户端 - 网络自动化及性能测试，v") + kvclienttest::k_version);
    EXPECT_EQ(text(IDC_EDT_PJNAME), "");
    // A fresh plan takes both its creation and modification time from the fixture clock at open.
    EXPECT_EQ(text(IDC_EDT_CTIME), now_text());
    EXPECT_EQ(text(IDC_EDT_MTIME), now_text());
    EXPECT_EQ(text(IDC_IPADDR), "127.0.0.1");
    EXPECT_EQ(text(IDC_EDT_PORT), "80");
    EXPECT_EQ(seam::combo_items(ctl(IDC_CMB_PROTOCOL)), std::vector<std::string>{"TCP"});
    EXPECT_EQ(seam::combo_selection(ctl(IDC_CMB_PROTOCOL)), 0);
    EXPECT_EQ(text(IDC_EDT_CONCURRENT), "100");
    EXPECT_EQ(seam::combo_items(ctl(IDC_CMB_TMODE)), (std::vector<std::string>{"固定时间（分钟）", "固定次数"}));
    EXPECT_EQ(seam::combo_selection(ctl(IDC_CMB_TMODE)), 0);
    EXPECT_EQ(text(IDC_EDT_TVALUE), "1");
    EXPECT_EQ(seam::list_rows(list()), 0);
    EXPECT_FALSE(m_dlg->m_modified);
    EXPECT_EQ(m_dlg->m_project_path, "");
    EXPECT_TRUE(m_dlg->m_project.dataflow.empty());

    // Port and concurrency spins span exactly the values the plan checks accept, 1 to 65535 and 1
    // to 100.
    expect_spin_range(IDC_SPN_PORT, 1, 65535);
    expect_spin_range(IDC_SPN_CONCURRENT, 1, 100);
    // The mode value's spin stops where its five-digit field does.
    expect_spin_range(IDC_SPN_TVALUE, 1, 99999);

    // Four data-flow columns, all left-aligned, with fixed widths 40, 200, 80 and 200.
    const std::vector<seam::list_column> flow = seam::list_columns(list());
    ASSERT_EQ(flow.size(), 4u);
    const char* const flow_heads[] = {"序号", "流程名称", "流程行为", "流程内容"};
    const int flow_widths[] = {40, 200, 80, 200};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(flow[i].heading, flow_heads[i]);
        EXPECT_EQ(flow[i].format, LVCFMT_LEFT);
        EXPECT_EQ(flow[i].width, flow_widths[i]);
    }
    EXPECT_TRUE(seam::list_grid_lines(list()));
    EXPECT_EQ(static_cast<CListCtrl&>(list()).GetExtendedStyle(), 0x21u);

    const std::vector<seam::list_column> log = seam::list_columns(ctl(IDC_LST_TESTLOG));
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].heading, "序号");
    EXPECT_EQ(log[0].format, LVCFMT_CENTER);
    EXPECT_EQ(log[0].width, 40);
    EXPECT_EQ(log[1].heading, "测试状态名称");
    EXPECT_EQ(log[1].format, LVCFMT_LEFT);
    EXPECT_EQ(log[1].width, 110);
    EXPECT_EQ(log[2].heading, "测试状态值");
    EXPECT_EQ(log[2].format, LVCFMT_LEFT);
    EXPECT_EQ(log[2].width, 160);
    EXPECT_EQ(static_cast<CListCtrl&>(ctl(IDC_LST_TESTLOG)).GetExtendedStyle(), 0x21u);

    // The engine reaches the window through this setting.
    EXPECT_EQ(vekutil::get_env_u64("main.windows.handle"), static_cast<uint64_t>(m_dlg->GetSafeHwnd()));

    // Unmodified and with no service running: Save and Stop disabled, everything else enabled.
    expect_menu_states(plan_menu(), {{ID_TESTPJ_NEW, true},
                                     {ID_TESTPJ_OPEN, true},
                                     {ID_TESTPJ_SAVE, false},
                                     {ID_TESTPJ_SAVEAS, true},
                                     {ID_TESTPJ_RUN, true},
                                     {ID_TESTPJ_STOP, false}});
}

// With the TCP service registered the menu inverts: New, Open and Run are disabled and Stop
// enabled; Save is on because the name was typed.
TEST_F(plan_dialog, plan_menu_while_the_load_test_service_runs) {
    ASSERT_TRUE(open());
    enter(IDC_EDT_PJNAME, "n");
    // The service that a run starts; the menu asks the registry.
    ASSERT_EQ(kelvadorin::util_netsrv::service_start(g_tcp_service_id, vekcppnet::session_callback()), 0);
    const std::vector<seam::menu_entry> menu = plan_menu();
    // Stopped right after the menu was captured, so the service never outlives the test.
    kelvadorin::util_netsrv::service_stop(g_tcp_service_id);
    expect_menu_states(menu, {{ID_TESTPJ_NEW, false},
                              {ID_TESTPJ_OPEN, false},
                              {ID_TESTPJ_SAVE, true},
                              {ID_TESTPJ_SAVEAS, true},
                              {ID_TESTPJ_RUN, false},
                              {ID_TESTPJ_STOP, true}});
}

// Enter in an edit field would normally trigger the dialog's default OK and close it; here the
// dialog must stay open with the text intact.
TEST_F(plan_dialog, enter_does_not_end_the_dialog) {
    ASSERT_TRUE(open());
    enter(IDC_EDT_PJNAME, "n");
    seam::press_key(ctl(IDC_EDT_PJNAME), VK_RETURN);
    seam::pump();
    EXPECT_TRUE(seam::visible(*m_dlg));
    EXPECT_EQ(text(IDC_EDT_PJNAME), "n");
}

TEST_F(plan_dialog, system_menu_offers_the_about_box) {
    ASSERT_TRUE(open());
    CMenu* sysmenu = m_dlg->GetSystemMenu(FALSE);
    ASSERT_NE(sysmenu, nullptr);
    const int n = sysmenu->GetMenuItemCount();
    ASSERT_GE(n, 2);
    // A separator reports id 0, so id 0 at the next-to-last position shows one precedes the About
    // entry.
    EXPECT_EQ(sysmenu->GetMenuItemID(n - 2), 0u) << "a separator before the entry";
    EXPECT_EQ(sysmenu->GetMenuItemID(n - 1), static_cast<UINT>(IDM_ABOUTBOX));
    CString about;
    sysmenu->GetMenuString(n - 1, about, MF_BYPOSITION);
    EXPECT_EQ(about, "&About kelvadorin.client...");

    bool shown = false;
    // The hook checks the modal is the about box and closes it, so the WM_SYSCOMMAND send below
    // returns.
    seam::on_next_modal([&](CDialog& d) {
        shown = dynamic_cast<CAboutDlg*>(&d) != nullptr;
        d.EndDialog(IDOK);
    });
    m_dlg->SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(seam::visible(*m_dlg));
}

// The flag is cleared before each edit so each one is proven to mark the plan on its own, the mode
// combo's selection included.
TEST_F(plan_dialog, typing_marks_the_plan_modified) {
    ASSERT_TRUE(open());
    const std::vector<std::function<void()>> edits = {
        [&] { enter(IDC_EDT_PJNAME, "x"); },
        [&] { enter(IDC_EDT_PORT, "81"); },
        [&] { enter(IDC_EDT_CONCURRENT, "7"); },
        [&] { enter(IDC_EDT_TVALUE, "9"); },
        [&] { seam::choose_combo(ctl(IDC_CMB_TMODE), 1); },
        [&] { enter_address("10.0.0.1"); },
    };
    for (size_t i = 0; i < edits.size(); ++i) {
        m_dlg->m_modified = false;
        edits[i]();
        EXPECT_TRUE(m_dlg->m_modified) << "edit " << i;
    }
}

TEST_F(plan_dialog, address_field_moves_without_a_change_leave_the_plan_unmodified) {
    // The address control reports a move to another field as a field
    // change; after the dialog has set the address itself (a new plan, an
    // opened one), such a move changes nothing.
    ASSERT_TRUE(open());
    enter_address("10.0.0.1");
    ASSERT_TRUE(m_dlg->m_modified);
    // The plan is modified, so New asks the discard question first; OK is queued for it.
    seam::answer_message_box(IDOK);
    plan_command(ID_TESTPJ_NEW);
    ASSERT_EQ(text(IDC_IPADDR), "127.0.0.1");
    ASSERT_FALSE(m_dlg->m_modified);
    auto& ip = static_cast<CIPAddressCtrl&>(ctl(IDC_IPADDR));
    seam::focus(ip);
    ip.SetFieldFocus(0);
    // A lone dot only moves to the next field without changing any value.
    seam::type_text(ip, ".");
    EXPECT_FALSE(m_dlg->m_modified) << "a new plan";

    // Typed again, then a plan opened over it.
    enter_address("10.0.0.2");
    ASSERT_TRUE(m_dlg->m_modified);
    // Same for Open: the typed address made the plan modified, so the discard question comes
    // first.
    seam::answer_message_box(IDOK);
    open_plan(write_plan(sample_plan(), "a.kvmx"));
    ASSERT_EQ(text(IDC_IPADDR), "192.168.1.20");
    ASSERT_FALSE(m_dlg->m_modified);
    seam::focus(ip);
    ip.SetFieldFocus(0);
    seam::type_text(ip, ".");
    EXPECT_FALSE(m_dlg->m_modified) << "an opened plan";
}

// The ends of the port's range are saved as typed; the values outside it are
// refused by the plan checks below.
TEST_F(plan_dialog, ports_1_and_65535_are_saved_as_typed) {
    // Both ends fit in uint16_t; a fresh dialog per port keeps each save independent.
    for (const uint16_t port : {1, 65535}) {
        SCOPED_TRACE(port);
        ASSERT_TRUE(open());
        enter(IDC_EDT_PJNAME, "p");
        enter(IDC_EDT_PORT, std::to_string(port));
        const size_t boxes = seam::message_boxes().size();
        const std::string path = m_dir.file("port" + std::to_string(port) + ".kvmx");
        seam::answer_file_dialog(path);
        plan_command(ID_TESTPJ_SAVEAS);
        // No new box: neither port was refused.
        EXPECT_EQ(seam::message_boxes().size(), boxes);
        EXPECT_EQ(m_dlg->m_project_path, path);
        EXPECT_EQ(m_dlg->m_project.service.port, port);
        test_project back;
        ASSERT_EQ(util_test_project::load(path, back), 0);
        EXPECT_EQ(back.service.port, port);
        expect_spin_range(IDC_SPN_PORT, 1, 65535);
        close();
    }
}

// Each case runs in a fresh dialog and queues OK before the command, since the refusal box is
// modal inside the command.
TEST_F(plan_dialog, plan_checks_refuse_with_their_box) {
    struct refusal {
        const char* what;
        std::function<void()> input;
        const char* message;
    };
    const std::vector<refusal> cases = {
        {"empty name", [] {}, "方案名称不能为空，请重新输入！"},
        {"blank name", [&] { enter(IDC_EDT_PJNAME, "   "); }, "方案名称不能为空，请重新输入！"},
        {"address",
         [&] {
             enter(IDC_EDT_PJNAME, "n");
             // An address whose first part is 0 is refused.
             enter_address("0.1.2.3");
         },
         "网络地址无效，请重新输入！"},
        {"concurrency",
         [&] {
             enter(IDC_EDT_PJNAME, "n");
             // One above the spin's maximum of 100; 0 is below its minimum.
             enter(IDC_EDT_CONCURRENT, "101");
         },
         "网络测试选项有误，请重新输入！"},
        {"concurrency 0",
         [&] {
             enter(IDC_EDT_PJNAME, "n");
             enter(IDC_EDT_CONCURRENT, "0");
         },
         "网络测试选项有误，请重新输入！"},
        // Kept in 16 bits these would name another port: 0, 0 and 34463.
        {"port 0",
         [&] {
             enter(IDC_EDT_PJNAME, "n");
             enter(IDC_EDT_PORT, "0");
         },
         "网络测试选项有误，请重新输入！"},
        {"empty port",
         [&] {
             enter(IDC_EDT_PJNAME, "n");
             enter(IDC_EDT_PORT, "");
         },
         "网络测试选项有误，请重新输入！"},
        {"port 65536",
         [&] {
             enter(IDC_EDT_PJNAME, "n");
             enter(IDC_EDT_PORT, "65536");
         },
         "网络测试选项有误，请重新输入！"},
        {"port 99999",
         [&] {
             enter(IDC_EDT_PJNAME, "n");
             enter(IDC_EDT_PORT, "99999");
         },
         "网络测试选项有误，请重新输入！"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(open());
        c.input();
        const size_t boxes = seam::message_boxes().size();
        const size_t files = seam::file_dialogs().size();
        seam::answer_message_box(IDOK);
        plan_command(ID_TESTPJ_SAVEAS);
        expect_box(boxes, c.message, k_refusal);
        // No file dialog appears: the checks run before Save As asks for a path.
        EXPECT_EQ(seam::file_dialogs().size(), files) << "nothing is saved";
        EXPECT_EQ(m_dlg->m_project_path, "");
        close();
    }
    // The fields are read before the checks: the refused values are there.
    ASSERT_TRUE(open());
    // Surrounding spaces are trimmed from the name; 999 and 70000 are refused yet still copied
    // into the model.
    enter(IDC_EDT_PJNAME, "  名称  ");
    enter(IDC_EDT_CONCURRENT, "999");
    enter(IDC_EDT_PORT, "70000");
    seam::answer_message_box(IDOK);
    plan_command(ID_TESTPJ_SAVEAS);
    EXPECT_EQ(m_dlg->m_project.basic.name, "名称");
    EXPECT_EQ(m_dlg->m_project.option.concurrent, 999u);
    // 70000 minus 65536 is 4464, what a 16-bit port keeps, while concurrency keeps 999 in full.
    EXPECT_EQ(m_dlg->m_project.service.port, 4464) << "the value kept in 16 bits";
}

// The content column depends on the action: send shows its length, receive its mode and length,
// jump its target and count, close nothing.
TEST_F(plan_dialog, rows_show_each_action) {
    ASSERT_TRUE(open());
    open_plan(write_plan(sample_plan(), "a.kvmx"));
    ASSERT_EQ(seam::list_rows(list()), 4);
    EXPECT_EQ(row(list(), 0), (std::vector<std::string>{"1", "登录请求", "发送数据", "1024 字节"}));
    EXPECT_EQ(row(list(), 1), (std::vector<std::string>{"2", "登录应答", "接收数据", "固定 4294967296 字节"}));
    EXPECT_EQ(row(list(), 2), (std::vector<std::string>{"3", "重复登录", "跳转到流程", "登录请求，重复 3 次"}));
    EXPECT_EQ(row(list(), 3), (std::vector<std::string>{"4", "断开", "关闭连接", ""}));
}

// 5000000000 exceeds 32 bits; both the row text and the model's recv_len must keep it whole.
TEST_F(plan_dialog, added_receive_step_of_5000000000_bytes_at_least) {
    ASSERT_TRUE(open());
    edit_step(-1, ID_DATAFLOW_ADD, [](CDialog& d) {
        editor_enter(d, IDC_EDT_NAME, "大块接收");
        // The combo indexes are passed as the action and receive-mode values, so each combo's
        // order follows those values.
        seam::choose_combo(*d.GetDlgItem(IDC_CMB_ACTION), kelvadorin::action_receive);
        seam::choose_combo(*d.GetDlgItem(IDC_CMB_RECV_MODE), kelvadorin::recv_at_least);
        editor_enter(d, IDC_EDT_RECV_LEN, "5000000000");
        store(d);
    });
    ASSERT_EQ(seam::list_rows(list()), 1);
    EXPECT_EQ(row(list(), 0), (std::vector<std::string>{"1", "大块接收", "接收数据", "不低于 5000000000 字节"}));
    ASSERT_EQ(m_dlg->m_project.dataflow.size(), 1u);
    EXPECT_EQ(m_dlg->m_project.dataflow[0].recv_len, 5000000000ULL);
    EXPECT_TRUE(m_dlg->m_modified);

    // A second step is numbered after the first.
    edit_step(-1, ID_DATAFLOW_ADD, [](CDialog& d) {
        editor_enter(d, IDC_EDT_NAME, "发送");
        editor_enter(d, IDC_EDT_SEND_LEN, "12");
        store(d);
    });
    ASSERT_EQ(seam::list_rows(list()), 2);
    EXPECT_EQ(row(list(), 1), (std::vector<std::string>{"2", "发送", "发送数据", "12 字节"}));
}

// A cancelled add leaves the list, the model and the modified flag untouched.
TEST_F(plan_dialog, cancelled_add_changes_nothing) {
    ASSERT_TRUE(open());
    edit_step(-1, ID_DATAFLOW_ADD, [](CDialog& d) {
        editor_enter(d, IDC_EDT_NAME, "x");
        seam::click(*d.GetDlgItem(IDC_BTN_CANCEL));
    });
    EXPECT_EQ(seam::list_rows(list()), 0);
    EXPECT_TRUE(m_dlg->m_project.dataflow.empty());
    EXPECT_FALSE(m_dlg->m_modified);
}

// Right-clicking below the rows selects nothing: only Add is enabled. On a middle row all five
// commands are, both moves included.
TEST_F(plan_dialog, context_menu_without_a_selection_offers_only_add) {
    ASSERT_TRUE(open());
    open_plan(write_plan(sample_plan(), "a.kvmx"));
    seam::choose_menu([](const std::vector<seam::menu_entry>&) { return 0u; });
    seam::right_click_list(list(), -1);
    seam::pump();
    ASSERT_FALSE(seam::popup_menus().empty());
    const std::vector<seam::menu_entry> menu = seam::popup_menus().back();
    EXPECT_TRUE(entry(menu, ID_DATAFLOW_ADD)->enabled);
    for (UINT id : {ID_DATAFLOW_MODIFY, ID_DATAFLOW_DELETE, ID_DATAFLOW_UP, ID_DATAFLOW_DOWN})
        EXPECT_FALSE(entry(menu, id)->enabled) << id;

    seam::choose_menu([](const std::vector<seam::menu_entry>&) { return 0u; });
    seam::right_click_list(list(), 1);
    seam::pump();
    for (UINT id : {ID_DATAFLOW_ADD, ID_DATAFLOW_MODIFY, ID_DATAFLOW_DELETE, ID_DATAFLOW_UP, ID_DATAFLOW_DOWN})
        EXPECT_TRUE(entry(seam::popup_menus().back(), id)->enabled) << id;
}

// The editor opens filled from the row's step; storing replaces only that step, so the count stays
// 4.
TEST_F(plan_dialog, modify_replaces_the_rows_step) {
    ASSERT_TRUE(open());
    open_plan(write_plan(sample_plan(), "a.kvmx"));
    edit_step(0, ID_DATAFLOW_MODIFY, [](CDialog& d) {
        EXPECT_EQ(seam::text(*d.GetDlgItem(IDC_EDT_NAME)), "登录请求");
        editor_enter(d, IDC_EDT_NAME, "新请求");
        editor_enter(d, IDC_EDT_SEND_LEN, "2048");
        store(d);
    });
    EXPECT_EQ(row(list(), 0), (std::vector<std::string>{"1", "新请求", "发送数据", "2048 字节"}));
    EXPECT_EQ(m_dlg->m_project.dataflow[0].name, "新请求");
    EXPECT_EQ(m_dlg->m_project.dataflow[0].send_len, 2048u);
    EXPECT_EQ(m_dlg->m_project.dataflow.size(), 4u);
    EXPECT_TRUE(m_dlg->m_modified);
}

// Unlike a cancelled add, a cancelled modify leaves the steps as they were yet still marks the
// plan modified and enables Save.
TEST_F(plan_dialog, cancelled_modify_still_offers_save) {
    ASSERT_TRUE(open());
    open_plan(write_plan(sample_plan(), "a.kvmx"));
    ASSERT_FALSE(save_offered());
    const std::vector<dataflow_item> steps = m_dlg->m_project.dataflow;
    edit_step(1, ID_DATAFLOW_MODIFY, [](CDialog& d) {
        editor_enter(d, IDC_EDT_NAME, "不会保存");
        seam::click(*d.GetDlgItem(IDC_BTN_CANCEL));
    });
    EXPECT_EQ(m_dlg->m_project.dataflow, steps);
    EXPECT_EQ(seam::list_cell(list(), 1, 1), "登录应答");
    EXPECT_TRUE(m_dlg->m_modified);
    EXPECT_TRUE(save_offered());
}

// The question names the step being deleted; the rows below move up and are renumbered from 1.
TEST_F(plan_dialog, delete_renumbers_the_rows_below) {
    ASSERT_TRUE(open());
    open_plan(write_plan(sample_plan(), "a.kvmx"));
    const size_t boxes = seam::message_boxes().size();
    seam::answer_message_box(IDOK);
    row_command(1, ID_DATAFLOW_DELETE);
    expect_box(boxes, "您确认要删除名称为 登录应答 的网络交互流程吗？", k_question);
    ASSERT_EQ(seam::list_rows(list()), 3);
    EXPECT_EQ(row(list(), 0), (std::vector<std::string>{"1", "登录请求", "发送数据", "1024 字节"}));
    EXPECT_EQ(row(list(), 1), (std::vector<std::string>{"2", "重复登录", "跳转到流程", "登录请求，重复 3 次"}));
    EXPECT_EQ(row(list(), 2), (std::vector<std::string>{"3", "断开", "关闭连接", ""}));
    ASSERT_EQ(m_dlg->m_project.dataflow.size(), 3u);
    EXPECT_EQ(m_dlg->m_project.dataflow[1].name, "重复登录");
    EXPECT_TRUE(m_dlg->m_modified);

    // Down to an empty list, always the first row.
    for (int left = 3; left > 0; --left) {
        seam::answer_message_box(IDOK);
        row_command(0, ID_DATAFLOW_DELETE);
        ASSERT_EQ(seam::list_rows(list()), left - 1);
        if (left > 1) {
            EXPECT_EQ(seam::list_cell(list(), 0, 0), "1");
        }
    }
    EXPECT_TRUE(m_dlg->m_project.dataflow.empty());
}

// Cancel on the question keeps every field, row, step, the path and the flag.
TEST_F(plan_dialog, cancelled_delete_keeps_the_step) {
    ASSERT_TRUE(open());
    open_plan(write_plan(sample_plan(), "a.kvmx"));
    const snapshot before = take();
    seam::answer_message_box(IDCANCEL);
    row_command(2, ID_DATAFLOW_DELETE);
    EXPECT_TRUE(take() == before);
}

TEST_F(plan_dialog, delete_removes_the_rows_own_step_when_names_repeat) {
    // A plan file may carry two steps of one name; the row decides which
    // goes, not the first step of that name.
    test_project pj = sample_plan();
    dataflow_item first = step("同名", kelvadorin::action_send);
    first.send_len = 1;
    dataflow_item second = step("同名", kelvadorin::action_send);
    second.send_len = 2;
    pj.dataflow = {first, second};
    ASSERT_TRUE(open());
    open_plan(write_plan(pj, "twins.kvmx"));
    seam::answer_message_box(IDOK);
    row_command(1, ID_DATAFLOW_DELETE);
    ASSERT_EQ(m_dlg->m_project.dataflow.size(), 1u);
    // Of the two steps sharing a name, only the one with send_len 1, from row 0, may remain.
    EXPECT_EQ(m_dlg->m_project.dataflow[0].send_len, 1u) << "the first row's step stays";
    ASSERT_EQ(seam::list_rows(list()), 1);
    EXPECT_EQ(seam::list_cell(list(), 0, 3), "1 字节");
}

// Markup and format specifiers in a name appear verbatim in the cell and in the question; Cancel
// leaves the step in place.
TEST_F(plan_dialog, step_names_show_as_plain_text) {
    test_project pj = sample_plan();
    pj.dataflow = {step("<b>%s%n</b>", kelvadorin::action_close)};
    ASSERT_TRUE(open());
    open_plan(write_plan(pj, "markup.kvmx"));
    EXPECT_EQ(seam::list_cell(list(), 0, 1), "<b>%s%n</b>");
    const size_t boxes = seam::message_boxes().size();
    seam::answer_message_box(IDCANCEL);
    row_command(0, ID_DATAFLOW_DELETE);
    expect_box(boxes, "您确认要删除名称为 <b>%s%n</b> 的网络交互流程吗？", k_question);
}

// Up on row 1 swaps it with row 0; the numbers column stays 1, 2, ... and the selection stays on
// row index 1 rather than following the moved step.
TEST_F(plan_dialog, moving_swaps_neighbours_and_keeps_the_row_selected) {
    ASSERT_TRUE(open());
    open_plan(write_plan(sample_plan(), "a.kvmx"));
    row_command(1, ID_DATAFLOW_UP);
    EXPECT_EQ(row(list(), 0), (std::vector<std::string>{"1", "登录应答", "接收数据", "固定 4294967296 字节"}));
    EXPECT_EQ(row(list(), 1), (std::vector<std::string>{"2", "登录请求", "发送数据", "1024 字节"}));
    EXPECT_EQ(m_dlg->m_project.dataflow[0].name, "登录应答");
    EXPECT_EQ(m_dlg->m_project.dataflow[1].name, "登录请求");
    EXPECT_EQ(seam::list_selection(list()), std::vector<int>{1});
    EXPECT_TRUE(m_dlg->m_modified);

    // Cleared so the Down command proves its own marking; Down on row 2 swaps rows 2 and 3 and
    // leaves row 2 selected.
    m_dlg->m_modified = false;
    row_command(2, ID_DATAFLOW_DOWN);
    EXPECT_EQ(seam::list_cell(list(), 2, 1), "断开");
    EXPECT_EQ(seam::list_cell(list(), 3, 1), "重复登录");
    EXPECT_EQ(seam::list_cell(list(), 3, 0), "4");
    EXPECT_EQ(m_dlg->m_project.dataflow[3].name, "重复登录");
    EXPECT_EQ(seam::list_selection(list()), std::vector<int>{2});
    EXPECT_TRUE(m_dlg->m_modified);
}

// Up on the first row and Down on the last change nothing, not even the modified flag.
TEST_F(plan_dialog, moving_past_either_end_does_nothing) {
    ASSERT_TRUE(open());
    open_plan(write_plan(sample_plan(), "a.kvmx"));
    const snapshot before = take();
    ASSERT_FALSE(before.modified);
    row_command(0, ID_DATAFLOW_UP);
    EXPECT_TRUE(take() == before);
    row_command(3, ID_DATAFLOW_DOWN);
    EXPECT_TRUE(take() == before);
}

TEST_F(plan_dialog, saved_plan_reloads_equal_and_matches_the_plan_writer) {
    ASSERT_TRUE(open());
    const test_project sample = sample_plan();
    open_plan(write_plan(sample, "source.kvmx"));
    EXPECT_EQ(text(IDC_EDT_PJNAME), "演示方案");
    EXPECT_EQ(text(IDC_EDT_CTIME), "2025-12-31 08:00:00");
    EXPECT_EQ(text(IDC_EDT_MTIME), "2025-12-31 09:30:00");
    EXPECT_EQ(text(IDC_IPADDR), "192.168.1.20");
    EXPECT_EQ(text(IDC_EDT_PORT), "8080");
    EXPECT_EQ(seam::combo_selection(ctl(IDC_CMB_PROTOCOL)), 0);
    EXPECT_EQ(text(IDC_EDT_CONCURRENT), "50");
    EXPECT_EQ(seam::combo_selection(ctl(IDC_CMB_TMODE)), 1);
    EXPECT_EQ(text(IDC_EDT_TVALUE), "500");
    EXPECT_EQ(m_dlg->m_project_path, m_dir.file("source.kvmx"));
    EXPECT_FALSE(m_dlg->m_modified);

    // Save As to a new file an hour later: the modification time is the
    // save's, everything else as opened.
    m_clocks->advance(3600);
    const std::string path = m_dir.file("saved.kvmx");
    seam::answer_file_dialog(path);
    plan_command(ID_TESTPJ_SAVEAS);
    EXPECT_EQ(text(IDC_EDT_MTIME), now_text());
    EXPECT_EQ(m_dlg->m_project_path, path);
    EXPECT_FALSE(m_dlg->m_modified);

    test_project back;
    ASSERT_EQ(util_test_project::load(path, back), 0);
    // The plan as the dialog read it, with the save's time.
    test_project expected;
    // The expected plan is the source file as the writer reads it, with only mtime replaced; the
    // byte comparison shows the dialog saves in exactly the writer's format.
    ASSERT_EQ(util_test_project::load(m_dir.file("source.kvmx"), expected), 0);
    expected.basic.mtime = now_text();
    expect_same_plan(back, expected);
    const std::string writer = m_dir.file("writer.kvmx");
    ASSERT_EQ(util_test_project::save(writer, expected), 0);
    EXPECT_EQ(kvtesting::read_all(path), kvtesting::read_all(writer));

    // Save goes to the known file without a dialog.
    enter(IDC_EDT_PJNAME, "改名");
    const size_t files = seam::file_dialogs().size();
    plan_command(ID_TESTPJ_SAVE);
    EXPECT_EQ(seam::file_dialogs().size(), files);
    ASSERT_EQ(util_test_project::load(path, back), 0);
    EXPECT_EQ(back.basic.name, "改名");
    EXPECT_FALSE(m_dlg->m_modified);
}

TEST_F(plan_dialog, new_plan_saved_from_the_dialog) {
    ASSERT_TRUE(open());
    // ctime is captured now, before the clock moves; the save 90 seconds later must keep it and
    // set mtime to the save's time.
    const std::string ctime = now_text();
    enter(IDC_EDT_PJNAME, "新方案");
    enter_address("10.1.2.3");
    enter(IDC_EDT_PORT, "9000");
    enter(IDC_EDT_CONCURRENT, "20");
    seam::choose_combo(ctl(IDC_CMB_TMODE), 1);
    enter(IDC_EDT_TVALUE, "30");
    edit_step(-1, ID_DATAFLOW_ADD, [](CDialog& d) {
        editor_enter(d, IDC_EDT_NAME, "发送");
        editor_enter(d, IDC_EDT_SEND_LEN, "64");
        store(d);
    });
    m_clocks->advance(90);
    const std::string path = m_dir.file("new.kvmx");
    seam::answer_file_dialog(path);
    // A plan with no path makes Save ask for one through the file dialog.
    plan_command(ID_TESTPJ_SAVE);
    ASSERT_EQ(m_dlg->m_project_path, path);

    test_project back;
    ASSERT_EQ(util_test_project::load(path, back), 0);
    EXPECT_EQ(back.basic.name, "新方案");
    EXPECT_EQ(back.basic.ctime, ctime);
    EXPECT_EQ(back.basic.mtime, now_text());
    EXPECT_EQ(back.service.ipaddr, "10.1.2.3");
    EXPECT_EQ(back.service.port, 9000);
    EXPECT_EQ(back.option.protocol, 0);
    EXPECT_EQ(back.option.concurrent, 20u);
    EXPECT_EQ(back.option.tmode, 1);
    EXPECT_EQ(back.option.tvalue, 30u);
    ASSERT_EQ(back.dataflow.size(), 1u);
    EXPECT_TRUE(back.dataflow[0] == m_dlg->m_project.dataflow[0]);
    EXPECT_EQ(back.dataflow[0].send_len, 64u);
}

// Save As comes first and Open second, so only the second entry is an open dialog; both share
// filter, extension, empty name and flags.
TEST_F(plan_dialog, file_dialogs_ask_for_plan_files) {
    ASSERT_TRUE(open());
    enter(IDC_EDT_PJNAME, "n");
    seam::cancel_file_dialog();
    plan_command(ID_TESTPJ_SAVEAS);
    // The plan is still modified after the cancelled Save As, so Open asks the discard question
    // first.
    seam::answer_message_box(IDOK);
    seam::cancel_file_dialog();
    plan_command(ID_TESTPJ_OPEN);
    ASSERT_EQ(seam::file_dialogs().size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const seam::file_dialog& f = seam::file_dialogs()[i];
        EXPECT_EQ(f.open, i == 1);
        EXPECT_EQ(f.filter, k_filter);
        EXPECT_EQ(f.default_ext, "kvmx");
        EXPECT_EQ(f.file_name, "");
        EXPECT_EQ(f.flags, static_cast<DWORD>(OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT));
    }
    EXPECT_TRUE(m_dlg->m_modified) << "a cancelled Open keeps the plan";
}

// The mtime field is set before the file dialog, so a cancelled dialog leaves it showing the
// save's time; nothing is written, logged or cleared.
TEST_F(plan_dialog, cancelled_save_dialog_writes_nothing) {
    ASSERT_TRUE(open());
    enter(IDC_EDT_PJNAME, "n");
    m_clocks->advance(120);
    seam::cancel_file_dialog();
    plan_command(ID_TESTPJ_SAVE);
    ASSERT_EQ(seam::file_dialogs().size(), 1u);
    EXPECT_EQ(text(IDC_EDT_MTIME), now_text()) << "the field already shows the save's time";
    EXPECT_TRUE(m_dlg->m_modified);
    EXPECT_EQ(m_dlg->m_project_path, "");
    EXPECT_TRUE(save_offered());
    EXPECT_TRUE(kvtesting::read_all(m_dir.file("client.log")).find("OnTestpjSave") == std::string::npos);
}

TEST_F(plan_dialog, unreadable_or_refused_files_keep_the_dialogs_plan) {
    test_project too_many = sample_plan();
    too_many.option.concurrent = 101;
    // The mode value's field holds five digits.
    test_project too_wide = sample_plan();
    // 100000 has six digits, one more than the field holds.
    too_wide.option.tvalue = 100000;
    struct bad_file {
        const char* what;
        std::function<std::string()> make;
        const char* log_line;
    };
    const std::vector<bad_file> cases = {
        {"not a plan",
         [&] {
             const std::string p = m_dir.file("garbage.kvmx");
             EXPECT_TRUE(kvtesting::write_all(p, "this is no plan"));
             return p;
         },
         "util_test_project::load failed"},
        {"missing", [&] { return m_dir.file("missing.kvmx"); }, "util_test_project::load failed"},
        {"concurrency above the maximum", [&] { return write_plan(too_many, "many.kvmx"); },
         "invalid parameter[concurrent 101 above the maximum 100]"},
        {"mode value wider than its field", [&] { return write_plan(too_wide, "wide.kvmx"); },
         "invalid parameter[tvalue 100000 above the maximum 99999]"},
    };
    const std::string good = write_plan(sample_plan(), "good.kvmx");
    for (const bad_file& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(open());
        open_plan(good);
        enter(IDC_EDT_PJNAME, "正在编辑");
        const snapshot before = take();
        ASSERT_TRUE(before.modified);

        const size_t boxes = seam::message_boxes().size();
        // Two answers queued in order: the discard question, then the failure box.
        seam::answer_message_box(IDOK);  // give up the changes
        seam::answer_message_box(IDOK);  // the error
        open_plan(c.make());
        ASSERT_EQ(seam::message_boxes().size(), boxes + 2);
        EXPECT_EQ(seam::message_boxes()[boxes].text, k_discard_question);
        EXPECT_EQ(seam::message_boxes()[boxes].type, k_question);
        EXPECT_EQ(seam::message_boxes().back().text, k_unexpected);
        EXPECT_EQ(seam::message_boxes().back().type, k_refusal);
        // A failed open keeps everything, the typed edit and the modified flag included.
        EXPECT_TRUE(take() == before);
        const std::string log = log_text();
        // Each failure logs its own cause, such as the loader's failure or the value and its
        // limit.
        EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
        // The handler's bare qualified name is the failure's line.
        EXPECT_TRUE(logged("CkelvadorinclientDlg::OnTestpjOpen")) << log;
        EXPECT_EQ(log.find("CkelvadorinclientDlg::OnTestpjOpen failed"), std::string::npos) << log;
        close();
    }
}

// The widest mode value the field holds opens as it is, and the spin goes
// no further.
TEST_F(plan_dialog, five_digit_mode_value_opens_as_it_is) {
    ASSERT_TRUE(open());
    test_project pj = sample_plan();
    pj.option.tvalue = 99999;
    open_plan(write_plan(pj, "wide.kvmx"));
    EXPECT_EQ(text(IDC_EDT_TVALUE), "99999");
    EXPECT_EQ(m_dlg->m_project.option.tvalue, 99999u);
    // Clicking up at 99999 leaves the field unchanged, since the spin's maximum is reached.
    seam::click_spin(ctl(IDC_SPN_TVALUE), true);
    seam::pump();
    EXPECT_EQ(text(IDC_EDT_TVALUE), "99999");
}

TEST_F(plan_dialog, failed_save_keeps_path_and_modified_state) {
    ASSERT_TRUE(open());
    const std::string good = write_plan(sample_plan(), "good.kvmx");
    open_plan(good);
    enter(IDC_EDT_PJNAME, "正在编辑");

    // Save As into a folder that does not exist.
    seam::answer_file_dialog(m_dir.file("no-such-folder/x.kvmx"));
    size_t boxes = seam::message_boxes().size();
    seam::answer_message_box(IDOK);
    plan_command(ID_TESTPJ_SAVEAS);
    expect_box(boxes, k_unexpected, k_refusal);
    EXPECT_EQ(m_dlg->m_project_path, good);
    EXPECT_TRUE(m_dlg->m_modified);
    EXPECT_EQ(text(IDC_EDT_PJNAME), "正在编辑");
    EXPECT_TRUE(logged("CkelvadorinclientDlg::OnTestpjSaveas")) << log_text();

    // Save to the known path once a folder has taken the file's place.
    ASSERT_EQ(unlink(good.c_str()), 0);
    ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
    boxes = seam::message_boxes().size();
    seam::answer_message_box(IDOK);
    plan_command(ID_TESTPJ_SAVE);
    expect_box(boxes, k_unexpected, k_refusal);
    EXPECT_EQ(m_dlg->m_project_path, good);
    EXPECT_TRUE(m_dlg->m_modified);
    EXPECT_TRUE(logged("CkelvadorinclientDlg::OnTestpjSave")) << log_text();
    EXPECT_NE(log_text().find("util_test_project::save failed"), std::string::npos);
    ASSERT_EQ(rmdir(good.c_str()), 0);
}

TEST_F(plan_dialog, unsaved_changes_are_asked_about_before_new_and_open) {
    ASSERT_TRUE(open());
    open_plan(write_plan(sample_plan(), "a.kvmx"));
    enter(IDC_EDT_PJNAME, "改过");
    const snapshot before = take();

    size_t boxes = seam::message_boxes().size();
    // Cancel on the question leaves the plan; for Open no file dialog follows.
    seam::answer_message_box(IDCANCEL);
    plan_command(ID_TESTPJ_NEW);
    expect_box(boxes, k_discard_question, k_question);
    EXPECT_TRUE(take() == before);

    boxes = seam::message_boxes().size();
    const size_t files = seam::file_dialogs().size();
    seam::answer_message_box(IDCANCEL);
    plan_command(ID_TESTPJ_OPEN);
    expect_box(boxes, k_discard_question, k_question);
    EXPECT_EQ(seam::file_dialogs().size(), files) << "no file dialog after Cancel";
    EXPECT_TRUE(take() == before);

    // OK gives a new plan with the time of the New command.
    m_clocks->advance(30);
    seam::answer_message_box(IDOK);
    plan_command(ID_TESTPJ_NEW);
    EXPECT_EQ(text(IDC_EDT_PJNAME), "");
    EXPECT_EQ(text(IDC_EDT_CTIME), now_text());
    EXPECT_EQ(text(IDC_IPADDR), "127.0.0.1");
    EXPECT_EQ(seam::list_rows(list()), 0);
    EXPECT_TRUE(m_dlg->m_project.dataflow.empty());
    EXPECT_EQ(m_dlg->m_project_path, "");
    EXPECT_FALSE(m_dlg->m_modified);

    // Unmodified: no question at all.
    boxes = seam::message_boxes().size();
    // An unmodified plan is replaced without any question.
    plan_command(ID_TESTPJ_NEW);
    EXPECT_EQ(seam::message_boxes().size(), boxes);
}

}  // namespace
