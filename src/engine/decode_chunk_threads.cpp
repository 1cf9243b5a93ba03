// The threads that decode chunks: each picks a chunk under the engine's
// lock, runs its step outside it and settles the step under it again.
#include "decode_chunk_threads.h"

#include "decode_chunk_handover.h"
#include "decode_chunk_step.h"
#include "decode_chunks.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace {

void chunk_thread_main(decode_engine *engine)
{
    lock_hold hold(engine->lock);
    while (!engine->stopping) {
        // The reader waits for its pieces' fill before any chunk to come.
        if (engine_buffer *piece = chunks_pick_fill(engine)) {
            engine->chunks_decoding++;
            hold.unlock();
            chunks_fill_piece(piece);
            hold.lock();
            engine->chunks_decoding--;
            chunks_filled(engine, piece);
            continue;
        }
        engine_chunk *chunk = chunks_pick(engine);
        if (chunk == nullptr) {
            engine->idle_chunk_threads++;
            engine->chunk_work.wait(hold);
            engine->idle_chunk_threads--;
            continue;
        }
        engine->chunks_decoding++;
        hold.unlock();
        chunk_run_step(engine, chunk, false);
        if (engine->settings.step_pause_microseconds != 0)
            std::this_thread::sleep_for(
                std::chrono::microseconds(engine->settings.step_pause_microseconds));
        hold.lock();
        engine->chunks_decoding--;
        chunk_after_step(engine, chunk);
    }
}

} // namespace

void chunk_threads_start(decode_engine *engine)
{
    try {
        for (int i = 0; i < engine->settings.chunk_threads; i++)
            engine->chunk_threads.emplace_back(chunk_thread_main, engine);
    } catch (const std::system_error &) {
        // With fewer threads, or none, the chain decodes the rest itself.
    }
}

void chunk_threads_add(decode_engine *engine)
{
    try {
        engine->chunk_threads.emplace_back(chunk_thread_main, engine);
    } catch (const std::system_error &) {
    }
}
