// The gzip reader on files built byte by byte: members and their headers,
// transparent files, and every way the data can be cut or damaged.
#include "gzip_reader.h"
#include "raw_builder.h"
#include "reader_modes.h"
#include "test_support.h"
#include "zlib_reference.h"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <memory>

namespace {

struct reader_closer {
    void operator()(gzip_reader *reader) const { gzip_reader_close(reader); }
};
using reader_ptr = std::unique_ptr<gzip_reader, reader_closer>;

// Every test runs in every mode.
class GzipReader : public testing::TestWithParam<reader_mode> {};
using GzipReaderClean = GzipReader;
using GzipReaderFailure = GzipReader;
using GzipReaderOpen = GzipReader;
using GzipReaderSeams = GzipReader;
using GzipReaderView = GzipReader;
using GzipReaderZeroLength = GzipReader;

reader_ptr open_bytes(const temp_dir &dir, const std::string &bytes)
{
    std::string path = dir.write("input", bytes);
    int fd = open_for_reading(path);
    EXPECT_GE(fd, 0);
    gzip_reader *reader = gzip_reader_open_tuned(fd, "rb", &GzipReader::GetParam().tuning);
    EXPECT_NE(reader, nullptr);
    return reader_ptr(reader);
}

// Everything a reader delivers when read in pieces of chunk bytes, and how
// the reading ended: 0 for the end of the data, -1 for a failure.
struct drained {
    std::string bytes;
    int last = 0;
    bool at_end = false;
};

drained drain(gzip_reader *reader, size_t chunk)
{
    drained result;
    std::string buffer(chunk, '\0');
    for (;;) {
        int count = gzip_reader_read(reader, &buffer[0], chunk);
        EXPECT_LE(count, static_cast<int>(chunk));
        if (count < 0) {
            result.last = -1;
            break;
        }
        result.bytes.append(buffer, 0, static_cast<size_t>(count));
        if (static_cast<size_t>(count) < chunk) {
            // A short count is final: nothing more may follow.
            int again = gzip_reader_read(reader, &buffer[0], chunk);
            result.last = again < 0 ? -1 : 0;
            EXPECT_LE(again, 0);
            break;
        }
    }
    result.at_end = gzip_reader_at_end(reader);
    // The outcome is final.
    int later = gzip_reader_read(reader, &buffer[0], chunk);
    EXPECT_EQ(later, result.last == -1 ? -1 : 0);
    EXPECT_EQ(gzip_reader_at_end(reader), result.at_end);
    return result;
}

std::string pattern(size_t size, unsigned seed = 7)
{
    std::string bytes(size, '\0');
    unsigned x = seed;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(x >> 16);
    }
    return bytes;
}

const std::string text = "the quick brown fox jumps over the lazy dog; ";
const size_t chunk_sizes[] = {1, 3, 4096, 16387, 300000};

struct clean_case {
    const char *name;
    std::string file;
    std::string content;
};

std::vector<clean_case> clean_cases()
{
    std::string big = pattern(100000); // incompressible: spans many input refills
    std::string with_wrong_trailer = gzip_member("first");
    with_wrong_trailer.replace(with_wrong_trailer.size() - 8, 8,
                               std::string("\xde\xad\xbe\xef\x63\x00\x00\x00", 8));
    gzip_header_options every_field;
    every_field.extra = std::string("AB\x04\x00wxyz", 8);
    every_field.name = "records.raw";
    every_field.comment = "a comment";
    every_field.header_crc = true;
    gzip_header_options empty_extra;
    empty_extra.force_extra = true;
    return {
        {"one_member", gzip_member(text), text},
        {"two_members", gzip_member("abc") + gzip_member("def"), "abcdef"},
        {"empty_members_around", gzip_member("") + gzip_member(text) + gzip_member(""), text},
        {"only_an_empty_member", gzip_member(""), ""},
        {"every_header_field", gzip_member(text, every_field) + gzip_member(text), text + text},
        {"empty_extra_field", gzip_member(text, empty_extra), text},
        {"wrong_crc_and_length", with_wrong_trailer + gzip_member("second"), "firstsecond"},
        {"garbage_after_last_member", gzip_member(text) + "trailing garbage", text},
        {"one_byte_after_last_member", gzip_member(text) + "\x1f", text},
        {"large_incompressible", gzip_member(big), big},
        {"stored_blocks", gzip_member(big, {}, 0), big},
        {"many_members", gzip_members(big, {1, 2, 16384, 16385, 50000, 99999}), big},
        {"empty_file", "", ""},
        {"one_byte_file", "\x1f", "\x1f"},
        {"plain_file", text, text},
        {"plain_with_magic_later", "ab\x1f\x8b\x08\x00rest", "ab\x1f\x8b\x08\x00rest"},
        {"plain_large", big, big},
    };
}

