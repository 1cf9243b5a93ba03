// Deflate streams put together bit by bit for the chunk path's corners.
#include "chunk_members.h"

#include "zlib_reference.h"

#include <algorithm>
#include <stdexcept>
#include <zlib.h>

std::string member_of(const std::string &deflated)
{
    return gzip_header() + deflated + std::string(8, '\0');
}

void append_bits(deflate_bit_writer *out, const std::string &bytes, uint64_t count)
{
    const unsigned shift = out->bits % 8;
    const size_t whole = static_cast<size_t>(count / 8);
    if (shift == 0) {
        out->bytes.append(bytes, 0, whole);
    } else {
        for (size_t i = 0; i < whole; i++) {
            unsigned byte = static_cast<unsigned char>(bytes[i]);
            out->bytes.back() = static_cast<char>(out->bytes.back() | byte << shift);
            out->bytes += static_cast<char>(byte >> (8 - shift));
        }
    }
    out->bits += 8 * whole;
    if (count % 8 != 0)
        out->put(static_cast<unsigned char>(bytes[whole]), static_cast<unsigned>(count % 8));
}

namespace {

// The bit just past the final block of a whole raw deflate stream. zlib's
// inflater stops there, before it drops the padding, when asked to stop
// after each block; it has then taken no more bits than it needed.
uint64_t end_bit_of(const std::string &deflated)
{
    z_stream z{};
    inflateInit2(&z, -15);
    std::string out(1 << 16, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(deflated.data()));
    z.avail_in = static_cast<uInt>(deflated.size());
    for (;;) {
        z.next_out = reinterpret_cast<Bytef *>(&out[0]);
        z.avail_out = static_cast<uInt>(out.size());
        int result = inflate(&z, Z_BLOCK);
        if (result != Z_OK && result != Z_BUF_ERROR)
            throw std::runtime_error("not a whole deflate stream");
        // After the end of the block marked final.
        if ((z.data_type & (64 | 128)) == (64 | 128))
            break;
        if (result == Z_BUF_ERROR && z.avail_in == 0)
            throw std::runtime_error("deflate stream cut short");
    }
    uint64_t end = 8 * static_cast<uint64_t>(z.total_in) - static_cast<unsigned>(z.data_type & 7);
    inflateEnd(&z);
    return end;
}

} // namespace

void append_blocks(deflate_bit_writer *out, const std::string &deflated)
{
    reference_blocks walk = reference_walk_blocks(deflated);
    if (!walk.whole)
        throw std::runtime_error("not a whole deflate stream");
    const uint64_t final_bit = out->bits + walk.bits.back();
    append_bits(out, deflated, end_bit_of(deflated));
    char &byte = out->bytes[static_cast<size_t>(final_bit / 8)];
    if ((byte >> (final_bit % 8) & 1) == 0)
        throw std::runtime_error("the last block is not marked final");
    byte = static_cast<char>(byte & ~(1 << (final_bit % 8)));
}

namespace {

// Fixed Huffman codes: literals 0 to 143 take 8 bits, 144 to 255 take 9.
unsigned fixed_literal_bits(unsigned char byte)
{
    return byte < 144 ? 8 : 9;
}

void put_fixed_literal(deflate_bit_writer *out, unsigned char byte)
{
    if (byte < 144)
        out->put_code(0x30u + byte, 8);
    else
        out->put_code(0x190u + byte - 144u, 9);
}

// A fixed block of literals; its end-of-block code is seven zero bits.
void put_fixed_block(deflate_bit_writer *out, const std::string &literals, bool final)
{
    out->put(final ? 1 : 0, 1);
    out->put(1, 2);
    for (char c : literals)
        put_fixed_literal(out, static_cast<unsigned char>(c));
    out->put_code(0, 7);
}

uint64_t fixed_block_bits(const std::string &literals)
{
    uint64_t bits = 3 + 7;
    for (char c : literals)
        bits += fixed_literal_bits(static_cast<unsigned char>(c));
    return bits;
}

std::string letters(size_t size, uint64_t seed)
{
    std::string bytes(size, '\0');
    uint64_t x = seed * 2654435761u + 1;
    for (char &c : bytes) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        c = static_cast<char>('a' + (x >> 33) % 26);
    }
    return bytes;
}

