#pragma once
// Handles of the two kernel objects the desktop client's start-up and crash
// handling open, written for POSIX: a file created for writing, and the named
// marker of a running client.
//
// A handle stands for a file descriptor. It is never null and never
// INVALID_HANDLE_VALUE, so the failure values keep their Windows meaning:
// CreateFileA fails with INVALID_HANDLE_VALUE, CreateMutexA with null.
// Descriptors are opened close-on-exec, so a program the client starts does
// not keep them.
#include <cstdint>
#include <string>

#include "platform/win/kvwin.h"

namespace kvwin {

using HANDLE = void*;
using LPCSTR = const char*;
using LPSECURITY_ATTRIBUTES = void*;

const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// The last error after a named object or a file that existed already.
const DWORD ERROR_ALREADY_EXISTS = 183;

// CreateFileA's access, disposition and attribute values that are kept.
const DWORD GENERIC_WRITE = 0x40000000;
const DWORD CREATE_ALWAYS = 2;
const DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// Closes the descriptor behind a handle. The pseudo handle of
// GetCurrentProcess (which is INVALID_HANDLE_VALUE, as on Windows) closes
// nothing and succeeds. Null gives EINVAL. Async-signal-safe.
BOOL CloseHandle(HANDLE h);

// The descriptor behind a handle, -1 for null and INVALID_HANDLE_VALUE.
int handle_fd(HANDLE h);

// Creates the file name for writing (GENERIC_WRITE, CREATE_ALWAYS; sharing is
// not enforced on POSIX and is ignored). An existing regular file of that
// name that the effective user owns and that has no other link is emptied and
// kept, and the last error is ERROR_ALREADY_EXISTS, as on Windows; any other
// entry under the name (a symbolic or hard link planted there, a FIFO, a file
// of another user's) is removed and a new file made in its place, so what a
// link points to and another user's file are never written, let alone
// truncated. Where the entry cannot be removed (another user's in a sticky
// folder) the call fails (EPERM). A folder of that name is left alone and the
// call fails. A new
// file gets mode 0600 (less the umask): what is written through here, a crash
// dump, holds the process's memory. Security attributes and the template must
// be null, the flags FILE_ATTRIBUTE_NORMAL or 0; other values give EINVAL.
// Returns INVALID_HANDLE_VALUE on failure with the last error set.
// Async-signal-safe (open, fstat, ftruncate, unlink, close only).
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file);

// The named marker of a running program: an exclusive flock(2) on the file
// "<name>.lock" in the user's runtime folder (see user_runtime_folder). The
// first process to open a name holds the lock and gets a handle with the last
// error 0. Any later open of the name, from another process or the same one,
// gets a handle (to the file, without the lock) and the last error
// ERROR_ALREADY_EXISTS, for as long as the holder's handle is open. The lock
// goes when the holder closes its handle or ends in any way, even by
// SIGKILL: the kernel drops it with the last descriptor, so a crashed program
// never blocks the next one. The lock file itself stays (removing it could
// let two processes lock two different files of the same name).
//
// Only this marker meaning of a Windows mutex is kept: the handle cannot be
// waited on or released. name must be a plain file name (no '/', not "." or
// ".."); a null name, security attributes that are not null or an unusable
// runtime folder make the call fail with null and the last error set (EINVAL,
// or the folder's error). initial_owner is ignored.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initial_owner, LPCSTR name);

// The user's runtime folder: $XDG_RUNTIME_DIR when it names an absolute path
// that is a folder (not a link) of the user's own with no access for others;
// otherwise "/tmp/kv-runtime-<uid>", made with mode 0700 when missing and
// used only when it passes the same check. "" with the last error EPERM
// (someone else's or open to others), ENOTDIR (a link or no folder) or the
// error of making it when there is none.
std::string user_runtime_folder();
// The same with the environment value and the folder under which the
// fallback is made given (the test seam): xdg may be null or empty.
std::string user_runtime_folder(const char* xdg, const std::string& tmp_root);

}  // namespace kvwin
