// Windows side of the platform layer, in the C runtime's own terms.
#include "platform.h"

#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <share.h>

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
