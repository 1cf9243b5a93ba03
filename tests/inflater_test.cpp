// The inflater alone, held to zlib's raw inflate on the same deflate data:
// the same bytes before the end or the damage, the same outcome, and the
// member's end found after the same input byte, however the input and the
// output are cut into calls. The data is deflated in every way zlib has,
// then damaged and cut.
#include "inflater.h"
#include "raw_builder.h"
#include "zlib_reference.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

enum class ending { member_end, damaged, cut };

const char *ending_name(ending end)
{
    return end == ending::member_end ? "member end" : end == ending::damaged ? "damaged" : "cut";
}

struct decoded {
    std::string bytes;
    ending end = ending::cut;
    size_t used = 0; // input bytes up to the end of the deflate data
};

// zlib's reading: everything it delivers, how it stops, and where.
decoded zlib_reading(const std::string &deflated)
{
    decoded result;
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(deflated.data()));
    z.avail_in = static_cast<uInt>(deflated.size());
    std::string out(1 << 16, '\0');
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(&out[0]);
        z.avail_out = static_cast<uInt>(out.size());
        status = inflate(&z, Z_NO_FLUSH);
        result.bytes.append(out, 0, out.size() - z.avail_out);
        if (status == Z_OK && z.avail_out != 0)
            status = Z_BUF_ERROR; // the input is used up
    }
    result.end = status == Z_STREAM_END ? ending::member_end
                 : status == Z_BUF_ERROR ? ending::cut
                                         : ending::damaged;
    result.used = z.total_in;
    inflateEnd(&z);
    return result;
}

struct stop_reading {
    decoded read;
    bool stopped = false;
    size_t stopped_bit = 0; // in the stream's bits
    std::string window;     // the inflater's window where it stopped
};

// The inflater's reading, given spans of span bytes and rooms of room bytes,
// called as the member decoder calls it: started at the block at first_bit
// with the window zlib had there (unless first_bit is 0 and the window
// empty), asked to stop at stop_bit (the stream's bits), and with resume,
// asked for no stop once it has stopped.
stop_reading inflater_reading_from(inflater *state, const std::string &deflated, size_t first_bit,
                                   const std::string &window, uint64_t stop_bit,
                                   bool before_final, size_t span, size_t room,
                                   bool resume = false)
{
    stop_reading result;
    size_t first_byte = first_bit / 8;
    inflater_reset(state);
    if (first_bit != 0 || !window.empty())
        inflater_start_at_block(state, static_cast<unsigned>(first_bit % 8),
                                reinterpret_cast<const unsigned char *>(window.data()),
                                window.size());
    uint64_t base = 8 * first_byte;
    inflater_stop_at(state, stop_bit == inflater_no_stop ? inflater_no_stop
                            : stop_bit > base          ? stop_bit - base
                                                       : 0,
                     before_final);
    const unsigned char *data = reinterpret_cast<const unsigned char *>(deflated.data());
    size_t at = first_byte, span_end = std::min(at + span, deflated.size());
    std::string out(room, '\0');
    for (;;) {
        inflater_io io{};
        io.next_in = data + at;
        io.avail_in = span_end - at;
        io.next_out = reinterpret_cast<unsigned char *>(&out[0]);
        io.avail_out = room;
        io.input_final = span_end == deflated.size();
        inflater_result r = inflater_run(state, &io);
        size_t made = room - io.avail_out;
        result.read.bytes.append(out, 0, made);
        bool progress = made != 0 || io.next_in != data + at || io.avail_in != span_end - at;
        EXPECT_GE(io.next_in, data);
        EXPECT_EQ(io.next_in + io.avail_in, data + span_end);
        at = static_cast<size_t>(io.next_in - data);
        if (r == inflater_stopped) {
            result.stopped = true;
            result.stopped_bit = 8 * first_byte + inflater_stopped_bit(state);
            result.window.assign(inflater_window_most, '\0');
            result.window.resize(
                inflater_window(state, reinterpret_cast<unsigned char *>(&result.window[0])));
            if (!resume)
                return result;
            inflater_stop_at(state, inflater_no_stop, false);
            continue;
        }
        if (r == inflater_member_end) {
            result.read.end = ending::member_end;
            result.read.used = at - io.returned_count;
            EXPECT_EQ(deflated.compare(result.read.used, io.returned_count,
                                       reinterpret_cast<const char *>(io.returned),
                                       io.returned_count),
                      0);
            return result;
        }
        if (r != inflater_more) {
            result.read.end = ending::damaged;
            return result;
        }
        if (at == span_end && span_end < deflated.size()) {
            span_end = std::min(span_end + span, deflated.size());
            continue;
        }
        if (!progress) {
            result.read.end = ending::cut;
            return result;
        }
    }
}

