// The common controls and their notifications.
#include "platform/ui/tests/kvui_test_dialog.h"

namespace {

using namespace kvui_tests;
namespace seam = kvui::seam;

class controls : public kvtesting::ui_test {
protected:
    // Resources are registered before the dialog opens, since the dialog is built from its
    // template; ASSERT_TRUE stops a test at once if opening fails.
    void SetUp() override {
        ui_test::SetUp();
        register_resources();
        ASSERT_TRUE(seam::open_dialog(dlg));
    }
    test_dialog dlg;
};

TEST_F(controls, an_icon_control_shows_the_icon_its_template_names) {
    CWnd* icon = dlg.GetDlgItem(k_icon);
    ASSERT_NE(icon, nullptr);
    // shows_image tells the icon control, which displays the image its template names, apart from
    // the plain label, which displays none.
    EXPECT_TRUE(seam::shows_image(*icon));
    EXPECT_FALSE(seam::shows_image(*dlg.GetDlgItem(k_label)));
}

TEST_F(controls, combo_selection_changes_are_reported_only_for_the_operator) {
    EXPECT_EQ(dlg.m_combo.AddString("TCP"), 0);
    EXPECT_EQ(dlg.m_combo.AddString("固定次数"), 1);
    EXPECT_EQ(dlg.m_combo.GetCurSel(), CB_ERR);  // adding selects nothing
    dlg.m_combo.AddString("第三");
    EXPECT_EQ(dlg.m_combo.SetCurSel(1), 1);
    // An index past the end (9 of three entries) returns CB_ERR and also clears the selection set
    // just before, as the next check shows.
    EXPECT_EQ(dlg.m_combo.SetCurSel(9), CB_ERR);
    EXPECT_EQ(dlg.m_combo.GetCurSel(), CB_ERR);
    dlg.m_combo.SetCurSel(0);
    // No CBN_SELCHANGE so far: AddString and SetCurSel are the program's own changes, and the
    // count shows they are not reported.
    EXPECT_EQ(dlg.count(WM_COMMAND, CBN_SELCHANGE, k_combo), 0);

    // choose_combo acts as the operator picking entry 2, which moves the selection away from 0 and
    // sends one CBN_SELCHANGE.
    seam::choose_combo(dlg.m_combo, 2);
    EXPECT_EQ(dlg.count(WM_COMMAND, CBN_SELCHANGE, k_combo), 1);
    EXPECT_EQ(dlg.m_combo.GetCurSel(), 2);
    seam::choose_combo(dlg.m_combo, 2);  // the same entry again: no change
    EXPECT_EQ(dlg.count(WM_COMMAND, CBN_SELCHANGE, k_combo), 1);

    CString t;
    // GetLBText returns the length in bytes of the UTF-8 text, so a multibyte entry yields strlen
    // of the literal, not its character count.
    EXPECT_EQ(dlg.m_combo.GetLBText(1, t), static_cast<int>(strlen("固定次数")));
    EXPECT_EQ(t, "固定次数");
    // The exact search ignores letter case: tcp finds TCP at index 0; -1 searches from the start.
    EXPECT_EQ(dlg.m_combo.FindStringExact(-1, "tcp"), 0);
    EXPECT_EQ(dlg.m_combo.FindStringExact(-1, "none"), CB_ERR);
    EXPECT_EQ(seam::text(dlg.m_combo), "第三");
    dlg.m_combo.ResetContent();
    EXPECT_EQ(dlg.m_combo.GetCount(), 0);
    EXPECT_EQ(dlg.m_combo.GetCurSel(), CB_ERR);
    // ResetContent empties the list and the selection but sends no CBN_SELCHANGE, so the count
    // stays at the operator's one change.
    EXPECT_EQ(dlg.count(WM_COMMAND, CBN_SELCHANGE, k_combo), 1);
}

TEST_F(controls, the_spin_button_writes_its_buddys_text) {
    EXPECT_EQ(seam::spin_buddy(dlg.m_spin), &dlg.m_number);
    dlg.m_spin.SetRange32(1, 1000);
    dlg.m_number.SetWindowText("998");
    // The count is taken after SetWindowText so that only the spin's own writes are measured
    // below.
    const int changes = dlg.count(WM_COMMAND, EN_CHANGE, k_number);
    seam::click_spin(dlg.m_spin, true);
    EXPECT_EQ(seam::text(dlg.m_number), "999");
    seam::click_spin(dlg.m_spin, true);
    EXPECT_EQ(seam::text(dlg.m_number), "1,000");
    seam::click_spin(dlg.m_spin, true);  // at the top: nothing
    EXPECT_EQ(seam::text(dlg.m_number), "1,000");
    // Two writes changed the text (998 to 999 to 1,000); the click at the top of the range wrote
    // nothing and sent no EN_CHANGE.
    EXPECT_EQ(dlg.count(WM_COMMAND, EN_CHANGE, k_number), changes + 2);
    EXPECT_EQ(dlg.m_spin.GetPos32(), 1000);
    // The arrow keys in the buddy step too, through the buddy's keys.
    seam::press_key(dlg.m_number, VK_DOWN);
    EXPECT_EQ(seam::text(dlg.m_number), "999");
    // Text below the range comes back to its bottom.
    dlg.m_number.SetWindowText("-5");
    seam::click_spin(dlg.m_spin, false);
    // A down step from -5, below the range 1..1000, gives the bottom value 1 rather than -6.
    EXPECT_EQ(seam::text(dlg.m_number), "1");
    dlg.m_spin.SetPos32(42);
    EXPECT_EQ(seam::text(dlg.m_number), "42");
}

TEST_F(controls, the_address_control_has_four_fields_and_reports_their_changes) {
    dlg.m_ip.SetWindowText("127.0.0.1");
    EXPECT_EQ(seam::text(dlg.m_ip), "127.0.0.1");
    EXPECT_TRUE(dlg.fields.empty());  // the program's changes send nothing

    dlg.m_ip.ClearAddress();
    EXPECT_TRUE(dlg.m_ip.IsBlank());
    dlg.m_ip.SetFieldFocus(0);
    // The typed keystrokes pass through all four fields from field 0, as the notifications checked
    // below show.
    seam::type_text(dlg.m_ip, "192.168.1.20");
    EXPECT_EQ(seam::text(dlg.m_ip), "192.168.1.20");
    BYTE a, b, c, d;
    // GetAddress returns the number of fields that hold a value, 4 here.
    EXPECT_EQ(dlg.m_ip.GetAddress(a, b, c, d), 4);
    EXPECT_EQ(a, 192);
    EXPECT_EQ(b, 168);
    EXPECT_EQ(c, 1);
    EXPECT_EQ(d, 20);
    ASSERT_FALSE(dlg.fields.empty());
    bool seen[4] = {false, false, false, false};
    for (const NMIPADDRESS& f : dlg.fields) {
        ASSERT_GE(f.iField, 0);
        ASSERT_LE(f.iField, 3);
        seen[f.iField] = true;
        EXPECT_EQ(f.hdr.idFrom, static_cast<UINT_PTR>(k_ip));
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2] && seen[3]);
    EXPECT_EQ(dlg.fields.back().iField, 3);
    EXPECT_EQ(dlg.fields.back().iValue, 20);

