/*
 * Tests the plan records, the holder of the current plan, and the saving and loading of plan
 * files. A plan is built in code, saved with util_test_project::save, read back as text to check
 * element order, attribute order and the hash, then loaded again with util_test_project::load.
 * Loaded plans are compared with expect_same_plan against as_loaded copies, because loading reads
 * only the fields of each step's action. Damaged documents come from one hand-written valid file
 * by text replacement, and every refusal must return -1, log its reason and leave the target plan
 * as it was. Saving is made to fail through folder permissions, a file size limit and a missing
 * folder, and each time the old file must stay alone in its folder.
 */
#include "util/util_test_project.h"

#include <csignal>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/kvlogreader.h"
#include "testing/kvtesting.h"
#include "util/tests/plan_equal.h"

using kelvadorin::dataflow_item;
using kelvadorin::test_project;
using kelvadorin::util_test_project;
using kvtesting::expect_same_plan;

namespace {

// Whether some captured line carries exactly the message msg.
bool logged(const kvtesting::log_capture& log, const std::string& msg) {
    // Compares whole messages, so a line that only contains msg does not count.
    for (const std::string& m : log.messages())
        if (m == msg) return true;
    return false;
}

// Joins every captured line, printed when an expected message is missing.
std::string dump(const kvtesting::log_capture& log) {
    std::string all;
    for (const std::string& line : log.lines()) all += line + "\n";
    return all;
}

// All other fields keep the values of a fresh dataflow_item.
dataflow_item make_step(const std::string& name, int32_t action) {
    dataflow_item it;
    it.name = name;
    it.action = action;
    return it;
}

// A plan that is nothing like the reset one, to see that a failed load leaves
// it alone and a successful one replaces all of it.
test_project busy_plan() {
    test_project pj;
    pj.basic.name = "old";
    pj.basic.ctime = "c";
    pj.basic.mtime = "m";
    pj.service.ipaddr = "10.0.0.1";
    // Every value differs from the reset plan (port 80, concurrent 100, tvalue 60, no steps), so
    // any field a load leaves untouched is caught.
    pj.service.port = 1;
    pj.option.protocol = 7;
    pj.option.concurrent = 2;
    pj.option.tmode = 1;
    pj.option.tvalue = 3;
    dataflow_item it = make_step("old step", kelvadorin::action_receive);
    it.recv_len = 99;
    it.wtime_unit = kelvadorin::wtime_unit_hour;
    pj.dataflow.push_back(it);
    return pj;
}

// The plan of the round trip: every action kind, Chinese texts, 64-bit
// lengths, waits entered in minutes and in hours.
test_project full_plan() {
    test_project pj;
    // Chinese text checks that names are kept as UTF-8.
    pj.basic.name = "压力测试方案 一";
    pj.basic.ctime = "2024-03-01 08:00:00";
    pj.basic.mtime = "2024-03-02 09:30:15";
    pj.service.ipaddr = "192.168.10.20";
    // The largest 16-bit port and, below, the largest 32-bit count, so that neither is cut when
    // written as decimal.
    pj.service.port = 65535;
    pj.option.protocol = kelvadorin::protocol_tcp;
    pj.option.concurrent = 4294967295u;
    pj.option.tmode = kelvadorin::tmode_fixed_count;
    pj.option.tvalue = 1000;

    dataflow_item send = make_step("发送数据", kelvadorin::action_send);
    // Waits are held in seconds whatever the unit: 5 minutes are 300 here and 2 hours are 7200
    // below, and these are the numbers the file holds.
    send.wtime = 5 * 60;
    send.wtime_unit = kelvadorin::wtime_unit_minute;
    // Above 2^32 (4294967296), so a 32-bit path would change it.
    send.send_len = 5000000000ull;
    send.send_file = "/home/测试/数据 文件.bin";
    send.jump_action_name = "unused jump";  // not read back for a send step
    send.jump_action_count = 9;
    send.recv_len = 12;
    pj.dataflow.push_back(send);

    dataflow_item recv = make_step("接收数据", kelvadorin::action_receive);
    recv.wtime = 2 * 3600;
    recv.wtime_unit = kelvadorin::wtime_unit_hour;
    recv.recv_mode = kelvadorin::recv_at_least;
    // The largest 64-bit value, 2^64 - 1.
    recv.recv_len = 18446744073709551615ull;
    // Ampersand, angle brackets and both quote marks must be escaped inside an attribute and come
    // back unchanged.
    recv.recv_vryfile = "/srv/参考/ref&<\"'>.dat";
    // Exactly 2^32, the first value that needs more than 32 bits.
    recv.recv_vrylen = 4294967296ull;
    recv.recv_vryoff = 5000000001ull;
    recv.send_len = 77;  // not read back for a receive step
    pj.dataflow.push_back(recv);

    dataflow_item jump = make_step("跳转", kelvadorin::action_jump);
    jump.jump_action_name = "发送数据";
    // A count of 0 differs from the default of 1, so reading it back is visible.
    jump.jump_action_count = 0;
    jump.wtime = 30;
    pj.dataflow.push_back(jump);

    dataflow_item close = make_step("关闭网络连接", kelvadorin::action_close);
    close.wtime = 1;
    // A close step reads none of these fields, so this file name is dropped on load.
    close.send_file = "ignored";
    pj.dataflow.push_back(close);
    return pj;
}

// What loading gives back for a saved step: the fields its action reads, the
// others at their reset values, and the wait's unit always seconds.
dataflow_item as_loaded(const dataflow_item& saved) {
    // Starts from a fresh step so unread fields keep their defaults, for example jump_action_count
    // 1 and wtime_unit 0.
    dataflow_item it;
    it.name = saved.name;
    it.action = saved.action;
    // The wait is copied as stored, already in seconds; only its unit is left at reset.
    it.wtime = saved.wtime;
    switch (saved.action) {
    case kelvadorin::action_send:
        it.send_len = saved.send_len;
        it.send_file = saved.send_file;
        break;
    case kelvadorin::action_receive:
        it.recv_mode = saved.recv_mode;
        it.recv_len = saved.recv_len;
        it.recv_vryfile = saved.recv_vryfile;
        it.recv_vrylen = saved.recv_vrylen;
        it.recv_vryoff = saved.recv_vryoff;
        break;
    case kelvadorin::action_jump:
        it.jump_action_name = saved.jump_action_name;
        it.jump_action_count = saved.jump_action_count;
        break;
    // A close step keeps only name, action and wait.
    default:
        break;
    }
    return it;
}

// The standard CRC-32 (reflected 0xEDB88320), bit by bit.
uint32_t crc32_of(const std::string& data) {
    // Each byte is folded in low bit first: 0u - (crc & 1u) is all ones when the low bit is set
    // and zero otherwise, so the polynomial is applied only for a set bit, without a branch.
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    // The final inversion; the result is printed in decimal to compare with the hash element.
    return ~crc;
}

struct start_tag {
    std::string name;
    // Attribute name and value pairs in document order, so the order can be checked.
    std::vector<std::pair<std::string, std::string>> attrs;
};

// The start tags of a document in order, with their attributes in order.
std::vector<start_tag> start_tags(const std::string& doc) {
    std::vector<start_tag> tags;
    // Matches opening and self-closing tags only, since a closing tag's slash cannot follow the
    // angle bracket; attribute values must be in double quotes, and text between tags is skipped.
    const std::regex tag_re(R"re(<([A-Za-z_][\w.-]*)((?:\s+[A-Za-z_][\w.-]*\s*=\s*"[^"]*")*)\s*/?>)re");
    const std::regex attr_re(R"re(([A-Za-z_][\w.-]*)\s*=\s*"([^"]*)")re");
    for (auto m = std::sregex_iterator(doc.begin(), doc.end(), tag_re); m != std::sregex_iterator(); ++m) {
        start_tag t;
        t.name = (*m)[1];
        // Group 2 is the whole run of attributes, split into pairs by the second pattern.
        const std::string attrs = (*m)[2];
        for (auto a = std::sregex_iterator(attrs.begin(), attrs.end(), attr_re); a != std::sregex_iterator(); ++a)
            t.attrs.emplace_back((*a)[1], (*a)[2]);
        tags.push_back(t);
    }
    return tags;
}

std::vector<std::string> attr_names(const start_tag& t) {
    std::vector<std::string> names;
    for (const auto& a : t.attrs) names.push_back(a.first);
    return names;
}

std::string attr(const start_tag& t, const std::string& name) {
    for (const auto& a : t.attrs)
        if (a.first == name) return a.second;
    // A marker that none of the compared values equals, so an absent attribute fails the
    // comparison with a readable value.
    return "<missing>";
}

std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list; order follows readdir, so callers
    // compare only lists of zero or one name.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            // The two self-entries are skipped, so an empty folder gives an empty list.
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// Runs the rest of a scope without the power to bypass file permissions,
// so a folder without write permission refuses even a root test run.
class without_dac_override {
public:
    without_dac_override() {
        // A non-root user is already bound by permissions, so nothing is changed.
        if (geteuid() != 0) return;
        // Reads the calling thread's capabilities into m_saved; version 3 uses two data words, and
        // pid 0 in the header means the caller.
        if (syscall(SYS_capget, &m_hdr, m_saved) != 0) return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        // All three capabilities are numbered below 32 and so live in the first word; only the
        // effective set is lowered, which lets the destructor raise them again from the permitted
        // set.
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        // m_active records success, so the destructor restores only what was changed.
        m_active = syscall(SYS_capset, &m_hdr, lowered) == 0;
    }
    ~without_dac_override() {
        if (m_active) syscall(SYS_capset, &m_hdr, m_saved);
    }
    // Whether writes to a folder of mode 0555 are refused now.
    bool effective() const { return geteuid() != 0 || m_active; }

private:
    __user_cap_header_struct m_hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_active = false;
};

// Limits the size of files this process writes; writes beyond it fail with
// EFBIG instead of raising SIGXFSZ.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes) {
        // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of ending the
        // process.
        m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit lim = m_old;
        // Only the soft limit is lowered; the hard limit stays, so the destructor can raise the
        // soft limit back.
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~file_size_limit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_old_handler);
    }

