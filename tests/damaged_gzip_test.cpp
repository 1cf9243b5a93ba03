// Damaged gzip members, read in every reader mode: the bytes delivered before
// the damage are exactly those zlib decodes from the same file, then every
// read fails. The damage sits within a member's first 32 KiB of output, in
// the middle of the reader's 128 KiB of output, and right after a 128 KiB cut
// of the input; the expected bytes come from zlib (zlib_reference.h).
#include "gzip_reader.h"
#include "raw_builder.h"
#include "reader_modes.h"
#include "test_support.h"
#include "zlib_reference.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

const std::string &records()
{
    static const std::string bytes = realistic_records(23, 1600);
    return bytes;
}

const size_t input_cut = 128 * 1024; // the reader's default input span

// Deflate data of output bytes of records, flushed to a byte boundary and
// not final; with a start in the file, padded with stored blocks so that
// what follows begins `after_cut` bytes past the first input cut after it.
std::string flushed_prefix(size_t output, size_t file_start = 0, size_t after_cut = SIZE_MAX)
{
    std::string prefix = deflate_raw_flushed(records().substr(0, output));
    if (after_cut == SIZE_MAX)
        return prefix;
    size_t target = (file_start + prefix.size() + 5) / input_cut * input_cut + input_cut + after_cut;
    while (file_start + prefix.size() < target) {
        size_t gap = target - file_start - prefix.size();
        prefix += deflate_stored_block(gap > 60000 ? 50000 : gap - 5);
    }
    return prefix;
}

// Deflate data of records flushed every `every` bytes, the last flush
// included: many small blocks, not final, ending on a byte boundary.
std::string flushed_in_blocks(const std::string &data, size_t every)
{
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 16 * (data.size() / every + 1), '\0');
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    for (size_t at = 0; at < data.size(); at += every) {
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data() + at));
        z.avail_in = static_cast<uInt>(std::min(every, data.size() - at));
        deflate(&z, Z_SYNC_FLUSH);
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct damage_case {
    std::string name;
    std::string file;
};

std::string header()
{
    return gzip_header();
}

std::string flip_bit(std::string bytes, size_t at)
{
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    return bytes;
}

std::vector<damage_case> damage_cases()
{
    const std::string letters_15 = "abcdefghijklmno", letters_14 = "abcdefghijklmn";
    const std::string letters_16 = "abcdefghijklmnop";
    const std::string message = "cabbagehidemink"; // letters of the smallest set
    // Where the damage goes: early in the output, in the middle of an output
    // room, and just after an input cut.
    struct place {
        const char *name;
        size_t output;
        size_t after_cut;
    };
    const place places[] = {{"early", 3000, SIZE_MAX},
                            {"mid_room", 200000, SIZE_MAX},
                            {"after_cut", 3000, 3}};
    std::string whole = header() + deflate_raw(records()) + std::string(8, '\0');
    std::vector<damage_case> cases;
    for (const place &p : places) {
        std::string before = header() + flushed_prefix(p.output, header().size(), p.after_cut);
        std::string trailer(8, '\0');
        cases.push_back({std::string("incomplete_code_") + p.name,
                         before + deflate_letters_block(letters_14, message) + trailer});
        cases.push_back({std::string("oversubscribed_code_") + p.name,
                         before + deflate_letters_block(letters_16, message) + trailer});
        cases.push_back({std::string("block_type_3_") + p.name,
                         before + std::string("\x07", 1) + std::string(30, 'x') + trailer});
        // The same block with a complete code: the control, read whole.
        cases.push_back({std::string("complete_code_") + p.name,
                         before + deflate_letters_block(letters_15, message) + trailer});
    }
    // Bits flipped inside Huffman-coded data, and the data cut, at places
    // in the file: early, a room or so in, and just after the input cuts.
    for (size_t at : {size_t(700), size_t(45000), input_cut + 1, 2 * input_cut + 2}) {
        if (at + 8 >= whole.size())
            continue;
        cases.push_back({"bit_flip_at_" + std::to_string(at), flip_bit(whole, at)});
        cases.push_back({"cut_at_" + std::to_string(at), whole.substr(0, at)});
    }
    // Matches that reach back before the member's start, in the first member
    // and after another one.
    std::string before_start = records().substr(10000, 20000);
    std::string reaching =
        header() +
        deflate_raw_with_dictionary(records().substr(0, 9000) + before_start.substr(100, 300),
                                    before_start) +
        std::string(8, '\0');
    // After many small blocks, which the ISA-L build decodes from block to
    // block in ISA-L's own buffer, with the small tables: crafted blocks,
    // bits flipped and cuts at block boundaries of a member of 700-byte
    // flushes.
    std::string small_blocks = header() + flushed_in_blocks(records().substr(0, 90000), 700);
    cases.push_back({"incomplete_code_after_small_blocks",
                     small_blocks + deflate_letters_block(letters_14, message) + std::string(8, '\0')});
    cases.push_back({"complete_code_after_small_blocks",
                     small_blocks + deflate_letters_block(letters_15, message) + std::string(8, '\0')});
    std::string in_blocks = gzip_member_in_blocks(records(), 6, 0, 8, 700, Z_SYNC_FLUSH);
    reference_blocks walk = reference_walk_blocks(in_blocks.substr(header().size()));
    for (size_t i = walk.bits.size() / 2; i < walk.bits.size() / 2 + 40 && i < walk.bits.size(); i += 7) {
        size_t at = header().size() + walk.bits[i] / 8;
        cases.push_back({"many_blocks_cut_at_block_" + std::to_string(i), in_blocks.substr(0, at)});
        cases.push_back({"many_blocks_bit_flip_in_block_" + std::to_string(i),
                         flip_bit(in_blocks, at + 2 + i % 5)});
    }
    cases.push_back({"reaches_before_first_member", reaching});
    cases.push_back({"reaches_before_second_member", gzip_member(before_start) + reaching});
    return cases;
}

