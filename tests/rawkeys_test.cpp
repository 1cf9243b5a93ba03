// The tool as a process: exact standard output, standard error and exit
// status for every outcome a small file can reach.
#include "raw_builder.h"
#include "test_support.h"
#include "tool_variants.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// The build of the tool under test: every process-level test runs on each.
std::string exe;

class tool_test : public testing::TestWithParam<tool_variant> {
  protected:
    void SetUp() override { exe = GetParam().path; }
};
using RawkeysCommandLine = tool_test;
using RawkeysListing = tool_test;

run_result run_on(const std::string &path, const run_options &options = {})
{
    return run_program(exe, {exe, path}, options);
}

std::string items(size_t count)
{
    return std::string(8 * count, '\x5a');
}

struct listing_case {
    const char *name;
    std::string data; // the record stream
    std::string out;
    std::string err;
    int status;
};

const std::string bad_stream_message =
    "damaged, truncated or unreadable data where a record must begin\n";

std::vector<listing_case> listing_cases()
{
    std::string hello = raw_record_fields(21, 1, 0, items(1), "hello", 3);
    std::string two = raw_record("first-key and body", 9) + raw_record("second key", 10);
    return {
        {"example_record", hello, "hel\n", "", 0},
        {"two_records", two, "first-key\nsecond key\n", "", 0},
        {"no_data", "", "", "", 0},
        {"zeros_only", std::string(100, '\0'), "", "", 0},
        {"zero_padding", std::string(3, '\0') + raw_record("a", 1) + std::string(5, '\0') +
                             raw_record("b", 1) + std::string(7, '\0'),
         "a\nb\n", "", 0},
        {"empty_body_and_key", raw_record("", 0), "\n", "", 0},
        {"empty_key", raw_record("body", 0, 3), "\n", "", 0},
        {"whole_body_key", raw_record("all of it", 9, 2), "all of it\n", "", 0},
        {"key_with_line_feed_and_zero", raw_record(std::string("a\nb\0c", 5), 5),
         std::string("a\nb\0c\n", 6), "", 0},
        {"line_feed_first", "\n" + two, "", "Expected '|', got 0A possible corruption\n", 2},
        {"bad_marker_after_record", hello + "X", "hel\n",
         "Expected '|', got 58 possible corruption\n", 2},
        {"high_marker", "\xff", "", "Expected '|', got FF possible corruption\n", 2},
        {"short_record_length", hello + "|\x15\x00", "hel\n", "", 3},
        {"short_item_count", hello + hello.substr(0, 7), "hel\n", "", 4},
        {"short_ignored_word", hello + hello.substr(0, 12), "hel\n", "", 5},
        {"short_items", hello + hello.substr(0, 17), "hel\n", "", 7},
        {"short_body", hello + hello.substr(0, 24), "hel\n", "", 9},
        {"short_rawkey_size", hello + hello.substr(0, 28), "hel\n", "", 10},
        {"rawkey_larger_than_empty_body", raw_record("", 1), "",
         "rawkey size (1) is larger than whole event (0)\n", 11},
        {"rawkey_larger_than_body", hello + raw_record("abc", 4), "hel\n",
         "rawkey size (4) is larger than whole event (3)\n", 11},
        // record_length below the item area wraps event_size to 2^32 - 8; an
        // item area of 2^31 bytes is never read whole.
        {"wrapped_event_size", raw_record_fields(0, 0, 0, "", "short", 0), "", "", 9},
        {"item_area_of_2_gib", raw_record_fields(8, 1u << 28, 0, items(3), "", 0), "", "", 7},
    };
}

TEST_P(RawkeysListing, PlainAndGzipAlike)
{
    temp_dir dir;
    for (const listing_case &c : listing_cases()) {
        std::vector<std::pair<std::string, std::string>> forms = {
            {"plain", c.data},
            {"gzip", gzip_member(c.data)},
            {"gzip members", gzip_members(c.data, {c.data.size() / 3, c.data.size() / 2})},
        };
        for (const auto &form : forms) {
            SCOPED_TRACE(std::string(c.name) + " as " + form.first);
            run_result result = run_on(dir.write("input.raw", form.second));
            EXPECT_EQ(result.out, as_console_text(c.out));
            EXPECT_EQ(result.err, as_console_text(c.err));
            EXPECT_EQ(result.status, c.status);
        }
    }
}

