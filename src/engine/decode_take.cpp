// The reader's side of the decode engine: the pieces of the confirmed tasks
// taken in file order, chunks' pieces filled in as they are taken, and
// chunks decoded while the reader has nothing to take.
#include "decode_engine.h"

#include "decode_chunk_handover.h"
#include "decode_chunk_step.h"
#include "decode_chunk_threads.h"
#include "decode_chunks.h"
#include "decode_state.h"
#include "decode_tasks.h"

#include <chrono>

namespace {

// About the time a worker takes to decode the pieces that let the reader go
// on, and enough looks to bridge the usual gaps in the input.
constexpr std::chrono::microseconds reader_look_interval{100};
constexpr int reader_looks = 20;
// Times the chain may wait for the reader while it decodes chunks.
constexpr int most_reader_late = 4;

// The reader's next piece when one is there, else null; *ended is set when
// none will ever come, with *outcome, and *filling while a chunk thread
// fills the next piece in. Under the lock.
engine_buffer *next_for_reader(decode_engine *engine, decode_outcome *outcome, bool *ended,
                               bool *filling)
{
    *ended = false;
    *filling = false;
    for (;;) {
        // The first task alive is the chain's, once the chain has reached it.
        engine_task *task = engine_reader_task(engine);
        if (task == nullptr || !task->confirmed)
            return nullptr;
        if (task->out_first != nullptr) {
            if (task->out_first->chunk != nullptr && task->out_first->fill == piece_filling) {
                *filling = true;
                return nullptr;
            }
            engine_buffer *piece = engine_pop_buffer(&task->out_first);
            if (task->out_first == nullptr)
                task->out_last = nullptr;
            if (piece->chunk != nullptr) {
                task->out_chunk_count--;
                if (piece->fill == piece_unfilled)
                    engine->unfilled_pieces--;
            }
            // A task that held all the pieces it may can go on.
            if (piece->chunk == nullptr && task->out_count-- == engine_task_piece_limit(engine, task))
                engine->work_ready.notify_one();
            return piece;
        }
        if (!task->finished)
            return nullptr;
        if (task->outcome != task_reached_next) {
            outcome->state = task->outcome;
            outcome->last_member_had_data = task->decoder.member_has_data;
            *ended = true;
            return nullptr;
        }
        engine_drop_task(engine, task);
    }
}

} // namespace

engine_buffer *decode_engine_take(decode_engine *engine, decode_outcome *outcome)
{
    lock_hold hold(engine->lock);
    for (;;) {
        bool ended, filling;
        engine_buffer *piece = next_for_reader(engine, outcome, &ended, &filling);
        if (piece != nullptr && piece->chunk != nullptr) {
            hold.unlock();
            chunks_fill_piece(piece);
            return piece;
        }
        if (piece != nullptr || ended)
            return piece;
        // A chunk thread's fill of a piece ends within a fraction of a
        // millisecond, whatever else happens: the reader stays counted as
        // wanting its CPU.
        if (filling) {
            engine->reader_waits_fill = true;
            engine->front_ready.wait(hold, [engine] {
                return engine_reader_task(engine)->out_first->fill != piece_filling;
            });
            engine->reader_waits_fill = false;
            continue;
        }
        engine_wake_input(engine);
        // A wake-up costs the waker, the inflating worker the run waits on,
        // tens of microseconds: for a while the reader looks again by itself.
        // Not while every CPU inflates or decodes a chunk: a look then takes
        // a CPU from a thread and costs more than the wake-up it saves.
        auto may_go = [engine] { return engine->stopping || engine_reader_may_go(engine); };
        if (may_go())
            continue;
        // Out of pieces, the reader decodes a chunk itself: a sleeping reader
        // would be woken hundreds of times a run, often onto the chain's CPU.
        // Where other work keeps taking the reader's CPU and the chain waits
        // for it, a chunk thread takes the chunks over (doc/parallel.md).
        if (engine->reader_late >= most_reader_late && !engine->reader_chunks_off) {
            engine->reader_chunks_off = true;
            chunk_threads_add(engine);
        }
        engine_chunk *chunk = engine->reader_chunks_off ? nullptr : chunks_pick(engine);
        if (chunk != nullptr) {
            hold.unlock();
            chunk_run_step(engine, chunk, true);
            hold.lock();
            chunk_after_step(engine, chunk);
            continue;
        }
        if (engine->idle_workers > 0 && engine->chunks_decoding == 0) {
            engine->reader_looking = true;
            engine_update_demand(engine);
            for (int look = 0; look < reader_looks && engine->idle_workers > 0 && !may_go(); look++)
                engine->front_ready.wait_for(hold, reader_look_interval);
            engine->reader_looking = false;
        }
        if (!may_go()) {
            engine->reader_waiting = true;
            engine_update_demand(engine);
            engine->front_ready.wait(hold, may_go);
            engine->reader_waiting = false;
            engine->reader_woken = false;
        }
        engine_update_demand(engine);
    }
}

engine_buffer *decode_engine_try_take(decode_engine *engine)
{
    lock_hold hold(engine->lock);
    decode_outcome unused;
    bool ended, filling;
    engine_buffer *piece = next_for_reader(engine, &unused, &ended, &filling);
    if (piece != nullptr && piece->chunk != nullptr) {
        hold.unlock();
        chunks_fill_piece(piece);
    }
    return piece;
}

void decode_engine_give_back(decode_engine *engine, engine_buffer *piece)
{
    lock_hold hold(engine->lock);
    if (piece->chunk != nullptr) {
        chunks_piece_back(engine, piece);
        return;
    }
    bool none_free = engine->free_pieces == nullptr;
    engine_push_buffer(&engine->free_pieces, piece);
    if (none_free)
        engine->work_ready.notify_one();
}
