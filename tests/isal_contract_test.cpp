// What the inflater on ISA-L relies on from ISA-L beyond its documented
// interface, checked against zlib on every block of real deflate data, so
// that an ISA-L that behaves otherwise fails here, by name:
// - started with isal_inflate_init, a window from isal_inflate_set_dict and
//   the first bits of a block in read_in and read_in_length, it decodes from
//   that bit;
// - when those bits mark the block final, it stops at the block's end
//   (ISAL_BLOCK_FINISH), the bits that follow the block in read_in;
// - when its input runs out inside a block with room to spare, it has
//   delivered all it decoded from the bits it took, and its state says so
//   (ISAL_BLOCK_CODED, tmp_out_valid equal to tmp_out_processed, nothing
//   in the overflow fields or tmp_in_buffer): zlib, given the block's header
//   and the bits left in read_in, goes on from there;
// - a block that ended in its own buffer (the call's output all copied from
//   there) leaves that buffer holding the output in a row: set back to a new
//   header, with the next block's bits, it decodes that block without being
//   given the window again;
// - decoding into its buffer, it stops for room only when at most 1 KiB of
//   the buffer's 64 KiB is left (the inflater keeps a call short of emptying
//   that buffer, so that ISA-L never goes on into the caller's room).
#include <gtest/gtest.h>
#include <isa-l/igzip_lib.h>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

struct block {
    size_t start, end;   // bit offsets in the deflate data
    size_t header_end;   // where its first symbol begins
    size_t out_start, out_end;
    bool stored;
};

struct deflate_data {
    std::string bytes;
    std::string content;
    std::vector<block> blocks;
};

unsigned bit_of(const std::string &bytes, size_t at)
{
    return (static_cast<unsigned char>(bytes[at / 8]) >> (at % 8)) & 1u;
}

// Data of many blocks and flushes, with its blocks found by zlib; sync
// flushes every `every` bytes when given.
deflate_data make_data(size_t every = 0)
{
    deflate_data d;
    for (int i = 0; i < 12000; i++)
        d.content += "event " + std::to_string(i * 7919 % 5003) + " from host-" +
                     std::to_string(i % 31) + " key=" + std::to_string(i * 31 % 977) + ";\n";
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    d.bytes.resize(deflateBound(&z, d.content.size()) + 1024);
    z.next_out = reinterpret_cast<Bytef *>(&d.bytes[0]);
    z.avail_out = static_cast<uInt>(d.bytes.size());
    size_t at = 0;
    std::vector<size_t> flushes = {40000, 40001, 150000};
    if (every != 0) {
        flushes.clear();
        for (size_t point = every; point < d.content.size(); point += every)
            flushes.push_back(point);
    }
    flushes.push_back(d.content.size());
    for (size_t flush_at : flushes) {
        z.next_in = reinterpret_cast<Bytef *>(&d.content[at]);
        z.avail_in = static_cast<uInt>(flush_at - at);
        deflate(&z, flush_at == d.content.size() ? Z_FINISH : Z_SYNC_FLUSH);
        at = flush_at;
    }
    d.bytes.resize(z.total_out);
    deflateEnd(&z);

    z_stream in{};
    inflateInit2(&in, -15);
    in.next_in = reinterpret_cast<Bytef *>(&d.bytes[0]);
    in.avail_in = static_cast<uInt>(d.bytes.size());
    std::string out(d.content.size() + 1, '\0');
    in.next_out = reinterpret_cast<Bytef *>(&out[0]);
    in.avail_out = static_cast<uInt>(out.size());
    block current{};
    for (;;) {
        int status = inflate(&in, Z_TREES);
        size_t bit = 8 * in.total_in - static_cast<size_t>(in.data_type & 7);
        if (in.data_type & 256) { // just past a header
            current.header_end = bit;
            current.stored = bit_of(d.bytes, current.start + 1) == 0 &&
                             bit_of(d.bytes, current.start + 2) == 0;
        }
        if (in.data_type & 128) { // just past an end of block
            current.end = bit;
            current.out_end = in.total_out;
            d.blocks.push_back(current);
            current = block{};
            current.start = bit;
            current.out_start = in.total_out;
        }
        // A return right after another, with nothing taken or made, is
        // Z_BUF_ERROR too: only the end, damage or no input stops the walk.
        if (status == Z_STREAM_END || (status != Z_OK && status != Z_BUF_ERROR) ||
            (status == Z_BUF_ERROR && in.avail_in == 0))
            break;
    }
    inflateEnd(&in);
    return d;
}

struct isal_run {
    inflate_state state;
    std::string out;
    size_t bits_fed = 0;
};

