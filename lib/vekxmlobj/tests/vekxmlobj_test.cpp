#include "vekxmlobj/vekxmlobj.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testing/kvlogreader.h"
#include "testing/kvtesting.h"

using vekcppbase::vekxmlobj;

namespace {

const char* const k_move = "vekcppbase::vekxmlobj::move";
const char* const k_get_content = "vekcppbase::vekxmlobj::_node::get_content";
const char* const k_get_value = "vekcppbase::vekxmlobj::_attr::get_value";

// Loads text through a file, as the plan files are read.
void load_text(vekxmlobj& x, const kvtesting::temp_dir& dir, const std::string& text) {
    const std::string path = dir.file("in.xml");
    ASSERT_TRUE(kvtesting::write_all(path, text));
    ASSERT_EQ(x.load(path), 0);
}

// The document's markup as saveto writes it.
std::string saved(vekxmlobj& x, const kvtesting::temp_dir& dir) {
    const std::string path = dir.file("out.xml");
    EXPECT_EQ(x.saveto(path), 0);
    return kvtesting::read_all(path);
}

// A plan-shaped document built the way plan files are written: elements
// created on the way, attributes set in order, a digest element added after
// test_project.
void build_plan(vekxmlobj& x) {
    ASSERT_EQ(x.move("/conf/test_project", true), 0);
    EXPECT_EQ(x.m_path, "/conf/test_project");
    ASSERT_EQ(x.node.add("basic", ""), 0);
    ASSERT_EQ(x.attr.set_value("name", std::string("a&b \"q\" <c>")), 0);
    ASSERT_EQ(x.attr.set_value("ctime", std::string("2024-01-02 03:04:05")), 0);
    ASSERT_EQ(x.node.add("service", ""), 0);
    ASSERT_EQ(x.attr.set_value("ipaddr", std::string("127.0.0.1")), 0);
    ASSERT_EQ(x.attr.set_value("port", 80), 0);
    ASSERT_EQ(x.node.add("dataflow", ""), 0);
    ASSERT_EQ(x.node.enter(), 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(x.node.add("item", ""), 0);
        ASSERT_EQ(x.attr.set_value("name", std::string(i ? "b" : "a")), 0);
        ASSERT_EQ(x.attr.set_value("wtime", static_cast<uint32_t>(300)), 0);
        ASSERT_EQ(x.attr.set_value("send_len", static_cast<uint64_t>(18446744073709551615ull)), 0);
    }
    ASSERT_EQ(x.move("/conf", false), 0);
    std::string content;
    ASSERT_EQ(x.node.get_content("test_project", content), 0);
    ASSERT_EQ(x.node.add("hash", std::to_string(content.size())), 0);
}

const char* const k_plan_file =
    "<conf>\n"
    "<test_project>\n"
    "<basic name=\"a&amp;b &quot;q&quot; &lt;c&gt;\" ctime=\"2024-01-02 03:04:05\"/>\n"
    "<service ipaddr=\"127.0.0.1\" port=\"80\"/>\n"
    "<dataflow>\n"
    "<item name=\"a\" wtime=\"300\" send_len=\"18446744073709551615\"/>\n"
    "<item name=\"b\" wtime=\"300\" send_len=\"18446744073709551615\"/>\n"
    "</dataflow>\n"
    "</test_project>\n"
    "<hash>262</hash>\n"
    "</conf>\n";

TEST(VekxmlobjSave, WritesOneElementPerLineWithoutDeclarationOrIndentation) {
    kvtesting::temp_dir dir;
    vekxmlobj x;
    build_plan(x);
    EXPECT_EQ(saved(x, dir), k_plan_file);
}

TEST(VekxmlobjSave, RawContentReadBackIsTheContentTakenBeforeSaving) {
    kvtesting::temp_dir dir;
    vekxmlobj built;
    build_plan(built);
    ASSERT_EQ(built.move("/conf", false), 0);
    std::string before;
    ASSERT_EQ(built.node.get_content("test_project", before), 0);
    const std::string path = dir.file("plan.kvmx");
    ASSERT_EQ(built.saveto(path), 0);

    vekxmlobj loaded;
    ASSERT_EQ(loaded.load(path), 0);
    ASSERT_EQ(loaded.move("/conf", false), 0);
    std::string after;
    ASSERT_EQ(loaded.node.get_content("test_project", after), 0);
    EXPECT_EQ(after, before);
    // Saving an unchanged document writes it back byte for byte.
    EXPECT_EQ(saved(loaded, dir), k_plan_file);
    // Values come back decoded.
    ASSERT_EQ(loaded.move("test_project", false), 0);
    ASSERT_TRUE(loaded.node.find_first("basic"));
    std::string name;
    ASSERT_EQ(loaded.attr.get_value("name", name, true), 0);
    EXPECT_EQ(name, "a&b \"q\" <c>");
}

TEST(VekxmlobjSave, ChangingALoadedDocumentKeepsTheMarkupOfWhatWasNotTouched) {
    kvtesting::temp_dir dir;
    vekxmlobj x;
    load_text(x, dir,
              "<?xml version='1.0'?>\n<r>\n  <a k='v'>A&#66;C<!-- n --></a>\n  <b/>\n</r>\n");
    ASSERT_EQ(x.move("/r", false), 0);
    ASSERT_TRUE(x.node.find_first("b"));
    ASSERT_EQ(x.attr.set_value("n", 1), 0);
    ASSERT_EQ(x.node.add("c", "x"), 0);
    EXPECT_EQ(saved(x, dir),
              "<?xml version='1.0'?>\n<r>\n  <a k='v'>A&#66;C<!-- n --></a>\n  <b n=\"1\"/>\n<c>x</c>\n</r>\n");
}

TEST(VekxmlobjMove, CreatesOnTheWayAndKeepsThePathText) {
    vekxmlobj x;
    ASSERT_EQ(x.move("/conf/test_project", true), 0);
    EXPECT_EQ(x.m_path, "/conf/test_project");
    // Now inside test_project: a new element lands there.
    ASSERT_EQ(x.node.add("basic", ""), 0);
    ASSERT_EQ(x.move("/conf", false), 0);
    EXPECT_EQ(x.m_path, "/conf");
    ASSERT_EQ(x.move("test_project", false), 0);  // relative to the current level
    EXPECT_EQ(x.m_path, "/conf/test_project");
    EXPECT_TRUE(x.node.find_first("basic"));
    ASSERT_EQ(x.move("/", false), 0);
    EXPECT_EQ(x.m_path, "/");
    EXPECT_TRUE(x.node.find_first("conf"));
}

TEST(VekxmlobjMove, MissingElementWithoutCreateFailsAndKeepsThePath) {
    kvtesting::log_capture log;
    vekxmlobj x;
    ASSERT_EQ(x.move("/conf", true), 0);
    EXPECT_EQ(x.move("/conf/nothing/deeper", false), -1);
    EXPECT_EQ(x.m_path, "/conf");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.message(0).rfind("FindElem 'nothing' failed <", 0), 0u) << log.message(0);
    EXPECT_TRUE(log.has(k_move, log.message(0)));
}

