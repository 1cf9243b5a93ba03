// The block finder against zlib: it finds every block that zlib's inflater
// walks into in zlib's own streams and every header zlib takes, is seldom
// fooled by random bytes, and stops where it must at the edges of its range
// and of its bytes.
#include "deflate_block_finder.h"
#include "deflate_header.h"
#include "raw_builder.h"
#include "zlib_reference.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <iostream>
#include <numeric>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

unsigned bit_of(const std::string &bytes, size_t bit)
{
    return (static_cast<unsigned char>(bytes[bit / 8]) >> (bit % 8)) & 1u;
}

// A search over the first size bytes, copied to a buffer of that size so
// that a sanitizer sees any read past them.
deflate_block_finder_result find(const std::string &bytes, size_t size, size_t from, size_t until,
                                 deflate_block_candidate *c, size_t *bit)
{
    std::vector<unsigned char> copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    return deflate_block_finder_next(copy.data(), size, from, until, c, bit);
}

// The first bit of each block, as zlib's inflater walks from one to the
// next, of a stream that ends with its final block.
std::vector<size_t> zlib_block_bits(const std::string &stream)
{
    reference_blocks walk = reference_walk_blocks(stream);
    EXPECT_TRUE(walk.whole);
    EXPECT_EQ(walk.bytes_left, 0u);
    return walk.bits;
}

// The bits of the block header at bit as zlib reads it (stopped after it
// by Z_TREES), or 0 when zlib refuses it or waits for more.
size_t zlib_header_bits(const std::string &bytes, size_t bit)
{
    size_t at = bit / 8;
    z_stream z{};
    inflateInit2(&z, -15);
    inflatePrime(&z, static_cast<int>(8 - bit % 8), static_cast<unsigned char>(bytes[at]) >> (bit % 8));
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data() + at + 1));
    z.avail_in = static_cast<uInt>(std::min(bytes.size() - at - 1, deflate_header_most_bytes + 8));
    unsigned char out;
    z.next_out = &out;
    z.avail_out = 0;
    inflate(&z, Z_TREES);
    bool whole = (z.data_type & 256) != 0; // stopped after a header it took
    size_t bits = 8 - bit % 8 + 8 * z.total_in - static_cast<size_t>(z.data_type & 7);
    inflateEnd(&z);
    return whole ? bits : 0;
}

