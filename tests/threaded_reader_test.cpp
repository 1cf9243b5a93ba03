// The reader on decoding threads gives exactly what the one-thread reader
// gives: the same bytes, the same counts, the same failure point and the same
// at-end answers, on files made to stress the threaded paths: members of 0
// and 1 bytes, BGZF blocks with right and wrong sizes, the gzip magic inside
// members' data and after the end, damage in one member while those after it
// decode well.
#include "gzip_reader.h"
#include "raw_builder.h"
#include "reader_modes.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

// Every call's result, in order, and what was delivered.
struct transcript {
    std::string bytes;
    std::vector<int> counts;
    std::vector<bool> at_end;
    int closed = 0;
    bool operator==(const transcript &other) const
    {
        return bytes == other.bytes && counts == other.counts && at_end == other.at_end &&
               closed == other.closed;
    }
};

// Reads the file in pieces of chunk bytes up to a short read, then twice
// more, asking at end after every call.
transcript read_all(const temp_dir &dir, const std::string &file,
                    const gzip_reader_tuning &tuning, size_t chunk)
{
    int fd = open_for_reading(dir.write("input", file));
    gzip_reader *reader = gzip_reader_open_tuned(fd, "rb", &tuning);
    transcript seen;
    if (reader == nullptr) {
        ADD_FAILURE() << "no reader";
        return seen;
    }
    std::string buffer(chunk, '\0');
    for (int after_short = 0; after_short < 3;) {
        int count = gzip_reader_read(reader, &buffer[0], chunk);
        seen.counts.push_back(count);
        seen.at_end.push_back(gzip_reader_at_end(reader));
        if (count > 0)
            seen.bytes.append(buffer, 0, static_cast<size_t>(count));
        if (count < static_cast<int>(chunk))
            after_short++;
    }
    seen.closed = gzip_reader_close(reader);
    return seen;
}

std::string letters(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    unsigned x = seed;
    for (char &c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>('a' + (x >> 16) % 26);
    }
    return bytes;
}

// A member whose deflate data holds a block of type 3 after some good data.
std::string damaged_member(const std::string &data)
{
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(data.size() + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return gzip_header() + out + "\x07" + std::string(20, '\0');
}

struct stress_case {
    const char *name;
    std::string file;
};

std::vector<stress_case> stress_cases()
{
    std::string text = letters(3000, 5);
    std::vector<size_t> every_few;
    for (size_t at = 1; at < text.size(); at += 1 + at % 5)
        every_few.push_back(at);
    std::string zero_and_one;
    for (int i = 0; i < 200; i++)
        zero_and_one += gzip_member(i % 3 == 0 ? "" : std::string(1, static_cast<char>('a' + i % 26)));
    // Whole members inside other members' data: stored as they are, and
    // compressed; after the end of the data, behind bytes that begin none.
    std::string inner = gzip_members(text, {100, 700, 1500, 2900});
    std::string nested = gzip_member(inner, {}, 0) + gzip_member(inner) + gzip_member(text);
    std::string after_end = gzip_member(text) + "garbage" + gzip_member(text) + gzip_member("x");
    std::string bgzf = bgzf_file(text + text, 700);
    std::string wrong_sizes;
    int changes[] = {1, -1, -20, 300, 65535, 0};
    for (size_t i = 0; i < 6; i++)
        wrong_sizes += bgzf_block(text.substr(i * 500, 500), 6, changes[i]);
    std::string good = gzip_members(text, {1000, 2000});
    std::string cut_late = gzip_members(text + text, every_few);
    cut_late.resize(cut_late.size() - 30);
    gzip_header_options method_7;
    method_7.method = 7;
    return {
        {"members_of_a_few_bytes", gzip_members(text, every_few)},
        {"members_of_0_and_1_bytes", zero_and_one},
        {"members_inside_members", nested},
        {"members_after_the_end", after_end},
        {"bgzf_with_end_block", bgzf},
        {"bgzf_without_end_block", bgzf_file(text, 300, false)},
        {"bgzf_wrong_block_sizes", wrong_sizes + bgzf_end_block()},
        {"damage_then_good_members", good + damaged_member(text) + good},
        {"bad_method_then_good_members", good + gzip_member("x", method_7) + good},
        {"cut_in_a_late_member", cut_late},
        {"plain", text + inner},
    };
}

class ThreadedReader : public testing::TestWithParam<reader_mode> {};

TEST_P(ThreadedReader, GivesWhatOneThreadGives)
{
    gzip_reader_tuning threaded = GetParam().tuning;
    gzip_reader_tuning one_thread = threaded;
    one_thread.workers = 0;
    temp_dir dir;
    for (const stress_case &c : stress_cases()) {
        for (size_t chunk : {size_t(1), size_t(13), size_t(4096), size_t(300000)}) {
            SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
            transcript expected = read_all(dir, c.file, one_thread, chunk);
            transcript got = read_all(dir, c.file, threaded, chunk);
            EXPECT_TRUE(got == expected) << got.bytes.size() << " bytes, closed " << got.closed
                                         << "; one thread: " << expected.bytes.size()
                                         << " bytes, closed " << expected.closed;
        }
    }
}

// Bytes of later members never come through after damage, and the data
// after the end never shows: the chain of confirmed members decides.
TEST_P(ThreadedReader, NothingPastDamageOrTheEnd)
{
    temp_dir dir;
    std::string text = letters(3000, 9);
    std::string good = gzip_members(text, {1000, 2000});
    transcript damaged = read_all(dir, good + damaged_member(text) + good, GetParam().tuning, 4096);
    EXPECT_LE(damaged.bytes.size(), 2 * text.size());
    EXPECT_EQ(damaged.bytes.compare(0, text.size(), text), 0);
    EXPECT_EQ(damaged.counts.back(), -1);
    transcript ended = read_all(dir, good + "garbage" + good, GetParam().tuning, 4096);
    EXPECT_EQ(ended.bytes, text);
    EXPECT_TRUE(ended.at_end.back());
}

std::vector<reader_mode> threaded_modes()
{
    std::vector<reader_mode> modes;
    for (const reader_mode &mode : reader_modes()) {
        if (mode.tuning.workers != 0)
            modes.push_back(mode);
    }
    return modes;
}

INSTANTIATE_TEST_SUITE_P(Modes, ThreadedReader, testing::ValuesIn(threaded_modes()),
                         reader_mode_name);

} // namespace
