// The edit control: keys and clipboard messages pass the control's map
// before the default processing edits the text; EN_CHANGE for every change.

#include "platform/ui/tests/kvui_test_dialog.h"

namespace {

using namespace kvui_tests;
namespace seam = kvui::seam;

class edit : public kvtesting::ui_test {
protected:
    void SetUp() override {
        ui_test::SetUp();
        register_resources();
        ASSERT_TRUE(seam::open_dialog(dlg));
    }

    std::vector<UINT> messages() const {
        std::vector<UINT> out;
        for (const seen_message& m : dlg.m_edit.seen) out.push_back(m.msg);
        return out;
    }

    test_dialog dlg;
};

// Typing "ab" gives a WM_KEYDOWN and a WM_CHAR for each character, so the edit's record holds four
// entries. WM_KEYDOWN carries the virtual key ('A'), and WM_CHAR carries the character itself
// ('a').
TEST_F(edit, keys_reach_the_map_before_the_text_changes) {
    seam::type_text(dlg.m_edit, "ab");
    // ASSERT rather than EXPECT, so the loop below never indexes past the end of seen.
    ASSERT_EQ(dlg.m_edit.seen.size(), 4u);
    const UINT msgs[] = {WM_KEYDOWN, WM_CHAR, WM_KEYDOWN, WM_CHAR};
    const WPARAM keys[] = {'A', 'a', 'B', 'b'};
    // Each text is the snapshot note() takes before the base handler runs. The second pair
    // therefore still sees "a", because 'b' has not been inserted yet.
    const char* texts[] = {"", "", "a", "a"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(dlg.m_edit.seen[i].msg, msgs[i]) << i;
        EXPECT_EQ(dlg.m_edit.seen[i].wp, keys[i]) << i;
        EXPECT_EQ(dlg.m_edit.seen[i].text, texts[i]) << i;
    }
    EXPECT_EQ(seam::text(dlg.m_edit), "ab");
    // One EN_CHANGE for each inserted character; the key-downs raise none.
    EXPECT_EQ(dlg.edit_changes, 2);
}

TEST_F(edit, a_handler_that_keeps_a_character_from_the_default_processing_filters_it) {
    // OnChar records the '9' and then returns before CEdit::OnChar. "1923" becomes "123", with
    // three EN_CHANGE notifications, one for each character that got through.
    dlg.m_edit.drop = "9";
    seam::type_text(dlg.m_edit, "1923");
    EXPECT_EQ(seam::text(dlg.m_edit), "123");
    EXPECT_EQ(dlg.edit_changes, 3);
}

// One case: the text and selection before, the keys, the text and
// selection after. Keys: text to type, or a virtual key with modifiers.
struct key {
    // A typed key leaves vk and mods at 0. The test loop tells the two kinds apart only by whether
    // text is empty, so a key with empty text is always sent as a key press.
    std::string text;
    UINT vk;
    UINT mods;
};
key typed(const std::string& t) { return key{t, 0, 0}; }
// Makes a key press with no text; mods defaults to no modifier.
key vk(UINT v, UINT mods = 0) { return key{std::string(), v, mods}; }

struct edit_case {
    const char* name;
    std::string before;
    int sel_start, sel_end;
    std::vector<key> keys;
    std::string after;
    int after_start, after_end;
};

TEST_F(edit, default_processing_of_keys) {
    // Positions are UTF-8 byte offsets. "中文" is two characters of three bytes each, so offset 3
    // lies between them and typing "x" leaves the caret at 4. Backspace at 6 removes all three
    // bytes of the last character, leaving the caret at 3. Typing over 1..3 of "hello" replaces
    // "el" with "X" and puts the caret at 2.
    const edit_case cases[] = {
        {"type over a selection", "hello", 1, 3, {typed("X")}, "hXlo", 2, 2},
        {"backspace", "hello", 5, 5, {vk(VK_BACK)}, "hell", 4, 4},
        {"backspace at the start", "hello", 0, 0, {vk(VK_BACK)}, "hello", 0, 0},
        {"backspace a selection", "hello", 1, 4, {vk(VK_BACK)}, "ho", 1, 1},
        {"delete", "hello", 0, 0, {vk(VK_DELETE)}, "ello", 0, 0},
        {"delete a selection", "hello", 1, 4, {vk(VK_DELETE)}, "ho", 1, 1},
        {"delete at the end", "hello", 5, 5, {vk(VK_DELETE)}, "hello", 5, 5},
        {"shift right extends", "hello", 2, 2, {vk(VK_RIGHT, seam::mod_shift), vk(VK_RIGHT, seam::mod_shift)}, "hello", 2, 4},
        {"left collapses a selection", "hello", 1, 4, {vk(VK_LEFT)}, "hello", 1, 1},
        {"home", "hello", 3, 3, {vk(VK_HOME)}, "hello", 0, 0},
        {"shift end", "hello", 1, 1, {vk(VK_END, seam::mod_shift)}, "hello", 1, 5},
        {"ctrl a selects all", "hello", 2, 2, {vk('A', seam::mod_ctrl)}, "hello", 0, 5},
        {"positions count UTF-8 bytes", "中文", 3, 3, {typed("x")}, "中x文", 4, 4},
        {"backspace takes a whole character", "中文", 6, 6, {vk(VK_BACK)}, "中", 3, 3},
        {"Chinese typed", "", 0, 0, {typed("测试")}, "测试", 6, 6},
    };
    // Every case reuses one dialog. Each case sets its own text and selection first, so the result
    // does not depend on the order of the cases. edit_changes and seen keep growing across cases
    // and are not checked here.
    for (const edit_case& c : cases) {
        dlg.m_edit.SetWindowText(c.before.c_str());
        dlg.m_edit.SetSel(c.sel_start, c.sel_end);
        for (const key& k : c.keys) {
            if (!k.text.empty())
                seam::type_text(dlg.m_edit, k.text);
            else
                seam::press_key(dlg.m_edit, k.vk, k.mods);
        }
        // The -1 starting values make the check fail if GetSel writes nothing.
        int s = -1, e = -1;
        dlg.m_edit.GetSel(s, e);
        EXPECT_EQ(seam::text(dlg.m_edit), c.after) << c.name;
        EXPECT_EQ(s, c.after_start) << c.name;
        EXPECT_EQ(e, c.after_end) << c.name;
    }
}

TEST_F(edit, clipboard_keys_send_their_messages_through_the_map) {
    dlg.m_edit.SetWindowText("hello");
    dlg.m_edit.SetSel(0, 2);
    // Clearing seen leaves only this test's messages for the filter below.
    dlg.m_edit.seen.clear();
    // Trace: 0..2 selects "he" and Ctrl+C copies it. Ctrl+X then leaves "llo", and pasting at 3
    // gives "llohe". Shift+Delete on 0..1 cuts "l", and Clear on 0..2 removes "lo" without
    // touching the clipboard.
    seam::press_key(dlg.m_edit, 'C', seam::mod_ctrl);
    EXPECT_EQ(seam::clipboard_text(), "he");
    seam::press_key(dlg.m_edit, 'X', seam::mod_ctrl);
    EXPECT_EQ(seam::text(dlg.m_edit), "llo");
    dlg.m_edit.SetSel(3, 3);
    seam::press_key(dlg.m_edit, 'V', seam::mod_ctrl);
    EXPECT_EQ(seam::text(dlg.m_edit), "llohe");
    dlg.m_edit.SetSel(0, 1);
    seam::press_key(dlg.m_edit, VK_DELETE, seam::mod_shift);
    EXPECT_EQ(seam::text(dlg.m_edit), "lohe");
    EXPECT_EQ(seam::clipboard_text(), "l");
    dlg.m_edit.SetSel(0, 2);
    dlg.m_edit.Clear();
    EXPECT_EQ(seam::text(dlg.m_edit), "he");

    std::vector<UINT> clip;
    for (UINT m : messages())
        if (m == WM_COPY || m == WM_CUT || m == WM_PASTE || m == WM_CLEAR) clip.push_back(m);
    // Shift+Delete reaches the map as a second WM_CUT, and Clear() sends WM_CLEAR.
    EXPECT_EQ(clip, (std::vector<UINT>{WM_COPY, WM_CUT, WM_PASTE, WM_CUT, WM_CLEAR}));
    // The text each handler saw is the text before the default processing.
    for (const seen_message& m : dlg.m_edit.seen) {
        if (m.msg == WM_PASTE) {
            EXPECT_EQ(m.text, "llo");
        }
    }
}

TEST_F(edit, paste_takes_the_first_line_and_keeps_to_the_limit) {
    // Paste keeps only the text before the first line break, so "abc\ndef" pastes as "abc".
    seam::set_clipboard_text("abc\ndef");
    dlg.m_edit.Paste();
    EXPECT_EQ(seam::text(dlg.m_edit), "abc");
    dlg.m_edit.LimitText(5);
    // The beep count is read first so that earlier beeps are not counted. With the limit at 5 and
    // the caret after "abc", the paste fits only "ab" and beeps. Typing "z" at the limit is
    // refused and beeps again, which makes two beeps.
    const int beeps = seam::beeps();
    dlg.m_edit.Paste();
    EXPECT_EQ(seam::text(dlg.m_edit), "abcab");
    seam::type_text(dlg.m_edit, "z");
    EXPECT_EQ(seam::text(dlg.m_edit), "abcab");
    EXPECT_EQ(seam::beeps(), beeps + 2);
    // Programmatic text is not limited.
    dlg.m_edit.SetWindowText("0123456789");
    EXPECT_EQ(seam::text(dlg.m_edit), "0123456789");
}

TEST_F(edit, a_limit_beyond_the_largest_is_the_largest_and_paste_still_works) {
    // The limit read back is 0x7FFFFFFE, and a paste under that limit inserts all its text with no
    // beep.
    dlg.m_edit.SetLimitText(0xFFFFFFFFu);
    EXPECT_EQ(dlg.m_edit.GetLimitText(), 0x7FFFFFFEu);
    seam::set_clipboard_text("abc");
    const int beeps = seam::beeps();
    dlg.m_edit.Paste();
    EXPECT_EQ(seam::text(dlg.m_edit), "abc");
    EXPECT_EQ(seam::beeps(), beeps);
}

TEST_F(edit, set_text_passes_the_map_raises_en_change_and_puts_the_caret_first) {
    dlg.m_edit.SetWindowText("abc");
    // Setting the same text again still passes the map and still raises EN_CHANGE.
    dlg.m_edit.SetWindowText("abc");
    EXPECT_EQ(dlg.edit_changes, 2);
    ASSERT_EQ(messages(), (std::vector<UINT>{WM_SETTEXT, WM_SETTEXT}));
    // GetSel() with no arguments packs start and end into one value; 0 means both are at 0, with
    // the caret first.
    EXPECT_EQ(dlg.m_edit.GetSel(), 0u);
    // OnSetText returns FALSE before Default(), so the text stays and no EN_CHANGE is raised.
    dlg.m_edit.refuse_settext = true;
    dlg.m_edit.SetWindowText("xyz");
    EXPECT_EQ(seam::text(dlg.m_edit), "abc");
    EXPECT_EQ(dlg.edit_changes, 2);
}

TEST_F(edit, replace_sel_undo_and_read_only) {
    dlg.m_edit.SetWindowText("abc");
    dlg.m_edit.SetSel(1, 2);
    // ReplaceSel replaces the "b" at 1..2 with "XY" and puts the caret after the insertion, at 3.
    // The two EN_CHANGE notifications come from SetWindowText and ReplaceSel. TRUE makes the
    // replacement undoable, which lets Undo restore "abc".
    dlg.m_edit.ReplaceSel("XY", TRUE);
    EXPECT_EQ(seam::text(dlg.m_edit), "aXYc");
    int s, e;
    dlg.m_edit.GetSel(s, e);
    EXPECT_EQ(s, 3);
    EXPECT_EQ(e, 3);
    EXPECT_EQ(dlg.edit_changes, 2);
    EXPECT_TRUE(dlg.m_edit.CanUndo());
    EXPECT_TRUE(dlg.m_edit.Undo());
    EXPECT_EQ(seam::text(dlg.m_edit), "abc");

    dlg.m_edit.SetReadOnly(TRUE);
    EXPECT_TRUE(dlg.m_edit.GetStyle() & ES_READONLY);
    dlg.m_edit.SetSel(0, 3);
    // Read-only blocks typing, Delete, Paste and Cut, but Copy still copies the selection, and
    // SetWindowText still sets the text.
    seam::type_text(dlg.m_edit, "z");
    seam::press_key(dlg.m_edit, VK_DELETE);
    seam::set_clipboard_text("q");
    dlg.m_edit.Paste();
    dlg.m_edit.Cut();
    EXPECT_EQ(seam::text(dlg.m_edit), "abc");
    dlg.m_edit.Copy();
    EXPECT_EQ(seam::clipboard_text(), "abc");
    dlg.m_edit.SetWindowText("set");
    EXPECT_EQ(seam::text(dlg.m_edit), "set");
}

TEST_F(edit, losing_the_focus_reaches_the_map) {
    dlg.m_edit.SetFocus();
    // Focus changes arrive as messages, so the test pumps for up to 2000 ms before checking.
    ASSERT_TRUE(seam::pump_until([&] { return seam::has_focus(dlg.m_edit); }, 2000));
    dlg.m_number.SetFocus();
    ASSERT_TRUE(seam::pump_until([&] { return seam::has_focus(dlg.m_number); }, 2000));
    // OnKillFocus records WM_KILLFOCUS as the edit's last message.
    EXPECT_EQ(messages().back(), static_cast<UINT>(WM_KILLFOCUS));
    EXPECT_EQ(CWnd::GetFocus(), &dlg.m_number);
}

// An edit whose WM_SETTEXT handler sends other messages to itself before
// Default(): Default() still runs WM_SETTEXT with its own text.
class reentrant_edit : public CEdit {
protected:
    // The nested sends are dispatched before Default(). Default() must still run WM_SETTEXT with
    // "outer", not the last nested message, EM_SETSEL.
    LRESULT OnSetText(WPARAM, LPARAM) {
        SendMessage(WM_GETTEXTLENGTH);
        SendMessage(EM_SETSEL, 0, -1);
        return Default();
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(reentrant_edit, CEdit)
    ON_MESSAGE(WM_SETTEXT, &reentrant_edit::OnSetText)
END_MESSAGE_MAP()

class reentrant_dialog : public CDialogEx {
public:
    reentrant_dialog() : CDialogEx(k_test_dialog) {}
    reentrant_edit m_edit;

protected:
    // Only the edit is bound, by the same id k_edit in the shared k_test_dialog template.
    void DoDataExchange(CDataExchange* pDX) override { DDX_Control(pDX, k_edit, m_edit); }
};

TEST_F(edit, default_after_a_reentrant_send_runs_the_outer_message) {
    reentrant_dialog r;
    ASSERT_TRUE(seam::open_dialog(r));
    r.m_edit.SetWindowText("outer");
    EXPECT_EQ(seam::text(r.m_edit), "outer");
}

}  // namespace
