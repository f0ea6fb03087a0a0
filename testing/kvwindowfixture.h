#pragma once
// A window of the test's own on a thread of its own, for the tests of window
// messages and of the main-window notification.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/kvwin_window.h"

namespace kvtesting {

// Starts a thread that registers one window with the given receiver and
// pumps its queue until the object dies (or 60 s pass, so a broken test
// cannot hang). Between pumps the thread runs the tasks given to run_on, and
// it can be held: while held it neither pumps nor runs tasks.
class window_thread {
public:
    explicit window_thread(kvwin::window_proc proc);
    ~window_thread();
    window_thread(const window_thread&) = delete;
    window_thread& operator=(const window_thread&) = delete;

    kvwin::HWND hwnd() const { return m_hwnd; }
    kvwin::DWORD thread_id() const { return m_tid; }

    // Runs task on the window's thread and waits (at most 10 s) until it has
    // run; false when it did not run in time.
    bool run_on(std::function<void()> task);
    // Holds the thread away from its queue; returns once it is held.
    void hold();
    // Lets a held thread go; first (when given) runs on it before anything
    // else, before the thread pumps again.
    void release(std::function<void()> first = std::function<void()>());

private:
    void _loop(kvwin::window_proc proc);

    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_changed;
    // Under m_lock.
    bool m_started = false;
    bool m_stop = false;
    bool m_hold = false;
    bool m_holding = false;
    std::vector<std::function<void()>> m_tasks;
    // Written by the thread before m_started is set, read-only afterwards.
    kvwin::HWND m_hwnd = 0;
    kvwin::DWORD m_tid = 0;
};

// What a copydata_recorder has seen: the number of WM_COPYDATA messages and
// the last one's thread, numbers and data block.
struct copydata_seen {
    int count = 0;
    kvwin::DWORD tid = 0;
    kvwin::ULONG_PTR code = 0;  // dwData
    kvwin::DWORD value = 0;     // cbData
    bool null_data = false;     // lpData was null
    std::string data;           // the block, when lpData was set
};

// A receiver that records the WM_COPYDATA messages it gets (any thread) and
// answers them with answer; other messages get 0.
class copydata_recorder {
public:
    static const kvwin::LRESULT answer = 1234;

    kvwin::window_proc receiver();
    copydata_seen seen();

private:
    std::mutex m_lock;
    copydata_seen m_seen;  // under m_lock
};

}  // namespace kvtesting
