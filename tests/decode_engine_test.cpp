// The tool on files and inputs that reach the decode engine's corners: member
// headers longer than the input a speculative task may read ahead, members
// inside a member's data that make many wrong guesses, input that trickles in
// from a pipe, and the number of threads a run starts for the CPUs it may use.
#include "gzip_reader.h"
#include "raw_builder.h"
#include "test_support.h"
#include "tool_variants.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::string exe;

class tool_test : public testing::TestWithParam<tool_variant> {
  protected:
    void SetUp() override { exe = GetParam().path; }
};
using DecodeEngine = tool_test;

constexpr unsigned time_limit_seconds = 120;

void expect_keys(const run_result &result, const std::string &keys)
{
    EXPECT_FALSE(result.timed_out) << "no end within " << time_limit_seconds << " s";
    EXPECT_EQ(result.out.size(), keys.size());
    EXPECT_TRUE(result.out == keys);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

run_result run_tool(const std::string &path)
{
    run_options options;
    options.time_limit_seconds = time_limit_seconds;
    return run_program(exe, {exe, path}, options);
}

// Under a wrapper (a memory checker) the tool runs tens of times slower: the
// files of many MiB are left to the plain runs.
bool too_large_for_a_wrapper(const std::string &file)
{
    return !test_wrapper().empty() && file.size() > (4u << 20);
}

// Records in members of about member_bytes each; the members at the indexes
// in long_headers get a header of header_bytes: a file name, a comment and an
// extra field in turn.
std::string members_with_long_headers(const std::string &records, size_t member_bytes,
                                      const std::vector<size_t> &long_headers, size_t header_bytes)
{
    std::string file;
    size_t index = 0;
    for (size_t at = 0; at < records.size(); at += member_bytes, index++) {
        gzip_header_options options;
        for (size_t i = 0; i < long_headers.size(); i++) {
            if (long_headers[i] != index)
                continue;
            if (i % 3 == 0)
                options.name = std::string(header_bytes, 'n');
            else if (i % 3 == 1)
                options.comment = std::string(header_bytes, 'c');
            else
                options.extra = std::string(header_bytes < 65535 ? header_bytes : 65535, 'x');
        }
        file += gzip_member(records.substr(at, member_bytes), options);
    }
    return file;
}

// Headers longer than the input a speculative task may have in view (64 KiB
// and a little with the default sizes, 1 KiB with tiny blocks), and longer
// than the whole window of input (2 MiB and 2 KiB): a task that meets one
// after a member it decoded starts over from its guess, once more input has
// come, and must not keep what it had decoded before. (The member before
// must fill a piece, and not all the pieces a task may hold: 256 KiB to 1
// MiB with the default sizes, 512 bytes to 2 KiB with tiny blocks.)
TEST_P(DecodeEngine, HeadersLongerThanTheLookAhead)
{
    temp_dir dir;
    std::string keys;
    std::string records = realistic_records(31, 3000, &keys);
    struct {
        const char *name;
        size_t member_bytes;
        std::vector<size_t> long_headers;
        size_t header_bytes;
    } cases[] = {
        {"first_member", 40000, {0}, 200000},
        {"between_members", 40000, {6, 7, 20}, 100000},
        {"last_member", 40000, {48}, 300000},
        {"past_a_tiny_window", 1500, {3, 9, 10, 40, 41, 42, 200}, 5000},
        {"past_the_default_window", 600000, {1, 3}, 3 << 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = members_with_long_headers(records, c.member_bytes, c.long_headers,
                                                     c.header_bytes);
        if (too_large_for_a_wrapper(file))
            continue;
        expect_keys(run_tool(dir.write("records.raw.gz", file)), keys);
    }
}

// Records whose bodies hold whole gzip members, in one stored member: every
// one of them is a member start that a guess finds and a speculative task
// decodes, and a wrong guess once the chain passes it. Each wrong guess must
// give back what it took, or the run runs dry and hangs.
std::string records_holding_members(size_t count, size_t body_bytes, size_t inner_bytes,
                                    std::string *keys)
{
    std::string records;
    std::string inner_content(inner_bytes, '\0');
    for (size_t i = 0; i < inner_content.size(); i++)
        inner_content[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    for (size_t i = 0; i < count; i++) {
        std::string body = gzip_member(inner_content + std::to_string(i));
        body.resize(body_bytes > body.size() ? body_bytes : body.size(), 'p');
        records += raw_record(body, 12, static_cast<uint32_t>(i % 3));
        *keys += body.substr(0, 12) + "\n";
    }
    return gzip_member(records, {}, 0);
}

TEST_P(DecodeEngine, ManyWrongGuesses)
{
    temp_dir dir;
    struct {
        const char *name;
        size_t count, body_bytes, inner_bytes;
    } cases[] = {
        // Guesses a little over a tiny-block run's furthest spacing apart.
        {"small", 120, 1500, 3000},
        // A guess every MiB and a little, the default furthest spacing; each
        // inner member decodes to a task's fill of pieces.
        {"default_sizes", 40, (1 << 20) + 4096, 1 << 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string keys;
        std::string file = records_holding_members(c.count, c.body_bytes, c.inner_bytes, &keys);
        if (too_large_for_a_wrapper(file))
            continue;
        expect_keys(run_tool(dir.write("nested.raw.gz", file)), keys);
    }
}

// Members of bytes that do not compress, stored as they are: a task's share
// of decoded pieces takes as much input, with tiny blocks the whole window,
// and when such a task is confirmed the input its guess held must go back,
// or the input thread and the task wait for each other.
TEST_P(DecodeEngine, MembersThatDoNotCompress)
{
    temp_dir dir;
    std::string keys, records;
    for (uint32_t i = 0; i < 400; i++) {
        std::string body(500 + i * 37 % 3000, '\0');
        uint32_t x = i * 2654435761u + 1;
        for (char &byte : body) {
            x = x * 1103515245u + 12345u;
            byte = static_cast<char>(x >> 16);
        }
        records += raw_record(body, 16);
        keys += body.substr(0, 16) + "\n";
    }
    std::vector<size_t> cuts;
    for (size_t at = 1000; at < records.size(); at += 1000 + at % 7777)
        cuts.push_back(at);
    expect_keys(run_tool(dir.write("noise.raw.gz", gzip_members(records, cuts))), keys);
}

// Input that comes a few hundred bytes at a time, with pauses: every read of
// the file gets a little, and blocks of input are filled from many reads.
TEST_P(DecodeEngine, InputThatTrickles)
{
    temp_dir dir;
    std::string keys;
    std::string records = realistic_records(33, 600, &keys);
    std::vector<size_t> cuts;
    for (size_t at = 9000; at < records.size(); at += 9000)
        cuts.push_back(at);
    const std::string files[] = {gzip_member(records), gzip_members(records, cuts)};
    std::string fifo = dir.path + "/records.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &file : files) {
        std::thread writer([&] {
            int fd = open(fifo.c_str(), O_WRONLY);
            for (size_t done = 0; fd >= 0 && done < file.size();) {
                size_t piece = file.size() - done < 300 ? file.size() - done : 300;
                ssize_t n = write(fd, file.data() + done, piece);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
                usleep(200);
            }
            close(fd);
        });
        run_result from_fifo = run_tool(fifo);
        writer.join();
        expect_keys(from_fifo, keys);

        run_options options;
        options.time_limit_seconds = time_limit_seconds;
        options.stdin_from_pipe = true;
        options.stdin_bytes = file;
        options.stdin_piece = 300;
        options.stdin_pause_microseconds = 200;
        expect_keys(run_program(exe, {exe, "/dev/stdin"}, options), keys);
    }
}

INSTANTIATE_TEST_SUITE_P(Rawkeys, DecodeEngine, testing::ValuesIn(tool_variants()),
                         tool_variant_name);

// --- the number of threads ---

// The threads of the tool run on a file whose keys fill a pipe, counted
// while it waits on that pipe, nobody reading it yet.
int threads_while_blocked(run_options options, const std::string &path)
{
    int threads = -1;
    options.time_limit_seconds = time_limit_seconds;
    options.when_output_blocked = [&threads](int pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Threads:", 0) == 0)
                threads = std::stoi(line.substr(8));
        }
    };
    run_result result = run_program(RAWKEYS_EXE, {RAWKEYS_EXE, path}, options);
    EXPECT_EQ(result.status, 0);
    return threads;
}

// A member large enough that the tool starts threads on it when it may.
std::string large_member(const temp_dir &dir)
{
    std::string member;
    for (size_t count = 6000;; count *= 2) {
        member = gzip_member(realistic_records(34, count));
        if (member.size() >= static_cast<size_t>(gzip_reader_least_threaded_input))
            return dir.write("large.raw.gz", member);
    }
}

bool may_use_cpus(int first, int second)
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_ISSET(first, &set) &&
           CPU_ISSET(second, &set);
}

// One CPU in the affinity mask: the one-thread reader and no other thread;
// two: threads to decode on.
TEST(DecodeEngineThreads, FollowTheAffinityMask)
{
    if (built_with_thread_sanitizer() || !test_wrapper().empty())
        GTEST_SKIP() << "a wrapper or sanitizer runs threads of its own";
    temp_dir dir;
    std::string path = large_member(dir);
    run_options one_cpu;
    one_cpu.cpus = {0};
    EXPECT_EQ(threads_while_blocked(one_cpu, path), 1);
    if (!may_use_cpus(0, 1))
        GTEST_SKIP() << "this process may not use CPUs 0 and 1";
    run_options two_cpus;
    two_cpus.cpus = {0, 1};
    EXPECT_GT(threads_while_blocked(two_cpus, path), 1);
}

// Input too small to gain from threads is read on one thread, whatever the
// CPUs: a file below the line (though larger than the first block the reader
// takes), and a pipe whose input ends within that first block. Both hold
// keys enough to fill the output pipe.
TEST(DecodeEngineThreads, SmallInputRunsOneThread)
{
    if (built_with_thread_sanitizer() || !test_wrapper().empty())
        GTEST_SKIP() << "a wrapper or sanitizer runs threads of its own";
    if (!may_use_cpus(0, 1))
        GTEST_SKIP() << "this process may not use CPUs 0 and 1";
    temp_dir dir;
    run_options two_cpus;
    two_cpus.cpus = {0, 1};
    std::string below_the_line = gzip_member(realistic_records(35, 4000));
    ASSERT_GT(below_the_line.size(), gzip_reader_buffer_size);
    ASSERT_LT(below_the_line.size(), static_cast<size_t>(gzip_reader_least_threaded_input));
    EXPECT_EQ(threads_while_blocked(two_cpus, dir.write("small.raw.gz", below_the_line)), 1);

    std::string records;
    for (int i = 0; i < 4000; i++)
        records += raw_record(std::string(300, static_cast<char>('a' + i % 26)), 200);
    run_options from_pipe = two_cpus;
    from_pipe.stdin_from_pipe = true;
    from_pipe.stdin_bytes = gzip_member(records);
    ASSERT_LT(from_pipe.stdin_bytes.size(), gzip_reader_buffer_size);
    EXPECT_EQ(threads_while_blocked(from_pipe, "/dev/stdin"), 1);
}

// A cgroup that the test makes and removes, with a CPU quota of one CPU:
// cgroup v2's cpu.max where the system has it, else v1's cpu controller.
struct quota_cgroup {
    std::string folder;
    std::string procs;

    quota_cgroup()
    {
        std::string name = "rawkeys-test-" + std::to_string(getpid());
        // v1's cpu controller: a "cgroup" mount whose options name it.
        std::ifstream mounts("/proc/self/mountinfo");
        std::string line, v1_mount;
        while (std::getline(mounts, line)) {
            std::istringstream fields(line);
            std::vector<std::string> words;
            for (std::string word; fields >> word;)
                words.push_back(word);
            for (size_t i = 0; i + 3 < words.size(); i++) {
                if (words[i] == "-" && words[i + 1] == "cgroup" &&
                    ("," + words[i + 3] + ",").find(",cpu,") != std::string::npos)
                    v1_mount = words[4];
            }
        }
        if (try_make("/sys/fs/cgroup/" + name, "cpu.max", "100000 100000\n"))
            return;
        if (!v1_mount.empty() && try_make(v1_mount + "/" + name, "cpu.cfs_quota_us", "100000\n"))
            return;
        folder.clear();
    }
    ~quota_cgroup()
    {
        if (!folder.empty())
            rmdir(folder.c_str());
    }

    bool try_make(const std::string &path, const char *file, const char *quota)
    {
        if (mkdir(path.c_str(), 0755) != 0)
            return false;
        folder = path;
        // In a cgroup file system the control files come with the folder;
        // anywhere else (a tmpfs where v1 is mounted) there are none.
        FILE *limit = fopen((path + "/" + file).c_str(), "r+");
        bool written = limit != nullptr && fputs(quota, limit) >= 0;
        if (limit == nullptr || fclose(limit) != 0 || !written) {
            rmdir(path.c_str());
            folder.clear();
            return false;
        }
        procs = path + "/cgroup.procs";
        return true;
    }
};

TEST(DecodeEngineThreads, FollowACgroupQuota)
{
    if (built_with_thread_sanitizer() || !test_wrapper().empty())
        GTEST_SKIP() << "a wrapper or sanitizer runs threads of its own";
    if (!may_use_cpus(0, 1))
        GTEST_SKIP() << "this process may not use CPUs 0 and 1";
    quota_cgroup cgroup;
    if (cgroup.folder.empty())
        GTEST_SKIP() << "no cgroup with a CPU quota can be made here (needs root and cgroups)";
    temp_dir dir;
    run_options options;
    options.cpus = {0, 1};
    options.cgroup_procs = cgroup.procs;
    EXPECT_EQ(threads_while_blocked(options, large_member(dir)), 1);
}

} // namespace
