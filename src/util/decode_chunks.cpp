// Chunks decoded ahead of the chain: where they are made, their steps (the
// search for a block boundary, then the decoding without the window), and
// their handover to the chain's task.
#include "decode_chunks.h"

#include "decode_chunk_threads.h"
#include "decode_tasks.h"
#include "window_fill.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A header that begins in one block and ends in the next is looked at in a
// copy: the bits left in the first block, then enough of the next ones.
constexpr size_t scratch_size = 2 * deflate_header_most_bytes + 16;

// Failures in a row leave out 1, 2, 4... chunks before the next, up to
// this many: on data where chunks fail, the chunk threads work about 1/64
// of the time.
constexpr uint64_t most_chunks_skipped = 64;

// Input a chunk's decoding takes between looks at the gate: about a tenth
// of a millisecond's work, the longest the engine's other threads share a
// CPU with a chunk thread when they want it back.
constexpr size_t gate_span = 16 * 1024;

void free_chunk(decode_engine *engine, engine_chunk *chunk)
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
        free_chunk(engine, chunk);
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

// The block of the chunk's step that holds file offset `at`; null when
// the step has no such block.
const engine_buffer *block_at(const engine_chunk *chunk, uint64_t block_size, uint64_t at)
{
    uint64_t index = at / block_size;
    if (index < chunk->block_index || index - chunk->block_index >= chunk->block_count)
        return nullptr;
    const engine_buffer *block = chunk->blocks[index - chunk->block_index];
    return at - index * block_size < block->size ? block : nullptr;
}

// Before the step reads the window block of this index, and the few after
// it that a header may span: false when the chunk has been dropped. (The
// store comes first: see `reading`.)
bool step_may_read(engine_chunk *chunk, uint64_t index)
{
    chunk->reading.store(index);
    return !chunk->cancelled.load();
}

// Copies up to count bytes of the step's blocks from file offset `from` on;
// returns how many there were.
size_t gather(const engine_chunk *chunk, uint64_t block_size, uint64_t from, unsigned char *out,
              size_t count)
{
    size_t got = 0;
    while (got < count) {
        const engine_buffer *block = block_at(chunk, block_size, from + got);
        if (block == nullptr)
            break;
        size_t in = static_cast<size_t>((from + got) % block_size);
        size_t take = std::min(count - got, block->size - in);
        memcpy(out + got, block->data + in, take);
        got += take;
    }
    return got;
}

void found_block(engine_chunk *chunk, const deflate_block_candidate &candidate, uint64_t base_bit)
{
    // Stored bytes are copied by the chain faster than a chunk can be
    // decoded twice and filled in: a chunk that begins with them is not worth
    // it (ran 1.16 times as long on a member of stored blocks). Empty stored
    // blocks, which flushes leave before compressed ones, are.
    if (candidate.type == deflate_stored && candidate.stored_length > 0) {
        chunk->work.phase = chunk_failed;
        return;
    }
    chunk->work.first_bit = base_bit + candidate.first_bit;
    chunk->work.last_bit = base_bit + candidate.last_bit;
    chunk->work.phase = chunk_decoding;
    chunk->input_next = chunk->work.first_bit / 8;
    windowless_decoder_begin(&chunk->decoder, static_cast<unsigned>(chunk->work.first_bit % 8),
                             8 * chunk->end - 8 * chunk->input_next);
}

