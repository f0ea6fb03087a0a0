// The dispatcher's queue on its own, with threads of the test's as workers:
// no event is left waiting while every worker sleeps, whatever the posts
// meet on the workers' way from their last event to their sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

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
