#include "platform/win/kvwin_window.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kvwin {

namespace {

using steady = std::chrono::steady_clock;

enum class sent_state { queued, running, done, dropped, withdrawn };

// One message sent to another thread's window. Shared by the sender, which
// waits for it, and the owning queue, which runs it; whoever is later frees
// it. All fields below lock are guarded by it.
struct sent_message {
    HWND hwnd = 0;
    UINT msg = 0;
    WPARAM wparam = 0;
    LPARAM lparam = 0;
    // WM_COPYDATA's structure and data block, copied from the sender, so a
    // receiver still running after the sender gave up reads only these.
    COPYDATASTRUCT copy{};
    std::vector<char> data;
    steady::time_point queued_at;

    std::mutex lock;
    std::condition_variable finished;
    sent_state state = sent_state::queued;
    LRESULT result = 0;
};

struct window_entry {
    std::shared_ptr<window_proc> proc;
    std::shared_ptr<message_queue> owner;
};

// The process-wide table of live windows. Never destroyed, so threads that
// end after the static destructors have run can still leave it cleanly.
struct window_table {
    std::mutex lock;
    std::unordered_map<HWND, window_entry> windows;  // under lock
    HWND next = 1;                                    // under lock; never reused
};

window_table& table() {
    static window_table* t = new window_table;
    return *t;
}

std::atomic<DWORD> g_hung_ms{5000};  // atomic, any thread

void finish(sent_message& m, sent_state state, LRESULT result) {
    std::lock_guard<std::mutex> g(m.lock);
    m.state = state;
    m.result = result;
    m.finished.notify_all();
}

}  // namespace

struct message_queue::impl {
    std::mutex lock;
    std::condition_variable arrived;
    // All below under lock.
    std::deque<std::shared_ptr<sent_message>> messages;
    std::function<void()> wakeup;
    bool closed = false;  // the owning thread has ended
    bool busy = false;    // a receiver runs on the owning thread
    steady::time_point busy_since;

    bool hung(steady::time_point now) const {
        const auto limit = std::chrono::milliseconds(g_hung_ms.load());
        if (busy && now - busy_since > limit) return true;
        return !messages.empty() && now - messages.front()->queued_at > limit;
    }

    // Takes the messages for hwnd (every message when hwnd is 0) out of the
    // queue; the caller drops them outside the lock.
    std::vector<std::shared_ptr<sent_message>> take(HWND hwnd) {
        std::vector<std::shared_ptr<sent_message>> out;
        auto keep = std::stable_partition(messages.begin(), messages.end(),
                                          [&](const std::shared_ptr<sent_message>& m) {
                                              return hwnd != 0 && m->hwnd != hwnd;
                                          });
        out.assign(keep, messages.end());
        messages.erase(keep, messages.end());
        return out;
    }
};

namespace {

void drop_all(const std::vector<std::shared_ptr<sent_message>>& dropped) {
    for (const auto& m : dropped) finish(*m, sent_state::dropped, 0);
}

// The calling thread's queue; on the thread's end its windows go and its
// waiting messages are dropped, so senders learn at once.
struct thread_queue_holder {
    std::shared_ptr<message_queue> queue;

    ~thread_queue_holder() {
        if (!queue) return;
        {
            window_table& t = table();
            std::lock_guard<std::mutex> g(t.lock);
            for (auto it = t.windows.begin(); it != t.windows.end();) {
                if (it->second.owner == queue)
                    it = t.windows.erase(it);
                else
                    ++it;
            }
        }
        std::vector<std::shared_ptr<sent_message>> dropped;
        {
            std::lock_guard<std::mutex> g(queue->m_impl->lock);
            queue->m_impl->closed = true;
            dropped = queue->m_impl->take(0);
        }
        drop_all(dropped);
    }
};

thread_local thread_queue_holder t_queue;

// The live window hwnd: its receiver and owner, or false.
bool find_window(HWND hwnd, window_entry& out) {
    if (hwnd == 0) return false;
    window_table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.windows.find(hwnd);
    if (it == t.windows.end()) return false;
    out = it->second;
    return true;
}

}  // namespace

message_queue::message_queue() : m_impl(new impl) {}

message_queue::~message_queue() = default;

size_t message_queue::pump() {
    size_t ran = 0;
    for (;;) {
        std::shared_ptr<sent_message> m;
        {
            std::lock_guard<std::mutex> g(m_impl->lock);
            if (m_impl->messages.empty()) break;
            m = m_impl->messages.front();
            m_impl->messages.pop_front();
        }
        {
            std::lock_guard<std::mutex> g(m->lock);
            if (m->state != sent_state::queued) continue;
            m->state = sent_state::running;
        }
        // Looked up at delivery: a window unregistered meanwhile is not
        // called, and neither is one of another thread.
        window_entry w;
        if (!find_window(m->hwnd, w) || w.owner.get() != this) {
            finish(*m, sent_state::dropped, 0);
            continue;
        }
        const LPARAM lparam =
            m->msg == WM_COPYDATA && m->lparam != 0 ? reinterpret_cast<LPARAM>(&m->copy) : m->lparam;
        {
            std::lock_guard<std::mutex> g(m_impl->lock);
            m_impl->busy = true;
            m_impl->busy_since = steady::now();
        }
        LRESULT r = 0;
        try {
            r = (*w.proc)(m->hwnd, m->msg, m->wparam, lparam);
        } catch (...) {
            {
                std::lock_guard<std::mutex> g(m_impl->lock);
                m_impl->busy = false;
            }
            finish(*m, sent_state::dropped, 0);
            throw;
        }
        {
            std::lock_guard<std::mutex> g(m_impl->lock);
            m_impl->busy = false;
        }
        finish(*m, sent_state::done, r);
        ++ran;
    }
    return ran;
}

