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