decoded inflater_reading(inflater *state, const std::string &deflated, size_t span, size_t room)
{
    return inflater_reading_from(state, deflated, 0, "", inflater_no_stop, false, span, room).read;
}

std::string deflate_with(const std::string &data, int level, int strategy,
                         const std::vector<size_t> &flushes = {}, int flush = Z_SYNC_FLUSH,
                         const std::string &dictionary = "")
{
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
    if (!dictionary.empty())
        deflateSetDictionary(&z, reinterpret_cast<const Bytef *>(dictionary.data()),
                             static_cast<uInt>(dictionary.size()));
    std::string out(deflateBound(&z, data.size()) + 64 * (flushes.size() + 1), '\0');
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    size_t at = 0;
    std::vector<size_t> points = flushes;
    points.push_back(data.size());
    for (size_t i = 0; i < points.size(); i++) {
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data() + at));
        z.avail_in = static_cast<uInt>(points[i] - at);
        deflate(&z, i + 1 == points.size() ? Z_FINISH : flush);
        at = points[i];
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct stream_case {
    std::string name;
    std::string deflated;
};

// Deflate data of text flushed at each of the offsets in points, with
// flush; where level_every is not 0, the level changes between 0 and 6 at
// every flush of that many (stored blocks of data come between compressed
// ones).
std::string deflate_at(const std::string &data, const std::vector<size_t> &points, int flush,
                       size_t level_every = 0)
{
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 64 * (points.size() + 1), '\0');
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    size_t at = 0;
    for (size_t i = 0; i <= points.size(); i++) {
        size_t end = i < points.size() ? points[i] : data.size();
        if (level_every != 0 && i % level_every == 0)
            deflateParams(&z, i / level_every % 2 == 0 ? 6 : 0, Z_DEFAULT_STRATEGY);
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data() + at));
        z.avail_in = static_cast<uInt>(end - at);
        deflate(&z, i == points.size() ? Z_FINISH : flush);
        at = end;
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::vector<size_t> every(size_t step, size_t size)
{
    std::vector<size_t> points;
    for (size_t at = step; at < size; at += step)
        points.push_back(at);
    return points;
}

