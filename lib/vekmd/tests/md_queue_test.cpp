// The dispatcher's queue on its own, with threads of the test's as workers:
// no event is left waiting while every worker sleeps, whatever the posts
// meet on the workers' way from their last event to their sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "testing/kvnetfixtures.h"
#include "vekmd/md_queue.h"

using namespace vekcppnet;

namespace {

// Workers that take events until the queue closes. An event with na 1
// queues a follow-up (na 2) for its session without waking anyone, as a
// worker does with the events it posted for its own session.
struct queue_workers {
    md_queue& q;
    std::vector<std::unique_ptr<md_queue::waiter>> waiters;
    std::vector<std::thread> threads;
    std::atomic<int> taken{0};

    queue_workers(md_queue& queue, size_t n) : q(queue) {
        for (size_t i = 0; i < n; ++i) waiters.emplace_back(new md_queue::waiter);
        for (size_t i = 0; i < n; ++i) threads.emplace_back([this, i] { run(*waiters[i]); });
    }
    ~queue_workers() { stop(); }
    void run(md_queue::waiter& w) {
        md_event ev;
        while (q.take(w, ev)) {
            if (ev.na == 1) q.push(ev.session, 2);
            taken.fetch_add(1);
        }
    }
    void stop() {
        q.close();
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    }
};

}  // namespace

// Bursts from several posting threads meet workers at every step of their
// way to sleep: looking at the queue, over the number of lookers, entering
// the sleep; each burst must be taken whole, after which every worker
// sleeps. A lost wake-up leaves the burst short with the workers asleep.
TEST(md_queue, every_burst_is_taken_whole_and_then_every_worker_sleeps) {
    struct waiting_rules {
        uint32_t spin_us;
        uint32_t spinners;
    };
    const waiting_rules cases[] = {{0, 0}, {md_queue::k_spin_us, md_queue::k_max_spinners},
                                   {5, 1}, {md_queue::k_spin_us, 16}};
    const size_t workers = 4;
    const int posters = 3;
    const int rounds = 150;
    for (const waiting_rules& c : cases) {
        SCOPED_TRACE(testing::Message() << c.spin_us << " us, " << c.spinners << " lookers");
        md_queue q;
        q.set_spin(c.spin_us, c.spinners);
        queue_workers w(q, workers);
        int expected = 0;
        for (int round = 0; round < rounds; ++round) {
            const int per_poster = 1 + round % 7;
            std::vector<std::thread> threads;
            for (int p = 0; p < posters; ++p) {
                threads.emplace_back([&q, per_poster, p, round] {
                    for (int i = 0; i < per_poster; ++i)
                        q.post(nullptr, (p + i + round) % 3 == 0 ? 1 : 6);
                });
            }
            for (std::thread& t : threads) t.join();
            for (int p = 0; p < posters; ++p)
                for (int i = 0; i < per_poster; ++i) expected += (p + i + round) % 3 == 0 ? 2 : 1;
            ASSERT_TRUE(kvtesting::wait_until([&] { return w.taken.load() == expected; },
                                              std::chrono::seconds(10)))
                << "round " << round << ": " << w.taken.load() << " of " << expected
                << " taken, " << q.size() << " waiting, " << q.sleeping() << " asleep";
            // Every other burst starts while workers still look at the queue.
            if (round % 2 == 1) continue;
            ASSERT_TRUE(kvtesting::wait_until([&] { return q.sleeping() == workers; },
                                              std::chrono::seconds(10)))
                << "round " << round;
            EXPECT_EQ(q.size(), 0u);
        }
        w.stop();
        EXPECT_EQ(w.taken.load(), expected);
        EXPECT_EQ(q.sleeping(), 0u);
    }
}

namespace {

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// The state letter of a thread of this process ('S' while it sleeps).
char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

}  // namespace

// A signal whose handler returns, caught by a sleeping worker, ends its
// semaphore wait early. The worker is still on the sleepers' list and owed
// its wake-up: it must go on sleeping, and take the next event as usual.
TEST(md_queue, a_signal_caught_by_a_sleeping_worker_keeps_it_asleep_and_wakeable) {
    struct sigaction handler, before;
    std::memset(&handler, 0, sizeof(handler));
    handler.sa_handler = count_signal;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = 0;  // no restart: the wait sees the interruption
    ASSERT_EQ(sigaction(SIGUSR1, &handler, &before), 0);
    g_signals = 0;

    md_queue q;
    q.set_spin(0, 0);
    md_queue::waiter w;
    std::atomic<pid_t> tid{0};
    std::atomic<int> taken{0};
    std::atomic<bool> threw{false};
    std::thread worker([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        md_event ev;
        try {
            while (q.take(w, ev)) taken.fetch_add(1);
        } catch (const std::exception&) {
            threw = true;
        }
    });
    ASSERT_TRUE(kvtesting::wait_until(
        [&] { return q.sleeping() == 1 && tid.load() != 0 && thread_state(tid.load()) == 'S'; },
        std::chrono::seconds(10)));
    ASSERT_EQ(pthread_kill(worker.native_handle(), SIGUSR1), 0);
    EXPECT_TRUE(kvtesting::wait_until([] { return g_signals.load() == 1; },
                                      std::chrono::seconds(10)));
    EXPECT_TRUE(kvtesting::wait_until(
        [&] { return threw.load() || (q.sleeping() == 1 && thread_state(tid.load()) == 'S'); },
        std::chrono::seconds(10)));
    q.post(nullptr, 6);
    EXPECT_TRUE(kvtesting::wait_until([&] { return threw.load() || taken.load() == 1; },
                                      std::chrono::seconds(10)));
    q.close();
    worker.join();
    EXPECT_FALSE(threw.load());
    EXPECT_EQ(taken.load(), 1);
    sigaction(SIGUSR1, &before, nullptr);
}