TEST(VekxmlobjMove, RefusesASecondRootElement) {
    kvtesting::log_capture log;
    vekxmlobj x;
    ASSERT_EQ(x.move("/conf", true), 0);
    EXPECT_EQ(x.move("/other", true), -1);
    EXPECT_TRUE(log.has(k_move, "AddElem 'other' failed <the document has a root element already>"));
}

TEST(VekxmlobjNode, EnterAndLeaveFollowThePath) {
    kvtesting::temp_dir dir;
    kvtesting::log_capture log;
    vekxmlobj x;
    load_text(x, dir, "<conf><test_project><basic/></test_project></conf>");
    ASSERT_EQ(x.move("/conf", false), 0);
    ASSERT_TRUE(x.node.find_first("test_project"));
    ASSERT_EQ(x.node.enter(), 0);
    EXPECT_EQ(x.m_path, "/conf/test_project");
    EXPECT_TRUE(x.node.find_first("basic"));

    // Inside basic there is no element to step into.
    ASSERT_EQ(x.node.enter(), 0);
    EXPECT_FALSE(x.node.find_first("any"));
    EXPECT_EQ(x.node.enter(), -1);
    EXPECT_EQ(log.message(0), "IntoElem '/conf/test_project/basic/any' failed <no current element>");
    EXPECT_EQ(x.m_path, "/conf/test_project/basic");

    ASSERT_EQ(x.node.leave(), 0);
    EXPECT_EQ(x.m_path, "/conf/test_project");
    // The element just left is current again: the next basic after it is none.
    EXPECT_FALSE(x.node.find_next("basic"));
    ASSERT_EQ(x.node.leave(), 0);
    ASSERT_EQ(x.node.leave(), 0);
    EXPECT_EQ(x.m_path, "");
    EXPECT_EQ(x.node.leave(), -1);
    EXPECT_TRUE(log.has("vekcppbase::vekxmlobj::_node::leave", "invalid path ''"));
    EXPECT_EQ(x.m_path, "");

    // At the top the kit refuses.
    ASSERT_EQ(x.move("/", false), 0);
    EXPECT_EQ(x.node.leave(), -1);
    EXPECT_TRUE(log.has("vekcppbase::vekxmlobj::_node::leave",
                        "OutOfElem '/' failed <already at the top of the document>"));
    EXPECT_EQ(x.m_path, "/");
}