TEST_P(GzipReaderClean, DeliversContentInAnyPieceSize)
{
    temp_dir dir;
    for (const clean_case &c : clean_cases()) {
        for (size_t chunk : chunk_sizes) {
            SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
            reader_ptr reader = open_bytes(dir, c.file);
            drained result = drain(reader.get(), chunk);
            EXPECT_EQ(result.bytes, c.content);
            EXPECT_EQ(result.last, 0);
            EXPECT_TRUE(result.at_end);
        }
    }
}

struct failure_case {
    const char *name;
    std::string file;
    std::string delivered; // the bytes before the failure
};

std::vector<failure_case> failure_cases()
{
    std::string member = gzip_member(text);
    std::string header = gzip_header();
    std::string deflated = deflate_raw(text);
    gzip_header_options method_7;
    method_7.method = 7;
    gzip_header_options reserved_flag;
    reserved_flag.extra_flags = 0x20;
    gzip_header_options named;
    named.name = "never-terminated";
    std::string bad_block = header + "\x07" + std::string(20, '\0'); // block type 3
    // A dynamic block whose code length code lengths are all zero.
    std::string bad_code_lengths = header + "\x05" + std::string(20, '\0');
    return {
        {"method_7", gzip_member(text, method_7), ""},
        {"reserved_flag", gzip_member(text, reserved_flag), ""},
        {"bad_method_after_member", member + gzip_member("x", method_7), text},
        {"header_cut_in_fixed_part", header.substr(0, 7), ""},
        {"header_cut_in_name", gzip_header(named), ""},
        {"header_cut_after_member", member + header.substr(0, 5), text},
        {"header_without_data", header, ""},
        {"header_without_data_after_member", member + header, text},
        {"deflate_cut", header + deflated.substr(0, deflated.size() / 2),
         inflate_raw_prefix(deflated.substr(0, deflated.size() / 2))},
        {"trailer_cut", member.substr(0, member.size() - 3), text},
        {"trailer_missing", member.substr(0, member.size() - 8), text},
        {"bad_block_type", bad_block, ""},
        {"bad_block_after_member", member + bad_block, text},
        {"bad_code_lengths", bad_code_lengths, ""},
        {"damage_inside_member", header + deflate_raw_flushed(text) + "\x07" + std::string(20, '\0'),
         text},
    };
}

// The bytes before the failure arrive, then every read fails, and at end
// stays false.
void expect_failure(const failure_case &c, const drained &result)
{
    EXPECT_EQ(result.bytes, c.delivered);
    EXPECT_EQ(result.last, -1);
    EXPECT_FALSE(result.at_end);
}

// Damage and truncation are never taken for the end of the data: the bytes
// before them arrive, then every read fails, and at end stays false.
TEST_P(GzipReaderFailure, DeliversWhatCameBeforeThenFailsForGood)
{
    temp_dir dir;
    for (const failure_case &c : failure_cases()) {
        for (size_t chunk : chunk_sizes) {
            SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
            reader_ptr reader = open_bytes(dir, c.file);
            expect_failure(c, drain(reader.get(), chunk));
        }
    }
}

