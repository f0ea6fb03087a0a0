#include "tools/headless_run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <boost/thread/locks.hpp>

#include "util/util_session_time.h"
#include "vekdbglog/vekdbglog.h"
#include "vekdbglog/vekdbglog_read.h"
#include "vekntp/vekntp.h"
#include "veksession/veksession.h"

using kelvadorin::test_project;

namespace kvtools {

namespace {
const char* const k_bsid = "0x01-0x00-c";

int64_t steady_ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// What a run needs of its plan, fixed for the run.
struct run_plan {
    std::string ipaddr;
    uint16_t port = 0;
    uint32_t concurrent = 0;
    bool fixed_time = false;
    uint32_t tvalue = 0;
    int64_t time_over_ns = 0;  // steady clock: the fixed time's end
    // The target's endpoints when ipaddr is a name, looked up once at the
    // start; empty for an address.
    boost::asio::ip::tcp::resolver::results_type endpoints;
};
}  // namespace

// What the run's thread and the callbacks of its sessions share.
struct headless_run::state : std::enable_shared_from_this<state> {
    state(const std::string& id, vekcppnet::veknetsrv* netsrv) : m_id(id), m_netsrv(netsrv) {}

    const std::string m_id;
    vekcppnet::veknetsrv* const m_netsrv;

    // Atomic, any thread.
    std::atomic<uint32_t> m_succeeded{0};
    std::atomic<uint32_t> m_failed{0};
    std::atomic<uint64_t> m_min_ns{0};  // 0: no success yet
    std::atomic<uint64_t> m_max_ns{0};
    std::atomic<uint64_t> m_total_ns{0};
    // Sessions the run opened. Counted (reserved) before the registry is
    // asked, since the session may end and be released on a worker before
    // the ask returns, and taken back when the registry gives none; so it is
    // never below the ends or the releases counted.
    std::atomic<uint32_t> m_opened{0};
    // Sessions of the run released by their worker: their connections are
    // closed. Opened minus released is what the target may see open.
    std::atomic<uint32_t> m_released{0};
    std::atomic<bool> m_stop{false};
    // The run loop is woken by a session end once the ends reach this many:
    // it sets what it waits for, so that an end it has no use for costs the
    // worker no wake-up of its thread.
    std::atomic<uint32_t> m_wake_at_ends{0};
    // Replacements that could not be opened: each wakes the run loop, which
    // tops up what they left short.
    std::atomic<uint32_t> m_short{0};
    // Steady-clock nanoseconds of the run's start, 0 before.
    std::atomic<int64_t> m_start_ns{0};

    // The gate of the opens made by released sessions. An open passes it
    // only while the run accepts them, and counts itself in m_opening until
    // it is done; closing the gate waits for those under way. So once the
    // gate is closed no open is under way and none can begin, and m_plan may
    // be written.
    std::atomic<bool> m_accepting{false};
    std::atomic<uint32_t> m_opening{0};
    run_plan m_plan;  // written by run with the gate closed; read by the opens that passed it

    // Pairs with m_changed for the run loop's and the gate's waits, and
    // guards m_failures.
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<failure_kind> m_failures;  // under m_lock

    uint32_t ended() const { return m_succeeded.load() + m_failed.load(); }

    // Sessions opened whose end has not been counted yet.
    uint32_t in_flight() const {
        // Ended first: ends only grow, and a session opened after the first
        // read shows in the second, so 0 means none is in flight. The
        // counts may wrap in a run of days: their difference stays right.
        const uint32_t ends = ended();
        const uint32_t opened = m_opened.load();
        const int32_t d = static_cast<int32_t>(opened - ends);
        return d > 0 ? static_cast<uint32_t>(d) : 0;
    }

