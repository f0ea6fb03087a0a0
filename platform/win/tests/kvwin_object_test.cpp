/*
 * Tests three parts of kvwin_object. user_runtime_folder picks a private per-user folder.
 * CreateMutexA acts as a named marker backed by a ".lock" file in that folder. CreateFileA with
 * CREATE_ALWAYS makes private dump files. runtime_folder points XDG_RUNTIME_DIR at a temporary
 * folder for one test and restores it afterwards. child_process runs helper programs so holding a
 * marker can be checked across processes. Each test checks both the returned handle and
 * GetLastError, which is expected to be 0, ERROR_ALREADY_EXISTS or an errno value.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/win/kvwin_object.h"
#include "platform/win/tests/kvwin_child_process.h"
#include "testing/kvtesting.h"

using kvwintest::child_process;

namespace {

// Points XDG_RUNTIME_DIR at a private folder of the test for as long as it
// lives, so the markers of the tests never meet those of a real session.
class runtime_folder {
public:
    // m_tmp is declared before m_dir, so it already exists when m_dir is built from it. The mkdir
    // result is not checked.
    runtime_folder() : m_dir(m_tmp.file("run")) {
        ::mkdir(m_dir.c_str(), 0700);
        const char* old = ::getenv("XDG_RUNTIME_DIR");
        // Whether the variable was set is remembered separately from its value, so the destructor
        // can tell "unset" apart from "set to empty".
        m_had = old != nullptr;
        if (old) m_old = old;
        ::setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
    }
    // The destructor body runs before the members are destroyed. The variable is therefore
    // restored while the temporary folder still exists.
    ~runtime_folder() {
        if (m_had)
            ::setenv("XDG_RUNTIME_DIR", m_old.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    const std::string& path() const { return m_dir; }

private:
    kvtesting::temp_dir m_tmp;
    std::string m_dir;
    bool m_had = false;
    std::string m_old;
};

// lstat reports a link as a link instead of following it. On failure st stays zeroed, so checks
// such as S_ISDIR fail instead of reading garbage.
struct stat stat_of(const std::string& path) {
    struct stat st = {};
    ::lstat(path.c_str(), &st);
    return st;
}

kvwin::HANDLE create_always(const std::string& name) {
    return kvwin::CreateFileA(name.c_str(), kvwin::GENERIC_WRITE, 0, nullptr, kvwin::CREATE_ALWAYS,
                              kvwin::FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool write_through(kvwin::HANDLE h, const std::string& data) {
    // Succeeds only when one write call takes every byte.
    return ::write(kvwin::handle_fd(h), data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

}  // namespace

// ---- the user's runtime folder ----------------------------------------------

TEST(kvwin_object, runtime_folder_is_xdg_when_it_is_a_private_folder) {
    kvtesting::temp_dir tmp;
    const std::string xdg = tmp.file("xdg");
    ASSERT_EQ(::mkdir(xdg.c_str(), 0700), 0);
    // An existing 0700 folder owned by this user is returned unchanged. tmp.path() is the base
    // used only for the fallback.
    EXPECT_EQ(kvwin::user_runtime_folder(xdg.c_str(), tmp.path()), xdg);
}

TEST(kvwin_object, unusable_xdg_falls_back_to_a_private_folder_made_under_tmp) {
    kvtesting::temp_dir tmp;
    const std::string open_dir = tmp.file("open"), target = tmp.file("target"), link = tmp.file("link");
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // The fallback is the base, then "/kv-runtime-", then the effective uid; uid 1000 gives
    // ".../kv-runtime-1000".
    const std::string fallback = tmp.path() + "/kv-runtime-" + std::to_string(::geteuid());
    struct {
        const char* what;
        std::string xdg;
        // null separates an unset XDG_RUNTIME_DIR from one set to the empty string.
        bool null;
    } cases[] = {
        {"unset", "", true},
        {"empty", "", false},
        {"relative", "run/user", false},
        {"missing", tmp.file("missing"), false},
        {"open to others", open_dir, false},
        {"a link", link, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case creates the fallback folder and the later cases find it already there, so
        // reusing an existing private folder is covered too.
        EXPECT_EQ(kvwin::user_runtime_folder(c.null ? nullptr : c.xdg.c_str(), tmp.path()), fallback);
        struct stat st = stat_of(fallback);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

TEST(kvwin_object, fallback_folder_that_is_not_private_is_refused) {
    kvtesting::temp_dir tmp;
    const std::string fallback = tmp.path() + "/kv-runtime-" + std::to_string(::geteuid());
    const std::string elsewhere = tmp.file("elsewhere");
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);

    // A link planted under the name, even to a private folder of ours.
    ASSERT_EQ(::symlink(elsewhere.c_str(), fallback.c_str()), 0);
    // errno is cleared first so the check shows that the call itself set it.
    errno = 0;
    // The link is refused with ENOTDIR even though its target is a private folder of ours.
    EXPECT_EQ(kvwin::user_runtime_folder(nullptr, tmp.path()), "");
    EXPECT_EQ(errno, ENOTDIR);
    ASSERT_EQ(::unlink(fallback.c_str()), 0);

    // A folder others may enter.
    ASSERT_EQ(::mkdir(fallback.c_str(), 0700), 0);
    // The owner is right but the mode is 0777, which gives EPERM, so the mode is checked as well
    // as the owner.
    ASSERT_EQ(::chmod(fallback.c_str(), 0777), 0);
    errno = 0;
    EXPECT_EQ(kvwin::user_runtime_folder(nullptr, tmp.path()), "");
    EXPECT_EQ(errno, EPERM);

    // Someone else's folder (only root can make one for the test).
    if (::geteuid() == 0) {
        struct passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        // The mode is reset to 0700 first so that only the owner differs in this case.
        ASSERT_EQ(::chmod(fallback.c_str(), 0700), 0);
        ASSERT_EQ(::chown(fallback.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        errno = 0;
        EXPECT_EQ(kvwin::user_runtime_folder(nullptr, tmp.path()), "");
        EXPECT_EQ(errno, EPERM);
    }
}

// ---- the named marker -------------------------------------------------------

TEST(kvwin_object, second_marker_of_a_name_reports_it_exists_until_the_first_closes) {
    runtime_folder run;
    kvwin::HANDLE first = kvwin::CreateMutexA(nullptr, 0, "kv.marker");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(kvwin::GetLastError(), 0u);
    // The marker is a regular file named after the marker plus ".lock".
    struct stat st = stat_of(run.path() + "/kv.marker.lock");
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // A second open in the same process still returns a handle, but reports ERROR_ALREADY_EXISTS.
    // Closing it does not free the name while first is open.
    kvwin::HANDLE second = kvwin::CreateMutexA(nullptr, 0, "kv.marker");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(kvwin::GetLastError(), kvwin::ERROR_ALREADY_EXISTS);
    EXPECT_NE(kvwin::CloseHandle(second), 0);

    kvwin::HANDLE other = kvwin::CreateMutexA(nullptr, 0, "kv.other");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(kvwin::GetLastError(), 0u);
    EXPECT_NE(kvwin::CloseHandle(other), 0);

    EXPECT_NE(kvwin::CloseHandle(first), 0);
    // After the only holder closes, the name reads as new again. What counts is an open holder,
    // not whether the file exists.
    kvwin::HANDLE again = kvwin::CreateMutexA(nullptr, 0, "kv.marker");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(kvwin::GetLastError(), 0u);
    EXPECT_NE(kvwin::CloseHandle(again), 0);
}

TEST(kvwin_object, marker_refuses_names_that_are_not_plain_file_names) {
    runtime_folder run;
    // Null, empty, "." and "..", and names containing '/' are all refused with EINVAL, so a marker
    // can only be a plain file directly in the runtime folder.
    for (const char* name : {static_cast<const char*>(nullptr), "", ".", "..", "a/b", "/abs"}) {
        SCOPED_TRACE(name ? name : "(null)");
        errno = 0;
        EXPECT_EQ(kvwin::CreateMutexA(nullptr, 0, name), nullptr);
        EXPECT_EQ(kvwin::GetLastError(), static_cast<kvwin::DWORD>(EINVAL));
    }
    int attrs = 0;
    // Non-null security attributes are refused too. The error code is not checked here.
    EXPECT_EQ(kvwin::CreateMutexA(&attrs, 0, "kv.marker"), nullptr);
}

TEST(kvwin_object, marker_held_by_another_process_goes_with_it_even_when_killed) {
    runtime_folder run;
    child_process holder({kvwintest::crash_child_path(), "lock", "kv.client"});
    ASSERT_TRUE(holder.started());
    // The helper prints "lock" followed by its GetLastError. 0 means it became the first holder.
    // Waits are capped at 30000 ms.
    ASSERT_EQ(holder.wait_line("lock", 30000), "lock 0") << holder.err();

    // This process and a third one are told the marker exists.
    kvwin::HANDLE mine = kvwin::CreateMutexA(nullptr, 0, "kv.client");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(kvwin::GetLastError(), kvwin::ERROR_ALREADY_EXISTS);
    EXPECT_NE(kvwin::CloseHandle(mine), 0);
    {
        child_process second({kvwintest::crash_child_path(), "lock", "kv.client"});
        // The third process reports a nonzero code, unlike the holder's "lock 0".
        EXPECT_EQ(second.wait_line("lock", 30000), "lock 183") << second.err();
    }

    // SIGKILL runs no cleanup in the holder, so the marker can be freed only by the holder's
    // descriptor closing when it dies.
    holder.kill(SIGKILL);
    ASSERT_TRUE(holder.wait_exit(30000));
    ASSERT_TRUE(WIFSIGNALED(holder.status()));
    mine = kvwin::CreateMutexA(nullptr, 0, "kv.client");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(kvwin::GetLastError(), 0u);
    EXPECT_NE(kvwin::CloseHandle(mine), 0);
}

TEST(kvwin_object, marker_is_not_inherited_by_programs_started_from_its_holder) {
    runtime_folder run;
    kvwin::HANDLE mine = kvwin::CreateMutexA(nullptr, 0, "kv.client");
    ASSERT_NE(mine, nullptr);
    // A program this process starts must not keep the marker after this
    // process lets go: the descriptor is close-on-exec.
    child_process started({"/bin/sh", "-c", "echo up; read line"});
    // Seeing "up" proves the shell is already running, past its exec.
    ASSERT_EQ(started.wait_line("up", 30000), "up");  // past its exec
    EXPECT_NE(kvwin::CloseHandle(mine), 0);
    // The marker is taken as new while the child is still alive, so the child does not hold it.
    mine = kvwin::CreateMutexA(nullptr, 0, "kv.client");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(kvwin::GetLastError(), 0u);
    EXPECT_NE(kvwin::CloseHandle(mine), 0);
    // Closing stdin ends the read, and the shell exits.
    started.close_stdin();
    EXPECT_TRUE(started.wait_exit(30000));
}

// ---- creating a file --------------------------------------------------------

TEST(kvwin_object, create_always_makes_a_private_new_file) {
    kvtesting::temp_dir dir;
    const std::string name = dir.file("new.dmp");
    kvwin::HANDLE h = create_always(name);
    ASSERT_NE(h, kvwin::INVALID_HANDLE_VALUE);
    EXPECT_EQ(kvwin::GetLastError(), 0u);
    EXPECT_TRUE(write_through(h, "dump"));
    EXPECT_NE(kvwin::CloseHandle(h), 0);
    EXPECT_EQ(kvtesting::read_all(name), "dump");
    // The new file's mode must be exactly 0600.
    EXPECT_EQ(stat_of(name).st_mode & 0777, 0600u);
}

TEST(kvwin_object, create_always_empties_an_existing_file_and_keeps_it) {
    kvtesting::temp_dir dir;
    const std::string name = dir.file("old.dmp");
    ASSERT_TRUE(kvtesting::write_all(name, "an older and longer dump"));
    // The inode is saved to show that the same file is emptied, not replaced.
    const ino_t inode = stat_of(name).st_ino;
    kvwin::HANDLE h = create_always(name);
    ASSERT_NE(h, kvwin::INVALID_HANDLE_VALUE);
    // An existing file still gives a valid handle but reports ERROR_ALREADY_EXISTS.
    EXPECT_EQ(kvwin::GetLastError(), kvwin::ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(write_through(h, "new"));
    EXPECT_NE(kvwin::CloseHandle(h), 0);
    EXPECT_EQ(kvtesting::read_all(name), "new");
    EXPECT_EQ(stat_of(name).st_ino, inode);
}

TEST(kvwin_object, create_always_replaces_a_planted_entry_without_touching_its_target) {
    kvtesting::temp_dir dir;
    const std::string victim = dir.file("victim"), name = dir.file("planted.dmp");
    const std::string kinds[] = {"symbolic link", "dangling symbolic link", "hard link", "fifo"};
    for (const std::string& kind : kinds) {
        SCOPED_TRACE(kind);
        // victim is rewritten on every pass so that each kind starts from the same contents.
        ASSERT_TRUE(kvtesting::write_all(victim, "precious"));
        if (kind == "symbolic link") {
            ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
        }
        if (kind == "dangling symbolic link") {
            ASSERT_EQ(::symlink(dir.file("nothing").c_str(), name.c_str()), 0);
        }
        if (kind == "hard link") {
            ASSERT_EQ(::link(victim.c_str(), name.c_str()), 0);
        }
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);  // opening it must not block
        }
        kvwin::HANDLE h = create_always(name);
        ASSERT_NE(h, kvwin::INVALID_HANDLE_VALUE) << kvwin::error_text(errno);
        EXPECT_TRUE(write_through(h, "dump"));
        EXPECT_NE(kvwin::CloseHandle(h), 0);
        // victim keeps its contents, so nothing was written through a link.
        EXPECT_EQ(kvtesting::read_all(victim), "precious");
        EXPECT_NE(::access(dir.file("nothing").c_str(), F_OK), 0);  // a dangling link's target is not made
        struct stat st = stat_of(name);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // One link means the new file does not share victim's inode, so a hard link has been
        // broken.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(kvtesting::read_all(name), "dump");
        // The name is removed so the next kind can be planted at it.
        ASSERT_EQ(::unlink(name.c_str()), 0);
    }
}

TEST(kvwin_object, create_always_replaces_another_users_file_without_touching_it) {
    kvtesting::temp_dir dir;
    const std::string name = dir.file("planted.dmp");
    ASSERT_TRUE(kvtesting::write_all(name, "theirs"));
    // The test picks uid 65534, or 65533 when it is running as 65534, so the owner always differs
    // from ours.
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    // chown to another user fails without privilege, so the test is skipped.
    if (::chown(name.c_str(), other, other) != 0)
        GTEST_SKIP() << "only root can give a file to another user: " << kvwin::error_text(errno);
    ASSERT_EQ(::chmod(name.c_str(), 0666), 0);  // writable by anyone, as a planted file would be
    // Kept open, so the planted file can be read after its name has gone.
    const int planted = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(planted, 0);

    kvwin::HANDLE h = create_always(name);
    ASSERT_NE(h, kvwin::INVALID_HANDLE_VALUE) << kvwin::error_text(errno);
    EXPECT_EQ(kvwin::GetLastError(), kvwin::ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(write_through(h, "dump"));
    EXPECT_NE(kvwin::CloseHandle(h), 0);

    struct stat was = {};
    ASSERT_EQ(::fstat(planted, &was), 0);
    char buf[16] = {0};
    // 6 is the length of "theirs". buf starts zeroed and is larger, so EXPECT_STREQ finds a
    // terminator.
    EXPECT_EQ(::pread(planted, buf, sizeof(buf), 0), 6);
    EXPECT_STREQ(buf, "theirs");
    ::close(planted);
    struct stat now = stat_of(name);
    // A new inode, owned by us with mode 0600, now holds the name.
    EXPECT_NE(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_uid, ::geteuid());
    EXPECT_EQ(now.st_mode & 0777, 0600u);
    EXPECT_EQ(kvtesting::read_all(name), "dump");
}

TEST(kvwin_object, create_always_fails_on_a_folder_and_on_bad_arguments) {
    kvtesting::temp_dir dir;
    const std::string folder = dir.file("folder.dmp");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    EXPECT_EQ(create_always(folder), kvwin::INVALID_HANDLE_VALUE);
    // The failed call leaves the folder as it was.
    EXPECT_TRUE(S_ISDIR(stat_of(folder).st_mode));

    const std::string name = dir.file("x.dmp");
    int attrs = 0;
    // Each call changes one argument: a null name, another access value, non-null attributes, and
    // another disposition. Only the last call's EINVAL is checked.
    EXPECT_EQ(kvwin::CreateFileA(nullptr, kvwin::GENERIC_WRITE, 0, nullptr, kvwin::CREATE_ALWAYS, 0, nullptr),
              kvwin::INVALID_HANDLE_VALUE);
    EXPECT_EQ(kvwin::CreateFileA(name.c_str(), 0x80000000, 0, nullptr, kvwin::CREATE_ALWAYS, 0, nullptr),
              kvwin::INVALID_HANDLE_VALUE);
    EXPECT_EQ(kvwin::CreateFileA(name.c_str(), kvwin::GENERIC_WRITE, 0, &attrs, kvwin::CREATE_ALWAYS, 0, nullptr),
              kvwin::INVALID_HANDLE_VALUE);
    EXPECT_EQ(kvwin::CreateFileA(name.c_str(), kvwin::GENERIC_WRITE, 0, nullptr, 3, 0, nullptr),
              kvwin::INVALID_HANDLE_VALUE);
    EXPECT_EQ(kvwin::GetLastError(), static_cast<kvwin::DWORD>(EINVAL));
    // None of the calls created x.dmp.
    EXPECT_NE(::access(name.c_str(), F_OK), 0);
}

TEST(kvwin_object, closing_checks_the_handle) {
    errno = 0;
    // A null handle gives 0 and EINVAL. handle_fd returns -1 for both null and
    // INVALID_HANDLE_VALUE.
    EXPECT_EQ(kvwin::CloseHandle(nullptr), 0);
    EXPECT_EQ(kvwin::GetLastError(), static_cast<kvwin::DWORD>(EINVAL));
    EXPECT_EQ(kvwin::handle_fd(nullptr), -1);
    EXPECT_EQ(kvwin::handle_fd(kvwin::INVALID_HANDLE_VALUE), -1);
}
