// Block headers read as zlib reads them: for headers made at random and for
// each kind of bad header, the same verdict as zlib's inflater stopped right
// after a header (Z_TREES), after the same bits, from any first bit.
#include "deflate_header.h"
#include "raw_builder.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

struct verdict {
    deflate_header_result result;
    size_t bits = 0; // for a whole header
};

// zlib's verdict on the header at bit skip of bytes.
verdict zlib_verdict(const std::string &bytes, unsigned skip)
{
    z_stream z{};
    inflateInit2(&z, -15);
    if (!bytes.empty()) {
        inflatePrime(&z, static_cast<int>(8 - skip), static_cast<unsigned char>(bytes[0]) >> skip);
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data() + 1));
        z.avail_in = static_cast<uInt>(bytes.size() - 1);
    }
    unsigned char out;
    z.next_out = &out;
    z.avail_out = 0;
    int status = inflate(&z, Z_TREES);
    verdict v;
    if (status == Z_DATA_ERROR) {
        v.result = deflate_header_refused;
    } else if (z.data_type & 256) {
        v.result = deflate_header_whole;
        size_t taken = (bytes.empty() ? 0 : 8 - skip) + 8 * z.total_in;
        v.bits = taken - static_cast<size_t>(z.data_type & 7);
    } else {
        v.result = deflate_header_short;
    }
    inflateEnd(&z);
    return v;
}

int verdicts_seen[3];

void expect_zlib_verdict(const std::string &bytes, unsigned skip, const std::string &what)
{
    verdict expected = zlib_verdict(bytes, skip);
    verdicts_seen[expected.result]++;
    deflate_header header;
    deflate_header_result result = deflate_header_read(
        reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), skip, &header);
    ASSERT_EQ(result, expected.result) << what << ", first bit " << skip;
    if (result == deflate_header_whole) {
        ASSERT_EQ(header.bits, expected.bits) << what << ", first bit " << skip;
    }
}

// The start of a dynamic header, after skip bits of filler: the counts of
// codes, then the 19 code length code lengths (in symbol order).
void begin_dynamic_header(deflate_bit_writer *out, std::mt19937 &random, unsigned skip,
                          unsigned literal_codes, unsigned distance_codes,
                          const unsigned *code_length_lengths)
{
    static const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    out->put(static_cast<unsigned>(random()), skip);
    out->put(random() & 1, 1);
    out->put(2, 2);
    out->put(literal_codes - 257, 5);
    out->put(distance_codes - 1, 5);
    out->put(19 - 4, 4);
    for (unsigned symbol : order)
        out->put(code_length_lengths[symbol], 3);
}

// A dynamic header whose code length code has the given lengths (19, in
// symbol order) and whose code lengths are then written with the code
// length code when it is complete (symbols as they come), or as random bits
// otherwise.
std::string dynamic_header(std::mt19937 &random, unsigned skip, unsigned literal_codes,
                           unsigned distance_codes, const std::vector<unsigned> &code_lengths,
                           const std::vector<unsigned> &symbols)
{
    deflate_bit_writer out;
    begin_dynamic_header(&out, random, skip, literal_codes, distance_codes, code_lengths.data());
    // Canonical codes of the code length code.
    unsigned count[8] = {}, next[8] = {};
    for (unsigned length : code_lengths)
        count[length]++;
    count[0] = 0;
    for (unsigned length = 1, code = 0; length < 8; length++) {
        code = (code + count[length - 1]) << 1;
        next[length] = code;
    }
    std::vector<unsigned> codes(19);
    for (unsigned symbol = 0; symbol < 19; symbol++) {
        if (code_lengths[symbol] != 0)
            codes[symbol] = next[code_lengths[symbol]]++;
    }
    for (unsigned symbol : symbols) {
        out.put_code(codes[symbol], code_lengths[symbol]);
        if (symbol == 16)
            out.put(random() & 3, 2);
        if (symbol == 17)
            out.put(random() & 7, 3);
        if (symbol == 18)
            out.put(random() & 127, 7);
    }
    for (int i = 0; i < 8; i++)
        out.put(static_cast<unsigned>(random()), 8);
    return out.bytes;
}

