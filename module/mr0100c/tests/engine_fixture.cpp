/*
 * Test harness for the module: a recorder collects each ended session's error, duration and log
 * lines and lets a test wait for a number of ends; a framing layer appends every receive and send
 * request to one process-wide list before passing it on; a service wrapper builds a loopback TCP
 * service around the module under test and registers its components; and helpers build plans and
 * steps. Building a test_service empties the shared request list, so its ops start from that
 * service.
 */
#include "mr0100c/tests/engine_fixture.h"

#include <boost/thread/locks.hpp>

#include "testing/kvlogreader.h"
#include "testing/kvnetconf.h"
#include "vekdbglog/vekdbglog.h"
#include "vekdbinone/vekdbinone.h"
#include "vekmdgeneral/vekmdgeneral.h"
#include "vekntp/vekntp.h"
#include "vekntptcp/vekntptcp.h"
#include "vekutil/vekutil.h"

using kelvadorin::dataflow_item;
using kelvadorin::test_project;
using vekcppnet::veksession;

namespace kvengine {

// ---------------------------------------------------------------- ended sessions

vekcppnet::session_callback session_recorder::callback() {
    // The first session argument is ignored; only the second, the session that ended, is recorded.
    return [this](veksession*, veksession* session) { _record(session); };
}

void session_recorder::_record(veksession* session) {
    ended_session e;
    e.session = session;
    e.errcode = session->errcode();
    e.errstr = session->error_text();
    e.ns = session->end_time() - session->start_time();
    {
        // The worker logs into the session's own logger; its lines are taken
        // here, before the release would write them to the log file.
        boost::lock_guard<boost::recursive_mutex> g(vekcppbase::vekdbglog::m_lock);
        e.lines.assign(session->dbglog.m_lines.begin(), session->dbglog.m_lines.end());
        session->dbglog.m_lines.clear();
    }
    // The logger lock was released at the end of the block above, so the two locks are never held
    // together; notify_all wakes every wait_count and wait_next caller.
    std::lock_guard<std::mutex> g(m_lock);
    m_ends.push_back(std::move(e));
    m_cond.notify_all();
}

size_t session_recorder::count() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_ends.size();
}

size_t session_recorder::succeeded() {
    std::lock_guard<std::mutex> g(m_lock);
    size_t n = 0;
    // A zero error code counts as a success and any other as a failure; each count takes the lock
    // on its own, so succeeded() plus failed() can differ from count() when a session ends between
    // calls.
    for (const auto& e : m_ends) n += e.errcode == 0;
    return n;
}

size_t session_recorder::failed() {
    std::lock_guard<std::mutex> g(m_lock);
    size_t n = 0;
    for (const auto& e : m_ends) n += e.errcode != 0;
    return n;
}

bool session_recorder::wait_count(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m_lock);
    // The predicate is checked before sleeping, so a count already reached returns true at once;
    // false means the limit ran out first.
    return m_cond.wait_for(g, limit, [&] { return m_ends.size() >= n; });
}

size_t session_recorder::wait_next(size_t seen, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m_lock);
    // The size after waking is returned whether or not the wait timed out; a result equal to seen
    // means nothing new ended in time.
    m_cond.wait_for(g, limit, [&] { return m_ends.size() > seen; });
    return m_ends.size();
}

std::vector<ended_session> session_recorder::ends() {
    std::lock_guard<std::mutex> g(m_lock);
    // A copy taken under the lock, so the caller can go through it without holding the lock.
    return m_ends;
}

ended_session session_recorder::first() {
    std::lock_guard<std::mutex> g(m_lock);
    // With nothing recorded yet, a default ended_session comes back rather than an error.
    return m_ends.empty() ? ended_session() : m_ends.front();
}

bool has_line(const std::vector<std::string>& lines, const std::string& func,
              const std::string& msg, const std::string& file) {
    // Prefix "<time> tid:<n> [<file>:<func>:<line>] " then the message.
    for (const auto& line : lines) {
        if (kvtesting::message_of(line) != msg) continue;
        // For file "a.cpp" and func "f" the text searched is "[a.cpp:f:"; with an empty file only
        // ":f:" is searched, which matches that function in any file.
        const std::string where = (file.empty() ? std::string() : "[" + file) + ":" + func + ":";
        if (line.find(where) != std::string::npos) return true;
    }
    return false;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    // Every line is followed by a newline, the last one too; no lines give an empty string.
    for (const auto& l : lines) all += l + "\n";
    return all;
}

// ---------------------------------------------------------------- recording framing