TEST(VekxmlobjNode, FindFirstAndNextWalkSiblingsOfOneName) {
    kvtesting::temp_dir dir;
    vekxmlobj x;
    load_text(x, dir, "<d><item n='1'/><other/><item n='2'/>text<item n='3'/></d>");
    ASSERT_EQ(x.move("/d", false), 0);
    std::string seen, n;
    for (bool found = x.node.find_first("item"); found; found = x.node.find_next("item")) {
        ASSERT_EQ(x.attr.get_value("n", n, true), 0);
        seen += n;
    }
    EXPECT_EQ(seen, "123");
    EXPECT_EQ(x.node.m_name, "item");
    EXPECT_FALSE(x.node.find_first("missing"));
    EXPECT_EQ(x.node.m_name, "missing");
}

TEST(VekxmlobjNode, AddsAfterTheCurrentElementOrAsTheLastChild) {
    kvtesting::temp_dir dir;
    kvtesting::log_capture log;
    vekxmlobj x;
    load_text(x, dir, "<r>\n<a/>\n<b/>\n</r>");
    ASSERT_EQ(x.move("/r", false), 0);
    ASSERT_TRUE(x.node.find_first("a"));
    ASSERT_EQ(x.node.add("after_a", ""), 0);
    ASSERT_EQ(x.node.add("after_that", "1 < 2"), 0);
    ASSERT_EQ(x.move("/r", false), 0);  // no current element
    ASSERT_EQ(x.node.add("last", ""), 0);
    ASSERT_EQ(x.move("/", false), 0);
    std::string content;
    ASSERT_EQ(x.node.get_content("r", content), 0);
    EXPECT_EQ(content, "\n<a/>\n<after_a/>\n<after_that>1 &lt; 2</after_that>\n<b/>\n<last/>\n");

    EXPECT_EQ(x.node.add("bad name", "v"), -1);
    EXPECT_TRUE(log.has("vekcppbase::vekxmlobj::_node::add",
                        "AddElem 'bad name' with value 'v' failed 'invalid element name'"));
}