// Streams of many small blocks, where the ISA-L build goes on from one
// block to the next without being given the window again, and reads a
// header after short blocks with little input in view: flushes every 32
// bytes to 64 KiB, blocks that grow from tens of bytes to 64 KiB and shrink
// again, flushes where a rolling sum of the data says (as rsync-friendly
// writers place them), matches 30 KB back across hundreds of blocks, and
// stored blocks of data between compressed ones.
std::vector<stream_case> many_block_streams()
{
    std::string text = realistic_records(13, 900).substr(0, 150000);
    std::vector<size_t> growing;
    for (size_t at = 0, step = 32; at + step < text.size(); at += step) {
        growing.push_back(at + step);
        step = at < text.size() / 2 ? std::min<size_t>(step * 3 / 2, 65536) : std::max<size_t>(step * 2 / 3, 32);
    }
    std::vector<size_t> rolling;
    uint32_t sum = 0;
    for (size_t i = 0; i < text.size(); i++) {
        sum += static_cast<unsigned char>(text[i]);
        if (i >= 64)
            sum -= static_cast<unsigned char>(text[i - 64]);
        if ((sum & 511) == 0 && (rolling.empty() || i > rolling.back()))
            rolling.push_back(i + 1);
    }
    std::string repeated;
    while (repeated.size() < 200000)
        repeated += text.substr(0, 30000);
    // Small blocks, then long ones whose matches reach 30 KB back, and so
    // on: a long block begins while ISA-L's buffer holds more than a window.
    std::vector<size_t> small_then_long;
    for (size_t at = 0; at < repeated.size();) {
        for (int i = 0; i < 40 && at < repeated.size(); i++)
            small_then_long.push_back(at += 700);
        small_then_long.push_back(at += 60000);
    }
    while (!small_then_long.empty() && small_then_long.back() >= repeated.size())
        small_then_long.pop_back();
    // Blocks that compress little, each more input than ISA-L is shown a
    // header with after short blocks, then a long block of text.
    std::string loose;
    std::vector<size_t> loose_points;
    std::mt19937 letters(21);
    for (size_t part = 0; part < 6; part++) {
        for (size_t i = 0; i < 2 + part; i++) {
            for (int j = 0; j < 9000; j++)
                loose += static_cast<char>('a' + letters() % 26);
            loose_points.push_back(loose.size());
        }
        loose += text.substr(part * 20000, 60000);
        loose_points.push_back(loose.size());
    }
    loose_points.pop_back();
    return {
        {"sync_every_32", deflate_at(text.substr(0, 40000), every(32, 40000), Z_SYNC_FLUSH)},
        {"sync_every_1k", deflate_at(text, every(1024, text.size()), Z_SYNC_FLUSH)},
        {"full_every_4k", deflate_at(text, every(4096, text.size()), Z_FULL_FLUSH)},
        {"partial_every_700", deflate_at(text, every(700, text.size()), Z_PARTIAL_FLUSH)},
        {"sync_every_64k", deflate_at(text, every(65536, text.size()), Z_SYNC_FLUSH)},
        {"blocks_grow_and_shrink", deflate_at(text, growing, Z_SYNC_FLUSH)},
        {"rolling_sum_flushes", deflate_at(text, rolling, Z_SYNC_FLUSH)},
        {"far_matches_in_small_blocks", deflate_at(repeated, every(1000, repeated.size()), Z_SYNC_FLUSH)},
        {"small_then_long_blocks", deflate_at(repeated, small_then_long, Z_SYNC_FLUSH)},
        {"loose_blocks_then_long", deflate_at(loose, loose_points, Z_SYNC_FLUSH)},
        {"stored_between_compressed", deflate_at(text, every(2000, text.size()), Z_SYNC_FLUSH, 3)},
    };
}

// Deflate data of every kind of block and flush, with matches that reach
// 32 KiB back, and one whose matches reach before its start.
std::vector<stream_case> streams()
{
    std::string records = realistic_records(7, 900);
    std::string text = records.substr(0, 150000);
    std::string noise;
    std::mt19937 random(3);
    for (int i = 0; i < 70000; i++)
        noise += static_cast<char>(random());
    std::string repeats(200000, 'a');
    std::string far = text.substr(0, 40000) + noise.substr(0, 20000) + text.substr(0, 40000);
    return {
        {"level_1", deflate_with(text, 1, Z_DEFAULT_STRATEGY)},
        {"level_6", deflate_with(text, 6, Z_DEFAULT_STRATEGY)},
        {"level_9", deflate_with(text, 9, Z_DEFAULT_STRATEGY)},
        {"stored", deflate_with(noise, 0, Z_DEFAULT_STRATEGY)},
        {"random_data", deflate_with(noise, 6, Z_DEFAULT_STRATEGY)},
        {"huffman_only", deflate_with(text, 6, Z_HUFFMAN_ONLY)},
        {"rle", deflate_with(text, 6, Z_RLE)},
        {"fixed", deflate_with(text, 6, Z_FIXED)},
        {"one_byte_repeated", deflate_with(repeats, 9, Z_DEFAULT_STRATEGY)},
        {"sync_flushes", deflate_with(text, 6, Z_DEFAULT_STRATEGY, {1, 2, 3, 5000, 5001, 90000})},
        {"full_flushes",
         deflate_with(text, 6, Z_DEFAULT_STRATEGY, {10, 70000, 70001}, Z_FULL_FLUSH)},
        {"far_matches", deflate_with(far, 9, Z_DEFAULT_STRATEGY)},
        {"empty", deflate_with("", 6, Z_DEFAULT_STRATEGY)},
        {"reaches_before_start",
         deflate_with(text.substr(0, 20000), 6, Z_DEFAULT_STRATEGY, {}, Z_SYNC_FLUSH,
                      text.substr(100000, 30000))},
    };
}