// Code length code lengths: usually a complete code over a few symbols,
// sometimes any lengths at all.
std::vector<unsigned> code_length_code(std::mt19937 &random)
{
    std::vector<unsigned> lengths(19, 0);
    if (random() % 4 == 0) {
        for (unsigned &length : lengths)
            length = random() % 8 * (random() % 2);
        return lengths;
    }
    // A complete code: split code space at random until it is used up.
    std::vector<unsigned> pool = {1};
    for (int splits = random() % 7; splits > 0 && pool.size() < 19; splits--) {
        size_t at = random() % pool.size();
        if (pool[at] < 7) {
            pool[at]++;
            pool.push_back(pool[at]);
        }
    }
    if (pool.size() == 1)
        pool = {1, 1};
    std::vector<unsigned> symbols(19);
    for (unsigned i = 0; i < 19; i++)
        symbols[i] = i;
    std::shuffle(symbols.begin(), symbols.end(), random);
    // Code lengths and the runs of zeros, which real headers use.
    for (unsigned wanted : {0u, 18u, 4u})
        std::swap(*std::find(symbols.begin(), symbols.end(), wanted), symbols[wanted == 0 ? 0 : wanted == 18 ? 1 : 2]);
    for (size_t i = 0; i < pool.size(); i++)
        lengths[symbols[i]] = pool[i];
    return lengths;
}

// Lengths of a complete code over count of size symbols (at most 15 bits),
// one of them must_have: code space split at random.
std::vector<unsigned> complete_code(std::mt19937 &random, unsigned size, unsigned count,
                                    unsigned must_have)
{
    std::vector<unsigned> pool = {1, 1};
    while (pool.size() < count) {
        size_t at = random() % pool.size();
        if (pool[at] >= 15)
            continue;
        pool[at]++;
        pool.push_back(pool[at]);
    }
    std::vector<unsigned> symbols(size);
    for (unsigned i = 0; i < size; i++)
        symbols[i] = i;
    std::shuffle(symbols.begin(), symbols.end(), random);
    std::swap(*std::find(symbols.begin(), symbols.end(), must_have), symbols[0]);
    std::vector<unsigned> lengths(size, 0);
    for (size_t i = 0; i < pool.size(); i++)
        lengths[symbols[i]] = pool[i];
    return lengths;
}

// A dynamic header that writes lengths (literal/length then distance
// codes) with a complete code length code: 0 to 15 in 5 bits, 16 in 2, 17
// and 18 in 3; runs written with 16, 17 and 18 now and then.
std::string header_of_lengths(std::mt19937 &random, unsigned skip, unsigned literal_codes,
                              const std::vector<unsigned> &lengths)
{
    // Half the code space for the 16 lengths, a quarter for 16 and an eighth
    // each for 17 and 18; canonical codes 00 (16), 010 (17), 011 (18), then
    // 10000 on for the lengths 0 to 15.
    static const unsigned code_length_lengths[19] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                                                     5, 5, 5, 5, 5, 5, 2, 3, 3};
    deflate_bit_writer out;
    begin_dynamic_header(&out, random, skip, literal_codes,
                         static_cast<unsigned>(lengths.size() - literal_codes), code_length_lengths);
    auto code = [&out](unsigned value, unsigned bits) { out.put_code(value, bits); };
    for (size_t i = 0; i < lengths.size();) {
        size_t run = 1;
        while (i + run < lengths.size() && lengths[i + run] == lengths[i] && run < 138)
            run++;
        if (lengths[i] == 0 && run >= 11 && random() % 2) {
            code(3, 3); // 18: 011
            out.put(static_cast<unsigned>(run - 11), 7);
            i += run;
        } else if (lengths[i] == 0 && run >= 3 && random() % 2) {
            size_t n = run < 10 ? run : 10;
            code(2, 3); // 17: 010
            out.put(static_cast<unsigned>(n - 3), 3);
            i += n;
        } else if (i > 0 && lengths[i - 1] == lengths[i] && run >= 3 && random() % 2) {
            size_t n = run < 6 ? run : 6;
            code(0, 2); // 16: 00
            out.put(static_cast<unsigned>(n - 3), 2);
            i += n;
        } else {
            code(16 + lengths[i], 5);
            i++;
        }
    }
    for (int i = 0; i < 8; i++)
        out.put(static_cast<unsigned>(random()), 8);
    return out.bytes;
}