// Cut a two-member file at every length: the reader delivers what zlib
// decodes of it, and ends cleanly only where the cut leaves whole members
// (or a file too short to be anything but plain). On threads, every cut is
// read in one piece size: a reader's threads start and stop for each, which
// is slow under some systems' emulators, and the threaded reader is held to
// the one-thread reader's answers elsewhere.
TEST_P(GzipReaderFailure, CutAtEveryOffset)
{
    temp_dir dir;
    std::string first = pattern(1000, 1) + text;
    std::string second = text + text;
    std::string member = gzip_member(first, {}, 1);
    std::string file = member + gzip_member(second);
    std::vector<size_t> chunks = {1, 1000, 20000};
    if (GetParam().tuning.workers != 0)
        chunks = {1000};
    for (size_t length = 0; length <= file.size(); length++) {
        for (size_t chunk : chunks) {
            SCOPED_TRACE("cut at " + std::to_string(length) + " chunk " + std::to_string(chunk));
            reader_ptr reader = open_bytes(dir, file.substr(0, length));
            drained result = drain(reader.get(), chunk);
            if (length <= 1) {
                EXPECT_EQ(result.bytes, file.substr(0, length));
                EXPECT_TRUE(result.at_end);
            } else if (length == member.size() || length == member.size() + 1) {
                EXPECT_EQ(result.bytes, first);
                EXPECT_TRUE(result.at_end);
            } else if (length == file.size()) {
                EXPECT_EQ(result.bytes, first + second);
                EXPECT_TRUE(result.at_end);
            } else {
                std::string expected;
                reference_gunzip(file.substr(0, length), &expected, SIZE_MAX);
                EXPECT_EQ(result.bytes, expected);
                EXPECT_EQ(result.last, -1);
                EXPECT_FALSE(result.at_end);
            }
        }
    }
}

// Views taken and partly consumed between reads of many sizes: the same
// bytes in the same order, the same outcome, and a view falls short of what
// was wanted only at the end of the data.
drained drain_with_views(gzip_reader *reader, size_t expected_size)
{
    const size_t wanted_sizes[] = {1, 13, 70000, gzip_reader_buffer_size + 5};
    const size_t read_sizes[] = {4, 1, 300000, 4096};
    drained result;
    for (size_t step = 0;; step++) {
        const unsigned char *bytes = nullptr;
        size_t wanted = wanted_sizes[step % 4];
        size_t seen = gzip_reader_view(reader, wanted, &bytes);
        if (seen < wanted && seen < gzip_reader_buffer_size && expected_size != 0) {
            EXPECT_EQ(result.bytes.size() + seen, expected_size);
        }
        size_t taken = seen / 2 + (seen % 2);
        result.bytes.append(reinterpret_cast<const char *>(bytes), taken);
        gzip_reader_consume(reader, taken);

        std::string buffer(read_sizes[step % 4], '\0');
        int count = gzip_reader_read(reader, &buffer[0], buffer.size());
        if (count < 0) {
            result.last = -1;
            break;
        }
        result.bytes.append(buffer, 0, static_cast<size_t>(count));
        if (static_cast<size_t>(count) < buffer.size()) {
            int again = gzip_reader_read(reader, &buffer[0], buffer.size());
            result.last = again < 0 ? -1 : 0;
            EXPECT_LE(again, 0);
            EXPECT_EQ(gzip_reader_view(reader, 1, &bytes), 0u);
            break;
        }
    }
    result.at_end = gzip_reader_at_end(reader);
    return result;
}