// ISA-L started at the block's first bit with its window, the block marked
// final; fed the data up to byte `until`.
void start_at(isal_run *run, const deflate_data &d, const block &b, size_t until)
{
    inflate_state *s = &run->state;
    isal_inflate_init(s);
    s->crc_flag = ISAL_DEFLATE;
    size_t window = b.out_start < 32768 ? b.out_start : 32768;
    if (window > 0)
        isal_inflate_set_dict(s, reinterpret_cast<uint8_t *>(const_cast<char *>(d.content.data())) +
                                     b.out_start - window,
                              static_cast<uint32_t>(window));
    size_t first_byte = b.start / 8;
    unsigned bits = 8 - static_cast<unsigned>(b.start % 8);
    s->read_in = (static_cast<unsigned char>(d.bytes[first_byte]) >> (b.start % 8)) | 1u;
    s->read_in_length = static_cast<int32_t>(bits);
    run->bits_fed = bits;
    run->out.assign(d.content.size(), '\0');
    s->next_out = reinterpret_cast<uint8_t *>(&run->out[0]);
    s->avail_out = static_cast<uint32_t>(run->out.size());
    s->next_in = reinterpret_cast<uint8_t *>(const_cast<char *>(d.bytes.data())) + first_byte + 1;
    s->avail_in = static_cast<uint32_t>(until - first_byte - 1);
    run->bits_fed += 8 * s->avail_in;
}

size_t delivered(const isal_run &run)
{
    return run.out.size() - run.state.avail_out;
}

TEST(IsalContract, StartsAtABitAndStopsAtTheEndOfABlockMarkedFinal)
{
    deflate_data d = make_data();
    ASSERT_GE(d.blocks.size(), 8u);
    for (const block &b : d.blocks) {
        if (b.stored)
            continue;
        SCOPED_TRACE("block at bit " + std::to_string(b.start));
        isal_run run;
        start_at(&run, d, b, d.bytes.size());
        ASSERT_EQ(isal_inflate(&run.state), ISAL_DECOMP_OK);
        ASSERT_EQ(run.state.block_state, ISAL_BLOCK_FINISH);
        size_t taken = run.bits_fed - 8 * run.state.avail_in - static_cast<size_t>(run.state.read_in_length);
        EXPECT_EQ(b.start + taken, b.end);
        ASSERT_EQ(delivered(run), b.out_end - b.out_start);
        EXPECT_TRUE(run.out.compare(0, delivered(run), d.content, b.out_start, delivered(run)) == 0);
        // The bits held are those after the block.
        for (int i = 0; i < run.state.read_in_length; i++)
            ASSERT_EQ((run.state.read_in >> i) & 1u, bit_of(d.bytes, b.end + static_cast<size_t>(i)));
    }
}

TEST(IsalContract, GoesOnToTheNextBlockFromItsOwnBuffer)
{
    deflate_data d = make_data(3000);
    int resumed = 0;
    for (size_t k = 0; k + 8 < d.blocks.size() && resumed < 40; k += 7) {
        const block &b = d.blocks[k];
        if (b.stored)
            continue;
        SCOPED_TRACE("blocks from bit " + std::to_string(b.start));
        isal_run run;
        start_at(&run, d, b, d.bytes.size());
        inflate_state *s = &run.state;
        size_t given_from = static_cast<size_t>(s->tmp_out_processed);
        ASSERT_EQ(isal_inflate(s), ISAL_DECOMP_OK);
        ASSERT_EQ(s->block_state, ISAL_BLOCK_FINISH);
        ASSERT_EQ(delivered(run), static_cast<size_t>(s->tmp_out_valid) - given_from)
            << "the block did not end in ISA-L's buffer";
        // The blocks after it, each from where the last ended.
        for (size_t next = k + 1; next < k + 8; next++) {
            const block &n = d.blocks[next];
            if (n.stored) {
                // A flush's empty stored block: passed over, as the inflater
                // copies stored blocks itself.
                ASSERT_EQ(n.out_end, n.out_start);
                size_t skip = n.end - n.start;
                while (skip > 0 && s->read_in_length > 0) {
                    s->read_in >>= 1;
                    s->read_in_length--;
                    skip--;
                }
                ASSERT_EQ(skip % 8, 0u);
                s->next_in += skip / 8;
                s->avail_in -= static_cast<uint32_t>(skip / 8);
                if (s->read_in_length == 0 && s->avail_in > 0) {
                    s->read_in = *s->next_in++;
                    s->read_in_length = 8;
                    s->avail_in--;
                }
                continue;
            }
            size_t before = delivered(run);
            s->block_state = ISAL_BLOCK_NEW_HDR;
            s->bfinal = 0;
            s->read_in |= 1;
            ASSERT_EQ(isal_inflate(s), ISAL_DECOMP_OK);
            ASSERT_EQ(s->block_state, ISAL_BLOCK_FINISH);
            ASSERT_EQ(delivered(run) - before, n.out_end - n.out_start);
            ASSERT_TRUE(run.out.compare(before, n.out_end - n.out_start, d.content, n.out_start,
                                        n.out_end - n.out_start) == 0);
            resumed++;
        }
    }
    EXPECT_GE(resumed, 20);
}

