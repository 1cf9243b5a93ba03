// What zlib makes of gzip and deflate data: the reading every build of the
// tool must give, for tests and fuzz targets to hold it to. Damaged data
// included: the bytes zlib decodes before it finds the damage.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

enum reference_result {
    reference_well_formed, // whole members, then nothing or bytes that begin none
    reference_damaged,     // cut short or damaged somewhere
    reference_too_large,   // more than the limit: not decoded
};

// Decodes bytes that begin with the gzip magic into *content, member after
// member, with zlib's own gzip decoding, the checks of the stored CRCs and
// lengths turned off (the reader does not make them): the content of the
// whole members, then what zlib decodes of a damaged or cut one before it
// stops.
reference_result reference_gunzip(const std::string &bytes, std::string *content, size_t limit);

// Everything zlib's raw inflater gives for deflate data, as far as it goes.
std::string inflate_raw_prefix(const std::string &deflated);

// zlib's raw inflater walking deflate data block by block (Z_BLOCK stops it
// after each): where each block it enters begins, up to the final one, and
// all it gives, to the final block's end or to the damage.
struct reference_blocks {
    std::vector<size_t> bits; // the first bit of each block; the first is 0
    std::vector<size_t> outs; // the bytes given before each
    std::string output;
    bool whole = false;    // the final block ended
    size_t bytes_left = 0; // input bytes not read when it stopped
};
reference_blocks reference_walk_blocks(const std::string &deflated);
