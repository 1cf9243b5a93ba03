// Chunks of zlib's own streams, of every kind of block and flush, decoded
// from a block boundary without their window and then filled with the real
// one: zlib's bytes between two boundaries of its block walk, ending where
// the walk says, however the input is cut into spans. A fill that needs
// bytes from before the real window fails, and so do damaged or cut input
// and output past the capacity, never giving wrong bytes.
#include "raw_builder.h"
#include "window_fill.h"
#include "windowless_decoder.h"
#include "zlib_reference.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

constexpr size_t no_end = SIZE_MAX;

unsigned bit_of(const std::string &bytes, size_t bit)
{
    return (static_cast<unsigned char>(bytes[bit / 8]) >> (bit % 8)) & 1u;
}

std::string as_string(const unsigned char *bytes, size_t size)
{
    return std::string(reinterpret_cast<const char *>(bytes), size);
}

// How to deflate: a lower mem_level makes smaller blocks. The data is
// flushed with flush at each offset in flushes; the history before it is
// dictionary.
struct deflate_plan {
    int level;
    int strategy;
    int mem_level = 8;
    std::vector<size_t> flushes = {};
    int flush = Z_SYNC_FLUSH;
    std::string dictionary = "";
};

std::string deflate_with(const std::string &data, const deflate_plan &plan)
{
    z_stream z{};
    deflateInit2(&z, plan.level, Z_DEFLATED, -15, plan.mem_level, plan.strategy);
    if (!plan.dictionary.empty())
        deflateSetDictionary(&z, reinterpret_cast<const Bytef *>(plan.dictionary.data()),
                             static_cast<uInt>(plan.dictionary.size()));
    std::string out(deflateBound(&z, data.size()) + 64 * (plan.flushes.size() + 1), '\0');
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    std::vector<size_t> points = plan.flushes;
    points.push_back(data.size());
    size_t at = 0;
    for (size_t i = 0; i < points.size(); i++) {
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data() + at));
        z.avail_in = static_cast<uInt>(points[i] - at);
        deflate(&z, i + 1 == points.size() ? Z_FINISH : plan.flush);
        at = points[i];
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The block where a chunk from block k asked to stop at stop_bit ends: the
// first at or after the bit, or the final block; no_end when zlib fails
// before either.
size_t chunk_end(const std::string &stream, const reference_blocks &w, size_t k, size_t stop_bit)
{
    for (size_t i = k; i < w.bits.size(); i++)
        if (w.bits[i] >= stop_bit || bit_of(stream, w.bits[i]) == 1)
            return i;
    return no_end;
}

std::string window_before(const std::string &output, size_t out)
{
    size_t from = out > window_fill_window_size ? out - window_fill_window_size : 0;
    return output.substr(from, out - from);
}

// Span sizes, used in turn and over again.
const std::vector<size_t> span_cuts[] = {{SIZE_MAX}, {1, 2, 3, 1, 5, 4096}, {1, 7, 65536, 300}};

// The chunk from start_bit, stopped at stop_bit, fed the stream's bytes up
// to input_end in spans. Each span is a copy that is spoilt once taken.
windowless_decoder_result decode(windowless_decoder *d, const std::string &stream, size_t start_bit,
                                 size_t stop_bit, const std::vector<size_t> &cuts,
                                 size_t input_end = SIZE_MAX)
{
    size_t at = start_bit / 8, end = std::min(input_end, stream.size());
    windowless_decoder_begin(d, start_bit % 8, stop_bit == SIZE_MAX ? stop_bit : stop_bit - 8 * at);
    for (size_t i = 0;; i++) {
        size_t size = std::min(cuts[i % cuts.size()], end - at);
        std::vector<unsigned char> span(stream.begin() + at, stream.begin() + at + size);
        at += size;
        windowless_decoder_result r = windowless_decoder_run(d, span.data(), size, at == end);
        std::fill(span.begin(), span.end(), 0xA5);
        if (r != windowless_decoder_more)
            return r;
        if (at == end)
            return r; // the decoder missed that the input ended
    }
}

