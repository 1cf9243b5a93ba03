// Members decoded in a row: deflate data by the inflater, headers and
// trailers by the framing.
#include "member_decoder.h"

#include <cstring>

static_assert(sizeof(member_input::returned) >= inflater_returned_most,
              "the input takes back all an inflater hands back");

// Asks the inflater for the decoder's stop, counted in its own input's bits.
static void arm_stop(member_decoder *decoder)
{
    uint64_t base = 8 * decoder->data_start;
    uint64_t bit = decoder->stop_bit;
    if (bit != inflater_no_stop)
        bit = bit > base ? bit - base : 0;
    inflater_stop_at(decoder->inflate, bit, false);
}

bool member_decoder_open(member_decoder *decoder)
{
    decoder->inflate = inflater_open();
    decoder->state = decoder_ok;
    decoder->stop_bit = inflater_no_stop;
    decoder->stopped = false;
    return decoder->inflate != nullptr;
}

void member_decoder_close(member_decoder *decoder)
{
    inflater_close(decoder->inflate);
    decoder->inflate = nullptr;
}

void member_decoder_begin(member_decoder *decoder)
{
    switch (gzip_read_header(&decoder->input)) {
    case header_member:
        inflater_reset(decoder->inflate);
        decoder->data_start = member_input_position(&decoder->input);
        arm_stop(decoder);
        decoder->member_has_data = false;
        decoder->state = decoder_ok;
        break;
    case header_none:
        decoder->state = decoder_end;
        break;
    case header_damaged:
        decoder->state = decoder_damaged;
        break;
    case header_unreadable:
        decoder->state = decoder_read_error;
        break;
    case header_later:
        decoder->waiting = true;
        break;
    }
}

void member_decoder_read_trailer(member_decoder *decoder)
{
    switch (gzip_skip_trailer(&decoder->input)) {
    case trailer_whole:
        break;
    case trailer_cut:
        decoder->state = decoder_damaged;
        break;
    case trailer_unreadable:
        decoder->state = decoder_read_error;
        break;
    case trailer_later:
        decoder->waiting = true;
        break;
    }
}

// After a member's deflate data: its trailer, then the next member's header.
static void end_member(member_decoder *decoder)
{
    decoder->members_ended++;
    if (decoder->stop_at_member_end) {
        decoder->member_ended = true;
        return;
    }
    member_decoder_read_trailer(decoder);
    if (decoder->state == decoder_ok && !decoder->waiting)
        member_decoder_begin(decoder);
}

void member_decoder_stop_at(member_decoder *decoder, uint64_t bit)
{
    decoder->stop_bit = bit;
    arm_stop(decoder);
}

void member_decoder_jump(member_decoder *decoder, uint64_t bit, const unsigned char *window,
                         size_t window_size)
{
    inflater_reset(decoder->inflate);
    inflater_start_at_block(decoder->inflate, static_cast<unsigned>(bit % 8), window, window_size);
    decoder->data_start = bit / 8;
    arm_stop(decoder);
    decoder->stopped = false;
}

void member_decoder_resume(member_decoder *decoder, const member_seam *seam)
{
    decoder->state = decoder_ok;
    decoder->waiting = false;
    decoder->member_ended = false;
    decoder->stopped = false;
    decoder->member_has_data = seam->member_has_data;
    if (seam->in_member)
        member_decoder_jump(decoder, seam->bit, seam->window, seam->window_size);
    else
        member_decoder_begin(decoder);
}

size_t member_decoder_room(const member_decoder *decoder)
{
    return decoder->slot_size;
}

size_t member_decoder_run(member_decoder *decoder, unsigned char *out, size_t capacity)
{
    member_input *input = &decoder->input;
    decoder->waiting = false;
    decoder->member_ended = false;
    decoder->stopped = false;
    size_t produced = 0;
    while (decoder->state == decoder_ok) {
        size_t room = member_decoder_room(decoder);
        if (capacity - produced < room)
            break;
        if (input->avail == 0 && !input->ended) {
            input_refill refilled = input->refill(input);
            if (refilled == input_later) {
                decoder->waiting = true;
                break;
            }
            if (refilled == input_over)
                input->ended = true;
        }
        inflater_io io{};
        io.next_in = input->next;
        io.avail_in = input->avail;
        io.next_out = out + produced;
        io.avail_out = room;
        io.input_final = input->ended;
        inflater_result result = inflater_run(decoder->inflate, &io);
        size_t made = room - io.avail_out;
        bool progress = io.avail_in != input->avail || made != 0;
        input->next = io.next_in;
        input->avail = io.avail_in;
        produced += made;
        if (made != 0)
            decoder->member_has_data = true;

        if (result == inflater_member_end) {
            input->returned_next = 0;
            input->returned_count = io.returned_count;
            memcpy(input->returned, io.returned, io.returned_count);
            // The next member's rooms count from its own start: return, and
            // let the caller find room for them.
            end_member(decoder);
            break;
        }
        if (result == inflater_stopped) {
            decoder->stopped = true;
            decoder->stopped_bit = 8 * decoder->data_start + inflater_stopped_bit(decoder->inflate);
            break;
        }
        if (result == inflater_no_memory) {
            decoder->state = decoder_no_memory;
        } else if (result == inflater_damaged) {
            decoder->state = decoder_damaged;
        } else if (!progress && (input->avail > 0 || input->ended)) {
            // Nothing more can come: the input ended inside the deflate data,
            // and the inflater has given all it could make of it.
            decoder->state = input->avail == 0 && input->read_error ? decoder_read_error
                                                                    : decoder_damaged;
        }
        // Both inflaters end every call by saving up to 32 KiB of history, so
        // a call is best spent on a whole span of input: once it is used up
        // and something came out, return; callers come back for more.
        if (input->avail == 0 && produced != 0)
            break;
    }
    return produced;
}