// The bytes of the stored block of a shape.
std::string stored_bytes(stored_shape shape, uint64_t seed)
{
    switch (shape) {
    case stored_shape::one_bit_late:
    case stored_shape::one_bit_late_after_zlib:
        // LEN 0xFF00: its padding byte, LEN and NLEN read from one byte
        // early are an empty stored header, and the byte after it one more,
        // whose LEN and NLEN are the first four bytes here: 0xFEFC bytes,
        // which end where these do.
        return "\xFC\xFE\x03\x01" + letters(0xFF00 - 4, seed);
    case stored_shape::lengths_right_after_a_block:
        return "";
    case stored_shape::padding_not_zero:
        return std::string("\x00\x00\x00\xFF\xFF", 5) + letters(3000, seed);
    }
    return "";
}

// Where in its byte the block before the stored one ends, so that the
// stored header takes the bits the shape needs.
unsigned stored_header_bit(stored_shape shape)
{
    switch (shape) {
    case stored_shape::one_bit_late:
    case stored_shape::one_bit_late_after_zlib:
        return 6;
    case stored_shape::lengths_right_after_a_block:
        return 5;
    case stored_shape::padding_not_zero:
        return 1;
    }
    return 0;
}

} // namespace

std::string false_stored_member(const std::vector<stored_shape> &shapes, size_t units,
                                uint64_t seed, std::string *content, std::string *keys)
{
    deflate_bit_writer out;
    content->clear();
    keys->clear();
    // The bytes of the stream not yet in a block: the end of the last unit's
    // record that holds its stored block.
    std::string pending;
    for (size_t u = 0; u < units; u++) {
        const stored_shape shape = shapes[u % shapes.size()];
        std::string filler_keys;
        std::string filler = realistic_records(seed + u, 40, &filler_keys);
        std::string key = "unit " + std::to_string(u) + " of " + std::to_string(seed);
        key.resize(24, '.');
        std::string stored = stored_bytes(shape, seed + u);
        // The record's body: the key, eight bytes that set the bit at
        // which the block before the stored one ends, the stored bytes, a
        // tail. A record without items: its head is 13 bytes.
        const std::string tail = "tail of unit " + std::to_string(u);
        std::string head = pending + filler +
                           raw_record(key + std::string(8, ' ') + stored + tail, 24).substr(0, 13) +
                           key;
        // Bits before the eight: then each of them that is 144 or more takes
        // 9 bits in a fixed block, and the others 8.
        uint64_t bit = out.bits;
        bool after_zlib = shape == stored_shape::one_bit_late_after_zlib;
        if (after_zlib) {
            append_blocks(&out, deflate_raw(head, 6));
            bit = out.bits + fixed_block_bits("");
        } else {
            bit += fixed_block_bits(head);
        }
        unsigned high = static_cast<unsigned>((stored_header_bit(shape) + 64 - (bit + 64) % 8) % 8);
        std::string setters = std::string(high, '\xA0') + std::string(8 - high, '-');
        put_fixed_block(&out, after_zlib ? setters : head + setters, false);
        if (out.bits % 8 != stored_header_bit(shape))
            throw std::logic_error("the stored header is not where the shape needs it");
        // The stored block: its header, its padding, LEN and NLEN, its bytes.
        out.put(0, 3);
        while (out.bits % 8 != 0)
            out.put(shape == stored_shape::padding_not_zero ? 1 : 0, 1);
        const uint32_t length = static_cast<uint32_t>(stored.size());
        out.bytes += le32((length & 0xFFFFu) | (~length & 0xFFFFu) << 16) + stored;
        out.bits = 8 * out.bytes.size();

        std::string record = raw_record(key + setters + stored + tail, 24);
        *content += filler + record;
        *keys += filler_keys + key + "\n";
        pending = record.substr(13 + key.size() + setters.size() + stored.size());
    }
    put_fixed_block(&out, pending, true);
    return member_of(out.bytes);
}