TEST(VekxmlobjNode, ContentIsTheRawMarkupBetweenTheTags) {
    kvtesting::temp_dir dir;
    kvtesting::log_capture log;
    const std::string inner =
        "\r\n  <x k='&amp;' j=\"a>b\">t&#65;&lt;<!-- <y> --><![CDATA[<z></z>]]></x>\n  <x/>\t";
    vekxmlobj x;
    load_text(x, dir, "<conf><test_project a=\"1\">" + inner + "</test_project><e/><f></f></conf>");
    ASSERT_EQ(x.move("/conf", false), 0);
    std::string out = "unchanged";
    ASSERT_EQ(x.node.get_content("test_project", out), 0);
    EXPECT_EQ(out, inner);

    out = "unchanged";
    const struct {
        const char* name;
        const char* line;
    } failures[] = {
        {"e", "empty value for element 'e'"},
        {"f", "empty value for element 'f'"},
        {"g", "FindElem 'g' failed <no element 'g' found>"},
    };
    for (const auto& c : failures) {
        EXPECT_EQ(x.node.get_content(c.name, out), -1) << c.name;
        EXPECT_TRUE(log.has(k_get_content, c.line)) << c.line;
    }
    EXPECT_EQ(out, "unchanged");
}

TEST(VekxmlobjAttr, NumbersConvertAsTheCFunctionsDo) {
    kvtesting::temp_dir dir;
    vekxmlobj x;
    load_text(x, dir,
              "<a big='18446744073709551615' over32='4294967296' neg='-1' port='70000' "
              "word='abc' lead=' 42x' minus='-12' hugeint='99999999999'/>");
    ASSERT_EQ(x.move("/", false), 0);
    ASSERT_TRUE(x.node.find_first("a"));

    uint64_t u64 = 0;
    ASSERT_EQ(x.attr.get_value("big", u64), 0);
    EXPECT_EQ(u64, 18446744073709551615ull);

    const struct {
        const char* name;
        uint32_t u32;
        uint16_t u16;
        int i;
    } cases[] = {
        {"over32", 4294967295u, 65535, 2147483647},
        {"neg", 4294967295u, 65535, -1},
        {"port", 70000u, 4464, 70000},
        {"word", 0u, 0, 0},
        {"lead", 42u, 42, 42},
        {"minus", 4294967284u, 65524, -12},
        {"hugeint", 4294967295u, 65535, 2147483647},
    };
    for (const auto& c : cases) {
        uint32_t u32 = 1;
        uint16_t u16 = 1;
        int i = 1;
        ASSERT_EQ(x.attr.get_value(c.name, u32), 0);
        ASSERT_EQ(x.attr.get_value(c.name, u16), 0);
        ASSERT_EQ(x.attr.get_value(c.name, i), 0);
        EXPECT_EQ(u32, c.u32) << c.name;
        EXPECT_EQ(u16, c.u16) << c.name;
        EXPECT_EQ(i, c.i) << c.name;
    }
}