// Decodes the chunk from block k asked to stop at stop_bit, and checks it
// against zlib's walk: done where the walk says, and, filled in two pieces
// and then in place, zlib's bytes. When zlib fails first, the decoder must
// fail or its fill must.
void expect_chunk_as_zlib(windowless_decoder *d, const std::string &stream,
                          const reference_blocks &w, size_t k, size_t stop_bit,
                          const std::vector<size_t> &cuts)
{
    SCOPED_TRACE("from bit " + std::to_string(w.bits[k]) + " (output " + std::to_string(w.outs[k]) +
                 "), stop asked at " + std::to_string(stop_bit) + ", span cuts " +
                 std::to_string(&cuts - span_cuts));
    size_t e = chunk_end(stream, w, k, stop_bit);
    windowless_decoder_result r = decode(d, stream, w.bits[k], stop_bit, cuts);
    std::string window = window_before(w.output, w.outs[k]);
    const auto *real = reinterpret_cast<const unsigned char *>(window.data());
    if (e == no_end) {
        if (r == windowless_decoder_done) {
            EXPECT_FALSE(window_fill(d->out_a, d->out_b, d->size, real, window.size(), d->out_a));
        }
        return;
    }
    ASSERT_EQ(r, windowless_decoder_done) << "failure " << d->failure;
    EXPECT_EQ(d->stopped_bit + w.bits[k] / 8 * 8, w.bits[e]);
    ASSERT_EQ(d->size, w.outs[e] - w.outs[k]);
    std::string expected = w.output.substr(w.outs[k], d->size);
    std::vector<unsigned char> pieces(d->size);
    size_t tail = d->size - std::min(d->size, window_fill_window_size), ws = window.size();
    unsigned char *to = pieces.data();
    ASSERT_TRUE(window_fill(d->out_a + tail, d->out_b + tail, d->size - tail, real, ws, to + tail));
    ASSERT_TRUE(window_fill(d->out_a, d->out_b, tail, real, ws, to));
    EXPECT_TRUE(as_string(to, d->size) == expected);
    ASSERT_TRUE(window_fill(d->out_a, d->out_b, d->size, real, ws, d->out_a));
    EXPECT_TRUE(as_string(d->out_a, d->size) == expected);
}

struct opened_decoder {
    windowless_decoder d{};
    explicit opened_decoder(size_t capacity) { EXPECT_TRUE(windowless_decoder_open(&d, capacity, false)); }
    ~opened_decoder() { windowless_decoder_close(&d); }
};

std::string records(uint64_t seed, size_t bytes)
{
    return generate_records(record_plan{record_shape::realistic, seed, SIZE_MAX, bytes});
}

// A random pattern repeated: matches that reach back almost the whole window.
std::string far_pattern()
{
    std::string pattern = random_bytes(32000, 9), out;
    for (int i = 0; i < 6; i++)
        out += pattern;
    return out;
}

struct stream_case {
    const char *name;
    std::string stream;
};

std::vector<stream_case> stream_cases()
{
    std::string text = records(3, 240000);
    return {
        {"stored_level_0", deflate_with(text, {0, Z_DEFAULT_STRATEGY})},
        {"stored_incompressible", deflate_with(random_bytes(200000, 4), {6, Z_DEFAULT_STRATEGY})},
        {"fixed", deflate_with(text, {6, Z_FIXED, 4})},
        {"level_1", deflate_with(text, {1, Z_DEFAULT_STRATEGY, 5})},
        {"level_6", deflate_with(text, {6, Z_DEFAULT_STRATEGY, 6})},
        {"level_9", deflate_with(text, {9, Z_DEFAULT_STRATEGY, 5})},
        {"huffman_only", deflate_with(text, {6, Z_HUFFMAN_ONLY})},
        {"rle", deflate_with(text, {6, Z_RLE})},
        {"sync_flushes", deflate_with(text, {6, Z_DEFAULT_STRATEGY, 8, {1, 9000, 9001, 21000, 150000}})},
        {"full_flushes", deflate_with(text, {6, Z_DEFAULT_STRATEGY, 8, {5000, 40000}, Z_FULL_FLUSH})},
        {"far_matches", deflate_with(far_pattern(), {9, Z_DEFAULT_STRATEGY, 8, {20000, 100000}})},
    };
}

// Blocks to start from: the first ones (short real windows), those around
// 32 KiB of output, one in the middle, and the last two (the final block).
std::set<size_t> starts(const reference_blocks &w)
{
    size_t n = w.bits.size();
    size_t past_window = static_cast<size_t>(
        std::lower_bound(w.outs.begin(), w.outs.end(), window_fill_window_size) - w.outs.begin());
    std::set<size_t> ks = {0, 1, 2, past_window - 1, past_window, n / 2, n - 2, n - 1};
    return std::set<size_t>(ks.begin(), ks.lower_bound(n));
}