    // Counts one more session opened when the plan allows it: fewer than its
    // concurrency opened and not yet released, and in fixed-count mode fewer
    // than its count opened. One compare-and-swap, so threads that open at
    // once never pass either limit.
    bool reserve(const run_plan& p) {
        uint32_t opened = m_opened.load();
        for (;;) {
            // Read after opened: releases only grow, so the connections are
            // never taken for fewer than they are, and the exchange fails if
            // another session was opened meanwhile (then the difference may
            // even be below 0). The counts may wrap in a run of days: their
            // difference stays right.
            const uint32_t released = m_released.load();
            const int32_t open = static_cast<int32_t>(opened - released);
            if (open >= static_cast<int64_t>(p.concurrent)) return false;
            if (!p.fixed_time && opened >= p.tvalue) return false;
            if (m_opened.compare_exchange_weak(opened, opened + 1)) return true;
        }
    }

    // One client session to the plan's target, reserved already; false
    // (and the reservation taken back) when the registry gives none.
    bool open(const run_plan& p) {
        // A target given by name was resolved once at the start: no worker
        // that opens a replacement waits on a name server.
        std::optional<vekcppnet::resolved_host> resolved;
        if (!p.endpoints.empty()) resolved.emplace(p.ipaddr, p.port, p.endpoints);
        vekcppnet::veksession* s = nullptr;
        try {
            std::shared_ptr<state> self = shared_from_this();
            s = m_netsrv->create_async_request(
                p.ipaddr, p.port, m_id, k_bsid, "", 0, nullptr, false, false, vekcppnet::session_callback(),
                vekcppnet::session_callback(),
                [self](vekcppnet::veksession* parent, vekcppnet::veksession* session) {
                    self->on_session_end(parent, session);
                });
        } catch (const std::exception& e) {
            // Out of memory, say: the run goes on short of one session,
            // which the run loop sees and may open again.
            VEK_LOG("kvtools::headless_run::_open", "veknetsrv::create_async_request threw <%s>", e.what());
        }
        if (!s) {
            // A session the registry did not give never ends: not opened.
            m_opened.fetch_sub(1);
            VEK_LOG("kvtools::headless_run::_open", "veknetsrv::create_async_request failed");
            return false;
        }
        return true;
    }

    // The close callback: counts a success (error code 0, its time folded
    // into shortest, longest and total) or a failure under its error code,
    // and asks for the session's release. Dispatcher workers.
    void on_session_end(vekcppnet::veksession* parent, vekcppnet::veksession* session) {
        // Its replacement may connect only once its own connection is
        // closed, which the release does after this callback.
        std::shared_ptr<state> self = shared_from_this();
        session->released_callback = [self] { self->on_released(); };
        const int32_t code = session->errcode();
        if (code == 0) {
            kelvadorin::fold_session_time(m_min_ns, m_max_ns, m_total_ns,
                                          parent->end_time() - parent->start_time());
            m_succeeded.fetch_add(1);
        } else {
            // The kind is recorded before the count, so a run that has seen
            // all its ends has all their kinds too.
            _count_failure(session, code);
            m_failed.fetch_add(1);
        }
        // Counted before the loop's wish is read, and the loop sets its wish
        // before it reads the ends: one of the two sees the other. The lock
        // keeps the loop from missing the wake-up between its test and wait.
        if (ended() < m_wake_at_ends.load()) return;
        std::lock_guard<std::mutex> g(m_lock);
        m_changed.notify_all();
    }

    // A session of the run was released: its connection is closed. Opens
    // its replacement when the plan wants one. The releasing worker, no
    // session claimed, its logger the process-wide one.
    void on_released() {
        m_released.fetch_add(1);
        if (!_enter()) return;
        // Left on every way out: a gate left entered would hold the run's
        // end for ever.
        struct leave_at_end {
            state& s;
            ~leave_at_end() { s._leave(); }
        } leave{*this};
        const run_plan& p = m_plan;
        if (!m_stop.load() &&
            !(p.fixed_time && steady_ns(std::chrono::steady_clock::now()) >= p.time_over_ns) && reserve(p) &&
            !open(p)) {
            m_short.fetch_add(1);
            std::lock_guard<std::mutex> g(m_lock);
            m_changed.notify_all();
        }
    }

