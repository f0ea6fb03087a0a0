// Modal dialogs, dialog templates and resources.
#include <QFontInfo>

#include "platform/ui/kvui_kinds.h"
#include "platform/ui/tests/kvui_test_dialog.h"

namespace {

using namespace kvui_tests;
namespace seam = kvui::seam;

// Registers the test resources before each test; no dialog is opened here, so each test opens its
// own.
class dialogs : public kvtesting::ui_test {
protected:
    void SetUp() override {
        ui_test::SetUp();
        register_resources();
    }
};

TEST_F(dialogs, a_modal_dialog_runs_its_hook_once_initialised_and_shown) {
    test_dialog dlg;
    // The hook runs while the dialog is modal, after initialisation and the first show, as inits
    // and shows at 1 confirm.
    seam::on_next_modal([](CDialog& d) {
        auto& t = static_cast<test_dialog&>(d);
        EXPECT_EQ(t.inits, 1);
        EXPECT_EQ(t.shows, 1);
        EXPECT_NE(t.m_edit.GetSafeHwnd(), 0u);
        t.m_edit.SetWindowText("x");
        t.EndDialog(77);
    });
    EXPECT_EQ(dlg.DoModal(), 77);
    // After DoModal the dialog and its controls are detached, their handles back to 0.
    EXPECT_EQ(dlg.GetSafeHwnd(), 0u);
    EXPECT_EQ(dlg.m_edit.GetSafeHwnd(), 0u);
    // The SetWindowText made inside the hook counted as one change of the edit.
    EXPECT_EQ(dlg.edit_changes, 1);
}

TEST_F(dialogs, enter_escape_and_the_close_box_give_their_commands) {
    struct way {
        const char* name;
        std::function<void(test_dialog&)> act;
        INT_PTR result;
    };
    // Each way runs in a fresh dialog with its own hook, and its name labels a failing case.
    const way ways[] = {
        {"escape", [](test_dialog& d) { seam::press_key(d.m_edit, VK_ESCAPE); }, IDCANCEL},
        {"enter", [](test_dialog& d) { seam::press_key(d.m_edit, VK_RETURN); }, IDOK},
        {"close box", [](test_dialog& d) { seam::close_box(d); }, IDCANCEL},
        {"system menu close", [](test_dialog& d) { d.SendMessage(WM_SYSCOMMAND, SC_CLOSE); }, IDCANCEL},
        {"cancel button", [](test_dialog& d) { seam::click(*d.GetDlgItem(IDCANCEL)); }, IDCANCEL},
    };
    for (const way& w : ways) {
        test_dialog dlg;
        auto act = w.act;
        // act is captured by value, so the hook holds its own copy while DoModal runs it.
        seam::on_next_modal([act](CDialog& d) { act(static_cast<test_dialog&>(d)); });
        EXPECT_EQ(dlg.DoModal(), w.result) << w.name;
    }
}

TEST_F(dialogs, a_modal_dialog_without_a_hook_fails_the_test_and_ends) {
    test_dialog dlg;
    INT_PTR r = 0;
    // With no hook queued, the dialog fails the test without stopping it and closes as cancelled.
    EXPECT_NONFATAL_FAILURE(r = dlg.DoModal(), "opened with no hook");
    EXPECT_EQ(r, IDCANCEL);
    test_dialog dlg2;
    seam::on_next_modal([](CDialog&) {});
    // A hook that returns without calling EndDialog also fails the test, and DoModal ends with
    // IDCANCEL.
    EXPECT_NONFATAL_FAILURE(r = dlg2.DoModal(), "still open after its hook");
    EXPECT_EQ(r, IDCANCEL);
}

TEST_F(dialogs, nested_modal_dialogs_take_their_hooks_in_order) {
    test_dialog outer;
    std::vector<std::string> order;
    // Hooks are taken in the order queued: the outer dialog takes the first, and the inner DoModal
    // run inside it takes the second.
    seam::on_next_modal([&](CDialog& d) {
        order.push_back("outer");
        test_dialog inner;
        EXPECT_EQ(inner.DoModal(), IDOK);
        d.EndDialog(IDCANCEL);
    });
    seam::on_next_modal([&](CDialog& d) {
        order.push_back("inner");
        d.EndDialog(IDOK);
    });
    EXPECT_EQ(outer.DoModal(), IDCANCEL);
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
}

TEST_F(dialogs, a_missing_template_gives_minus_one) {
    CDialog dlg(424242);
    // A template id with no registered template makes DoModal return -1, and no hook is needed.
    EXPECT_EQ(dlg.DoModal(), -1);
}

TEST_F(dialogs, a_template_sits_at_the_pixel_sizes_of_its_dialog_units) {
    const kvui::dialog_template* tpl = kvui::find_dialog(k_test_dialog);
    ASSERT_NE(tpl, nullptr);
    // The base units come from the template's font and point size; the ranges below allow for font
    // metrics.
    const kvui::base_units u = kvui::dialog_base_units(tpl->font, tpl->point_size);
    // The CJK font the set-up installs is the dialog font.
    EXPECT_TRUE(QFontInfo(kvui::detail::template_font(tpl->font, tpl->point_size)).family().contains("WenQuanYi"));
    EXPECT_GE(u.cx, 4);
    EXPECT_LE(u.cx, 12);
    EXPECT_GE(u.cy, 10);
    EXPECT_LE(u.cy, 24);

    test_dialog dlg;
    ASSERT_TRUE(seam::open_dialog(dlg));
    RECT client;
    dlg.GetClientRect(&client);
    // The client area is the template size in dialog units: x scaled by cx/4 and y by cy/8.
    EXPECT_EQ(client.right, kvui::mul_div(tpl->cx, u.cx, 4));
    EXPECT_EQ(client.bottom, kvui::mul_div(tpl->cy, u.cy, 8));
    for (const kvui::dialog_item& item : tpl->items) {
        CWnd* c = dlg.GetDlgItem(item.id);
        ASSERT_NE(c, nullptr) << item.id;
        const RECT want = kvui::dialog_units_to_pixels(item.x, item.y, item.cx, item.cy, u);
        const RECT got = seam::geometry(*c);
        // The spin and its buddy are skipped here, as the spin moves into its buddy's rectangle.
        if (item.kind == kvui::control_kind::spin || item.id == k_number) continue;  // see below
        EXPECT_EQ(got.left, want.left) << item.id;
        EXPECT_EQ(got.top, want.top) << item.id;
        EXPECT_EQ(got.right, want.right) << item.id;
        if (item.kind != kvui::control_kind::combo_box) {
            EXPECT_EQ(got.bottom, want.bottom) << item.id;
        } else {
            // A drop-down list's height includes its list.
            EXPECT_LE(got.bottom, want.bottom) << item.id;
        }
    }
    // The spin button takes the right end of its buddy, which shrinks.
    const RECT number = kvui::dialog_units_to_pixels(120, 10, 60, 14, u);
    const RECT spin = seam::geometry(dlg.m_spin);
    const RECT buddy = seam::geometry(dlg.m_number);
    // The spin takes the right part of the buddy's template rectangle at full height, and the
    // buddy ends where the spin begins.
    EXPECT_EQ(spin.right, number.right);
    EXPECT_EQ(buddy.right, spin.left);
    EXPECT_EQ(buddy.left, number.left);
    EXPECT_EQ(spin.top, number.top);
    EXPECT_EQ(spin.bottom, number.bottom);
}

TEST(dialog_units, convert_as_windows_does) {
    struct c {
        int x, y, cx, cy;
        kvui::base_units u;
        RECT want;
    };
    // Worked first case: left 77*6/4 = 115.5 rounds to 116, top 43*13/8 = 69.875 to 70, width
    // 237*6/4 = 355.5 to 356 so right 472, height 14*13/8 = 22.75 to 23 so bottom 93.
    const c cases[] = {
        {77, 43, 237, 14, {6, 13}, {116, 70, 472, 93}},
        {0, 0, 591, 305, {6, 13}, {0, 0, 887, 496}},
        {305, 97, 10, 14, {7, 16}, {534, 194, 552, 222}},
        {1, 1, 1, 1, {6, 13}, {2, 2, 4, 4}},
    };
    for (const c& k : cases) {
        const RECT r = kvui::dialog_units_to_pixels(k.x, k.y, k.cx, k.cy, k.u);
        EXPECT_EQ(r.left, k.want.left) << k.x;
        EXPECT_EQ(r.top, k.want.top) << k.x;
        EXPECT_EQ(r.right, k.want.right) << k.x;
        EXPECT_EQ(r.bottom, k.want.bottom) << k.x;
    }
    // mul_div rounds halves away from zero, so -1.5 gives -2; a zero divisor gives -1.
    EXPECT_EQ(kvui::mul_div(-3, 1, 2), -2);
    EXPECT_EQ(kvui::mul_div(5, 1, 0), -1);
}

TEST(file_filters, windows_filters_become_qt_name_filters) {
    // Each description|pattern pair becomes one Qt name filter; a description that already shows
    // its patterns in parentheses is kept as it is.
    EXPECT_EQ(kvui::qt_name_filters("Kelvadorin测试方案文件 (*.kvmx)|*.kvmx||"),
              (std::vector<std::string>{"Kelvadorin测试方案文件 (*.kvmx)"}));
    EXPECT_EQ(kvui::qt_name_filters("All Files (*.*)|*.*|DAT Files (*.dat)|*.dat|BIN Files (*.bin)|*.bin||"),
              (std::vector<std::string>{"All Files (*.*)", "DAT Files (*.dat)", "BIN Files (*.bin)"}));
    // A description without patterns gets them appended in parentheses, with the semicolons turned
    // into spaces.
    EXPECT_EQ(kvui::qt_name_filters("Pictures|*.png;*.jpg||"), (std::vector<std::string>{"Pictures (*.png *.jpg)"}));
    EXPECT_TRUE(kvui::qt_name_filters("").empty());
}

TEST_F(dialogs, strings_menus_and_the_system_menu) {
    kvui::add_string(101, "&About...");
    CString about;
    // LoadString succeeds only for an id added with add_string; 102 was never added.
    EXPECT_TRUE(about.LoadString(101));
    EXPECT_EQ(about, "&About...");
    EXPECT_FALSE(about.LoadString(102));

    CMenu menu;
    EXPECT_FALSE(menu.LoadMenu(4711));
    ASSERT_TRUE(menu.LoadMenu(k_test_menu));
    CMenu* popup = menu.GetSubMenu(0);
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->GetMenuItemCount(), 4);
    EXPECT_EQ(popup->GetMenuItemID(1), 0u);
    // EnableMenuItem returns the item's previous state, and -1 for an id the menu does not hold.
    EXPECT_EQ(popup->EnableMenuItem(k_cmd_edit, MF_GRAYED), MF_ENABLED);
    EXPECT_EQ(popup->EnableMenuItem(k_cmd_edit, MF_ENABLED), MF_GRAYED);
    EXPECT_EQ(popup->EnableMenuItem(999, MF_GRAYED), static_cast<UINT>(-1));
    // A second copy of the menu is independent.
    CMenu again;
    again.LoadMenu(k_test_menu);
    // Graying an item in the first loaded menu leaves the same item in the second copy enabled.
    menu.GetSubMenu(0)->EnableMenuItem(k_cmd_add, MF_GRAYED);
    EXPECT_EQ(again.GetSubMenu(0)->GetMenuState(k_cmd_add, MF_BYCOMMAND), MF_ENABLED);

    // The system menu: a command appended there arrives as WM_SYSCOMMAND.
    test_dialog dlg;
    ASSERT_TRUE(seam::open_dialog(dlg));
    CMenu* sys = dlg.GetSystemMenu(FALSE);
    ASSERT_NE(sys, nullptr);
    sys->AppendMenu(MF_SEPARATOR);
    sys->AppendMenu(MF_STRING, 0x0010, about.c_str());
    seam::choose_menu_command(0x0010);
    // The queued command is what TrackPopupMenu returns with TPM_RETURNCMD, so an item appended to
    // the system menu can be chosen like any other.
    EXPECT_EQ(sys->TrackPopupMenu(TPM_RETURNCMD, 0, 0, &dlg), 0x0010);
}

}  // namespace