// Stops asked for from block k: at its own first bit (an empty chunk), just
// after it, in the middle of the block after next, and never.
std::vector<size_t> stops(const reference_blocks &w, size_t k)
{
    std::vector<size_t> s = {w.bits[k], w.bits[k] + 1, SIZE_MAX};
    if (k + 2 < w.bits.size())
        s.push_back(w.bits[k + 2] + (w.bits[k + 3 < w.bits.size() ? k + 3 : k + 2] - w.bits[k + 2]) / 2);
    return s;
}

TEST(WindowlessDecoder, ChunksOfEveryKindOfBlockAsZlib)
{
    opened_decoder o(4 << 20);
    for (const stream_case &c : stream_cases()) {
        SCOPED_TRACE(c.name);
        reference_blocks w = reference_walk_blocks(c.stream);
        ASSERT_TRUE(w.whole);
        ASSERT_GE(w.bits.size(), 4u);
        size_t turn = 0;
        for (size_t k : starts(w))
            for (size_t stop : stops(w, k))
                expect_chunk_as_zlib(&o.d, c.stream, w, k, stop, span_cuts[turn++ % 3]);
    }
}

// A bit flipped after the chunk's first bit, in block headers, Huffman
// codes, lengths or distances: zlib's bytes up to where zlib's walk of the
// damaged stream ends the chunk, or a failure.
TEST(WindowlessDecoder, DamagedInputFailsOrReadsAsZlib)
{
    std::string text = records(5, 240000);
    const std::string streams[] = {
        deflate_with(text, {6, Z_DEFAULT_STRATEGY, 6}),
        deflate_with(text, {6, Z_FIXED, 4}),
        deflate_with(text, {9, Z_HUFFMAN_ONLY}),
        deflate_with(far_pattern(), {6, Z_DEFAULT_STRATEGY, 8, {20000}}),
    };
    opened_decoder o(4 << 20);
    std::mt19937 random(17);
    size_t failed = 0;
    for (const std::string &stream : streams) {
        reference_blocks w = reference_walk_blocks(stream);
        for (int trial = 0; trial < 24; trial++) {
            size_t k = random() % (w.bits.size() - 1);
            size_t span = w.bits[std::min(k + 3, w.bits.size() - 1)] - w.bits[k];
            size_t flip = w.bits[k] + 1 + random() % span;
            std::string damaged = stream;
            damaged[flip / 8] = static_cast<char>(damaged[flip / 8] ^ (1 << (flip % 8)));
            reference_blocks dw = reference_walk_blocks(damaged);
            ASSERT_GT(dw.bits.size(), k);
            ASSERT_EQ(dw.bits[k], w.bits[k]);
            SCOPED_TRACE("bit " + std::to_string(flip) + " flipped");
            size_t stop = trial % 2 == 0 ? SIZE_MAX : flip + 1;
            expect_chunk_as_zlib(&o.d, damaged, dw, k, stop, span_cuts[trial % 3]);
            failed += o.d.state == windowless_decoder_failed;
        }
    }
    EXPECT_GE(failed, 8u); // the failures are seen too
}

// The input ends before the chunk's last block has: not even the bits just
// before its end are enough.
TEST(WindowlessDecoder, CutInputFails)
{
    std::string stream = deflate_with(records(6, 240000), {6, Z_DEFAULT_STRATEGY, 8, {30000, 100000}});
    reference_blocks w = reference_walk_blocks(stream);
    opened_decoder o(4 << 20);
    for (size_t k : {size_t{0}, size_t{2}}) {
        size_t last_byte = (w.bits[k + 2] - 1) / 8;
        size_t first_byte = w.bits[k] / 8, stop = w.bits[k + 1] + 1;
        for (size_t end : {first_byte + 1, first_byte + 40, (first_byte + last_byte) / 2, last_byte})
            for (const std::vector<size_t> &cuts : span_cuts) {
                SCOPED_TRACE("from block " + std::to_string(k) + ", input ends at " + std::to_string(end));
                EXPECT_EQ(decode(&o.d, stream, w.bits[k], stop, cuts, end), windowless_decoder_failed);
                EXPECT_EQ(o.d.failure, windowless_decoder_input_ended);
            }
    }
}