namespace {

// Canonical Huffman codes for code lengths, as deflate assigns them.
std::vector<unsigned> canonical_codes(const std::vector<unsigned> &lengths)
{
    unsigned count[16] = {};
    for (unsigned length : lengths)
        count[length]++;
    count[0] = 0;
    unsigned next[16] = {};
    for (unsigned bits = 1, code = 0; bits < 16; bits++) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    std::vector<unsigned> codes(lengths.size(), 0);
    for (size_t symbol = 0; symbol < lengths.size(); symbol++) {
        if (lengths[symbol] != 0)
            codes[symbol] = next[lengths[symbol]]++;
    }
    return codes;
}

// A dynamic block's codes that hold every symbol, so that any literal,
// length and distance can be written: 226 literal/length codes of 8 bits
// and 60 of 9, 2 distance codes of 4 bits and 28 of 5, each set complete.
struct full_codes {
    std::vector<unsigned> literal_lengths, literal_codes, distance_lengths, distance_codes;
    full_codes()
    {
        for (unsigned symbol = 0; symbol < 286; symbol++)
            literal_lengths.push_back(symbol < 226 ? 8 : 9);
        for (unsigned symbol = 0; symbol < 30; symbol++)
            distance_lengths.push_back(symbol < 2 ? 4 : 5);
        literal_codes = canonical_codes(literal_lengths);
        distance_codes = canonical_codes(distance_lengths);
    }
};

void put_dynamic_header(deflate_bit_writer *out, const full_codes &codes)
{
    out->put(0, 1);
    out->put(2, 2);
    out->put(286 - 257, 5);
    out->put(30 - 1, 5);
    out->put(19 - 4, 4);
    // The code length code: lengths 4, 5, 8 and 9, two bits each.
    static const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::vector<unsigned> length_lengths(19, 0);
    for (unsigned length : {4u, 5u, 8u, 9u})
        length_lengths[length] = 2;
    for (unsigned symbol : order)
        out->put(length_lengths[symbol], 3);
    std::vector<unsigned> length_codes = canonical_codes(length_lengths);
    for (unsigned length : codes.literal_lengths)
        out->put_code(length_codes[length], 2);
    for (unsigned length : codes.distance_lengths)
        out->put_code(length_codes[length], 2);
}

void put_literals(deflate_bit_writer *out, const full_codes &codes, const std::string &bytes)
{
    for (char c : bytes) {
        unsigned symbol = static_cast<unsigned char>(c);
        out->put_code(codes.literal_codes[symbol], codes.literal_lengths[symbol]);
    }
}

void put_end_of_block(deflate_bit_writer *out, const full_codes &codes)
{
    out->put_code(codes.literal_codes[256], codes.literal_lengths[256]);
}

} // namespace

std::string refused_prefill_file(size_t first_bytes, size_t empty_bytes)
{
    record_plan plan;
    plan.seed = 41;
    plan.bytes = first_bytes;
    std::string first = generate_records(plan);
    // A member start in a record's body, stored as it is: the input thread
    // reports it, and none closer to it than the least spacing of guesses.
    // Its data fail at once (block type 3).
    std::string false_start = raw_record(gzip_header() + std::string(40, '\xFF'), 4);
    std::string first_deflated = deflate_raw_flushed(first) + '\x01' +
                                 le32(static_cast<uint32_t>(false_start.size()) |
                                      static_cast<uint32_t>(~false_start.size() & 0xFFFF) << 16) +
                                 false_start;

    const full_codes codes;
    deflate_bit_writer out;
    put_dynamic_header(&out, codes);
    put_literals(&out, codes, std::string(200, '\0'));
    put_end_of_block(&out, codes);
    while (out.bytes.size() < empty_bytes) {
        put_dynamic_header(&out, codes);
        put_end_of_block(&out, codes);
    }
    // Length 258 (symbol 285), distance 32768 (symbol 29 and 13 extra bits):
    // 200 bytes came before it in the member.
    put_dynamic_header(&out, codes);
    out.put_code(codes.literal_codes[285], codes.literal_lengths[285]);
    out.put_code(codes.distance_codes[29], codes.distance_lengths[29]);
    out.put(32768 - 24577, 13);
    plan.seed = 42;
    plan.bytes = SIZE_MAX;
    plan.count = 20;
    put_literals(&out, codes, generate_records(plan));
    put_end_of_block(&out, codes);
    // An empty final fixed block.
    out.put(1, 1);
    out.put(1, 2);
    out.put_code(0, 7);
    return member_of(first_deflated) + member_of(out.bytes);
}