// Looks for the first block boundary from the search's bit (kept in
// work.first_bit) through the last bit before the chunk's end.
void search(decode_engine *engine, engine_chunk *chunk)
{
    const uint64_t block_size = engine->settings.block_size;
    chunk_findings *work = &chunk->work;
    const uint64_t until = 8 * chunk->end - 1;
    while (work->first_bit <= until) {
        uint64_t bit = work->first_bit;
        engine_chunk_gate(engine, chunk);
        if (!step_may_read(chunk, bit / 8 / block_size))
            break;
        const engine_buffer *block = block_at(chunk, block_size, bit / 8);
        if (block == nullptr) {
            // Blocks are full but the last: no block here means none read yet.
            bool more = !chunk->input_over && bit / 8 % block_size == 0;
            work->late_input = more;
            work->phase = more ? chunk_searching : chunk_failed;
            return;
        }
        uint64_t block_bit = 8 * (bit / 8 / block_size * block_size);
        deflate_block_candidate candidate;
        size_t undecided;
        switch (deflate_block_finder_next(block->data, block->size, bit - block_bit,
                                          until - block_bit, &candidate, &undecided)) {
        case deflate_block_found:
            found_block(chunk, candidate, block_bit);
            return;
        case deflate_block_none:
            work->phase = chunk_failed;
            return;
        case deflate_block_need_bytes:
            break;
        }
        // From the undecided bit to the block's end, in a copy that goes on
        // into the next blocks.
        uint64_t from = (block_bit + undecided) / 8;
        size_t tail = static_cast<size_t>(block_bit / 8 + block->size - from);
        size_t wanted = std::min(scratch_size, tail + deflate_header_most_bytes + 8);
        unsigned char scratch[scratch_size];
        size_t got = gather(chunk, block_size, from, scratch, wanted);
        if (got < wanted && !chunk->input_over) {
            work->first_bit = block_bit + undecided;
            work->late_input = true;
            return;
        }
        uint64_t last = std::min<uint64_t>(until - 8 * from, 8 * tail - 1);
        switch (deflate_block_finder_next(scratch, got, (block_bit + undecided) % 8, last,
                                          &candidate, &undecided)) {
        case deflate_block_found:
            found_block(chunk, candidate, 8 * from);
            return;
        case deflate_block_none:
            work->first_bit = block_bit + 8 * block->size;
            break;
        case deflate_block_need_bytes:
            // Only where the input ends: no block can begin there.
            work->phase = chunk_failed;
            return;
        }
    }
    work->phase = chunk_failed;
}

void decode(decode_engine *engine, engine_chunk *chunk)
{
    const uint64_t block_size = engine->settings.block_size;
    chunk_findings *work = &chunk->work;
    for (;;) {
        engine_chunk_gate(engine, chunk);
        if (!step_may_read(chunk, chunk->input_next / block_size))
            return;
        const engine_buffer *block = block_at(chunk, block_size, chunk->input_next);
        if (block == nullptr) {
            // The last block given was marked final when the input was over.
            work->late_input = !chunk->input_over;
            if (chunk->input_over)
                work->phase = chunk_failed;
            return;
        }
        uint64_t index = chunk->input_next / block_size;
        size_t in = static_cast<size_t>(chunk->input_next - index * block_size);
        size_t take = std::min(block->size - in, gate_span);
        bool final = chunk->input_over && index + 1 == chunk->block_index + chunk->block_count &&
                     in + take == block->size;
        switch (windowless_decoder_run(&chunk->decoder, block->data + in, take, final)) {
        case windowless_decoder_more:
            chunk->input_next += take;
            break;
        case windowless_decoder_done:
            work->end_bit = 8 * (work->first_bit / 8) + chunk->decoder.stopped_bit;
            work->phase = chunk_done;
            return;
        case windowless_decoder_failed:
            work->phase = chunk_failed;
            return;
        }
    }
}

// Whether a task after the chain's may be decoding a member: a guess that
// has already failed is not one (a stray gzip header inside compressed data
// fails so, and stays until the chain passes it: no chunk was made for a
// tenth of a run while one did).
bool member_ahead(const decode_engine *engine)
{
    for (const engine_task *task : engine->tasks) {
        if (task != engine->head && !task->cancelled &&
            !(task->finished && task->outcome != task_reached_next))
            return true;
    }
    return false;
}

} // namespace

