// The targets of the benchmarks in a process of their own, so that a
// client's CPU time is only its own: the echo, sink and source servers of
// testing/ on 127.0.0.1 with ports the kernel picks.
//   kvbench_target [--source-bytes N]
// Prints "echo <port>", "sink <port>", "source <port>" and "ready", then
// answers each line "usage" on stdin with "usage user_us=.. sys_us=.." (its
// own CPU time so far) and ends at the end of its input.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "bench/bench_common.h"
#include "testing/kvnetfixtures.h"

int main(int argc, char** argv) {
    uint64_t source_bytes = 1ull << 30;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--source-bytes") == 0 && i + 1 < argc) {
            source_bytes = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "kvbench_target: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    kvtesting::echo_server echo;
    kvtesting::sink_server sink;
    kvtesting::source_server source(source_bytes);
    std::printf("echo %u\nsink %u\nsource %u\nready\n", echo.port(), sink.port(), source.port());
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "usage") {
            const kvbench::usage u = kvbench::usage_now();
            std::printf("usage user_us=%" PRIu64 " sys_us=%" PRIu64 "\n", u.user_us, u.sys_us);
            std::fflush(stdout);
        }
    }
    return 0;
}