TEST(IsalContract, FillsItsBufferBeforeItStopsForRoom)
{
    deflate_data d = make_data();
    int checked = 0;
    for (const block &b : d.blocks) {
        if (b.stored || b.out_end - b.out_start < 80000)
            continue;
        for (uint32_t room : {1u, 1000u, 20000u}) {
            SCOPED_TRACE("block at bit " + std::to_string(b.start) + ", room " + std::to_string(room));
            isal_run run;
            start_at(&run, d, b, d.bytes.size());
            inflate_state *s = &run.state;
            s->avail_out = room;
            ASSERT_EQ(isal_inflate(s), ISAL_DECOMP_OK);
            ASSERT_EQ(s->block_state, ISAL_BLOCK_CODED);
            // Given the window, the buffer had 32 KiB of room: what it holds
            // still, and what went to the caller, fill all but 1 KiB of it.
            size_t held = static_cast<size_t>(s->tmp_out_valid - s->tmp_out_processed);
            ASSERT_EQ(s->avail_out, 0u);
            ASSERT_GE(held + room, 32768u - 1024);
            checked++;
        }
    }
    EXPECT_GE(checked, 3);
}

TEST(IsalContract, InputUsedUpInsideABlockLeavesEverythingDelivered)
{
    deflate_data d = make_data();
    int checked = 0;
    for (const block &b : d.blocks) {
        if (b.stored || b.end - b.header_end < 64 * 8)
            continue;
        for (size_t until = b.header_end / 8 + 9; until < b.end / 8 - 8; until += 997) {
            SCOPED_TRACE("block at bit " + std::to_string(b.start) + ", input to byte " +
                         std::to_string(until));
            isal_run run;
            start_at(&run, d, b, until);
            ASSERT_EQ(isal_inflate(&run.state), ISAL_DECOMP_OK);
            const inflate_state &s = run.state;
            ASSERT_EQ(s.avail_in, 0u);
            ASSERT_EQ(s.block_state, ISAL_BLOCK_CODED);
            ASSERT_EQ(s.tmp_out_valid, s.tmp_out_processed);
            ASSERT_EQ(s.write_overflow_len, 0u);
            ASSERT_EQ(s.copy_overflow_length, 0u);
            ASSERT_EQ(s.tmp_in_size, 0);
            // zlib goes on from the bits ISA-L holds, behind the block's
            // header (marked final), with the window where ISA-L stopped.
            size_t so_far = delivered(run);
            std::string bits;
            for (size_t i = b.start; i < b.header_end; i++)
                bits += static_cast<char>('0' + (i == b.start ? 1 : bit_of(d.bytes, i)));
            for (int i = 0; i < s.read_in_length; i++)
                bits += static_cast<char>('0' + ((s.read_in >> i) & 1u));
            for (size_t i = 8 * until; i < b.end + 8 && i < 8 * d.bytes.size(); i++)
                bits += static_cast<char>('0' + bit_of(d.bytes, i));
            std::string packed((bits.size() + 7) / 8, '\0');
            for (size_t i = 0; i < bits.size(); i++) {
                if (bits[i] == '1')
                    packed[i / 8] = static_cast<char>(packed[i / 8] | (1 << (i % 8)));
            }
            z_stream z{};
            inflateInit2(&z, -15);
            size_t end = b.out_start + so_far;
            size_t window = end < 32768 ? end : 32768;
            if (window > 0)
                inflateSetDictionary(&z, reinterpret_cast<const Bytef *>(d.content.data()) + end - window,
                                     static_cast<uInt>(window));
            std::string rest(b.out_end - end + 1, '\0');
            z.next_in = reinterpret_cast<Bytef *>(&packed[0]);
            z.avail_in = static_cast<uInt>(packed.size());
            z.next_out = reinterpret_cast<Bytef *>(&rest[0]);
            z.avail_out = static_cast<uInt>(rest.size());
            EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
            inflateEnd(&z);
            EXPECT_EQ(z.total_out, b.out_end - end);
            EXPECT_TRUE(run.out.compare(0, so_far, d.content, b.out_start, so_far) == 0);
            EXPECT_TRUE(rest.compare(0, z.total_out, d.content, end, z.total_out) == 0);
            checked++;
        }
    }
    EXPECT_GE(checked, 20);
}

} // namespace
