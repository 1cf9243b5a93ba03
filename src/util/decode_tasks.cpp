// The decode engine's tasks and pools: the window's blocks, the decoded
// pieces and the task slots, where a task's input stands in the window, and
// the wake-ups of the reader and the input thread that they allow.
#include "decode_tasks.h"

#include <algorithm>

engine_buffer *engine_pop_buffer(engine_buffer **list)
{
    engine_buffer *buffer = *list;
    *list = buffer->next;
    buffer->next = nullptr;
    return buffer;
}

void engine_push_buffer(engine_buffer **list, engine_buffer *buffer)
{
    buffer->next = *list;
    *list = buffer;
}

// Whether the input thread, out of free blocks, should read again: once a
// quarter of the window is free, as waking it costs; at once when someone
// waits for input.
bool engine_input_may_read(const decode_engine *engine)
{
    if (engine->free_block_count == 0)
        return false;
    size_t enough = engine->settings.window_blocks / 4;
    return engine->free_block_count >= enough || engine->confirmed_waiting;
}

// The first task alive: the one whose pieces the reader takes, confirmed
// as the chain starts with it.
engine_task *engine_reader_task(const decode_engine *engine)
{
    for (engine_task *task : engine->tasks) {
        if (!task->cancelled)
            return task;
    }
    return nullptr;
}

size_t engine_task_piece_limit(const decode_engine *engine, const engine_task *task)
{
    bool chunks = task->confirmed && engine->chunk_threads_started;
    return engine->settings.task_pieces + (chunks ? engine->settings.chain_extra_pieces : 0);
}

// Whether the reader, out of bytes, should be woken: once half the pieces a
// task may hold wait for it, or the task has finished, as waking it costs.
bool engine_reader_may_go(const decode_engine *engine)
{
    const engine_task *task = engine_reader_task(engine);
    return task == nullptr ||
           (task->confirmed &&
            (task->finished ||
             task->out_count + task->out_chunk_count >= engine->settings.task_pieces / 2));
}

void engine_wake_reader(decode_engine *engine)
{
    if (engine->reader_waiting && engine_reader_may_go(engine))
        engine->front_ready.notify_one();
}

void engine_wake_input(decode_engine *engine)
{
    if (engine->input_waiting && engine_input_may_read(engine))
        engine->input_room.notify_one();
}

void engine_free_block(decode_engine *engine, engine_buffer *block)
{
    engine_push_buffer(&engine->free_blocks, block);
    engine->free_block_count++;
    engine_wake_input(engine);
}

engine_buffer *engine_window_block(const decode_engine *engine, uint64_t index)
{
    return engine->blocks[static_cast<size_t>(index - engine->first_block)];
}

void engine_set_span(const decode_engine *engine, member_input *input, const engine_buffer *block,
              uint64_t block_start, uint64_t offset)
{
    uint64_t span = engine->settings.input_span;
    uint64_t end = (offset / span + 1) * span;
    if (end > block_start + block->size)
        end = block_start + block->size;
    input->next = block->data + (offset - block_start);
    input->avail = static_cast<size_t>(end - offset);
    input->span_end = end;
}

void engine_place_input(decode_engine *engine, engine_task *task, uint64_t offset)
{
    uint64_t index = offset / engine->settings.block_size;
    engine_buffer *block = engine_window_block(engine, index);
    member_input *input = &task->decoder.input;
    engine_set_span(engine, input, block, index * engine->settings.block_size, offset);
    input->returned_next = input->returned_count = 0;
    input->ended = input->read_error = input->ran_out = false;
    task->block_index = index;
    task->block = block;
}

engine_task *engine_new_task(decode_engine *engine, uint64_t start)
{
    engine_task *task = engine->free_tasks;
    if (task == nullptr)
        return nullptr;
    engine->free_tasks = task->next_free;
    engine->live_tasks++;
    member_decoder decoder = task->decoder;
    decoder.state = decoder_ok;
    decoder.member_has_data = false;
    decoder.member_ended = false;
    decoder.waiting = false;
    decoder.stop_bit = UINT64_MAX;
    decoder.stopped = false;
    *task = engine_task{};
    task->decoder = decoder;
    task->engine = engine;
    task->start = start;
    task->position = start;
    task->stop_target = UINT64_MAX;
    task->phase = task_header;
    engine_place_input(engine, task, start);
    engine->tasks.push_back(task);
    return task;
}

void engine_drop_task(decode_engine *engine, engine_task *task)
{
    for (auto it = engine->tasks.begin(); it != engine->tasks.end(); ++it) {
        if (*it == task) {
            engine->tasks.erase(it);
            break;
        }
    }
    if (engine->head == task)
        engine->head = nullptr;
    // Only the chain's task has chunks' pieces, and the reader takes all its
    // pieces before it is dropped (or the engine closes, and frees all).
    while (task->out_first != nullptr) {
        engine_buffer *piece = engine_pop_buffer(&task->out_first);
        if (piece->chunk == nullptr)
            engine_push_buffer(&engine->free_pieces, piece);
    }
    if (task->filling != nullptr)
        engine_push_buffer(&engine->free_pieces, task->filling);
    task->filling = task->out_last = nullptr;
    task->next_free = engine->free_tasks;
    engine->free_tasks = task;
    engine->live_tasks--;
    engine_release_blocks(engine);
}

void engine_cancel_task(decode_engine *engine, engine_task *task)
{
    if (task->running)
        task->cancelled = true;
    else
        engine_drop_task(engine, task);
}

void engine_release_blocks(decode_engine *engine)
{
    uint64_t low = UINT64_MAX;
    for (const engine_task *task : engine->tasks)
        low = std::min(low, task->block_index);
    // Chunks hold theirs too, cancelled ones until their step is done.
    for (size_t i = 0; engine->chunk_memory != nullptr && i < engine->settings.max_chunks; i++) {
        const engine_chunk *chunk = &engine->chunk_memory[i];
        if (chunk->in_use)
            low = std::min(low, chunk->block_index);
    }
    // The chain may have reached a task in the middle of a speculative step
    // that ends by starting it over: its guess stays in the window until it
    // is confirmed.
    const engine_task *first = engine_reader_task(engine);
    if (first != nullptr && !first->confirmed)
        low = std::min(low, first->start / engine->settings.block_size);
    while (!engine->blocks.empty() && engine->first_block < low) {
        engine_free_block(engine, engine->blocks.front());
        engine->blocks.pop_front();
        engine->first_block++;
    }
    uint64_t window_start = engine->first_block * engine->settings.block_size;
    while (!engine->candidates.empty() && engine->candidates.front() < window_start)
        engine->candidates.pop_front();
}