namespace {
// Shared by every recording_btp instance, so requests from all sessions and services go into this
// one list.
std::mutex g_ops_lock;
std::vector<framing_op> g_ops;  // under g_ops_lock
}  // namespace

void recording_btp::_add(const char* kind, uint32_t len) {
    std::lock_guard<std::mutex> g(g_ops_lock);
    g_ops.push_back(framing_op{kind, len});
}

std::vector<framing_op> recording_btp::ops() {
    std::lock_guard<std::mutex> g(g_ops_lock);
    return g_ops;
}

void recording_btp::clear() {
    std::lock_guard<std::mutex> g(g_ops_lock);
    g_ops.clear();
}

int recording_btp::async_recv_body(veksession* session) {
    // The wanted length is recorded before the base call, so a request whose start then fails is
    // still listed.
    _add("recv", session->body_len_wanted);
    return vekbtpnone::async_recv_body(session);
}

int recording_btp::async_recv_some(veksession* session, uint32_t minlen) {
    _add("recv_some", minlen);
    return vekbtpnone::async_recv_some(session, minlen);
}

int recording_btp::async_send_buf(veksession* session) {
    // The length recorded is the body length the send path set before this call.
    _add("send", session->send_buffer.body_len);
    return vekbtpnone::async_send_buf(session);
}

vekcppnet::vekbtp* recording_btp_create(vekcppnet::vekntp* ntp) {
    return new (std::nothrow) recording_btp(ntp);
}

vekcppnet::vekntp* quick_rearm_ntptcp_create(uint32_t io_threads) {
    vekcppnet::vekntp* ntp = vekcppnet::vekntptcp_create(io_threads);
    // The rearm interval is changed only when creation succeeded; a null result is passed through.
    if (ntp) ntp->m_accept_rearm_interval = 10;
    return ntp;
}

// ---------------------------------------------------------------- service

test_service::test_service(const service_options& opt) : m_opt(opt) {
    using vekcppbase::vekutil;
    // Process-wide settings, set by every service built and before its conf is made.
    vekutil::set_env("empty.circle.limit.count", "40960");
    vekutil::set_env("empty.circle.sleep.time", "300");

    vekcppnet::netsrv_conf conf =
        kvtesting::tcp_service_conf(opt.id, opt.io_threads, opt.worker_threads);
    conf.rdbi.component.name = "dbi.none";
    conf.rdbi.component.library = "vekcppbase.dbinone.dll";
    conf.ldbi = conf.rdbi;
    // Each given port gets a loopback address, so ports and ipaddrs keep the same length; with no
    // ports the conf's own list stays.
    if (!opt.ports.empty()) {
        conf.ports = opt.ports;
        conf.ipaddrs.assign(opt.ports.size(), "127.0.0.1");
    }
    // Initial and maximum sizes are equal, so session buffers never grow; the module's 64000-byte
    // chunks fit inside them.
    conf.init_bufsize = 65535;
    conf.max_bufsize = 65535;
    // One timeout covers connecting, sending and receiving.
    conf.connect_timeout = opt.timeout;
    conf.send_timeout = opt.timeout;
    conf.recv_timeout = opt.timeout;
    conf.accept_limit = opt.accept_limit;
    vekcppnet::module_conf mc;
    mc.name = opt.module;
    mc.bsid = opt.bsid;
    conf.bslist[opt.bsid] = mc;

    m_netsrv.register_netsrv(conf);
    m_netsrv.register_ipaddrs(opt.id, conf.ipaddrs);
    m_netsrv.register_ports(opt.id, conf.ports);
    vekcppnet::module_entry entry;
    entry.name = opt.module;
    entry.library = "kelvadorin." + opt.module + ".dll";
    entry.note = opt.note;
    entry.bsid = opt.bsid;
    entry.create = opt.create;
    // The chain stops at the first registration that fails; m_registered is set to 0 only when
    // every one succeeds, and is left unchanged otherwise.
    if (m_netsrv.register_ldbi(opt.id, vekcppbase::vekdbinone_create) == 0 &&
        m_netsrv.register_rdbi(opt.id, vekcppbase::vekdbinone_create) == 0 &&
        m_netsrv.register_ntp(opt.id, opt.ntp) == 0 &&
        m_netsrv.register_btp(opt.id, opt.btp) == 0 &&
        m_netsrv.register_md(opt.id, vekcppnet::vekmdgeneral_create) == 0 &&
        m_netsrv.register_module(opt.id, entry) == 0)
        m_registered = 0;
    // Emptied after registration, so ops() reflects only this service's traffic.
    recording_btp::clear();
}

test_service::~test_service() { m_netsrv.destroy_all(); }