private:
    rlimit m_old{};
    void (*m_old_handler)(int) = nullptr;
};

// A valid plan file written by hand, for damaging it one piece at a time.
const std::string k_valid_file =
    "<conf><test_project>"
    "<basic name=\"p\" ctime=\"2024-01-01 00:00:00\" mtime=\"2024-01-02 00:00:00\"/>"
    "<service ipaddr=\"127.0.0.1\" port=\"8080\"/>"
    "<option protocol=\"0\" concurrent=\"10\" tmode=\"1\" tvalue=\"5\"/>"
    "<dataflow>"
    "<item name=\"s\" jump_action_name=\"\" jump_action_count=\"1\" action=\"0\" wtime=\"2\" send_len=\"10\" "
    "send_file=\"a.bin\" recv_mode=\"0\" recv_len=\"0\" recv_vrylen=\"0\" recv_vryoff=\"0\" recv_vryfile=\"\"/>"
    "<item name=\"r\" jump_action_name=\"\" jump_action_count=\"1\" action=\"1\" wtime=\"0\" send_len=\"0\" "
    "send_file=\"\" recv_mode=\"1\" recv_len=\"20\" recv_vrylen=\"4\" recv_vryoff=\"6\" recv_vryfile=\"b.bin\"/>"
    "<item name=\"j\" jump_action_name=\"s\" jump_action_count=\"3\" action=\"3\" wtime=\"0\" send_len=\"0\" "
    "send_file=\"\" recv_mode=\"0\" recv_len=\"0\" recv_vrylen=\"0\" recv_vryoff=\"0\" recv_vryfile=\"\"/>"
    "<item name=\"c\" jump_action_name=\"\" jump_action_count=\"1\" action=\"2\" wtime=\"0\" send_len=\"0\" "
    "send_file=\"\" recv_mode=\"0\" recv_len=\"0\" recv_vrylen=\"0\" recv_vryoff=\"0\" recv_vryfile=\"\"/>"
    "</dataflow>"
    "</test_project><hash>123</hash></conf>";

