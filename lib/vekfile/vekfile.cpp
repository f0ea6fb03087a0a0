#include "vekfile/vekfile.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <sys/types.h>
#include <vector>

#include <boost/filesystem.hpp>

#include "vekdbglog/vekdbglog.h"
#include "vekstring/vekstring.h"

namespace vekcppbase {

static_assert(sizeof(off_t) == 8, "64-bit file offsets are needed for offsets beyond 4 GiB");

namespace {

// Text of a C runtime error number (C locale).
std::string _crt_text(int err) { return kvwin::error_text(err); }

// The first steps of read and write: a null buffer with a length is refused,
// then the file is opened in the given mode. Null after a logged failure.
FILE* _open(const char* func, const std::string& path, const void* buf, uint32_t len, const char* mode) {
    if (!buf && len != 0) {
        VEK_LOG(func, "invalid parameter[value is NULL and valuelen is '%u']", len);
        return nullptr;
    }
    FILE* f = std::fopen(path.c_str(), mode);
    if (!f) {
        int err = errno;
        VEK_LOG(func, "fopen_s '%s' failed <%d: %s>", path.c_str(), err, _crt_text(err).c_str());
    }
    return f;
}

// Closes the file on every path out.
struct file_closer {
    FILE* f;
    ~file_closer() {
        if (f) std::fclose(f);
    }
};

// Steps 1, 2 and 4 of both reads; seek positions the open file and logs its
// own failure.
template <typename Seek>
int _read(const std::string& path, void* buf, uint32_t len, Seek seek) {
    FILE* f = _open("vekcppbase::vekfile::read", path, buf, len, "rb");
    if (!f) return -1;
    file_closer closer{f};
    if (seek(f) != 0) return -1;
    // A read of length 0 reads no whole item, so it fails like a short read.
    // errno is cleared so that a read that merely hits the end quotes 0.
    errno = 0;
    if (len == 0 || std::fread(buf, len, 1, f) != 1) {
        int err = errno;
        VEK_LOG("vekcppbase::vekfile::read", "fread '%u' len value from '%s' failed <%d: %s>", len,
                path.c_str(), err, _crt_text(err).c_str());
        return -1;
    }
    return 0;
}

}  // namespace

int vekfile::version(const std::string& path, std::string& ver) {
    kvwin::DWORD handle = 0;
    kvwin::DWORD size = kvwin::GetFileVersionInfoSizeA(path.c_str(), &handle);
    if (size == 0) {
        int err = static_cast<int>(kvwin::GetLastError());
        VEK_LOG("vekcppbase::vekfile::version", "GetFileVersionInfoSize '%s' failed <%d: %s>", path.c_str(),
                err, kvwin::last_error_text().c_str());
        return -1;
    }
    std::unique_ptr<char[]> data(new (std::nothrow) char[size]());
    if (!data) {
        VEK_LOG("vekcppbase::vekfile::version", "new(nothrow) char '%u' failed", size);
        return -1;
    }
    if (!kvwin::GetFileVersionInfoA(path.c_str(), handle, size, data.get())) {
        int err = static_cast<int>(kvwin::GetLastError());
        VEK_LOG("vekcppbase::vekfile::version", "GetFileVersionInfo '%s' failed <%d: %s>", path.c_str(), err,
                kvwin::last_error_text().c_str());
        return -1;
    }
    void* info = nullptr;
    kvwin::UINT info_len = 0;
    if (!kvwin::VerQueryValueA(data.get(), "\\", &info, &info_len) || !info ||
        info_len < sizeof(kvwin::VS_FIXEDFILEINFO)) {
        int err = static_cast<int>(kvwin::GetLastError());
        VEK_LOG("vekcppbase::vekfile::version", "VerQueryValue '%s' failed <%d: %s>", path.c_str(), err,
                kvwin::last_error_text().c_str());
        return -1;
    }
    const auto* fixed = static_cast<const kvwin::VS_FIXEDFILEINFO*>(info);
    ver = vekstring::format("%u.%u.%u.%u", fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xffffu,
                            fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xffffu);
    return 0;
}

int vekfile::get_length(const std::string& path, uint64_t& len) {
    boost::system::error_code ec;
    boost::uintmax_t size = boost::filesystem::file_size(path, ec);
    if (ec) {
        // System errors are quoted in the C locale like every other errno text.
        std::string text = (ec.category() == boost::system::system_category() ||
                            ec.category() == boost::system::generic_category())
                               ? kvwin::error_text(ec.value())
                               : ec.message();
        VEK_LOG("vekcppbase::vekfile::get_length", "boost::filesystem::file_size '%s' failed <%d: %s>",
                path.c_str(), ec.value(), text.c_str());
        return -1;
    }
    len = static_cast<uint64_t>(size);
    return 0;
}

int vekfile::get_length(const std::string& path, uint32_t& len) {
    uint64_t full = 0;
    if (get_length(path, full) != 0) {
        VEK_LOG("vekcppbase::vekfile::get_length", "vekfile::get_length failed");
        return -1;
    }
    len = static_cast<uint32_t>(full);
    return 0;
}

bool vekfile::exists(const std::string& path) {
    // Not-found is a status, not an error; every other failure throws.
    return boost::filesystem::exists(boost::filesystem::status(path));
}

std::string vekfile::get_current_dir() {
    // Fixed by the first call that can read the working folder.
    static std::mutex lock;
    static std::string initial;
    std::lock_guard<std::mutex> g(lock);
    if (initial.empty()) {
        boost::system::error_code ec;
        boost::filesystem::path p = boost::filesystem::current_path(ec);
        if (!ec) initial = p.string();
    }
    // The root folder already ends in the separator.
    if (!initial.empty() && initial.back() == '/') return initial;
    return initial + "/";
}

std::string vekfile::get_module_file_name() {
    std::vector<char> buf(65535, '\0');
    if (kvwin::GetModuleFileNameA(nullptr, buf.data(), static_cast<kvwin::DWORD>(buf.size())) == 0) return "";
    return std::string(buf.data());
}

int vekfile::read(const std::string& path, void* buf, uint64_t offset, uint32_t len) {
    return _read(path, buf, len, [&](FILE* f) {
        // Offsets beyond the signed range end negative here and fail the seek.
        if (::fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) {
            int err = errno;
            VEK_LOG("vekcppbase::vekfile::read", " _fseeki64 '%llu' with file '%s' failed <%d: %s>",
                    static_cast<unsigned long long>(offset), path.c_str(), err, _crt_text(err).c_str());
            return -1;
        }
        return 0;
    });
}

int vekfile::read(const std::string& path, void* buf, uint32_t offset, uint32_t len) {
    return _read(path, buf, len, [&](FILE* f) {
        if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) {
            int err = errno;
            VEK_LOG("vekcppbase::vekfile::read", "fseek '%u' with file '%s' failed <%d: %s>", offset,
                    path.c_str(), err, _crt_text(err).c_str());
            return -1;
        }
        return 0;
    });
}