TEST(DeflateHeader, RandomHeadersAsZlib)
{
    std::mt19937 random(17);
    int before[3] = {verdicts_seen[0], verdicts_seen[1], verdicts_seen[2]};
    for (int trial = 0; trial < 40000; trial++) {
        unsigned skip = random() % 8;
        std::string bytes;
        if (trial % 2 == 0) {
            // Code sets that are complete, or one length off.
            unsigned literal_codes = 257 + random() % 30;
            unsigned distance_codes = 1 + random() % 30;
            std::vector<unsigned> lengths =
                complete_code(random, literal_codes, 2 + random() % (literal_codes - 1), 256);
            std::vector<unsigned> distances =
                distance_codes == 1 ? std::vector<unsigned>{static_cast<unsigned>(random() % 2)}
                                    : complete_code(random, distance_codes,
                                                    2 + random() % (distance_codes - 1), 0);
            lengths.insert(lengths.end(), distances.begin(), distances.end());
            if (random() % 3 == 0) {
                unsigned &length = lengths[random() % lengths.size()];
                length = random() % 2 ? (length + 1) % 16 : random() % 16;
            }
            bytes = header_of_lengths(random, skip, literal_codes, lengths);
        } else {
            unsigned literal_codes = 257 + random() % 32;
            unsigned distance_codes = 1 + random() % 32;
            std::vector<unsigned> lengths = code_length_code(random);
            std::vector<unsigned> used;
            for (unsigned symbol = 0; symbol < 19; symbol++) {
                if (lengths[symbol] != 0)
                    used.push_back(symbol);
            }
            std::vector<unsigned> symbols;
            for (unsigned have = 0; have < literal_codes + distance_codes && !used.empty();) {
                unsigned symbol = used[random() % used.size()];
                symbols.push_back(symbol);
                have += symbol < 16 ? 1 : symbol == 18 ? 11 : 3;
            }
            bytes = dynamic_header(random, skip, literal_codes, distance_codes, lengths, symbols);
        }
        std::string what = "trial " + std::to_string(trial);
        expect_zlib_verdict(bytes, skip, what);
        // Cut short anywhere: zlib either decided before the cut or waits.
        size_t cut = random() % (bytes.size() + 1);
        expect_zlib_verdict(bytes.substr(0, cut), skip, what + ", cut at " + std::to_string(cut));
    }
    // The headers made reach every verdict, many times over.
    for (int result : {deflate_header_whole, deflate_header_refused, deflate_header_short})
        EXPECT_GE(verdicts_seen[result] - before[result], 2000) << result;
}

// Real headers, from zlib's own compressor at every level and strategy, at
// every first bit, whole and cut at every byte.
TEST(DeflateHeader, RealHeadersAsZlib)
{
    std::string text;
    for (int i = 0; i < 3000; i++)
        text += "record " + std::to_string(i * 7919 % 1000) + " of the day, key k" +
                std::to_string(i % 97) + "\n";
    for (int level : {1, 6, 9}) {
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
            z_stream z{};
            deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
            std::string out(deflateBound(&z, text.size()), '\0');
            z.next_in = reinterpret_cast<Bytef *>(&text[0]);
            z.avail_in = static_cast<uInt>(text.size());
            z.next_out = reinterpret_cast<Bytef *>(&out[0]);
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, Z_FINISH);
            out.resize(z.total_out);
            deflateEnd(&z);
            for (unsigned skip = 0; skip < 8; skip++) {
                // The header shifted to begin at bit skip.
                std::string shifted(out.size() + 1, '\0');
                for (size_t bit = 0; bit < 8 * out.size(); bit++) {
                    if ((static_cast<unsigned char>(out[bit / 8]) >> (bit % 8)) & 1u)
                        shifted[(bit + skip) / 8] |= static_cast<char>(1u << ((bit + skip) % 8));
                }
                std::string what = "level " + std::to_string(level) + " strategy " + std::to_string(strategy);
                for (size_t cut = 0; cut <= std::min<size_t>(shifted.size(), 300); cut++)
                    expect_zlib_verdict(shifted.substr(0, cut), skip, what);
                deflate_header header;
                ASSERT_EQ(deflate_header_read(reinterpret_cast<const unsigned char *>(shifted.data()),
                                              shifted.size(), skip, &header),
                          deflate_header_whole);
                EXPECT_TRUE(header.complete) << what;
            }
        }
    }
}

