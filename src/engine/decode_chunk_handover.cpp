// A done chunk handed over to the chain's task: the windows where it begins
// and ends, its bytes given to the reader in pieces, each filled in when
// the reader takes it, and the slot given back once all have come back.
#include "decode_chunk_handover.h"

#include "decode_chunks.h"
#include "decode_tasks.h"
#include "window_fill.h"

#include <algorithm>
#include <cstring>

void chunks_handover_step(engine_task *task)
{
    engine_chunk *chunk = task->handover;
    const windowless_decoder *decoded = &chunk->decoder;
    chunk->window_size = inflater_window(task->decoder.inflate, chunk->window);
    // A shorter window: the member began less than 32 KiB before the chunk,
    // and a byte named before its start makes the data invalid (the task
    // then finds it itself). Filling the whole chunk now finds such a byte.
    // With a whole window every index is in it: no fill can fail.
    chunk->prefilled = chunk->window_size < window_fill_window_size;
    if (chunk->prefilled && !window_fill(decoded->out_a, decoded->out_b, decoded->size,
                                         chunk->window, chunk->window_size, decoded->out_a)) {
        task->handover_refused = true;
        return;
    }
    // The window where the chunk ends: the chain's before it, then the chunk's.
    size_t own = std::min(decoded->size, window_fill_window_size);
    size_t before = std::min(chunk->window_size, window_fill_window_size - own);
    unsigned char *next = chunk->next_window;
    memcpy(next, chunk->window + chunk->window_size - before, before);
    const size_t tail = decoded->size - own;
    if (chunk->prefilled)
        memcpy(next + before, decoded->out_a + tail, own);
    else
        window_fill(decoded->out_a + tail, decoded->out_b + tail, own, chunk->window,
                    chunk->window_size, next + before);
    chunk->next_window_size = before + own;
    task->handover_ready = true;
}

void chunks_end_handover(decode_engine *engine, engine_task *task)
{
    engine_chunk *chunk = task->handover;
    task->handover = nullptr;
    if (!task->handover_ready) {
        task->handover_refused = false;
        chunks_free(engine, chunk);
        task->stop_target = chunks_stop_target(engine);
        return;
    }
    task->handover_ready = false;
    engine->stretch_chunks_taken++;
    // Its bytes, in pieces after the task's own, filled in when taken.
    const size_t piece_size = engine->settings.piece_size;
    const windowless_decoder *decoded = &chunk->decoder;
    for (size_t at = 0, i = 0; at < decoded->size; at += piece_size, i++) {
        engine_buffer *piece = &chunk->pieces[i];
        piece->data = decoded->out_a + at;
        piece->size = std::min(piece_size, decoded->size - at);
        piece->next = nullptr;
        piece->chunk = chunk;
        piece->fill = chunk->prefilled ? piece_filled : piece_unfilled;
        if (task->out_last != nullptr)
            task->out_last->next = piece;
        else
            task->out_first = piece;
        task->out_last = piece;
        task->out_chunk_count++;
        chunk->pieces_out++;
    }
    if (!chunk->prefilled) {
        engine->unfilled_pieces += chunk->pieces_out;
        if (engine->idle_chunk_threads > 0)
            engine->chunk_work.notify_one();
    }
    if (decoded->size > 0)
        task->decoder.member_has_data = true;
    uint64_t end_bit = chunk->found.end_bit;
    engine_place_input(engine, task, end_bit / 8);
    member_decoder_jump(&task->decoder, end_bit, chunk->next_window, chunk->next_window_size);
    task->position = end_bit / 8;
    if (chunk->pieces_out == 0)
        chunks_free(engine, chunk);
    task->stop_target = chunks_stop_target(engine);
    engine_release_blocks(engine);
}

void chunks_fill_piece(engine_buffer *piece)
{
    const engine_chunk *chunk = piece->chunk;
    const windowless_decoder *decoded = &chunk->decoder;
    if (piece->fill == piece_filled)
        return;
    size_t at = static_cast<size_t>(piece->data - decoded->out_a);
    window_fill(piece->data, decoded->out_b + at, piece->size, chunk->window, chunk->window_size,
                piece->data);
}

engine_buffer *chunks_pick_fill(decode_engine *engine)
{
    if (engine->unfilled_pieces == 0 || !engine_cpu_left(engine, 1))
        return nullptr;
    // The last one: the reader fills those it comes to first itself, and
    // waits for a piece only where the two meet. Only the chain's task holds
    // chunks' pieces.
    engine_buffer *last = nullptr;
    for (engine_task *task : engine->tasks) {
        for (engine_buffer *piece = task->out_first; piece != nullptr; piece = piece->next) {
            if (piece->chunk != nullptr && piece->fill == piece_unfilled)
                last = piece;
        }
    }
    if (last != nullptr) {
        last->fill = piece_filling;
        if (--engine->unfilled_pieces > 0 && engine->idle_chunk_threads > 0)
            engine->chunk_work.notify_one();
    }
    return last;
}

void chunks_filled(decode_engine *engine, engine_buffer *piece)
{
    piece->fill = piece_filled;
    if (engine->reader_waits_fill)
        engine->front_ready.notify_one();
}

void chunks_piece_back(decode_engine *engine, engine_buffer *piece)
{
    engine_chunk *chunk = piece->chunk;
    if (--chunk->pieces_out == 0)
        chunks_free(engine, chunk);
}
