/*
 * Scoped test fixtures: each constructor changes process state (a temporary folder, an environment
 * variable, the open-files limit and descriptor table) and its destructor puts it back. Free
 * helpers read and write whole files and count open descriptors.
 */
#include "testing/kvtesting.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace kvtesting {

temp_dir::temp_dir() {
    // unique_path replaces each % with a random hex digit, so tests running at once get distinct
    // folders.
    auto base = boost::filesystem::temp_directory_path() / "kvtest-%%%%-%%%%-%%%%";
    auto p = boost::filesystem::unique_path(base);
    boost::filesystem::create_directories(p);
    m_path = p.string();
}

temp_dir::~temp_dir() {
    boost::system::error_code ec;
    // The error_code overload does not throw, so a failed removal cannot escape the destructor.
    boost::filesystem::remove_all(m_path, ec);
}

std::string temp_dir::file(const std::string& name) const { return m_path + "/" + name; }

env_var::env_var(const char* name, const char* value) : m_name(name) {
    // The old value is copied before setenv, which may replace the storage getenv pointed to.
    const char* old = ::getenv(name);
    m_had = old != nullptr;
    if (old) m_old = old;
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

env_var::~env_var() {
    if (m_had)
        ::setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_all(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

descriptors_used_up::descriptors_used_up() {
    getrlimit(RLIMIT_NOFILE, &m_old);
    int highest = 0;
    // Finds the highest descriptor number; "." and ".." read as 0 through atoi.
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
        closedir(d);
    }
    rlimit low = m_old;
    // Example: a highest descriptor of 12 gives a soft limit of 20, so only slots up to 19 can be
    // filled; never raised above the old soft limit.
    low.rlim_cur = std::min<rlim_t>(m_old.rlim_cur, static_cast<rlim_t>(highest) + 8);
    setrlimit(RLIMIT_NOFILE, &low);
    // Opens until open fails (EMFILE once full), which fills every free slot below the limit.
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            m_errno = errno;
            break;
        }
        m_fds.push_back(fd);
    }
}

descriptors_used_up::~descriptors_used_up() {
    for (int fd : m_fds) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &m_old);
}

size_t open_descriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    // Example: descriptors 0, 1 and 2 plus the directory's own 3 are listed as four entries, and 3
    // is returned.
    return n > 0 ? n - 1 : 0;  // less the directory's own
}

}  // namespace kvtesting