bool chunks_open(decode_engine *engine)
{
    const decode_settings &settings = engine->settings;
    if (settings.chunk_size == 0)
        return true;
    // A header read across blocks spans this many from the one it begins in.
    engine->chunk_step_reach = 2 + (scratch_size - 1) / settings.block_size;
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
        free_chunk(engine, chunk);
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
    if (engine->chunk_memory == nullptr || engine->chain_over || engine->chunks_off)
        return nullptr;
    for (engine_chunk *chunk : engine->chunks) {
        if (runnable(engine, chunk))
            return claim(engine, chunk);
    }
    // A new chunk ahead of the chain's task, while it decodes a member and
    // no member is decoded ahead of it: where there are members ahead, the
    // workers are busy with them.
    const engine_task *head = engine->head;
    if (engine->free_chunks == nullptr || head == nullptr || !head->confirmed ||
        head->settled_phase != task_data || head->finished || head->handover != nullptr ||
        member_ahead(engine))
        return nullptr;
    const uint64_t block_size = engine->settings.block_size;
    uint64_t at = head->position;
    if (head->block_index != UINT64_MAX)
        at = std::max(at, head->block_index * block_size);
    uint64_t start = std::max(at + engine->chunk_lead, engine->chunk_floor);
    if (start >= engine->input_bytes) {
        engine->chunk_wanted_at = engine->input_over ? UINT64_MAX : start;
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

void chunk_run_step(decode_engine *engine, engine_chunk *chunk)
{
    const decode_settings *settings = &engine->settings;
    // A slot's decoder is opened by its first chunk: a member too small for
    // chunks never pays for its inflaters and buffers.
    if (!chunk->decoder_open) {
        chunk->decoder_open = windowless_decoder_open(&chunk->decoder, settings->chunk_capacity);
        if (!chunk->decoder_open) {
            chunk->work.phase = chunk_failed;
            chunk->work.no_memory = true;
            return;
        }
    }
    if (chunk->work.phase == chunk_searching)
        search(engine, chunk);
    if (chunk->work.phase == chunk_decoding && !chunk->work.late_input)
        decode(engine, chunk);
}

void chunk_after_step(decode_engine *engine, engine_chunk *chunk)
{
    chunk->running = false;
    if (chunk->cancelled.load(std::memory_order_relaxed)) {
        free_chunk(engine, chunk);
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
        break;
    case chunk_failed:
        // Without memory for a chunk the engine makes no more.
        engine->chunks_off = engine->chunks_off || chunk->found.no_memory;
        engine->chunk_floor =
            std::max(engine->chunk_floor, chunk->end + engine->chunk_skip * engine->settings.chunk_size);
        engine->chunk_skip = std::min(std::max<uint64_t>(1, 2 * engine->chunk_skip), most_chunks_skipped);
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
        free_chunk(engine, chunk);
        task->stop_target = chunks_stop_target(engine);
        return;
    }
    task->handover_ready = false;
    // Its bytes, in pieces after the task's own, filled in when taken.
    const size_t piece_size = engine->settings.piece_size;
    const windowless_decoder *decoded = &chunk->decoder;
    for (size_t at = 0, i = 0; at < decoded->size; at += piece_size, i++) {
        engine_buffer *piece = &chunk->pieces[i];
        piece->data = decoded->out_a + at;
        piece->size = std::min(piece_size, decoded->size - at);
        piece->next = nullptr;
        piece->chunk = chunk;
        if (task->out_last != nullptr)
            task->out_last->next = piece;
        else
            task->out_first = piece;
        task->out_last = piece;
        task->out_chunk_count++;
        chunk->pieces_out++;
    }
    if (decoded->size > 0)
        task->decoder.member_has_data = true;
    uint64_t end_bit = chunk->found.end_bit;
    engine_place_input(engine, task, end_bit / 8);
    member_decoder_jump(&task->decoder, end_bit, chunk->next_window, chunk->next_window_size);
    task->position = end_bit / 8;
    if (chunk->pieces_out == 0)
        free_chunk(engine, chunk);
    task->stop_target = chunks_stop_target(engine);
    engine_release_blocks(engine);
}

void chunks_fill_piece(engine_buffer *piece)
{
    const engine_chunk *chunk = piece->chunk;
    const windowless_decoder *decoded = &chunk->decoder;
    if (chunk->prefilled)
        return;
    size_t at = static_cast<size_t>(piece->data - decoded->out_a);
    window_fill(piece->data, decoded->out_b + at, piece->size, chunk->window, chunk->window_size,
                piece->data);
}

void chunks_piece_back(decode_engine *engine, engine_buffer *piece)
{
    engine_chunk *chunk = piece->chunk;
    if (--chunk->pieces_out == 0)
        free_chunk(engine, chunk);
}

void chunks_chain_moved(decode_engine *engine)
{
    const engine_task *head = engine->head;
    if (head == nullptr || head->settled_phase != task_data)
        return;
    // The threads start once the chain is a chunk into a member, with a
    // chunk's input in view and no member decoded ahead of it: small files
    // and files of many members never pay for them, nor for the window read
    // further ahead and the pieces the chain may hold meanwhile. (Waiting
    // until the chain was as far in as chunks begin ahead of it lost a
    // chunk's time at the start.)
    const uint64_t chunk_size = engine->settings.chunk_size;
    if (!engine->chunk_threads_started && engine->chunk_memory != nullptr && !engine->chunks_off &&
        !engine->stopping && !member_ahead(engine) && head->position - head->start > chunk_size &&
        head->position + chunk_size < engine->input_bytes) {
        engine->chunk_threads_started = true;
        while (engine->spare_blocks != nullptr)
            engine_free_block(engine, engine_pop_buffer(&engine->spare_blocks));
        chunk_threads_start(engine);
    }
    if (engine->idle_chunk_threads > 0 && engine->free_chunks != nullptr &&
        engine->chunk_wanted_at == UINT64_MAX)
        engine->chunk_work.notify_one();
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