std::vector<stream_case> all_streams()
{
    std::vector<stream_case> cases = streams();
    for (stream_case &c : many_block_streams())
        cases.push_back(std::move(c));
    return cases;
}

struct cuts {
    size_t span;
    size_t room;
};

// Rooms of 20000 bytes: more than ISA-L's buffer may have left for a
// block, less than a window.
const cuts call_cuts[] = {{7, 32},         {100, 5000},      {4096, 32768},  {9000, 20000},
                          {65536, 20000}, {131072, 131072}, {1 << 30, 1000}};

void expect_same_reading(inflater *state, const std::string &deflated, const std::string &what)
{
    decoded expected = zlib_reading(deflated);
    for (const cuts &c : call_cuts) {
        SCOPED_TRACE(what + ", spans of " + std::to_string(c.span) + ", rooms of " +
                     std::to_string(c.room));
        decoded got = inflater_reading(state, deflated, c.span, c.room);
        ASSERT_EQ(got.bytes.size(), expected.bytes.size()) << ending_name(expected.end);
        ASSERT_TRUE(got.bytes == expected.bytes);
        ASSERT_STREQ(ending_name(got.end), ending_name(expected.end));
        if (expected.end == ending::member_end) {
            ASSERT_EQ(got.used, expected.used);
        }
    }
}

class Inflater : public testing::Test {
protected:
    void SetUp() override { state = inflater_open(); }
    void TearDown() override { inflater_close(state); }
    inflater *state = nullptr;
};

TEST_F(Inflater, ReadsWholeStreamsAsZlib)
{
    for (const stream_case &c : all_streams())
        expect_same_reading(state, c.deflated + "TRAILER.", c.name);
}

// A bit flipped anywhere: the flips near a stream's start hit block
// headers, the others Huffman codes, lengths and distances.
TEST_F(Inflater, ReadsFlippedBitsAsZlib)
{
    std::mt19937 random(11);
    for (const stream_case &c : all_streams()) {
        if (c.deflated.size() < 4)
            continue;
        for (int trial = 0; trial < 24; trial++) {
            size_t bit = trial < 12 ? random() % std::min<size_t>(c.deflated.size() * 8, 600)
                                    : random() % (c.deflated.size() * 8);
            std::string damaged = c.deflated;
            damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
            expect_same_reading(state, damaged, c.name + ", bit " + std::to_string(bit));
        }
    }
}

TEST_F(Inflater, ReadsCutStreamsAsZlib)
{
    std::mt19937 random(5);
    for (const stream_case &c : all_streams()) {
        for (int trial = 0; trial < 8; trial++) {
            size_t length = random() % (c.deflated.size() + 1);
            expect_same_reading(state, c.deflated.substr(0, length),
                                c.name + ", cut at " + std::to_string(length));
        }
    }
}


// A block boundary as zlib's inflater walks the stream: the block's first
// bit, and the bytes delivered before it.
struct boundary {
    size_t bit;
    size_t out;
};

// The first bit of each block, up to the final block's start, and zlib's
// whole reading.
std::vector<boundary> zlib_boundaries(const std::string &deflated, std::string *content)
{
    reference_blocks walk = reference_walk_blocks(deflated);
    std::vector<boundary> bounds;
    for (size_t i = 0; i < walk.bits.size(); i++)
        bounds.push_back({walk.bits[i], walk.outs[i]});
    *content = walk.output;
    return bounds;
}

// Up to count of the indices first..last, spread out, both ends included.
std::vector<size_t> spread(size_t first, size_t last, size_t count)
{
    std::vector<size_t> picked;
    if (first > last)
        return picked;
    size_t span = last - first;
    for (size_t i = 0; i < count; i++) {
        size_t index = first + (count == 1 ? 0 : span * i / (count - 1));
        if (picked.empty() || picked.back() != index)
            picked.push_back(index);
    }
    return picked;
}

const cuts stop_cuts[] = {{7, 32}, {4096, 32768}, {1 << 30, 1 << 20}};

