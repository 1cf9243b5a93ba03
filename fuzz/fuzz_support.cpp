// Helpers shared by the fuzz targets.
#include "fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Puts fuzz input behind a file descriptor and ends the process when a check or a set-up step
// fails. Whether AddressSanitizer is compiled in decides if the allocation limit is enforced.
#define FUZZ_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_ADDRESS_SANITIZER 1
#endif

#ifdef FUZZ_ADDRESS_SANITIZER
// Read by the sanitizer at start-up; the options given in ASAN_OPTIONS still
// apply on top. 64 here is fuzz_allocation_limit in MiB.
extern "C" const char *__asan_default_options()
{
    // Both options are needed: the second sets the limit, the first turns a refusal into null
    // instead of a crash.
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}
#endif

bool fuzz_allocation_limit_exact()
{
#ifdef FUZZ_ADDRESS_SANITIZER
    return true;
#else
    return false;
#endif
}

void fuzz_check_failed(const char *condition, const char *file, int line)
{
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    abort();
}

static void write_all(int fd, const std::string &bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
}

int fuzz_descriptor(const std::string &bytes, bool as_pipe)
{
    int ends[2];
    // Everything is written before anyone reads, so bytes beyond the pipe's capacity would block
    // forever; larger inputs, or a failed pipe call, use the memory file.
    if (as_pipe && bytes.size() <= 65536 && pipe(ends) == 0) {
        write_all(ends[1], bytes);
        close(ends[1]);
        return ends[0];
    }
    int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    write_all(fd, bytes);
    // Writing left the offset at the end, where a reader would see no data.
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
    return fd;
}
