// Dynamic libraries on dlopen/dlsym/dlclose.
//
// dlerror() carries the only useful description of a failed dl call, and it
// is gone after the next dl call. So a failure keeps that text for the
// calling thread and sets the thread's last error to ELIBACC (a fixed number:
// dlopen/dlsym do not set errno reliably). last_error_text() quotes the kept
// text for as long as the last error is still that number, so a later failure
// of another kind (which replaces errno) is never described by a stale
// library text.
#include "platform/win/kvwin.h"

#include <cerrno>
#include <dlfcn.h>

namespace kvwin {

namespace {

// Calling thread only.
thread_local std::string t_dl_text;
thread_local bool t_dl_failed = false;

void _forget_dl_failure() {
    t_dl_failed = false;
    t_dl_text.clear();
}

// Keeps dlerror()'s text (or the fallback) and sets the last error.
void _dl_failure(const char* fallback) {
    const char* s = ::dlerror();
    t_dl_text = (s && *s) ? s : fallback;
    t_dl_failed = true;
    errno = ELIBACC;
}

}  // namespace

HMODULE LoadLibraryA(const char* path) {
    _forget_dl_failure();
    if (!path || !*path) {
        // dlopen(NULL) would hand back the program itself; Windows refuses.
        errno = EINVAL;
        return nullptr;
    }
    ::dlerror();
    // Bind every symbol now, as Windows resolves imports at load time.
    void* h = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) _dl_failure("dlopen failed");
    return h;
}

FARPROC GetProcAddress(HMODULE h, const char* name) {
    _forget_dl_failure();
    if (!h || !name) {
        errno = EINVAL;
        return nullptr;
    }
    ::dlerror();
    void* p = ::dlsym(h, name);
    // A symbol may legitimately be null; only dlerror() tells a failure.
    const char* s = ::dlerror();
    if (s || !p) {
        t_dl_text = s ? s : std::string("symbol '") + name + "' is null";
        t_dl_failed = true;
        errno = ELIBACC;
        return nullptr;
    }
    return p;
}

BOOL FreeLibrary(HMODULE h) {
    _forget_dl_failure();
    if (!h) {
        errno = EINVAL;
        return 0;
    }
    ::dlerror();
    if (::dlclose(h) != 0) {
        _dl_failure("dlclose failed");
        return 0;
    }
    return 1;
}

std::string last_error_text() {
    int err = errno;
    if (t_dl_failed && err == ELIBACC) return t_dl_text;
    return error_text(err);
}

}  // namespace kvwin