// A member may end anywhere in a record: at each of its bytes, once with
// the rest in the next member and once with a member of one byte between.
TEST_P(RawkeysListing, MemberBoundaryAtEveryByteOfARecord)
{
    temp_dir dir;
    std::string first = raw_record("first key", 5, 1);
    std::string middle = raw_record("the record in the middle", 10, 2);
    std::string data = first + middle + raw_record("last", 4);
    for (size_t at = first.size(); at <= first.size() + middle.size(); at++) {
        for (const std::vector<size_t> &cuts : {std::vector<size_t>{at}, {at, at + 1}}) {
            SCOPED_TRACE("member boundary at " + std::to_string(at));
            run_result result = run_on(dir.write("input.raw.gz", gzip_members(data, cuts)));
            EXPECT_EQ(result.out, as_console_text("first\nthe record\nlast\n"));
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
        }
    }
}

TEST_P(RawkeysListing, RealisticFileInManyMembers)
{
    temp_dir dir;
    std::string keys;
    std::string data = realistic_records(42, 500, &keys);
    std::vector<size_t> cuts;
    for (size_t at = 4000; at < data.size(); at += 4000)
        cuts.push_back(at);
    run_result result = run_on(dir.write("input.raw.gz", gzip_members(data, cuts)));
    EXPECT_EQ(result.out, as_console_text(keys));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// Records larger than the reader's buffer, keys larger than the output
// buffer, zero runs longer than either, and records that straddle the
// buffer's refills, in every form; then the same stream cut inside its large
// records.
TEST_P(RawkeysListing, RecordsAroundTheBufferSizes)
{
    temp_dir dir;
    std::string big_body = std::string(300000, 'k') + "\n" + std::string(1000, 'b');
    std::string data = raw_record("first", 5);
    std::string keys = "first\n";
    for (int i = 0; i < 3000; i++) {
        std::string key = "key-" + std::to_string(i);
        data += raw_record(key + std::string(static_cast<size_t>(i % 97), '.'), uint32_t(key.size()),
                           uint32_t(i % 3));
        keys += key + "\n";
    }
    data += std::string(200000, '\0');
    data += raw_record(big_body, 300001, 2); // key with a line feed, beyond both buffers
    keys += big_body.substr(0, 300001) + "\n";
    size_t big_record_start = data.size();
    data += raw_record(std::string(140000, 'x'), 3, 1);
    keys += "xxx\n";
    data += raw_record("last", 4) + std::string(5, '\0');
    keys += "last\n";

    std::vector<size_t> cuts;
    for (size_t at = 1; at < data.size(); at += 65537)
        cuts.push_back(at);
    std::vector<std::pair<std::string, std::string>> forms = {
        {"plain", data},
        {"gzip", gzip_member(data)},
        {"gzip members", gzip_members(data, cuts)},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.first);
        run_result result = run_on(dir.write("input.raw", form.second));
        EXPECT_EQ(result.out, as_console_text(keys));
        EXPECT_EQ(result.status, 0);
    }

    size_t before_big = keys.size() - 9; // all but "xxx\nlast\n"
    struct {
        size_t length;
        int status;
    } cut_cases[] = {
        {big_record_start + 3, 3},
        {big_record_start + 13 + 8, 9},
        {big_record_start + 13 + 8 + 139999, 9},
        {big_record_start + 13 + 8 + 140000 + 2, 10},
    };
    for (const auto &c : cut_cases) {
        SCOPED_TRACE("cut at " + std::to_string(c.length));
        std::string cut = data.substr(0, c.length);
        for (const std::string &file : {cut, gzip_member(cut)}) {
            run_result result = run_on(dir.write("input.raw", file));
            EXPECT_EQ(result.out, as_console_text(keys.substr(0, before_big)));
            EXPECT_EQ(result.status, c.status);
        }
    }
}

