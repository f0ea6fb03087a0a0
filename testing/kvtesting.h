#pragma once
// Fixtures shared by all tests.
#include <string>
#include <vector>

#include <sys/resource.h>

namespace kvtesting {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object dies.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return m_path; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string m_path;
};

// Sets an environment variable (removes it for a null value) for the
// object's life, then puts back what was there.
class env_var {
public:
    env_var(const char* name, const char* value);
    ~env_var();
    env_var(const env_var&) = delete;
    env_var& operator=(const env_var&) = delete;

private:
    std::string m_name;
    bool m_had = false;
    std::string m_old;
};

// The whole content of a file ("" when it cannot be read).
std::string read_all(const std::string& path);
// Writes data to path, replacing it; false on failure.
bool write_all(const std::string& path, const std::string& data);

// While it lives the process can open no descriptor: its open-files limit
// is lowered to just above the highest descriptor in use and every free one
// below is taken; both are given back when it goes.
class descriptors_used_up {
public:
    descriptors_used_up();
    ~descriptors_used_up();
    descriptors_used_up(const descriptors_used_up&) = delete;
    descriptors_used_up& operator=(const descriptors_used_up&) = delete;
    // Why the last open failed: EMFILE once the table is full.
    int error() const { return m_errno; }

private:
    rlimit m_old{};
    std::vector<int> m_fds;
    int m_errno = 0;
};

// The descriptors this process has open now.
size_t open_descriptors();

}  // namespace kvtesting
