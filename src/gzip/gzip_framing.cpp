// Gzip member framing over a cursor of compressed input.
#include "gzip_framing.h"

namespace {

// member_input_next_byte's two ways of having no byte.
constexpr int byte_over = -1;
constexpr int byte_later = -2;

int next_byte(member_input *input)
{
    if (input->returned_next < input->returned_count)
        return input->returned[input->returned_next++];
    if (input->avail == 0) {
        if (input->ended) {
            input->ran_out = true;
            return byte_over;
        }
        switch (input->refill(input)) {
        case input_refilled:
            break;
        case input_over:
            input->ended = true;
            input->ran_out = true;
            return byte_over;
        case input_later:
            return byte_later;
        }
    }
    input->avail--;
    return *input->next++;
}

// A header that stops at a missing byte: cut short, unless a failed read or
// input still to come explains it.
header_result header_missing(const member_input *input, int missing)
{
    if (missing == byte_later)
        return header_later;
    return input->read_error ? header_unreadable : header_damaged;
}

// Skips count bytes; 0 when they were all there, else the missing byte's code.
int skip_bytes(member_input *input, unsigned count)
{
    for (unsigned i = 0; i < count; i++) {
        int c = next_byte(input);
        if (c < 0)
            return c;
    }
    return 0;
}

int skip_zero_terminated(member_input *input)
{
    int c;
    do {
        c = next_byte(input);
    } while (c > 0);
    return c < 0 ? c : 0;
}

} // namespace

uint64_t member_input_position(const member_input *input)
{
    return input->span_end - input->avail - (input->returned_count - input->returned_next);
}

int member_input_next_byte(member_input *input)
{
    return next_byte(input);
}

header_result gzip_read_header(member_input *input)
{
    // Fewer than two bytes before a clean end begin nothing; before a read
    // error, they are what could not be read.
    int id1 = next_byte(input);
    int id2 = id1 < 0 ? id1 : next_byte(input);
    if (id2 < 0) {
        if (id2 == byte_later)
            return header_later;
        return input->read_error ? header_unreadable : header_none;
    }
    if (id1 != gzip_id1 || id2 != gzip_id2)
        return header_none;

    int method = next_byte(input);
    if (method < 0)
        return header_missing(input, method);
    int flags = next_byte(input);
    if (flags < 0)
        return header_missing(input, flags);
    if (method != gzip_method_deflate || (flags & gzip_flags_reserved) != 0)
        return header_damaged;
    int missing = skip_bytes(input, 6); // MTIME, XFL, OS
    if (missing == 0 && (flags & gzip_flag_extra)) {
        int low = next_byte(input);
        int high = low < 0 ? low : next_byte(input);
        missing = high < 0 ? high : skip_bytes(input, static_cast<unsigned>(low | high << 8));
    }
    if (missing == 0 && (flags & gzip_flag_name))
        missing = skip_zero_terminated(input);
    if (missing == 0 && (flags & gzip_flag_comment))
        missing = skip_zero_terminated(input);
    if (missing == 0 && (flags & gzip_flag_header_crc))
        missing = skip_bytes(input, 2); // not verified
    return missing == 0 ? header_member : header_missing(input, missing);
}

trailer_result gzip_skip_trailer(member_input *input)
{
    int missing = skip_bytes(input, gzip_trailer_size);
    if (missing == 0)
        return trailer_whole;
    if (missing == byte_later)
        return trailer_later;
    return input->read_error ? trailer_unreadable : trailer_cut;
}

bool gzip_member_candidate(const unsigned char *bytes, size_t size, uint32_t *block_size)
{
    *block_size = 0;
    // The fixed part of a header, at least, must be there.
    if (size < 10 || bytes[0] != gzip_id1 || bytes[1] != gzip_id2 ||
        bytes[2] != gzip_method_deflate || (bytes[3] & gzip_flags_reserved) != 0)
        return false;
    // XLEN 6, then the one subfield: 'B', 'C', length 2, the block size - 1.
    if ((bytes[3] & gzip_flag_extra) && size >= gzip_candidate_bytes && bytes[10] == 6 &&
        bytes[11] == 0 && bytes[12] == 'B' && bytes[13] == 'C' && bytes[14] == 2 && bytes[15] == 0)
        *block_size = (static_cast<uint32_t>(bytes[16]) | static_cast<uint32_t>(bytes[17]) << 8) + 1;
    return true;
}
