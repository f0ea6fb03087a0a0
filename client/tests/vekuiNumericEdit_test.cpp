// The numeric edit control, driven as an operator drives it: keys typed one
// by one through the window layer (WM_KEYDOWN and WM_CHAR through the
// control's message map), the clipboard, and programmatic text.
#include "client/vekuiNumericEdit.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfloat>
#include <clocale>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/kvtesting.h"
#include "testing/kvuifixture.h"

// environ is declared here so that posix_spawnp in locale_folder can hand the test process's own
// environment on to localedef.
extern char** environ;

namespace {

namespace seam = kvui::seam;

// A dialog of this file's own: the numeric edit and a plain edit that takes
// the focus from it.
const UINT k_dialog = 64106;
// These ids must match the template's items, because DoDataExchange binds the two members to the
// controls by these ids.
const int k_numeric = 1001;
const int k_plain = 1002;

// SetUp calls this before each test, so open can create numeric_dialog by the id k_dialog. It
// places the numeric edit above the plain edit, and both share one style.
void register_dialog() {
    kvui::dialog_template t;
    t.id = k_dialog;
    t.caption = "numeric edit";
    t.style = WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    t.cx = 120;
    t.cy = 50;
    // ES_AUTOHSCROLL lets the text run past the 80-unit width instead of stopping at the edge of
    // the box.
    const DWORD style = WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
    t.items.emplace_back(kvui::control_kind::edit, k_numeric, "", style, 7, 7, 80, 14);
    t.items.emplace_back(kvui::control_kind::edit, k_plain, "", style, 7, 27, 80, 14);
    kvui::add_dialog(t);
}

// The dialog's two members are bound to the template's edits, so the tests reach each control
// through a member rather than through an id.
class numeric_dialog : public CDialog {
public:
    numeric_dialog() : CDialog(k_dialog) {}

