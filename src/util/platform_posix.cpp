// POSIX side of the platform layer.
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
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

// The CPUs a cgroup v2 quota allows the process, or 0 where none is set: the
// smallest "QUOTA PERIOD" in cpu.max of its cgroup and every cgroup above
// it, rounded up. A cgroup's limit holds for everything below it.
static int cgroup_cpu_limit()
{
    FILE *file = fopen("/proc/self/cgroup", "re");
    if (file == nullptr)
        return 0;
    char line[4096];
    std::string path;
    while (fgets(line, sizeof line, file) != nullptr) {
        if (strncmp(line, "0::", 3) == 0) {
            path = line + 3;
            while (!path.empty() && (path.back() == '\n' || path.back() == '/'))
                path.pop_back();
        }
    }
    fclose(file);
    int limit = 0;
    for (;;) {
        std::string name = "/sys/fs/cgroup" + path + "/cpu.max";
        FILE *max = fopen(name.c_str(), "re");
        if (max != nullptr) {
            long long quota = 0, period = 0;
            char word[32];
            if (fscanf(max, "%31s %lld", word, &period) == 2 && strcmp(word, "max") != 0 &&
                period > 0) {
                quota = atoll(word);
                int cpus = quota > 0 ? static_cast<int>((quota + period - 1) / period) : 1;
                if (limit == 0 || cpus < limit)
                    limit = cpus;
            }
            fclose(max);
        }
        if (path.empty())
            return limit;
        path.erase(path.rfind('/'));
    }
}

int platform_cpu_count()
{
    int cpus = 1;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = CPU_COUNT(&set);
    int limit = cgroup_cpu_limit();
    if (limit > 0 && limit < cpus)
        cpus = limit;
    return cpus > 0 ? cpus : 1;
}

// A pipe whose reading end a waiting read polls beside its descriptor.
struct platform_waker {
    int read_end, write_end;
};

platform_waker *platform_waker_open()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
    platform_waker *waker = static_cast<platform_waker *>(malloc(sizeof(platform_waker)));
    if (waker == nullptr) {
        close(ends[0]);
        close(ends[1]);
        return nullptr;
    }
    waker->read_end = ends[0];
    waker->write_end = ends[1];
    return waker;
}

void platform_waker_wake(platform_waker *waker)
{
    char byte = 1;
    while (write(waker->write_end, &byte, 1) < 0 && errno == EINTR) {
    }
}

void platform_waker_close(platform_waker *waker)
{
    if (waker == nullptr)
        return;
    close(waker->read_end);
    close(waker->write_end);
    free(waker);
}

bool platform_read_can_be_woken(int)
{
    return true;
}

long platform_read_some(int descriptor, void *buffer, size_t size, platform_waker *waker)
{
    for (;;) {
        if (waker == nullptr) {
            ssize_t got = read(descriptor, buffer, size);
            if (got >= 0)
                return static_cast<long>(got);
            if (errno != EINTR)
                return platform_read_failed;
            continue;
        }
        // A regular file is always ready; a pipe, a FIFO or a terminal may
        // keep the reader waiting, and then only the waker ends the wait.
        pollfd waits[2] = {{descriptor, POLLIN, 0}, {waker->read_end, POLLIN, 0}};
        int ready = poll(waits, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return platform_read_failed;
        }
        if (waits[1].revents != 0)
            return platform_read_woken;
        ssize_t got = read(descriptor, buffer, size);
        if (got >= 0)
            return static_cast<long>(got);
        if (errno != EINTR && errno != EAGAIN)
            return platform_read_failed;
    }
}

void *platform_allocate_large(size_t size)
{
    // Linux gives large pages to 2 MiB-aligned ranges that ask for them.
    constexpr size_t large_page = 2 << 20;
    void *memory = nullptr;
    if (posix_memalign(&memory, large_page, (size + large_page - 1) / large_page * large_page) != 0)
        return nullptr;
#ifdef MADV_HUGEPAGE
    (void)madvise(memory, size, MADV_HUGEPAGE);
#endif
    return memory;
}

void platform_free_large(void *memory)
{
    free(memory);
}
