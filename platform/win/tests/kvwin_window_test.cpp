/*
 * Tests the kvwin window layer. register_window binds a receiver to a handle owned by the calling
 * thread. SendMessageTimeoutA with WM_COPYDATA then reaches that thread, runs the receiver there
 * and returns its result. kvtesting::window_thread owns a window on its own thread and can hold
 * and release it. That lets the tests check timeouts (ETIMEDOUT), sends that timed out never
 * running later, and unregistering dropping a queued message and failing its sender with EBADF.
 * They also check that SMTO_ABORTIFHUNG gives up at once on a thread whose receiver has run past
 * the hung timeout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/win/kvwin_window.h"
#include "testing/kvnetfixtures.h"
#include "testing/kvwindowfixture.h"

using namespace kvwin;

namespace {

using steady = std::chrono::steady_clock;

using copydata_log = kvtesting::copydata_recorder;

// Sends WM_COPYDATA with code as dwData and value as the second field, with no data pointer. When
// result is non-null, it receives the receiver's return value.
LRESULT send_copydata(HWND hwnd, ULONG_PTR code, DWORD value, UINT flags, UINT timeout,
                      DWORD_PTR* result = nullptr) {
    COPYDATASTRUCT cds{code, value, nullptr};
    return SendMessageTimeoutA(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), flags, timeout,
                               result);
}

// Elapsed wall time since t0, in seconds, on the monotonic clock.
double seconds_since(steady::time_point t0) {
    return std::chrono::duration<double>(steady::now() - t0).count();
}

}  // namespace

TEST(kvwin_window, copydata_runs_on_the_window_thread_with_code_and_value) {
    copydata_log seen;
    kvtesting::window_thread win(seen.receiver());
    ASSERT_NE(win.hwnd(), 0u);
    EXPECT_TRUE(IsWindow(win.hwnd()));

    DWORD_PTR result = 0;
    ASSERT_NE(send_copydata(win.hwnd(), 1, 0, SMTO_ABORTIFHUNG, 2000, &result), 0);
    // 1234 is what seen.receiver() returns, passed back through result.
    EXPECT_EQ(result, 1234u);
    const kvtesting::copydata_seen got = seen.seen();
    EXPECT_EQ(got.count, 1);
    // The receiver ran on the window's own thread, not on the sending thread.
    EXPECT_EQ(got.tid, win.thread_id());
    EXPECT_NE(got.tid, GetCurrentThreadId());
    EXPECT_EQ(got.code, 1u);
    EXPECT_EQ(got.value, 0u);
    EXPECT_TRUE(got.null_data);
}

TEST(kvwin_window, copydata_block_reaches_the_receiver_as_a_copy) {
    copydata_log seen;
    kvtesting::window_thread win(seen.receiver());
    // The length is given explicitly so the embedded NULs stay in. Comparing all 8 bytes shows
    // delivery does not stop at the first NUL.
    std::string block("abc\0def\0", 8);
    COPYDATASTRUCT cds{7, static_cast<DWORD>(block.size()), &block[0]};
    ASSERT_NE(SendMessageTimeoutA(win.hwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                                  SMTO_NORMAL, 2000, nullptr),
              0);
    EXPECT_EQ(seen.seen().code, 7u);
    EXPECT_EQ(seen.seen().data, block);
}

TEST(kvwin_window, a_send_on_the_window_thread_runs_the_receiver_at_once) {
    copydata_log seen;
    // The window is owned by the test thread itself, so the send below runs the receiver directly
    // instead of queuing.
    HWND h = register_window(seen.receiver());
    ASSERT_NE(h, 0u);
    DWORD_PTR result = 0;
    EXPECT_NE(send_copydata(h, 3, 9, SMTO_ABORTIFHUNG, 100, &result), 0);
    EXPECT_EQ(result, 1234u);
    EXPECT_EQ(seen.seen().count, 1);
    EXPECT_EQ(seen.seen().tid, GetCurrentThreadId());
    EXPECT_TRUE(unregister_window(h));
    // The handle is already gone, so a second unregister fails.
    EXPECT_FALSE(unregister_window(h));
}

TEST(kvwin_window, no_window_and_gone_windows_fail_at_once) {
    copydata_log seen;
    HWND gone = 0;
    {
        // The window_thread's destructor ends its thread.
        kvtesting::window_thread win(seen.receiver());
        gone = win.hwnd();
    }
    // The thread's end took its window along.
    EXPECT_FALSE(IsWindow(gone));

    HWND unregistered = register_window(seen.receiver());
    ASSERT_TRUE(unregister_window(unregistered));

    // Null, a window gone with its thread, an unregistered handle, and a value never handed out.
    for (HWND h : {HWND(0), gone, unregistered, HWND(~0ull)}) {
        SCOPED_TRACE(h);
        const auto t0 = steady::now();
        SetLastError(0);
        // The 60-second timeout must not be waited out; failure comes at once with EBADF.
        EXPECT_EQ(send_copydata(h, 1, 0, SMTO_ABORTIFHUNG, 60000), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
        EXPECT_LT(seconds_since(t0), 30.0);  // hang check only
    }
    EXPECT_EQ(seen.seen().count, 0);
    // An empty window_proc is refused with EINVAL.
    EXPECT_EQ(register_window(window_proc()), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
}

// A freed handle value is not handed out again, so a stale handle cannot reach a newer window.
TEST(kvwin_window, handles_are_never_reused) {
    copydata_log seen;
    HWND a = register_window(seen.receiver());
    ASSERT_TRUE(unregister_window(a));
    HWND b = register_window(seen.receiver());
    EXPECT_NE(a, b);
    EXPECT_FALSE(IsWindow(a));
    ASSERT_TRUE(unregister_window(b));
}

TEST(kvwin_window, a_blocked_window_thread_times_the_send_out_and_never_gets_it) {
    copydata_log seen;
    kvtesting::window_thread win(seen.receiver());
    // Blocks the window thread so it cannot take the message.
    win.hold();

    const auto t0 = steady::now();
    SetLastError(0);
    EXPECT_EQ(send_copydata(win.hwnd(), 1, 0, SMTO_ABORTIFHUNG, 100), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ETIMEDOUT));
    EXPECT_LT(seconds_since(t0), 2.0);  // hang check only

    // The thread comes back, drops its window and pumps: the message is not
    // applied.
    const HWND h = win.hwnd();
    // Starts at 99, so a release job that never ran cannot pass for a pump of 0.
    size_t ran = 99;
    bool gone = false;
    win.release([&] {
        // Runs on the window thread after release. The window is dropped before pumping, so the
        // timed-out message has nowhere to go.
        gone = unregister_window(h) != 0;
        ran = thread_message_queue()->pump();
    });
    // An empty job on the window thread serves as a barrier, so the release job has finished
    // before the checks.
    ASSERT_TRUE(win.run_on([] {}));
    EXPECT_TRUE(gone);
    EXPECT_EQ(ran, 0u);
    EXPECT_EQ(seen.seen().count, 0);
}

TEST(kvwin_window, a_withdrawn_message_never_runs_later) {
    copydata_log seen;
    kvtesting::window_thread win(seen.receiver());
    win.hold();
    // Times out after 50 ms while the thread is held; the count below shows this send is never
    // delivered.
    EXPECT_EQ(send_copydata(win.hwnd(), 1, 0, SMTO_NORMAL, 50), 0);
    win.release();
    // A later message goes through, and only it.
    ASSERT_NE(send_copydata(win.hwnd(), 2, 5, SMTO_NORMAL, 5000), 0);
    const kvtesting::copydata_seen got = seen.seen();
    EXPECT_EQ(got.count, 1);
    EXPECT_EQ(got.code, 2u);
    EXPECT_EQ(got.value, 5u);
}

TEST(kvwin_window, unregistering_drops_a_waiting_message_and_frees_its_sender) {
    copydata_log seen;
    kvtesting::window_thread win(seen.receiver());
    std::shared_ptr<message_queue> queue;
    // The queue is fetched on the window thread, since thread_message_queue gives the calling
    // thread's own queue.
    ASSERT_TRUE(win.run_on([&] { queue = thread_message_queue(); }));
    std::atomic<bool> queued{false};
    // Set before the hold, so the test can tell when the sender's message has reached the queue.
    queue->set_wakeup([&] { queued = true; });
    win.hold();

    std::atomic<LRESULT> sent{-1};
    std::atomic<DWORD> err{0};
    std::thread sender([&] {
        sent = send_copydata(win.hwnd(), 1, 0, SMTO_NORMAL, 60000);
        err = GetLastError();
    });
    // Waiting for the queued message makes the unregister below drop a waiting message, instead of
    // racing ahead of the send.
    ASSERT_TRUE(kvtesting::wait_until([&] { return queued.load(); }));
    const HWND h = win.hwnd();
    win.release([&] { unregister_window(h); });
    const auto t0 = steady::now();
    sender.join();
    EXPECT_LT(seconds_since(t0), 30.0);  // hang check only
    EXPECT_EQ(sent.load(), 0);
    EXPECT_EQ(err.load(), static_cast<DWORD>(EBADF));
    EXPECT_EQ(seen.seen().count, 0);
    // Cleared because the callback holds a reference to queued, a local of this test.
    queue->set_wakeup(nullptr);
}

TEST(kvwin_window, abortifhung_gives_up_at_once_on_a_hung_thread) {
    // Any receiver running at all counts as hung while this lives.
    struct hung_at_once {
        // Hung timeout 0 makes any receiver still running count as hung; the destructor sets it to
        // 5000 even when an assertion returns early.
        hung_at_once() { set_hung_timeout(0); }
        ~hung_at_once() { set_hung_timeout(5000); }
    } hung;
    std::mutex gate;
    std::atomic<int> entered{0};
    kvtesting::window_thread win([&](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
        ++entered;
        std::lock_guard<std::mutex> g(gate);  // waits for the test to open it
        return 5;
    });
    // The gate is closed before the first send, so its receiver blocks inside the lock_guard.
    std::unique_lock<std::mutex> closed(gate);
    // The first send gets its receiver stuck.
    std::atomic<LRESULT> first_sent{-1};
    std::thread first([&] { first_sent = send_copydata(win.hwnd(), 1, 0, SMTO_NORMAL, 60000); });
    // Kept and checked only after the join, so a failed wait never leaves first joinable when the
    // test returns.
    const bool stuck = kvtesting::wait_until([&] { return entered == 1; });

    // An aborting send does not wait out its time-out.
    const auto t0 = steady::now();
    SetLastError(0);
    EXPECT_EQ(send_copydata(win.hwnd(), 1, 0, SMTO_ABORTIFHUNG, 60000), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ETIMEDOUT));
    EXPECT_LT(seconds_since(t0), 30.0);  // hang check only

    closed.unlock();
    first.join();
    EXPECT_TRUE(stuck);
    EXPECT_NE(first_sent.load(), 0);
    // The aborted send never entered the receiver.
    EXPECT_EQ(entered.load(), 1);
}

TEST(kvwin_window, queuing_wakes_the_owner) {
    copydata_log seen;
    std::atomic<int> wakeups{0};
    std::atomic<HWND> h{0};
    std::atomic<bool> ready{false};
    std::atomic<size_t> ran{0};
    std::thread owner([&] {
        // The owner thread gets its own queue and window, and its wakeup counts each time a
        // message is queued.
        auto q = thread_message_queue();
        q->set_wakeup([&] { ++wakeups; });
        h = register_window(seen.receiver());
        ready = true;
        // Waits for the message without a busy loop, then delivers it.
        for (int i = 0; i < 600 && ran == 0; ++i) {
            // Up to 600 waits of 100 ms each, pumping only when wait reports a message.
            if (q->wait(100)) ran += q->pump();
        }
    });
    ASSERT_TRUE(kvtesting::wait_until([&] { return ready.load(); }));
    EXPECT_NE(send_copydata(h, 4, 4, SMTO_NORMAL, 60000), 0);
    owner.join();
    // One queued message gives exactly one wakeup.
    EXPECT_EQ(wakeups.load(), 1);
    EXPECT_EQ(ran.load(), 1u);
    EXPECT_EQ(seen.seen().count, 1);
}