// k_valid_file with every occurrence of from replaced by to.
std::string damaged(const std::string& from, const std::string& to) {
    std::string doc = k_valid_file;
    size_t n = 0;
    // The search resumes after the inserted text, so a replacement that contains from is not
    // replaced again and the loop ends.
    for (auto pos = doc.find(from); pos != std::string::npos; pos = doc.find(from, pos + to.size()), ++n)
        doc.replace(pos, from.size(), to);
    // Every replacement in the case tables must hit, or that case would test the unchanged valid
    // file.
    if (n == 0) ADD_FAILURE() << "fixture lacks '" << from << "'";
    return doc;
}

}  // namespace

// ---- records ---------------------------------------------------------------

TEST(dataflow_item, default_step_has_reset_values_and_equals_a_reset_step) {
    dataflow_item fresh;
    EXPECT_TRUE(fresh.name.empty());
    EXPECT_EQ(fresh.action, 0);
    EXPECT_EQ(fresh.wtime, 0u);
    EXPECT_EQ(fresh.wtime_unit, 0u);
    EXPECT_EQ(fresh.send_len, 0u);
    EXPECT_TRUE(fresh.send_file.empty());
    EXPECT_TRUE(fresh.jump_action_name.empty());
    // A step's jump count starts at 1, not 0.
    EXPECT_EQ(fresh.jump_action_count, 1u);
    EXPECT_EQ(fresh.recv_mode, 0);
    EXPECT_EQ(fresh.recv_len, 0u);
    EXPECT_TRUE(fresh.recv_vryfile.empty());
    EXPECT_EQ(fresh.recv_vrylen, 0u);
    EXPECT_EQ(fresh.recv_vryoff, 0u);

    // The full plan's receive step differs from a fresh one; after reset() it must equal one field
    // for field.
    dataflow_item used = full_plan().dataflow[1];
    EXPECT_FALSE(used == fresh);
    used.reset();
    EXPECT_TRUE(used == fresh);
}

