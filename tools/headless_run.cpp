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

bool headless_run::_open(const test_project& pj) {
    vekcppnet::veksession* s = m_netsrv->create_async_request(
        pj.service.ipaddr, pj.service.port, m_id, k_bsid, "", 0, nullptr, false, false,
        vekcppnet::session_callback(), vekcppnet::session_callback(),
        [this](vekcppnet::veksession* p, vekcppnet::veksession* s) { on_session_end(p, s); });
    if (!s) {
        VEK_LOG("kvtools::headless_run::_open", "veknetsrv::create_async_request failed");
        return false;
    }
    m_opened.fetch_add(1);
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
    const uint32_t live = _live();
    const uint32_t concurrent = pj.option.concurrent;
    if (live >= concurrent) return true;
    if (pj.option.tmode == kelvadorin::tmode_fixed_time) {
        if (over_time) return true;
        for (uint32_t i = live; i < concurrent; ++i)
            if (!_open(pj)) return false;
        return true;
    }
    // A session counted but not yet released is still live, so it counts
    // twice for a moment; the top-up is then short until the next wake-up.
    const uint64_t base = uint64_t(m_succeeded.load()) + live + m_failed.load();
    for (uint32_t i = 0; i < concurrent - live && base + i < pj.option.tvalue; ++i)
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
    for (;;) {
        if (m_stop.load()) return 1;
        const auto now = std::chrono::steady_clock::now();
        const bool over_time = fixed_time && now - start >= std::chrono::minutes(pj.option.tvalue);
        if (fixed_time ? over_time && _live() == 0
                       : m_succeeded.load() + m_failed.load() >= pj.option.tvalue)
            return 0;
        if (now >= deadline) {
            VEK_LOG(fn, "the run did not end within its limit");
            return -1;
        }
        // A session that cannot be opened is skipped for this tick, as the
        // client's timer does; the run goes on.
        if (!_top_up(pj, over_time)) VEK_LOG(fn, "this->_top_up failed");
        auto wake = now + tick;
        if (m_progress) {
            if (now >= next_progress) {
                m_progress();
                // A late call (a slow terminal) skips the periods it missed.
                while (next_progress <= now) next_progress += m_progress_period;
            }
            wake = std::min(wake, next_progress);
        }
        const uint32_t seen = m_succeeded.load() + m_failed.load();
        std::unique_lock<std::mutex> g(m_lock);
        m_ended.wait_until(g, wake, [&] {
            return m_stop.load() || m_succeeded.load() + m_failed.load() != seen;
        });
    }
}

}  // namespace kvtools
