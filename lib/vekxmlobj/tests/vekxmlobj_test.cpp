/*
 * Google tests for vekxmlobj, the XML document class that plan files are read and written with.
 * They drive it through its cursor calls (move to a path, node find_first, find_next, enter, leave
 * and add, attr get_value and set_value) and check the saved bytes, the path text in m_path, the
 * return codes 0 and -1, and the lines logged on failure. Helpers build a plan-shaped document,
 * round-trip text through files in a temp_dir, list a folder's contents and modes, and run code in
 * a forked child as an unprivileged user, so that permission refusals can be seen even under root.
 * The cursor calls depend on order: move or enter sets the level, find_first picks the current
 * element, and add and the attr calls act on that current element.
 */
#include "vekxmlobj/vekxmlobj.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "testing/kvlogreader.h"
#include "testing/kvtesting.h"

using vekcppbase::vekxmlobj;

namespace {

// Method names that log.has takes as its first argument, naming which vekxmlobj method wrote a
// line.
const char* const k_move = "vekcppbase::vekxmlobj::move";
const char* const k_get_content = "vekcppbase::vekxmlobj::_node::get_content";
const char* const k_get_value = "vekcppbase::vekxmlobj::_attr::get_value";

// Loads text through a file, as the plan files are read.
void load_text(vekxmlobj& x, const kvtesting::temp_dir& dir, const std::string& text) {
    const std::string path = dir.file("in.xml");
    // An ASSERT_ failure here only returns from this helper. Callers see it through
    // HasFatalFailure or through their own later checks.
    ASSERT_TRUE(kvtesting::write_all(path, text));
    ASSERT_EQ(x.load(path), 0);
}

// The document's markup as saveto writes it.
std::string saved(vekxmlobj& x, const kvtesting::temp_dir& dir) {
    const std::string path = dir.file("out.xml");
    // This is EXPECT rather than ASSERT because ASSERT_ macros only work in functions returning
    // void. After a failed save, the caller compares whatever read_all gives back for the path.
    EXPECT_EQ(x.saveto(path), 0);
    return kvtesting::read_all(path);
}

// A plan-shaped document built the way plan files are written: elements
// created on the way, attributes set in order, a digest element added after
// test_project.
void build_plan(vekxmlobj& x) {
    // With create set to true, the missing conf and test_project elements are made on the way, and
    // test_project becomes the level that node.add works in.
    ASSERT_EQ(x.move("/conf/test_project", true), 0);
    EXPECT_EQ(x.m_path, "/conf/test_project");
    // Each add makes the new element current, so the set_value calls that follow land on it, and
    // the next add goes right after it.
    ASSERT_EQ(x.node.add("basic", ""), 0);
    // The name holds &, quotes and angle brackets so that the saved markup shows their entity
    // forms.
    ASSERT_EQ(x.attr.set_value("name", std::string("a&b \"q\" <c>")), 0);
    ASSERT_EQ(x.attr.set_value("ctime", std::string("2024-01-02 03:04:05")), 0);
    ASSERT_EQ(x.node.add("service", ""), 0);
    ASSERT_EQ(x.attr.set_value("ipaddr", std::string("127.0.0.1")), 0);
    ASSERT_EQ(x.attr.set_value("port", 80), 0);
    ASSERT_EQ(x.node.add("dataflow", ""), 0);
    // enter steps into dataflow, the current element after the last add, so the two items become
    // its children.
    ASSERT_EQ(x.node.enter(), 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(x.node.add("item", ""), 0);
        ASSERT_EQ(x.attr.set_value("name", std::string(i ? "b" : "a")), 0);
        ASSERT_EQ(x.attr.set_value("wtime", static_cast<uint32_t>(300)), 0);
        // The largest uint64_t checks that this overload writes all 20 digits without clamping or
        // a sign.
        ASSERT_EQ(x.attr.set_value("send_len", static_cast<uint64_t>(18446744073709551615ull)), 0);
    }
    // This returns to the conf level with no current element. get_content then finds test_project
    // by name, and the hash element is appended as conf's last child, after test_project.
    ASSERT_EQ(x.move("/conf", false), 0);
    std::string content;
    // The digest is only the byte count of test_project's raw content. For this document it is the
    // 262 in k_plan_file.
    ASSERT_EQ(x.node.get_content("test_project", content), 0);
    ASSERT_EQ(x.node.add("hash", std::to_string(content.size())), 0);
}

// Everything under a folder, as paths relative to it, sorted; links are
// listed, not followed.
std::vector<std::string> files_under(const std::string& dir) {
    std::vector<std::string> names;
    boost::system::error_code ec;
    // The error_code overloads keep a missing folder or an unreadable entry from throwing. The
    // loop stops at the first error, so the list can then be partial.
    for (boost::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().lexically_relative(dir).string());
    // The names are sorted so that comparisons with fixed vectors do not depend on the order the
    // folder lists its entries.
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    // Only the permission, setuid, setgid and sticky bits are kept. stat follows links, so a link
    // reports its target's mode, and a failed stat gives 0.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string link_text(const std::string& path) {
    boost::system::error_code ec;
    return boost::filesystem::read_symlink(path, ec).string();
}

mode_t current_umask() {
    // The umask can only be read by setting it, so it is set to 022 for a moment and then
    // restored.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// The ids of a user whom file permissions bind: the test's own, or nobody's
// when the tests run as root (for whom permissions refuse no write).
struct unprivileged_user {
    bool known = false;
    uid_t uid = 0;
    gid_t gid = 0;
    // Why no user could be found; set only when known is false.
    std::string why;  // when not known
};

unprivileged_user find_unprivileged_user() {
    unprivileged_user u;
    // Root is not used, because permission checks refuse root no write. A nobody account with uid
    // 0 is therefore reported as unknown.
    if (::geteuid() != 0) {
        u.known = true;
        u.uid = ::geteuid();
        u.gid = ::getegid();
    } else if (const passwd* pw = ::getpwnam("nobody")) {
        u.known = pw->pw_uid != 0;
        u.uid = pw->pw_uid;
        u.gid = pw->pw_gid;
        if (!u.known) u.why = "the user nobody is root here";
    } else {
        u.why = "the tests run as root and there is no user nobody to drop to";
    }
    return u;
}

// Runs fn in a forked child process that has become user u (dropping root
// first where the tests run as root) and gives back the text fn returned, or
// "skip: " and the reason when the child could not become u. False with why
// when the child did not end well.
bool run_as(const unprivileged_user& u, const std::function<std::string()>& fn, std::string& out,
            std::string& why) {
    int fds[2];
    // The pipe carries the text fn returned from the child back to the parent.
    if (::pipe(fds) != 0) {
        why = "pipe failed";
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        why = "fork failed";
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(60);  // a child that hangs dies rather than holding the test
        std::string text;
        // The drop runs setgroups, then setgid, then setuid, because once setuid gives up root the
        // group calls are no longer allowed. The last geteuid test catches a drop that left the
        // process as root.
        if (::geteuid() != u.uid &&
            (::setgroups(0, nullptr) != 0 || ::setgid(u.gid) != 0 || ::setuid(u.uid) != 0 || ::geteuid() == 0)) {
            text = "skip: cannot become uid " + std::to_string(u.uid) + ": " + std::strerror(errno);
        } else {
            text = fn();
        }
        // The loop handles short writes. If a write returns 0 or fails, the loop stops and the
        // parent gets the text cut short.
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::_exit(0);  // no exit handlers: they belong to the test process
    }
    ::close(fds[1]);
    // The parent closed its own write end just above; otherwise read would never see end of file
    // after the child exits.
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof(buf))) != 0) {
        // A read interrupted by a signal is retried instead of ending the transfer.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by the alarm shows up here as a death by SIGALRM rather than as an exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = WIFEXITED(status) ? "the child ended with " + std::to_string(WEXITSTATUS(status))
                                : "the child died of signal " + std::to_string(WTERMSIG(status));
        return false;
    }
    return true;
}

