#pragma once
// File-system and module-library operations of the base library: the version
// of an executable, file length and existence, the initial working folder and
// the executable's path, whole-buffer reads at an offset and writes of binary
// files, loading a library and finding its entries. Every failure is logged
// once where it happens and reported by the result. Any thread may call.
#include <cstdint>
#include <string>

#include "platform/win/kvwin.h"

namespace vekcppbase {

class vekfile {
public:
    // "major.minor.build.revision" from the file's version block.
    static int version(const std::string& path, std::string& ver);

    static int get_length(const std::string& path, uint64_t& len);
    // The low 32 bits of the length: lengths of 4 GiB and more are cut.
    static int get_length(const std::string& path, uint32_t& len);

    // False only when the path is not found; other status errors are raised
    // as boost::filesystem::filesystem_error.
    static bool exists(const std::string& path);

    // The working folder at the first call (kept for the run) and one '/'.
    static std::string get_current_dir();
    // The running executable's full path ("" when it cannot be had).
    static std::string get_module_file_name();

    // 0 only when exactly len bytes from offset are in buf; so a read past the
    // end fails, and so does a read of length 0. buf may be partly filled on
    // failure.
    static int read(const std::string& path, void* buf, uint64_t offset, uint32_t len);
    static int read(const std::string& path, void* buf, uint32_t offset, uint32_t len);

    // Creates or truncates the file and writes len bytes (none for 0).
    static int write(const std::string& path, const void* buf, uint32_t len);

    // Loads exactly the given path (callers pass an absolute one).
    static kvwin::HMODULE load_lib(const std::string& path);
    static void* load_libapi(kvwin::HMODULE h, const std::string& name);
};

}  // namespace vekcppbase
