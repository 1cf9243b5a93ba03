// The decode engine's threads: one reads the file into the window and
// guesses member starts in it; the workers run decoding steps on tasks.
// The reader's side is in decode_take.cpp.
#include "decode_engine.h"

#include "decode_chunks.h"
#include "decode_schedule.h"
#include "decode_state.h"
#include "decode_step.h"
#include "decode_tasks.h"
#include "member_scan.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace {

void worker_main(decode_engine *engine)
{
    lock_hold hold(engine->lock);
    engine->live_workers++;
    while (!engine->stopping) {
        engine_task *task = schedule_pick(engine);
        if (task == nullptr) {
            engine->idle_workers++;
            engine_update_demand(engine);
            engine->work_ready.wait(hold);
            engine->idle_workers--;
            engine_update_demand(engine);
            continue;
        }
        hold.unlock();
        engine_run_step(engine, task);
        engine_list_piece(engine, task);
        if (engine->settings.step_pause_microseconds != 0)
            std::this_thread::sleep_for(
                std::chrono::microseconds(engine->settings.step_pause_microseconds));
        hold.lock();
        engine_after_step(engine, task);
    }
    engine->live_workers--;
}

// Hands the guesses found to the schedule. Under the lock.
void add_candidates(decode_engine *engine, const std::vector<uint64_t> &found)
{
    if (!engine->chain_over)
        engine->candidates.insert(engine->candidates.end(), found.begin(), found.end());
}

void input_main(decode_engine *engine)
{
    const size_t block_size = engine->settings.block_size;
    member_scan scan;
    // The first block holds where the engine began.
    member_scan_start(&scan, engine->settings.candidate_gap, engine->begin / block_size * block_size);
    std::vector<uint64_t> found;
    lock_hold hold(engine->lock);
    // The first block came with the engine: its guesses first, looked for
    // under the lock, as the first task may be done with the block already.
    bool over = engine->input_over;
    if (!engine->chain_over) {
        const engine_buffer *first = engine->blocks.front();
        member_scan_feed(&scan, first->data, first->size, &found);
        if (over)
            member_scan_finish(&scan, &found);
        add_candidates(engine, found);
        if (!found.empty())
            engine->work_ready.notify_all();
    }
    while (!over) {
        if (engine->free_block_count == 0) {
            engine->input_waiting = true;
            engine_update_demand(engine);
            engine->input_room.wait(hold, [engine] {
                return engine->stopping || engine->chain_over || engine_input_may_read(engine);
            });
            engine->input_waiting = false;
            engine->input_woken = false;
            engine_update_demand(engine);
        }
        if (engine->stopping || engine->chain_over)
            return;
        engine_buffer *block = engine_pop_buffer(&engine->free_blocks);
        engine->free_block_count--;
        hold.unlock();

        // Blocks are read whole, so that every block but the last is full.
        size_t size = 0;
        long got = 1;
        while (size < block_size) {
            got = platform_read_some(engine->descriptor, block->data + size, block_size - size,
                                     engine->waker);
            if (got <= 0)
                break;
            size += static_cast<size_t>(got);
        }
        block->size = size;
        over = got <= 0;
        found.clear();
        if (got != platform_read_woken) {
            member_scan_feed(&scan, block->data, size, &found);
            if (over)
                member_scan_finish(&scan, &found);
        }

        hold.lock();
        if (got == platform_read_woken) {
            engine_free_block(engine, block);
            return;
        }
        if (size > 0) {
            engine->blocks.push_back(block);
            engine->blocks_read++;
            engine->input_bytes += size;
        } else {
            engine_free_block(engine, block);
        }
        if (over) {
            engine->input_over = true;
            engine->input_failed = got == platform_read_failed;
        }
        add_candidates(engine, found);
        // Only those that can do something with the block are woken: idle
        // workers for new guesses or tasks parked for input, a chunk thread
        // for a chunk that can be made or go on, the confirmed task waiting
        // for input. Waking every thread at every block slowed stored data.
        bool parked = false;
        for (const engine_task *task : engine->tasks)
            parked = parked || (task->waiting && !task->running);
        if (parked || !found.empty() || over)
            engine->work_ready.notify_all();
        if (engine->idle_chunk_threads > 0 && over)
            engine->chunk_work.notify_all();
        else if (engine->idle_chunk_threads > 0 && chunks_want_input(engine))
            engine->chunk_work.notify_one();
        if (engine->confirmed_waiting)
            engine->block_ready.notify_all();
    }
}