int test_service::start(vekcppnet::session_callback accept_callback) {
    return m_netsrv.create(m_opt.id, accept_callback);
}

void test_service::stop() { m_netsrv.stop(m_opt.id); }

bool test_service::running() { return m_netsrv.is_running(m_opt.id); }

veksession* test_service::open(uint16_t port, vekcppnet::session_callback close_callback) {
    // A loopback connection under the service's bsid; only the close callback is given, the other
    // two are empty.
    return m_netsrv.create_async_request("127.0.0.1", port, m_opt.id, m_opt.bsid, "", 0, nullptr,
                                         false, false, vekcppnet::session_callback(),
                                         vekcppnet::session_callback(), close_callback);
}

uint32_t test_service::live(int nr) {
    vekcppnet::vekntp* ntp = m_netsrv.get_ntp(m_opt.id);
    // nr picks an entry of the transport's session counters; with no transport the count is 0.
    return ntp ? ntp->m_session_count[nr].load() : 0;
}

uint16_t test_service::listen_port() { return kvengine::listen_port(m_netsrv, m_opt.id); }

uint16_t listen_port(vekcppnet::veknetsrv& netsrv, const std::string& id) {
    vekcppnet::vekntp* ntp = netsrv.get_ntp(id);
    // 0 when there is no transport, no acceptor, or the endpoint query fails; only the first
    // acceptor's port is reported.
    if (!ntp || ntp->m_acceptors.empty()) return 0;
    boost::system::error_code ec;
    auto ep = ntp->m_acceptors.front()->local_endpoint(ec);
    return ec ? 0 : ep.port();
}

// ---------------------------------------------------------------- plans

test_project make_plan(const std::vector<dataflow_item>& steps, uint16_t port) {
    // One concurrent session running the steps a fixed count of one time.
    test_project pj;
    pj.basic.name = "test plan";
    pj.basic.ctime = "2026-01-01 00:00:00";
    pj.basic.mtime = "2026-01-01 00:00:00";
    pj.service.ipaddr = "127.0.0.1";
    pj.service.port = port;
    pj.option.concurrent = 1;
    pj.option.tmode = kelvadorin::tmode_fixed_count;
    pj.option.tvalue = 1;
    pj.dataflow = steps;
    return pj;
}

// An empty file makes the module send random bytes; wtime is the wait in seconds after each chunk.
dataflow_item send_step(const std::string& name, uint64_t len, const std::string& file,
                        uint32_t wtime) {
    dataflow_item it;
    it.name = name;
    it.action = kelvadorin::action_send;
    it.send_len = len;
    it.send_file = file;
    it.wtime = wtime;
    return it;
}

// A vrylen of 0 turns verification off; a mode other than recv_fixed makes the step's last chunk a
// receive-some.
dataflow_item recv_step(const std::string& name, uint64_t len, int32_t mode,
                        const std::string& vryfile, uint64_t vrylen, uint64_t vryoff) {
    dataflow_item it;
    it.name = name;
    it.action = kelvadorin::action_receive;
    it.recv_len = len;
    it.recv_mode = mode;
    it.recv_vryfile = vryfile;
    it.recv_vrylen = vrylen;
    it.recv_vryoff = vryoff;
    return it;
}

dataflow_item close_step(const std::string& name) { return raw_step(name, kelvadorin::action_close); }

// Per the module's arithmetic, a count of N jumps N times and a count of 0 jumps without end.
dataflow_item jump_step(const std::string& name, const std::string& target, uint32_t count) {
    dataflow_item it = raw_step(name, kelvadorin::action_jump);
    it.jump_action_name = target;
    it.jump_action_count = count;
    return it;
}

// Every other field keeps its default.
dataflow_item raw_step(const std::string& name, int32_t action) {
    dataflow_item it;
    it.name = name;
    it.action = action;
    return it;
}

std::string examples_dir() { return std::string(KV_SOURCE_DIR) + "/examples"; }

int load_example(const std::string& file, test_project& pj) {
    if (kelvadorin::util_test_project::load(examples_dir() + "/" + file, pj) != 0) return -1;
    const std::string root = std::string(KV_SOURCE_DIR) + "/";
    for (auto& it : pj.dataflow) {
        // A path not starting with '/' is taken as relative to the source root; absolute paths are
        // kept.
        if (!it.send_file.empty() && it.send_file[0] != '/') it.send_file = root + it.send_file;
        if (!it.recv_vryfile.empty() && it.recv_vryfile[0] != '/')
            it.recv_vryfile = root + it.recv_vryfile;
    }
    return 0;
}

}  // namespace kvengine
