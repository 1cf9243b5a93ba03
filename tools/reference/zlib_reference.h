// What zlib makes of gzip and deflate data: the reading every build of the
// tool must give, for tests and fuzz targets to hold it to. Damaged data
// included: the bytes zlib decodes before it finds the damage.
#pragma once

#include <cstddef>
#include <string>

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
