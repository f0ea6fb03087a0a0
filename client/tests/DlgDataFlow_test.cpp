// The data-flow step editor, run modally as the main dialog runs it and
// driven as an operator drives it: keys typed into its fields, entries chosen
// in its lists, files chosen through the browse buttons, its buttons clicked
// and its message boxes answered through the window layer's seams.
#include "client/DlgDataFlow.h"

#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "testing/kvlogreader.h"
#include "testing/kvtesting.h"
#include "testing/kvuifixture.h"

namespace {

namespace seam = kvui::seam;
using kelvadorin::dataflow_item;

// The message box type of every check failure: an OK button with the exclamation icon.
// expect_refusal compares each refusal's type with it exactly.
const UINT k_refusal = MB_OK | MB_ICONEXCLAMATION;

// The send part: its captions, the file, total, length and offset fields, and their two spins. It
// is enabled only while the action is send.
const std::vector<int> k_send_part = {1038, 1039, 1042, 1043, 1044, 1045, 1046, 1047,
                                      1025, 1031, 1032, 1033, 1058, 1059};
// The receive part: its captions, the receive-mode list, the receive length, the verify file,
// total, length and offset fields, and three spins. It is enabled only while the action is
// receive.
const std::vector<int> k_recv_part = {1040, 1041, 1048, 1049, 1050, 1051, 1052, 1053, 1054, 1055,
                                      1026, 1034, 1027, 1035, 1036, 1037, 1060, 1061, 1062};
// The jump part: the target list, the repeat-count field, its spin and its caption. Unlike the
// other parts, it is hidden rather than disabled.
const std::vector<int> k_jump_part = {1023, 1000, 1066, 1001};

// A step with only a name and an action set. Every other field keeps the default of dataflow_item.
dataflow_item step(const char* name, int action) {
    dataflow_item it;
    it.name = name;
    it.action = action;
    return it;
}

// A plan with a step of every action.
std::vector<dataflow_item> plan_of_every_action() {
    // The jump step's target names the send step "S".
    dataflow_item jump = step("J", kelvadorin::action_jump);
    jump.jump_action_name = "S";
    // The order send, receive, close, jump matches the action list. The tests pass action values
    // as indexes into that list.
    return {step("S", kelvadorin::action_send), step("R", kelvadorin::action_receive),
            step("C", kelvadorin::action_close), jump};
}

// Records a failure for an unknown id but returns a shared blank window rather than null. The test
// then goes on and reports each later mismatch instead of crashing.
CWnd& ctl(CDialog& dlg, int id) {
    CWnd* w = dlg.GetDlgItem(id);
    if (!w) {
        ADD_FAILURE() << "no control " << id;
        static CWnd none;
        return none;
    }
    return *w;
}

std::string text(CDialog& dlg, int id) { return seam::text(ctl(dlg, id)); }

// Replaces a field's text as an operator does: select all, then type (or
// delete).
void enter(CDialog& dlg, int id, const std::string& value) {
    CWnd& w = ctl(dlg, id);
    seam::press_key(w, 'A', seam::mod_ctrl);
    if (value.empty())
        seam::press_key(w, VK_DELETE);
    else
        seam::type_text(w, value);
}

// Picks an entry as an operator would. The tests rely on the editor's selection-change handling
// running, for example to show a part.
void choose(CDialog& dlg, int id, int index) { seam::choose_combo(ctl(dlg, id), index); }

// The answer is queued before the click, because the click opens the file dialog, which takes the
// queued answer.
void browse(CDialog& dlg, int id, const std::string& path) {
    seam::answer_file_dialog(path);
    seam::click_browse(ctl(dlg, id));
}

// ASSERT_NE returns from this function early. The caller's -1 values then stay unchanged and fail
// its comparisons.
void spin_range(CDialog& dlg, int id, int& lower, int& upper) {
    auto* spin = dynamic_cast<CSpinButtonCtrl*>(&ctl(dlg, id));
    ASSERT_NE(spin, nullptr) << id;
    spin->GetRange32(lower, upper);
}

class step_editor : public kvtesting::ui_test {
protected:
    // The base set-up resets the window layer first. The resources are then registered into the
    // fresh state, so each test sees the client's templates.
    void SetUp() override {
        kvtesting::ui_test::SetUp();
        kvclient_register_resources();
    }

    // Runs the editor modally; hook acts once it is initialised and shown
    // and must end it.
    INT_PTR run(CDlgDataFlow& dlg, const std::function<void(CDlgDataFlow&)>& hook) {
        // The cast holds because the next modal dialog is dlg itself. DoModal returns only after
        // the hook has ended the editor.
        seam::on_next_modal([hook](CDialog& d) { hook(static_cast<CDlgDataFlow&>(d)); });
        return dlg.DoModal();
    }

    // A file of size bytes (sparse: large ones take no room).
    std::string file(const std::string& name, off_t size) {
        // The file is created empty and then truncated up to size. A 20000000000-byte file
        // therefore costs no disk space. EXPECT is used because this function returns a value.
        const std::string path = m_dir.file(name);
        EXPECT_TRUE(kvtesting::write_all(path, ""));
        EXPECT_EQ(truncate(path.c_str(), size), 0);
        return path;
    }

