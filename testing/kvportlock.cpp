#include "testing/kvportlock.h"

#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kvtesting {

port_lock::port_lock(uint16_t port) {
    const std::string path = "/tmp/kelvadorin-tests-port-" + std::to_string(port) + ".lock";
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// Closing the file releases the lock, also when the process dies.
port_lock::~port_lock() {
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace kvtesting