// zlib takes a non-final header of the candidate's type at each of its
// bits, ending at its data_bit. A dynamic one has complete codes; a stored
// one has zero bits from its first bit to LEN, and its range is as long as
// the zero bits allow.
void expect_zlib_takes(const std::string &bytes, const deflate_block_candidate &c)
{
    for (size_t bit = c.first_bit; bit <= c.last_bit; bit++) {
        EXPECT_EQ(zlib_header_bits(bytes, bit), c.data_bit - bit) << "bit " << bit;
        EXPECT_EQ(bit_of(bytes, bit) | bit_of(bytes, bit + 1) << 1 | bit_of(bytes, bit + 2) << 2, c.type * 2u)
            << "BFINAL and BTYPE at " << bit;
    }
    if (c.type == deflate_dynamic) {
        EXPECT_EQ(c.last_bit, c.first_bit);
        deflate_header header;
        deflate_header_read(reinterpret_cast<const unsigned char *>(bytes.data()) + c.first_bit / 8,
                            bytes.size() - c.first_bit / 8, c.first_bit % 8, &header);
        EXPECT_TRUE(header.complete) << "bit " << c.first_bit;
        return;
    }
    EXPECT_EQ(c.length_bit % 8, 0u);
    EXPECT_EQ(c.last_bit, c.length_bit - 3);
    for (size_t bit = c.first_bit; bit < c.length_bit; bit++)
        EXPECT_EQ(bit_of(bytes, bit), 0u) << "padding bit " << bit;
    if (c.first_bit > 0 && c.first_bit > c.length_bit - 10) {
        EXPECT_EQ(bit_of(bytes, c.first_bit - 1), 1u) << "the range could begin earlier";
    }
    size_t at = c.length_bit / 8;
    EXPECT_EQ(c.stored_length, static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// The finder from bit 0 to the end, each search from the bit after the
// last candidate; every candidate checked with zlib.
std::vector<deflate_block_candidate> checked_walk(const std::string &bytes)
{
    std::vector<deflate_block_candidate> found;
    deflate_block_candidate c;
    size_t from = 0, end_bit = 0;
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    while (deflate_block_finder_next(data, bytes.size(), from, SIZE_MAX, &c, &end_bit) == deflate_block_found) {
        expect_zlib_takes(bytes, c);
        found.push_back(c);
        EXPECT_GE(c.first_bit, from);
        if (c.first_bit < from || c.last_bit < c.first_bit)
            break;
        from = c.last_bit + 1;
    }
    // Only a header that could still be whole stops the walk.
    EXPECT_GE(end_bit + 8 * deflate_header_most_bytes, 8 * bytes.size());
    return found;
}

struct stream_case {
    const char *name;
    bool random; // random bytes rather than records
    int level, strategy;
    int flush;          // after every flush_every bytes of input
    size_t flush_every; // 0: none
};

std::string compress(const stream_case &c)
{
    record_plan plan{record_shape::realistic, 11, SIZE_MAX, 1500000};
    std::string input = c.random ? random_bytes(700000, 5) : generate_records(plan);
    z_stream z{};
    deflateInit2(&z, c.level, Z_DEFLATED, -15, 8, c.strategy);
    std::string out(deflateBound(&z, input.size()) + input.size() / 100 + 1024, '\0');
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    size_t chunk = c.flush_every != 0 ? c.flush_every : input.size();
    for (size_t at = 0; at < input.size(); at += chunk) {
        z.next_in = reinterpret_cast<Bytef *>(&input[at]);
        z.avail_in = static_cast<uInt>(std::min(chunk, input.size() - at));
        bool last = at + chunk >= input.size();
        EXPECT_EQ(deflate(&z, last ? Z_FINISH : c.flush), last ? Z_STREAM_END : Z_OK);
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

class DeflateBlockFinderStreams : public testing::TestWithParam<stream_case> {};

// Every non-final dynamic block found at its first bit, every non-final
// stored block within a range, and few candidates that are not blocks.
TEST_P(DeflateBlockFinderStreams, FindsEveryBlockZlibWalksInto)
{
    const stream_case &c = GetParam();
    std::string stream = compress(c);
    std::vector<size_t> blocks = zlib_block_bits(stream);
    ASSERT_GE(stream.size(), 200000u);
    ASSERT_GE(blocks.size(), 8u);
    std::vector<deflate_block_candidate> found = checked_walk(stream);
    size_t blocks_of[4] = {}, false_of[4] = {};
    for (size_t bit : blocks) {
        unsigned type = bit_of(stream, bit + 1) | bit_of(stream, bit + 2) << 1;
        if (bit_of(stream, bit) == 1 || (type != deflate_dynamic && type != deflate_stored))
            continue;
        blocks_of[type]++;
        EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const deflate_block_candidate &f) {
            return f.type == static_cast<deflate_block_type>(type) && f.first_bit <= bit && bit <= f.last_bit;
        })) << "block of type " << type << " at bit " << bit;
    }
    for (const deflate_block_candidate &f : found) {
        false_of[f.type] += std::none_of(blocks.begin(), blocks.end(),
                                         [&f](size_t bit) { return f.first_bit <= bit && bit <= f.last_bit; });
    }
    std::cout << c.name << ": " << stream.size() << " bytes, " << blocks.size() << " blocks, not final "
              << blocks_of[deflate_dynamic] << " dynamic and " << blocks_of[deflate_stored]
              << " stored; false candidates " << false_of[deflate_dynamic] << " dynamic, "
              << false_of[deflate_stored] << " stored\n";
    EXPECT_LE(false_of[deflate_dynamic], 1u);
    EXPECT_LE(false_of[deflate_stored], 2 + stream.size() / (128 * 1024));
}

const stream_case stream_cases[] = {
    {"level_1", false, 1, Z_DEFAULT_STRATEGY, Z_NO_FLUSH, 0},
    {"level_6", false, 6, Z_DEFAULT_STRATEGY, Z_NO_FLUSH, 0},
    {"level_9", false, 9, Z_DEFAULT_STRATEGY, Z_NO_FLUSH, 0},
    {"huffman_only", false, 6, Z_HUFFMAN_ONLY, Z_NO_FLUSH, 0},
    {"rle", false, 6, Z_RLE, Z_NO_FLUSH, 0},
    {"fixed", false, 6, Z_FIXED, Z_NO_FLUSH, 0},
    {"sync_flushes", false, 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, 9000},
    {"full_flushes", false, 1, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, 5000},
    {"stored_random", true, 0, Z_DEFAULT_STRATEGY, Z_NO_FLUSH, 0},
};

INSTANTIATE_TEST_SUITE_P(Zlib, DeflateBlockFinderStreams, testing::ValuesIn(stream_cases),
                         [](const testing::TestParamInfo<stream_case> &info) { return std::string(info.param.name); });

// Random bytes pass for a dynamic header about once in 10^10 bits, and for
// a stored one (LEN and NLEN, 3 zero bits) once in 2^19 bytes.
TEST(DeflateBlockFinder, RandomBytesSeldomPass)
{
    std::vector<deflate_block_candidate> found = checked_walk(random_bytes(8 << 20, 1));
    size_t dynamic = std::count_if(found.begin(), found.end(),
                                   [](const deflate_block_candidate &c) { return c.type == deflate_dynamic; });
    std::cout << "8 MiB of random bytes: " << dynamic << " dynamic, " << found.size() - dynamic << " stored\n";
    EXPECT_LE(dynamic, 1u);
    EXPECT_GE(found.size() - dynamic, 4u);
    EXPECT_LE(found.size() - dynamic, 48u);
}

const unsigned code_length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A non-final dynamic header: the counts, the first `stored` code length
// code lengths of code_lengths (19, in symbol order), and the literal/length
// and distance code lengths, each written with its own code.
void put_dynamic(deflate_bit_writer *out, unsigned distances, const unsigned *code_lengths, unsigned stored,
                 const std::vector<unsigned> &lengths)
{
    unsigned literals = static_cast<unsigned>(lengths.size()) - distances;
    out->put(0 | 2 << 1 | (literals - 257) << 3 | (distances - 1) << 8 | (stored - 4) << 13, 17);
    for (unsigned i = 0; i < stored; i++)
        out->put(code_lengths[code_length_order[i]], 3);
    unsigned next[8] = {}, per_length[8] = {}, codes[19] = {};
    for (unsigned s = 0; s < 19; s++)
        per_length[code_lengths[s]]++;
    for (unsigned length = 2; length <= 7; length++)
        next[length] = (next[length - 1] + per_length[length - 1]) << 1;
    for (unsigned s = 0; s < 19; s++)
        codes[s] = code_lengths[s] != 0 ? next[code_lengths[s]]++ : 0;
    for (unsigned length : lengths)
        out->put_code(codes[length], code_lengths[length]);
}

// A random header that zlib takes, with any HLIT and HDIST: two 1-bit
// literal/length codes (one for the end of the block), and two 1-bit
// distance codes or (*complete false) one or none. Its code length code is
// complete over 0, 1 and maybe more, of lengths up to 7, and may store more
// lengths than it needs.
void put_random_dynamic(deflate_bit_writer *out, std::mt19937 &random, bool *complete)
{
    unsigned literals = 257 + random() % 30, distances = 1 + random() % 30;
    std::vector<unsigned> lengths(literals + distances, 0);
    lengths[256] = lengths[random() % 256] = 1;
    unsigned distance = random() % distances;
    lengths[literals + distance] = random() % 4 != 0;
    *complete = distances > 1 && random() % 4 != 0;
    if (*complete)
        lengths[literals + distance] = lengths[literals + (distance + 1 + random() % (distances - 1)) % distances] = 1;
    std::vector<unsigned> order(19);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin() + 2, order.end(), random);
    // A complete code: code space split at random, 0 and 1 given codes first.
    std::vector<unsigned> code = {1, 1};
    for (size_t count = 2 + random() % 18; code.size() < count;) {
        size_t at = random() % code.size();
        if (code[at] < 7)
            code.push_back(++code[at]);
    }
    std::shuffle(code.begin(), code.end(), random);
    unsigned code_lengths[19] = {}, stored = 19;
    for (size_t i = 0; i < code.size(); i++)
        code_lengths[order[i]] = code[i];
    while (stored > 4 && code_lengths[code_length_order[stored - 1]] == 0)
        stored--;
    put_dynamic(out, distances, code_lengths, stored + random() % (20 - stored), lengths);
}

