#pragma once
// What the crash unit's sources share among themselves.
#include <cstddef>
#include <cstdint>

namespace kvwin {
namespace crash_detail {

// The calling thread's kernel id. Async-signal-safe.
uint32_t thread_id();

// Writes all of data to fd, going on after short writes and EINTR; false on
// any other failure. Async-signal-safe.
bool write_all(int fd, const void* data, size_t size);

// Makes the dump writer's reserved memory resident and notes what it needs
// from calls that are not async-signal-safe (the processor count). Called by
// SetUnhandledExceptionFilter.
void reserve_minidump_memory();

}  // namespace crash_detail
}  // namespace kvwin