TEST(dataflow_item, equality_sees_each_of_the_thirteen_fields) {
    // Each change touches one field; the letter-case change shows names compare case by case, and
    // adding 2^32 turns send_len 10 into 4294967306, which a comparison of the low 32 bits alone
    // would miss.
    const std::vector<std::pair<const char*, std::function<void(dataflow_item&)>>> changes = {
        {"name letter case", [](dataflow_item& it) { it.name = "Step"; }},
        {"action", [](dataflow_item& it) { it.action = 2; }},
        {"wtime", [](dataflow_item& it) { it.wtime = 61; }},
        {"wtime_unit only", [](dataflow_item& it) { it.wtime_unit = 1; }},
        {"send_len high bits", [](dataflow_item& it) { it.send_len += 1ull << 32; }},
        {"send_file", [](dataflow_item& it) { it.send_file = "b"; }},
        {"jump_action_name", [](dataflow_item& it) { it.jump_action_name = "y"; }},
        {"jump_action_count", [](dataflow_item& it) { it.jump_action_count = 0; }},
        {"recv_mode", [](dataflow_item& it) { it.recv_mode = 1; }},
        {"recv_len", [](dataflow_item& it) { it.recv_len = 5; }},
        {"recv_vryfile", [](dataflow_item& it) { it.recv_vryfile = "r"; }},
        {"recv_vrylen", [](dataflow_item& it) { it.recv_vrylen = 1; }},
        {"recv_vryoff", [](dataflow_item& it) { it.recv_vryoff = 1ull << 40; }},
    };
    dataflow_item base = make_step("step", 0);
    base.send_len = 10;
    base.send_file = "a";
    base.jump_action_name = "x";
    // Each copy first equals base, and the changed copy must differ in both operand orders.
    for (const auto& c : changes) {
        dataflow_item other = base;
        EXPECT_TRUE(other == base) << c.first;
        c.second(other);
        EXPECT_FALSE(other == base) << c.first;
        EXPECT_FALSE(base == other) << c.first;
    }
}

TEST(test_project, default_plan_has_reset_values) {
    test_project pj;
    EXPECT_TRUE(pj.basic.name.empty());
    EXPECT_TRUE(pj.basic.ctime.empty());
    EXPECT_TRUE(pj.basic.mtime.empty());
    EXPECT_TRUE(pj.service.ipaddr.empty());
    // Defaults are port 80, 100 concurrent and tvalue 60; the other numbers start at 0.
    EXPECT_EQ(pj.service.port, 80);
    EXPECT_EQ(pj.option.protocol, 0);
    EXPECT_EQ(pj.option.concurrent, 100u);
    EXPECT_EQ(pj.option.tmode, 0);
    EXPECT_EQ(pj.option.tvalue, 60u);
    EXPECT_TRUE(pj.dataflow.empty());

    test_project used = full_plan();
    // reset() brings a full plan back to exactly these defaults, steps included.
    used.reset();
    expect_same_plan(used, pj);
}

TEST(test_project, copy_is_deep_and_self_assignment_keeps_everything) {
    test_project pj = full_plan();
    test_project copy;
    copy = pj;
    expect_same_plan(copy, pj);
    // Changing the source after assignment must not reach the copy: its four steps and texts stay.
    pj.dataflow[0].name = "changed";
    pj.dataflow.pop_back();
    pj.basic.name = "changed";
    EXPECT_EQ(copy.dataflow.size(), 4u);
    EXPECT_EQ(copy.dataflow[0].name, "发送数据");
    EXPECT_EQ(copy.basic.name, "压力测试方案 一");

    // Assignment through a reference is self-assignment; the plan must still equal a fresh
    // full_plan.
    test_project& alias = copy;
    copy = alias;
    expect_same_plan(copy, full_plan());
}

TEST(util_test_project, set_current_project_copies_the_plan) {
    {
        test_project pj = full_plan();
        util_test_project::set_current_project(pj);
        // Changes to the local plan after the call, and its destruction at the end of the scope,
        // must not reach the stored plan.
        pj.dataflow[0].send_len = 1;
        pj.dataflow.clear();
        pj.service.port = 1;
    }
    expect_same_plan(util_test_project::m_current_project, full_plan());
    // Setting a default plan replaces the stored one entirely.
    util_test_project::set_current_project(test_project());
    EXPECT_TRUE(util_test_project::m_current_project.dataflow.empty());
    EXPECT_EQ(util_test_project::m_current_project.option.concurrent, 100u);
}

// ---- saving and loading ----------------------------------------------------