// These are the exact bytes saveto writes for build_plan: no declaration, no indentation, one
// element per line, empty elements self-closed, and attributes double-quoted in the order they
// were set, with special characters escaped.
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

// The document is saved, loaded into a second object, and test_project's raw content is compared,
// so a digest taken before saving still matches after the file is read back.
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
    // With true, a missing or empty value is an error. Here the call returns the text with its
    // entities decoded.
    ASSERT_EQ(loaded.attr.get_value("name", name, true), 0);
    EXPECT_EQ(name, "a&b \"q\" <c>");
}

// Loaded markup is kept as text: the declaration, the two-space indentation, single quotes, the
// character reference and the comment all come back unchanged. The new attribute uses double
// quotes, and the added c gets its own unindented line after b.
TEST(VekxmlobjSave, ChangingALoadedDocumentKeepsTheMarkupOfWhatWasNotTouched) {
    kvtesting::temp_dir dir;
    vekxmlobj x;
    load_text(x, dir,
              "<?xml version='1.0'?>\n<r>\n  <a k='v'>A&#66;C<!-- n --></a>\n  <b/>\n</r>\n");
    ASSERT_EQ(x.move("/r", false), 0);
    ASSERT_TRUE(x.node.find_first("b"));
    ASSERT_EQ(x.attr.set_value("n", 1), 0);
    // The new element goes after b, which is the current element, not after the last child.
    ASSERT_EQ(x.node.add("c", "x"), 0);
    EXPECT_EQ(saved(x, dir),
              "<?xml version='1.0'?>\n<r>\n  <a k='v'>A&#66;C<!-- n --></a>\n  <b n=\"1\"/>\n<c>x</c>\n</r>\n");
}

