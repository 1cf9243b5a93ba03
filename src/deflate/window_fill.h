// Output decoded without its window, made true once the window is known.
//
// A chunk of deflate data that begins at a block boundary can be decoded
// before the 32 KiB of output in front of it are known: decoded twice, once
// with made-up window A and once with made-up window B, which differ at
// every index. Huffman decoding never looks at the window's bytes, so both
// decodings deliver the same number of bytes, and a byte of output came
// from the window exactly where the two differ; its two values then name
// the window index it was copied from.
#pragma once

#include <cstddef>

// The made-up windows' size: the most a match reaches back.
constexpr size_t window_fill_window_size = 32768;

// Writes made-up window A to window_a and B to window_b,
// window_fill_window_size bytes each. A[q] is q's low byte; B[q] is q's
// high byte, with bit 7 set where it would equal A[q]. So A[q] != B[q], and
// q is ((B[q] & 0x7F) << 8) | A[q].
void window_fill_made_up(unsigned char *window_a, unsigned char *window_b);

// Makes the true output of size bytes decoded with window A (at a) and with
// window B (at b), starting at the same block boundary, into out: where
// a[j] == b[j] it is a[j], elsewhere the byte of the real window that index
// names. The real window is the window_size bytes (at most
// window_fill_window_size) that the member delivered last before the
// block, all it delivered when that was less: index q is
// window[q - (window_fill_window_size - window_size)].
// Returns false when a byte names an index before the real window's start:
// the chunk reaches back before the member's start (zlib calls such data
// invalid), or the block was not where it was thought to be. out then holds
// unspecified bytes.
// out may be a itself; otherwise it overlaps neither a nor b. Each byte
// depends on its own a, b and the window only, so a chunk may be filled in
// pieces, in any order.
bool window_fill(const unsigned char *a, const unsigned char *b, size_t size,
                 const unsigned char *window, size_t window_size, unsigned char *out);