TEST(util_test_project, round_trip_keeps_what_loading_reads_and_resets_the_rest) {
    kvtesting::temp_dir dir;
    // A file name with Chinese text and a space.
    const std::string path = dir.file("方案 一.kvmx");
    const test_project saved = full_plan();
    ASSERT_EQ(util_test_project::save(path, saved), 0);

    // Loaded into a busy plan, so every field must be overwritten from the file.
    test_project loaded = busy_plan();
    ASSERT_EQ(util_test_project::load(path, loaded), 0);

    test_project expected = saved;
    // Steps are compared in their as-loaded form, since the send step's jump and receive values
    // are written but not read.
    for (dataflow_item& it : expected.dataflow) it = as_loaded(it);
    expect_same_plan(loaded, expected);
    // The waits come back in seconds only.
    EXPECT_EQ(loaded.dataflow[0].wtime, 300u);
    EXPECT_EQ(loaded.dataflow[1].wtime, 7200u);
    EXPECT_EQ(loaded.dataflow[1].wtime_unit, 0u);
    // A send step's jump and receive fields were written but not read.
    EXPECT_FALSE(loaded.dataflow[0] == saved.dataflow[0]);
    // The written count 9 is ignored; loading gives the default 1.
    EXPECT_EQ(loaded.dataflow[0].jump_action_count, 1u);

    // What loading gives is saved again to the same bytes.
    const std::string again = dir.file("again.kvmx");
    ASSERT_EQ(util_test_project::save(again, loaded), 0);
    // Loading what was saved from a loaded plan gives the same plan, so the reset fields survive a
    // second round.
    test_project reloaded;
    ASSERT_EQ(util_test_project::load(again, reloaded), 0);
    expect_same_plan(reloaded, loaded);
}

TEST(util_test_project, plan_without_steps_round_trips_with_an_empty_dataflow) {
    kvtesting::temp_dir dir;
    test_project pj;
    pj.basic.name = "n";
    pj.basic.ctime = "c";
    pj.basic.mtime = "m";
    pj.service.ipaddr = "127.0.0.1";
    ASSERT_EQ(util_test_project::save(dir.file("empty.kvmx"), pj), 0);

    const std::string bytes = kvtesting::read_all(dir.file("empty.kvmx"));
    // Seven tags: conf, test_project, basic, service, option, dataflow and hash, with no item.
    const auto tags = start_tags(bytes);
    ASSERT_EQ(tags.size(), 7u) << bytes;
    EXPECT_EQ(tags[5].name, "dataflow");
    EXPECT_EQ(tags[6].name, "hash");

    // An empty dataflow must also clear the busy plan's one step.
    test_project loaded = busy_plan();
    ASSERT_EQ(util_test_project::load(dir.file("empty.kvmx"), loaded), 0);
    expect_same_plan(loaded, pj);
}

TEST(util_test_project, saved_file_has_the_fixed_layout_and_the_crc_of_the_plan_markup) {
    kvtesting::temp_dir dir;
    const std::string path = dir.file("layout.kvmx");
    const test_project pj = full_plan();
    ASSERT_EQ(util_test_project::save(path, pj), 0);
    const std::string bytes = kvtesting::read_all(path);

    // UTF-8 as it stands (no declaration, no byte-order mark, no character
    // references for the Chinese texts).
    ASSERT_EQ(bytes.compare(0, 6, "<conf>"), 0) << bytes.substr(0, 40);
    EXPECT_EQ(bytes.find("<?xml"), std::string::npos);
    EXPECT_NE(bytes.find("压力测试方案 一"), std::string::npos);
    EXPECT_NE(bytes.find("/home/测试/数据 文件.bin"), std::string::npos);

    const auto tags = start_tags(bytes);
    std::vector<std::string> names;
    for (const auto& t : tags) names.push_back(t.name);
    // The element order is fixed, with the four steps in plan order.
    EXPECT_EQ(names, (std::vector<std::string>{"conf", "test_project", "basic", "service", "option", "dataflow",
                                               "item", "item", "item", "item", "hash"}));
    ASSERT_EQ(tags.size(), 11u);
    EXPECT_TRUE(tags[0].attrs.empty());
    EXPECT_TRUE(tags[1].attrs.empty());
    // Attribute order is fixed too; every item writes all twelve step attributes whatever its
    // action.
    EXPECT_EQ(attr_names(tags[2]), (std::vector<std::string>{"name", "ctime", "mtime"}));
    EXPECT_EQ(attr_names(tags[3]), (std::vector<std::string>{"ipaddr", "port"}));
    EXPECT_EQ(attr_names(tags[4]), (std::vector<std::string>{"protocol", "concurrent", "tmode", "tvalue"}));
    const std::vector<std::string> item_attrs = {"name",      "jump_action_name", "jump_action_count", "action",
                                                 "wtime",     "send_len",         "send_file",         "recv_mode",
                                                 "recv_len",  "recv_vrylen",      "recv_vryoff",       "recv_vryfile"};
    // Tags 6 to 9 are the items; i - 6 names the step in a failure.
    for (size_t i = 6; i < 10; ++i) EXPECT_EQ(attr_names(tags[i]), item_attrs) << "item " << i - 6;

    // Values in plain decimal.
    EXPECT_EQ(attr(tags[3], "port"), "65535");
    EXPECT_EQ(attr(tags[4], "concurrent"), "4294967295");
    EXPECT_EQ(attr(tags[4], "tmode"), "1");
    EXPECT_EQ(attr(tags[4], "tvalue"), "1000");
    EXPECT_EQ(attr(tags[6], "wtime"), "300");
    EXPECT_EQ(attr(tags[6], "send_len"), "5000000000");
    // Written although a send step does not read it back.
    EXPECT_EQ(attr(tags[6], "jump_action_count"), "9");
    EXPECT_EQ(attr(tags[6], "recv_len"), "12");
    EXPECT_EQ(attr(tags[7], "wtime"), "7200");
    EXPECT_EQ(attr(tags[7], "recv_mode"), "1");
    EXPECT_EQ(attr(tags[7], "recv_len"), "18446744073709551615");
    EXPECT_EQ(attr(tags[7], "recv_vrylen"), "4294967296");
    EXPECT_EQ(attr(tags[7], "recv_vryoff"), "5000000001");
    EXPECT_EQ(attr(tags[8], "jump_action_count"), "0");
    EXPECT_EQ(attr(tags[8], "action"), "3");

    // hash: the CRC-32 of everything between <test_project> and </test_project>.
    const std::string open = "<test_project>", close = "</test_project>";
    const auto begin = bytes.find(open);
    const auto end = bytes.find(close);
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // The bytes between the opening and closing test_project tags, exactly as written.
    const std::string inner = bytes.substr(begin + open.size(), end - begin - open.size());
    const auto hash_at = bytes.find("<hash>", end);
    ASSERT_NE(hash_at, std::string::npos);
    const auto hash_end = bytes.find("</hash>", hash_at);
    ASSERT_NE(hash_end, std::string::npos);
    // 6 is the length of <hash>; the text between must be the decimal CRC-32 of those inner bytes.
    EXPECT_EQ(bytes.substr(hash_at + 6, hash_end - hash_at - 6), std::to_string(crc32_of(inner)));
    // 7 is the length of </hash>: the next tag after it must be </conf>, so nothing follows the
    // hash.
    EXPECT_EQ(bytes.find("<", hash_end + 7), bytes.find("</conf>", hash_end + 7));
}

