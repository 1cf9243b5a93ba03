// The decode engine's tasks and pools: the window's blocks, the decoded
// pieces and the task slots, where a task's input stands in the window, and
// the wake-ups of the reader and the input thread that they allow.
#include "decode_tasks.h"

#include <algorithm>
#include <chrono>
#include <thread>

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
    if (!task->confirmed)
        return engine->settings.ahead_pieces;
    return engine->settings.task_pieces +
           (engine->chunks_widened ? engine->settings.chain_extra_pieces : 0);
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

// Woken, a thread wants a CPU at once, before it runs and says so itself.
void engine_wake_reader(decode_engine *engine)
{
    if (engine->reader_waiting && engine_reader_may_go(engine)) {
        engine->front_ready.notify_one();
        engine->reader_woken = true;
        engine_update_demand(engine);
    }
}

void engine_wake_input(decode_engine *engine)
{
    if (engine->input_waiting && engine_input_may_read(engine)) {
        engine->input_room.notify_one();
        engine->input_woken = true;
        engine_update_demand(engine);
    }
}

bool engine_cpu_left(const decode_engine *engine, int more)
{
    return engine->demand.load(std::memory_order_relaxed) +
               engine->chunks_decoding.load(std::memory_order_relaxed) + more <=
           engine->settings.cpus;
}

void engine_update_demand(decode_engine *engine)
{
    // A confirmed task waiting for input waits inside its step. (A worker
    // between two steps counts: were it counted out and in again at each
    // step, a gated chunk thread would be woken for nothing each time.)
    int demand = engine->live_workers - engine->idle_workers - (engine->confirmed_waiting ? 1 : 0);
    demand += (engine->reader_waiting || engine->reader_looking) && !engine->reader_woken ? 0 : 1;
    demand += engine->input_waiting && !engine->input_woken ? 0 : 1;
    engine->demand.store(demand, std::memory_order_relaxed);
    if (engine->gated_chunk_threads > 0 && engine_cpu_left(engine, 1))
        engine->chunk_gate.notify_one();
}

bool engine_chunk_gate(decode_engine *engine, const engine_chunk *chunk, bool on_reader)
{
    if (engine->settings.step_pause_microseconds != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(engine->settings.step_pause_microseconds));
    if (on_reader) {
        std::lock_guard<std::mutex> hold(engine->lock);
        if (engine->stopping)
            return false;
        if (!engine_reader_may_go(engine))
            return true;
        // The chain's task held all the pieces it may while the reader
        // decoded: the reader lost its CPU to other work for milliseconds.
        const engine_task *task = engine_reader_task(engine);
        if (task != nullptr && task->out_count >= engine_task_piece_limit(engine, task))
            engine->reader_late++;
        return false;
    }
    if (engine_cpu_left(engine, 0))
        return true;
    lock_hold hold(engine->lock);
    engine->chunks_decoding--;
    engine->gated_chunk_threads++;
    engine->chunk_gate.wait(hold, [engine, chunk] {
        return engine->stopping || chunk->cancelled.load() || engine_cpu_left(engine, 1);
    });
    engine->gated_chunk_threads--;
    engine->chunks_decoding++;
    return true;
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

namespace {

bool dropped_step(const engine_chunk *chunk)
{
    return chunk->running && chunk->cancelled.load();
}

// Whether the step of a dropped chunk may still read the window block of
// this index. Its `reading` is loaded after its `cancelled` was stored, and
// the step stores `reading` before it loads `cancelled`: either the step
// sees that it is dropped before it reads a block, or this sees the block.
bool dropped_step_reads(const decode_engine *engine, uint64_t index)
{
    for (size_t i = 0; engine->chunk_memory != nullptr && i < engine->settings.max_chunks; i++) {
        const engine_chunk *chunk = &engine->chunk_memory[i];
        if (!chunk->in_use || !dropped_step(chunk))
            continue;
        uint64_t first = chunk->reading.load();
        if (index >= first && index - first < engine->chunk_step_reach)
            return true;
    }
    return false;
}

} // namespace

void engine_release_blocks(decode_engine *engine)
{
    uint64_t low = UINT64_MAX;
    for (const engine_task *task : engine->tasks)
        low = std::min(low, task->block_index);
    // Chunks hold theirs too, but for dropped ones still running: they read
    // a few blocks at most, kept aside below.
    for (size_t i = 0; engine->chunk_memory != nullptr && i < engine->settings.max_chunks; i++) {
        const engine_chunk *chunk = &engine->chunk_memory[i];
        if (chunk->in_use && !dropped_step(chunk))
            low = std::min(low, chunk->block_index);
    }
    for (size_t i = 0; i < engine->held_blocks.size();) {
        held_block held = engine->held_blocks[i];
        if (dropped_step_reads(engine, held.index)) {
            i++;
            continue;
        }
        engine->held_blocks[i] = engine->held_blocks.back();
        engine->held_blocks.pop_back();
        engine_free_block(engine, held.block);
    }
    // The chain may have reached a task in the middle of a speculative step
    // that ends by starting it over: its guess stays in the window until it
    // is confirmed.
    const engine_task *first = engine_reader_task(engine);
    if (first != nullptr && !first->confirmed)
        low = std::min(low, first->start / engine->settings.block_size);
    while (!engine->blocks.empty() && engine->first_block < low) {
        engine_buffer *block = engine->blocks.front();
        if (dropped_step_reads(engine, engine->first_block))
            engine->held_blocks.push_back(held_block{engine->first_block, block});
        else
            engine_free_block(engine, block);
        engine->blocks.pop_front();
        engine->first_block++;
    }
    uint64_t window_start = engine->first_block * engine->settings.block_size;
    while (!engine->candidates.empty() && engine->candidates.front() < window_start)
        engine->candidates.pop_front();
}