// A header at each bit of a byte, some bytes in, with ones before it and
// random bytes after: found there exactly when zlib takes it and it is a
// candidate, with the ends of the range honoured to the bit; with the bytes
// cut before the header ends, waited for rather than misjudged.
TEST(DeflateBlockFinder, HeaderAtEveryBitOfAByte)
{
    std::mt19937 random(21);
    for (int trial = 0; trial < 3000; trial++) {
        size_t at = trial % 8 + 8 * (trial / 32 % 24);
        bool stored = trial / 8 % 4 == 0, complete = true;
        deflate_bit_writer out;
        for (size_t i = 0; i < at; i++)
            out.put(1, 1);
        if (stored) {
            out.put(0, 3 + (8 - (at + 3) % 8) % 8);
            out.bytes += std::string("\x05\x00\xfa\xff", 4) + "12345";
        } else {
            put_random_dynamic(&out, random, &complete);
        }
        std::string bytes = out.bytes + random_bytes(64, trial);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", header at " + std::to_string(at));
        size_t header_bits = zlib_header_bits(bytes, at);
        ASSERT_NE(header_bits, 0u);
        deflate_block_candidate c{};
        size_t bit = 0, last = stored ? (at + 3 + 7) / 8 * 8 - 3 : at, end = at + header_bits;
        ASSERT_EQ(find(bytes, bytes.size(), 0, at, &c, &bit), complete ? deflate_block_found : deflate_block_none);
        if (!complete)
            continue;
        EXPECT_EQ(c.last_bit, at) << "cut at until";
        ASSERT_EQ(find(bytes, bytes.size(), 0, SIZE_MAX, &c, &bit), deflate_block_found);
        EXPECT_EQ(c.type, stored ? deflate_stored : deflate_dynamic);
        EXPECT_EQ(c.first_bit, at);
        EXPECT_EQ(c.last_bit, last);
        EXPECT_EQ(c.data_bit, end);
        expect_zlib_takes(bytes, c);
        if (at > 0) {
            EXPECT_EQ(find(bytes, bytes.size(), 0, at - 1, &c, &bit), deflate_block_none);
        }
        deflate_block_finder_result later = find(bytes, bytes.size(), at + 1, SIZE_MAX, &c, &bit);
        EXPECT_GT(later == deflate_block_found ? c.first_bit : bit, at) << "cut at from";
        EXPECT_TRUE(at == last || (c.first_bit == at + 1 && c.last_bit == last)) << "cut at from";
        for (size_t cut = 0; cut < end / 8 + 24; cut++) {
            bool whole = 8 * cut >= end;
            ASSERT_EQ(find(bytes, cut, 0, SIZE_MAX, &c, &bit), whole ? deflate_block_found : deflate_block_need_bytes)
                << "cut at " << cut;
            EXPECT_EQ(whole ? c.first_bit : bit, whole ? at : std::min<size_t>(at, 8 * cut)) << "cut at " << cut;
        }
    }
}