TEST(util_test_project, loader_takes_what_the_format_allows) {
    struct accepted_case {
        const char* what;
        std::string doc;
        std::function<void(const test_project&)> check;
    };
    const std::vector<accepted_case> cases = {
        {"the hand-written file", k_valid_file,
         [](const test_project& pj) {
             EXPECT_EQ(pj.basic.name, "p");
             EXPECT_EQ(pj.service.port, 8080);
             EXPECT_EQ(pj.option.tvalue, 5u);
             ASSERT_EQ(pj.dataflow.size(), 4u);
             EXPECT_EQ(pj.dataflow[0].send_file, "a.bin");
             EXPECT_EQ(pj.dataflow[1].recv_vryoff, 6u);
             EXPECT_EQ(pj.dataflow[2].jump_action_count, 3u);
             EXPECT_EQ(pj.dataflow[3].action, 2);
         }},
        {"port beyond 16 bits", damaged("port=\"8080\"", "port=\"70000\""),
         [](const test_project& pj) { EXPECT_EQ(pj.service.port, 4464); }},
        {"concurrent of letters", damaged("concurrent=\"10\"", "concurrent=\"abc\""),
         [](const test_project& pj) { EXPECT_EQ(pj.option.concurrent, 0u); }},
        {"number with trailing text", damaged("tvalue=\"5\"", "tvalue=\"12min\""),
         [](const test_project& pj) { EXPECT_EQ(pj.option.tvalue, 12u); }},
        {"service before basic",
         damaged("<basic name=\"p\" ctime=\"2024-01-01 00:00:00\" mtime=\"2024-01-02 00:00:00\"/>"
                 "<service ipaddr=\"127.0.0.1\" port=\"8080\"/>",
                 "<service ipaddr=\"127.0.0.1\" port=\"8080\"/>"
                 "<basic name=\"p\" ctime=\"2024-01-01 00:00:00\" mtime=\"2024-01-02 00:00:00\"/>"),
         [](const test_project& pj) { EXPECT_EQ(pj.basic.name, "p"); }},
        {"no hash", damaged("<hash>123</hash>", ""), [](const test_project& pj) { EXPECT_EQ(pj.dataflow.size(), 4u); }},
        {"send step with empty send_file", damaged("send_file=\"a.bin\"", "send_file=\"\""),
         [](const test_project& pj) { EXPECT_TRUE(pj.dataflow[0].send_file.empty()); }},
        {"close step with nothing but name, action and wait",
         damaged("<item name=\"c\"", "<item name=\"c\" action=\"2\" wtime=\"9\"/><item name=\"x\""),
         [](const test_project& pj) {
             ASSERT_EQ(pj.dataflow.size(), 5u);
             EXPECT_EQ(pj.dataflow[3].wtime, 9u);
         }},
        {"unknown elements and attributes, first of each name wins",
         damaged("<dataflow>", "<other/><option protocol=\"1\" concurrent=\"1\" tmode=\"1\" tvalue=\"1\"/>"
                               "<dataflow extra=\"1\"><note/>"),
         [](const test_project& pj) { EXPECT_EQ(pj.option.concurrent, 10u); }},
        {"a send step's unread fields stay reset",
         damaged("jump_action_count=\"1\" action=\"0\"", "jump_action_count=\"7\" action=\"0\""),
         [](const test_project& pj) { EXPECT_EQ(pj.dataflow[0].jump_action_count, 1u); }},
    };
    kvtesting::temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(kvtesting::write_all(dir.file("ok.kvmx"), c.doc));
        test_project pj = busy_plan();
        ASSERT_EQ(util_test_project::load(dir.file("ok.kvmx"), pj), 0);
        // The basic name p in every case shows the busy plan was replaced as a whole.
        EXPECT_EQ(pj.basic.name, "p");
        c.check(pj);
    }
}

