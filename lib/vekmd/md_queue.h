#pragma once
// The dispatcher's event queue and its waiting rules: where events wait,
// the one lock that guards them, and which worker is woken when.
//
// The rules, in short:
// - A worker that finds the queue empty looks at it a while longer before
//   it sleeps (spin_us, by at most max_spinners workers at once, yielding
//   the processor between looks): a sleep and a wake-up cost tens of
//   microseconds on virtual machines, about what the next event of a busy
//   service takes to arrive. Once the look is over it sleeps until it is
//   woken, so an idle service costs nothing.
// - A post wakes a sleeping worker whenever the events waiting outnumber
//   the workers free to take them (those looking at the queue): an event
//   never waits behind busy workers while another worker sleeps.
// - The worker woken is the one that fell asleep last: of the sleepers it
//   has the most still in its cache.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/interprocess/sync/interprocess_semaphore.hpp>

namespace vekcppnet {

class veksession;

// A lock for critical sections of a few instructions: it spins while the
// holder is at work and yields the processor when the holder was put off
// it, so that a short wait never sleeps in the kernel.
class spin_lock {
public:
    void lock() {
        for (int spins = 0; m_held.exchange(true, std::memory_order_acquire);) {
            while (m_held.load(std::memory_order_relaxed)) {
                if (++spins < 64)
                    relax();
                else
                    std::this_thread::yield();
            }
        }
    }
    void unlock() { m_held.store(false, std::memory_order_release); }

    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

private:
    std::atomic<bool> m_held{false};
};

// One queued event.
struct md_event {
    veksession* session = nullptr;  // not owned
    std::string bsid;               // copied into the session when not empty
    int32_t na = 0;                 // action code: 0 connect, 1 send, 2 receive, 3 accept, 4 close, 6 module
};

// The events in order: a ring that doubles when it is full, so that steady
// load adds and takes events without allocating.
class md_event_ring {
public:
    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }
    void push_back(md_event&& ev) {
        if (m_size == m_slots.size()) _grow();
        m_slots[(m_head + m_size) & (m_slots.size() - 1)] = std::move(ev);
        ++m_size;
    }
    // The front event, moved out; the ring must not be empty.
    md_event pop_front() {
        md_event ev = std::move(m_slots[m_head]);
        m_head = (m_head + 1) & (m_slots.size() - 1);
        --m_size;
        return ev;
    }

private:
    void _grow() {
        std::vector<md_event> slots(m_slots.empty() ? 256 : m_slots.size() * 2);
        for (size_t i = 0; i < m_size; ++i)
            slots[i] = std::move(m_slots[(m_head + i) & (m_slots.size() - 1)]);
        m_slots.swap(slots);
        m_head = 0;
    }

    std::vector<md_event> m_slots;  // a power of two long, or empty
    size_t m_head = 0;
    size_t m_size = 0;
};

class md_queue {
public:
    // What one worker brings to the queue for its whole life: where it
    // sleeps. Owned by the worker; it must not leave its loop while asleep.
    struct waiter {
        boost::interprocess::interprocess_semaphore wake{0};
        waiter* next = nullptr;  // in the sleepers' list, under the lock
    };

    md_queue();
    md_queue(const md_queue&) = delete;
    md_queue& operator=(const md_queue&) = delete;

    // Queues an event at the back and wakes a worker when it needs one.
    // Any thread.
    void post(veksession* session, int32_t na);
    // Queues an event at the back and wakes no one: for a worker's own
    // events, which it takes itself as soon as it looks for its next one.
    void push(veksession* session, int32_t na);
    // Takes the front event for the worker w, waiting for one as long as it
    // takes; false, without an event, once the queue is closed.
    bool take(waiter& w, md_event& ev);
    // Closes the queue: every worker, asleep or not, leaves take with false
    // from now on. Events still queued stay there.
    void close();
    // Opens the queue again (before workers start).
    void open();
    bool closed() const { return m_closed.load(std::memory_order_acquire); }

    // Events waiting; any thread.
    size_t size();
    // Workers asleep now; any thread (for tests and diagnostics).
    size_t sleeping();

    // How long a worker that finds no event looks again before it sleeps,
    // and by how many workers at once; any thread, read at every look.
    void set_spin(uint32_t spin_us, uint32_t max_spinners) {
        m_spin_us.store(spin_us, std::memory_order_relaxed);
        m_max_spinners.store(max_spinners, std::memory_order_relaxed);
    }

    static constexpr uint32_t k_spin_us = 50;
    static constexpr uint32_t k_max_spinners = 2;

private:
    bool _pop(md_event& ev);
    void _push(veksession* session, int32_t na, bool wake);
    // Looks at the queue for the spin time; true when an event came.
    bool _spin();
    // Waits, listed as a sleeper, until whoever unlinks w posts it.
    void _sleep(waiter& w);
    // Takes the sleeper at *at off the list. Under the lock.
    waiter* _unlink(waiter** at);
    // Each group on a cache line of its own: workers looking at the queue
    // read m_size all the time, and must not pull the lock's line away from
    // the threads that post.
    alignas(64) spin_lock m_lock;
    md_event_ring m_ring;          // under m_lock
    waiter* m_sleepers = nullptr;  // under m_lock; the last asleep first
    // Events waiting (written under m_lock); atomic, any thread.
    alignas(64) std::atomic<size_t> m_size{0};
    // Workers looking at the queue without an event, and workers asleep;
    // atomic, any thread.
    alignas(64) std::atomic<uint32_t> m_spinning{0};
    std::atomic<size_t> m_asleep{0};
    std::atomic<bool> m_closed{false};
    // Settings; atomic, any thread.
    alignas(64) std::atomic<uint32_t> m_spin_us{k_spin_us};
    std::atomic<uint32_t> m_max_spinners{k_max_spinners};
};

}  // namespace vekcppnet
