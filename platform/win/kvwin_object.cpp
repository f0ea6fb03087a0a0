// Files and named markers behind handles.
#include "platform/win/kvwin_object.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvwin {

namespace {

// The handle of descriptor fd: fd + 1, so that no descriptor maps to null
// or to INVALID_HANDLE_VALUE.
HANDLE _handle_of(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1); }

// A folder (not a link) owned by the effective user that gives others no
// access. Sets errno and returns false otherwise.
bool _private_folder(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        errno = EPERM;
        return false;
    }
    return true;
}

// An existing entry under name that CREATE_ALWAYS may empty and keep: a
// regular file of the effective user's own with no other link. A file of
// someone else's may be one planted to receive what is written (another user
// can make a world-writable file under a name we are about to use in a shared
// folder). Opened without following a link, without blocking on a FIFO and
// without truncating, then checked on the descriptor itself, so what is
// checked is what the caller truncates. -1 when the entry must be replaced.
int _open_plain_file(const char* name) {
    int fd = ::open(name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    // O_NONBLOCK means nothing for a regular file; clear it all the same.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

}  // namespace

int handle_fd(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return -1;
    return static_cast<int>(reinterpret_cast<intptr_t>(h) - 1);
}

BOOL CloseHandle(HANDLE h) {
    if (h == INVALID_HANDLE_VALUE) return 1;  // the current process's pseudo handle
    int fd = handle_fd(h);
    if (fd < 0) {
        errno = EINVAL;
        return 0;
    }
    return ::close(fd) == 0 ? 1 : 0;
}

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD /*share*/, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file) {
    if (!name || !*name || access != GENERIC_WRITE || security || disposition != CREATE_ALWAYS ||
        (flags != 0 && flags != FILE_ATTRIBUTE_NORMAL) || template_file) {
        errno = EINVAL;
        return INVALID_HANDLE_VALUE;
    }
    const int create = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    // O_EXCL never follows a link, not even a dangling one.
    int fd = ::open(name, create, 0600);
    if (fd >= 0) {
        errno = 0;
        return _handle_of(fd);
    }
    if (errno != EEXIST) return INVALID_HANDLE_VALUE;
    fd = _open_plain_file(name);
    if (fd >= 0) {
        if (::ftruncate(fd, 0) != 0) {
            int err = errno;
            ::close(fd);
            errno = err;
            return INVALID_HANDLE_VALUE;
        }
        errno = static_cast<int>(ERROR_ALREADY_EXISTS);
        return _handle_of(fd);
    }
    // A link, a FIFO, someone else's file or the like: take the entry away
    // (never what it points to, never touching the file) and make a file of
    // our own. Where that is refused (someone else's entry in a sticky
    // folder) the call fails. Someone who plants a new entry between the two
    // calls makes the creation fail, never redirects it.
    if (::unlink(name) != 0) return INVALID_HANDLE_VALUE;
    fd = ::open(name, create, 0600);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    errno = static_cast<int>(ERROR_ALREADY_EXISTS);
    return _handle_of(fd);
}

std::string user_runtime_folder(const char* xdg, const std::string& tmp_root) {
    if (xdg && xdg[0] == '/' && _private_folder(xdg)) return xdg;
    std::string dir = tmp_root + "/kv-runtime-" + std::to_string(::geteuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
    // Made now or found: either way it must be ours alone. In a sticky /tmp
    // nobody else can swap it after this check.
    if (!_private_folder(dir)) return "";
    return dir;
}

std::string user_runtime_folder() { return user_runtime_folder(::getenv("XDG_RUNTIME_DIR"), "/tmp"); }

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL /*initial_owner*/, LPCSTR name) {
    if (security || !name || !*name || std::strchr(name, '/') || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        errno = EINVAL;
        return nullptr;
    }
    std::string dir = user_runtime_folder();
    if (dir.empty()) return nullptr;
    std::string path = dir + "/" + name + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    // flock locks belong to the open file description: a second open of the
    // name conflicts even within this process, as a second CreateMutexA of a
    // Windows name reports the existing object.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        errno = 0;
        return _handle_of(fd);
    }
    if (errno == EWOULDBLOCK) {
        errno = static_cast<int>(ERROR_ALREADY_EXISTS);
        return _handle_of(fd);
    }
    int err = errno;
    ::close(fd);
    errno = err;
    return nullptr;
}

}  // namespace kvwin
