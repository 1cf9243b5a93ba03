// A decoding step of one of the decode engine's tasks: run by a worker
// outside the lock, through headers, members' data and trailers, then
// settled under the lock, where its outcome moves the schedule on.
#include "decode_step.h"

#include "decode_chunk_handover.h"
#include "decode_chunk_threads.h"
#include "decode_chunks.h"
#include "decode_schedule.h"
#include "decode_tasks.h"

namespace {

void publish(decode_engine *engine, engine_task *task)
{
    engine_buffer *piece = task->filling;
    task->filling = nullptr;
    if (piece->size == 0) {
        engine_push_buffer(&engine->free_pieces, piece);
        return;
    }
    if (task->out_last != nullptr)
        task->out_last->next = piece;
    else
        task->out_first = piece;
    task->out_last = piece;
    task->out_count++;
    if (task->confirmed)
        engine_wake_reader(engine);
}

void finish(decode_engine *engine, engine_task *task, int outcome)
{
    task->finished = true;
    task->outcome = outcome;
    if (task->filling != nullptr)
        publish(engine, task);
    // A task that stopped at the next one keeps its place in the window
    // until the chain has passed it on; one that handed the rest back, for
    // the one-thread reader to read from.
    if (outcome != task_reached_next && outcome != decode_handed_back) {
        task->block_index = UINT64_MAX;
        engine_release_blocks(engine);
    }
    schedule_finished(engine, task);
    engine_wake_reader(engine);
    // The worker that ran the last step looks for work itself; one more
    // looks at what the finish has opened up (a task slot, the chain).
    engine->work_ready.notify_one();
    if (engine->chain_over)
        engine->input_room.notify_all();
}

// A speculative task lost its place in a header or trailer (its input ran
// out there): it starts again from its guess, once more input has come.
void restart(decode_engine *engine, engine_task *task)
{
    while (task->out_first != nullptr)
        engine_push_buffer(&engine->free_pieces, engine_pop_buffer(&task->out_first));
    task->out_last = nullptr;
    task->out_count = 0;
    if (task->filling != nullptr)
        engine_push_buffer(&engine->free_pieces, task->filling);
    task->filling = nullptr;
    engine_place_input(engine, task, task->start);
    member_decoder *decoder = &task->decoder;
    decoder->state = decoder_ok;
    decoder->member_has_data = false;
    task->phase = task_header;
    task->waiting = true;
    task->wait_blocks = engine->blocks_read;
}

// Chunks that fail in a row, none taken, before the engine gives a member up.
constexpr uint64_t chunks_failed_verdict = 2;

// Draws a verdict on the data's form from the steps settled since the last
// one, when they have taken enough input; where the caller's thread alone
// reads such data faster, the chain is to hand the rest back, and no chunk
// is decoded ahead any more.
void judge_form(decode_engine *engine)
{
    // Inside one member, threads gain only by chunks decoded ahead of the
    // chain: where the chunks tried all failed (blocks the search cannot
    // find), the rest is one thread's inflating, handed to another to walk.
    // That is known as soon as a few have failed.
    const bool chunks_failed = engine->form.members == 0 &&
                               engine->stretch_chunks_failed >= chunks_failed_verdict &&
                               engine->stretch_chunks_taken == 0;
    form_verdict verdict = member_form_judge(&engine->form, engine->settings.form_stretch);
    if (verdict == form_undecided && !chunks_failed)
        return;
    engine->stretch_chunks_failed = engine->stretch_chunks_taken = 0;
    if (verdict == form_threads && !chunks_failed && !engine->settings.form_alternate)
        return;
    if (verdict == form_undecided)
        engine->form = member_form{};
    engine->hand_back_wanted = true;
    engine->hand_back_bit = 0;
    engine->member_gains_nothing = chunks_failed;
    engine->chunks_off = true;
    chunks_cancel_all(engine);
}

// Where the chain's task stands at a member's start (after a trailer) or,
// in_member, stopped at a block boundary, and the rest is to be handed
// back: finishes it there, its place in the window kept for the one-thread
// reader, when the window still holds the seam's byte. Otherwise the task
// decodes on to the next boundary.
bool hand_back_at(decode_engine *engine, engine_task *task, bool in_member)
{
    if (!engine->hand_back_wanted || !task->confirmed)
        return false;
    member_decoder *decoder = &task->decoder;
    const uint64_t offset = in_member ? decoder->stopped_bit / 8 : task->position;
    const uint64_t index = offset / engine->settings.block_size;
    if (index < engine->first_block || index - engine->first_block >= engine->blocks.size()) {
        if (in_member)
            engine->hand_back_bit = decoder->stopped_bit + 1;
        return false;
    }
    member_seam *seam = &engine->seam;
    seam->offset = offset;
    seam->in_member = in_member;
    seam->bit = in_member ? decoder->stopped_bit : 8 * offset;
    seam->window_size = in_member ? inflater_window(decoder->inflate, seam->window) : 0;
    seam->member_has_data = decoder->member_has_data;
    task->block_index = index;
    task->block = engine_window_block(engine, index);
    finish(engine, task, decode_handed_back);
    return true;
}

// Whether the task can read a header or trailer now: a confirmed task waits
// for its input; a speculative one cannot take a header or trailer up again
// halfway, so it reads one only with enough input in view (as of its
// claim: input only grows).
bool framing_in_view(const decode_engine *engine, const engine_task *task)
{
    return task->confirmed ||
           member_input_position(&task->decoder.input) + engine->settings.framing_margin <=
               task->input_seen;
}

// Returns false when the task has been dropped.
bool settle_step(decode_engine *engine, engine_task *task)
{
    task->running = false;
    task->position = member_input_position(&task->decoder.input);
    task->settled_phase = task->phase;
    engine->stepped_in += task->step_in;
    engine->stepped_out += task->step_out;
    engine->form.in += task->step_in + task->step_framing;
    engine->form.out += task->step_out;
    engine->form.members += task->step_members;
    task->step_in = task->step_out = task->step_framing = task->step_members = 0;
    task->member_begin = task->step_member_begin;
    if (task->cancelled) {
        engine_drop_task(engine, task);
        engine->work_ready.notify_one();
        return false;
    }
    member_decoder *decoder = &task->decoder;
    if (decoder->waiting) {
        if (engine->stopping)
            return true;
        if (task->phase == task_data) {
            task->waiting = true;
            task->wait_blocks = engine->blocks_read;
            return true;
        }
        if (task->start < engine->first_block * engine->settings.block_size) {
            // Its guess has left the window: the confirmed task is past it.
            engine_drop_task(engine, task);
            return false;
        }
        restart(engine, task);
        return true;
    }
    if (decoder->state != decoder_ok) {
        finish(engine, task, decoder->state);
        return true;
    }
    if (task->confirmed && !engine->hand_back_wanted)
        judge_form(engine);
    if (decoder->stopped && task->handover == nullptr) {
        if (hand_back_at(engine, task, true))
            return true;
        chunks_chain_stopped(engine, task);
    }
    if (task->handover != nullptr && (task->handover_ready || task->handover_refused)) {
        if (task->handover_ready && task->filling != nullptr)
            publish(engine, task);
        chunks_end_handover(engine, task);
        if (task->confirmed)
            engine_wake_reader(engine);
    }
    if (task->trailer_read) {
        task->trailer_read = false;
        if (hand_back_at(engine, task, false))
            return true;
        if (schedule_reached_next(engine, task, task->position)) {
            finish(engine, task, task_reached_next);
            return true;
        }
        task->phase = task_header;
    }
    // The inflater's next call needs its whole room in the piece.
    if (task->filling != nullptr &&
        engine->settings.piece_size - task->filling->size < member_decoder_room(decoder))
        publish(engine, task);
    if (task->confirmed) {
        schedule_passed(engine, task->position);
        if (chunks_chain_moved(engine))
            chunk_threads_start(engine);
    }
    return true;
}

} // namespace

