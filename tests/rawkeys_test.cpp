// The tool as a process: exact standard output, standard error and exit
// status for every outcome a small file can reach.
#include "raw_builder.h"
#include "test_support.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string exe = RAWKEYS_EXE;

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

TEST(RawkeysListing, PlainAndGzipAlike)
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
            EXPECT_EQ(result.out, c.out);
            EXPECT_EQ(result.err, c.err);
            EXPECT_EQ(result.status, c.status);
        }
    }
}

TEST(RawkeysListing, RealisticFileInManyMembers)
{
    temp_dir dir;
    std::string keys;
    std::string data = realistic_records(42, 500, &keys);
    std::vector<size_t> cuts;
    for (size_t at = 4000; at < data.size(); at += 4000)
        cuts.push_back(at);
    run_result result = run_on(dir.write("input.raw.gz", gzip_members(data, cuts)));
    EXPECT_EQ(result.out, keys);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// Truncated or damaged compressed data between two records must not pass
// as the end of the data.
TEST(RawkeysListing, DamagedGzipBetweenRecordsIsNotAnEnd)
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
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, bad_stream_message);
        EXPECT_EQ(result.status, 2);
    }
}

// Statuses 6 and 8 need an allocation to fail. A capped address space does
// that in a plain build; AddressSanitizer needs far more address space than
// any cap leaves, so its allocator is told to refuse large requests instead
// (and notes each refusal on standard error, which is not the tool's output).
TEST(RawkeysListing, NoMemoryForItemsOrBody)
{
    if (!test_wrapper().empty())
        GTEST_SKIP() << "a memory checker cannot run under a capped address space";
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

TEST(RawkeysCommandLine, UsageLine)
{
    const std::string usage = "usage: " + exe + " <raw file name>\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{exe}, std::vector<std::string>{exe, "a", "b"}}) {
        run_result result = run_program(exe, args);
        EXPECT_EQ(result.out, usage);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
}

TEST(RawkeysCommandLine, FilesThatCannotBeOpened)
{
    temp_dir dir;
    dir.write("x.raw", raw_record("k", 1));
    struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.path + "/missing.raw", "No such file or directory"},
        {dir.path + "/*.raw", "No such file or directory"}, // no wildcard expansion
        {dir.path, "Is a directory"},
        {"", "No such file or directory"},
        {dir.path + "/" + std::string(300, 'n'), "File name too long"}, // one name too long
        {dir.path + std::string(3000, '/') + std::string(2000, 'p'), "File name too long"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        run_result result = run_on(c.path);
        EXPECT_EQ(result.out, "couldn't open file " + c.path + ": " + c.reason + "\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 1);
    }
    struct stat st;
    EXPECT_NE(stat((dir.path + "/missing.raw").c_str(), &st), 0) << "the open created a file";
}

TEST(RawkeysCommandLine, PathIsTakenLiterally)
{
    temp_dir dir;
    std::string path = dir.write("*?.raw", raw_record("star", 4));
    run_result result = run_on(path);
    EXPECT_EQ(result.out, "star\n");
    EXPECT_EQ(result.status, 0);
}

TEST(RawkeysCommandLine, ReadsAPipeThroughDevStdin)
{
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

// Output that cannot be written is a failure, not a success; damage keeps
// its own status.
TEST(RawkeysCommandLine, OutputThatCannotBeWritten)
{
    temp_dir dir;
    run_options full;
    full.stdout_path = "/dev/full";
    const std::string message = "write error: No space left on device\n";
    struct {
        std::string data;
        int status;
    } cases[] = {
        {raw_record("key", 3), 12},
        {"", 0}, // nothing to write: nothing fails
        {raw_record("key", 3) + "X", 2},
    };
    for (const auto &c : cases) {
        run_result result = run_on(dir.write("input.raw", c.data), full);
        EXPECT_EQ(result.status, c.status);
        std::string expected_err = c.status == 0 ? "" : message;
        if (c.status == 2)
            expected_err = "Expected '|', got 58 possible corruption\n" + message;
        EXPECT_EQ(result.err, expected_err);
    }
    run_result usage = run_program(exe, {exe}, full);
    EXPECT_EQ(usage.err, message);
    EXPECT_EQ(usage.status, 12);
}

} // namespace