    // This member is constructed whenever a numeric_dialog is made, so it reads whatever locale is
    // in force at that moment. open then replaces the digits and decimals given here with the
    // case's own.
    vekuiNumericEdit m_edit{9, 4};  // as the client's dialogs construct it
    CEdit m_plain;

protected:
    // DDX_Control subclasses each window, so messages sent to the numeric edit reach
    // vekuiNumericEdit's message map.
    void DoDataExchange(CDataExchange* pDX) override {
        CDialog::DoDataExchange(pDX);
        DDX_Control(pDX, k_numeric, m_edit);
        DDX_Control(pDX, k_plain, m_plain);
    }
};

// Sets a locale's numeric categories for the process while it lives (the
// control reads them when it is constructed) and puts the old ones back;
// folder (LOCPATH) holds the locale unless it is empty.
class numeric_locale {
public:
    // The current names are copied into strings first, because a later setlocale call may
    // overwrite the buffer the query returned. m_ok is true only when both categories accept the
    // name. If LC_NUMERIC fails, LC_MONETARY is not tried.
    numeric_locale(const std::string& folder, const std::string& name) {
        m_numeric = std::setlocale(LC_NUMERIC, nullptr);
        m_monetary = std::setlocale(LC_MONETARY, nullptr);
        // LOCPATH has to be set before setlocale so the C library searches the compiled folder. An
        // empty folder, as for "C", leaves the variable as it is.
        if (!folder.empty()) setenv("LOCPATH", folder.c_str(), 1);
        m_ok = std::setlocale(LC_NUMERIC, name.c_str()) && std::setlocale(LC_MONETARY, name.c_str());
    }
    // The saved names are restored, and LOCPATH is removed whether or not this object set it.
    ~numeric_locale() {
        std::setlocale(LC_NUMERIC, m_numeric.c_str());
        std::setlocale(LC_MONETARY, m_monetary.c_str());
        unsetenv("LOCPATH");
    }
    // Copies are forbidden: each copy would restore the categories and unset LOCPATH a second time
    // when destroyed.
    numeric_locale(const numeric_locale&) = delete;
    numeric_locale& operator=(const numeric_locale&) = delete;
    bool ok() const { return m_ok; }

private:
    std::string m_numeric;
    std::string m_monetary;
    bool m_ok = false;
};

// The monetary part of a locale source: only the negative sign matters.
std::string monetary(const char* negative_sign) {
    // This builds localedef source for LC_MONETARY, with every field empty or -1 except the point
    // and the sign. The sign is spliced between the quotes as given: monetary("-") yields
    // negative_sign "-", and "<U00AD>" stays a symbolic name for localedef to resolve through the
    // charmap.
    return std::string("LC_MONETARY\nint_curr_symbol \"\"\ncurrency_symbol \"\"\nmon_decimal_point \".\"\n"
                       "mon_thousands_sep \"\"\nmon_grouping -1\npositive_sign \"\"\nnegative_sign \"") +
           negative_sign +
           "\"\nint_frac_digits -1\nfrac_digits -1\np_cs_precedes -1\np_sep_by_space -1\n"
           "n_cs_precedes -1\nn_sep_by_space -1\np_sign_posn -1\nn_sign_posn -1\nEND LC_MONETARY\n";
}

// Locales the tests compile with localedef into a temporary folder (LOCPATH).
struct test_locale {
    // The name given to setlocale, which is also the compiled locale's file name inside the
    // folder.
    const char* name;
    // The character map passed to localedef -f. It decides how symbols such as <U00B7> are encoded
    // in the compiled locale.
    const char* charmap;
    std::string numeric;  // LC_NUMERIC and LC_MONETARY
};
// Decimal point ',' and thousands separator ',' too, so that the control's
// group separator must become '.'.
const test_locale k_comma = {"kvcomma", "ANSI_X3.4-1968",
                             "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \",\"\ngrouping 3\nEND LC_NUMERIC\n" +
                                 monetary("-")};
// A decimal point and a negative sign that are not one byte of ASCII (in
// ISO-8859-1 the middle dot and the soft hyphen; in UTF-8 locales such
// characters take several bytes): the control falls back to '.' and '-'.
const test_locale k_latin = {"kvlatin", "ISO-8859-1",
                             "LC_NUMERIC\ndecimal_point \"<U00B7>\"\nthousands_sep \"\"\ngrouping -1\n"
                             "END LC_NUMERIC\n" +
                                 monetary("<U00AD>")};

// The folder that holds the compiled locale (once per process), or "" with
// the reason in why.
std::string locale_folder(const test_locale& locale, std::string& why) {
    // These statics give one temporary folder for the whole process and a record of failures. Each
    // locale is therefore built at most once, and a failed build is not retried by later tests.
    static kvtesting::temp_dir folder;
    static std::map<std::string, std::string> failed;
    const std::string target = folder.file(locale.name);
    // A remembered failure returns at once with the same reason, without running localedef again.
    if (failed.count(locale.name)) {
        why = failed[locale.name];
        return std::string();
    }
    // A locale already compiled into the folder by an earlier call is reused as it is.
    if (access(target.c_str(), F_OK) == 0) return folder.path();
    const std::string source = target + ".def";
    // The source starts with an LC_CTYPE copied from POSIX, followed by the locale's numeric and
    // monetary sections.
    kvtesting::write_all(source, "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n" + locale.numeric);
    // The missing categories only give warnings; -c writes the locale anyway.
    std::vector<std::string> args = {"localedef", "--no-archive", "-c", "-i", source, "-f", locale.charmap, target};
    // posix_spawnp wants non-const char*, so argv points into the strings held by args. args must
    // therefore outlive the spawn, and the list ends with nullptr.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // localedef's stdout and stderr go to /dev/null, so its warnings do not mix with the test
    // output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp searches PATH for localedef. It returns an error number, and 0 on success.
    const int spawned = posix_spawnp(&pid, "localedef", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    std::string reason;
    if (spawned != 0) {
        reason = "localedef cannot be started";
    } else if (waitpid(pid, &status, 0) != pid) {
        reason = "localedef did not end";
    } else {
        // The probe loads the compiled locale, and on leaving this block its destructor puts the
        // previous categories back and unsets LOCPATH.
        numeric_locale probe(folder.path(), locale.name);
        if (!probe.ok()) reason = "localedef built no usable locale (are the locale sources installed?)";
    }
    if (reason.empty()) return folder.path();
    // The reason is stored under the locale's name, so every later test skips with the same
    // message.
    failed[locale.name] = reason;
    why = reason;
    return std::string();
}

// Each test runs under the C locale's numeric rules. A compiled locale can be laid on top of that,
// and open makes a fresh numeric_dialog.
class numeric_edit : public kvtesting::ui_test {
protected:
    // The base fixture is set up first. The C locale is then forced over whatever locale the
    // QApplication chose.
    void SetUp() override {
        kvtesting::ui_test::SetUp();
        // The cases are written for the C library's own conventions, whatever
        // the user's locale that the QApplication made the process's.
        m_c_locale = std::make_unique<numeric_locale>("", "C");
        register_dialog();
    }
    // The dialog goes before the base TearDown. m_locale is restored before m_c_locale, so the
    // categories unwind in reverse order: first from the compiled locale back to C, then from C
    // back to the locale in force before SetUp.
    void TearDown() override {
        m_dialog.reset();
        kvtesting::ui_test::TearDown();
        m_locale.reset();
        m_c_locale.reset();
    }

    // Puts the test under a compiled locale; false, the reason in m_why, when
    // it cannot be had.
    bool under_locale(const test_locale& locale) {
        // locale_folder writes its reason into m_why, so a skipped test can report why.
        const std::string folder = locale_folder(locale, m_why);
        if (folder.empty()) return false;
        m_locale = std::make_unique<numeric_locale>(folder, locale.name);
        if (m_locale->ok()) return true;
        // The folder exists, but setlocale still refuses the name.
        m_why = "the locale does not load";
        return false;
    }

    // Opens the dialog (its numeric edit constructed now, under the locale
    // in force) and gives the edit a configuration as the dialogs do.
    void open(int whole, int decimals, uint32_t flags) {
        // Each call replaces the previous dialog. The control's constructor therefore reads the
        // locale installed by any earlier under_locale call.
        m_dialog = std::make_unique<numeric_dialog>();
        // An ASSERT inside this void helper only returns from open. The caller carries on.
        ASSERT_TRUE(seam::open_dialog(*m_dialog));
        vekuiNumericEdit& e = m_dialog->m_edit;
        // The flags are applied before the digit counts. configuration_rechecks_the_text shows
        // that each setter re-checks the text at once, and the text is still empty here.
        e.ChangeFlags(flags, 0);
        e.SetWholeDigits(whole);
        e.SetDecimalPlaces(decimals);
    }

    // This is valid only after open has made m_dialog.
    vekuiNumericEdit& edit() { return m_dialog->m_edit; }

    // Holds the C locale forced in SetUp. It is destroyed last in TearDown.
    std::unique_ptr<numeric_locale> m_c_locale;
    // Holds a compiled locale from under_locale, or nothing when the test uses none.
    std::unique_ptr<numeric_locale> m_locale;
    // The reason under_locale failed, used in skip messages.
    std::string m_why;
    // Destroyed in TearDown before the base fixture tears down.
    std::unique_ptr<numeric_dialog> m_dialog;
};

// Formats the selection as "start,end", for example "2,5" for a selection from 2 to 5, so a
// mismatch shows both ends in one message.
std::string sel(const CEdit& e) {
    int s = 0, n = 0;
    e.GetSel(s, n);
    return std::to_string(s) + "," + std::to_string(n);
}

// ---------------------------------------------------------------------------
// Typing, pasting, cutting, clearing and setting text: one case per row.
//
// keys: characters are typed one by one; {Name} presses a key (BS, Del,
// ShiftDel, Home, End, Left, Right, and ^A ^C ^V ^X ^Z with Ctrl);
// {clip=text} puts text on the clipboard; {paste}, {cut}, {clear} send
// WM_PASTE, WM_CUT, WM_CLEAR; {set=text} sets the window text.

const uint32_t P = vekuiEdit::NumericBehavior::k_point_after_full_whole;
// PAD pads the decimals while typing: "3" becomes "3.00". PAD_SET pads only when text is set: "3"
// stays "3", while {set=4} gives "4.00".
const uint32_t PAD = vekuiEdit::NumericBehavior::k_pad_decimals;
const uint32_t PAD_SET = vekuiEdit::NumericBehavior::k_pad_decimals_when_set;

// How a case's control is prepared beyond its configuration. comma_locale cases are skipped when
// the locale cannot be built.
enum setting {
    plain,
    read_only,     // a read-only control
    comma_locale,  // under the locale whose decimal point is ','
};

// One row of k_cases. The text and selection before the keys must survive the configuration
// unchanged, and typed checks this.
struct edit_case {
    const char* name;
    int whole;  // SetWholeDigits: a negative count forbids the minus sign
    int decimals;
    uint32_t flags;
    setting how;
    const char* before;
    // The selection made before the keys run. Equal values mean a plain caret.
    int start, end;
    const char* keys;
    const char* after;
    // The selection expected after the keys.
    int after_start, after_end;
    const char* clipboard = nullptr;  // the clipboard afterwards; null: not looked at
};

// Example: point_cuts_the_decimals has 5 whole digits, 2 decimals, the text "12345" and the caret
// at 2. Typing '.' gives "12.34" with the caret at 3: the point goes in at the caret, and the
// digits after it become decimals cut to two. Likewise, {set=00012.500} with 3 whole digits and 1
// decimal keeps the leading "000" and ".5".
const edit_case k_cases[] = {
    // name, whole digits, decimals, flags, setting; text and selection before; keys; text, selection and
    // clipboard after
    {"digits_up_to_the_limit", 5, 0, 0, plain, "", 0, 0, "123456", "12345", 5, 5},
    {"full_whole_part_overwrites", 5, 0, 0, plain, "", 0, 0, "123456{Home}{Right}{Right}9", "12945", 3, 3},
    {"no_point_minus_or_letters", -5, 0, P, plain, "12", 2, 2, ".-a,x ", "12", 2, 2},
    {"backspace_as_usual", -5, 0, P, plain, "123", 2, 2, "{BS}", "13", 1, 1},
    {"paste_key_keeps_the_number", 5, 0, 0, plain, "", 0, 0, "{clip=1a2b3}{^V}", "123", 0, 0},
    {"paste_message_checked", 5, 0, 0, plain, "9", 1, 1, "{clip=1a2b3}{paste}", "9123", 1, 1},
    {"paste_of_a_number_stands", 5, 0, 0, plain, "12", 2, 2, "{clip=45}{paste}", "1245", 4, 4},
    {"point_moves_behind_the_point", 9, 2, 0, plain, "12.5", 1, 1, ".", "12.5", 3, 3},
    {"point_replacing_the_point", 9, 2, 0, plain, "12.5", 1, 4, ".", "1.", 2, 2},
    {"point_cuts_the_decimals", 5, 2, 0, plain, "12345", 2, 2, ".", "12.34", 3, 3},
    {"decimals_up_to_the_limit", 9, 2, 0, plain, "1.", 2, 2, "256", "1.25", 4, 4},
    {"full_decimals_overwrite", 9, 2, 0, plain, "1.25", 2, 2, "7", "1.75", 3, 3},
    {"full_decimals_behind_the_last", 9, 2, 0, plain, "1.25", 4, 4, "7", "1.25", 4, 4},
    {"minus_toggles_on_in_place", 9, 0, 0, plain, "123", 2, 2, "-", "-123", 3, 3},
    {"minus_toggles_off_in_place", 9, 0, 0, plain, "-123", 3, 3, "-", "123", 2, 2},
    {"minus_twice_gives_the_number", 9, 0, 0, plain, "123", 2, 2, "--", "123", 2, 2},
    {"minus_at_the_start", 9, 0, 0, plain, "123", 0, 0, "-", "-123", 1, 1},
    {"minus_over_the_sign", 9, 0, 0, plain, "-123", 0, 0, "-", "-123", 1, 1},
    {"minus_then_digits", 9, 2, 0, plain, "", 0, 0, "-1.5", "-1.5", 4, 4},
    {"full_negative_overwrites", 3, 0, 0, plain, "-123", 1, 1, "9", "-923", 2, 2},
    {"no_digit_before_the_sign", 3, 0, 0, plain, "-123", 0, 0, "9", "-123", 0, 0},
    {"digit_before_sign_not_full", 3, 0, 0, plain, "-12", 0, 0, "5", "-512", 1, 1},
    {"point_after_full_whole", 5, 2, P, plain, "12345", 5, 5, "6", "12345.6", 7, 7},
    {"point_after_full_negative", 3, 1, P, plain, "-123", 4, 4, "5", "-123.5", 6, 6},
    {"point_after_full_over_decimal", 3, 2, P, plain, "123.45", 3, 3, "6", "123.65", 5, 5},
    {"no_point_without_the_flag", 5, 2, 0, plain, "12345", 5, 5, "6", "12345", 5, 5},
    {"no_point_without_decimals", 5, 0, P, plain, "12345", 5, 5, "6", "12345", 5, 5},
    {"set_text_cut_to_the_digits", 3, 1, 0, plain, "", 0, 0, "{set=00012.500}", "000.5", 0, 0},
    {"set_text_keeps_the_number", 9, 2, 0, plain, "", 0, 0, "{set=abc-1.5x7}", "-1.57", 0, 0},
    {"set_text_drops_the_sign", -9, 2, 0, plain, "", 0, 0, "{set=-1.5}", "1.5", 0, 0},
    {"padded_while_typing", 9, 2, PAD, plain, "", 0, 0, "3", "3.00", 1, 1},
    {"padded_when_set_only", 9, 2, PAD_SET, plain, "", 0, 0, "3{set=4}", "4.00", 0, 0},
    {"not_padded_while_typing", 9, 2, PAD_SET, plain, "", 0, 0, "3", "3", 1, 1},
    {"delete_to_the_end", 9, 0, 0, plain, "12345", 2, 5, "{Del}", "12", 2, 2},
    {"delete_to_the_end_padded", 9, 2, PAD, plain, "1.25", 1, 4, "{Del}", "1.00", 1, 1},
    {"delete_in_the_middle", 9, 2, 0, plain, "12.5", 1, 1, "{Del}", "1.5", 1, 1},
    {"cut_without_recheck", 9, 2, PAD, plain, "1.25", 2, 4, "{cut}", "1.", 2, 2, "25"},
    {"cut_key_rechecks", 9, 2, PAD, plain, "1.25", 2, 4, "{^X}", "1.00", 2, 2, "25"},
    {"clear_acts_as_delete", 9, 2, PAD, plain, "1.25", 2, 4, "{clear}", "1.00", 2, 2},
    {"clear_without_selection", 9, 2, 0, plain, "1.25", 2, 2, "{clear}", "1.25", 2, 2},
    {"read_only_ignores_keys", 9, 2, 0, read_only, "12.5", 0, 2,
     "{clip=9}7-.{BS}{Del}{^X}{^V}{cut}{paste}{clear}", "12.5", 0, 2, "9"},
    {"read_only_copies", 9, 2, 0, read_only, "12.5", 0, 4, "{clip=x}{^C}", "12.5", 0, 4, "12.5"},
    {"comma_point_typed", 9, 2, 0, comma_locale, "", 0, 0, "-12,5", "-12,5", 5, 5},
    {"comma_locale_ignores_dot", 9, 2, 0, comma_locale, "", 0, 0, "12.5", "125", 3, 3},
    {"comma_point_moves_the_caret", 9, 2, 0, comma_locale, "1,25", 0, 0, ",", "1,25", 2, 2},
};

// Test names in CTest show the case's name.
void PrintTo(const edit_case& c, std::ostream* os) { *os << c.name; }

// A parameterised fixture: each row of k_cases becomes one test run on the numeric_edit fixture.
class numeric_keys : public numeric_edit, public ::testing::WithParamInterface<edit_case> {};

// vk is a virtual-key code. modifiers holds seam's mod_ flags, with 0 for none.
struct named_key {
    const char* name;
    UINT vk;
    UINT modifiers;
};
// run_keys looks keys up here by name. A token that appears neither here nor among the message
// tokens fails the case.
const named_key k_keys[] = {
    {"BS", VK_BACK, 0},       {"Del", VK_DELETE, 0},     {"ShiftDel", VK_DELETE, seam::mod_shift},
    {"Home", VK_HOME, 0},     {"End", VK_END, 0},        {"Left", VK_LEFT, 0},
    {"Right", VK_RIGHT, 0},   {"^A", 'A', seam::mod_ctrl}, {"^C", 'C', seam::mod_ctrl},
    {"^V", 'V', seam::mod_ctrl}, {"^X", 'X', seam::mod_ctrl}, {"^Z", 'Z', seam::mod_ctrl},
};

// Walks keys from left to right. A run of plain characters up to the next '{' is typed in one
// call, and each {token} or {token=arg} is handled by name. Example: "{clip=1a2b3}{^V}" puts
// "1a2b3" on the clipboard and then presses Ctrl+V.
void run_keys(vekuiNumericEdit& e, const std::string& keys) {
    size_t i = 0;
    while (i < keys.size()) {
        if (keys[i] != '{') {
            const size_t next = keys.find('{', i);
            const size_t end = next == std::string::npos ? keys.size() : next;
            // Plain characters are typed through the window layer one by one, the same path as
            // typing the keys separately.
            seam::type_text(e, keys.substr(i, end - i));
            i = end;
            continue;
        }
        const size_t close = keys.find('}', i);
        // An unclosed '{' fails the case. This ASSERT only returns from run_keys, and typed then
        // checks the text as it stands.
        ASSERT_NE(close, std::string::npos) << keys;
        std::string token = keys.substr(i + 1, close - i - 1);
        i = close + 1;
        std::string arg;
        // Only the first '=' splits, so the argument may contain '='. The token is then cut back
        // to its bare name.
        const size_t eq = token.find('=');
        if (eq != std::string::npos) {
            arg = token.substr(eq + 1);
            token.resize(eq);
        }
        bool known = true;
        // {paste}, {cut} and {clear} call the CEdit members, which send the messages; ^V and ^X go
        // through key presses instead. cut_without_recheck and cut_key_rechecks expect different
        // text from these two paths ("1." against "1.00").
        if (token == "clip")
            seam::set_clipboard_text(arg);
        else if (token == "paste")
            e.Paste();
        else if (token == "cut")
            e.Cut();
        else if (token == "clear")
            e.Clear();
        else if (token == "set")
            e.SetWindowText(arg.c_str());
        else
            known = false;
        // The key table is searched only for tokens not handled above. Once a key is pressed,
        // known is true and the rest of the table is passed over.
        for (const named_key& k : k_keys) {
            if (known || token != k.name) continue;
            seam::press_key(e, k.vk, k.modifiers);
            known = true;
        }
        ASSERT_TRUE(known) << "no key " << token;
    }
}

// Sets the text and the selection before the keys and asserts that both took hold. A case whose
// starting text the configuration would alter fails there, not in its result.
TEST_P(numeric_keys, typed) {
    const edit_case& c = GetParam();
    // Only comma_locale cases need the compiled locale, and they are skipped with the reason when
    // it cannot be had.
    if (c.how == comma_locale && !under_locale(k_comma))
        GTEST_SKIP() << "no locale with ',' as its decimal point: " << m_why;
    open(c.whole, c.decimals, c.flags);
    vekuiNumericEdit& e = edit();
    e.SetWindowText(c.before);
    ASSERT_EQ(seam::text(e), c.before) << "the text before must be valid for the configuration";
    // Read-only is turned on after the starting text has gone in, so the keys that follow must
    // change neither the text nor the selection.
    if (c.how == read_only) e.SetReadOnly(TRUE);
    e.SetSel(c.start, c.end);
    ASSERT_EQ(sel(e), std::to_string(c.start) + "," + std::to_string(c.end));

    run_keys(e, c.keys);

    EXPECT_EQ(seam::text(e), c.after);
    EXPECT_EQ(sel(e), std::to_string(c.after_start) + "," + std::to_string(c.after_end));
    // The clipboard is checked only where the case names it. read_only_ignores_keys expects "9",
    // its own {clip=9}, because its cuts leave the clipboard alone.
    if (c.clipboard) {
        EXPECT_EQ(seam::clipboard_text(), c.clipboard);
    }
}

// The generator names each instance after its case, so case names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(cases, numeric_keys, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<edit_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Values

TEST_F(numeric_edit, set_and_get_value) {
    // trim is SetValue's second argument. With false every decimal place is shown (2.5 gives
    // "2.5000"); with true trailing zeros go ("2.5"). Values are cut rather than rounded: 3.14159
    // shows "3.1415", and 123456 with 5 whole digits shows "12345".
    struct row {
        int whole, decimals;
        double value;
        bool trim;
        const char* shown;
        double read;
    };
    const row rows[] = {
        {5, 0, 80, false, "80", 80},
        {5, 0, 80, true, "80", 80},
        {9, 4, 3.14159, false, "3.1415", 3.1415},
        {9, 4, 2.5, false, "2.5000", 2.5},
        {9, 4, 2.5, true, "2.5", 2.5},
        {9, 4, 100, true, "100", 100},
        {9, 4, 0, true, "0", 0},
        {9, 4, -2.5, true, "-2.5", -2.5},
        {-9, 4, -2.5, true, "2.5", 2.5},
        {5, 0, 123456, true, "12345", 12345},
        {9, 0, 0.75, true, "0", 0},
        {10, 0, 4294967295.0, true, "4294967295", 4294967295.0},
    };
    // One dialog serves every row, because each row sets its own digits and decimals before
    // SetValue.
    open(9, 4, 0);
    vekuiNumericEdit& e = edit();
    for (const row& r : rows) {
        SCOPED_TRACE(r.shown);
        e.SetWholeDigits(r.whole);
        e.SetDecimalPlaces(r.decimals);
        e.SetValue(r.value, r.trim);
        EXPECT_EQ(seam::text(e), r.shown);
        EXPECT_DOUBLE_EQ(e.GetValue(), r.read);
    }
    // Empty text and a lone "-" both read as 0.
    e.SetWindowText("");
    EXPECT_EQ(e.GetValue(), 0.0);
    e.SetWindowText("-");
    EXPECT_EQ(e.GetValue(), 0.0);
}

TEST_F(numeric_edit, format_and_strip) {
    open(9, 4, 0);
    vekuiNumericEdit& e = edit();
    // With trimming off, FormatValue gives six decimals here, not the control's four places. With
    // trimming on it drops the zeros and the point ("100").
    EXPECT_EQ(e.FormatValue(2.5, false), "2.500000");
    EXPECT_EQ(e.FormatValue(2.5, true), "2.5");
    EXPECT_EQ(e.FormatValue(100, true), "100");
    EXPECT_EQ(e.FormatValue(-0.125, true), "-0.125");
    // Letters are dropped, the minus moves to the front and the second point is discarded:
    // "a1-2.3.4" becomes "-12.34".
    EXPECT_EQ(e.StripToNumber("a1-2.3.4", false), "-12.34");
    EXPECT_EQ(e.StripToNumber("x", true), "");
}

// Configuration changes re-check the shown text at once.
TEST_F(numeric_edit, configuration_rechecks_the_text) {
    open(9, 4, 0);
    vekuiNumericEdit& e = edit();
    e.SetWindowText("-12345.678");
    e.SetDecimalPlaces(2);
    EXPECT_EQ(seam::text(e), "-12345.67");
    e.SetWholeDigits(3);
    EXPECT_EQ(seam::text(e), "-123.67");
    e.SetNegativeAllowed(false);
    EXPECT_EQ(seam::text(e), "123.67");
    EXPECT_FALSE(e.IsNegativeAllowed());
    // A positive whole-digit count allows the minus sign again, because only a negative count
    // forbids it.
    e.SetWholeDigits(4);
    EXPECT_TRUE(e.IsNegativeAllowed());
    // ChangeFlags returns true when the bits change and false when PAD is already set. "123.67"
    // already has its two decimals; the third decimal place is padded as soon as it is added.
    EXPECT_TRUE(e.ChangeFlags(PAD, 0));
    EXPECT_EQ(seam::text(e), "123.67");
    e.SetDecimalPlaces(3);
    EXPECT_EQ(seam::text(e), "123.670");
    EXPECT_FALSE(e.ChangeFlags(PAD, 0));
    e.SetDecimalPlaces(0);
    EXPECT_EQ(seam::text(e), "123");
}

// The C locale has no sign for numbers or money and no thousands separator:
// the fall-backs serve.
TEST_F(numeric_edit, c_locale_falls_back) {
    // The C locale defines no group separator, so the ',' here is the control's fall-back.
    open(9, 4, 0);
    EXPECT_EQ(edit().GetNegativeSign(), '-');
    EXPECT_EQ(edit().GetDecimalPoint(), '.');
    EXPECT_EQ(edit().GetGroupSeparator(), ',');
}

TEST_F(numeric_edit, comma_locale_values) {
    if (!under_locale(k_comma)) GTEST_SKIP() << "no locale with ',' as its decimal point: " << m_why;
    open(9, 4, 0);
    vekuiNumericEdit& e = edit();
    // The locale's own thousands separator is ',', the same as its point, so the control uses '.'
    // as its group separator.
    EXPECT_EQ(e.GetDecimalPoint(), ',');
    EXPECT_EQ(e.GetGroupSeparator(), '.');  // the locale's ',' is the point
    EXPECT_EQ(e.GetNegativeSign(), '-');
    e.SetValue(1234.5, true);
    EXPECT_EQ(seam::text(e), "1234,5");
    EXPECT_DOUBLE_EQ(e.GetValue(), 1234.5);
    e.SetValue(-0.25, false);
    EXPECT_EQ(seam::text(e), "-0,2500");
    EXPECT_DOUBLE_EQ(e.GetValue(), -0.25);
    e.SetValueRange(0.5, 2.25);
    // The answer is set before ShowRangeMessage shows the box. The message writes both bounds with
    // the locale's point.
    seam::answer_message_box(IDOK);
    e.ShowRangeMessage();
    ASSERT_EQ(seam::message_boxes().size(), 1u);
    EXPECT_EQ(seam::message_boxes()[0].text, "Please specify a numeric value between 0,5 and 2,25.");
}

// A point and a sign of the locale that cannot stand in one byte give way to
// '.' and '-', and the value still reads and writes through the C library.
TEST_F(numeric_edit, multibyte_locale_characters_fall_back) {
    // k_latin's point and sign take no single ASCII byte, so the control must fall back to '.' and
    // '-'.
    if (!under_locale(k_latin)) GTEST_SKIP() << "no locale with a point outside ASCII: " << m_why;
    open(9, 4, 0);
    vekuiNumericEdit& e = edit();
    EXPECT_EQ(e.GetDecimalPoint(), '.');
    EXPECT_EQ(e.GetNegativeSign(), '-');
    e.SetValue(-2.5, true);
    EXPECT_EQ(seam::text(e), "-2.5");
    EXPECT_DOUBLE_EQ(e.GetValue(), -2.5);
    e.SetWindowText("");
    // Typing uses the fall-back characters, and GetValue still reads "-7.25" correctly under this
    // locale.
    seam::type_text(e, "-7.25");
    EXPECT_EQ(seam::text(e), "-7.25");
    EXPECT_DOUBLE_EQ(e.GetValue(), -7.25);
}

// The wording depends on which bounds are the extremes. Two finite bounds give "between", only a
// finite minimum gives "greater than or equal to", only a finite maximum gives "less than or equal
// to", and neither gives "a valid numeric value".
TEST_F(numeric_edit, range_messages) {
    struct row {
        double min, max;
        const char* text;
    };
    const row rows[] = {
        {1, 65535, "Please specify a numeric value between 1 and 65535."},
        {0.5, DBL_MAX, "Please specify a numeric value greater than or equal to 0.5."},
        {-DBL_MAX, -2.25, "Please specify a numeric value less than or equal to -2.25."},
        {-DBL_MAX, DBL_MAX, "Please specify a valid numeric value."},
    };
    open(9, 4, 0);
    for (const row& r : rows) {
        edit().SetValueRange(r.min, r.max);
        // One answer is queued before each box, and the boxes are compared in order afterwards.
        seam::answer_message_box(IDOK);
        edit().ShowRangeMessage();
    }
    const std::vector<seam::message_box>& boxes = seam::message_boxes();
    ASSERT_EQ(boxes.size(), sizeof(rows) / sizeof(rows[0]));
    for (size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(boxes[i].text, rows[i].text);
        // Every box uses the exclamation icon and only an OK button.
        EXPECT_EQ(boxes[i].type & MB_ICONMASK, MB_ICONEXCLAMATION);
        EXPECT_EQ(boxes[i].type & MB_TYPEMASK, MB_OK);
    }
}

// AdjustWithinRange clamps the value: 20 becomes 10, 0.5 becomes 1, and empty text reads as 0 and
// so becomes 1. 7.5 is already in range and stays exactly as typed.
TEST_F(numeric_edit, range_and_adjust) {
    open(5, 2, 0);
    vekuiNumericEdit& e = edit();
    e.SetValueRange(1, 10);
    e.SetWindowText("20");
    EXPECT_FALSE(e.IsInRange());
    e.AdjustWithinRange();
    EXPECT_EQ(seam::text(e), "10");
    e.SetWindowText("0.5");
    e.AdjustWithinRange();
    EXPECT_EQ(seam::text(e), "1");
    e.SetWindowText("");  // reads as 0, below the minimum
    e.AdjustWithinRange();
    EXPECT_EQ(seam::text(e), "1");
    e.SetWindowText("7.5");
    EXPECT_TRUE(e.IsInRange());
    e.AdjustWithinRange();
    EXPECT_EQ(seam::text(e), "7.5");
}

// The checks when the control loses the focus, by flag bits; the focus
// moves to the dialog's plain edit.
TEST_F(numeric_edit, kill_focus_checks) {
    using NB = vekuiEdit::NumericBehavior;
    // before and after are the text as focus leaves and after the checks. beeps counts the beeps
    // in between, message is the expected box, and focus_back says whether the control takes the
    // focus back.
    struct row {
        uint32_t flags;
        int whole, decimals;
        double min, max;
        const char* before;
        const char* after;
        int beeps;
        const char* message;  // null: no message box
        bool focus_back;
    };
    // Examples: trimming turns "00012" into "12" and "-000.5" into "-0.5". Padding turns "-.5"
    // into "-0.50" and "" into "0.00" unless k_focus_keep_empty is set. With beep, adjust, message
    // and back all set, "0" beeps once and becomes "1" with no box and no refocus. A box is
    // expected only where the matching back flag is set as well.
    const row rows[] = {
        {0, 9, 2, 1, 10, "00012", "00012", 0, nullptr, false},
        {NB::k_focus_trim_zeros, 9, 2, -DBL_MAX, DBL_MAX, "00012", "12", 0, nullptr, false},
        {NB::k_focus_trim_zeros, 9, 2, -DBL_MAX, DBL_MAX, "-000.5", "-0.5", 0, nullptr, false},
        {NB::k_focus_trim_zeros, 9, 2, -DBL_MAX, DBL_MAX, "000", "0", 0, nullptr, false},
        {NB::k_focus_keep_empty | NB::k_focus_pad_decimals | NB::k_focus_beep_empty, 9, 2, 1, 10, "", "", 0,
         nullptr, false},
        {NB::k_focus_pad_decimals, 9, 2, -DBL_MAX, DBL_MAX, "5", "5.00", 0, nullptr, false},
        {NB::k_focus_pad_decimals, 9, 2, -DBL_MAX, DBL_MAX, "-.5", "-0.50", 0, nullptr, false},
        {NB::k_focus_pad_decimals, 9, 2, -DBL_MAX, DBL_MAX, "", "0.00", 0, nullptr, false},
        {NB::k_focus_pad_whole, 3, 1, -DBL_MAX, DBL_MAX, "5.2", "005.2", 0, nullptr, false},
        {NB::k_focus_beep_out_of_range, 9, 2, 1, 10, "20", "20", 1, nullptr, false},
        {NB::k_focus_beep_out_of_range, 9, 2, 1, 10, "5", "5", 0, nullptr, false},
        {NB::k_focus_beep_out_of_range, 9, 2, 1, 10, "", "", 0, nullptr, false},
        {NB::k_focus_beep_empty, 9, 2, 1, 10, "", "", 1, nullptr, false},
        {NB::k_focus_adjust_out_of_range, 9, 2, 1, 10, "20", "10", 0, nullptr, false},
        {NB::k_focus_adjust_out_of_range, 9, 2, 1, 10, "", "", 0, nullptr, false},
        {NB::k_focus_adjust_empty, 9, 2, 1, 10, "", "1", 0, nullptr, false},
        {NB::k_focus_beep_out_of_range | NB::k_focus_adjust_out_of_range | NB::k_focus_message_out_of_range |
             NB::k_focus_back_out_of_range,
         9, 2, 1, 10, "0", "1", 1, nullptr, false},
        {NB::k_focus_message_out_of_range | NB::k_focus_back_out_of_range, 9, 2, 1, 10, "20", "20", 0,
         "Please specify a numeric value between 1 and 10.", true},
        {NB::k_focus_message_out_of_range, 9, 2, 1, 10, "20", "20", 0, nullptr, false},
        {NB::k_focus_back_out_of_range, 9, 2, 1, 10, "20", "20", 0, nullptr, true},
        {NB::k_focus_message_empty | NB::k_focus_back_empty, 9, 2, -DBL_MAX, DBL_MAX, "", "", 0,
         "Please specify a valid numeric value.", true},
    };
    // Each row opens its own dialog, so its flags are in place from the start, and closes it at
    // the end.
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("flags ") + std::to_string(r.flags) + " text \"" + r.before + "\"");
        open(r.whole, r.decimals, r.flags);
        vekuiNumericEdit& e = edit();
        e.SetValueRange(r.min, r.max);
        e.SetWindowText(r.before);
        ASSERT_EQ(seam::text(e), r.before);
        // The focus is first put on the numeric edit, so moving it to m_plain is a real loss of
        // focus. The events are pumped after each focus change.
        seam::focus(e);
        seam::pump();
        ASSERT_TRUE(seam::has_focus(e));
        // Beeps and boxes are measured as differences from this point, since earlier rows have
        // already added to the totals.
        const int beeps = seam::beeps();
        const size_t boxes = seam::message_boxes().size();
        // An answer is queued only when a box is expected.
        if (r.message) seam::answer_message_box(IDOK);

        seam::focus(m_dialog->m_plain);
        seam::pump();

        EXPECT_EQ(seam::text(e), r.after);
        EXPECT_EQ(seam::beeps() - beeps, r.beeps);
        if (r.message) {
            ASSERT_EQ(seam::message_boxes().size(), boxes + 1);
            EXPECT_EQ(seam::message_boxes().back().text, r.message);
        } else {
            EXPECT_EQ(seam::message_boxes().size(), boxes);
        }
        // A control that took the focus back still has it after the move to m_plain.
        EXPECT_EQ(seam::has_focus(e), r.focus_back);
        seam::close_dialog(*m_dialog);
    }
}

}  // namespace