// Output that fills the capacity exactly is done; one byte more fails. A
// flush's empty stored block needs no room at all.
TEST(WindowlessDecoder, OutputPastTheCapacityFails)
{
    std::string stream = deflate_with(records(8, 240000), {6, Z_DEFAULT_STRATEGY, 6, {30000, 30001, 100000}});
    reference_blocks w = reference_walk_blocks(stream);
    for (size_t k = 0; k + 1 < w.bits.size(); k++) {
        size_t size = w.outs[k + 1] - w.outs[k];
        for (const std::vector<size_t> &cuts : span_cuts) {
            SCOPED_TRACE("block " + std::to_string(k) + ", span cuts " + std::to_string(&cuts - span_cuts));
            opened_decoder exact(size), short_one(size > 0 ? size - 1 : 0);
            EXPECT_EQ(decode(&exact.d, stream, w.bits[k], w.bits[k] + 1, cuts), windowless_decoder_done);
            EXPECT_EQ(exact.d.size, size);
            EXPECT_EQ(exact.d.stopped_bit + w.bits[k] / 8 * 8, w.bits[k + 1]);
            // Done stays done.
            EXPECT_EQ(windowless_decoder_run(&exact.d, nullptr, 0, true), windowless_decoder_done);
            EXPECT_EQ(exact.d.size, size);
            if (size == 0)
                continue;
            EXPECT_EQ(decode(&short_one.d, stream, w.bits[k], w.bits[k] + 1, cuts),
                      windowless_decoder_failed);
            EXPECT_EQ(short_one.d.failure, windowless_decoder_over_capacity);
        }
    }
}

// A fill with less of the real window than it has: true exactly when every
// index the chunk names is in the part given.
TEST(WindowFill, FailsExactlyWhenAnIndexIsBeforeTheWindow)
{
    std::string stream = deflate_with(far_pattern(), {9, Z_DEFAULT_STRATEGY, 8, {40000, 100000}});
    reference_blocks w = reference_walk_blocks(stream);
    // The block after the flush's empty stored one.
    size_t k = static_cast<size_t>(std::find(w.outs.begin(), w.outs.end(), 40000) - w.outs.begin()) + 1;
    ASSERT_LT(k + 1, w.bits.size());
    ASSERT_EQ(w.outs[k], 40000u);
    opened_decoder o(1 << 20);
    ASSERT_EQ(decode(&o.d, stream, w.bits[k], w.bits[k] + 1, span_cuts[0]), windowless_decoder_done);
    size_t least = window_fill_window_size; // the least window index named
    for (size_t j = 0; j < o.d.size; j++)
        if (o.d.out_a[j] != o.d.out_b[j])
            least = std::min(least, static_cast<size_t>((o.d.out_b[j] & 0x7F) << 8 | o.d.out_a[j]));
    ASSERT_GT(least, 0u); // 32000 back: the window's first 768 bytes are not named
    ASSERT_LT(least, 1000u);
    std::string window = window_before(w.output, w.outs[k]);
    std::string expected = w.output.substr(w.outs[k], o.d.size);
    size_t exact = window_fill_window_size - least;
    const auto *window_end = reinterpret_cast<const unsigned char *>(window.data()) + window.size();
    for (size_t size : {size_t{0}, size_t{1}, exact - 1, exact, exact + 1, window_fill_window_size}) {
        SCOPED_TRACE("window of " + std::to_string(size));
        std::vector<unsigned char> out(o.d.size);
        bool filled = window_fill(o.d.out_a, o.d.out_b, o.d.size, window_end - size, size, out.data());
        EXPECT_EQ(filled, size >= exact);
        if (filled) {
            EXPECT_TRUE(as_string(out.data(), out.size()) == expected);
        }
    }
}

// Matches into a dictionary that a chunk from the member's start never had:
// zlib refuses them, and so does the fill with the member's empty window.
TEST(WindowFill, FailsWhereMatchesReachBeforeTheMembersStart)
{
    std::string text = records(10, 60000);
    std::string data = text.substr(30000);
    // All of it in non-final blocks, then an empty final one.
    std::string stream =
        deflate_with(data, {6, Z_DEFAULT_STRATEGY, 8, {data.size()}, Z_SYNC_FLUSH, text.substr(0, 30000)});
    EXPECT_FALSE(reference_walk_blocks(stream).whole);
    opened_decoder o(1 << 20);
    ASSERT_EQ(decode(&o.d, stream, 0, SIZE_MAX, span_cuts[1]), windowless_decoder_done);
    ASSERT_EQ(o.d.size, data.size());
    std::vector<unsigned char> out(o.d.size);
    EXPECT_FALSE(window_fill(o.d.out_a, o.d.out_b, o.d.size, nullptr, 0, out.data()));
    const auto *dictionary = reinterpret_cast<const unsigned char *>(text.data());
    ASSERT_TRUE(window_fill(o.d.out_a, o.d.out_b, o.d.size, dictionary, 30000, out.data()));
    EXPECT_TRUE(as_string(out.data(), out.size()) == data);
}

} // namespace
