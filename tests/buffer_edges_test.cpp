// The tool at the edges of its two buffers: records just under, at and over
// the size of the reader's buffer of decoded bytes, keys around the size of
// the output buffer, and output filled to just short of its end before a
// short key. Every size comes from the constants the tool uses, so the cases
// follow a change of either buffer.
#include "gzip_reader.h"
#include "key_output.h"
#include "raw_builder.h"
#include "record_view.h"
#include "test_support.h"
#include "tool_variants.h"

#include <algorithm>
#include <cstddef>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// The build of the tool under test: every process-level test runs on each.
std::string exe;

class tool_test : public testing::TestWithParam<tool_variant> {
  protected:
    void SetUp() override { exe = GetParam().path; }
};
using RawkeysBufferEdges = tool_test;

// A run takes well under a second. One that lasts this long has hung (as a
// key that never leaves the output buffer would make it) and fails its test
// without holding up the suite; the margin is for memory checkers and Wine.
constexpr unsigned time_limit_seconds = 60;

run_result run_on(const temp_dir &dir, const std::string &file)
{
    run_options options;
    options.time_limit_seconds = time_limit_seconds;
    return run_program(exe, {exe, dir.write("input.raw", file)}, options);
}

// The data plain, in one gzip member, and in members cut every 40009 bytes,
// so that cuts fall inside the large records and inside their fields.
std::vector<std::pair<std::string, std::string>> forms_of(const std::string &data)
{
    std::vector<size_t> cuts;
    for (size_t at = 40009; at < data.size(); at += 40009)
        cuts.push_back(at);
    return {{"plain", data}, {"gzip", gzip_member(data)}, {"gzip members", gzip_members(data, cuts)}};
}

// Where a listing first differs from the one expected, or "" when it does
// not: keys of 128 KiB make a mismatch printed whole of no use.
std::string difference(const std::string &actual, const std::string &expected)
{
    if (actual == expected)
        return "";
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        at++;
    return std::to_string(actual.size()) + " bytes instead of " + std::to_string(expected.size()) +
           "; from byte " + std::to_string(at) + ": " +
           testing::PrintToString(actual.substr(at, 24)) + " instead of " +
           testing::PrintToString(expected.substr(at, 24));
}

// size bytes of letters that shift with the seed, with a line feed and a
// zero byte here and there: keys are raw bytes, written as they stand.
std::string pattern(size_t size, size_t seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) {
        if (i % 1000 == 999)
            bytes[i] = '\n';
        else if (i % 777 != 776)
            bytes[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    }
    return bytes;
}

struct listing_case {
    std::string name;
    std::string data; // the record stream
    std::string out;
    std::string err;
    int status;
};

// Runs every case in every form. Stops at the first run that hangs: the
// other forms of it would hang as well.
void expect_listings(const std::vector<listing_case> &cases)
{
    temp_dir dir;
    for (const listing_case &c : cases) {
        for (const auto &form : forms_of(c.data)) {
            SCOPED_TRACE(c.name + " as " + form.first);
            run_result result = run_on(dir, form.second);
            ASSERT_FALSE(result.timed_out) << "no end within " << time_limit_seconds << " s";
            EXPECT_EQ(difference(result.out, as_console_text(c.out)), "");
            EXPECT_EQ(result.err, as_console_text(c.err));
            EXPECT_EQ(result.status, c.status);
        }
    }
}

const std::string small_record = raw_record("small key and body", 9, 1);
const std::string small_key_line = "small key\n";

// Records of one byte less than the reader's buffer, its size (the largest
// listed in place), one byte more and about 200 KiB (both left to the
// reads), whose key is the whole body; each first in the data, where the
// first view begins, and again after a small record, where the view has to
// be widened or given up. Then the same records with a rawkey size one byte
// larger than the body.
std::vector<listing_case> reader_buffer_cases()
{
    const size_t buffer = gzip_reader_buffer_size;
    std::vector<listing_case> cases;
    for (size_t size : {buffer - 1, buffer, buffer + 1, size_t{200 * 1024}}) {
        for (uint32_t item_count : {0u, 3u}) {
            std::string name =
                "record of " + std::to_string(size) + " bytes, " + std::to_string(item_count) + " items";
            size_t body_size = size - record_head_size - 8 * item_count - rawkey_size_bytes;
            std::string body = pattern(body_size, size + item_count);
            uint32_t key_size = static_cast<uint32_t>(body_size);
            std::string record = raw_record(body, key_size, item_count, 7);
            EXPECT_EQ(record.size(), size) << name;
            cases.push_back({name + ", key the whole body", record + small_record + record + small_record,
                             body + "\n" + small_key_line + body + "\n" + small_key_line, "", 0});
            cases.push_back({name + ", key one byte larger than the body",
                             small_record + raw_record(body, key_size + 1, item_count, 7) + small_record,
                             small_key_line,
                             "rawkey size (" + std::to_string(key_size + 1) +
                                 ") is larger than whole event (" + std::to_string(key_size) + ")\n",
                             11});
        }
    }
    return cases;
}

TEST_P(RawkeysBufferEdges, RecordsAroundTheReaderBufferSize)
{
    expect_listings(reader_buffer_cases());
}

