// The tool on files and inputs that reach the decode engine's corners: member
// headers longer than the input a speculative task may read ahead, members
// inside a member's data that make many wrong guesses, input that trickles in
// from a pipe, and the number of threads a run starts for the CPUs it may use.
#include "chunk_members.h"
#include "gzip_reader.h"
#include "raw_builder.h"
#include "test_support.h"
#include "tool_variants.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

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


// --- one member in chunks, at the tool's own sizes ---

// The CPU sets a test runs the tool on, of those this process may use: 2
// (the reader decodes chunks while it waits), 4 (chunk threads) and all of
// them up to 16.
std::vector<std::vector<int>> cpu_sets()
{
    cpu_set_t set;
    std::vector<int> usable;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
            if (CPU_ISSET(cpu, &set))
                usable.push_back(cpu);
        }
    }
    std::vector<std::vector<int>> sets;
    for (size_t count : {size_t{2}, size_t{4}, std::min<size_t>(usable.size(), 16)}) {
        if (count <= usable.size() && (sets.empty() || sets.back().size() < count))
            sets.emplace_back(usable.begin(), usable.begin() + static_cast<long>(count));
    }
    return sets;
}

run_result run_on(const std::string &program, const std::string &path, const std::vector<int> &cpus)
{
    run_options options;
    options.time_limit_seconds = time_limit_seconds;
    options.cpus = cpus;
    return run_program(program, {program, path}, options);
}

struct chunked_member {
    std::string name;
    std::string file;
    std::string keys; // when the member is whole; else what one thread lists decides
};

// Members of every kind of block, each at least a dozen of the tool's
// chunks long (4.6 MB of input), whole, damaged deep inside and cut short.
std::vector<chunked_member> chunked_members()
{
    std::string keys;
    record_plan plan;
    plan.bytes = 28u << 20;
    plan.seed = 61;
    const std::string records = generate_records(plan, &keys);
    std::vector<chunked_member> members = {
        {"level_1", gzip_member(records, {}, 1), keys},
        {"level_6", gzip_member(records, {}, 6), keys},
        {"level_9", gzip_member(records, {}, 9), keys},
        {"huffman_only", gzip_member(records, {}, 6, Z_HUFFMAN_ONLY), keys},
        {"rle", gzip_member(records, {}, 6, Z_RLE), keys},
        {"fixed", gzip_member(records, {}, 6, Z_FIXED), keys},
        {"sync_flushes", gzip_member_in_blocks(records, 6, Z_DEFAULT_STRATEGY, 8, 40000, Z_SYNC_FLUSH), keys},
        {"full_flushes", gzip_member_in_blocks(records, 6, Z_DEFAULT_STRATEGY, 8, 70000, Z_FULL_FLUSH), keys},
    };
    // Deep inside: past the first dozen chunks of the level 1 member.
    const std::string long_one = members[0].file;
    std::string damaged = long_one;
    damaged.replace(long_one.size() * 9 / 10, 16, std::string(16, '\xFF'));
    members.push_back({"damaged_deep_inside", damaged, ""});
    members.push_back({"cut_deep_inside", long_one.substr(0, long_one.size() * 9 / 10), ""});
    std::string content, false_keys;
    members.push_back({"false_stored_starts",
                       false_stored_member({stored_shape::one_bit_late, stored_shape::padding_not_zero,
                                            stored_shape::one_bit_late_after_zlib,
                                            stored_shape::lengths_right_after_a_block},
                                           96, 7, &content, &false_keys),
                       false_keys});
    return members;
}

// The tool as it ships, with no tuning: on 2 CPUs the reader decodes
// chunks of 256 KiB while it waits, from 3 CPUs on chunk threads decode
// chunks of 384 KiB. Each run lists what the one-thread run lists.
TEST(DecodeEngineChunks, EveryKindOfMemberAtTheToolsOwnSizes)
{
    if (!test_wrapper().empty())
        GTEST_SKIP() << "members of many MiB are left to the runs without a wrapper";
    std::vector<std::vector<int>> sets = cpu_sets();
    if (sets.empty())
        GTEST_SKIP() << "this process may not use two CPUs";
    temp_dir dir;
    for (const chunked_member &member : chunked_members()) {
        SCOPED_TRACE(member.name);
        ASSERT_GE(member.file.size(), 12u * (384u << 10));
        std::string path = dir.write(member.name + ".raw.gz", member.file);
        run_result expected = run_on(RAWKEYS_ONE_THREAD_EXE, path, {});
        if (!member.keys.empty())
            expect_keys(expected, member.keys);
        else
            EXPECT_NE(expected.status, 0);
        for (const std::vector<int> &cpus : sets) {
            SCOPED_TRACE(std::to_string(cpus.size()) + " CPUs");
            run_result got = run_on(RAWKEYS_EXE, path, cpus);
            EXPECT_FALSE(got.timed_out);
            EXPECT_EQ(got.out.size(), expected.out.size());
            EXPECT_TRUE(got.out == expected.out);
            EXPECT_EQ(got.err, expected.err);
            EXPECT_EQ(got.status, expected.status);
        }
    }
}

