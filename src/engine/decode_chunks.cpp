// Chunks decoded ahead of the chain: where they are made, which runs next,
// what a step found, and which the chain's task takes or passes.
#include "decode_chunks.h"

#include "decode_chunk_step.h"
#include "decode_tasks.h"
#include "window_fill.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

// Failures in a row leave out 4, 16, then 64 chunks before the next: on
// data where chunks fail (fixed codes), the search costs about 1/64 of the
// time after three failures. On 2 CPUs it is the reader's time.
constexpr uint64_t first_chunks_skipped = 4;
constexpr uint64_t chunks_skipped_growth = 4;
constexpr uint64_t most_chunks_skipped = 64;

} // namespace

void chunks_free(decode_engine *engine, engine_chunk *chunk)
{
    chunk->in_use = false;
    chunk->running = false;
    chunk->cancelled.store(false, std::memory_order_relaxed);
    chunk->block_index = UINT64_MAX;
    chunk->next_free = engine->free_chunks;
    engine->free_chunks = chunk;
    if (engine->idle_chunk_threads > 0)
        engine->chunk_work.notify_one();
}

namespace {

void cancel(decode_engine *engine, engine_chunk *chunk)
{
    auto it = std::find(engine->chunks.begin(), engine->chunks.end(), chunk);
    if (it != engine->chunks.end())
        engine->chunks.erase(it);
    if (chunk->running) {
        chunk->cancelled.store(true);
        if (engine->gated_chunk_threads > 0)
            engine->chunk_gate.notify_all();
    } else
        chunks_free(engine, chunk);
}

bool runnable(const decode_engine *engine, const engine_chunk *chunk)
{
    if (chunk->running || (chunk->found.phase != chunk_searching && chunk->found.phase != chunk_decoding))
        return false;
    return !chunk->waiting || engine->blocks_read > chunk->wait_blocks ||
           (engine->input_over && !chunk->input_over);
}

// The chunk's step reads the window blocks there are now, from its own on.
engine_chunk *claim(decode_engine *engine, engine_chunk *chunk)
{
    chunk->running = true;
    chunk->waiting = false;
    chunk->wait_blocks = engine->blocks_read;
    chunk->input_over = engine->input_over;
    chunk->reading.store(chunk->block_index);
    chunk->block_count = 0;
    uint64_t last = engine->first_block + engine->blocks.size();
    for (uint64_t index = chunk->block_index; index < last; index++)
        chunk->blocks[chunk->block_count++] = engine_window_block(engine, index);
    chunk->work = chunk->found;
    chunk->work.late_input = false;
    return chunk;
}

// Whether the chain's task is far enough into its member for chunks: a
// chunk's input and more. Chunks of short members would end within a
// block or two of their start, and files of small members never pay for
// them.
bool long_member(const decode_engine *engine, const engine_task *head)
{
    return head->position - head->member_begin > engine->settings.chunk_size;
}

// The first offset from `from` on that no task after the chain's decodes,
// or will before the chain comes to it: past what a task has decoded while
// it waits for the chain with all the pieces it may hold (or its whole
// stretch, when it has stopped at the task after it), and past the whole
// stretch of one that goes on decoding. Tasks are in file order. A guess
// that has already failed (a stray gzip header inside compressed data
// fails so, and stays until the chain passes it) decodes nothing.
uint64_t clear_of_tasks(const decode_engine *engine, uint64_t from)
{
    const uint64_t block_size = engine->settings.block_size;
    const engine_task *previous = nullptr;
    for (const engine_task *task : engine->tasks) {
        if (task == engine->head || task->cancelled)
            continue;
        if (task->finished && task->outcome != task_reached_next)
            continue;
        // The one before goes on up to this one's start.
        if (previous != nullptr && from >= previous->start && from < task->start)
            from = task->start;
        previous = nullptr;
        uint64_t until;
        if (task->finished) {
            until = task->end;
        } else if (!task->running && task->out_count >= engine_task_piece_limit(engine, task)) {
            until = std::max(task->position, task->block_index * block_size) + block_size;
        } else {
            previous = task;
            until = task->start;
        }
        if (from >= task->start && from < until)
            from = until;
    }
    if (previous != nullptr && from >= previous->start)
        return UINT64_MAX;
    return from;
}

// Once a chunk is done, chunks pay here: the window reaches further and the
// chain's task may hold more pieces. Not before: where no chunk is ever
// done (fixed codes), that memory would be touched for nothing (4 to 6 MiB
// on 2 to 15 CPUs), and memory touched for the first time costs a fault
// for each page.
void widen(decode_engine *engine)
{
    if (engine->chunks_widened)
        return;
    engine->chunks_widened = true;
    while (engine->spare_blocks != nullptr)
        engine_free_block(engine, engine_pop_buffer(&engine->spare_blocks));
    // The chain's task may be parked with all the pieces it could hold, and
    // the reader wait for more of them than it holds: only a worker can go on.
    engine->work_ready.notify_one();
}

} // namespace