TEST_P(GzipReaderView, ViewsAndReadsDeliverOneStream)
{
    temp_dir dir;
    std::string big = pattern(400000, 3);
    std::vector<clean_case> cases = clean_cases();
    cases.push_back({"members_beyond_the_buffer", gzip_members(big, {70000, 200000, 200001}),
                     big});
    for (const clean_case &c : cases) {
        SCOPED_TRACE(c.name);
        reader_ptr reader = open_bytes(dir, c.file);
        drained result = drain_with_views(reader.get(), c.content.size());
        EXPECT_EQ(result.bytes, c.content);
        EXPECT_EQ(result.last, 0);
        EXPECT_TRUE(result.at_end);
    }
    for (const failure_case &c : failure_cases()) {
        SCOPED_TRACE(c.name);
        reader_ptr reader = open_bytes(dir, c.file);
        expect_failure(c, drain_with_views(reader.get(), 0));
    }
}

// A member that ends just before, at or just after a 16384-byte input
// refill: an inflater that loads input ahead holds the start of the trailer
// when the member ends, maybe from the previous refill; it must come back,
// or the trailer is misread and the next member lost.
TEST_P(GzipReaderSeams, MemberEndsAroundAnInputRefill)
{
    temp_dir dir;
    std::string letters(40000, '\0');
    unsigned x = 11;
    for (char &c : letters) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>('a' + (x >> 16) % 26);
    }
    std::string second = text + text;
    std::vector<bool> covered(33, false);
    for (size_t length = 20000; length < letters.size(); length++) {
        std::string member = gzip_member(letters.substr(0, length), {}, 1);
        if (member.size() > 16384 + 16)
            break;
        if (member.size() < 16384 - 16 || covered[member.size() - (16384 - 16)])
            continue;
        covered[member.size() - (16384 - 16)] = true;
        SCOPED_TRACE("first member of " + std::to_string(member.size()) + " bytes");
        std::string content = letters.substr(0, length) + second;
        for (size_t chunk : {size_t(1000), size_t(300000)}) {
            reader_ptr reader = open_bytes(dir, member + gzip_member(second));
            drained result = drain(reader.get(), chunk);
            EXPECT_EQ(result.bytes, content);
            EXPECT_TRUE(result.at_end);
        }
    }
    EXPECT_GE(std::count(covered.begin(), covered.end(), true), 16);
}

// A match that reaches back before its member's start is damage, and the
// bytes it would copy never come out: not those the inflater decoded for the
// member before (still in its history), nor any other memory.
TEST_P(GzipReaderFailure, NoBytesFromBeforeTheMember)
{
    temp_dir dir;
    std::string before = pattern(5000, 3);
    std::string literals = "LITERALS, DECODED BEFORE THE BAD MATCH; ";
    // Made with before as the history: its matches reach into bytes that a
    // reader of the member alone never had.
    std::string deflated = deflate_raw_with_dictionary(literals + before.substr(1000, 200) + literals,
                                                       before);
    std::string file = gzip_member(before) + gzip_header() + deflated + std::string(8, '\0');
    for (size_t chunk : chunk_sizes) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        reader_ptr reader = open_bytes(dir, file);
        drained result = drain(reader.get(), chunk);
        std::string expected;
        reference_gunzip(file, &expected, SIZE_MAX);
        EXPECT_EQ(expected, before + literals);
        EXPECT_EQ(result.bytes, expected);
        EXPECT_EQ(result.last, -1);
        EXPECT_FALSE(result.at_end);
    }
}