class DamagedGzip : public testing::TestWithParam<reader_mode> {};

TEST_P(DamagedGzip, DeliversWhatZlibDecodesThenFails)
{
    temp_dir dir;
    for (const damage_case &c : damage_cases()) {
        // The small-block modes cut the input everywhere already; large
        // files only make them slow.
        if (GetParam().tuning.block_size != 0 && c.file.size() > 100000)
            continue;
        std::string expected;
        bool whole = reference_gunzip(c.file, &expected, SIZE_MAX) == reference_well_formed;
        for (size_t chunk : {size_t(4096), size_t(70001)}) {
            SCOPED_TRACE(c.name + ", reads of " + std::to_string(chunk));
            int fd = open_for_reading(dir.write("input", c.file));
            gzip_reader *reader = gzip_reader_open_tuned(fd, "rb", &GetParam().tuning);
            ASSERT_NE(reader, nullptr);
            std::string delivered, buffer(chunk, '\0');
            int count;
            while ((count = gzip_reader_read(reader, &buffer[0], chunk)) > 0)
                delivered.append(buffer, 0, static_cast<size_t>(count));
            EXPECT_EQ(delivered.size(), expected.size());
            EXPECT_TRUE(delivered == expected);
            EXPECT_EQ(count, whole ? 0 : -1);
            EXPECT_EQ(gzip_reader_at_end(reader), whole);
            gzip_reader_close(reader);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllModes, DamagedGzip, testing::ValuesIn(reader_modes()),
                         reader_mode_name);

// The fixtures do what they are for: zlib refuses the crafted blocks whose
// codes are not complete, after the bytes before them, and takes the
// complete one.
TEST(DamagedGzipFixtures, CraftedBlocksAreReadAsMeant)
{
    std::string before = header() + flushed_prefix(3000);
    std::string content;
    for (const char *letters : {"abcdefghijklmn", "abcdefghijklmnop"}) {
        EXPECT_EQ(reference_gunzip(before + deflate_letters_block(letters, "abc") + std::string(8, '\0'),
                                   &content, SIZE_MAX),
                  reference_damaged);
        EXPECT_EQ(content, records().substr(0, 3000));
    }
    EXPECT_EQ(reference_gunzip(before + deflate_letters_block("abcdefghijklmno", "acab") +
                                   std::string(8, '\0'),
                               &content, SIZE_MAX),
              reference_well_formed);
    EXPECT_EQ(content, records().substr(0, 3000) + "acab");
    std::string padded = header() + flushed_prefix(3000, header().size(), 3);
    EXPECT_EQ(padded.size(), input_cut + 3);
}

} // namespace