bool message_queue::wait(DWORD ms) {
    std::unique_lock<std::mutex> g(m_impl->lock);
    return m_impl->arrived.wait_for(g, std::chrono::milliseconds(ms),
                                    [&] { return !m_impl->messages.empty(); });
}

void message_queue::set_wakeup(std::function<void()> wakeup) {
    std::lock_guard<std::mutex> g(m_impl->lock);
    m_impl->wakeup = std::move(wakeup);
}

std::shared_ptr<message_queue> thread_message_queue() {
    if (!t_queue.queue) t_queue.queue = std::make_shared<message_queue>();
    return t_queue.queue;
}

HWND register_window(window_proc proc) {
    if (!proc) {
        SetLastError(EINVAL);
        return 0;
    }
    window_entry w;
    w.proc = std::make_shared<window_proc>(std::move(proc));
    w.owner = thread_message_queue();
    window_table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    HWND hwnd = t.next++;
    t.windows.emplace(hwnd, std::move(w));
    return hwnd;
}

BOOL unregister_window(HWND hwnd) {
    std::shared_ptr<message_queue> owner;
    {
        window_table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.windows.find(hwnd);
        if (it == t.windows.end()) {
            SetLastError(EBADF);
            return 0;
        }
        owner = it->second.owner;
        t.windows.erase(it);
    }
    std::vector<std::shared_ptr<sent_message>> dropped;
    {
        std::lock_guard<std::mutex> g(owner->m_impl->lock);
        dropped = owner->m_impl->take(hwnd);
    }
    drop_all(dropped);
    return 1;
}

BOOL IsWindow(HWND hwnd) {
    window_entry w;
    return find_window(hwnd, w) ? 1 : 0;
}

void set_hung_timeout(DWORD ms) { g_hung_ms.store(ms); }

LRESULT SendMessageTimeoutA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT flags,
                            UINT utimeout, DWORD_PTR* result) {
    window_entry w;
    if (!find_window(hwnd, w)) {
        SetLastError(EBADF);
        return 0;
    }
    if (w.owner == t_queue.queue) {
        // The window's own thread: the receiver runs now.
        LRESULT r = (*w.proc)(hwnd, msg, wparam, lparam);
        if (result) *result = static_cast<DWORD_PTR>(r);
        return 1;
    }

    auto m = std::make_shared<sent_message>();
    m->hwnd = hwnd;
    m->msg = msg;
    m->wparam = wparam;
    m->lparam = lparam;
    if (msg == WM_COPYDATA && lparam != 0) {
        m->copy = *reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        if (m->copy.lpData && m->copy.cbData > 0) {
            const char* p = static_cast<const char*>(m->copy.lpData);
            m->data.assign(p, p + m->copy.cbData);
            m->copy.lpData = m->data.data();
        }
    }
    m->queued_at = steady::now();
    const steady::time_point deadline = m->queued_at + std::chrono::milliseconds(utimeout);

    message_queue::impl& q = *w.owner->m_impl;
    std::function<void()> wakeup;
    {
        std::lock_guard<std::mutex> g(q.lock);
        if (q.closed) {
            SetLastError(EBADF);
            return 0;
        }
        if ((flags & SMTO_ABORTIFHUNG) && q.hung(m->queued_at)) {
            SetLastError(ETIMEDOUT);
            return 0;
        }
        q.messages.push_back(m);
        wakeup = q.wakeup;
    }
    q.arrived.notify_all();
    if (wakeup) wakeup();

    {
        std::unique_lock<std::mutex> g(m->lock);
        m->finished.wait_until(g, deadline, [&] {
            return m->state == sent_state::done || m->state == sent_state::dropped;
        });
        if (m->state == sent_state::done) {
            if (result) *result = static_cast<DWORD_PTR>(m->result);
            return 1;
        }
        if (m->state == sent_state::dropped) {
            SetLastError(EBADF);
            return 0;
        }
    }
    // Time-out: withdraw the message unless its receiver has started; a
    // running receiver finishes on its own copy and its result is dropped.
    {
        std::lock_guard<std::mutex> g(q.lock);
        std::lock_guard<std::mutex> g2(m->lock);
        if (m->state == sent_state::queued) {
            m->state = sent_state::withdrawn;
            auto it = std::find(q.messages.begin(), q.messages.end(), m);
            if (it != q.messages.end()) q.messages.erase(it);
        } else if (m->state == sent_state::done) {
            // Finished between the wait's end and here.
            if (result) *result = static_cast<DWORD_PTR>(m->result);
            return 1;
        } else if (m->state == sent_state::dropped) {
            SetLastError(EBADF);
            return 0;
        }
    }
    SetLastError(ETIMEDOUT);
    return 0;
}

}  // namespace kvwin