// Truncated or damaged compressed data between two records must not pass
// as the end of the data.
TEST_P(RawkeysListing, DamagedGzipBetweenRecordsIsNotAnEnd)
{
    temp_dir dir;
    std::string first = raw_record("one", 3);
    std::string member = gzip_member(first + raw_record("two", 3));
    std::string truncated_member = gzip_member(first).substr(0, gzip_member(first).size() - 4);
    struct {
        const char *name;
        std::string file;
        std::string out;
    } cases[] = {
        {"trailer_cut", truncated_member, "one\n"},
        {"second_member_header_cut", member + gzip_header().substr(0, 6), "one\ntwo\n"},
        {"second_member_without_data", member + gzip_header(), "one\ntwo\n"},
        {"deflate_cut", gzip_header() + deflate_raw(first + std::string(2000, '\0')).substr(0, 20),
         "one\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_result result = run_on(dir.write("input.raw.gz", c.file));
        EXPECT_EQ(result.out, as_console_text(c.out));
        EXPECT_EQ(result.err, as_console_text(bad_stream_message));
        EXPECT_EQ(result.status, 2);
    }
}

// Statuses 6 and 8 need an allocation to fail. A capped address space does
// that in a plain build; AddressSanitizer needs far more address space than
// any cap leaves, so its allocator is told to refuse large requests instead
// (and notes each refusal on standard error, which is not the tool's output).
TEST_P(RawkeysListing, NoMemoryForItemsOrBody)
{
#ifdef _WIN32
    GTEST_SKIP() << "no cheap cap on a Windows process's memory; statuses 6 and 8 are not covered";
#endif
    if (!test_wrapper().empty())
        GTEST_SKIP() << "a memory checker cannot run under a capped address space";
    if (built_with_thread_sanitizer())
        GTEST_SKIP() << "ThreadSanitizer cannot run under a capped address space";
    temp_dir dir;
    run_options limited;
    if (built_with_address_sanitizer()) {
        const char *given = getenv("ASAN_OPTIONS");
        limited.environment.push_back(std::string("ASAN_OPTIONS=") + (given ? given : "") +
                                      ":allocator_may_return_null=1:max_allocation_size_mb=512");
    } else {
        limited.address_space_limit = 512ul << 20;
    }
    struct {
        const char *name;
        std::string data;
        int status;
    } cases[] = {
        {"items", raw_record("a", 1) + raw_record_fields(8, 1u << 28, 0, "", "", 0), 6},
        {"body", raw_record("a", 1) + raw_record_fields(0, 0, 0, "", "", 0), 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_result result = run_on(dir.write("input.raw", c.data), limited);
        EXPECT_EQ(result.out, "a\n");
        EXPECT_EQ(without_sanitizer_notes(result.err), "");
        EXPECT_EQ(result.status, c.status);
    }
}

TEST_P(RawkeysCommandLine, UsageLine)
{
    const std::string usage = "usage: " + exe + " <raw file name>\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{exe}, std::vector<std::string>{exe, "a", "b"}}) {
        run_result result = run_program(exe, args);
        EXPECT_EQ(result.out, as_console_text(usage));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
}

TEST_P(RawkeysCommandLine, FilesThatCannotBeOpened)
{
    temp_dir dir;
    dir.write("x.raw", raw_record("k", 1));
#ifdef _WIN32
    // Windows' own open refuses a directory and a name holding '*'.
    const char *directory_reason = "Permission denied";
    const char *wildcard_reason = "Invalid argument";
#else
    const char *directory_reason = "Is a directory";
    const char *wildcard_reason = "No such file or directory";
#endif
    struct open_case {
        std::string path;
        std::string reason;
    };
    std::vector<open_case> cases = {
        {dir.path + "/missing.raw", "No such file or directory"},
        // Expanded, the pattern would name x.raw and list its key.
        {dir.path + "/*.raw", wildcard_reason},
        {dir.path, directory_reason},
        {"", "No such file or directory"},
    };
#ifndef _WIN32
    cases.push_back({dir.path + "/" + std::string(300, 'n'), "File name too long"}); // one name
    cases.push_back({dir.path + std::string(3000, '/') + std::string(2000, 'p'), "File name too long"});
#endif
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        run_result result = run_on(c.path);
        EXPECT_EQ(result.out,
                  as_console_text("couldn't open file " + c.path + ": " + c.reason + "\n"));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 1);
    }
    EXPECT_FALSE(file_exists(dir.path + "/missing.raw")) << "the open created a file";
}

TEST_P(RawkeysCommandLine, PathIsTakenLiterally)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows file names cannot hold '*' or '?'";
#endif
    temp_dir dir;
    std::string path = dir.write("*?.raw", raw_record("star", 4));
    run_result result = run_on(path);
    EXPECT_EQ(result.out, "star\n");
    EXPECT_EQ(result.status, 0);
}