    // A value above 255 is cut to 255 when the field is left.
    dlg.m_ip.SetFieldFocus(2);
    seam::type_text(dlg.m_ip, "999");
    // Only field 2 changes; the other three keep 192, 168 and 20.
    EXPECT_EQ(seam::text(dlg.m_ip), "192.168.255.20");
    DWORD whole = 0;
    dlg.m_ip.GetAddress(whole);
    // The DWORD form packs the fields high byte first: C0, A8, FF, 14 are 192, 168, 255, 20.
    EXPECT_EQ(whole, 0xC0A8FF14u);
    dlg.m_ip.SetAddress(0x0A000001u);
    EXPECT_EQ(seam::text(dlg.m_ip), "10.0.0.1");
}

TEST_F(controls, a_right_click_on_the_list_selects_and_the_popup_command_arrives) {
    dlg.m_list.SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    EXPECT_TRUE(seam::list_grid_lines(dlg.m_list));
    dlg.m_list.InsertColumn(0, "序号", LVCFMT_CENTER, 40);
    dlg.m_list.InsertColumn(1, "流程名称", LVCFMT_LEFT, 120);
    EXPECT_EQ(dlg.m_list.GetHeaderCtrl()->GetItemCount(), 2);
    for (int i = 0; i < 3; ++i) {
        const int row = dlg.m_list.InsertItem(i, std::to_string(i + 1).c_str());
        dlg.m_list.SetItemText(row, 1, ("步骤" + std::to_string(i + 1)).c_str());
    }
    EXPECT_EQ(seam::list_cell(dlg.m_list, 2, 1), "步骤3");
    EXPECT_EQ(dlg.m_list.GetItemText(1, 0), "2");

    // The menu answer is queued before the right-click, since the popup is shown while the
    // right-click is being handled.
    seam::choose_menu_command(k_cmd_edit);
    seam::right_click_list(dlg.m_list, 1);
    ASSERT_EQ(dlg.rclicks.size(), 1u);
    EXPECT_EQ(dlg.rclicks[0].iItem, 1);
    EXPECT_EQ(seam::list_selection(dlg.m_list), std::vector<int>{1});
    POSITION pos = dlg.m_list.GetFirstSelectedItemPosition();
    EXPECT_EQ(dlg.m_list.GetNextSelectedItem(pos), 1);
    // GetNextSelectedItem returns row 1 and moves pos on; with no further selected row, pos
    // becomes null.
    EXPECT_EQ(pos, nullptr);
    // The command is posted: it arrives after the handler has returned.
    EXPECT_TRUE(dlg.commands.empty());
    seam::pump();
    EXPECT_EQ(dlg.commands, std::vector<UINT>{k_cmd_edit});
    ASSERT_EQ(seam::popup_menus().size(), 1u);
    EXPECT_EQ(seam::popup_menus()[0].size(), 4u);

    // On blank space: no selection, so the row commands are disabled, and
    // a disabled command cannot be chosen.
    seam::choose_menu([](const std::vector<seam::menu_entry>& entries) -> UINT {
        for (const auto& e : entries) {
            if (e.id == k_cmd_edit || e.id == k_cmd_delete) {
                EXPECT_FALSE(e.enabled);
            }
        }
        // Choosing a disabled command must not post it, which the unchanged command list below
        // checks.
        return k_cmd_delete;
    });
    // Row -1 is a click on blank space: it clears the selection, and the notification carries
    // iItem -1.
    seam::right_click_list(dlg.m_list, -1);
    EXPECT_TRUE(seam::list_selection(dlg.m_list).empty());
    EXPECT_EQ(dlg.rclicks.back().iItem, -1);
    seam::pump();
    EXPECT_EQ(dlg.commands, std::vector<UINT>{k_cmd_edit});

    dlg.m_list.SetItemState(2, LVIS_SELECTED, LVIS_SELECTED);
    EXPECT_EQ(dlg.m_list.GetSelectedCount(), 1u);
    EXPECT_TRUE(dlg.m_list.DeleteItem(0));
    EXPECT_EQ(dlg.m_list.GetItemCount(), 2);
    EXPECT_TRUE(dlg.m_list.DeleteColumn(0));
    // DeleteColumn of an index that does not exist (5, with one column left) returns FALSE.
    EXPECT_FALSE(dlg.m_list.DeleteColumn(5));
}

