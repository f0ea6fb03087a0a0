#pragma once
// Window handles and cross-thread window messages, written for POSIX.
//
// A window is a receiver function registered in one process-wide table of
// live windows under a handle number (never a pointer). Every window belongs
// to the thread that registered it, and messages sent to it from other
// threads run on that thread, when it pumps its message queue. A handle is
// never reused, so a stale handle can only miss: a message to a handle that
// is gone is dropped and nothing is called.
//
// The desktop client's window layer registers its windows here as well, so
// the pieces stay small and general: register / unregister, a per-thread
// queue with pump and wait, and a wake-up hook an event loop can hang on.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/win/kvwin.h"

namespace kvwin {

using HWND = uint64_t;  // handle number; 0 is no window
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using ULONG_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using PVOID = void*;

const UINT WM_COPYDATA = 74;

// SendMessageTimeoutA flags.
const UINT SMTO_NORMAL = 0;
const UINT SMTO_BLOCK = 1;
// Give up at once when the window's thread is hung (see set_hung_timeout).
const UINT SMTO_ABORTIFHUNG = 2;

// The payload of WM_COPYDATA: lParam is its address.
struct COPYDATASTRUCT {
    ULONG_PTR dwData;
    DWORD cbData;
    PVOID lpData;
};

// A window's receiver: runs on the window's own thread.
typedef std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)> window_proc;

// The messages waiting for one thread's windows. Any thread may queue; only
// the owning thread pumps.
class message_queue {
public:
    message_queue();
    ~message_queue();
    message_queue(const message_queue&) = delete;
    message_queue& operator=(const message_queue&) = delete;

    // Owning thread: delivers every message queued so far and those that
    // arrive meanwhile; returns how many receivers ran.
    size_t pump();
    // Owning thread: waits at most ms milliseconds for a message to be
    // queued; true when one is waiting. Does not deliver it.
    bool wait(DWORD ms);
    // Called (on the sending thread, outside every lock) each time a message
    // is queued, so an event loop that does not sit in wait() can be told to
    // pump. Set it before windows of this queue are reachable.
    void set_wakeup(std::function<void()> wakeup);

    // Internal: the window table and the senders reach the queue through it.
    struct impl;
    std::unique_ptr<impl> m_impl;
};

// The calling thread's queue, made on first use. When the thread ends, its
// windows are unregistered and the messages still waiting are dropped.
std::shared_ptr<message_queue> thread_message_queue();

// Adds a window owned by the calling thread (its thread_message_queue) and
// returns its new handle; 0 with EINVAL for an empty receiver.
HWND register_window(window_proc proc);
// Removes the window: no receiver call starts for it afterwards, and
// messages still queued for it are dropped. Call it on the owning thread.
// FALSE (EBADF) when the handle is not a live window.
BOOL unregister_window(HWND hwnd);
// Whether hwnd is a live window.
BOOL IsWindow(HWND hwnd);

// Sends a message and waits for the receiver's result, at most utimeout
// milliseconds. On the window's own thread the receiver runs at once.
// Otherwise the message is queued for the owning thread; when the time-out
// ends first, the message is withdrawn (it never runs later) unless it is
// running, and its result is then discarded. WM_COPYDATA's structure and
// data block are copied, so a late receiver never reads the sender's stack;
// other messages hand lParam over as it is. With SMTO_ABORTIFHUNG a hung
// window thread makes the call fail at once. The sending thread does not
// serve its own queue while it waits, so two threads sending to each other's
// windows both wait out their time-outs.
// Returns non-zero on success (and stores the result in *result when given);
// 0 on failure: EBADF for a handle that is not a live window (or went away
// before its message ran), ETIMEDOUT for a time-out or a hung thread.
LRESULT SendMessageTimeoutA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT flags,
                            UINT utimeout, DWORD_PTR* result);

// A window's thread counts as hung when a message has waited in its queue,
// or a receiver has been running, for longer than this (5000 ms unless set).
void set_hung_timeout(DWORD ms);

}  // namespace kvwin
