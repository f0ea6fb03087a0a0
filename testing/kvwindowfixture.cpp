/*
 * Runs a test window on a thread of its own and records the WM_COPYDATA messages it gets. The
 * constructor returns only after the thread has registered its window. After that, m_lock and
 * m_changed carry every exchange: queued tasks, hold and release, and stop. The destructor sets
 * m_stop and joins.
 */
#include "testing/kvwindowfixture.h"

#include <chrono>
#include <memory>

namespace kvtesting {

window_thread::window_thread(kvwin::window_proc proc) {
    m_thread = std::thread([this, proc] { _loop(proc); });
    std::unique_lock<std::mutex> g(m_lock);
    // Waiting on m_started under m_lock makes m_hwnd and m_tid, written under the same lock,
    // visible here.
    m_changed.wait(g, [&] { return m_started; });
}

window_thread::~window_thread() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

bool window_thread::run_on(std::function<void()> task) {
    // Shared with the thread, which may still run the task after a time-out.
    auto done = std::make_shared<bool>(false);
    std::unique_lock<std::mutex> g(m_lock);
    m_tasks.push_back([this, task, done] {
        // The task runs without m_lock: the loop swaps the queue out before it runs the batch.
        task();
        std::lock_guard<std::mutex> g2(m_lock);
        *done = true;
        m_changed.notify_all();
    });
    m_changed.notify_all();
    // The wait releases m_lock so the loop can take the task; after a time-out, done stays alive
    // in the closure.
    return m_changed.wait_for(g, std::chrono::seconds(10), [&] { return *done; });
}

void window_thread::hold() {
    std::unique_lock<std::mutex> g(m_lock);
    m_hold = true;
    m_changed.wait(g, [&] { return m_holding; });
}

void window_thread::release(std::function<void()> first) {
    std::lock_guard<std::mutex> g(m_lock);
    // Put at the front so it runs in the first batch after release, ahead of tasks queued while
    // held.
    if (first) m_tasks.insert(m_tasks.begin(), first);
    m_hold = false;
    m_changed.notify_all();
}

void window_thread::_loop(kvwin::window_proc proc) {
    auto queue = kvwin::thread_message_queue();
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_hwnd = kvwin::register_window(proc);
        m_tid = kvwin::GetCurrentThreadId();
        m_started = true;
    }
    m_changed.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<std::function<void()>> tasks;
        {
            std::unique_lock<std::mutex> g(m_lock);
            if (m_stop) break;
            if (m_hold) {
                m_holding = true;
                m_changed.notify_all();
                // Bounded by the deadline, so a hold that is never released still lets the loop
                // end.
                m_changed.wait_until(g, deadline, [&] { return !m_hold || m_stop; });
                m_holding = false;
                continue;
            }
            tasks.swap(m_tasks);
        }
        for (auto& t : tasks) t();
        queue->wait(5);
        queue->pump();
    }
    // The thread's end unregisters its window.
}

kvwin::window_proc copydata_recorder::receiver() {
    return [this](kvwin::HWND, kvwin::UINT msg, kvwin::WPARAM, kvwin::LPARAM lparam) -> kvwin::LRESULT {
        // Any other message is answered with 0 and leaves the record unchanged.
        if (msg != kvwin::WM_COPYDATA) return 0;
        const auto* cds = reinterpret_cast<const kvwin::COPYDATASTRUCT*>(lparam);
        std::lock_guard<std::mutex> g(m_lock);
        ++m_seen.count;
        m_seen.tid = kvwin::GetCurrentThreadId();
        m_seen.code = cds->dwData;
        m_seen.value = cds->cbData;
        m_seen.null_data = cds->lpData == nullptr;
        m_seen.data.clear();
        // count grows with every message, while the other fields hold only the latest message's
        // values and bytes.
        if (cds->lpData) m_seen.data.assign(static_cast<const char*>(cds->lpData), cds->cbData);
        return answer;
    };
}

copydata_seen copydata_recorder::seen() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_seen;
}

}  // namespace kvtesting
