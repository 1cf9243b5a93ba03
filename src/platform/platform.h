// The few operating-system services the tool needs, behind one small interface
// so that the walk and the reader stay free of platform conditionals.
#pragma once

#include <cstddef>
#include <cstdio>

#ifdef _WIN32
// Windows hands the entry wide-character arguments; "%S" prints them.
typedef wchar_t path_char;
#define PATH_FORMAT "%S"
#else
// Narrow arguments are printed unchanged.
typedef char path_char;
#define PATH_FORMAT "%s"
#endif

// Opens path for reading only, untranslated, with a hint that it will be read
// once from start to end. Never creates or truncates a file; a directory is
// refused. Returns 0 and stores the descriptor in *descriptor, or returns the
// error number of the failure and leaves *descriptor as it was.
int platform_open_read(const path_char *path, int *descriptor);

// A buffered stream on descriptor, or null with errno set.
FILE *platform_stream_open(int descriptor, const char *mode);

// Writes the text for error_number into buffer (size bytes, at least 1),
// zero-terminated and cut to fit; "unknown error" when the system has none.
void platform_error_text(int error_number, char *buffer, size_t size);

// The number of CPUs this process may run on: those of its affinity mask,
// fewer where a CPU quota allows less (Linux cgroups: v2's cpu.max, v1's
// cpu.cfs_quota_us). At least 1.
int platform_cpu_count();

// The bytes left to read in a regular file from descriptor's position, or -1
// when that is not known (a pipe, a terminal, a device).
long long platform_bytes_left(int descriptor);

// Lets one thread end another's wait in platform_read_some.
struct platform_waker;

// A waker, or null when none can be made.
platform_waker *platform_waker_open();
void platform_waker_wake(platform_waker *waker);
void platform_waker_close(platform_waker *waker);

// True when a wait in platform_read_some on descriptor ends as soon as the
// waker is woken; where it is false, a read may wait for its input.
bool platform_read_can_be_woken(int descriptor);

// Reads up to size bytes from descriptor (untranslated): returns the count
// read (at least 1), 0 at the end of the input, platform_read_failed on a
// read error (errno tells why), or platform_read_woken when waker (which may
// be null: then nothing ends the wait but input) was woken while it waited.
constexpr long platform_read_failed = -1;
constexpr long platform_read_woken = -2;
long platform_read_some(int descriptor, void *buffer, size_t size, platform_waker *waker);

// size bytes for buffers of megabytes that are written and read over and
// over: in large pages when large_pages is set and the system has them,
// else in small pages even where the system would give large ones; null
// when memory cannot be had. Freed with platform_free_large.
void *platform_allocate_large(size_t size, bool large_pages);
void platform_free_large(void *memory);
