#include "vekmd/md_queue.h"

#include <cerrno>
#include <chrono>
#include <mutex>

#include <boost/interprocess/exceptions.hpp>

namespace vekcppnet {

md_queue::md_queue() = default;

size_t md_queue::size() { return m_size.load(); }

size_t md_queue::sleeping() { return m_asleep.load(); }

void md_queue::post(veksession* session, int32_t na) { _push(session, na, true); }

void md_queue::push(veksession* session, int32_t na) { _push(session, na, false); }

void md_queue::_push(veksession* session, int32_t na, bool wake) {
    md_event ev;
    ev.session = session;
    ev.na = na;
    waiter* woken = nullptr;
    {
        std::lock_guard<spin_lock> g(m_lock);
        m_ring.push_back(std::move(ev));
        m_size.store(m_ring.size(), std::memory_order_relaxed);
        // A worker about to sleep looks at the ring under this lock, so an
        // event that no looking worker takes is never left with every
        // worker asleep.
        if (wake && m_sleepers && m_ring.size() > m_spinning.load()) woken = _unlink(&m_sleepers);
    }
    if (woken) woken->wake.post();
}

md_queue::waiter* md_queue::_unlink(waiter** at) {
    waiter* w = *at;
    *at = w->next;
    w->next = nullptr;
    m_asleep.fetch_sub(1, std::memory_order_relaxed);
    return w;
}

bool md_queue::_pop(md_event& ev) {
    // Seen empty, it is left alone: the look before sleeping is made under
    // the lock.
    if (m_size.load(std::memory_order_relaxed) == 0) return false;
    {
        std::lock_guard<spin_lock> g(m_lock);
        if (m_ring.empty()) return false;
        ev = m_ring.pop_front();
        m_size.store(m_ring.size(), std::memory_order_relaxed);
    }
    return true;
}

bool md_queue::_spin() {
    const uint32_t spin_us = m_spin_us.load(std::memory_order_relaxed);
    if (spin_us == 0) return false;
    // Counted as free from here, so that posts meanwhile leave the sleepers
    // alone; over the number of spinners it goes to sleep at once.
    if (m_spinning.fetch_add(1) >= m_max_spinners.load(std::memory_order_relaxed)) {
        m_spinning.fetch_sub(1);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_us);
    bool came = false;
    for (uint32_t i = 1; !closed(); ++i) {
        if (m_size.load(std::memory_order_relaxed) > 0) {
            came = true;
            break;
        }
        spin_lock::relax();
        if (i % 32 == 0) {
            if (std::chrono::steady_clock::now() >= deadline) break;
            // The machine may have fewer cores than threads that want one:
            // the thread that is about to post must not wait for this look.
            std::this_thread::yield();
        }
    }
    m_spinning.fetch_sub(1);
    return came;
}

bool md_queue::take(waiter& w, md_event& ev) {
    for (;;) {
        if (closed()) return false;
        if (_pop(ev)) return true;
        if (_spin()) continue;
        {
            std::lock_guard<spin_lock> g(m_lock);
            if (closed()) return false;
            if (!m_ring.empty()) continue;
            w.next = m_sleepers;
            m_sleepers = &w;
            m_asleep.fetch_add(1, std::memory_order_relaxed);
        }
        _sleep(w);
    }
}

void md_queue::_sleep(waiter& w) {
    // Whoever takes it off the list posts it exactly once. A signal handled
    // by this thread can end the wait early; the worker is still on the list
    // then, so it must wait again: back in take it would link itself a
    // second time.
    for (;;) {
        try {
            w.wake.wait();
            return;
        } catch (const boost::interprocess::interprocess_exception& e) {
            if (e.get_native_error() != EINTR) throw;
        }
    }
}

void md_queue::close() {
    m_closed.store(true, std::memory_order_release);
    std::vector<waiter*> woken;
    {
        std::lock_guard<spin_lock> g(m_lock);
        while (m_sleepers) woken.push_back(_unlink(&m_sleepers));
    }
    for (waiter* w : woken) w->wake.post();
}

void md_queue::open() { m_closed.store(false, std::memory_order_release); }

}  // namespace vekcppnet
