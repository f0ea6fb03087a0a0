#include "tools/headless_run.h"

#include "util/util_netsrv.h"
#include "vekdbglog/vekdbglog.h"

using kelvadorin::test_project;
using kelvadorin::util_netsrv;

namespace kvtools {

namespace {
const char* const k_bsid = "0x01-0x00-c";
}

headless_run::headless_run(const std::string& id) : m_id(id) {}

uint32_t headless_run::_live() { return util_netsrv::service_session_count(m_id, 2); }

bool headless_run::_open(const test_project& pj) {
    vekcppnet::veksession* s = util_netsrv::instance()->create_async_request(
        pj.service.ipaddr, pj.service.port, m_id, k_bsid, "", 0, nullptr, false, false,
        vekcppnet::session_callback(), vekcppnet::session_callback(),
        [this](vekcppnet::veksession* p, vekcppnet::veksession* s) { on_session_end(p, s); });
    if (!s) VEK_LOG("kvtools::headless_run::_open", "veknetsrv::create_async_request failed");
    return s != nullptr;
}

void headless_run::on_session_end(vekcppnet::veksession* parent, vekcppnet::veksession* session) {
    if (session->errcode() == 0) {
        const uint64_t t = parent->end_time() - parent->start_time();
        // Two independent folds, so that concurrent ends lose no extreme.
        uint64_t cur = m_min_ns.load();
        while ((cur == 0 || t < cur) && !m_min_ns.compare_exchange_weak(cur, t)) {
        }
        cur = m_max_ns.load();
        while (t > cur && !m_max_ns.compare_exchange_weak(cur, t)) {
        }
        m_total_ns.fetch_add(t);
        m_succeeded.fetch_add(1);
    } else {
        m_failed.fetch_add(1);
    }
    // Taken so the run loop cannot miss the wake-up between its test and wait.
    std::lock_guard<std::mutex> g(m_lock);
    m_ended.notify_all();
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
    const auto deadline = start + limit;
    const bool fixed_time = pj.option.tmode == kelvadorin::tmode_fixed_time;
    for (uint32_t i = 0; i < pj.option.concurrent && (fixed_time || i < pj.option.tvalue); ++i) {
        if (!_open(pj)) {
            VEK_LOG(fn, "this->_open failed");
            return -1;
        }
    }
    for (;;) {
        const bool over_time =
            fixed_time && std::chrono::steady_clock::now() - start >=
                              std::chrono::minutes(pj.option.tvalue);
        if (fixed_time ? over_time && _live() == 0
                       : m_succeeded.load() + m_failed.load() >= pj.option.tvalue)
            return 0;
        if (std::chrono::steady_clock::now() >= deadline) {
            VEK_LOG(fn, "the run did not end within its limit");
            return -1;
        }
        // A session that cannot be opened is skipped for this tick, as the
        // client's timer does; the run goes on.
        if (!_top_up(pj, over_time)) VEK_LOG(fn, "this->_top_up failed");
        const uint32_t seen = m_succeeded.load() + m_failed.load();
        std::unique_lock<std::mutex> g(m_lock);
        m_ended.wait_for(g, tick, [&] { return m_succeeded.load() + m_failed.load() != seen; });
    }
}

}  // namespace kvtools