input_refill engine_task_refill(member_input *input)
{
    engine_task *task = static_cast<engine_task *>(input->owner);
    decode_engine *engine = task->engine;
    uint64_t block_start = task->block_index * engine->settings.block_size;
    if (input->span_end < block_start + task->block->size) {
        engine_set_span(engine, input, task->block, block_start, input->span_end);
        return input_refilled;
    }
    lock_hold hold(engine->lock);
    // A confirmed task drops the guesses it has read past at once, not at
    // the end of its step: their tasks hold window blocks, and it may be
    // about to wait for the window to move on.
    if (task->confirmed) {
        schedule_passed(engine, member_input_position(input));
        chunks_passed(engine, task->block_index);
    }
    for (;;) {
        if (engine->stopping)
            return input_later;
        uint64_t next = task->block_index + 1;
        if (next < engine->first_block + engine->blocks.size()) {
            engine_buffer *block = engine_window_block(engine, next);
            engine_set_span(engine, input, block, next * engine->settings.block_size, input->span_end);
            task->block_index = next;
            task->block = block;
            engine_release_blocks(engine);
            return input_refilled;
        }
        if (engine->input_over) {
            input->ended = true;
            input->read_error = engine->input_failed;
            return input_over;
        }
        if (!task->confirmed)
            return input_later;
        engine->confirmed_waiting = true;
        engine_wake_input(engine);
        engine_update_demand(engine);
        engine->block_ready.wait(hold);
        engine->confirmed_waiting = false;
        engine_update_demand(engine);
    }
}

