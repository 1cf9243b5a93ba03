// Windows side of the platform layer, in the C runtime's own terms.
#include "platform.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <windows.h>

int platform_open_read(const path_char *path, int *descriptor)
{
    // Binary: the file's bytes untranslated (no CR LF folding, no 0x1A end).
    // The runtime's open already refuses a directory, with EACCES.
    int fd = -1;
    int error_number =
        _wsopen_s(&fd, path, _O_RDONLY | _O_BINARY | _O_SEQUENTIAL, _SH_DENYNO, 0);
    if (error_number == 0)
        *descriptor = fd;
    return error_number;
}

FILE *platform_stream_open(int descriptor, const char *mode)
{
    return _fdopen(descriptor, mode);
}

void platform_error_text(int error_number, char *buffer, size_t size)
{
    if (strerror_s(buffer, size, error_number) != 0)
        strncpy_s(buffer, size, "unknown error", _TRUNCATE);
}

long long platform_bytes_left(int descriptor)
{
    struct _stat64 st;
    if (_fstat64(descriptor, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG)
        return -1;
    long long at = _lseeki64(descriptor, 0, SEEK_CUR);
    if (at < 0)
        return -1;
    return at < st.st_size ? st.st_size - at : 0;
}

int platform_cpu_count()
{
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
        return 1;
    int cpus = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1)
        cpus++;
    return cpus > 0 ? cpus : 1;
}

// Reads of a disk file end by themselves; they are the only ones made from
// another thread (see platform_read_can_be_woken), so the waker has nothing
// to wake.
struct platform_waker {
    int unused;
};

platform_waker *platform_waker_open()
{
    static platform_waker waker;
    return &waker;
}

void platform_waker_wake(platform_waker *)
{
}

void platform_waker_close(platform_waker *)
{
}

bool platform_read_can_be_woken(int descriptor)
{
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
}

long platform_read_some(int descriptor, void *buffer, size_t size, platform_waker *)
{
    unsigned int count = size < static_cast<size_t>(INT_MAX) ? static_cast<unsigned int>(size)
                                                             : static_cast<unsigned int>(INT_MAX);
    int got = _read(descriptor, buffer, count);
    return got < 0 ? platform_read_failed : got;
}

void *platform_allocate_large(size_t size, bool)
{
    return malloc(size);
}

void platform_free_large(void *memory)
{
    free(memory);
}
