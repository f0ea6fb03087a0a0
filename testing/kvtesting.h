#pragma once
// Fixtures shared by all tests.
#include <string>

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

}  // namespace kvtesting