TEST(util_test_project, loader_refuses_damaged_files_and_keeps_the_plan) {
    struct refused_case {
        const char* what;
        std::string doc;  // empty: no file at all
        std::vector<std::string> lines;
    };
    // A failing section is reported twice: first the reason, then the section loader's own failure
    // line.
    const std::string basic_fail = "util_test_project::_load_basic failed";
    const std::string service_fail = "util_test_project::_load_service failed";
    const std::string option_fail = "util_test_project::_load_option failed";
    const std::string dataflow_fail = "util_test_project::_load_dataflow failed";
    const std::string get_fail = "xmlobj.attr.get_value failed";
    // Empty values are refused like missing ones, so port="" fails while port 70000 above loads;
    // conf> and test_project> occur in both the opening and closing tag, so both change, while
    // recv_mode="1" and action="2" each occur in one step only.
    const std::vector<refused_case> cases = {
        {"no file", "", {"xmlobj.load failed"}},
        {"not XML", "plan?", {"xmlobj.load failed"}},
        {"cut short", k_valid_file.substr(0, k_valid_file.size() / 2), {"xmlobj.load failed"}},
        {"other root", damaged("conf>", "config>"), {"xmlobj.move failed"}},
        {"no test_project", damaged("test_project>", "project>"), {"xmlobj.node.find_first 'test_project' failed"}},
        {"no basic", damaged("<basic ", "<basics "), {"xmlobj.node.find_first 'basic' return false", basic_fail}},
        {"basic without mtime", damaged(" mtime=\"2024-01-02 00:00:00\"", ""), {get_fail, basic_fail}},
        {"basic with empty mtime", damaged("mtime=\"2024-01-02 00:00:00\"", "mtime=\"\""), {get_fail, basic_fail}},
        {"basic with empty name", damaged("name=\"p\"", "name=\"\""), {get_fail, basic_fail}},
        {"basic without ctime", damaged(" ctime=\"2024-01-01 00:00:00\"", ""), {get_fail, basic_fail}},
        {"no service", damaged("<service ", "<server "),
         {"xmlobj.node.find_first 'service' return false", service_fail}},
        {"empty ipaddr", damaged("ipaddr=\"127.0.0.1\"", "ipaddr=\"\""), {get_fail, service_fail}},
        {"no port", damaged(" port=\"8080\"", ""), {get_fail, service_fail}},
        {"empty port", damaged("port=\"8080\"", "port=\"\""), {get_fail, service_fail}},
        {"no option", damaged("<option ", "<options "), {"xmlobj.node.find_first 'option' return false", option_fail}},
        {"no protocol", damaged(" protocol=\"0\"", ""), {get_fail, option_fail}},
        {"empty concurrent", damaged("concurrent=\"10\"", "concurrent=\"\""), {get_fail, option_fail}},
        {"no tmode", damaged(" tmode=\"1\"", ""), {get_fail, option_fail}},
        {"no tvalue", damaged(" tvalue=\"5\"", ""), {get_fail, option_fail}},
        {"no dataflow", damaged("dataflow>", "flow>"),
         {"xmlobj.node.find_first 'dataflow' return false", dataflow_fail}},
        {"step with empty name", damaged("name=\"r\"", "name=\"\""), {get_fail, dataflow_fail}},
        {"step without action", damaged(" action=\"1\"", ""), {get_fail, dataflow_fail}},
        {"step without wtime", damaged("action=\"0\" wtime=\"2\"", "action=\"0\""), {get_fail, dataflow_fail}},
        {"action 5", damaged("action=\"2\"", "action=\"5\""), {"unknown action '5'", dataflow_fail}},
        {"action -1", damaged("action=\"2\"", "action=\"-1\""), {"unknown action '-1'", dataflow_fail}},
        {"send without send_len", damaged(" send_len=\"10\"", ""), {get_fail, dataflow_fail}},
        {"receive without recv_mode", damaged("recv_mode=\"1\"", "recv_mod=\"1\""), {get_fail, dataflow_fail}},
        {"receive with empty recv_len", damaged("recv_len=\"20\"", "recv_len=\"\""), {get_fail, dataflow_fail}},
        {"receive without recv_vrylen", damaged(" recv_vrylen=\"4\"", ""), {get_fail, dataflow_fail}},
        {"receive without recv_vryoff", damaged(" recv_vryoff=\"6\"", ""), {get_fail, dataflow_fail}},
        {"jump with empty target", damaged("jump_action_name=\"s\"", "jump_action_name=\"\""),
         {get_fail, dataflow_fail}},
        {"jump without count", damaged("jump_action_count=\"3\" ", ""), {get_fail, dataflow_fail}},
    };
    kvtesting::temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("bad.kvmx");
        ::unlink(path.c_str());
        // The previous case's file was removed just above, so the no-file case really has no file.
        if (!c.doc.empty()) {
            ASSERT_TRUE(kvtesting::write_all(path, c.doc));
        }
        test_project pj = busy_plan();
        kvtesting::log_capture log;
        EXPECT_EQ(util_test_project::load(path, pj), -1);
        // A refused load leaves every field of the target as it was.
        expect_same_plan(pj, busy_plan());
        // Each expected reason must appear; the full capture is printed when one is missing.
        for (const std::string& line : c.lines) EXPECT_TRUE(logged(log, line)) << line << "\n" << dump(log);
    }
}

