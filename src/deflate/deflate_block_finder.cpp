// The block finder: a cheap sieve over each bit, and zlib's own verdict
// (deflate_header_read) on the few bits that pass it.
#include "deflate_block_finder.h"

namespace {

// A step looks at 48 bits with one 64-bit load: the sieve of a bit needs
// the 13 bits from it on (BFINAL, BTYPE, HLIT, HDIST).
constexpr unsigned step_bits = 48;
// Bytes a step reads from its first byte on: the 19 code length code
// lengths of its last bit end before byte 16 (47 + 17 + 57 bits), and the
// stored block boundaries it checks have their LEN and NLEN before byte 11.
constexpr size_t step_bytes = 16;
// A stored header and its padding: 3 bits, then 0 to 7 to the byte boundary.
constexpr unsigned most_stored_header_bits = 10;

uint32_t get_le32(const unsigned char *b)
{
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

uint64_t get_le64(const unsigned char *b)
{
    return static_cast<uint64_t>(get_le32(b)) | static_cast<uint64_t>(get_le32(b + 4)) << 32;
}

// Code space of four code length code lengths (3 bits each, the first in
// the low bits of the index), in units of 1/128: a length n takes 2^(7-n),
// a length 0 none. The lengths make a code zlib takes only when they fill
// 128 units exactly; over-subscribed and incomplete sets are refused, and
// so is a set with no code at all.
struct code_space_table {
    uint16_t units[1u << 12];
};

constexpr code_space_table make_code_space_table()
{
    code_space_table table{};
    for (unsigned index = 0; index < (1u << 12); index++) {
        unsigned units = 0;
        for (unsigned field = 0; field < 4; field++) {
            unsigned length = (index >> (3 * field)) & 7u;
            if (length != 0)
                units += 1u << (7 - length);
        }
        table.units[index] = static_cast<uint16_t>(units);
    }
    return table;
}

constexpr code_space_table code_space = make_code_space_table();

// Whether the code length code of the header at bit `bit` fills its code
// space: hclen is HCLEN, and lengths holds the bits from bit + 17 on.
bool code_length_code_complete(unsigned hclen, uint64_t lengths)
{
    unsigned count = hclen + 4;
    lengths &= (uint64_t{1} << (3 * count)) - 1;
    unsigned units = code_space.units[lengths & 0xFFF] + code_space.units[(lengths >> 12) & 0xFFF] +
                     code_space.units[(lengths >> 24) & 0xFFF] +
                     code_space.units[(lengths >> 36) & 0xFFF] + code_space.units[lengths >> 48];
    return units == 128;
}

// zlib's verdict on the non-final dynamic header at bit `bit`, made
// candidate when zlib takes it and its codes are complete.
deflate_header_result read_dynamic(const unsigned char *bytes, size_t size, size_t bit,
                                   deflate_block_candidate *candidate, bool *taken)
{
    deflate_header header;
    deflate_header_result result =
        deflate_header_read(bytes + bit / 8, size - bit / 8, static_cast<unsigned>(bit % 8), &header);
    *taken = result == deflate_header_whole && !header.final && header.type == deflate_dynamic &&
             header.complete;
    if (*taken)
        *candidate = deflate_block_candidate{deflate_dynamic, bit, bit, bit + header.bits,
                                             bit + header.bits, 0};
    return result;
}

// The stored candidate whose LEN begins at byte boundary, with the bits
// before it from `from` on; false when there is none there. The bytes
// through NLEN are in view.
bool stored_at(const unsigned char *bytes, size_t boundary, size_t from, size_t until,
               deflate_block_candidate *candidate)
{
    size_t at = boundary / 8;
    uint32_t lengths = get_le32(bytes + at);
    if (((lengths ^ (lengths >> 16)) & 0xFFFFu) != 0xFFFFu || (bytes[at - 1] & 0xE0u) != 0)
        return false;
    // The zero bits before the boundary, 3 to 10 of them: where the header
    // may begin. Bits before the data count as ones.
    unsigned before = static_cast<unsigned>(bytes[at - 1]) << 8 | (at >= 2 ? bytes[at - 2] : 0xFFu);
    unsigned zeros = 3;
    while (zeros < most_stored_header_bits && (before & (0x8000u >> zeros)) == 0)
        zeros++;
    size_t first = boundary - zeros > from ? boundary - zeros : from;
    size_t last = boundary - 3 < until ? boundary - 3 : until;
    if (first > last)
        return false;
    *candidate = deflate_block_candidate{deflate_stored, first, last, boundary, boundary + 32,
                                         lengths & 0xFFFFu};
    return true;
}

enum step_verdict {
    step_none,
    step_found,
    step_short,
};

// The bits 8 * at + skip through 8 * at + last_offset, when step_bytes
// bytes from at are in view. *bit gets the bit of a verdict other than
// step_none.
step_verdict search_step(const unsigned char *bytes, size_t size, size_t at, unsigned skip,
                         unsigned last_offset, size_t from, size_t until,
                         deflate_block_candidate *candidate, size_t *bit)
{
    uint64_t word = get_le64(bytes + at);
    // BFINAL 0, BTYPE 2 (bits 0 then 1), HLIT <= 29 and HDIST <= 29 (their
    // top four bits not all ones).
    uint64_t sieve = ~word & ~(word >> 1) & (word >> 2);
    sieve &= ~((word >> 4) & (word >> 5) & (word >> 6) & (word >> 7));
    sieve &= ~((word >> 9) & (word >> 10) & (word >> 11) & (word >> 12));
    sieve &= (~uint64_t{0} << skip) & (~uint64_t{0} >> (63 - last_offset));

    // The first stored candidate of these bits: a range that begins among
    // them has its boundary 3 to 10 bits on, in bytes at + 1 to at + 7.
    deflate_block_candidate stored_candidate;
    bool stored = false;
    size_t stored_bit = 0;
    for (size_t boundary_byte = at + 1; boundary_byte <= at + 7; boundary_byte++) {
        if (stored_at(bytes, 8 * boundary_byte, from, until, &stored_candidate)) {
            stored = stored_candidate.first_bit <= 8 * at + last_offset;
            stored_bit = stored_candidate.first_bit;
            break;
        }
    }

    while (sieve != 0) {
        unsigned offset = static_cast<unsigned>(__builtin_ctzll(sieve));
        sieve &= sieve - 1;
        size_t header_bit = 8 * at + offset;
        if (stored && header_bit > stored_bit)
            break;
        unsigned hclen = static_cast<unsigned>(word >> (offset + 13)) & 0xFu;
        size_t lengths_bit = header_bit + 17;
        uint64_t lengths = get_le64(bytes + lengths_bit / 8) >> (lengths_bit % 8);
        if (!code_length_code_complete(hclen, lengths))
            continue;
        bool taken;
        deflate_header_result result = read_dynamic(bytes, size, header_bit, candidate, &taken);
        if (taken || result == deflate_header_short) {
            *bit = header_bit;
            return taken ? step_found : step_short;
        }
    }
    if (stored) {
        *candidate = stored_candidate;
        *bit = stored_bit;
        return step_found;
    }
    return step_none;
}

// Bit `bit` of the data: 0 or 1, or -1 past its end.
int bit_of(const unsigned char *bytes, size_t size, size_t bit)
{
    if (bit / 8 >= size)
        return -1;
    return (bytes[bit / 8] >> (bit % 8)) & 1;
}

// One bit near the end of the bytes, where the sieve's loads would reach
// past them: decided with the bits there are.
step_verdict search_bit(const unsigned char *bytes, size_t size, size_t bit, size_t until,
                        deflate_block_candidate *candidate)
{
    if (bit / 8 >= size)
        return step_short;
    int bfinal = bit_of(bytes, size, bit);
    int low = bit_of(bytes, size, bit + 1);
    int high = bit_of(bytes, size, bit + 2);
    if (bfinal == 1 || low == 1)
        return step_none;
    if (low < 0 || high < 0)
        return step_short;
    if (high == 1) {
        bool taken;
        deflate_header_result result = read_dynamic(bytes, size, bit, candidate, &taken);
        if (taken)
            return step_found;
        return result == deflate_header_short ? step_short : step_none;
    }
    // A stored header from this bit: zero bits through the byte boundary.
    size_t boundary = (bit + 3 + 7) / 8 * 8;
    for (size_t padding = bit + 3; padding < boundary; padding++) {
        int value = bit_of(bytes, size, padding);
        if (value == 1)
            return step_none;
        if (value < 0)
            return step_short;
    }
    if (boundary / 8 + 4 > size)
        return step_short;
    // The bits before this one are not candidates: the range begins here.
    return stored_at(bytes, boundary, bit, until, candidate) ? step_found : step_none;
}

} // namespace

deflate_block_finder_result deflate_block_finder_next(const unsigned char *bytes, size_t size,
                                                      size_t from, size_t until,
                                                      deflate_block_candidate *candidate,
                                                      size_t *undecided_bit)
{
    size_t at = from / 8;
    while (from <= until && at < size && size - at >= step_bytes && 8 * at <= until) {
        unsigned skip = 8 * at < from ? static_cast<unsigned>(from - 8 * at) : 0;
        unsigned last_offset =
            until - 8 * at < step_bits - 1 ? static_cast<unsigned>(until - 8 * at) : step_bits - 1;
        size_t bit;
        step_verdict verdict =
            search_step(bytes, size, at, skip, last_offset, from, until, candidate, &bit);
        if (verdict == step_found)
            return deflate_block_found;
        if (verdict == step_short) {
            *undecided_bit = bit;
            return deflate_block_need_bytes;
        }
        at += step_bits / 8;
    }
    for (size_t bit = 8 * at > from ? 8 * at : from; bit <= until; bit++) {
        step_verdict verdict = search_bit(bytes, size, bit, until, candidate);
        if (verdict == step_found)
            return deflate_block_found;
        if (verdict == step_short) {
            *undecided_bit = bit;
            return deflate_block_need_bytes;
        }
        if (bit == until)
            break;
    }
    return deflate_block_none;
}