TEST_P(GzipReaderSeams, OneReadSpansMembers)
{
    temp_dir dir;
    reader_ptr reader = open_bytes(dir, gzip_member("abc") + gzip_member("") + gzip_member("def"));
    char buffer[16] = {};
    EXPECT_EQ(gzip_reader_read(reader.get(), buffer, 2), 2);
    EXPECT_EQ(gzip_reader_read(reader.get(), buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "cde");
    EXPECT_EQ(gzip_reader_read(reader.get(), buffer, 16), 1);
    EXPECT_TRUE(gzip_reader_at_end(reader.get()));
}

TEST_P(GzipReaderSeams, EndIsKnownWithTheLastByte)
{
    temp_dir dir;
    char buffer[64];
    {
        reader_ptr reader = open_bytes(dir, gzip_member(text));
        EXPECT_EQ(gzip_reader_read(reader.get(), buffer, text.size()), int(text.size()));
        EXPECT_TRUE(gzip_reader_at_end(reader.get()));
    }
    {
        // An empty member after it needs one more read to be seen.
        reader_ptr reader = open_bytes(dir, gzip_member(text) + gzip_member(""));
        EXPECT_EQ(gzip_reader_read(reader.get(), buffer, text.size()), int(text.size()));
        EXPECT_FALSE(gzip_reader_at_end(reader.get()));
        EXPECT_EQ(gzip_reader_read(reader.get(), buffer, 1), 0);
        EXPECT_TRUE(gzip_reader_at_end(reader.get()));
    }
    {
        // A plain file's end shows only through a read that delivers nothing.
        reader_ptr reader = open_bytes(dir, text);
        EXPECT_EQ(gzip_reader_read(reader.get(), buffer, text.size()), int(text.size()));
        EXPECT_FALSE(gzip_reader_at_end(reader.get()));
        EXPECT_EQ(gzip_reader_read(reader.get(), buffer, 1), 0);
        EXPECT_TRUE(gzip_reader_at_end(reader.get()));
    }
}

TEST_P(GzipReaderZeroLength, ReadsNothingAndChangesNothing)
{
    temp_dir dir;
    char buffer[64];
    for (const std::string &file : {gzip_member(text), text, std::string()}) {
        reader_ptr reader = open_bytes(dir, file);
        EXPECT_EQ(gzip_reader_read(reader.get(), buffer, 0), 0);
        EXPECT_FALSE(gzip_reader_at_end(reader.get()));
        EXPECT_EQ(drain(reader.get(), 5).bytes, file == text || file.empty() ? file : text);
        EXPECT_EQ(gzip_reader_read(reader.get(), buffer, 0), 0);
    }
    gzip_header_options method_7;
    method_7.method = 7;
    reader_ptr damaged = open_bytes(dir, gzip_member(text, method_7));
    EXPECT_EQ(gzip_reader_read(damaged.get(), buffer, 0), -1);
}

TEST_P(GzipReaderOpen, FailsWithoutADescriptor)
{
    errno = 0;
    EXPECT_EQ(gzip_reader_open(-1, "rb"), nullptr);
    temp_dir dir;
    int fd = open_for_reading(dir.write("input", "data"));
    ASSERT_GE(fd, 0);
    close_descriptor(fd); // now a descriptor that is not open
    errno = 0;
    EXPECT_EQ(gzip_reader_open(fd, "rb"), nullptr);
    EXPECT_EQ(errno, EBADF);
}

// A descriptor that opens but cannot be read: the read error at open makes
// every read fail, and the data never counts as ended.
TEST_P(GzipReaderOpen, ReadErrorAtOpenFailsEveryRead)
{
    temp_dir dir;
    int fd = open_unreadable(dir);
    ASSERT_GE(fd, 0);
    reader_ptr reader(gzip_reader_open_tuned(fd, "rb", &GetParam().tuning));
    ASSERT_NE(reader, nullptr);
    char buffer[4];
    EXPECT_EQ(gzip_reader_read(reader.get(), buffer, 4), -1);
    EXPECT_EQ(gzip_reader_read(reader.get(), buffer, 4), -1);
    EXPECT_FALSE(gzip_reader_at_end(reader.get()));
}

INSTANTIATE_TEST_SUITE_P(Modes, GzipReaderClean, testing::ValuesIn(reader_modes()), reader_mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, GzipReaderFailure, testing::ValuesIn(reader_modes()), reader_mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, GzipReaderOpen, testing::ValuesIn(reader_modes()), reader_mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, GzipReaderSeams, testing::ValuesIn(reader_modes()), reader_mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, GzipReaderView, testing::ValuesIn(reader_modes()), reader_mode_name);
INSTANTIATE_TEST_SUITE_P(Modes, GzipReaderZeroLength, testing::ValuesIn(reader_modes()), reader_mode_name);

} // namespace