void engine_run_step(decode_engine *engine, engine_task *task)
{
    member_decoder *decoder = &task->decoder;
    const size_t capacity = engine->settings.piece_size;
    for (;;) {
        switch (task->phase) {
        case task_header: {
            decoder->waiting = false;
            uint64_t before = member_input_position(&decoder->input);
            member_decoder_begin(decoder);
            task->step_framing += member_input_position(&decoder->input) - before;
            if (decoder->waiting || decoder->state != decoder_ok)
                return;
            task->phase = task_data;
            task->step_member_begin = member_input_position(&decoder->input);
            break;
        }
        case task_data: {
            if (task->handover != nullptr) {
                chunks_handover_step(task);
                return;
            }
            engine_buffer *piece = task->filling;
            if (piece == nullptr || capacity - piece->size < member_decoder_room(decoder))
                return;
            if (task->confirmed)
                member_decoder_stop_at(decoder, task->stop_target);
            uint64_t in_before = member_input_position(&decoder->input);
            size_t out_before = piece->size;
            do {
                piece->size += member_decoder_run(decoder, piece->data + piece->size,
                                                  capacity - piece->size);
            } while (decoder->state == decoder_ok && !decoder->member_ended && !decoder->waiting &&
                     !decoder->stopped && capacity - piece->size >= member_decoder_room(decoder));
            task->step_in += member_input_position(&decoder->input) - in_before;
            task->step_out += piece->size - out_before;
            if (!decoder->member_ended)
                return;
            task->phase = task_trailer;
            if (!framing_in_view(engine, task))
                return;
            break;
        }
        case task_trailer: {
            decoder->waiting = false;
            uint64_t before = member_input_position(&decoder->input);
            member_decoder_read_trailer(decoder);
            task->trailer_read = !decoder->waiting && decoder->state == decoder_ok;
            if (task->trailer_read) {
                task->step_framing += member_input_position(&decoder->input) - before;
                task->step_members++;
            }
            return;
        }
        }
    }
}

void engine_list_piece(decode_engine *engine, engine_task *task)
{
    engine_buffer *piece = task->filling;
    if (!task->lists_pieces || piece == nullptr || piece->has_listing ||
        engine->settings.piece_size - piece->size >= member_decoder_room(&task->decoder))
        return;
    piece->has_listing = engine->settings.lister(piece->data, piece->size, piece->listed,
                                                 engine->settings.listing_room, &piece->listing);
}

void engine_after_step(decode_engine *engine, engine_task *task)
{
    if (settle_step(engine, task) && task->confirm_pending) {
        schedule_confirm(engine, task);
        if (task->finished)
            schedule_finished(engine, task);
        engine_wake_reader(engine);
    }
}
