// Deflate block headers, decided by zlib's rules and in zlib's order: a
// check is made as soon as zlib has the bits it makes it on, and not before.
#include "deflate_header.h"

#include <cstring>

namespace {

constexpr unsigned most_literal_lengths = 286;
constexpr unsigned most_distances = 30;
constexpr unsigned code_length_codes = 19;
constexpr unsigned longest_code = 15;
constexpr unsigned longest_code_length_code = 7;

// The order in which the code length code lengths are stored.
constexpr unsigned char code_length_order[code_length_codes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                11, 4,  12, 3, 13, 2, 14, 1, 15};

// The header's bits, least significant first, through a 64-bit buffer.
struct bit_reader {
    const unsigned char *bytes;
    size_t size;
    size_t next; // the next byte not wholly in the buffer
    // Bits loaded and not taken: count of them, and above them, maybe, the
    // first bits of bytes[next] (as they are in the data).
    uint64_t buffer;
    unsigned count;
};

void start_reading(bit_reader *in, const unsigned char *bytes, size_t size, unsigned skip)
{
    *in = bit_reader{bytes, size, 0, 0, 0};
    if (size > 0) {
        in->buffer = bytes[0] >> skip;
        in->count = 8 - skip;
        in->next = 1;
    }
}

// The bits taken so far, counted from the start of bytes.
size_t bits_taken(const bit_reader &in)
{
    return 8 * in.next - in.count;
}

void refill(bit_reader *in)
{
    if (in->next + 8 <= in->size) {
        const unsigned char *b = in->bytes + in->next;
        uint64_t word = static_cast<uint64_t>(b[0]) | static_cast<uint64_t>(b[1]) << 8 |
                        static_cast<uint64_t>(b[2]) << 16 | static_cast<uint64_t>(b[3]) << 24 |
                        static_cast<uint64_t>(b[4]) << 32 | static_cast<uint64_t>(b[5]) << 40 |
                        static_cast<uint64_t>(b[6]) << 48 | static_cast<uint64_t>(b[7]) << 56;
        in->buffer |= word << in->count;
        unsigned whole = (63 - in->count) / 8;
        in->next += whole;
        in->count += 8 * whole;
        return;
    }
    while (in->count <= 56 && in->next < in->size) {
        in->buffer |= static_cast<uint64_t>(in->bytes[in->next++]) << in->count;
        in->count += 8;
    }
}

// Whether count bits (at most 32) are there to take.
bool has_bits(bit_reader *in, unsigned count)
{
    if (in->count < count)
        refill(in);
    return in->count >= count;
}

// The next count bits, which has_bits said are there.
unsigned peek_bits(const bit_reader &in, unsigned count)
{
    return static_cast<unsigned>(in.buffer) & ((1u << count) - 1);
}

unsigned take_bits(bit_reader *in, unsigned count)
{
    unsigned value = peek_bits(*in, count);
    in->buffer >>= count;
    in->count -= count;
    return value;
}

// Code space a code with per_length[n] codes of each length n leaves
// unused: 0 when the code is complete, -1 when it is over-subscribed.
// *longest gets the longest length in use (0 when none is).
int unused_code_space(const unsigned *per_length, unsigned *longest)
{
    *longest = 0;
    int left = 1;
    for (unsigned length = 1; length <= longest_code; length++) {
        if (per_length[length] != 0)
            *longest = length;
        left = left * 2 - static_cast<int>(per_length[length]);
        if (left < 0)
            return -1;
    }
    return left;
}

// The code length code as a table indexed by the next 7 bits of input: the
// symbol in the low 5 bits of an entry, the code's length above them.
struct length_code_table {
    unsigned char entry[1u << longest_code_length_code];
};

constexpr unsigned entry_symbol_bits = 5;

// Builds the table of a complete code length code.
void build_length_code_table(const unsigned char *lengths, const unsigned *per_length,
                             length_code_table *table)
{
    unsigned next_code[longest_code_length_code + 1] = {};
    unsigned code = 0;
    for (unsigned length = 1; length <= longest_code_length_code; length++) {
        code = (code + (length > 1 ? per_length[length - 1] : 0)) << 1;
        next_code[length] = code;
    }
    for (unsigned symbol = 0; symbol < code_length_codes; symbol++) {
        unsigned length = lengths[symbol];
        if (length == 0)
            continue;
        // Codes are stored from their most significant bit on: the table's
        // index holds them reversed.
        unsigned value = next_code[length]++;
        unsigned reversed = 0;
        for (unsigned i = 0; i < length; i++)
            reversed |= ((value >> i) & 1u) << (length - 1 - i);
        auto entry = static_cast<unsigned char>(symbol | length << entry_symbol_bits);
        for (unsigned index = reversed; index < (1u << longest_code_length_code);
             index += 1u << length)
            table->entry[index] = entry;
    }
}

// Stores copies of a code length, counting them for the code set each falls
// in (literal/length codes below literal_count, distance codes from there).
void store_lengths(unsigned char *lengths, unsigned *have, unsigned copies, unsigned value,
                   unsigned literal_count, unsigned per_length[2][longest_code + 1])
{
    unsigned start = *have, end = start + copies;
    memset(lengths + start, static_cast<int>(value), copies);
    unsigned literals = start < literal_count ? (end < literal_count ? end : literal_count) - start : 0;
    per_length[0][value] += literals;
    per_length[1][value] += copies - literals;
    *have = end;
}

deflate_header_result read_dynamic(bit_reader *in, deflate_header *header)
{
    if (!has_bits(in, 14))
        return deflate_header_short;
    unsigned literal_count = take_bits(in, 5) + 257;
    unsigned distance_count = take_bits(in, 5) + 1;
    unsigned code_count = take_bits(in, 4) + 4;
    if (literal_count > most_literal_lengths || distance_count > most_distances)
        return deflate_header_refused;
    unsigned char code_lengths[code_length_codes] = {};
    for (unsigned i = 0; i < code_count; i++) {
        if (!has_bits(in, 3))
            return deflate_header_short;
        code_lengths[code_length_order[i]] = static_cast<unsigned char>(take_bits(in, 3));
    }

    unsigned total = literal_count + distance_count;
    unsigned code_per_length[longest_code + 1] = {};
    for (unsigned length : code_lengths)
        code_per_length[length]++;
    code_per_length[0] = 0;
    unsigned longest;
    int left = unused_code_space(code_per_length, &longest);
    if (longest == 0) {
        // zlib then reads every bit as a code length of 0, one per length,
        // and refuses the block once they are read: it has no end-of-block
        // code.
        for (unsigned i = 0; i < total; i++) {
            if (!has_bits(in, 1))
                return deflate_header_short;
            take_bits(in, 1);
        }
        return deflate_header_refused;
    }
    if (left != 0)
        return deflate_header_refused;
    length_code_table table;
    build_length_code_table(code_lengths, code_per_length, &table);

    unsigned char lengths[most_literal_lengths + most_distances];
    unsigned per_length[2][longest_code + 1] = {};
    unsigned have = 0;
    while (have < total) {
        // A code and its extra bits take at most 14 bits; with fewer left,
        // each is looked for in turn.
        bool plenty = has_bits(in, longest_code_length_code + 7);
        unsigned entry = table.entry[in->buffer & ((1u << longest_code_length_code) - 1)];
        unsigned symbol = entry & ((1u << entry_symbol_bits) - 1);
        unsigned code_bits = entry >> entry_symbol_bits;
        if (!plenty && !has_bits(in, code_bits))
            return deflate_header_short;
        if (symbol < 16) {
            take_bits(in, code_bits);
            lengths[have] = static_cast<unsigned char>(symbol);
            per_length[have >= literal_count][symbol]++;
            have++;
            continue;
        }
        unsigned extra = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
        if (!plenty && !has_bits(in, code_bits + extra))
            return deflate_header_short;
        take_bits(in, code_bits);
        unsigned value = 0;
        if (symbol == 16) {
            if (have == 0)
                return deflate_header_refused;
            value = lengths[have - 1];
        }
        unsigned copies = take_bits(in, extra) + (symbol == 18 ? 11 : 3);
        if (have + copies > total)
            return deflate_header_refused;
        store_lengths(lengths, &have, copies, value, literal_count, per_length);
    }
    if (lengths[256] == 0)
        return deflate_header_refused;
    // An incomplete code is taken only when its longest code has one bit: a
    // single code, or (for distances) none at all.
    per_length[0][0] = per_length[1][0] = 0;
    int literals_left = unused_code_space(per_length[0], &longest);
    if (literals_left < 0 || (literals_left > 0 && longest != 1))
        return deflate_header_refused;
    int distances_left = unused_code_space(per_length[1], &longest);
    if (longest != 0 && (distances_left < 0 || (distances_left > 0 && longest != 1)))
        return deflate_header_refused;
    header->complete = literals_left == 0 && longest != 0 && distances_left == 0;
    return deflate_header_whole;
}

} // namespace

deflate_header_result deflate_header_read(const unsigned char *bytes, size_t size, unsigned skip,
                                          deflate_header *header)
{
    bit_reader in;
    start_reading(&in, bytes, size, skip);
    if (!has_bits(&in, 3))
        return deflate_header_short;
    header->final = take_bits(&in, 1) != 0;
    header->type = static_cast<deflate_block_type>(take_bits(&in, 2));
    header->stored_length = 0;
    header->complete = true;
    deflate_header_result result = deflate_header_whole;
    switch (header->type) {
    case deflate_stored: {
        take_bits(&in, in.count % 8); // to the byte boundary
        if (!has_bits(&in, 32))
            return deflate_header_short;
        unsigned length = take_bits(&in, 16);
        unsigned complement = take_bits(&in, 16);
        if (length != (~complement & 0xFFFFu))
            return deflate_header_refused;
        header->stored_length = length;
        break;
    }
    case deflate_fixed:
        break;
    case deflate_dynamic:
        result = read_dynamic(&in, header);
        break;
    default:
        return deflate_header_refused;
    }
    header->bits = bits_taken(in) - skip;
    return result;
}
