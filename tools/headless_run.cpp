#include "tools/headless_run.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <boost/thread/locks.hpp>

#include "util/util_session_time.h"
#include "vekdbglog/vekdbglog.h"
#include "vekdbglog/vekdbglog_read.h"
#include "vekntp/vekntp.h"

using kelvadorin::test_project;

namespace kvtools {

namespace {
const char* const k_bsid = "0x01-0x00-c";

int64_t steady_ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

headless_run::headless_run(const std::string& id, vekcppnet::veknetsrv* netsrv)
    : m_id(id), m_netsrv(netsrv), m_lookup(vekcppnet::resolve_host) {}

void headless_run::set_host_lookup(host_lookup lookup) { m_lookup = std::move(lookup); }

uint32_t headless_run::_live() {
    vekcppnet::vekntp* ntp = m_netsrv->get_ntp(m_id);
    return ntp ? ntp->m_session_count[2].load() : 0;
}

uint32_t headless_run::_ended() { return m_succeeded.load() + m_failed.load(); }

uint32_t headless_run::_in_flight() {
    // Ended first: a session's end opens its replacement (counted in opened)
    // before the end itself is counted, so a session opened after the first
    // read still shows in the second, and 0 means none is in flight. Ends
    // never pass the sessions opened; the guard only keeps the arithmetic
    // safe.
    const uint32_t ended = _ended();
    const uint32_t opened = m_opened.load();
    return ended < opened ? opened - ended : 0;
}

bool headless_run::_reserve(const run_plan& p, uint32_t ending) {
    uint32_t opened = m_opened.load();
    for (;;) {
        // Read after opened: ends only grow, so the sessions in flight are
        // never taken for fewer than they are, and the exchange fails if
        // another session was opened meanwhile.
        const uint32_t ended = _ended() + ending;
        const uint32_t in_flight = ended < opened ? opened - ended : 0;
        if (in_flight >= p.concurrent) return false;
        if (!p.fixed_time && opened >= p.tvalue) return false;
        if (m_opened.compare_exchange_weak(opened, opened + 1)) return true;
    }
}

bool headless_run::_open(const run_plan& p) {
    // A target given by name was resolved once at the start: no worker that
    // opens a replacement waits on a name server.
    std::optional<vekcppnet::resolved_host> resolved;
    if (!p.endpoints.empty()) resolved.emplace(p.ipaddr, p.port, p.endpoints);
    vekcppnet::veksession* s = m_netsrv->create_async_request(
        p.ipaddr, p.port, m_id, k_bsid, "", 0, nullptr, false, false, vekcppnet::session_callback(),
        vekcppnet::session_callback(),
        [this](vekcppnet::veksession* parent, vekcppnet::veksession* session) { on_session_end(parent, session); });
    if (!s) {
        // A session the registry did not give never ends: not opened.
        m_opened.fetch_sub(1);
        VEK_LOG("kvtools::headless_run::_open", "veknetsrv::create_async_request failed");
        return false;
    }
    return true;
}

void headless_run::_replace() {
    // Opened here rather than by the run loop, which would first have to
    // wake up. Reserved while the ending session still counts as in flight,
    // so the loop never sees the run empty between the two.
    const std::shared_ptr<const run_plan> p = std::atomic_load(&m_plan);
    if (p && !m_stop.load() && !(p->fixed_time && steady_ns(std::chrono::steady_clock::now()) >= p->time_over_ns) &&
        _reserve(*p, 1))
        _open(*p);
}

void headless_run::on_session_end(vekcppnet::veksession* parent, vekcppnet::veksession* session) {
    const int32_t code = session->errcode();
    if (code == 0) {
        kelvadorin::fold_session_time(m_min_ns, m_max_ns, m_total_ns,
                                      parent->end_time() - parent->start_time());
        _replace();
        m_succeeded.fetch_add(1);
    } else {
        // The kind is recorded before the count, so a run that has seen all
        // its ends has all their kinds too.
        bool known = false;
        {
            std::lock_guard<std::mutex> g(m_lock);
            for (failure_kind& k : m_failures)
                if (k.errcode == code) {
                    ++k.count;
                    known = true;
                    break;
                }
        }
        if (!known) {
            failure_kind k;
            k.errcode = code;
            k.errstr = session->error_text();
            k.count = 1;
            {
                // The worker logs into the session's own logger; its lines
                // reach the log file when the session is released, after
                // this callback, so they are all here.
                boost::lock_guard<boost::recursive_mutex> g(vekcppbase::vekdbglog::m_lock);
                if (!session->dbglog.m_lines.empty())
                    k.first_line = vekcppbase::message_of(session->dbglog.m_lines.front());
            }
            std::lock_guard<std::mutex> g(m_lock);
            auto it = std::find_if(m_failures.begin(), m_failures.end(),
                                   [&](const failure_kind& f) { return f.errcode == code; });
            if (it != m_failures.end())
                ++it->count;
            else
                m_failures.push_back(std::move(k));
        }
        // After the kind is recorded: lines that the replacement logs go
        // to this session's logger, and must not become its reason.
        _replace();
        m_failed.fetch_add(1);
    }
    // Taken so the run loop cannot miss the wake-up between its test and wait.
    std::lock_guard<std::mutex> g(m_lock);
    m_ended.notify_all();
}

void headless_run::request_stop() {
    m_stop = true;
    std::lock_guard<std::mutex> g(m_lock);
    m_ended.notify_all();
}

void headless_run::set_progress(std::function<void()> progress, std::chrono::milliseconds period) {
    m_progress = std::move(progress);
    // A period of 0 would call it on every wake-up.
    m_progress_period = std::max(period, std::chrono::milliseconds(1));
}

run_stats headless_run::stats() {
    run_stats s;
    const int64_t start = m_start_ns.load();
    if (start != 0)
        s.elapsed_s = (steady_ns(std::chrono::steady_clock::now()) - start) / 1e9;
    s.live = _live();
    s.opened = m_opened.load();
    s.succeeded = m_succeeded.load();
    s.failed = m_failed.load();
    s.min_ns = m_min_ns.load();
    s.max_ns = m_max_ns.load();
    s.total_ns = m_total_ns.load();
    return s;
}

std::vector<failure_kind> headless_run::failures() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_failures;
}

bool headless_run::_top_up(const run_plan& p, bool over_time) {
    if (p.fixed_time && over_time) return true;
    // At most the plan's concurrency per pass: sessions that end as fast as
    // they open bring the loop back to its end and stop checks.
    for (uint32_t i = 0; i < p.concurrent && _reserve(p, 0); ++i)
        if (!_open(p)) return false;
    return true;
}

int headless_run::run(const test_project& pj, std::chrono::milliseconds tick,
                      std::chrono::milliseconds limit) {
    static const char* const fn = "kvtools::headless_run::run";
    const auto start = std::chrono::steady_clock::now();
    m_start_ns = steady_ns(start);
    const auto deadline = start + limit;
    auto next_progress = start + m_progress_period;
    // The minutes in milliseconds fit for any count, in nanoseconds not:
    // past the limit, which ends the run first, they need no exact value.
    const auto time_over =
        start + std::min<std::chrono::milliseconds>(std::chrono::minutes(pj.option.tvalue),
                                                    limit + std::chrono::milliseconds(1));
    auto plan = std::make_shared<run_plan>();
    plan->ipaddr = pj.service.ipaddr;
    plan->port = pj.service.port;
    plan->concurrent = pj.option.concurrent;
    plan->fixed_time = pj.option.tmode == kelvadorin::tmode_fixed_time;
    plan->tvalue = pj.option.tvalue;
    plan->time_over_ns = steady_ns(time_over);
    {
        // A target given by name is looked up here, once: no worker that
        // opens a replacement waits on a name server.
        boost::system::error_code ec;
        boost::asio::ip::make_address(plan->ipaddr, ec);
        if (ec && (ec = m_lookup(plan->ipaddr, plan->port, plan->endpoints))) {
            VEK_LOG(fn, "resolver.resolve '%s:%d' failed <%d: %s>", plan->ipaddr.c_str(),
                    static_cast<int>(plan->port), ec.value(), ec.message().c_str());
            return -1;
        }
    }
    const run_plan& p = *plan;
    // Session ends replace their sessions from here until the run returns.
    std::atomic_store(&m_plan, std::shared_ptr<const run_plan>(plan));
    struct plan_off {
        headless_run* self;
        ~plan_off() { std::atomic_store(&self->m_plan, std::shared_ptr<const run_plan>()); }
    } off{this};

    for (uint32_t i = 0; i < p.concurrent && _reserve(p, 0); ++i) {
        if (m_stop.load()) {
            m_opened.fetch_sub(1);
            return 1;
        }
        if (!_open(p)) {
            VEK_LOG(fn, "this->_open failed");
            return -1;
        }
    }
    for (;;) {
        if (m_stop.load()) return 1;
        // Read before the top-up looks at the counts: an end between the two
        // then makes the wait below return at once instead of being missed.
        const uint32_t seen = _ended();
        const auto now = std::chrono::steady_clock::now();
        const bool over_time = p.fixed_time && now >= time_over;
        // Every session the run opened has ended once the ends reach the
        // count; in fixed-time mode, once none is in flight.
        if (p.fixed_time ? over_time && _in_flight() == 0 : _ended() >= p.tvalue) return 0;
        if (now >= deadline) {
            VEK_LOG(fn, "the run did not end within its limit");
            return -1;
        }
        // A session that cannot be opened is skipped for this tick, as the
        // client's timer does; the run goes on.
        if (!_top_up(p, over_time)) VEK_LOG(fn, "this->_top_up failed");
        // Woken by the next end, and at the latest by the tick, the end of
        // the minutes or the limit, whichever comes first.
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
        std::unique_lock<std::mutex> g(m_lock);
        m_ended.wait_until(g, wake, [&] { return m_stop.load() || _ended() != seen; });
    }
}

}  // namespace kvtools
