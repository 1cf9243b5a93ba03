// Each span goes through decoding A, then through B: an inflater may read
// a span's bytes again until it has taken all of it, so the span must stay
// for both, and neither runs ahead of the other by more than a span. They
// are compared after every span, so that a disagreement is caught where it
// arises, and each is given only the room left under the capacity.
#include "windowless_decoder.h"

#include "inflater.h"
#include "platform.h"
#include "window_fill.h"

#include <cstdlib>

namespace {

// How one decoding went over a span.
struct span_pass {
    windowless_decoder_failure failure;
    bool stopped;
    size_t made;
};

// Runs f over the span until it has taken all of it, has stopped or can go
// no further. inflater_more asks for another call only while the call made
// progress; without progress, what ran out tells why it cannot go on.
span_pass pass_over_span(inflater *f, const unsigned char *bytes, size_t size, bool input_final,
                         unsigned char *out, size_t room)
{
    span_pass pass{windowless_decoder_no_failure, false, 0};
    inflater_io io;
    io.next_in = bytes;
    io.avail_in = size;
    io.next_out = out;
    io.avail_out = room;
    io.input_final = input_final;
    io.returned_count = 0;
    for (;;) {
        const unsigned char *in_before = io.next_in;
        size_t room_before = io.avail_out;
        inflater_result result = inflater_run(f, &io);
        pass.made = room - io.avail_out;
        switch (result) {
        case inflater_stopped:
            pass.stopped = true;
            return pass;
        case inflater_damaged:
            pass.failure = windowless_decoder_damaged;
            return pass;
        case inflater_member_end:
            pass.failure = windowless_decoder_member_ended;
            return pass;
        case inflater_no_memory:
            pass.failure = windowless_decoder_no_memory;
            return pass;
        case inflater_more:
            break;
        }
        if (io.avail_in == 0 && !input_final)
            return pass;
        if (io.next_in != in_before || io.avail_out != room_before)
            continue;
        if (io.avail_out == 0)
            pass.failure = windowless_decoder_over_capacity;
        else if (io.avail_in == 0)
            pass.failure = windowless_decoder_input_ended;
        else
            pass.failure = windowless_decoder_damaged; // stuck with input and room left
        return pass;
    }
}

windowless_decoder_result fail(windowless_decoder *d, windowless_decoder_failure failure)
{
    d->state = windowless_decoder_failed;
    d->failure = failure;
    return windowless_decoder_failed;
}

} // namespace

bool windowless_decoder_open(windowless_decoder *d, size_t capacity, bool large_pages)
{
    d->inflater_a = inflater_open();
    d->inflater_b = inflater_open();
    d->out_a = static_cast<unsigned char *>(platform_allocate_large(capacity > 0 ? capacity : 1, large_pages));
    d->out_b = static_cast<unsigned char *>(platform_allocate_large(capacity > 0 ? capacity : 1, large_pages));
    d->made_up = static_cast<unsigned char *>(malloc(2 * window_fill_window_size));
    d->capacity = capacity;
    d->size = 0;
    d->stopped_bit = 0;
    d->state = windowless_decoder_failed;
    d->failure = windowless_decoder_no_memory;
    if (d->inflater_a == nullptr || d->inflater_b == nullptr || d->out_a == nullptr ||
        d->out_b == nullptr || d->made_up == nullptr) {
        windowless_decoder_close(d);
        return false;
    }
    window_fill_made_up(d->made_up, d->made_up + window_fill_window_size);
    return true;
}

void windowless_decoder_close(windowless_decoder *d)
{
    inflater_close(d->inflater_a);
    inflater_close(d->inflater_b);
    platform_free_large(d->out_a);
    platform_free_large(d->out_b);
    free(d->made_up);
    d->inflater_a = d->inflater_b = nullptr;
    d->out_a = d->out_b = d->made_up = nullptr;
}

void windowless_decoder_begin(windowless_decoder *d, unsigned skip_bits, uint64_t stop_bit)
{
    // The inflaters' "no stop" would drop the stop before the final block too.
    if (stop_bit == inflater_no_stop)
        stop_bit = inflater_no_stop - 1;
    inflater *both[2] = {d->inflater_a, d->inflater_b};
    for (int i = 0; i < 2; i++) {
        inflater_reset(both[i]);
        inflater_start_at_block(both[i], skip_bits, d->made_up + i * window_fill_window_size,
                                window_fill_window_size);
        inflater_stop_at(both[i], stop_bit, true);
    }
    d->size = 0;
    d->stopped_bit = 0;
    d->state = windowless_decoder_more;
    d->failure = windowless_decoder_no_failure;
}

windowless_decoder_result windowless_decoder_run(windowless_decoder *d, const unsigned char *bytes,
                                                 size_t size, bool input_final)
{
    if (d->state != windowless_decoder_more)
        return d->state;
    size_t room = d->capacity - d->size;
    span_pass a = pass_over_span(d->inflater_a, bytes, size, input_final, d->out_a + d->size, room);
    if (a.failure != windowless_decoder_no_failure)
        return fail(d, a.failure);
    span_pass b = pass_over_span(d->inflater_b, bytes, size, input_final, d->out_b + d->size, room);
    if (b.failure != windowless_decoder_no_failure)
        return fail(d, b.failure);
    if (a.made != b.made || a.stopped != b.stopped)
        return fail(d, windowless_decoder_disagreed);
    d->size += a.made;
    if (!a.stopped)
        return windowless_decoder_more;
    uint64_t bit = inflater_stopped_bit(d->inflater_a);
    if (inflater_stopped_bit(d->inflater_b) != bit)
        return fail(d, windowless_decoder_disagreed);
    d->stopped_bit = bit;
    d->state = windowless_decoder_done;
    return windowless_decoder_done;
}