// The most memory the README's Limits allow a run on this many CPUs, in
// KiB: the decoding threads' "about 20 MiB with two CPUs and 6 MiB for
// each further CPU up to 16", and on a member long enough for chunks "up to about
// 18 MiB more with two CPUs, 43 with three and 16 MiB for each further one
// up to 16", beside the 2 to 3 MiB of a run on one thread.
long limit_kb(size_t cpus)
{
    double engine = 20 + 6 * static_cast<double>(std::min<size_t>(cpus, 16) - 2);
    double chunks = cpus == 2 ? 18 : 43 + 16 * static_cast<double>(std::min<size_t>(cpus, 16) - 3);
    return static_cast<long>((3 + engine + chunks) * 1024);
}

// The resident set of this process, in KiB. A child's peak counts it too,
// from its fork up to its exec.
long own_rss_kb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return 0;
}

// Writes the member of data that compresses 1000 to 1, after enough
// realistic records that chunks have begun when the chain comes to it, and
// the member of the realistic records alone in stored blocks, into dir;
// their keys go to keys[0] and keys[1].
void write_memory_members(const temp_dir &dir, std::string keys[2])
{
    std::string unit_keys;
    record_plan plan;
    plan.seed = 71;
    plan.bytes = 20u << 20;
    std::string realistic = generate_records(plan, &keys[1]);
    plan.shape = record_shape::runs;
    plan.bytes = 8u << 20;
    std::string runs = generate_records(plan, &unit_keys);
    // 2 GB of them: a unit of 8 MiB deflated once, ending with a full
    // flush, again and again.
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_RLE);
    std::string unit(deflateBound(&z, runs.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(&runs[0]);
    z.avail_in = static_cast<uInt>(runs.size());
    z.next_out = reinterpret_cast<Bytef *>(&unit[0]);
    z.avail_out = static_cast<uInt>(unit.size());
    deflate(&z, Z_FULL_FLUSH);
    unit.resize(z.total_out);
    deflateEnd(&z);
    std::string deflated = deflate_raw_flushed(realistic);
    keys[0] = keys[1];
    for (int i = 0; i < 256; i++) {
        deflated += unit;
        keys[0] += unit_keys;
    }
    deflated += std::string("\x03\x00", 2); // an empty final fixed block
    dir.write("thousand_to_one.raw.gz", member_of(deflated));
    dir.write("stored.raw.gz", gzip_member(realistic, {}, 0));
}

// Members whose chunks would take the most memory: data that inflates
// 1000 to 1, where each chunk stops at its output bound, and stored
// blocks, which chunks give up on. Peak memory stays within the README's
// bound for the CPU count.
TEST(DecodeEngineChunks, PeakMemoryWithinTheLimits)
{
    if (!test_wrapper().empty() || built_with_address_sanitizer() || built_with_thread_sanitizer())
        GTEST_SKIP() << "a wrapper or sanitizer takes memory of its own";
    std::vector<std::vector<int>> sets = cpu_sets();
    if (sets.empty())
        GTEST_SKIP() << "this process may not use two CPUs";
    temp_dir dir;
    std::string keys[2];
    write_memory_members(dir, keys);
    malloc_trim(0);
    const char *names[2] = {"thousand_to_one", "stored"};
    for (int i = 0; i < 2; i++) {
        std::string path = dir.path + "/" + names[i] + ".raw.gz";
        for (const std::vector<int> &cpus : sets) {
            SCOPED_TRACE(std::string(names[i]) + " on " + std::to_string(cpus.size()) + " CPUs");
            // The members are on disk and their memory given back: this
            // process is small beside the bound when it forks the tool.
            ASSERT_LT(own_rss_kb(), limit_kb(2) / 2);
            run_result got = run_on(RAWKEYS_EXE, path, cpus);
            expect_keys(got, keys[i]);
            EXPECT_LE(got.peak_rss_kb, limit_kb(cpus.size()));
        }
    }
}

} // namespace
