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

long long platform_bytes_left(int descriptor)
{
    struct stat st;
    if (fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    off_t at = lseek(descriptor, 0, SEEK_CUR);
    if (at < 0)
        return -1;
    return at < st.st_size ? static_cast<long long>(st.st_size - at) : 0;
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

// The CPUs a quota of quota microseconds every period allows, rounded up;
// 0 for no quota.
static int cpus_of_quota(long long quota, long long period)
{
    if (quota <= 0 || period <= 0)
        return 0;
    return static_cast<int>((quota + period - 1) / period);
}

// The smaller of two limits, where 0 is none.
static int tighter(int limit, int other)
{
    return limit == 0 || (other != 0 && other < limit) ? other : limit;
}

// The lowest limit that read_limit finds in the cgroup folder at
// root + path and every folder above it up to root: a cgroup's limit holds
// for everything below it.
static int limit_along(const std::string &root, std::string path,
                       int (*read_limit)(const std::string &folder))
{
    int limit = 0;
    for (;;) {
        limit = tighter(limit, read_limit(root + path));
        if (path.empty())
            return limit;
        path.erase(path.rfind('/'));
    }
}

// cgroup v2: "QUOTA PERIOD", or "max PERIOD" for none, in cpu.max.
static int v2_limit(const std::string &folder)
{
    FILE *file = fopen((folder + "/cpu.max").c_str(), "re");
    if (file == nullptr)
        return 0;
    char quota[32];
    long long period = 0;
    int limit = 0;
    if (fscanf(file, "%31s %lld", quota, &period) == 2 && strcmp(quota, "max") != 0)
        limit = atoll(quota) > 0 ? cpus_of_quota(atoll(quota), period) : 1;
    fclose(file);
    return limit;
}

static long long read_number(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "re");
    if (file == nullptr)
        return 0;
    long long value = 0;
    if (fscanf(file, "%lld", &value) != 1)
        value = 0;
    fclose(file);
    return value;
}

// cgroup v1's cpu controller: cpu.cfs_quota_us (-1 for none) over
// cpu.cfs_period_us.
static int v1_limit(const std::string &folder)
{
    return cpus_of_quota(read_number(folder + "/cpu.cfs_quota_us"),
                         read_number(folder + "/cpu.cfs_period_us"));
}

// Whether word stands in the comma-separated list.
static bool listed(const std::string &list, const char *word)
{
    size_t at = 0;
    for (;;) {
        size_t end = list.find(',', at);
        if (list.compare(at, end == std::string::npos ? std::string::npos : end - at, word) == 0)
            return true;
        if (end == std::string::npos)
            return false;
        at = end + 1;
    }
}

// Where cgroup v1's cpu controller is mounted, and which cgroup folder its
// root is: from /proc/self/mountinfo. False when it is not mounted.
static bool v1_cpu_mount(std::string *mount_point, std::string *mount_root)
{
    FILE *file = fopen("/proc/self/mountinfo", "re");
    if (file == nullptr)
        return false;
    char line[4096];
    bool found = false;
    while (!found && fgets(line, sizeof line, file) != nullptr) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS ... - TYPE SOURCE SUPER-OPTIONS
        char root[1024], point[1024], type[64], source[256], options[1024];
        const char *tail = strstr(line, " - ");
        if (tail == nullptr || sscanf(line, "%*s %*s %*s %1023s %1023s", root, point) != 2 ||
            sscanf(tail, " - %63s %255s %1023s", type, source, options) != 3)
            continue;
        if (strcmp(type, "cgroup") == 0 && listed(options, "cpu")) {
            *mount_point = point;
            *mount_root = strcmp(root, "/") == 0 ? "" : root;
            found = true;
        }
    }
    fclose(file);
    return found;
}

// The CPUs cgroup quotas allow the process, or 0 where none is set: the
// smallest, rounded up, along its cgroup's path in cgroup v2 and in v1's cpu
// controller, whichever the system has.
static int cgroup_cpu_limit()
{
    FILE *file = fopen("/proc/self/cgroup", "re");
    if (file == nullptr)
        return 0;
    char line[4096];
    std::string v2_path, v1_path;
    bool v1 = false;
    while (fgets(line, sizeof line, file) != nullptr) {
        // ID:CONTROLLERS:PATH; v2's line is "0::PATH".
        std::string entry = line;
        while (!entry.empty() && (entry.back() == '\n' || entry.back() == '/'))
            entry.pop_back();
        size_t first = entry.find(':'), second = entry.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        std::string controllers = entry.substr(first + 1, second - first - 1);
        if (entry.compare(0, 3, "0::") == 0) {
            v2_path = entry.substr(3);
        } else if (listed(controllers, "cpu")) {
            v1_path = entry.substr(second + 1);
            v1 = true;
        }
    }
    fclose(file);
    int limit = limit_along("/sys/fs/cgroup", v2_path, v2_limit);
    std::string mount_point, mount_root;
    if (v1 && v1_cpu_mount(&mount_point, &mount_root)) {
        // Inside a container the mount's root may be the container's own
        // cgroup: the path is then taken below it.
        if (!mount_root.empty() && v1_path.compare(0, mount_root.size(), mount_root) == 0)
            v1_path.erase(0, mount_root.size());
        limit = tighter(limit, limit_along(mount_point, v1_path, v1_limit));
    }
    return limit;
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

void *platform_allocate_large(size_t size, bool large_pages)
{
    // Linux gives large pages to 2 MiB-aligned ranges that ask for them, and
    // may give them to any range that can hold them unless it is told not to.
    // Only the large pages wholly within size ask for them: one partly
    // within would be cleared and counted whole, however little of it is
    // used (a chunk of the tool's records writes a little over 2 MiB).
    constexpr size_t large_page = 2 << 20;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t unit = large_pages ? large_page : page;
    size_t whole = (size + unit - 1) / unit * unit;
    void *memory = nullptr;
    if (posix_memalign(&memory, unit, whole) != 0)
        return nullptr;
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
    size_t large_part = large_pages ? size / large_page * large_page : 0;
    if (large_part > 0)
        (void)madvise(memory, large_part, MADV_HUGEPAGE);
    if (whole > large_part)
        (void)madvise(static_cast<char *>(memory) + large_part, whole - large_part, MADV_NOHUGEPAGE);
#endif
    return memory;
}

void platform_free_large(void *memory)
{
    free(memory);
}