TEST(util_test_project, save_replaces_an_existing_file_and_leaves_no_temporary_behind) {
    kvtesting::temp_dir dir;
    const std::string path = dir.file("plan.kvmx");
    ASSERT_TRUE(kvtesting::write_all(path, "old content"));
    // Save replaces a file whose content is not a plan at all.
    ASSERT_EQ(util_test_project::save(path, full_plan()), 0);

    // Only the plan file remains, so no temporary or backup file is left in the folder.
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"plan.kvmx"});
    test_project pj;
    ASSERT_EQ(util_test_project::load(path, pj), 0);
    EXPECT_EQ(pj.basic.name, "压力测试方案 一");
}

TEST(util_test_project, failed_save_into_a_folder_without_write_permission_keeps_the_old_file) {
    kvtesting::temp_dir dir;
    const std::string path = dir.file("plan.kvmx");
    ASSERT_TRUE(kvtesting::write_all(path, "old content"));
    // The folder refuses new entries while the file itself stays writable, so the expected failure
    // shows that saving creates a new entry in the folder rather than writing the file in place.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    int rc = 0;
    {
        without_dac_override guard;
        // For root without the capability change, the permission check would not apply.
        if (!guard.effective()) {
            ::chmod(dir.path().c_str(), 0755);
            GTEST_SKIP() << "cannot give up the power to bypass file permissions";
        }
        kvtesting::log_capture log;
        rc = util_test_project::save(path, full_plan());
        EXPECT_TRUE(logged(log, "xmlobj.saveto failed")) << dump(log);
    }
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(kvtesting::read_all(path), "old content");
    // Only the old file is left, with no temporary beside it.
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"plan.kvmx"});
}

TEST(util_test_project, save_that_fails_while_writing_keeps_the_old_file) {
    kvtesting::temp_dir dir;
    const std::string path = dir.file("plan.kvmx");
    const std::string old = "<conf>old plan</conf>";
    ASSERT_TRUE(kvtesting::write_all(path, old));
    int rc = 0;
    {
        // The new document is far longer than the limit: its write stops
        // part-way with EFBIG.
        kvtesting::log_capture log;
        file_size_limit limit(64);
        rc = util_test_project::save(path, full_plan());
        EXPECT_TRUE(logged(log, "xmlobj.saveto failed")) << dump(log);
    }
    EXPECT_EQ(rc, -1);
    // The old content is still whole after a write that stopped part-way.
    EXPECT_EQ(kvtesting::read_all(path), old);
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"plan.kvmx"});
}

TEST(util_test_project, save_into_a_missing_folder_fails) {
    kvtesting::temp_dir dir;
    test_project pj = full_plan();
    // The folder none does not exist and is not created, so the temporary folder stays empty.
    EXPECT_EQ(util_test_project::save(dir.file("none/plan.kvmx"), pj), -1);
    EXPECT_TRUE(dir_entries(dir.path()).empty());
}