int vekfile::write(const std::string& path, const void* buf, uint32_t len) {
    FILE* f = _open("vekcppbase::vekfile::write", path, buf, len, "wb");
    if (!f) return -1;
    // The bytes are only in the file once the stream's buffer is flushed and
    // the file closed; a failure there (a full disk) is a failed write too.
    bool ok = true;
    int err = 0;
    if (len != 0) {
        ok = std::fwrite(buf, len, 1, f) == 1 && std::fflush(f) == 0;
        err = errno;
    }
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        VEK_LOG("vekcppbase::vekfile::write", "fwrite '%u' len value to '%s' failed <%d: %s>", len,
                path.c_str(), err, _crt_text(err).c_str());
        return -1;
    }
    return 0;
}

kvwin::HMODULE vekfile::load_lib(const std::string& path) {
    kvwin::HMODULE h = kvwin::LoadLibraryA(path.c_str());
    if (!h) {
        int err = static_cast<int>(kvwin::GetLastError());
        VEK_LOG("vekcppbase::vekfile::load_lib", "LoadLibrary file '%s' failed <%d: %s>", path.c_str(), err,
                kvwin::last_error_text().c_str());
    }
    return h;
}

void* vekfile::load_libapi(kvwin::HMODULE h, const std::string& name) {
    void* p = kvwin::GetProcAddress(h, name.c_str());
    if (!p) {
        int err = static_cast<int>(kvwin::GetLastError());
        VEK_LOG("vekcppbase::vekfile::load_libapi", "GetProcAddress '%s' failed <%d: %s>", name.c_str(), err,
                kvwin::last_error_text().c_str());
    }
    return p;
}

}  // namespace vekcppbase
