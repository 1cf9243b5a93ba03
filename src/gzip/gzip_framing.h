// Gzip member framing: the compressed input as a cursor over spans of bytes,
// member headers and trailers read from it, and the test of whether bytes
// could begin a member, used to find members without decoding what comes
// before them.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr unsigned char gzip_id1 = 0x1F;
constexpr unsigned char gzip_id2 = 0x8B;
constexpr int gzip_method_deflate = 8;
constexpr int gzip_flag_header_crc = 0x02;
constexpr int gzip_flag_extra = 0x04;
constexpr int gzip_flag_name = 0x08;
constexpr int gzip_flag_comment = 0x10;
constexpr int gzip_flags_reserved = 0xE0;
constexpr size_t gzip_trailer_size = 8; // CRC-32 and length, never verified

// What a refill gives back.
enum input_refill {
    input_refilled, // next/avail hold the following span (at least one byte)
    input_over,     // no byte will come: ended is set, and read_error when a read failed
    input_later,    // the bytes are not there yet; the caller may come back for them
};

// The compressed bytes of a file, read a span at a time, in file order. The
// owner keeps next and avail on the current span and says through refill
// how the next one is had. The input is a stream of bytes that ends either
// cleanly or with a read error: once refill has reported it over, it always
// does.
struct member_input {
    const unsigned char *next; // the unread bytes of the current span
    size_t avail;
    uint64_t span_end;         // file offset just past the current span
    // Input bytes the inflater took beyond the end of a member's deflate
    // data (the start of the trailer), handed back to be read first; as
    // many as inflater_returned_most.
    unsigned char returned[320];
    size_t returned_next, returned_count;
    bool ended;       // no span will follow the current one
    bool read_error;  // ... because a read of the file failed
    bool ran_out;     // a byte was asked for after the last one
    // Called with avail 0 and ended clear: makes the following span current
    // (setting next, avail and span_end) or reports why it cannot.
    input_refill (*refill)(member_input *input);
    void *owner;
};

// The file offset of the next byte that will be read.
uint64_t member_input_position(const member_input *input);

// The next byte, or -1 when there is none: the input is over (ran_out is
// then set) or its next span is not there yet (refill said input_later).
int member_input_next_byte(member_input *input);

// What a header check finds where a member may begin.
enum header_result {
    header_member,     // a whole header: the member's deflate data follows
    header_none,       // no member begins here: fewer than two bytes before
                       // the end, or other bytes than the magic
    header_damaged,    // the magic, then a bad method, reserved flags, or a
                       // header cut short by the end of the input
    header_unreadable, // a read failed before the header was whole
    header_later,      // the input's bytes are not there yet (input_later)
};

// Reads the header of a member at the input's position: the magic, method,
// flags, the 6 bytes of MTIME, XFL and OS, then the optional fields the flags
// announce. The header CRC is skipped unverified.
header_result gzip_read_header(member_input *input);

// What reading a trailer finds.
enum trailer_result {
    trailer_whole,
    trailer_cut,        // the input ended within it
    trailer_unreadable, // a read failed within it
    trailer_later,      // the input's bytes are not there yet
};

// Reads past a member's 8-byte trailer without looking at it: neither the
// CRC-32 nor the length is checked, by design.
trailer_result gzip_skip_trailer(member_input *input);

// The most bytes gzip_member_candidate looks at.
constexpr size_t gzip_candidate_bytes = 18;

// Whether bytes (size of them, at least gzip_candidate_bytes unless the
// input ends sooner) could begin a member: the magic, the deflate method and
// no reserved flag. When the header is a BGZF block's (an extra field of 6
// bytes holding only the subfield "BC" of 2 bytes), *block_size is set to
// the whole member's size that it announces, else to 0. Nothing here proves
// a member: a guess is confirmed only by decoding up to it.
bool gzip_member_candidate(const unsigned char *bytes, size_t size, uint32_t *block_size);