// Keys of one byte less than the output buffer (it fills the buffer to its
// last byte with its line feed), its size and one byte more (both written
// past the buffer), first into an empty buffer and then into one that
// holds a line, each followed by more records.
TEST_P(RawkeysBufferEdges, KeysAroundTheOutputBufferSize)
{
    std::vector<listing_case> cases;
    for (size_t key_size : {key_output_size - 1, key_output_size, key_output_size + 1}) {
        std::string body = pattern(key_size + 5, key_size);
        std::string key = body.substr(0, key_size);
        std::string record = raw_record(body, static_cast<uint32_t>(key_size), 2);
        cases.push_back({"key of " + std::to_string(key_size) + " bytes",
                         record + small_record + record + small_record + small_record,
                         key + "\n" + small_key_line + key + "\n" + small_key_line + small_key_line,
                         "", 0});
    }
    expect_listings(cases);
}

// Records whose lines (key and line feed) take exactly line_bytes of output,
// with keys of 0 to 70 bytes, so that lines go in both by the fixed-length
// copy of short keys and by the copy of any length; the lines go to *keys.
std::string records_filling(size_t line_bytes, std::string *keys)
{
    std::string data;
    for (size_t i = 0; line_bytes > 0; i++) {
        size_t line = line_bytes > 200 ? i % 71 + 1 : std::min<size_t>(line_bytes, 64);
        std::string key = pattern(line - 1, i);
        data += raw_record(key + "~rest of the body~", static_cast<uint32_t>(key.size()),
                           static_cast<uint32_t>(i % 3), static_cast<uint32_t>(i));
        *keys += key + "\n";
        line_bytes -= line;
    }
    return data;
}

// A stream that fills the output buffer to `room` bytes short of its end,
// then holds a key of key_size bytes, then keys on either side of the short
// key size; the lines go to *keys.
std::string filled_then_key(size_t room, size_t key_size, std::string *keys)
{
    std::string data = records_filling(key_output_size - room, keys);
    std::string key = pattern(key_size, 3);
    data += raw_record(key + "-and-the-rest-of-its-body", static_cast<uint32_t>(key_size));
    *keys += key + "\n";
    for (size_t size : {short_key_size, size_t{1}, size_t{0}, short_key_size + 1, short_key_size - 1}) {
        std::string after = pattern(size, size + 11);
        data += raw_record(after + "/", static_cast<uint32_t>(size), 1);
        *keys += after + "\n";
    }
    return data;
}

// Room of 2 bytes less than the short key size to 2 bytes more, before keys
// of the short key size and one byte either side: the key and its line feed
// fit, fill the buffer exactly, or need a flush first.
std::vector<std::pair<size_t, size_t>> room_and_key_sizes()
{
    std::vector<std::pair<size_t, size_t>> sizes;
    for (size_t room = short_key_size - 2; room <= short_key_size + 2; room++)
        for (size_t key_size = short_key_size - 1; key_size <= short_key_size + 1; key_size++)
            sizes.push_back({room, key_size});
    return sizes;
}

TEST_P(RawkeysBufferEdges, OutputFilledToJustShortOfItsEnd)
{
    std::vector<listing_case> cases;
    for (const auto &sizes : room_and_key_sizes()) {
        std::string keys;
        std::string data = filled_then_key(sizes.first, sizes.second, &keys);
        cases.push_back({std::to_string(sizes.first) + " bytes of room, key of " +
                             std::to_string(sizes.second) + " bytes",
                         data, keys, "", 0});
    }
    expect_listings(cases);
}

// The same streams listed in place from one view, into an output buffer
// with a guard area right behind it: a line feed written one byte past the
// buffer lands in the struct's tail padding, where the listing reads it
// back intact and no sanitizer looks, so only the guard can tell.
TEST(RecordViewListing, OutputFilledToJustShortOfItsEnd)
{
    const size_t buffer_end = offsetof(key_output, data) + key_output_size;
    // Room for the keys after the one that overruns, which a wrong fill
    // level would send further past the buffer.
    const size_t guard_size = 4096;
    const unsigned char guard_byte = 0xA5;
    for (const auto &sizes : room_and_key_sizes()) {
        SCOPED_TRACE(std::to_string(sizes.first) + " bytes of room, key of " +
                     std::to_string(sizes.second) + " bytes");
        std::string keys;
        std::string data = filled_then_key(sizes.first, sizes.second, &keys);
        // A view exactly as large as the data, so that a read past it is a
        // read past the block, which the sanitizer build sees.
        std::vector<unsigned char> view(data.begin(), data.end());
        std::vector<unsigned char> block(sizeof(key_output) + guard_size, guard_byte);
        key_output *output = new (block.data()) key_output;
        output->used = 0;
        output->write_error = 0;

        int status;
        size_t used = 0;
        std::string flushed;
        {
            stdout_capture capture;
            status = list_records_in_view(view.data(), view.size(), output, 0, &used);
            flushed = capture.text();
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(used, view.size());
        EXPECT_EQ(output->write_error, 0);
        size_t first_changed = block.size();
        for (size_t at = buffer_end; at < block.size() && first_changed == block.size(); at++)
            if (block[at] != guard_byte)
                first_changed = at;
        EXPECT_EQ(first_changed, block.size())
            << "output->data[" << key_output_size + (first_changed - buffer_end)
            << "] was written, past the buffer";
        ASSERT_LE(output->used, key_output_size);
        std::string listing =
            flushed + std::string(reinterpret_cast<const char *>(output->data), output->used);
        EXPECT_EQ(difference(listing, keys), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Rawkeys, RawkeysBufferEdges, testing::ValuesIn(tool_variants()), tool_variant_name);

} // namespace
