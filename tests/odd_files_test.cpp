// The tool on files that are not plain regular files at rest: a FIFO, a file
// removed or cut short by another process while the tool reads it, and a
// file the user may not read.
#include "raw_builder.h"
#include "test_support.h"
#include "tool_variants.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The build of the tool under test: every test runs on each.
std::string exe;

class tool_test : public testing::TestWithParam<tool_variant> {
  protected:
    void SetUp() override { exe = GetParam().path; }
};
using RawkeysOddFiles = tool_test;

TEST_P(RawkeysOddFiles, FifoIsReadOnceFromStartToEnd)
{
    temp_dir dir;
    std::string keys;
    std::string records = realistic_records(8, 3000, &keys);
    std::string fifo = dir.path + "/records.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &bytes : {records, gzip_members(records, {7000, 90000})}) {
        std::thread writer([&] {
            int fd = open(fifo.c_str(), O_WRONLY);
            for (size_t done = 0; fd >= 0 && done < bytes.size();) {
                ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            close(fd);
        });
        run_result result = run_program(exe, {exe, fifo});
        writer.join();
        EXPECT_EQ(result.out, keys);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
}

// Runs the tool on path with its standard output on a pipe, waits until it
// is blocked on a full pipe (it has read part of the file), runs change,
// then takes the rest of the output.
run_result run_blocked(const std::string &path, const std::function<void()> &change)
{
    run_options options;
    options.when_output_blocked = [&change](int) { change(); };
    return run_program(exe, {exe, path}, options);
}

// Enough records that the tool's output fills a pipe long before the end.
std::string many_records(std::string *keys)
{
    return realistic_records(9, 40000, keys);
}

TEST_P(RawkeysOddFiles, FileRemovedWhileReadIsListedWhole)
{
    temp_dir dir;
    std::string keys;
    std::string records = many_records(&keys);
    for (const std::string &bytes : {records, gzip_members(records, {100000, 2000000})}) {
        std::string path = dir.write("records.raw", bytes);
        run_result result = run_blocked(path, [&] { EXPECT_EQ(unlink(path.c_str()), 0); });
        EXPECT_EQ(result.out, keys);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
}

// A file cut short under the reader ends the listing early: the keys listed
// are the first ones, whole, and compressed data cut short is never an end.
TEST_P(RawkeysOddFiles, FileTruncatedWhileReadStopsEarly)
{
    temp_dir dir;
    std::string keys;
    std::string records = many_records(&keys);
    struct {
        const char *name;
        std::string bytes;
        bool compressed;
    } cases[] = {
        {"plain", records, false},
        // Stored: more compressed bytes than the reader reads ahead.
        {"gzip", gzip_members(records, {100000, 2000000}, 0), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.write("records.raw", c.bytes);
        run_result result = run_blocked(path, [&] { EXPECT_EQ(truncate(path.c_str(), 0), 0); });
        EXPECT_LT(result.out.size(), keys.size());
        EXPECT_EQ(keys.compare(0, result.out.size(), result.out), 0);
        EXPECT_TRUE(result.out.empty() || result.out.back() == '\n');
        if (c.compressed) {
            EXPECT_GE(result.status, 2);
            EXPECT_LE(result.status, 10);
        } else {
            EXPECT_TRUE(result.status == 0 || (result.status >= 3 && result.status <= 10))
                << result.status;
        }
        if (result.status == 2) {
            EXPECT_EQ(result.err,
                      "damaged, truncated or unreadable data where a record must begin\n");
        }
    }
}

// Root reads any file, so as root the tool runs as the user nobody. That
// user may not reach the build's executable (a checkout in a private folder,
// a build made under umask 077), nor the temporary folder itself: it runs a
// copy of the tool kept beside the file, from inside their folder, and names
// both relative to it.
TEST_P(RawkeysOddFiles, FileWithoutReadPermission)
{
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    std::string tool = dir.write("rawkeys", read_file(exe));
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    std::string path = dir.write("secret.raw", raw_record("key", 3));
    ASSERT_EQ(chmod(path.c_str(), 0200), 0);
    run_options options;
    options.working_directory = dir.path;
    bool other_user = getuid() == 0;
    if (other_user) {
        options.user_id = 65534;
        // A memory checker keeps files in TMPDIR, which may be the suite's
        // user's alone.
        options.environment.push_back("TMPDIR=/tmp");
    } else {
        int descriptor = open(path.c_str(), O_RDONLY);
        if (descriptor >= 0) {
            close(descriptor);
            GTEST_SKIP() << "this user reads files whatever their permissions";
        }
    }
    run_result usage = run_program("./rawkeys", {"./rawkeys"}, options);
    if (other_user && usage.status != 0) {
        GTEST_SKIP() << "user 65534 cannot run the tool in " << dir.path << " (status "
                     << usage.status << "): " << usage.err;
    }
    ASSERT_EQ(usage.status, 0) << usage.err;
    run_result result = run_program("./rawkeys", {"./rawkeys", "secret.raw"}, options);
    EXPECT_EQ(result.out, "couldn't open file secret.raw: Permission denied\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
}

// Threads that cannot be started: the run goes on with fewer or none and
// lists exactly what it lists on one thread. A user of its own runs each
// build of the tool in turn, with a cap on its tasks that leaves room for
// none, one or two more threads (the kernel counts threads against it, and
// those of any other process of the same user: so no other test uses it).
TEST(RawkeysThreads, ThreadsThatCannotBeStarted)
{
    if (getuid() != 0)
        GTEST_SKIP() << "a cap on threads binds only a user with no other processes: needs root";
    constexpr int lone_user = 65531;
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    std::string keys;
    std::string records = realistic_records(12, 2000, &keys);
    std::vector<size_t> cuts;
    for (size_t at = 5000; at < records.size(); at += 5000)
        cuts.push_back(at);
    std::string file = gzip_members(records, cuts);
    std::string whole = dir.write("records.raw.gz", file);
    std::string cut = dir.write("cut.raw.gz", file.substr(0, file.size() / 2));
    ASSERT_EQ(chmod(whole.c_str(), 0644), 0);
    ASSERT_EQ(chmod(cut.c_str(), 0644), 0);
    for (const tool_variant &variant : tool_variants()) {
        SCOPED_TRACE(variant.name);
        std::string tool = dir.write("rawkeys", read_file(variant.path));
        ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
        run_options options;
        options.working_directory = dir.path;
        options.user_id = lone_user;
        options.environment.push_back("TMPDIR=/tmp");
        run_result reference = run_program("./rawkeys", {"./rawkeys", "cut.raw.gz"}, options);
        if (reference.status == 127)
            GTEST_SKIP() << "user " << lone_user << " cannot run the tool in " << dir.path;
        for (unsigned long limit : {2ul, 3ul, 4ul}) {
            SCOPED_TRACE("tasks of the user at most " + std::to_string(limit));
            options.process_limit = limit;
            // Where threads start and stop is a race: several runs each.
            for (int run = 0; run < 5; run++) {
                run_result result =
                    run_program("./rawkeys", {"./rawkeys", "records.raw.gz"}, options);
                EXPECT_TRUE(result.out == keys) << result.out.size() << " bytes of keys";
                EXPECT_EQ(result.err, "");
                EXPECT_EQ(result.status, 0);
                run_result damaged = run_program("./rawkeys", {"./rawkeys", "cut.raw.gz"}, options);
                EXPECT_TRUE(damaged.out == reference.out) << damaged.out.size() << " bytes of keys";
                EXPECT_EQ(damaged.err, reference.err);
                EXPECT_EQ(damaged.status, reference.status);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rawkeys, RawkeysOddFiles, testing::ValuesIn(tool_variants()), tool_variant_name);

} // namespace
