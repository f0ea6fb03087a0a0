#pragma once
// A lock between test processes on a fixed port. Tests that listen on a
// fixed port (the services' configured 61001) hold it while they run: with
// address and port reuse two listeners share the port, and the kernel would
// hand a test's connections to another test's listener.
#include <cstdint>

namespace kvtesting {

class port_lock {
public:
    // Blocks until no other holder of this port's lock is alive.
    explicit port_lock(uint16_t port);
    ~port_lock();
    port_lock(const port_lock&) = delete;
    port_lock& operator=(const port_lock&) = delete;
    bool locked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

}  // namespace kvtesting
