// Decodes a chunk of a member's deflate data from a block boundary without
// the output before it: twice, with the two made-up windows of
// window_fill.h, so that window_fill can make the true output once the real
// window is known. The chunk ends at the first block boundary at or after a
// given input bit, or where the final block begins.
#pragma once

#include <cstddef>
#include <cstdint>

struct inflater;

enum windowless_decoder_result {
    windowless_decoder_more,   // the span is taken: give the next one
    windowless_decoder_done,   // stopped at the chunk's end, in stopped_bit
    windowless_decoder_failed, // why, in failure
};

enum windowless_decoder_failure {
    windowless_decoder_no_failure,
    windowless_decoder_damaged,       // an inflater found the data invalid
    windowless_decoder_member_ended,  // an inflater went through the final block
    windowless_decoder_no_memory,
    windowless_decoder_disagreed,     // the two decodings differ in length or stop
    windowless_decoder_over_capacity, // the chunk's output does not fit
    windowless_decoder_input_ended,   // the input ended before the chunk's end
};

struct windowless_decoder {
    inflater *inflater_a; // decodes with made-up window A
    inflater *inflater_b; // with B
    // The two decodings, size bytes each so far, in buffers of capacity
    // bytes. out_a may be overwritten in place by window_fill.
    unsigned char *out_a;
    unsigned char *out_b;
    size_t capacity;
    size_t size;
    // The input bit where both stopped, once done; counted as begin's
    // stop_bit is.
    uint64_t stopped_bit;
    windowless_decoder_result state; // more while the chunk goes on
    windowless_decoder_failure failure;
    unsigned char *made_up; // window A, then window B
};

// Takes the inflaters and the buffers, capacity bytes of output each, in
// large pages when large_pages is set (platform_allocate_large); false when
// memory cannot be had (the decoder is then closed already). Until the
// first begin, run fails.
bool windowless_decoder_open(windowless_decoder *d, size_t capacity, bool large_pages);

// Gives back what open took; a decoder that was never opened, or whose open
// failed, may be closed too when it was zeroed first.
void windowless_decoder_close(windowless_decoder *d);

// Begins a chunk at a block boundary: the first input byte of the first
// span holds the block's first bit after skip_bits (0 to 7) bits. The chunk
// ends at the first block boundary at or after input bit stop_bit (bits are
// counted from bit 0 of the first input byte, skip_bits included), or where
// the final block begins, whichever comes first: a chunk that begins there
// is empty. A stop_bit of UINT64_MAX ends the chunk at the final block.
// Empties the output.
void windowless_decoder_begin(windowless_decoder *d, unsigned skip_bits, uint64_t stop_bit);

// Decodes the next span of the chunk's input, size bytes at bytes (the
// input follows on from the previous span; input_final when none follows).
// Returns windowless_decoder_more when both decodings have taken the whole
// span without reaching the chunk's end: the span may then be dropped, and
// the next one is wanted. Returns windowless_decoder_done when both stopped
// at the same bit, in stopped_bit, with size bytes of output each; the
// rest of the span was not needed. Returns windowless_decoder_failed, with
// the reason in failure, when the data is damaged, the member ends, memory
// runs out, the two decodings disagree, the output would pass the capacity,
// or the input ends (input_final) before the chunk's end. After done or
// failed, further calls return the same and change nothing. The span's
// bytes must stay in place and unchanged during the call.
windowless_decoder_result windowless_decoder_run(windowless_decoder *d, const unsigned char *bytes,
                                                 size_t size, bool input_final);