bool chunks_open(decode_engine *engine)
{
    const decode_settings &settings = engine->settings;
    if (settings.chunk_size == 0)
        return true;
    // A header read across blocks spans this many from the one it begins in.
    engine->chunk_step_reach = chunk_step_reach(settings.block_size);
    // Blocks held for dropped steps: each step's reach, and one more, as a
    // step may say it reads the next block before it sees it was dropped.
    try {
        engine->held_blocks.reserve(settings.max_chunks * (engine->chunk_step_reach + 1));
    } catch (const std::bad_alloc &) {
        return false;
    }
    engine->chunk_memory =
        static_cast<engine_chunk *>(calloc(settings.max_chunks, sizeof(engine_chunk)));
    if (engine->chunk_memory == nullptr)
        return false;
    for (size_t i = 0; i < settings.max_chunks; i++) {
        engine_chunk *chunk = &engine->chunk_memory[i];
        chunk->blocks = static_cast<const engine_buffer **>(
            calloc(settings.window_blocks + settings.chunk_window_blocks, sizeof(engine_buffer *)));
        chunk->window = static_cast<unsigned char *>(malloc(2 * window_fill_window_size));
        chunk->next_window = chunk->window + window_fill_window_size;
        size_t piece_count = settings.chunk_capacity / settings.piece_size + 1;
        chunk->pieces = static_cast<engine_buffer *>(calloc(piece_count, sizeof(engine_buffer)));
        if (chunk->blocks == nullptr || chunk->window == nullptr || chunk->pieces == nullptr)
            return false;
        chunks_free(engine, chunk);
    }
    engine->chunk_lead = settings.chunk_lead;
    engine->chunk_wanted_at = UINT64_MAX;
    return true;
}

void chunks_close(decode_engine *engine)
{
    if (engine->chunk_memory == nullptr)
        return;
    for (size_t i = 0; i < engine->settings.max_chunks; i++) {
        engine_chunk *chunk = &engine->chunk_memory[i];
        windowless_decoder_close(&chunk->decoder);
        free(chunk->blocks);
        free(chunk->window);
        free(chunk->pieces);
    }
    free(engine->chunk_memory);
    engine->chunk_memory = nullptr;
    engine->free_chunks = nullptr;
}

engine_chunk *chunks_pick(decode_engine *engine)
{
    engine->chunk_wanted_at = UINT64_MAX;
    if (engine->chunk_memory == nullptr || !engine->chunk_threads_started || engine->chain_over ||
        engine->chunks_off)
        return nullptr;
    for (engine_chunk *chunk : engine->chunks) {
        if (runnable(engine, chunk))
            return claim(engine, chunk);
    }
    // A new chunk ahead of the chain's task, while it decodes a long member:
    // where no task after it decodes, in the chain's member or in those of
    // the tasks waiting for it with their share decoded.
    const engine_task *head = engine->head;
    if (engine->free_chunks == nullptr || head == nullptr || !head->confirmed ||
        head->settled_phase != task_data || head->finished || head->handover != nullptr ||
        !long_member(engine, head))
        return nullptr;
    const uint64_t block_size = engine->settings.block_size;
    uint64_t at = head->position;
    if (head->block_index != UINT64_MAX)
        at = std::max(at, head->block_index * block_size);
    uint64_t start = clear_of_tasks(engine, std::max(at + engine->chunk_lead, engine->chunk_floor));
    if (start == UINT64_MAX)
        return nullptr;
    // A thread is woken for it once its whole input has come: where the
    // chain reads the input as it comes, a chunk is wanted just past it all
    // the time, and one wake-up a block would be for nothing.
    if (start >= engine->input_bytes) {
        engine->chunk_wanted_at =
            engine->input_over ? UINT64_MAX : start + engine->settings.chunk_size;
        return nullptr;
    }
    engine_chunk *chunk = engine->free_chunks;
    engine->free_chunks = chunk->next_free;
    chunk->in_use = true;
    chunk->cancelled.store(false, std::memory_order_relaxed);
    chunk->start = start;
    chunk->end = start + engine->settings.chunk_size;
    chunk->found = chunk_findings{chunk_searching, 8 * start, 0, 0, false, false};
    chunk->block_index = start / block_size;
    chunk->window_size = 0;
    chunk->pieces_out = 0;
    engine->chunk_floor = chunk->end;
    engine->chunks.push_back(chunk);
    return claim(engine, chunk);
}