TEST(VekxmlobjAttr, MissingOrEmptyValues) {
    kvtesting::temp_dir dir;
    kvtesting::log_capture log;
    vekxmlobj x;
    load_text(x, dir, "<a empty=''/>");
    ASSERT_EQ(x.move("/", false), 0);
    ASSERT_TRUE(x.node.find_first("a"));

    std::string text = "old";
    EXPECT_EQ(x.attr.get_value("missing", text, false), 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(log.size(), 0u);

    text = "old";
    uint64_t u64 = 7;
    uint32_t u32 = 7;
    uint16_t u16 = 7;
    int i = 7;
    for (const char* name : {"missing", "empty"}) {
        EXPECT_EQ(x.attr.get_value(name, text, true), -1);
        EXPECT_EQ(x.attr.get_value(name, u64), -1);
        EXPECT_EQ(x.attr.get_value(name, u32), -1);
        EXPECT_EQ(x.attr.get_value(name, u16), -1);
        EXPECT_EQ(x.attr.get_value(name, i), -1);
    }
    EXPECT_EQ(text, "old");
    EXPECT_EQ(u64, 7u);
    EXPECT_EQ(u32, 7u);
    EXPECT_EQ(u16, 7u);
    EXPECT_EQ(i, 7);
    ASSERT_EQ(log.size(), 10u);
    EXPECT_TRUE(log.has(k_get_value, "empty value for attribute 'missing'"));
    EXPECT_TRUE(log.has(k_get_value, "empty value for attribute 'empty'"));
}

TEST(VekxmlobjAttr, SetReplacesInPlaceAndNeedsACurrentElement) {
    kvtesting::temp_dir dir;
    kvtesting::log_capture log;
    vekxmlobj x;
    ASSERT_EQ(x.move("/r", true), 0);
    EXPECT_EQ(x.attr.set_value("n", std::string("v")), -1);
    EXPECT_TRUE(log.has("vekcppbase::vekxmlobj::_attr::set_value", "SetAttrib 'n:v' failed <no current element>"));
    ASSERT_EQ(x.node.add("e", ""), 0);
    ASSERT_EQ(x.attr.set_value("first", -5), 0);
    ASSERT_EQ(x.attr.set_value("second", 2u), 0);
    ASSERT_EQ(x.attr.set_value("first", std::string("again")), 0);
    EXPECT_EQ(saved(x, dir), "<r>\n<e first=\"again\" second=\"2\"/>\n</r>\n");
}

TEST(VekxmlobjFile, LoadAndSaveFailuresNameThePathAndTheReason) {
    kvtesting::temp_dir dir;
    kvtesting::log_capture log;
    vekxmlobj x;
    load_text(x, dir, "<kept/>");

    const std::string missing = dir.file("missing.xml");
    EXPECT_EQ(x.load(missing), -1);
    EXPECT_TRUE(log.has("vekcppbase::vekxmlobj::load", "Load '" + missing + "' failed <No such file or directory>"));

    const std::string bad = dir.file("bad.xml");
    ASSERT_TRUE(kvtesting::write_all(bad, "<a><b></a>"));
    EXPECT_EQ(x.load(bad), -1);
    EXPECT_TRUE(log.has("vekcppbase::vekxmlobj::load",
                        "Load '" + bad + "' failed <Start-end tags mismatch at offset 8>"))
        << log.message(1);

    const std::string nowhere = dir.file("no/such/folder/out.xml");
    EXPECT_EQ(x.saveto(nowhere), -1);
    EXPECT_TRUE(log.has("vekcppbase::vekxmlobj::saveto", "Save '" + nowhere + "' failed <No such file or directory>"));

    // The failed loads left the document as it was.
    EXPECT_EQ(saved(x, dir), "<kept/>");
}

TEST(VekxmlobjFile, KeepsTheFileEncoding) {
    kvtesting::temp_dir dir;
    // "中" is E4 B8 AD in UTF-8, D6 D0 in GBK and 2D 4E in UTF-16LE.
    const std::string gbk = "<?xml version=\"1.0\" encoding=\"GBK\"?>\n<a n=\"\xD6\xD0\"/>\n";
    const std::string utf16 = std::string("\xFF\xFE<\0a\0 \0n\0=\0'\0\x2D\x4E'\0/\0>\0", 22);
    for (const std::string& file : {gbk, utf16}) {
        vekxmlobj x;
        load_text(x, dir, file);
        ASSERT_EQ(x.move("/", false), 0);
        ASSERT_TRUE(x.node.find_first("a"));
        std::string n;
        ASSERT_EQ(x.attr.get_value("n", n, true), 0);
        EXPECT_EQ(n, "\xE4\xB8\xAD");
        EXPECT_EQ(saved(x, dir), file);
    }
}

TEST(VekxmlobjLog, NothingIsRecordedWhileLoggingIsOff) {
    vekcppbase::vekdbglog lg;
    vekcppbase::vekdbglog::set_current(&lg);
    vekxmlobj x;
    EXPECT_EQ(x.move("/missing", false), -1);
    EXPECT_EQ(x.node.enter(), -1);
    EXPECT_EQ(x.load("/nonexistent/file.xml"), -1);
    vekcppbase::vekdbglog::release();
    EXPECT_TRUE(lg.m_lines.empty());
}

}  // namespace