// The kinds of bad header one at a time, and the incomplete code sets zlib
// takes, which are marked as not complete.
TEST(DeflateHeader, EachKindOfHeader)
{
    struct header_case {
        const char *name;
        std::vector<unsigned> literal_lengths; // beyond them, lengths of 0
        std::vector<unsigned> distance_lengths;
        deflate_header_result result;
        bool complete;
    };
    // 256 literals of 8 bits and the end of the block of 8 bits would
    // over-subscribe: 255 literals and the end make a complete code.
    std::vector<unsigned> full(255, 8);
    full.push_back(0);
    full.push_back(8);
    std::vector<unsigned> full_one_more = full;
    full_one_more[255] = 8;
    std::vector<unsigned> one_short = full;
    one_short[0] = 0;
    std::vector<unsigned> end_only(257, 0);
    end_only[256] = 1;
    std::vector<unsigned> no_end = full;
    no_end[256] = 0;
    no_end[255] = 8;
    const header_case cases[] = {
        {"complete", full, {1, 1}, deflate_header_whole, true},
        {"over_subscribed_literals", full_one_more, {1, 1}, deflate_header_refused, false},
        {"incomplete_literals", one_short, {1, 1}, deflate_header_refused, false},
        {"no_end_of_block", no_end, {1, 1}, deflate_header_refused, false},
        {"only_the_end_of_block", end_only, {1, 1}, deflate_header_whole, false},
        {"one_distance_code", full, {1}, deflate_header_whole, false},
        {"no_distance_code", full, {0}, deflate_header_whole, false},
        {"incomplete_distances", full, {2, 2, 2}, deflate_header_refused, false},
        {"over_subscribed_distances", full, {1, 1, 1}, deflate_header_refused, false},
    };
    std::mt19937 random(3);
    for (const header_case &c : cases) {
        std::vector<unsigned> lengths = c.literal_lengths;
        lengths.insert(lengths.end(), c.distance_lengths.begin(), c.distance_lengths.end());
        std::string bytes = header_of_lengths(random, 0, static_cast<unsigned>(c.literal_lengths.size()),
                                              lengths);
        deflate_header header;
        deflate_header_result result = deflate_header_read(
            reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), 0, &header);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(zlib_verdict(bytes, 0).result, c.result) << c.name;
        if (result == deflate_header_whole) {
            EXPECT_EQ(header.complete, c.complete) << c.name;
        }
    }
    // Stored blocks: the lengths checked; type 3 refused.
    EXPECT_EQ(zlib_verdict(std::string("\x01\x05\x00\xfa\xff", 5), 0).result, deflate_header_whole);
    deflate_header header;
    EXPECT_EQ(deflate_header_read(reinterpret_cast<const unsigned char *>("\x01\x05\x00\xfa\xff"), 5, 0,
                                  &header),
              deflate_header_whole);
    EXPECT_EQ(header.stored_length, 5u);
    EXPECT_EQ(deflate_header_read(reinterpret_cast<const unsigned char *>("\x01\x05\x00\xfa\xfe"), 5, 0,
                                  &header),
              deflate_header_refused);
    EXPECT_EQ(deflate_header_read(reinterpret_cast<const unsigned char *>("\x07"), 1, 0, &header),
              deflate_header_refused);
}

} // namespace
