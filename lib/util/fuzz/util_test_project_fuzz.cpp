// Fuzz target of the plan-file loader. Every input is written to a file and
// loaded into a plan that already holds something:
// - a refused file must leave that plan exactly as it was;
// - an accepted file gives a plan that saves and loads back to the same plan.
// Sanitizers and libFuzzer's leak check report everything else.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "util/util_test_project.h"
#include "vekdbglog/vekdbglog.h"

using kelvadorin::dataflow_item;
using kelvadorin::test_project;
using kelvadorin::util_test_project;

namespace {

bool same_plan(const test_project& a, const test_project& b) {
    return a.basic.name == b.basic.name && a.basic.ctime == b.basic.ctime && a.basic.mtime == b.basic.mtime &&
           a.service.ipaddr == b.service.ipaddr && a.service.port == b.service.port &&
           a.option.protocol == b.option.protocol && a.option.concurrent == b.option.concurrent &&
           a.option.tmode == b.option.tmode && a.option.tvalue == b.option.tvalue && a.dataflow == b.dataflow;
}

test_project sentinel_plan() {
    test_project pj;
    pj.basic.name = "sentinel";
    pj.service.port = 1;
    pj.option.concurrent = 7;
    dataflow_item it;
    it.name = "keep";
    it.action = kelvadorin::action_jump;
    it.wtime_unit = kelvadorin::wtime_unit_hour;
    pj.dataflow.push_back(it);
    return pj;
}

// Two scratch files in TMPDIR (or /tmp), removed at exit.
struct scratch_files {
    std::string input, saved;
    scratch_files() : input(make("in")), saved(make("out")) {}
    ~scratch_files() {
        ::unlink(input.c_str());
        ::unlink(saved.c_str());
    }
    static std::string make(const char* what) {
        const char* dir = std::getenv("TMPDIR");
        std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/kvmx-fuzz-" + what + "-XXXXXX";
        const int fd = ::mkstemp(&tmpl[0]);
        if (fd < 0) {
            std::perror("mkstemp");
            std::abort();
        }
        ::close(fd);
        return tmpl;
    }
};

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static scratch_files files;
    static const test_project sentinel = sentinel_plan();
    if (!write_file(files.input, data, size)) std::abort();

    // Logging on, into a logger of this thread's own, so every failure line
    // is formatted with what the file held.
    vekcppbase::vekdbglog lg;
    vekcppbase::vekdbglog::m_enabled = true;
    vekcppbase::vekdbglog::set_current(&lg);

    test_project pj = sentinel;
    if (util_test_project::load(files.input, pj) != 0) {
        if (!same_plan(pj, sentinel)) {
            std::fprintf(stderr, "refused file changed the plan\n");
            std::abort();
        }
    } else {
        if (util_test_project::save(files.saved, pj) != 0) {
            std::fprintf(stderr, "loaded plan could not be saved\n");
            std::abort();
        }
        test_project again = sentinel;
        if (util_test_project::load(files.saved, again) != 0 || !same_plan(again, pj)) {
            std::fprintf(stderr, "saved plan did not load back the same\n");
            std::abort();
        }
    }
    vekcppbase::vekdbglog::release();
    lg.m_lines.clear();
    return 0;
}
