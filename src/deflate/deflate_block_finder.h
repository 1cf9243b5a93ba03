// Finds by trial where a deflate block may begin, in deflate data entered
// at any bit with nothing known about what came before it.
#pragma once

#include "deflate_header.h"

#include <cstddef>
#include <cstdint>

// Only non-final dynamic and non-final stored blocks are looked for: a
// final or fixed-Huffman header is a few bits that random data matches far
// too often, and a member has one final block only.
enum deflate_block_finder_result {
    deflate_block_found,      // a candidate, in *candidate
    deflate_block_none,       // no bit of the range is a candidate
    deflate_block_need_bytes, // the bytes end before a bit of the range was decided
};

// Bits are counted from bit 0 (the least significant) of bytes[0].
struct deflate_block_candidate {
    deflate_block_type type; // deflate_dynamic or deflate_stored
    // The bits the block may begin at, first_bit through last_bit. A
    // dynamic block begins at one bit (last_bit == first_bit). A stored
    // header is 3 zero bits and zero padding to the byte boundary where LEN
    // begins, so where it begins is known only up to the zero bits before
    // LEN: any bit 10 to 3 bits before it, all bits from there on zero.
    size_t first_bit;
    size_t last_bit;
    // A stored block's byte boundary, where LEN begins; data_bit for a
    // dynamic block.
    size_t length_bit;
    // The first bit of the block's data: past the code lengths of a
    // dynamic block, past NLEN of a stored one.
    size_t data_bit;
    uint32_t stored_length; // LEN of a stored block; 0 for a dynamic one
};

// Looks at the bits from `from` through `until` (both included) of the
// size bytes at bytes, in order, for the first that is a candidate:
// - the first bit of a non-final dynamic header that deflate_header_read
//   takes (deflate_header_whole) with complete code sets;
// - or the first bit of a non-final stored header: 3 zero bits, zero
//   padding, then LEN and NLEN, its ones' complement.
// Returns deflate_block_found with the candidate of lowest first bit in
// *candidate, its range cut to from..until: no bit before it from `from`
// on is a candidate.
// Returns deflate_block_none when no bit from `from` through `until` is a
// candidate: always when from > until, never when until reaches past the
// bytes (bit 8 * size or later).
// Returns deflate_block_need_bytes with *undecided_bit set, from <=
// *undecided_bit <= until, when no bit before *undecided_bit is a candidate
// and that bit could not be decided: its header, or a stored block's LEN
// and NLEN, would reach past the bytes. A search from *undecided_bit over
// more of the same data then gives what a search of all of it gives.
// Never reads outside the size bytes, and bits before `from` do not change
// the result. Sets *candidate and *undecided_bit in those cases only.
deflate_block_finder_result deflate_block_finder_next(const unsigned char *bytes, size_t size,
                                                      size_t from, size_t until,
                                                      deflate_block_candidate *candidate,
                                                      size_t *undecided_bit);