    // Clicks the store button with one refusal expected: its text, the icon,
    // and the focus on the named control with its whole text selected.
    void expect_refusal(CDlgDataFlow& dlg, const std::string& message, int focus) {
        // The box count is taken before the click, so exactly one new box must follow. The answer
        // is queued first, because the box is modal.
        const size_t boxes = seam::message_boxes().size();
        seam::answer_message_box(IDOK);
        seam::click(ctl(dlg, IDC_BTN_OK));
        ASSERT_EQ(seam::message_boxes().size(), boxes + 1);
        EXPECT_EQ(seam::message_boxes().back().text, message);
        EXPECT_EQ(seam::message_boxes().back().type, k_refusal);
        EXPECT_EQ(seam::message_boxes().back().caption, "Kelvadorin客户端");
        CWnd& target = ctl(dlg, focus);
        // The focus may move after the box closes, so the check waits up to a bound of 2000. The
        // selection check applies to edits only; a combo target such as IDC_CMB_JUMP skips it.
        EXPECT_TRUE(seam::pump_until([&] { return seam::has_focus(target); }, 2000)) << "focus on " << focus;
        if (auto* edit = dynamic_cast<CEdit*>(&target)) {
            int start = -1, end = -1;
            edit->GetSel(start, end);
            EXPECT_EQ(start, 0);
            EXPECT_EQ(end, static_cast<int>(seam::text(target).size()));
        }
        EXPECT_TRUE(seam::visible(dlg)) << "the dialog stays open";
    }

