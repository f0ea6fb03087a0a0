#pragma once
// The small Win32 subset that the base library and the framework call,
// written for POSIX. Names stay the Windows ones so the callers read like
// their description; only the meaning the callers rely on is kept.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvwin {

using DWORD = uint32_t;
using UINT = uint32_t;
using BOOL = int;
using HMODULE = void*;
using FARPROC = void*;
using LPVOID = void*;

// Thread and process ids: gettid() and getpid().
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// The calling thread's last error: errno. Texts come from the C locale so they
// do not change with the user's locale.
DWORD GetLastError();
void SetLastError(DWORD err);
// Text for an error number (C locale), or "unknown".
std::string error_text(int err);

// Sleeping, in milliseconds.
void Sleep(DWORD ms);

// The running executable's path (/proc/self/exe). hmodule must be null.
// Returns the number of characters copied (0 on failure), like Windows.
DWORD GetModuleFileNameA(HMODULE hmodule, char* buf, DWORD size);

// Dynamic libraries: dlopen/dlsym/dlclose. LoadLibraryA binds every symbol
// at load (RTLD_NOW) and loads exactly the path it is given. On failure the
// last error is ELIBACC and the thread keeps dlerror()'s text for
// last_error_text(); a null path, handle or name gives EINVAL.
HMODULE LoadLibraryA(const char* path);
FARPROC GetProcAddress(HMODULE h, const char* name);
BOOL FreeLibrary(HMODULE h);

// The text of the thread's last failure of a call of this layer: the dlerror()
// text after a failed library call, else error_text(GetLastError()).
std::string last_error_text();

// File version blocks (see kvversion.h), read from the ELF section
// ".kvversion". The data is the block followed by its VS_FIXEDFILEINFO; the
// only sub-block is the root "\\". Last errors of a failure: the open's errno
// (ENOENT, EACCES, ...), EISDIR for a folder, ENOEXEC for a file that is not a
// well-formed 64-bit little-endian ELF file, ENODATA for one without a valid
// block, ERANGE for a buffer shorter than the size, EINVAL for bad arguments;
// VerQueryValueA gives ENOENT for any other sub-block.
struct VS_FIXEDFILEINFO {
    DWORD dwSignature;        // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;    // major << 16 | minor
    DWORD dwFileVersionLS;    // build << 16 | revision
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
};
DWORD GetFileVersionInfoSizeA(const char* path, DWORD* handle);
BOOL GetFileVersionInfoA(const char* path, DWORD handle, DWORD len, void* data);
BOOL VerQueryValueA(const void* block, const char* sub_block, void** buffer, UINT* len);

}  // namespace kvwin
