// POSIX side of the platform layer.
#include "platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int platform_open_read(const path_char *path, int *descriptor)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // open(2) accepts a directory and every read then fails; refuse it here,
    // where the failure can be reported against the path.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        return EISDIR;
    }
    // Pipes and terminals do not take the hint; that is harmless.
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    *descriptor = fd;
    return 0;
}

FILE *platform_stream_open(int descriptor, const char *mode)
{
    return fdopen(descriptor, mode);
}

// strerror_r comes in two shapes: the XSI one returns an int, the GNU one a
// pointer to the text (which may not be the buffer). Overloads take either.
[[maybe_unused]] static int error_text_result(int result, char *, size_t)
{
    return result;
}

[[maybe_unused]] static int error_text_result(const char *text, char *buffer, size_t size)
{
    if (text == nullptr)
        return -1;
    if (text != buffer) {
        std::strncpy(buffer, text, size - 1);
        buffer[size - 1] = '\0';
    }
    return 0;
}

void platform_error_text(int error_number, char *buffer, size_t size)
{
    buffer[0] = '\0';
    if (error_text_result(strerror_r(error_number, buffer, size), buffer, size) != 0) {
        std::strncpy(buffer, "unknown error", size - 1);
        buffer[size - 1] = '\0';
    }
}