    // A fresh folder for each test, holding its data files and logs.
    kvtesting::temp_dir m_dir;
};

TEST_F(step_editor, set_up_in_add_mode) {
    CDlgDataFlow dlg;
    dlg.SetDataflowList(plan_of_every_action());
    const INT_PTR r = run(dlg, [&](CDlgDataFlow& d) {
        // Add mode sets the caption and the store button's text when the editor shows.
        EXPECT_EQ(seam::text(d), "添加网络交互流程");
        EXPECT_EQ(text(d, IDC_BTN_OK), "添加");
        // The store button stays disabled until the operator changes something.
        EXPECT_FALSE(seam::enabled(ctl(d, IDC_BTN_OK)));
        EXPECT_TRUE(seam::enabled(ctl(d, IDC_BTN_CANCEL)));

        EXPECT_EQ(seam::combo_items(ctl(d, IDC_CMB_ACTION)),
                  (std::vector<std::string>{"发送数据", "接收数据", "关闭网络连接", "跳转到流程"}));
        // Index 0 is send, so a new step starts as a send step with the send part enabled.
        EXPECT_EQ(seam::combo_selection(ctl(d, IDC_CMB_ACTION)), 0);
        // Jump targets: the send and receive steps only, in plan order.
        EXPECT_EQ(seam::combo_items(ctl(d, IDC_CMB_JUMP)), (std::vector<std::string>{"S", "R"}));
        EXPECT_EQ(seam::combo_selection(ctl(d, IDC_CMB_JUMP)), 0);
        for (int id : k_jump_part) EXPECT_FALSE(seam::visible(ctl(d, id))) << id;
        // The repeat count starts at 1, the lower end of its spin range checked below.
        EXPECT_EQ(text(d, IDC_EDT_JUMP_COUNT), "1");

        EXPECT_EQ(text(d, IDC_EDT_NAME), "");
        EXPECT_EQ(text(d, IDC_EDT_WTIME), "0");
        EXPECT_EQ(seam::combo_items(ctl(d, IDC_CMB_WTIME_UNIT)), (std::vector<std::string>{"秒", "分钟", "小时"}));
        EXPECT_EQ(seam::combo_selection(ctl(d, IDC_CMB_WTIME_UNIT)), 0);
        // The number fields start at "0", but the verify total starts empty, like both file
        // fields.
        for (int id : {IDC_EDT_SEND_TOTAL, IDC_EDT_SEND_LEN, IDC_EDT_SEND_OFFSET, IDC_EDT_RECV_LEN, IDC_EDT_VFY_LEN,
                       IDC_EDT_VFY_OFFSET})
            EXPECT_EQ(text(d, id), "0") << id;
        EXPECT_EQ(text(d, IDC_EDT_SENDFILE), "");
        EXPECT_EQ(text(d, IDC_EDT_RECV_VFYFILE), "");
        EXPECT_EQ(text(d, IDC_EDT_VFY_TOTAL), "");
        EXPECT_EQ(seam::combo_items(ctl(d, IDC_CMB_RECV_MODE)),
                  (std::vector<std::string>{"固定长度", "不低于指定长度"}));
        EXPECT_EQ(seam::combo_selection(ctl(d, IDC_CMB_RECV_MODE)), 0);
        for (int id : k_send_part) EXPECT_TRUE(seam::enabled(ctl(d, id))) << id;
        for (int id : k_recv_part) EXPECT_FALSE(seam::enabled(ctl(d, id))) << id;

        // Length and offset spins run from 0 to 0 while no file is chosen. Their upper end follows
        // the chosen file's length, as a_chosen_file_proposes_its_length shows.
        const struct {
            int id, lower, upper;
        } spins[] = {{IDC_SPN_JUMP_COUNT, 1, INT_MAX}, {IDC_SPN_WTIME, 0, INT_MAX}, {IDC_SPN_SEND_LEN, 0, 0},
                     {IDC_SPN_SEND_OFFSET, 0, 0},      {IDC_SPN_RECV_LEN, 0, 0},    {IDC_SPN_VFY_LEN, 0, 0},
                     {IDC_SPN_VFY_OFFSET, 0, 0}};
        for (const auto& s : spins) {
            int lower = -1, upper = -1;
            spin_range(d, s.id, lower, upper);
            EXPECT_EQ(lower, s.lower) << s.id;
            EXPECT_EQ(upper, s.upper) << s.id;
        }

        // Both browse buttons open a file dialog with the editor's filter.
        seam::cancel_file_dialog();
        seam::click_browse(ctl(d, IDC_EDT_SENDFILE));
        choose(d, IDC_CMB_ACTION, kelvadorin::action_receive);
        seam::cancel_file_dialog();
        seam::click_browse(ctl(d, IDC_EDT_RECV_VFYFILE));
        // Exactly two dialogs: one for each browse, and none elsewhere.
        ASSERT_EQ(seam::file_dialogs().size(), 2u);
        for (const seam::file_dialog& f : seam::file_dialogs()) {
            EXPECT_TRUE(f.open);
            EXPECT_EQ(f.filter, "All Files (*.*)|*.*|DAT Files (*.dat)|*.dat|BIN Files (*.bin)|*.bin||");
            EXPECT_EQ(f.default_ext, "");
            EXPECT_EQ(f.flags, static_cast<DWORD>(OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT));
        }
        seam::click(ctl(d, IDC_BTN_CANCEL));
    });
    // Cancel ends the modal loop with IDCANCEL.
    EXPECT_EQ(r, IDCANCEL);
}

TEST_F(step_editor, a_plan_without_steps_offers_no_jump) {
    CDlgDataFlow dlg;
    // SetDataflowList is never called, so the plan is empty and the action list stops at close. In
    // the "jump without a target" session, a plan of a single close step does offer jump, but with
    // an empty target list.
    run(dlg, [&](CDlgDataFlow& d) {
        EXPECT_EQ(seam::combo_items(ctl(d, IDC_CMB_ACTION)),
                  (std::vector<std::string>{"发送数据", "接收数据", "关闭网络连接"}));
        EXPECT_TRUE(seam::combo_items(ctl(d, IDC_CMB_JUMP)).empty());
        for (int id : k_jump_part) EXPECT_FALSE(seam::visible(ctl(d, id))) << id;
        seam::click(ctl(d, IDC_BTN_CANCEL));
    });
}

// Typed number fields take 10 whole digits, no point and no sign.
TEST_F(step_editor, number_fields_take_ten_digits) {
    CDlgDataFlow dlg;
    dlg.SetDataflowList(plan_of_every_action());
    const struct {
        int action;
        int id;
    } fields[] = {{kelvadorin::action_send, IDC_EDT_WTIME},          {kelvadorin::action_send, IDC_EDT_SEND_LEN},
                  {kelvadorin::action_send, IDC_EDT_SEND_OFFSET},    {kelvadorin::action_receive, IDC_EDT_RECV_LEN},
                  {kelvadorin::action_receive, IDC_EDT_VFY_LEN},     {kelvadorin::action_receive, IDC_EDT_VFY_OFFSET},
                  {kelvadorin::action_jump, IDC_EDT_JUMP_COUNT}};
    // Each field is typed with its own action chosen first, because the fields of other parts are
    // disabled and take no keys.
    run(dlg, [&](CDlgDataFlow& d) {
        for (const auto& f : fields) {
            choose(d, IDC_CMB_ACTION, f.action);
            // The filter drops the sign and the point. It keeps the first ten of the fourteen
            // digits 12345678901234, giving 1234567890.
            enter(d, f.id, "-12345.678901234");
            EXPECT_EQ(text(d, f.id), "1234567890") << f.id;
        }
        seam::click(ctl(d, IDC_BTN_CANCEL));
    });
}

// Each action shows and enables only what it uses; choosing one enables the
// store button.
TEST_F(step_editor, each_action_shows_its_controls) {
    // The rows start away from the default send, so the first choice is a real change and enables
    // the store button. They end back at send.
    const struct {
        int action;
        bool jump_shown, send_enabled, recv_enabled;
    } rows[] = {
        {kelvadorin::action_receive, false, false, true},
        {kelvadorin::action_close, false, false, false},
        {kelvadorin::action_jump, true, false, false},
        {kelvadorin::action_send, false, true, false},
    };
    CDlgDataFlow dlg;
    dlg.SetDataflowList(plan_of_every_action());
    run(dlg, [&](CDlgDataFlow& d) {
        EXPECT_FALSE(seam::enabled(ctl(d, IDC_BTN_OK)));
        for (const auto& row : rows) {
            SCOPED_TRACE("action " + std::to_string(row.action));
            choose(d, IDC_CMB_ACTION, row.action);
            EXPECT_TRUE(seam::enabled(ctl(d, IDC_BTN_OK)));
            for (int id : k_jump_part) EXPECT_EQ(seam::visible(ctl(d, id)), row.jump_shown) << id;
            for (int id : k_send_part) EXPECT_EQ(seam::enabled(ctl(d, id)), row.send_enabled) << id;
            for (int id : k_recv_part) EXPECT_EQ(seam::enabled(ctl(d, id)), row.recv_enabled) << id;
        }
        seam::click(ctl(d, IDC_BTN_CANCEL));
    });
}

// Choosing a file proposes its whole length as the length to send or to
// verify, as far as the field holds it; the spin ranges end at the length,
// or at the largest a spin takes.
TEST_F(step_editor, a_chosen_file_proposes_its_length) {
    // A 5000-byte file proposes 5000 everywhere. A 5000000000-byte file fits the ten-digit field,
    // but the spins stop at INT_MAX. A 20000000000-byte file shows its full total, but the length
    // is cut to 9999999999, the largest the field holds.
    const struct {
        off_t size;
        const char* total;
        const char* length;
        int upper;
    } rows[] = {
        {5000, "5000", "5000", 5000},
        {0, "0", "0", 0},
        {5000000000, "5000000000", "5000000000", INT_MAX},
        {20000000000, "20000000000", "9999999999", INT_MAX},
    };
    // The receive part's spins include the receive length as well as the verify length and offset.
    const struct {
        int action, file, total, length;
        std::vector<int> spins;
    } parts[] = {
        {kelvadorin::action_send, IDC_EDT_SENDFILE, IDC_EDT_SEND_TOTAL, IDC_EDT_SEND_LEN,
         {IDC_SPN_SEND_LEN, IDC_SPN_SEND_OFFSET}},
        {kelvadorin::action_receive, IDC_EDT_RECV_VFYFILE, IDC_EDT_VFY_TOTAL, IDC_EDT_VFY_LEN,
         {IDC_SPN_RECV_LEN, IDC_SPN_VFY_LEN, IDC_SPN_VFY_OFFSET}},
    };
    for (const auto& part : parts) {
        for (const auto& row : rows) {
            SCOPED_TRACE("file control " + std::to_string(part.file) + ", size " + std::to_string(row.size));
            // Each row recreates the file at its new size under the same name.
            const std::string path = file("data.bin", row.size);
            CDlgDataFlow dlg;
            run(dlg, [&](CDlgDataFlow& d) {
                if (part.action != kelvadorin::action_send) choose(d, IDC_CMB_ACTION, part.action);
                // "7" is typed first to show that the chosen file's length overwrites what was
                // typed.
                enter(d, part.length, "7");
                browse(d, part.file, path);
                EXPECT_EQ(text(d, part.file), path);
                EXPECT_EQ(text(d, part.total), row.total);
                EXPECT_EQ(text(d, part.length), row.length);
                for (int id : part.spins) {
                    int lower = -1, upper = -1;
                    spin_range(d, id, lower, upper);
                    EXPECT_EQ(lower, 0) << id;
                    EXPECT_EQ(upper, row.upper) << id;
                }
                // The browse changed fields, so the store button is enabled.
                EXPECT_TRUE(seam::enabled(ctl(d, IDC_BTN_OK)));
                seam::click(ctl(d, IDC_BTN_CANCEL));
            });
        }
    }
}

// The checks run in their order: each row's refusal shows while every rule
// before it holds; its fix makes the rule hold (and may break a later one).
// Each session starts from a dialog that breaks its rules and ends stored.
TEST_F(step_editor, checks_refuse_in_order_with_message_and_focus) {
    const std::string file5000 = file("send5000.bin", 5000);
    const std::string file1000 = file("ref1000.bin", 1000);
    const std::string missing = m_dir.file("missing.bin");
    typedef std::function<void(CDlgDataFlow&)> act;
    struct row {
        const char* rule;
        const char* message;
        int focus;
        act fix;
    };
    struct session {
        const char* name;
        std::vector<dataflow_item> plan;
        act start;
        std::vector<row> rows;
        std::function<void(const dataflow_item&)> stored;
    };
    // Each rule's message names the field and the values in play. For example, rule 7: length 6000
    // is more than the file's 5000. Rule 15: offset 950 plus length 100 gives 1050, more than the
    // 1000-byte file.
    const std::vector<session> sessions = {
        {"send",
         {step("A", kelvadorin::action_send)},
         [&](CDlgDataFlow& d) {
             // The file field names a file that does not exist, and both the length and the wait
             // are emptied. The name is also empty, so check 1 fails first.
             browse(d, IDC_EDT_SENDFILE, missing);
             enter(d, IDC_EDT_SEND_LEN, "");
             enter(d, IDC_EDT_WTIME, "");
         },
         {
             {"1", "流程名称不能为空，请重新输入。", IDC_EDT_NAME, [](CDlgDataFlow& d) { enter(d, IDC_EDT_NAME, " A "); }},
             {"2", "流程名称已经存在，请重新输入没有重复的流程名称。", IDC_EDT_NAME,
              [](CDlgDataFlow& d) { enter(d, IDC_EDT_NAME, " B "); }},
             {"3", "流程完成后等待时间不能为空，请重新输入。", IDC_EDT_WTIME,
              [](CDlgDataFlow& d) { enter(d, IDC_EDT_WTIME, "4294967296"); }},
             {"wait in 32 bits", "流程完成后等待时间不能超过 4294967295 秒，请重新输入。", IDC_EDT_WTIME,
              [](CDlgDataFlow& d) { enter(d, IDC_EDT_WTIME, "5"); }},
             {"4", "发送数据长度不能为空，请重新输入。", IDC_EDT_SEND_LEN,
              [](CDlgDataFlow& d) { enter(d, IDC_EDT_SEND_LEN, "0"); }},
             {"5", "发送数据长度不能为 0，请重新输入。", IDC_EDT_SEND_LEN,
              [](CDlgDataFlow& d) { enter(d, IDC_EDT_SEND_LEN, "6000"); }},
             {"6", "发送数据文件不存在，请重新输入。", IDC_EDT_SENDFILE,
              [&](CDlgDataFlow& d) {
                  // Choosing the file proposes its length of 5000. The length is then typed as
                  // 6000 again so that rule 7 still fires.
                  browse(d, IDC_EDT_SENDFILE, file5000);
                  enter(d, IDC_EDT_SEND_LEN, "6000");
              }},
             {"7", "发送数据长度 6000 已经超出发送数据文件的实际总长度 5000，请重新输入。", IDC_EDT_SEND_LEN,
              [](CDlgDataFlow& d) { enter(d, IDC_EDT_SEND_LEN, "4000"); }},
         },
         [&](const dataflow_item& it) {
             EXPECT_EQ(it.name, "B");
             EXPECT_EQ(it.action, kelvadorin::action_send);
             EXPECT_EQ(it.wtime, 5u);
             EXPECT_EQ(it.send_file, file5000);
             EXPECT_EQ(it.send_len, 4000u);
         }},
        {"receive",
         {step("A", kelvadorin::action_send)},
         [&](CDlgDataFlow& d) {
             choose(d, IDC_CMB_ACTION, kelvadorin::action_receive);
             enter(d, IDC_EDT_NAME, "R");
             enter(d, IDC_EDT_RECV_LEN, "");
             enter(d, IDC_EDT_VFY_LEN, "200");
             enter(d, IDC_EDT_VFY_OFFSET, "");
         },
         {
             {"8", "接收数据长度不能为空，请重新输入。", IDC_EDT_RECV_LEN,
              [](CDlgDataFlow& d) { enter(d, IDC_EDT_RECV_LEN, "0"); }},
             {"9", "接收数据长度不能为 0，请重新输入。", IDC_EDT_RECV_LEN,
              [](CDlgDataFlow& d) { enter(d, IDC_EDT_RECV_LEN, "100"); }},
             {"10", "验证数据基准文件不能为空，请重新输入。", IDC_EDT_RECV_VFYFILE,
              [&](CDlgDataFlow& d) {
                  // A missing file changes no field. The verify length of 200 is typed again so
                  // the later checks see it.
                  browse(d, IDC_EDT_RECV_VFYFILE, missing);
                  enter(d, IDC_EDT_VFY_LEN, "200");
              }},
             {"11", "验证数据基准文件不存在，请重新输入。", IDC_EDT_RECV_VFYFILE,
              [&](CDlgDataFlow& d) {
                  // The 1000-byte file proposes 1000; 1200 is then typed so that rule 13 fires.
                  browse(d, IDC_EDT_RECV_VFYFILE, file1000);
                  enter(d, IDC_EDT_VFY_LEN, "1200");
              }},
             {"12", "验证数据偏移值不能为空，请重新输入。", IDC_EDT_VFY_OFFSET,
              [](CDlgDataFlow& d) { enter(d, IDC_EDT_VFY_OFFSET, "950"); }},
             {"13", "验证数据长度 1200 已经超出验证数据基准文件的实际总长度 1000，请重新输入。", IDC_EDT_VFY_LEN,
              [](CDlgDataFlow& d) { enter(d, IDC_EDT_VFY_LEN, "200"); }},
             {"14", "验证数据长度 200 已经超出接收数据长度 100，请重新输入。", IDC_EDT_VFY_LEN,
              [](CDlgDataFlow& d) { enter(d, IDC_EDT_VFY_LEN, "100"); }},
             {"15",
              "验证数据偏移值 950 与验证数据长度 100 之和为 1050，已经超出验证数据基准文件的实际总长度 1000，"
              "请重新输入。",
              IDC_EDT_VFY_LEN, [](CDlgDataFlow& d) { enter(d, IDC_EDT_VFY_OFFSET, "900"); }},
         },
         [&](const dataflow_item& it) {
             EXPECT_EQ(it.name, "R");
             EXPECT_EQ(it.action, kelvadorin::action_receive);
             EXPECT_EQ(it.recv_len, 100u);
             EXPECT_EQ(it.recv_vryfile, file1000);
             EXPECT_EQ(it.recv_vrylen, 100u);
             EXPECT_EQ(it.recv_vryoff, 900u);
         }},
        {"jump",
         {step("A", kelvadorin::action_send), step("C", kelvadorin::action_close)},
         [](CDlgDataFlow& d) {
             choose(d, IDC_CMB_ACTION, kelvadorin::action_jump);
             enter(d, IDC_EDT_NAME, "J");
             // One more than 4294967295 is typed, so the first click is refused.
             enter(d, IDC_EDT_JUMP_COUNT, "4294967296");
         },
         {
             {"repeat count in 32 bits", "重复次数不能超过 4294967295，请重新输入。", IDC_EDT_JUMP_COUNT,
              [](CDlgDataFlow& d) { enter(d, IDC_EDT_JUMP_COUNT, "0"); }},
         },
         [](const dataflow_item& it) {
             EXPECT_EQ(it.action, kelvadorin::action_jump);
             // "A" is the only target. The close step "C" is not offered as a jump target.
             EXPECT_EQ(it.jump_action_name, "A");
             EXPECT_EQ(it.jump_action_count, 0u);
         }},
        {"jump without a target",
         {step("C", kelvadorin::action_close)},
         [](CDlgDataFlow& d) {
             choose(d, IDC_CMB_ACTION, kelvadorin::action_jump);
             enter(d, IDC_EDT_NAME, "J");
         },
         {
             {"jump target", "跳转目标流程不能为空，请先添加发送数据或接收数据流程。", IDC_CMB_JUMP,
              [](CDlgDataFlow& d) { choose(d, IDC_CMB_ACTION, kelvadorin::action_close); }},
         },
         [](const dataflow_item& it) { EXPECT_EQ(it.action, kelvadorin::action_close); }},
    };
    // Each session starts a new editor with its own plan. After every rule has been fixed, one
    // click stores the step with no new box.
    for (const session& s : sessions) {
        SCOPED_TRACE(std::string("session ") + s.name);
        CDlgDataFlow dlg;
        dlg.SetDataflowList(s.plan);
        const INT_PTR r = run(dlg, [&](CDlgDataFlow& d) {
            s.start(d);
            for (const row& rw : s.rows) {
                SCOPED_TRACE(std::string("rule ") + rw.rule);
                expect_refusal(d, rw.message, rw.focus);
                rw.fix(d);
            }
            const size_t boxes = seam::message_boxes().size();
            seam::click(ctl(d, IDC_BTN_OK));
            EXPECT_EQ(seam::message_boxes().size(), boxes);
            // If the store failed and the editor is still open, Cancel ends it so that DoModal
            // returns. The r check then reports the failure.
            if (seam::visible(d)) seam::click(ctl(d, IDC_BTN_CANCEL));
        });
        EXPECT_EQ(r, IDOK);
        // The stored step is read only after IDOK.
        if (r == IDOK) s.stored(dlg.GetDataflow());
    }
}

// A step being changed may keep its name; a close or jump step passes with
// checks 1 to 3 only, whatever the send and receive fields hold.
TEST_F(step_editor, keeping_the_name_of_the_changed_step_passes) {
    std::vector<dataflow_item> plan = {step("A", kelvadorin::action_close), step("B", kelvadorin::action_close)};
    CDlgDataFlow dlg;
    // Modify mode is given the changed step itself from the plan. Its own name "A" therefore does
    // not count as a duplicate.
    dlg.SetAddMode(false);
    dlg.SetDataflow(plan[0]);
    dlg.SetDataflowList(plan);
    const INT_PTR r = run(dlg, [&](CDlgDataFlow& d) {
        // The send length 0 of a close step is not checked.
        enter(d, IDC_EDT_WTIME, "1");
        seam::click(ctl(d, IDC_BTN_OK));
    });
    EXPECT_EQ(r, IDOK);
    EXPECT_TRUE(seam::message_boxes().empty());
    EXPECT_EQ(dlg.GetDataflow().name, "A");
    EXPECT_EQ(dlg.GetDataflow().wtime, 1u);
}

// The wait is stored in seconds with the unit it was typed in, and shown
// again in that unit.
TEST_F(step_editor, a_wait_in_minutes_is_stored_in_seconds_and_shown_in_minutes) {
    CDlgDataFlow add;
    add.SetDataflowList({step("A", kelvadorin::action_send)});
    ASSERT_EQ(run(add,
                  [&](CDlgDataFlow& d) {
                      choose(d, IDC_CMB_ACTION, kelvadorin::action_close);
                      enter(d, IDC_EDT_NAME, "W");
                      enter(d, IDC_EDT_WTIME, "5");
                      choose(d, IDC_CMB_WTIME_UNIT, kelvadorin::wtime_unit_minute);
                      seam::click(ctl(d, IDC_BTN_OK));
                  }),
              IDOK);
    const dataflow_item stored = add.GetDataflow();
    // 5 minutes are stored as 5 × 60 = 300 seconds, with unit 1 (minutes). Modify mode shows 300 /
    // 60 = 5.
    EXPECT_EQ(stored.wtime, 300u);
    EXPECT_EQ(stored.wtime_unit, 1u);

    CDlgDataFlow modify;
    modify.SetAddMode(false);
    modify.SetDataflow(stored);
    modify.SetDataflowList({step("A", kelvadorin::action_send), stored});
    run(modify, [&](CDlgDataFlow& d) {
        EXPECT_EQ(seam::text(d), "修改网络交互流程");
        EXPECT_EQ(text(d, IDC_BTN_OK), "修改");
        // Loading a step in modify mode does not count as a change, so the store button stays
        // disabled.
        EXPECT_FALSE(seam::enabled(ctl(d, IDC_BTN_OK)));
        EXPECT_EQ(text(d, IDC_EDT_NAME), "W");
        EXPECT_EQ(seam::combo_selection(ctl(d, IDC_CMB_ACTION)), kelvadorin::action_close);
        EXPECT_EQ(text(d, IDC_EDT_WTIME), "5");
        EXPECT_EQ(seam::combo_selection(ctl(d, IDC_CMB_WTIME_UNIT)), 1);
        seam::click(ctl(d, IDC_BTN_CANCEL));
    });
}

// A jump step stores the chosen target's text and the count, and the send
// and receive values that the disabled fields hold.
TEST_F(step_editor, a_jump_step_stores_its_target_and_the_other_fields) {
    const std::string data = file("data.bin", 5000);
    CDlgDataFlow dlg;
    dlg.SetDataflowList(plan_of_every_action());
    const INT_PTR r = run(dlg, [&](CDlgDataFlow& d) {
        enter(d, IDC_EDT_NAME, "K");
        browse(d, IDC_EDT_SENDFILE, data);
        enter(d, IDC_EDT_SEND_LEN, "4000");
        choose(d, IDC_CMB_ACTION, kelvadorin::action_receive);
        choose(d, IDC_CMB_RECV_MODE, kelvadorin::recv_at_least);
        enter(d, IDC_EDT_RECV_LEN, "5000000000");
        choose(d, IDC_CMB_ACTION, kelvadorin::action_jump);
        // Index 1 of the targets S and R picks "R".
        choose(d, IDC_CMB_JUMP, 1);
        enter(d, IDC_EDT_JUMP_COUNT, "3");
        seam::click(ctl(d, IDC_BTN_OK));
    });
    ASSERT_EQ(r, IDOK);
    const dataflow_item it = dlg.GetDataflow();
    EXPECT_EQ(it.action, kelvadorin::action_jump);
    EXPECT_EQ(it.jump_action_name, "R");
    EXPECT_EQ(it.jump_action_count, 3u);
    EXPECT_EQ(it.send_file, data);
    EXPECT_EQ(it.send_len, 4000u);
    EXPECT_EQ(it.recv_mode, kelvadorin::recv_at_least);
    // Lengths keep all their digits (not cut to 32 bits).
    EXPECT_EQ(it.recv_len, 5000000000u);
}

// Modify mode loads every field; the stored lengths replace the lengths the
// files propose, and the target is found by its exact text.
TEST_F(step_editor, modify_mode_loads_the_step) {
    const std::string data = file("data.bin", 5000);
    const std::string ref = file("ref.bin", 1000);
    dataflow_item it = step("X", kelvadorin::action_jump);
    it.jump_action_name = "R";
    it.jump_action_count = 7;
    it.wtime = 7200;
    it.wtime_unit = kelvadorin::wtime_unit_hour;
    it.send_file = data;
    it.send_len = 10;
    it.recv_mode = kelvadorin::recv_at_least;
    it.recv_len = 300;
    it.recv_vryfile = ref;
    it.recv_vrylen = 100;
    it.recv_vryoff = 20;
    // The plan holds both "r" and "R". Finding the target by exact text selects index 1, not the
    // "r" at index 0.
    const std::vector<dataflow_item> plan = {step("r", kelvadorin::action_send), step("R", kelvadorin::action_receive),
                                             it};
    CDlgDataFlow dlg;
    dlg.SetAddMode(false);
    dlg.SetDataflow(it);
    dlg.SetDataflowList(plan);
    const INT_PTR r = run(dlg, [&](CDlgDataFlow& d) {
        EXPECT_EQ(text(d, IDC_EDT_NAME), "X");
        EXPECT_EQ(seam::combo_selection(ctl(d, IDC_CMB_ACTION)), kelvadorin::action_jump);
        EXPECT_EQ(seam::combo_selection(ctl(d, IDC_CMB_JUMP)), 1);
        for (int id : k_jump_part) EXPECT_TRUE(seam::visible(ctl(d, id))) << id;
        EXPECT_EQ(text(d, IDC_EDT_JUMP_COUNT), "7");
        // 7200 seconds shown in hours (unit 2) is 7200 / 3600 = 2.
        EXPECT_EQ(text(d, IDC_EDT_WTIME), "2");
        EXPECT_EQ(seam::combo_selection(ctl(d, IDC_CMB_WTIME_UNIT)), 2);
        EXPECT_EQ(text(d, IDC_EDT_SENDFILE), data);
        EXPECT_EQ(text(d, IDC_EDT_SEND_TOTAL), "5000");
        // The stored length 10 replaces the 5000 that the file would propose.
        EXPECT_EQ(text(d, IDC_EDT_SEND_LEN), "10");
        EXPECT_EQ(seam::combo_selection(ctl(d, IDC_CMB_RECV_MODE)), 1);
        EXPECT_EQ(text(d, IDC_EDT_RECV_LEN), "300");
        EXPECT_EQ(text(d, IDC_EDT_RECV_VFYFILE), ref);
        EXPECT_EQ(text(d, IDC_EDT_VFY_TOTAL), "1000");
        EXPECT_EQ(text(d, IDC_EDT_VFY_LEN), "100");
        EXPECT_EQ(text(d, IDC_EDT_VFY_OFFSET), "20");
        for (int id : k_send_part) EXPECT_FALSE(seam::enabled(ctl(d, id))) << id;
        for (int id : k_recv_part) EXPECT_FALSE(seam::enabled(ctl(d, id))) << id;
        EXPECT_FALSE(seam::enabled(ctl(d, IDC_BTN_OK)));
        // A change enables the store button; the step comes back as it was.
        enter(d, IDC_EDT_NAME, "Y");
        enter(d, IDC_EDT_NAME, "X");
        seam::click(ctl(d, IDC_BTN_OK));
    });
    ASSERT_EQ(r, IDOK);
    EXPECT_TRUE(dlg.GetDataflow() == it);
}

// Shown again (hidden and shown), the editor keeps what the operator typed.
TEST_F(step_editor, showing_again_keeps_the_typed_fields) {
    dataflow_item it = step("A", kelvadorin::action_close);
    CDlgDataFlow dlg;
    dlg.SetAddMode(false);
    dlg.SetDataflow(it);
    dlg.SetDataflowList({it});
    // The editor is opened without a modal loop, so it can be hidden and shown again between
    // checks.
    ASSERT_TRUE(seam::open_dialog(dlg));
    ASSERT_EQ(text(dlg, IDC_EDT_NAME), "A");
    enter(dlg, IDC_EDT_NAME, "B");
    ASSERT_TRUE(seam::enabled(ctl(dlg, IDC_BTN_OK)));
    dlg.ShowWindow(SW_HIDE);
    dlg.ShowWindow(SW_SHOW);
    // The pump lets the show take effect before the fields are read.
    seam::pump();
    EXPECT_TRUE(seam::visible(dlg));
    EXPECT_EQ(text(dlg, IDC_EDT_NAME), "B");
    EXPECT_TRUE(seam::enabled(ctl(dlg, IDC_BTN_OK)));
    seam::close_dialog(dlg);
}

// Enter stores through the checks (the store button is the default button)
// and does nothing while that button is disabled; Cancel, Escape and the
// close box end the editor without storing.
TEST_F(step_editor, enter_stores_through_the_checks) {
    CDlgDataFlow dlg;
    dlg.SetDataflowList({step("A", kelvadorin::action_send)});
    const INT_PTR r = run(dlg, [&](CDlgDataFlow& d) {
        // The store button is still disabled, so Enter neither stores nor shows a box.
        seam::press_key(ctl(d, IDC_EDT_NAME), VK_RETURN);
        seam::pump();
        ASSERT_TRUE(seam::visible(d)) << "Enter ended the unchanged editor";
        EXPECT_TRUE(seam::message_boxes().empty());
        // Choosing close is a change, so the next Enter runs the checks and the empty name is
        // refused.
        choose(d, IDC_CMB_ACTION, kelvadorin::action_close);
        seam::answer_message_box(IDOK);
        seam::press_key(ctl(d, IDC_EDT_NAME), VK_RETURN);
        seam::pump();
        ASSERT_TRUE(seam::visible(d)) << "Enter ended the editor past the checks";
        ASSERT_EQ(seam::message_boxes().size(), 1u);
        EXPECT_EQ(seam::message_boxes()[0].text, "流程名称不能为空，请重新输入。");
        enter(d, IDC_EDT_NAME, "E");
        seam::press_key(ctl(d, IDC_EDT_NAME), VK_RETURN);
    });
    ASSERT_EQ(r, IDOK);
    EXPECT_EQ(dlg.GetDataflow().name, "E");
    EXPECT_EQ(dlg.GetDataflow().action, kelvadorin::action_close);

    const dataflow_item original = step("A", kelvadorin::action_close);
    // Each way ends the editor with IDCANCEL. The step read afterwards is the one given, not the
    // "Z" that was typed.
    const std::vector<std::pair<const char*, std::function<void(CDlgDataFlow&)>>> ways = {
        {"cancel", [](CDlgDataFlow& d) { seam::click(ctl(d, IDC_BTN_CANCEL)); }},
        {"escape", [](CDlgDataFlow& d) { seam::press_key(ctl(d, IDC_EDT_NAME), VK_ESCAPE); }},
        {"close box", [](CDlgDataFlow& d) { seam::close_box(d); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.first);
        CDlgDataFlow modify;
        modify.SetAddMode(false);
        modify.SetDataflow(original);
        modify.SetDataflowList({original});
        EXPECT_EQ(run(modify,
                      [&](CDlgDataFlow& d) {
                          enter(d, IDC_EDT_NAME, "Z");
                          way.second(d);
                      }),
                  IDCANCEL);
        EXPECT_TRUE(modify.GetDataflow() == original);
    }
}

// Values stored in 32 bits are refused above 4294967295 rather than cut;
// the largest that fits is stored.
TEST_F(step_editor, values_beyond_32_bits_are_refused) {
    // Minutes: 71582789 × 60 = 4294967340 is over the limit, while 71582788 × 60 = 4294967280 is
    // stored. Hours: 1193047 × 3600 = 4294969200 is refused, while 1193046 × 3600 = 4294965600 is
    // stored.
    const struct {
        int field;
        int unit;
        const char* typed;
        const char* refusal;  // null: stored
        uint64_t stored;
    } rows[] = {
        {IDC_EDT_WTIME, 0, "4294967296", "流程完成后等待时间不能超过 4294967295 秒，请重新输入。", 0},
        {IDC_EDT_WTIME, 0, "4294967295", nullptr, 4294967295u},
        {IDC_EDT_WTIME, 1, "71582789", "流程完成后等待时间不能超过 4294967295 秒，请重新输入。", 0},
        {IDC_EDT_WTIME, 1, "71582788", nullptr, 4294967280u},
        {IDC_EDT_WTIME, 2, "1193047", "流程完成后等待时间不能超过 4294967295 秒，请重新输入。", 0},
        {IDC_EDT_WTIME, 2, "1193046", nullptr, 4294965600u},
        {IDC_EDT_JUMP_COUNT, 0, "9999999999", "重复次数不能超过 4294967295，请重新输入。", 0},
        {IDC_EDT_JUMP_COUNT, 0, "4294967295", nullptr, 4294967295u},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.typed) + " in field " + std::to_string(row.field));
        CDlgDataFlow dlg;
        dlg.SetDataflowList({step("A", kelvadorin::action_send)});
        const INT_PTR r = run(dlg, [&](CDlgDataFlow& d) {
            // Jump is chosen so the repeat-count field is shown. The wait field takes input under
            // every action.
            choose(d, IDC_CMB_ACTION, kelvadorin::action_jump);
            enter(d, IDC_EDT_NAME, "N");
            choose(d, IDC_CMB_WTIME_UNIT, row.unit);
            enter(d, row.field, row.typed);
            if (row.refusal) {
                expect_refusal(d, row.refusal, row.field);
                seam::click(ctl(d, IDC_BTN_CANCEL));
            } else {
                seam::click(ctl(d, IDC_BTN_OK));
            }
        });
        // Refused rows were cancelled, so nothing was stored to check.
        if (row.refusal) continue;
        ASSERT_EQ(r, IDOK);
        const dataflow_item it = dlg.GetDataflow();
        EXPECT_EQ(row.field == IDC_EDT_WTIME ? it.wtime : it.jump_action_count, row.stored);
    }
}