void release_memory(decode_engine *engine)
{
    if (engine->task_memory != nullptr) {
        for (size_t i = 0; i < engine->settings.max_tasks; i++)
            member_decoder_close(&engine->task_memory[i].decoder);
    }
    free(engine->task_memory);
    chunks_close(engine);
    free(engine->buffers);
    platform_free_large(engine->buffer_memory);
    platform_waker_close(engine->waker);
    delete engine;
}

// Every buffer and task the engine will ever use, taken now: once reading
// has begun, a failure to get memory could not be told from damage.
bool take_memory(decode_engine *engine)
{
    const decode_settings &settings = engine->settings;
    // Every task's pieces and the one it fills, and the reader's two.
    size_t task_pieces = std::max(settings.task_pieces, settings.ahead_pieces);
    size_t pieces = settings.max_tasks * (task_pieces + 1) + 2 + settings.chain_extra_pieces;
    size_t blocks = settings.window_blocks + settings.chunk_window_blocks;
    size_t count = blocks + pieces;
    size_t bytes = blocks * settings.block_size + pieces * (settings.piece_size + settings.listing_room);
    // Small pages: the input thread and the workers write these as the run
    // goes, where a large page slow to be touched again holds up every
    // thread (doc/parallel.md, Pages).
    engine->buffer_memory = static_cast<unsigned char *>(platform_allocate_large(bytes, false));
    engine->buffers = static_cast<engine_buffer *>(calloc(count, sizeof(engine_buffer)));
    engine->task_memory = static_cast<engine_task *>(calloc(settings.max_tasks, sizeof(engine_task)));
    engine->waker = platform_waker_open();
    if (engine->buffer_memory == nullptr || engine->buffers == nullptr ||
        engine->task_memory == nullptr || engine->waker == nullptr)
        return false;
    unsigned char *memory = engine->buffer_memory;
    for (size_t i = 0; i < count; i++) {
        engine_buffer *buffer = &engine->buffers[i];
        buffer->data = memory;
        if (i < settings.window_blocks) {
            engine_push_buffer(&engine->free_blocks, buffer);
            memory += settings.block_size;
        } else if (i < blocks) {
            engine_push_buffer(&engine->spare_blocks, buffer);
            memory += settings.block_size;
        } else {
            engine_push_buffer(&engine->free_pieces, buffer);
            memory += settings.piece_size;
            if (settings.listing_room > 0) {
                buffer->listed = memory;
                memory += settings.listing_room;
            }
        }
    }
    engine->free_block_count = settings.window_blocks;
    // Without the chunks' memory the engine decodes as well, only no
    // member on several threads.
    if (!chunks_open(engine))
        chunks_close(engine);
    for (size_t i = 0; i < settings.max_tasks; i++) {
        engine_task *task = &engine->task_memory[i];
        if (!member_decoder_open(&task->decoder))
            return false;
        task->engine = engine;
        task->decoder.input.refill = engine_task_refill;
        task->decoder.input.owner = task;
        task->decoder.stop_at_member_end = true;
        task->decoder.slot_size = settings.slot_size;
        task->next_free = engine->free_tasks;
        engine->free_tasks = task;
    }
    return true;
}

void stop_threads(decode_engine *engine)
{
    {
        lock_hold hold(engine->lock);
        engine->stopping = true;
        // A chunk's step would otherwise run to its end before its thread
        // can be joined: on a busy machine, a long wait at the close.
        chunks_cancel_all(engine);
    }
    engine->work_ready.notify_all();
    engine->input_room.notify_all();
    engine->front_ready.notify_all();
    engine->block_ready.notify_all();
    engine->chunk_work.notify_all();
    engine->chunk_gate.notify_all();
    platform_waker_wake(engine->waker);
    if (engine->input_thread.joinable())
        engine->input_thread.join();
    for (std::thread &worker : engine->workers)
        worker.join();
    engine->workers.clear();
    for (std::thread &thread : engine->chunk_threads)
        thread.join();
    engine->chunk_threads.clear();
}

} // namespace