// A dynamic header at bit 48 with HLIT 0 whose next 32 bits read as LEN
// and NLEN: a stored header may begin at bits 51 to 53, inside it. The
// dynamic one comes first.
TEST(DeflateBlockFinder, StoredHeaderInsideADynamicOne)
{
    // With HDIST 22 and 19 code length code lengths, NLEN is the complement
    // of LEN for this code length code (lengths of the symbols 0 to 18).
    unsigned code_lengths[19] = {2, 2, 0, 0, 0, 4, 6, 0, 0, 0, 3, 5, 0, 0, 0, 0, 7, 7, 2};
    deflate_bit_writer out;
    out.put(0xFFFFFF, 24);
    out.put(0xFFFFFF, 24);
    // Literal 0 and the end of the block in 1 bit each, two distances of 1 bit.
    std::vector<unsigned> lengths(257 + 23, 0);
    lengths[0] = lengths[256] = lengths[257] = lengths[258] = 1;
    put_dynamic(&out, 23, code_lengths, 19, lengths);
    std::string bytes = out.bytes + random_bytes(64, 3);
    deflate_block_candidate c{};
    size_t bit = 0;
    for (size_t from : {0, 49}) {
        ASSERT_EQ(find(bytes, bytes.size(), from, SIZE_MAX, &c, &bit), deflate_block_found);
        EXPECT_EQ(c.type, from == 0 ? deflate_dynamic : deflate_stored);
        EXPECT_EQ(c.first_bit, from == 0 ? 48u : 51u);
        expect_zlib_takes(bytes, c);
    }
}

// Ranges with nothing in them, and ranges past the bytes, over ones only
// (every header final).
TEST(DeflateBlockFinder, EmptyRangesAndNoBytes)
{
    struct range_case {
        const char *name;
        size_t size, from, until;
        deflate_block_finder_result result;
        size_t undecided_bit;
    } const cases[] = {
        {"from_after_until", 64, 100, 99, deflate_block_none, 0},
        {"one_bit", 64, 100, 100, deflate_block_none, 0},
        {"every_bit", 64, 0, 8 * 64 - 1, deflate_block_none, 0},
        {"on_past_the_end", 64, 0, SIZE_MAX, deflate_block_need_bytes, 8 * 64},
        {"from_past_the_end", 64, 600, 700, deflate_block_need_bytes, 600},
        {"no_bytes", 0, 0, SIZE_MAX, deflate_block_need_bytes, 0},
        {"no_bytes_from_after_until", 0, 5, 4, deflate_block_none, 0},
    };
    for (const range_case &c : cases) {
        deflate_block_candidate candidate;
        size_t bit = SIZE_MAX;
        EXPECT_EQ(find(std::string(64, '\xff'), c.size, c.from, c.until, &candidate, &bit), c.result) << c.name;
        EXPECT_EQ(bit, c.result == deflate_block_need_bytes ? c.undecided_bit : SIZE_MAX) << c.name;
    }
}

} // namespace
