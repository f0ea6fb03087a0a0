#pragma once
// A running TCP transport for tests that drive it directly: its upcall
// records every (session, action code), as the dispatcher would receive them.
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "testing/kvnetfixtures.h"
#include "vekntptcp/vekntptcp.h"
#include "veksession/veksession.h"

namespace kvnettest {

using boost::asio::ip::tcp;
using vekcppnet::veksession;

// A running TCP transport whose upcall records every (session, code); an
// optional hook runs on the I/O thread after the record.
struct tcp_harness {
    explicit tcp_harness(std::function<void(veksession*, int)> hook = nullptr,
                         uint32_t threads = 2)
        : m_hook(std::move(hook)), t(threads) {
        t.m_init_bufsize = 4096;
        t.m_max_bufsize = 4096;
        t.m_upcall = [this](veksession* s, int na) {
            rec.record(s, na);
            if (m_hook) m_hook(s, na);
        };
        t.m_pool.run();
    }

    veksession* connect(uint16_t port, uint32_t timeout = 5) {
        return t.async_connect("bs", "/t", "127.0.0.1", port, 17, nullptr, false, false, nullptr,
                               nullptr, nullptr, timeout);
    }
    // Waits for the n-th upcall of code on s.
    bool wait(veksession* s, int code, size_t n = 1) {
        return kvtesting::wait_until([&] { return rec.count(s, code) >= n; });
    }
    veksession* connected(uint16_t port) {
        veksession* s = connect(port);
        if (!s || !wait(s, 0) || s->errcode() != 0) return nullptr;
        return s;
    }

    kvtesting::upcall_recorder rec;  // outlives the transport's threads
    std::function<void(veksession*, int)> m_hook;
    vekcppnet::vekntptcp t;
};

inline std::vector<unsigned char> pattern(size_t n, uint64_t from = 0) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = kvtesting::pattern_byte(from + i);
    return v;
}

inline bool flags_clear(veksession* s) {
    for (auto& f : s->async_flags)
        if (f.load() != 0) return false;
    return true;
}

inline tcp::endpoint loopback(uint16_t port) {
    return tcp::endpoint(boost::asio::ip::address_v4::loopback(), port);
}

inline uint16_t port_of(vekcppnet::vekntptcp& t, size_t i) {
    return t.m_acceptors[i]->local_endpoint().port();
}

}  // namespace kvnettest
