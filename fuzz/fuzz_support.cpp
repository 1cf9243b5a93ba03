// Helpers shared by the fuzz targets.
#include "fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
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
    if (as_pipe && bytes.size() <= 65536 && pipe(ends) == 0) {
        write_all(ends[1], bytes);
        close(ends[1]);
        return ends[0];
    }
    int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    write_all(fd, bytes);
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
    return fd;
}

// Runs the inflater over its input until it stops, appending what it gives
// to *content; stops early once content holds more than limit bytes.
static int inflate_until_stop(z_stream *z, std::string *content, size_t limit)
{
    int result = Z_OK;
    unsigned char out[65536];
    while (result == Z_OK && content->size() <= limit) {
        z->next_out = out;
        z->avail_out = sizeof out;
        result = inflate(z, Z_NO_FLUSH);
        content->append(reinterpret_cast<char *>(out), sizeof out - z->avail_out);
    }
    return result;
}

std::string inflate_raw_prefix(const std::string &deflated)
{
    std::string content;
    z_stream z{};
    FUZZ_CHECK(inflateInit2(&z, -15) == Z_OK);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(deflated.data()));
    z.avail_in = static_cast<uInt>(deflated.size());
    inflate_until_stop(&z, &content, SIZE_MAX);
    inflateEnd(&z);
    return content;
}

reference_result reference_gunzip(const std::string &bytes, std::string *content, size_t limit)
{
    content->clear();
    size_t at = 0;
    const unsigned char *data = reinterpret_cast<const unsigned char *>(bytes.data());
    do {
        z_stream z{};
        FUZZ_CHECK(inflateInit2(&z, 16 + 15) == Z_OK);
        FUZZ_CHECK(inflateValidate(&z, 0) == Z_OK);
        z.next_in = const_cast<unsigned char *>(data + at);
        z.avail_in = static_cast<uInt>(bytes.size() - at);
        int result = inflate_until_stop(&z, content, limit);
        if (content->size() > limit) {
            inflateEnd(&z);
            return reference_too_large;
        }
        at = bytes.size() - z.avail_in;
        inflateEnd(&z);
        if (result != Z_STREAM_END)
            return reference_damaged;
    } while (bytes.size() - at >= 2 && data[at] == 0x1F && data[at + 1] == 0x8B);
    return reference_well_formed;
}
