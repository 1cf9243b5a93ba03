// The inflater alone, held to zlib's raw inflate on the same deflate data:
// the same bytes before the end or the damage, the same outcome, and the
// member's end found after the same input byte, however the input and the
// output are cut into calls. The data is deflated in every way zlib has,
// then damaged and cut.
#include "inflater.h"
#include "raw_builder.h"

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

// The inflater's reading, given spans of span bytes and rooms of room bytes,
// called as the member decoder calls it.
decoded inflater_reading(inflater *state, const std::string &deflated, size_t span, size_t room)
{
    decoded result;
    inflater_reset(state);
    const unsigned char *data = reinterpret_cast<const unsigned char *>(deflated.data());
    size_t at = 0, span_end = std::min(span, deflated.size());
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
        result.bytes.append(out, 0, made);
        bool progress = made != 0 || io.next_in != data + at || io.avail_in != span_end - at;
        EXPECT_GE(io.next_in, data);
        EXPECT_EQ(io.next_in + io.avail_in, data + span_end);
        at = static_cast<size_t>(io.next_in - data);
        if (r == inflater_member_end) {
            result.end = ending::member_end;
            result.used = at - io.returned_count;
            EXPECT_EQ(deflated.compare(result.used, io.returned_count,
                                       reinterpret_cast<const char *>(io.returned),
                                       io.returned_count),
                      0);
            return result;
        }
        if (r != inflater_more) {
            result.end = ending::damaged;
            return result;
        }
        if (at == span_end && span_end < deflated.size()) {
            span_end = std::min(span_end + span, deflated.size());
            continue;
        }
        if (!progress) {
            result.end = ending::cut;
            return result;
        }
    }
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

struct cuts {
    size_t span;
    size_t room;
};

const cuts call_cuts[] = {{7, 32}, {100, 5000}, {4096, 32768}, {131072, 131072}, {1 << 30, 1000}};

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
    for (const stream_case &c : streams())
        expect_same_reading(state, c.deflated + "TRAILER.", c.name);
}

// A bit flipped anywhere: the flips near a stream's start hit block
// headers, the others Huffman codes, lengths and distances.
TEST_F(Inflater, ReadsFlippedBitsAsZlib)
{
    std::mt19937 random(11);
    for (const stream_case &c : streams()) {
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
    for (const stream_case &c : streams()) {
        for (int trial = 0; trial < 8; trial++) {
            size_t length = random() % (c.deflated.size() + 1);
            expect_same_reading(state, c.deflated.substr(0, length),
                                c.name + ", cut at " + std::to_string(length));
        }
    }
}

} // namespace