void chunk_after_step(decode_engine *engine, engine_chunk *chunk)
{
    chunk->running = false;
    if (chunk->cancelled.load(std::memory_order_relaxed)) {
        chunks_free(engine, chunk);
        engine_release_blocks(engine);
        return;
    }
    chunk->found = chunk->work;
    const uint64_t block_size = engine->settings.block_size;
    switch (chunk->found.phase) {
    case chunk_searching:
        chunk->block_index = chunk->found.first_bit / 8 / block_size;
        break;
    case chunk_decoding:
        chunk->block_index = chunk->input_next / block_size;
        break;
    case chunk_done:
        chunk->block_index = UINT64_MAX;
        widen(engine);
        break;
    case chunk_failed:
        engine->stretch_chunks_failed++;
        // Without memory for a chunk the engine makes no more.
        engine->chunks_off = engine->chunks_off || chunk->found.no_memory;
        engine->chunk_floor =
            std::max(engine->chunk_floor, chunk->end + engine->chunk_skip * engine->settings.chunk_size);
        engine->chunk_skip = std::min(
            std::max(first_chunks_skipped, chunks_skipped_growth * engine->chunk_skip),
            most_chunks_skipped);
        cancel(engine, chunk);
        engine_release_blocks(engine);
        return;
    }
    chunk->waiting = chunk->found.late_input;
    engine_release_blocks(engine);
}

uint64_t chunks_stop_target(const decode_engine *engine)
{
    if (engine->chunks.empty())
        return UINT64_MAX;
    const engine_chunk *chunk = engine->chunks.front();
    return chunk->found.phase == chunk_searching ? 8 * chunk->start : chunk->found.first_bit;
}

void chunks_chain_stopped(decode_engine *engine, engine_task *task)
{
    const uint64_t at = task->decoder.stopped_bit;
    while (!engine->chunks.empty()) {
        engine_chunk *chunk = engine->chunks.front();
        const chunk_findings &found = chunk->found;
        if (found.phase == chunk_searching ? at < 8 * chunk->start : at < found.first_bit)
            break;
        // The chain reached its first bit, and the bytes up to its end are
        // in the window, where the chain's task reads on.
        if (found.phase == chunk_done && at <= found.last_bit &&
            found.end_bit / 8 < engine->input_bytes) {
            engine->chunks.pop_front();
            engine->chunk_skip = 0;
            task->handover = chunk;
            task->handover_ready = false;
            task->handover_refused = false;
            break;
        }
        // Passed, or reached before it was done: later chunks start
        // further ahead.
        uint64_t reach = found.phase == chunk_searching ? 8 * chunk->end : found.last_bit;
        if (found.phase != chunk_done && at <= reach)
            engine->chunk_lead =
                std::min(engine->chunk_lead + engine->settings.chunk_size, engine->settings.max_chunk_lead);
        cancel(engine, chunk);
    }
    task->stop_target = chunks_stop_target(engine);
}

bool chunks_chain_moved(decode_engine *engine)
{
    const engine_task *head = engine->head;
    if (head == nullptr || head->settled_phase != task_data)
        return false;
    // The threads start once the chain is a chunk into a member, with a
    // chunk's input in view: small files and files of small members never
    // pay for them. (Waiting until the chain was as far in as chunks begin
    // ahead of it lost a chunk's time at the start.)
    const uint64_t chunk_size = engine->settings.chunk_size;
    if (!engine->chunk_threads_started && engine->chunk_memory != nullptr && !engine->chunks_off &&
        !engine->stopping && long_member(engine, head) &&
        head->position + chunk_size < engine->input_bytes) {
        engine->chunk_threads_started = true;
        return true;
    }
    if (engine->idle_chunk_threads > 0 && engine->free_chunks != nullptr &&
        engine->chunk_wanted_at == UINT64_MAX)
        engine->chunk_work.notify_one();
    return false;
}

bool chunks_want_input(const decode_engine *engine)
{
    // Waking a thread costs tens of microseconds here: only for input past
    // where a new chunk would begin, not for every block.
    if (engine->chunk_wanted_at < engine->input_bytes)
        return true;
    for (const engine_chunk *chunk : engine->chunks) {
        if (chunk->waiting && !chunk->running)
            return true;
    }
    return false;
}

void chunks_passed(decode_engine *engine, uint64_t block_index)
{
    for (size_t i = 0; i < engine->chunks.size();) {
        engine_chunk *chunk = engine->chunks[i];
        if (chunk->block_index < block_index)
            cancel(engine, chunk);
        else
            i++;
    }
}

void chunks_cancel_all(decode_engine *engine)
{
    while (!engine->chunks.empty())
        cancel(engine, engine->chunks.front());
}