// Started at a block boundary with the window before it, the inflater gives
// what zlib gives from there; asked to stop, it stops at the first boundary
// at or after the bit asked for (or before the final block when asked to),
// and goes on from there to the member's end when asked for no stop.
TEST_F(Inflater, StartsAtABlockAndStopsAtABoundaryAsZlib)
{
    for (const stream_case &c : all_streams()) {
        std::string content;
        std::vector<boundary> bounds = zlib_boundaries(c.deflated, &content);
        if (c.name == "reaches_before_start")
            continue; // zlib fails at once
        size_t final_block = bounds.size() - 1;
        for (size_t k : spread(0, final_block, 4)) {
            const boundary &from = bounds[k];
            std::string window = content.substr(from.out > 32768 ? from.out - 32768 : 0,
                                                std::min<size_t>(from.out, 32768));
            for (size_t j : spread(k, final_block, 4)) {
                for (int offset : {-1, 0, 1}) {
                    if (bounds[j].bit == 0 && offset < 0)
                        continue;
                    size_t target = bounds[j].bit + static_cast<size_t>(offset);
                    size_t expected = k;
                    while (expected <= final_block && bounds[expected].bit < target)
                        expected++;
                    for (bool before_final : {false, true}) {
                        bool stops = expected <= final_block || before_final;
                        size_t stop_at = std::min(expected, final_block);
                        for (const cuts &cut : stop_cuts) {
                            SCOPED_TRACE(c.name + ": from block " + std::to_string(k) +
                                         ", stop at bit " + std::to_string(target) +
                                         (before_final ? " or the final block" : "") +
                                         ", spans of " + std::to_string(cut.span) +
                                         ", rooms of " + std::to_string(cut.room));
                            stop_reading got = inflater_reading_from(
                                state, c.deflated, from.bit, window, target, before_final,
                                cut.span, cut.room);
                            ASSERT_EQ(got.stopped, stops);
                            size_t end_out = stops ? bounds[stop_at].out : content.size();
                            ASSERT_EQ(got.read.bytes.size(), end_out - from.out);
                            ASSERT_TRUE(got.read.bytes ==
                                        content.substr(from.out, end_out - from.out));
                            if (stops) {
                                ASSERT_EQ(got.stopped_bit, bounds[stop_at].bit);
                                size_t end = bounds[stop_at].out;
                                size_t size = std::min<size_t>(end, 32768);
                                ASSERT_TRUE(got.window == content.substr(end - size, size));
                            } else {
                                ASSERT_STREQ(ending_name(got.read.end), "member end");
                                ASSERT_EQ(got.read.used, c.deflated.size());
                            }
                            if (cut.span != 4096)
                                continue;
                            stop_reading on = inflater_reading_from(
                                state, c.deflated, from.bit, window, target, before_final,
                                cut.span, cut.room, true);
                            ASSERT_EQ(on.stopped, stops);
                            ASSERT_TRUE(on.read.bytes == content.substr(from.out));
                            ASSERT_STREQ(ending_name(on.read.end), "member end");
                            ASSERT_EQ(on.read.used, c.deflated.size());
                        }
                    }
                }
            }
        }
    }
}

// Damage after the block it starts at: the inflater gives from there what
// zlib gives reading the whole stream, and fails where zlib fails.
TEST_F(Inflater, StartedAtABlockReadsDamageAsZlib)
{
    std::mt19937 random(17);
    for (const stream_case &c : all_streams()) {
        std::string content;
        std::vector<boundary> bounds = zlib_boundaries(c.deflated, &content);
        if (c.name == "reaches_before_start")
            continue;
        for (size_t k : spread(1, bounds.size() - 1, 3)) {
            const boundary &from = bounds[k];
            std::string window = content.substr(from.out > 32768 ? from.out - 32768 : 0,
                                                std::min<size_t>(from.out, 32768));
            for (int trial = 0; trial < 6; trial++) {
                std::string damaged = c.deflated;
                size_t after = 8 * damaged.size() - from.bit;
                size_t bit = from.bit + (trial < 3 ? random() % std::min<size_t>(after, 600)
                                                   : random() % after);
                damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
                if (trial % 2 == 1)
                    damaged.resize(bit / 8 + 1 + random() % 64);
                decoded expected = zlib_reading(damaged);
                SCOPED_TRACE(c.name + ": from block " + std::to_string(k) + ", bit " +
                             std::to_string(bit) + " flipped, " +
                             std::to_string(damaged.size()) + " bytes");
                for (const cuts &cut : stop_cuts) {
                    stop_reading got = inflater_reading_from(state, damaged, from.bit, window,
                                                             inflater_no_stop, false, cut.span,
                                                             cut.room);
                    ASSERT_FALSE(got.stopped);
                    ASSERT_TRUE(got.read.bytes == expected.bytes.substr(from.out));
                    ASSERT_STREQ(ending_name(got.read.end), ending_name(expected.end));
                }
            }
        }
    }
}

