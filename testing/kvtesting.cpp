#include "testing/kvtesting.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>

namespace kvtesting {

temp_dir::temp_dir() {
    auto base = boost::filesystem::temp_directory_path() / "kvtest-%%%%-%%%%-%%%%";
    auto p = boost::filesystem::unique_path(base);
    boost::filesystem::create_directories(p);
    m_path = p.string();
}

temp_dir::~temp_dir() {
    boost::system::error_code ec;
    boost::filesystem::remove_all(m_path, ec);
}

std::string temp_dir::file(const std::string& name) const { return m_path + "/" + name; }

env_var::env_var(const char* name, const char* value) : m_name(name) {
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

}  // namespace kvtesting
