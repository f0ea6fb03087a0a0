#include "tools/headless_run.h"

#include <algorithm>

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
    : m_id(id), m_netsrv(netsrv) {}

uint32_t headless_run::_live() {
    vekcppnet::vekntp* ntp = m_netsrv->get_ntp(m_id);
    return ntp ? ntp->m_session_count[2].load() : 0;
}

uint32_t headless_run::_ended() { return m_succeeded.load() + m_failed.load(); }

uint32_t headless_run::_in_flight() {
    // Opened first: an end counted after this read belongs to a session
    // counted in it, so the difference never goes below 0.
    const uint32_t opened = m_opened.load();
    const uint32_t ended = _ended();
    return ended < opened ? opened - ended : 0;
}

bool headless_run::_open(const test_project& pj) {
    // Counted before the ask: a session that ends at once may be counted as
    // ended on a worker before create_async_request returns here.
    m_opened.fetch_add(1);
    vekcppnet::veksession* s = m_netsrv->create_async_request(
        pj.service.ipaddr, pj.service.port, m_id, k_bsid, "", 0, nullptr, false, false,
        vekcppnet::session_callback(), vekcppnet::session_callback(),
        [this](vekcppnet::veksession* p, vekcppnet::veksession* s) { on_session_end(p, s); });
    if (!s) {
        // A session the registry did not give never ends: not opened.
        m_opened.fetch_sub(1);
        VEK_LOG("kvtools::headless_run::_open", "veknetsrv::create_async_request failed");
        return false;
    }
    return true;
}

void headless_run::on_session_end(vekcppnet::veksession* parent, vekcppnet::veksession* session) {
    const int32_t code = session->errcode();
    if (code == 0) {
        kelvadorin::fold_session_time(m_min_ns, m_max_ns, m_total_ns,
                                      parent->end_time() - parent->start_time());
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

bool headless_run::_top_up(const test_project& pj, bool over_time) {
    const uint32_t concurrent = pj.option.concurrent;
    const uint32_t in_flight = _in_flight();
    if (in_flight >= concurrent) return true;
    uint32_t wanted = concurrent - in_flight;
    if (pj.option.tmode == kelvadorin::tmode_fixed_time) {
        if (over_time) return true;
    } else {
        // Never more than the plan's count in all.
        const uint32_t opened = m_opened.load();
        wanted = opened < pj.option.tvalue ? std::min(wanted, pj.option.tvalue - opened) : 0;
    }
    // A bounded number: sessions that end as fast as they open bring the
    // loop back to its end and stop checks before the next top-up.
    for (uint32_t i = 0; i < wanted; ++i)
        if (!_open(pj)) return false;
    return true;
}

int headless_run::run(const test_project& pj, std::chrono::milliseconds tick,
                      std::chrono::milliseconds limit) {
    static const char* const fn = "kvtools::headless_run::run";
    const auto start = std::chrono::steady_clock::now();
    m_start_ns = steady_ns(start);
    const auto deadline = start + limit;
    auto next_progress = start + m_progress_period;
    const bool fixed_time = pj.option.tmode == kelvadorin::tmode_fixed_time;
    for (uint32_t i = 0; i < pj.option.concurrent && (fixed_time || i < pj.option.tvalue); ++i) {
        if (m_stop.load()) return 1;
        if (!_open(pj)) {
            VEK_LOG(fn, "this->_open failed");
            return -1;
        }
    }
    // The minutes in milliseconds fit for any count, in nanoseconds not:
    // past the limit, which ends the run first, they need no exact value.
    const auto time_over =
        start + std::min<std::chrono::milliseconds>(std::chrono::minutes(pj.option.tvalue),
                                                    limit + std::chrono::milliseconds(1));
    for (;;) {
        if (m_stop.load()) return 1;
        // Read before the top-up looks at the counts: an end between the two
        // then makes the wait below return at once instead of being missed.
        const uint32_t seen = _ended();
        const auto now = std::chrono::steady_clock::now();
        const bool over_time = fixed_time && now >= time_over;
        // Every session the run opened has ended once the ends reach the
        // count; in fixed-time mode, once none is in flight.
        if (fixed_time ? over_time && _in_flight() == 0 : _ended() >= pj.option.tvalue)
            return 0;
        if (now >= deadline) {
            VEK_LOG(fn, "the run did not end within its limit");
            return -1;
        }
        // A session that cannot be opened is skipped for this tick, as the
        // client's timer does; the run goes on.
        if (!_top_up(pj, over_time)) VEK_LOG(fn, "this->_top_up failed");
        // Woken by the next end, and at the latest by the tick, the end of
        // the minutes or the limit, whichever comes first.
        auto wake = std::min(now + tick, deadline);
        if (fixed_time && !over_time) wake = std::min(wake, time_over);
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
