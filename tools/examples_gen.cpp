#include "tools/examples_gen.h"

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

#include "platform/win/kvwin.h"
#include "util/util_test_project.h"
#include "vekdbglog/vekdbglog.h"
#include "vekfile/vekfile.h"

using kelvadorin::dataflow_item;
using kelvadorin::test_project;

namespace kvtools {

namespace {

// Plans name their data files relative to the repository root, so they run
// from there as they are.
const char* const k_echo_data = "examples/data/echo_1000.txt";
const char* const k_bulk_data = "examples/data/bulk_150000.txt";
const char* const k_ping_data = "examples/data/ping_64.txt";

// Readable text of exactly len bytes: numbered lines of a fixed phrase.
std::string text_of(size_t len, const char* phrase) {
    std::string out;
    for (unsigned n = 1; out.size() < len; ++n) {
        char line[128];
        std::snprintf(line, sizeof(line), "%06u %s\n", n, phrase);
        out += line;
    }
    out.resize(len);
    if (len) out[len - 1] = '\n';
    return out;
}

test_project plan(const char* name, uint32_t concurrent, uint32_t count) {
    test_project pj;
    pj.basic.name = name;
    pj.basic.ctime = "2026-12-12 12:00:00";
    pj.basic.mtime = "2026-12-12 12:00:00";
    pj.service.ipaddr = "127.0.0.1";
    pj.service.port = 7000;
    pj.option.protocol = kelvadorin::protocol_tcp;
    pj.option.concurrent = concurrent;
    pj.option.tmode = kelvadorin::tmode_fixed_count;
    pj.option.tvalue = count;
    return pj;
}

dataflow_item step(const char* name, int32_t action) {
    dataflow_item it;
    it.name = name;
    it.action = action;
    return it;
}

dataflow_item send(const char* name, uint64_t len, const char* file) {
    dataflow_item it = step(name, kelvadorin::action_send);
    it.send_len = len;
    it.send_file = file;
    return it;
}

// Receives exactly len bytes and verifies them against the start of file.
dataflow_item receive_verified(const char* name, uint64_t len, const char* file) {
    dataflow_item it = step(name, kelvadorin::action_receive);
    it.recv_mode = kelvadorin::recv_fixed;
    it.recv_len = len;
    it.recv_vryfile = file;
    it.recv_vrylen = len;
    return it;
}

struct data_file {
    const char* path;
    size_t len;
    const char* phrase;
};
const data_file k_data[] = {
    {k_echo_data, 1000, "kelvadorin echo payload, sent and verified on its way back"},
    {k_bulk_data, 150000, "kelvadorin bulk payload, sent in chunks of 64000 bytes"},
    {k_ping_data, 64, "ping"},
};

// Every example plan, with its file name.
std::vector<std::pair<std::string, test_project>> plans() {
    std::vector<std::pair<std::string, test_project>> out;

    // Each session sends 1000 bytes, takes them back and checks them.
    test_project echo = plan("echo with verification", 10, 50);
    echo.dataflow = {send("send", 1000, k_echo_data), receive_verified("receive", 1000, k_echo_data),
                     step("close", kelvadorin::action_close)};
    out.emplace_back("echo_verify.kvmx", echo);

    // Each session sends 150000 bytes (three chunks), takes back at least as
    // many, so the whole bulk has arrived before the close resets the
    // connection, and closes.
    test_project bulk = plan("bulk send", 4, 20);
    dataflow_item back = step("back", kelvadorin::action_receive);
    back.recv_mode = kelvadorin::recv_at_least;
    back.recv_len = 150000;
    bulk.dataflow = {send("bulk", 150000, k_bulk_data), back, step("close", kelvadorin::action_close)};
    out.emplace_back("bulk_send.kvmx", bulk);

    // Ping and pong, repeated by a jump: five rounds per session.
    test_project loop = plan("jump loop", 5, 25);
    dataflow_item again = step("again", kelvadorin::action_jump);
    again.jump_action_name = "ping";
    again.jump_action_count = 4;
    loop.dataflow = {send("ping", 64, k_ping_data), receive_verified("pong", 64, k_ping_data), again,
                     step("close", kelvadorin::action_close)};
    out.emplace_back("jump_loop.kvmx", loop);
    return out;
}

int make_dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return 0;
    const int err = static_cast<int>(kvwin::GetLastError());
    VEK_LOG("kvtools::write_examples", "mkdir '%s' failed <%d: %s>", path.c_str(), err,
            kvwin::error_text(err).c_str());
    return -1;
}

}  // namespace

std::vector<std::string> example_plans() {
    std::vector<std::string> names;
    for (const auto& p : plans()) names.push_back(p.first);
    return names;
}

std::vector<std::string> example_data_files() {
    std::vector<std::string> paths;
    for (const auto& d : k_data) paths.push_back(d.path);
    return paths;
}

int write_examples(const std::string& root) {
    static const char* const fn = "kvtools::write_examples";
    if (make_dir(root + "/examples") != 0 || make_dir(root + "/examples/data") != 0) return -1;
    for (const auto& d : k_data) {
        const std::string bytes = text_of(d.len, d.phrase);
        if (vekcppbase::vekfile::write(root + "/" + d.path, bytes.data(),
                                       static_cast<uint32_t>(bytes.size())) != 0) {
            VEK_LOG(fn, "vekfile::write failed");
            return -1;
        }
    }
    for (const auto& p : plans()) {
        if (kelvadorin::util_test_project::save(root + "/examples/" + p.first, p.second) != 0) {
            VEK_LOG(fn, "util_test_project::save failed");
            return -1;
        }
    }
    return 0;
}

}  // namespace kvtools