TEST_F(controls, buttons_links_and_the_browse_button) {
    seam::click(dlg.m_button);
    EXPECT_EQ(dlg.count(WM_COMMAND, BN_CLICKED, k_button), 1);
    dlg.m_button.EnableWindow(FALSE);
    seam::click(dlg.m_button);
    EXPECT_EQ(dlg.count(WM_COMMAND, BN_CLICKED, k_button), 1);
    EXPECT_FALSE(seam::enabled(dlg.m_button));

    EXPECT_EQ(seam::tooltip(dlg.m_link), "打开网站");
    // A link click opens its address through the seam, which records it, and also reports
    // BN_CLICKED to the dialog.
    seam::click(dlg.m_link);
    EXPECT_EQ(seam::opened_addresses(), std::vector<std::string>{"https://example.invalid/"});
    EXPECT_EQ(dlg.count(WM_COMMAND, BN_CLICKED, k_link), 1);

    dlg.m_browse.EnableFileBrowseButton(nullptr, "Text (*.txt)|*.txt||");
    dlg.m_browse.SetWindowText("/tmp/old.txt");
    const int changes = dlg.count(WM_COMMAND, EN_CHANGE, k_browse);
    // A cancelled file dialog leaves the text as it was and sends no EN_CHANGE.
    seam::cancel_file_dialog();
    seam::click_browse(dlg.m_browse);
    EXPECT_EQ(seam::text(dlg.m_browse), "/tmp/old.txt");
    seam::answer_file_dialog("/tmp/新.txt");
    seam::click_browse(dlg.m_browse);
    EXPECT_EQ(seam::text(dlg.m_browse), "/tmp/新.txt");
    EXPECT_EQ(dlg.count(WM_COMMAND, EN_CHANGE, k_browse), changes + 1);
    // Every file dialog opened is recorded in order: the cancelled one, the answered one, then the
    // save dialog below at index 2.
    ASSERT_EQ(seam::file_dialogs().size(), 2u);
    EXPECT_TRUE(seam::file_dialogs()[0].open);
    EXPECT_EQ(seam::file_dialogs()[0].filter, "Text (*.txt)|*.txt||");
    // The browse button opens its dialog on the edit's current text.
    EXPECT_EQ(seam::file_dialogs()[0].file_name, "/tmp/old.txt");

    CFileDialog save(FALSE, "kvmx", "", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, "Plan (*.kvmx)|*.kvmx||");
    seam::answer_file_dialog("/tmp/plan.kvmx");
    EXPECT_EQ(save.DoModal(), IDOK);
    EXPECT_EQ(save.GetPathName(), "/tmp/plan.kvmx");
    // GetFileName drops the directory, and GetFileExt returns the extension without its dot.
    EXPECT_EQ(save.GetFileName(), "plan.kvmx");
    EXPECT_EQ(save.GetFileExt(), "kvmx");
    EXPECT_FALSE(seam::file_dialogs()[2].open);
    EXPECT_EQ(seam::file_dialogs()[2].default_ext, "kvmx");
}

TEST_F(controls, children_walk_in_creation_order_and_hide_and_disable) {
    CWnd* first = dlg.GetWindow(GW_CHILD);
    ASSERT_EQ(first, &dlg.m_edit);
    EXPECT_EQ(first->GetNextWindow(), &dlg.m_combo);
    int n = 0;
    for (CWnd* c = first; c; c = c->GetNextWindow()) ++n;
    EXPECT_EQ(n, 13);  // every item of the test template
    CWnd* label = dlg.GetDlgItem(k_label);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->GetDlgCtrlID(), k_label);
    EXPECT_EQ(seam::text(*label), "标签：");
    label->ShowWindow(SW_HIDE);
    EXPECT_FALSE(seam::visible(*label));
    EXPECT_FALSE(label->GetStyle() & WS_VISIBLE);
    // The label starts enabled, so disabling it returns FALSE and enabling it again returns TRUE.
    EXPECT_FALSE(label->EnableWindow(FALSE));
    EXPECT_TRUE(label->EnableWindow(TRUE));
    EXPECT_EQ(label->GetParent(), &dlg);
}

}  // namespace