// Each row prepares a folder, saves the build_plan document to save_as, and checks that the result
// looks like a write in place. Links stay links and their final target gets the text, mode and
// owner are kept, and no extra files remain.
TEST(VekxmlobjSave, ASuccessfulSaveLooksLikeAWriteInPlace) {
    // A newly created file is expected to have 0666 with the umask bits cleared; under umask 022
    // that is 0644.
    const mode_t created = 0666 & ~current_umask();
    const std::string long_name = std::string(245, 'n') + ".kvmx";  // 250 bytes, NAME_MAX is 255
    const unprivileged_user other = find_unprivileged_user();
    struct row {
        const char* what;
        std::function<void(const kvtesting::temp_dir&)> before;  // the folder as it was
        std::string save_as;                                      // relative to the folder
        std::string lands_in;                                     // the file that gets the document
        std::string link;                                         // save_as stays a link with this text
        mode_t mode;                                              // of lands_in afterwards
        std::vector<std::string> files;                           // the folder afterwards
    };
    // Builds a before-function that writes "old" into the named file and sets its mode.
    auto old_file = [](const std::string& name, mode_t mode) {
        return [name, mode](const kvtesting::temp_dir& d) {
            ASSERT_TRUE(kvtesting::write_all(d.file(name), "old"));
            ASSERT_EQ(::chmod(d.file(name).c_str(), mode), 0);
        };
    };
    const row rows[] = {
        {"link to a file beside it",
         [](const kvtesting::temp_dir& d) {
             ASSERT_TRUE(kvtesting::write_all(d.file("plan.xml"), "old"));
             ASSERT_EQ(::chmod(d.file("plan.xml").c_str(), 0640), 0);
             ASSERT_EQ(::symlink("plan.xml", d.file("link.xml").c_str()), 0);
         },
         "link.xml", "plan.xml", "plan.xml", 0640, {"link.xml", "plan.xml"}},
        {"relative link into another folder",
         [](const kvtesting::temp_dir& d) {
             ASSERT_EQ(::mkdir(d.file("a").c_str(), 0755), 0);
             ASSERT_EQ(::mkdir(d.file("b").c_str(), 0755), 0);
             ASSERT_TRUE(kvtesting::write_all(d.file("b/plan.xml"), "old"));
             ASSERT_EQ(::chmod(d.file("b/plan.xml").c_str(), 0600), 0);
             ASSERT_EQ(::symlink("../b/plan.xml", d.file("a/link.xml").c_str()), 0);
         },
         "a/link.xml", "b/plan.xml", "../b/plan.xml", 0600, {"a", "a/link.xml", "b", "b/plan.xml"}},
        {"link to a link to a missing file",
         [](const kvtesting::temp_dir& d) {
             // The chain ends at new.xml, which does not exist. The save has to follow both links
             // and create new.xml, while link.xml still points at link2.xml.
             ASSERT_EQ(::symlink("link2.xml", d.file("link.xml").c_str()), 0);
             ASSERT_EQ(::symlink("new.xml", d.file("link2.xml").c_str()), 0);
         },
         "link.xml", "new.xml", "link2.xml", created, {"link.xml", "link2.xml", "new.xml"}},
        {"group-writable file", old_file("plan.xml", 0660), "plan.xml", "plan.xml", "", 0660, {"plan.xml"}},
        {"private file", old_file("plan.xml", 0600), "plan.xml", "plan.xml", "", 0600, {"plan.xml"}},
        {"new file", [](const kvtesting::temp_dir&) {}, "plan.xml", "plan.xml", "", created, {"plan.xml"}},
        {"250-byte name", old_file(long_name, 0640), long_name, long_name, "", 0640, {long_name}},
        {"file of another user (as root)",
         [&](const kvtesting::temp_dir& d) {
             // As root, the file is first given to the other user, so the owner check below shows
             // the save kept that uid and gid. Run as a normal user, this row is an ordinary 0664
             // file.
             old_file("plan.xml", 0664)(d);
             if (::geteuid() == 0 && other.known) {
                 ASSERT_EQ(::chown(d.file("plan.xml").c_str(), other.uid, other.gid), 0);
             }
         },
         "plan.xml", "plan.xml", "", 0664, {"plan.xml"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        kvtesting::temp_dir dir;
        r.before(dir);
        // An ASSERT_ that fails inside before only leaves that lambda, so the fatal failure is
        // checked here and the test stops.
        if (::testing::Test::HasFatalFailure()) return;
        struct stat owner_before {};
        // existed is false for rows where the save creates the file, and the owner check is then
        // skipped.
        const bool existed = ::stat(dir.file(r.lands_in).c_str(), &owner_before) == 0;

        vekxmlobj x;
        build_plan(x);
        // The log lines are captured during the save so that a failed row prints its message.
        kvtesting::log_capture log;
        // A failed row is reported and the others still run.
        const int rc = x.saveto(dir.file(r.save_as));
        EXPECT_EQ(rc, 0) << log.message(0);
        if (rc != 0) continue;

        EXPECT_EQ(kvtesting::read_all(dir.file(r.lands_in)), k_plan_file);
        // link_text is empty for a path that is not a link, so rows with no link text check that
        // save_as is still a plain file.
        EXPECT_EQ(link_text(dir.file(r.save_as)), r.link);
        EXPECT_EQ(mode_of(dir.file(r.lands_in)), r.mode);
        EXPECT_EQ(files_under(dir.path()), r.files);
        struct stat after {};
        if (existed && ::stat(dir.file(r.lands_in).c_str(), &after) == 0) {
            EXPECT_EQ(after.st_uid, owner_before.st_uid);
            EXPECT_EQ(after.st_gid, owner_before.st_gid);
        }
    }
}

TEST(VekxmlobjSave, FileThatMayNotBeWrittenIsRefusedAndKeptAsItWas) {
    const unprivileged_user user = find_unprivileged_user();
    // Without a user that permissions bind, none of these refusals can happen, so the test is
    // skipped.
    if (!user.known) GTEST_SKIP() << user.why;
    struct row {
        const char* what;
        std::function<void(const kvtesting::temp_dir&)> before;  // run as the user
        std::string save_as;
        std::string old_file;  // holds "old" with old_mode afterwards
        mode_t old_mode;
        std::vector<std::string> files;
    };
    const row rows[] = {
        {"read-only file",
         [](const kvtesting::temp_dir& d) {
             // These setup results go unchecked inside the child. A setup that failed shows up as
             // a mismatch in the parent's checks instead.
             kvtesting::write_all(d.file("plan.xml"), "old");
             ::chmod(d.file("plan.xml").c_str(), 0444);
         },
         "plan.xml", "plan.xml", 0444, {"plan.xml"}},
        {"link to a read-only file",
         [](const kvtesting::temp_dir& d) {
             kvtesting::write_all(d.file("plan.xml"), "old");
             ::chmod(d.file("plan.xml").c_str(), 0444);
             ::symlink("plan.xml", d.file("link.xml").c_str());
         },
         "link.xml", "plan.xml", 0444, {"link.xml", "plan.xml"}},
        // Written in place this would succeed; the save needs the folder.
        {"writable file in a folder without write permission",
         [](const kvtesting::temp_dir& d) {
             // The folder is made read-only last, because once it is, the file could no longer be
             // created.
             kvtesting::write_all(d.file("plan.xml"), "old");
             ::chmod(d.file("plan.xml").c_str(), 0644);
             ::chmod(d.path().c_str(), 0555);
         },
         "plan.xml", "plan.xml", 0644, {"plan.xml"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        kvtesting::temp_dir dir;
        // The folder is given to the user so that the child can create files in it after it drops
        // root.
        ASSERT_EQ(::chown(dir.path().c_str(), user.uid, user.gid), 0);
        const std::string path = dir.file(r.save_as);
        std::string out, why;
        const bool ran = run_as(
            user,
            [&]() {
                // If the user cannot write into or search the folder at all, the row is skipped
                // rather than failed.
                if (::access(dir.path().c_str(), W_OK | X_OK) != 0)
                    return "skip: the user cannot reach a folder under " + dir.path();
                r.before(dir);
                vekxmlobj x;
                build_plan(x);
                kvtesting::log_capture log;
                // The child cannot pass gtest results to the parent, so its answer is the return
                // code followed by each logged line, one per line.
                std::string text = std::to_string(x.saveto(path));
                for (const std::string& m : log.messages()) text += "\n" + m;
                return text;
            },
            out, why);
        ::chmod(dir.path().c_str(), 0700);  // so the folder can be removed
        ASSERT_TRUE(ran) << why;
        // The child's text starts with "skip: " when it could not become the user or reach the
        // folder; substr(6) drops that prefix.
        if (out.rfind("skip: ", 0) == 0) GTEST_SKIP() << out.substr(6);
        // Exactly one line is logged, naming the path given (not the link's target) and the
        // system's text for EACCES.
        EXPECT_EQ(out, "-1\nSave '" + path + "' failed <Permission denied>");
        EXPECT_EQ(kvtesting::read_all(dir.file(r.old_file)), "old");
        EXPECT_EQ(mode_of(dir.file(r.old_file)), r.old_mode);
        EXPECT_EQ(files_under(dir.path()), r.files);
        // For the link row, the link still points at the file it named before.
        if (r.save_as != r.old_file) {
            EXPECT_EQ(link_text(path), r.old_file);
        }
    }
}

TEST(VekxmlobjMove, CreatesOnTheWayAndKeepsThePathText) {
    vekxmlobj x;
    ASSERT_EQ(x.move("/conf/test_project", true), 0);
    EXPECT_EQ(x.m_path, "/conf/test_project");
    // Now inside test_project: a new element lands there.
    ASSERT_EQ(x.node.add("basic", ""), 0);
    // Moving up to /conf leaves no current element, so the find_first below searches the children
    // again.
    ASSERT_EQ(x.move("/conf", false), 0);
    EXPECT_EQ(x.m_path, "/conf");
    ASSERT_EQ(x.move("test_project", false), 0);  // relative to the current level
    EXPECT_EQ(x.m_path, "/conf/test_project");
    EXPECT_TRUE(x.node.find_first("basic"));
    // "/" is the level above the root element, where find_first sees conf itself.
    ASSERT_EQ(x.move("/", false), 0);
    EXPECT_EQ(x.m_path, "/");
    EXPECT_TRUE(x.node.find_first("conf"));
}

TEST(VekxmlobjMove, MissingElementWithoutCreateFailsAndKeepsThePath) {
    kvtesting::log_capture log;
    vekxmlobj x;
    ASSERT_EQ(x.move("/conf", true), 0);
    // The move stops at the first missing step, logs one line naming it, and leaves m_path at its
    // earlier text.
    EXPECT_EQ(x.move("/conf/nothing/deeper", false), -1);
    EXPECT_EQ(x.m_path, "/conf");
    ASSERT_EQ(log.size(), 1u);
    // Only the start of the line is fixed; the reason in angle brackets is not checked.
    EXPECT_EQ(log.message(0).rfind("FindElem 'nothing' failed <", 0), 0u) << log.message(0);
    EXPECT_TRUE(log.has(k_move, log.message(0)));
}

TEST(VekxmlobjMove, RefusesASecondRootElement) {
    kvtesting::log_capture log;
    vekxmlobj x;
    ASSERT_EQ(x.move("/conf", true), 0);
    // A document holds a single root element, so create cannot add a second one.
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
    // The path in the message is m_path joined to the name of the last search, even though that
    // search failed.
    EXPECT_EQ(log.message(0), "IntoElem '/conf/test_project/basic/any' failed <no current element>");
    EXPECT_EQ(x.m_path, "/conf/test_project/basic");

    ASSERT_EQ(x.node.leave(), 0);
    EXPECT_EQ(x.m_path, "/conf/test_project");
    // The element just left is current again: the next basic after it is none.
    EXPECT_FALSE(x.node.find_next("basic"));
    // Leaving /conf gives an empty path, not "/". The empty path is then refused by the path
    // check, before the kit is asked.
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
    // find_next carries on from the current element past other elements and text. Each match
    // becomes current, so attr reads that match's n.
    for (bool found = x.node.find_first("item"); found; found = x.node.find_next("item")) {
        ASSERT_EQ(x.attr.get_value("n", n, true), 0);
        seen += n;
    }
    EXPECT_EQ(seen, "123");
    // m_name holds the last name searched for, even when that search finds nothing.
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
    // add puts the new element right after the current one and makes it current, so the second add
    // lands after after_a.
    ASSERT_EQ(x.node.add("after_a", ""), 0);
    // The element's value is escaped when written, so 1 < 2 is saved as 1 &lt; 2.
    ASSERT_EQ(x.node.add("after_that", "1 < 2"), 0);
    ASSERT_EQ(x.move("/r", false), 0);  // no current element
    // With no current element, add appends the element as the last child of the level.
    ASSERT_EQ(x.node.add("last", ""), 0);
    ASSERT_EQ(x.move("/", false), 0);
    std::string content;
    ASSERT_EQ(x.node.get_content("r", content), 0);
    // Each added element gets a line of its own, while the newlines that were already in the
    // loaded text stay where they were.
    EXPECT_EQ(content, "\n<a/>\n<after_a/>\n<after_that>1 &lt; 2</after_that>\n<b/>\n<last/>\n");

    // A name containing a space is refused, and the log line quotes both the name and the value.
    EXPECT_EQ(x.node.add("bad name", "v"), -1);
    EXPECT_TRUE(log.has("vekcppbase::vekxmlobj::_node::add",
                        "AddElem 'bad name' with value 'v' failed 'invalid element name'"));
}

TEST(VekxmlobjNode, ContentIsTheRawMarkupBetweenTheTags) {
    kvtesting::temp_dir dir;
    kvtesting::log_capture log;
    // The content holds a CR LF, entity and character references, a quote around a >, a comment
    // holding a tag, CDATA and a trailing tab. get_content must return all of it byte for byte.
    const std::string inner =
        "\r\n  <x k='&amp;' j=\"a>b\">t&#65;&lt;<!-- <y> --><![CDATA[<z></z>]]></x>\n  <x/>\t";
    vekxmlobj x;
    load_text(x, dir, "<conf><test_project a=\"1\">" + inner + "</test_project><e/><f></f></conf>");
    ASSERT_EQ(x.move("/conf", false), 0);
    std::string out = "unchanged";
    ASSERT_EQ(x.node.get_content("test_project", out), 0);
    EXPECT_EQ(out, inner);

    out = "unchanged";
    // Self-closed e and empty f both count as empty content and fail, as does the missing g. out
    // keeps its old text through every failure.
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
    // The largest uint64_t is read back exactly.
    ASSERT_EQ(x.attr.get_value("big", u64), 0);
    EXPECT_EQ(u64, 18446744073709551615ull);

    // The table fixes the rules. A uint32_t read clamps values above 4294967295 and takes a minus
    // sign modulo 2^32, so -12 gives 4294967284. A uint16_t read keeps the low 16 bits of that, so
    // 70000 gives 4464 and -12 gives 65524. An int read clamps to its range, so 4294967296 gives
    // 2147483647. Leading blanks are skipped, parsing stops at the first non-digit, and a word
    // gives 0.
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
        // Each output starts at 1, so a read that left the variable untouched would show up.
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
    // With false, a missing attribute gives 0 and empty text and logs nothing.
    EXPECT_EQ(x.attr.get_value("missing", text, false), 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(log.size(), 0u);

    text = "old";
    uint64_t u64 = 7;
    uint32_t u32 = 7;
    uint16_t u16 = 7;
    int i = 7;
    // With true, and for every numeric overload, both a missing and an empty value are errors that
    // leave the output as it was. Two names times five calls gives the ten log lines.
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
    // Creating r leaves the level inside r with no current element, so the first set_value has
    // nothing to act on.
    ASSERT_EQ(x.move("/r", true), 0);
    EXPECT_EQ(x.attr.set_value("n", std::string("v")), -1);
    EXPECT_TRUE(log.has("vekcppbase::vekxmlobj::_attr::set_value", "SetAttrib 'n:v' failed <no current element>"));
    ASSERT_EQ(x.node.add("e", ""), 0);
    ASSERT_EQ(x.attr.set_value("first", -5), 0);
    ASSERT_EQ(x.attr.set_value("second", 2u), 0);
    // Setting an existing name replaces its value in place, so first stays before second.
    ASSERT_EQ(x.attr.set_value("first", std::string("again")), 0);
    EXPECT_EQ(saved(x, dir), "<r>\n<e first=\"again\" second=\"2\"/>\n</r>\n");
}

TEST(VekxmlobjFile, LoadAndSaveFailuresNameThePathAndTheReason) {
    kvtesting::temp_dir dir;
    kvtesting::log_capture log;
    vekxmlobj x;
    // Something is loaded first so that the end of the test can show the failed loads did not
    // replace it.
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
    // saveto does not create missing folders.
    EXPECT_EQ(x.saveto(nowhere), -1);
    EXPECT_TRUE(log.has("vekcppbase::vekxmlobj::saveto", "Save '" + nowhere + "' failed <No such file or directory>"));

    // The failed loads left the document as it was.
    EXPECT_EQ(saved(x, dir), "<kept/>");
}

TEST(VekxmlobjFile, KeepsTheFileEncoding) {
    kvtesting::temp_dir dir;
    // "中" is E4 B8 AD in UTF-8, D6 D0 in GBK and 2D 4E in UTF-16LE.
    const std::string gbk = "<?xml version=\"1.0\" encoding=\"GBK\"?>\n<a n=\"\xD6\xD0\"/>\n";
    // The length is given explicitly because the UTF-16 text contains zero bytes, where the const
    // char* constructor would stop.
    const std::string utf16 = std::string("\xFF\xFE<\0a\0 \0n\0=\0'\0\x2D\x4E'\0/\0>\0", 22);
    for (const std::string& file : {gbk, utf16}) {
        vekxmlobj x;
        load_text(x, dir, file);
        ASSERT_EQ(x.move("/", false), 0);
        ASSERT_TRUE(x.node.find_first("a"));
        std::string n;
        ASSERT_EQ(x.attr.get_value("n", n, true), 0);
        // Values are read back as UTF-8 whatever the file's encoding is, while saving writes the
        // file's original bytes again.
        EXPECT_EQ(n, "\xE4\xB8\xAD");
        EXPECT_EQ(saved(x, dir), file);
    }
}

TEST(VekxmlobjLog, NothingIsRecordedWhileLoggingIsOff) {
    vekcppbase::vekdbglog lg;
    // A vekdbglog that has not been turned on is made current. Each call below fails with -1 but
    // records no line.
    vekcppbase::vekdbglog::set_current(&lg);
    vekxmlobj x;
    EXPECT_EQ(x.move("/missing", false), -1);
    EXPECT_EQ(x.node.enter(), -1);
    EXPECT_EQ(x.load("/nonexistent/file.xml"), -1);
    // set_current and release bracket the three calls, so only they could have written to lg.
    vekcppbase::vekdbglog::release();
    EXPECT_TRUE(lg.m_lines.empty());
}

}  // namespace