// A window shorter than the matches reach: the inflater fails where zlib,
// given the same window, fails; given the whole window, it reads all.
TEST_F(Inflater, StartedAtABlockFailsAtMatchesBeforeItsWindow)
{
    std::string text = realistic_records(7, 900).substr(0, 150000);
    std::string dictionary = text.substr(100000, 30000);
    std::string deflated = deflate_with(text.substr(0, 20000), 6, Z_DEFAULT_STRATEGY, {},
                                        Z_SYNC_FLUSH, dictionary);
    for (size_t window_size : {size_t{30000}, size_t{20000}, size_t{1000}, size_t{1}}) {
        std::string window = dictionary.substr(dictionary.size() - window_size);
        decoded expected;
        z_stream z{};
        inflateInit2(&z, -15);
        inflateSetDictionary(&z, reinterpret_cast<const Bytef *>(window.data()),
                             static_cast<uInt>(window.size()));
        std::string out(1 << 16, '\0');
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(deflated.data()));
        z.avail_in = static_cast<uInt>(deflated.size());
        z.next_out = reinterpret_cast<Bytef *>(&out[0]);
        z.avail_out = static_cast<uInt>(out.size());
        int status = inflate(&z, Z_NO_FLUSH);
        expected.bytes = out.substr(0, z.total_out);
        expected.end = status == Z_STREAM_END ? ending::member_end : ending::damaged;
        inflateEnd(&z);
        SCOPED_TRACE("a window of " + std::to_string(window_size) + " bytes");
        ASSERT_EQ(expected.end == ending::member_end, window_size == 30000);
        for (const cuts &cut : stop_cuts) {
            stop_reading got = inflater_reading_from(state, deflated, 0, window, inflater_no_stop,
                                                     false, cut.span, cut.room);
            ASSERT_TRUE(got.read.bytes == expected.bytes);
            ASSERT_STREQ(ending_name(got.read.end), ending_name(expected.end));
        }
    }
}


// Many small blocks, cut at every block boundary of a stretch of each, and
// with a bit flipped in each header of the stretch and right after it:
// read as zlib reads them, with spans and rooms of every size.
TEST_F(Inflater, ReadsManySmallBlocksCutAndDamagedAtEveryBoundaryAsZlib)
{
    for (const stream_case &c : many_block_streams()) {
        std::string content;
        std::vector<boundary> bounds = zlib_boundaries(c.deflated, &content);
        size_t first = bounds.size() / 3;
        for (size_t k = first; k < first + 24 && k + 1 < bounds.size(); k++) {
            size_t bit = bounds[k].bit;
            expect_same_reading(state, c.deflated.substr(0, bit / 8),
                                c.name + ", cut before block " + std::to_string(k));
            expect_same_reading(state, c.deflated.substr(0, (bit + 7) / 8 + 1),
                                c.name + ", cut just after block " + std::to_string(k) + " began");
            for (size_t offset : {size_t{0}, size_t{3}, size_t{17}, size_t{40}}) {
                size_t flip = bit + offset;
                if (flip >= 8 * c.deflated.size())
                    continue;
                std::string damaged = c.deflated;
                damaged[flip / 8] = static_cast<char>(damaged[flip / 8] ^ (1 << (flip % 8)));
                expect_same_reading(state, damaged, c.name + ", bit " + std::to_string(flip) +
                                                        " flipped, in block " + std::to_string(k));
            }
        }
    }
}

} // namespace