    void open_gate() { m_accepting.store(true); }

    // From here on no open begins; returns once none is under way.
    void close_gate() {
        m_accepting.store(false);
        std::unique_lock<std::mutex> g(m_lock);
        m_changed.wait(g, [&] { return m_opening.load() == 0; });
    }

    void _count_failure(vekcppnet::veksession* session, int32_t code) {
        const std::string errstr = session->error_text();
        std::lock_guard<std::mutex> g(m_lock);
        add_failure(m_failures, code, errstr, [session] {
            // The worker logs into the session's own logger; its lines reach
            // the log file when the session is released, after this
            // callback, so they are all here.
            boost::lock_guard<boost::recursive_mutex> lg(vekcppbase::vekdbglog::m_lock);
            return session->dbglog.m_lines.empty() ? std::string()
                                                   : vekcppbase::message_of(session->dbglog.m_lines.front());
        });
    }

    bool _enter() {
        // Counted first: a gate closed after this sees the open under way
        // and waits; one closed before is seen here.
        m_opening.fetch_add(1);
        if (m_accepting.load()) return true;
        _leave();
        return false;
    }

    void _leave() {
        // When the gate is closing, whoever closes it waits for the last.
        if (m_opening.fetch_sub(1) == 1 && !m_accepting.load()) {
            std::lock_guard<std::mutex> g(m_lock);
            m_changed.notify_all();
        }
    }
};

namespace {
const char k_number_mark = '\x01';

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return is_hex(c) || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z'); }

// The length of the number that starts text at i, 0 when none does: a run
// of decimal digits, or an address as "%p" prints it (0x and hex digits),
// which differs from session to session too.
size_t number_at(const std::string& text, size_t i) {
    if (i >= text.size() || !is_digit(text[i]) || (i > 0 && is_alnum(text[i - 1]))) return 0;
    size_t end = i;
    if (text[i] == '0' && i + 2 < text.size() && (text[i + 1] == 'x') && is_hex(text[i + 2])) {
        end = i + 2;
        while (end < text.size() && is_hex(text[end])) ++end;
        return end - i;
    }
    while (end < text.size() && is_digit(text[end])) ++end;
    return end - i;
}

// text with each number as one mark: texts of one shape differ in their
// numbers at most. numbers, when given, receives the numbers in order.
std::string shape_of(const std::string& text, std::vector<std::string>* numbers = nullptr) {
    std::string shape;
    for (size_t i = 0; i < text.size();) {
        const size_t n = number_at(text, i);
        if (n == 0) {
            shape += text[i++];
            continue;
        }
        shape += k_number_mark;
        if (numbers) numbers->push_back(text.substr(i, n));
        i += n;
    }
    return shape;
}

// The numbers of text, in order.
std::vector<std::string> numbers_of(const std::string& text) {
    std::vector<std::string> numbers;
    shape_of(text, &numbers);
    return numbers;
}

// The shape with its marks filled in from numbers.
std::string fill_shape(const std::string& shape, const std::vector<std::string>& numbers) {
    std::string text;
    size_t n = 0;
    for (char c : shape) {
        if (c == k_number_mark)
            text += n < numbers.size() ? numbers[n++] : std::string("#");
        else
            text += c;
    }
    return text;
}
}  // namespace

void add_failure(std::vector<failure_kind>& kinds, int32_t errcode, const std::string& errstr,
                 const std::string& first_line) {
    add_failure(kinds, errcode, errstr, [&first_line] { return first_line; });
}

void add_failure(std::vector<failure_kind>& kinds, int32_t errcode, const std::string& errstr,
                 const std::function<std::string()>& first_line_of) {
    // The session's own error text is its reason; without one, what it
    // logged first. Its first line is read only when it is needed (the
    // logger's lock): as the reason, or for a new kind.
    const bool own = !errstr.empty();
    const std::string first_line = own ? std::string() : first_line_of();
    const std::string& reason = own ? errstr : first_line;
    // Most failures are of a kind seen before.
    for (failure_kind& k : kinds) {
        if (!k.others && !k.merged && k.errcode == errcode && k.errstr.empty() != own &&
            (own ? k.errstr : k.first_line) == reason) {
            ++k.count;
            return;
        }
    }
    const std::string shape = shape_of(reason);
    size_t same_shape = 0;
    size_t kept = 0;
    failure_kind* merged = nullptr;
    failure_kind* others = nullptr;
    for (failure_kind& k : kinds) {
        if (k.others) {
            others = &k;
            continue;
        }
        ++kept;
        if (k.errcode != errcode || k.errstr.empty() == own || k.shape != shape) continue;
        if (k.merged)
            merged = &k;
        else
            ++same_shape;
    }
    if (merged) {
        const std::vector<std::string> numbers = numbers_of(reason);
        for (size_t i = 0; i < merged->numbers.size() && i < numbers.size(); ++i)
            if (merged->numbers[i] != numbers[i]) merged->numbers[i] = "#";
        (own ? merged->errstr : merged->first_line) = fill_shape(shape, merged->numbers);
        ++merged->count;
        return;
    }
    if (kept >= k_most_kinds) {
        if (!others) {
            kinds.emplace_back();
            others = &kinds.back();
            others->others = true;
        }
        ++others->count;
        return;
    }
    failure_kind k;
    k.errcode = errcode;
    k.errstr = errstr;
    k.first_line = own ? first_line_of() : first_line;
    k.count = 1;
    k.shape = shape;
    if (same_shape >= k_same_shape_kinds) {
        k.merged = true;
        k.numbers = numbers_of(reason);
    }
    kinds.push_back(std::move(k));
}

headless_run::headless_run(const std::string& id, vekcppnet::veknetsrv* netsrv)
    : m_state(std::make_shared<state>(id, netsrv)), m_lookup(vekcppnet::resolve_host) {}

void headless_run::set_host_lookup(host_lookup lookup) { m_lookup = std::move(lookup); }

void headless_run::request_stop() {
    m_state->m_stop = true;
    std::lock_guard<std::mutex> g(m_state->m_lock);
    m_state->m_changed.notify_all();
}

void headless_run::set_progress(std::function<void()> progress, std::chrono::milliseconds period) {
    m_progress = std::move(progress);
    // A period of 0 would call it on every wake-up.
    m_progress_period = std::max(period, std::chrono::milliseconds(1));
}

run_stats headless_run::stats() {
    const state& st = *m_state;
    run_stats s;
    const int64_t start = st.m_start_ns.load();
    if (start != 0)
        s.elapsed_s = (steady_ns(std::chrono::steady_clock::now()) - start) / 1e9;
    vekcppnet::vekntp* ntp = st.m_netsrv->get_ntp(st.m_id);
    s.live = ntp ? ntp->m_session_count[2].load() : 0;
    s.opened = st.m_opened.load();
    s.succeeded = st.m_succeeded.load();
    s.failed = st.m_failed.load();
    s.min_ns = st.m_min_ns.load();
    s.max_ns = st.m_max_ns.load();
    s.total_ns = st.m_total_ns.load();
    return s;
}

std::vector<failure_kind> headless_run::failures() {
    std::lock_guard<std::mutex> g(m_state->m_lock);
    return m_state->m_failures;
}

int headless_run::run(const test_project& pj, std::chrono::milliseconds tick,
                      std::chrono::milliseconds limit) {
    static const char* const fn = "kvtools::headless_run::run";
    state& st = *m_state;
    const auto start = std::chrono::steady_clock::now();
    st.m_start_ns = steady_ns(start);
    const auto deadline = start + limit;
    auto next_progress = start + m_progress_period;
    // The minutes in milliseconds fit for any count, in nanoseconds not:
    // past the limit, which ends the run first, they need no exact value.
    const auto time_over =
        start + std::min<std::chrono::milliseconds>(std::chrono::minutes(pj.option.tvalue),
                                                    limit + std::chrono::milliseconds(1));
    run_plan p;
    p.ipaddr = pj.service.ipaddr;
    p.port = pj.service.port;
    p.concurrent = pj.option.concurrent;
    p.fixed_time = pj.option.tmode == kelvadorin::tmode_fixed_time;
    p.tvalue = pj.option.tvalue;
    p.time_over_ns = steady_ns(time_over);
    {
        // A target given by name is looked up here, once: no worker that
        // opens a replacement waits on a name server.
        boost::system::error_code ec;
        boost::asio::ip::make_address(p.ipaddr, ec);
        if (ec && (ec = m_lookup(p.ipaddr, p.port, p.endpoints))) {
            VEK_LOG(fn, "resolver.resolve '%s:%d' failed <%d: %s>", p.ipaddr.c_str(),
                    static_cast<int>(p.port), ec.value(), ec.message().c_str());
            return -1;
        }
    }
    // The gate is closed outside run: no open reads the plan.
    st.m_plan = p;
    // Released sessions open their replacements from here until the run
    // returns; it returns only once none is being opened.
    st.open_gate();
    struct gate_closer {
        state& st;
        ~gate_closer() { st.close_gate(); }
    } closer{st};

    for (uint32_t i = 0; i < p.concurrent && st.reserve(p); ++i) {
        if (st.m_stop.load()) {
            st.m_opened.fetch_sub(1);
            return 1;
        }
        if (!st.open(p)) {
            VEK_LOG(fn, "this->_open failed");
            return -1;
        }
    }
    for (;;) {
        if (st.m_stop.load()) return 1;
        const auto now = std::chrono::steady_clock::now();
        const bool over_time = p.fixed_time && now >= time_over;
        // What a session end wakes the loop for: the last of a fixed count;
        // every end once the minutes are over; before that none (the tick,
        // the end of the minutes and the limit wake it by themselves).
        st.m_wake_at_ends = p.fixed_time ? (over_time ? 0 : UINT32_MAX) : p.tvalue;
        // Read after that and before the top-up looks at the counts: an end
        // between the two then makes the wait below return at once instead
        // of being missed.
        const uint32_t seen = st.ended();
        const uint32_t short_seen = st.m_short.load();
        // Once the minutes are over no session is opened any more, and none
        // is under way once the gate is closed: the sessions in flight can
        // then only go down to 0.
        if (over_time) st.close_gate();
        // Every session the run opened has ended once the ends reach the
        // count; in fixed-time mode, once none is in flight.
        if (p.fixed_time ? over_time && st.in_flight() == 0 : st.ended() >= p.tvalue) return 0;
        if (now >= deadline) {
            VEK_LOG(fn, "the run did not end within its limit");
            return -1;
        }
        // What the releases left short (a replacement that could not be
        // opened, which wakes the loop) is opened here, at most the plan's
        // concurrency per pass. A session that cannot be opened here is
        // skipped for this tick, as the client's timer does; the run goes on.
        if (!over_time)
            for (uint32_t i = 0; i < p.concurrent && st.reserve(p); ++i)
                if (!st.open(p)) {
                    VEK_LOG(fn, "this->_top_up failed");
                    break;
                }
        // Woken by the end set above, and at the latest by the tick, the end
        // of the minutes or the limit, whichever comes first.
        auto wake = std::min(now + tick, deadline);
        if (p.fixed_time && !over_time) wake = std::min(wake, time_over);
        if (m_progress) {
            if (now >= next_progress) {
                m_progress();
                // A late call (a slow terminal) skips the periods it missed.
                while (next_progress <= now) next_progress += m_progress_period;
            }
            wake = std::min(wake, next_progress);
        }
        std::unique_lock<std::mutex> g(st.m_lock);
        st.m_changed.wait_until(g, wake, [&] {
            return st.m_stop.load() || st.ended() != seen || st.m_short.load() != short_seen;
        });
    }
}

}  // namespace kvtools
