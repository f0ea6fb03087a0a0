#pragma once
// One ended session's time folded into a run's shortest, longest and total
// session time. The end-of-session handlers run on the dispatcher's workers,
// several at once, so the fold is lock-free.
#include <atomic>
#include <cstdint>

namespace kelvadorin {

// Folds t (nanoseconds) into min (0 meaning none yet), max and total. The
// minimum and the maximum have a compare-and-swap loop each, independent of
// the other, so an end on another worker can neither lose a smaller minimum
// nor a larger maximum.
inline void fold_session_time(std::atomic<uint64_t>& min, std::atomic<uint64_t>& max,
                              std::atomic<uint64_t>& total, uint64_t t) {
    uint64_t cur = min.load();
    while ((cur == 0 || t < cur) && !min.compare_exchange_weak(cur, t)) {
    }
    cur = max.load();
    while (t > cur && !max.compare_exchange_weak(cur, t)) {
    }
    total.fetch_add(t);
}

}  // namespace kelvadorin
