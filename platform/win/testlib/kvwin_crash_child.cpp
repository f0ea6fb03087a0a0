// The program the instance tests run.
//
//   kvwin_crash_child lock NAME
//       takes the named marker, prints "lock <last error>", holds it until
//       stdin ends.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/win/kvwin_object.h"

using namespace kvwin;

namespace {

void say(const char* what, unsigned long v) {
    std::printf("%s %lu\n", what, v);
    std::fflush(stdout);
}

int hold_lock(const char* name) {
    HANDLE h = CreateMutexA(nullptr, 0, name);
    if (!h) {
        say("lock-failed", GetLastError());
        return 1;
    }
    say("lock", GetLastError());
    char buf[64];
    while (read(STDIN_FILENO, buf, sizeof(buf)) > 0) {
    }
    CloseHandle(h);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "lock") == 0) return hold_lock(argv[2]);
    std::fprintf(stderr, "usage: kvwin_crash_child lock NAME\n");
    return 2;
}