int decode_engine_cpu_count(int cpus)
{
    return schedule_cpu_count(cpus);
}

size_t decode_engine_block_size(const decode_engine_tuning *tuning)
{
    return schedule_settings(tuning, 0).block_size;
}

decode_engine *decode_engine_open(int descriptor, const decode_engine_tuning *tuning, int cpus,
                                  const decode_start *start)
{
    if (cpus <= 0 || !platform_read_can_be_woken(descriptor))
        return nullptr;
    decode_engine *engine = new (std::nothrow) decode_engine{};
    if (engine == nullptr)
        return nullptr;
    engine->settings = schedule_settings(tuning, cpus);
    engine->descriptor = descriptor;
    engine->spacing = engine->settings.spacing;
    const uint64_t block_size = engine->settings.block_size;
    const uint64_t begin = start->seam != nullptr ? start->seam->offset : 0;
    if (!take_memory(engine) || start->count > block_size || start->offset % block_size != 0 ||
        begin < start->offset || begin >= start->offset + start->count) {
        release_memory(engine);
        return nullptr;
    }
    // The first block, read already; the first task starts on it, confirmed.
    engine_buffer *first = engine_pop_buffer(&engine->free_blocks);
    engine->free_block_count--;
    memcpy(first->data, start->bytes, start->count);
    first->size = start->count;
    engine->blocks.push_back(first);
    engine->first_block = start->offset / engine->settings.block_size;
    engine->blocks_read = 1;
    engine->input_bytes = start->offset + start->count;
    engine->input_over = start->ended;
    engine->input_failed = start->read_error;
    engine->begin = start->seam != nullptr ? start->seam->offset : 0;
    engine_task *task = engine_new_task(engine, engine->begin);
    if (start->seam != nullptr && start->seam->in_member) {
        member_decoder_resume(&task->decoder, start->seam);
        task->phase = task_data;
        task->member_begin = task->step_member_begin = engine->begin;
    } else if (start->seam != nullptr) {
        task->decoder.member_has_data = start->seam->member_has_data;
    }
    task->confirmed = true;
    engine->head = task;
    // A thread that cannot be made means fewer workers, or none at all. The
    // workers come first: they touch nothing of the file, so that when no
    // input thread can follow them the descriptor is still where it was.
    try {
        for (int i = 0; i < engine->settings.workers; i++)
            engine->workers.emplace_back(worker_main, engine);
        if (!engine->workers.empty())
            engine->input_thread = std::thread(input_main, engine);
    } catch (const std::system_error &) {
    }
    if (!engine->input_thread.joinable() || engine->workers.empty()) {
        stop_threads(engine);
        release_memory(engine);
        return nullptr;
    }
    return engine;
}

void decode_engine_hand_back(decode_engine *engine, member_seam *seam, bool *ended,
                             bool *read_error, bool *member_gains_nothing)
{
    *member_gains_nothing = engine->member_gains_nothing;
    // The chain is over: the input thread ends once the read under way is
    // done, and what it read stays in the window.
    if (engine->input_thread.joinable())
        engine->input_thread.join();
    stop_threads(engine);
    *seam = engine->seam;
    *ended = engine->input_over;
    *read_error = engine->input_failed;
}

bool decode_engine_held(const decode_engine *engine, size_t index, const unsigned char **bytes,
                        size_t *size, uint64_t *offset)
{
    const uint64_t block_size = engine->settings.block_size;
    uint64_t block = engine->seam.offset / block_size + index;
    if (block < engine->first_block || block - engine->first_block >= engine->blocks.size())
        return false;
    const engine_buffer *held = engine_window_block(engine, block);
    *bytes = held->data;
    *size = held->size;
    *offset = block * block_size;
    return true;
}

void decode_engine_close(decode_engine *engine)
{
    stop_threads(engine);
    release_memory(engine);
}
