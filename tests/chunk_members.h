// Gzip members made for the path that decodes one member in chunks ahead:
// deflate streams put together bit by bit, so that blocks end exactly where
// a false block start is read, and files whose chunks must be refused.
#pragma once

#include "raw_builder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Appends the first count bits of bytes (from bit 0 of bytes[0] on) to out.
void append_bits(deflate_bit_writer *out, const std::string &bytes, uint64_t count);

// Appends the blocks of a whole raw deflate stream to out, its final block
// made not final: more blocks can follow on at the very next bit.
void append_blocks(deflate_bit_writer *out, const std::string &deflated);

// A whole member: the gzip header, deflate data and a trailer of zeros.
std::string member_of(const std::string &deflated);

// Ways of placing a stored block where a false stored header can be read.
enum class stored_shape {
    // A block ends 2 bits before a byte boundary on zero bits; the stored
    // block after it holds 65280 bytes, the first four of them a stored
    // header: its padding and LEN/NLEN read as an empty stored block whose
    // last possible start is one bit before the true one, and the blocks
    // read from there decode validly to all but those four bytes.
    one_bit_late,
    // The same, after compressed blocks of zlib's (the block before the
    // stored one is a short fixed block that sets the bit).
    one_bit_late_after_zlib,
    // An empty stored block whose LEN and NLEN sit right after a block's
    // end: its last possible start is its true one.
    lengths_right_after_a_block,
    // A stored block whose padding bits are not zero (zlib ignores them),
    // its data beginning with an empty stored header of its own.
    padding_not_zero,
};

// One member of `units` runs of records, each ending with a record whose
// body holds the stored block of the shape, the shapes taken in turn:
// fixed or compressed blocks of records, then the stored block. The whole
// record stream goes to *content, its keys (each ending in a line feed)
// to *keys.
std::string false_stored_member(const std::vector<stored_shape> &shapes, size_t units,
                                uint64_t seed, std::string *content, std::string *keys);

// Two members. The first, of realistic records about first_bytes long,
// ends with a record whose body holds a gzip header, a false member start
// close enough to the second that no guess is made there. The second
// decodes to a few zero bytes in dynamic blocks that take about
// empty_bytes of input, then a match reaching before its own start
// (invalid, so the data ends there), then records that must never be
// listed. A chunk that holds the match must be refused.
std::string refused_prefill_file(size_t first_bytes, size_t empty_bytes);