// The name reaches the open intact. Only the listing is compared: how a
// name that failed to open would be printed depends on the console's code
// page.
TEST_P(RawkeysCommandLine, OpensANonAsciiName)
{
    temp_dir dir;
    std::string path = dir.write("d\xc3\xa9j\xc3\xa0-\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87-\xe2\x82\xac.raw",
                                 gzip_member(raw_record("caf\xc3\xa9", 5)));
    run_result result = run_on(path);
    EXPECT_EQ(result.out, as_console_text("caf\xc3\xa9\n"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// Standard output closed early ends the process through SIGPIPE, as for any
// filter, or, where SIGPIPE is ignored, with status 12 and the write error;
// never with a hang while decoding threads are mid-member.
TEST_P(RawkeysCommandLine, OutputPipeClosedEarly)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no SIGPIPE; a write error is tested elsewhere";
#else
    temp_dir dir;
    std::string data = realistic_records(21, 5000); // more keys than the output buffer holds
    std::vector<size_t> cuts;
    for (size_t at = 3000; at < data.size(); at += 3000)
        cuts.push_back(at);
    for (const std::string &file : {data, gzip_members(data, cuts)}) {
        std::string path = dir.write("input.raw", file);
        run_options closed;
        closed.stdout_closed_pipe = true;
        closed.time_limit_seconds = 60;
        run_result killed = run_on(path, closed);
        EXPECT_EQ(killed.signal, SIGPIPE);
        EXPECT_EQ(killed.err, "");
        closed.sigpipe_ignored = true;
        run_result failed = run_on(path, closed);
        EXPECT_EQ(failed.status, 12);
        EXPECT_EQ(failed.err, "write error: Broken pipe\n");
    }
#endif
}

TEST_P(RawkeysCommandLine, ReadsAPipeThroughDevStdin)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no path for standard input";
#endif
    std::string keys;
    std::string data = realistic_records(5, 200, &keys);
    run_options options;
    options.stdin_from_pipe = true;
    for (const std::string &bytes : {data, gzip_members(data, {1000, 5000})}) {
        options.stdin_bytes = bytes;
        run_result result = run_on("/dev/stdin", options);
        EXPECT_EQ(result.out, keys);
        EXPECT_EQ(result.status, 0);
    }
}

struct unwritable_output {
    const char *name;
    run_options options;
    std::string reason;
};

std::vector<unwritable_output> unwritable_outputs()
{
    run_options read_only;
    read_only.stdout_read_only = true;
#ifdef _WIN32
    // The Windows runtime drops output that it failed to write, so the
    // reason is the first failed write's, not the final flush's.
    return {{"read-only handle", read_only, "Bad file descriptor"}};
#else
    run_options full;
    full.stdout_path = "/dev/full";
    return {{"read-only descriptor", read_only, "Bad file descriptor"},
            {"full device", full, "No space left on device"}};
#endif
}

void expect_write_error(const std::string &err, const std::string &before,
                        const std::string &reason)
{
    EXPECT_EQ(err, as_console_text(before + "write error: " + reason + "\n"));
}

// Output that cannot be written is a failure, not a success; damage keeps
// its own status.
TEST_P(RawkeysCommandLine, OutputThatCannotBeWritten)
{
    temp_dir dir;
    struct {
        std::string data;
        int status;
        std::string before; // standard error before the write error
    } cases[] = {
        {raw_record("key", 3), 12, ""},
        {"", 0, ""}, // nothing to write: nothing fails
        {raw_record("key", 3) + "X", 2, "Expected '|', got 58 possible corruption\n"},
    };
    for (const unwritable_output &output : unwritable_outputs()) {
        SCOPED_TRACE(output.name);
        for (const auto &c : cases) {
            run_result result = run_on(dir.write("input.raw", c.data), output.options);
            EXPECT_EQ(result.status, c.status);
            if (c.status == 0)
                EXPECT_EQ(result.err, "");
            else
                expect_write_error(result.err, c.before, output.reason);
        }
        run_result usage = run_program(exe, {exe}, output.options);
        expect_write_error(usage.err, "", output.reason);
        EXPECT_EQ(usage.status, 12);
    }
}

INSTANTIATE_TEST_SUITE_P(Rawkeys, RawkeysCommandLine, testing::ValuesIn(tool_variants()), tool_variant_name);
INSTANTIATE_TEST_SUITE_P(Rawkeys, RawkeysListing, testing::ValuesIn(tool_variants()), tool_variant_name);

} // namespace