// A file whose status or length cannot be read changes no field and shows
// no box; the failure is logged under the handler and flushed. Its check
// then finds no file.
TEST_F(step_editor, an_unreadable_file_changes_nothing) {
    const std::string data = file("data.bin", 5000);
    const std::string log = m_dir.file("client.log");
    // A folder passes the exists check but fails get_length. A 300-character name already fails
    // exists.
    const struct {
        const char* what;
        std::string path;
        const char* logged;
    } rows[] = {
        {"a folder", m_dir.path(), "vekfile::get_length failed"},
        {"an over-long name", m_dir.file(std::string(300, 'n')), "vekfile::exists failed <"},
    };
    // m_scramble is cleared while the log is read and restored afterwards. The matches below are
    // made with it cleared.
    const bool scrambled = vekcppbase::vekdbglog::m_scramble;
    vekcppbase::vekdbglog::m_scramble = false;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The log is removed before each row, so each read sees only that row's lines.
        unlink(log.c_str());
        kvtesting::log_capture capture;
        capture.m_log.m_path = log;
        CDlgDataFlow dlg;
        run(dlg, [&](CDlgDataFlow& d) {
            browse(d, IDC_EDT_SENDFILE, data);
            // A known file and length are set first. Afterwards their unchanged values show that
            // the failure touched no field.
            enter(d, IDC_EDT_SEND_LEN, "10");
            browse(d, IDC_EDT_SENDFILE, row.path);
            EXPECT_EQ(text(d, IDC_EDT_SENDFILE), row.path);
            EXPECT_EQ(text(d, IDC_EDT_SEND_TOTAL), "5000");
            EXPECT_EQ(text(d, IDC_EDT_SEND_LEN), "10");
            EXPECT_TRUE(seam::message_boxes().empty());
            const std::string written = kvtesting::read_all(log);
            EXPECT_NE(written.find(row.logged), std::string::npos) << written;
            EXPECT_NE(written.find(":CDlgDataFlow::OnEnChangeEdtSendfile:"), std::string::npos) << written;
            EXPECT_NE(written.find("] CDlgDataFlow::OnEnChangeEdtSendfile failed"), std::string::npos) << written;
            enter(d, IDC_EDT_NAME, "F");
            // Only the over-long name is then refused as a missing file. The folder row checks no
            // refusal.
            if (row.path != m_dir.path())
                expect_refusal(d, "发送数据文件不存在，请重新输入。", IDC_EDT_SENDFILE);
            seam::click(ctl(d, IDC_BTN_CANCEL));
        });
    }
    // Restores the log setting for the tests that follow.
    vekcppbase::vekdbglog::m_scramble = scrambled;
}

}  // namespace
