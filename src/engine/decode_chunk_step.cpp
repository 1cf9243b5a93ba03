// A chunk's step on a chunk thread or the reader's: the search for the
// first block boundary from the chunk's start, then its decoding without
// the window, over the window blocks claimed for the step, with a look at
// the engine's gate between parts.
#include "decode_chunk_step.h"

#include "decode_tasks.h"

#include <algorithm>
#include <cstring>

namespace {

// A header that begins in one block and ends in the next is looked at in a
// copy: the bits left in the first block, then enough of the next ones.
constexpr size_t scratch_size = 2 * deflate_header_most_bytes + 16;

// Input a chunk's decoding takes between looks at the gate: about a tenth
// of a millisecond's work, the longest the engine's other threads share a
// CPU with a chunk thread when they want it back, and the longest the reader
// leaves pieces waiting.
constexpr size_t gate_span = 16 * 1024;

// How far from its start a chunk looks for a block boundary. Deflate
// blocks are a few to some tens of KiB: a chunk with none this far in is in
// fixed-code or stored data, or in blocks too long to gain from.
constexpr uint64_t most_search_bytes = 128 * 1024;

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

// What a candidate found at base_bit on is worth to the chunk.
enum candidate_worth {
    candidate_taken,    // the chunk begins there
    candidate_passed,   // the search goes on past it
    candidate_given_up, // the chunk fails
};

// Stored bytes are copied by the chain faster than a chunk can decode them
// twice and fill them in: a chunk that begins with them is given up. But
// false stored headers turn up in compressed data, and giving up at each
// would lose chunks: a stored block is believed only where another stored
// header follows its bytes, and passed over where none does. Empty stored
// blocks, which flushes leave before compressed ones, are taken.
candidate_worth worth(engine_chunk *chunk, uint64_t block_size,
                      const deflate_block_candidate &candidate, uint64_t base_bit)
{
    if (candidate.type != deflate_stored || candidate.stored_length == 0)
        return candidate_taken;
    unsigned char next[5];
    uint64_t at = (base_bit + candidate.data_bit) / 8 + candidate.stored_length;
    // The bytes may be in a later block than the one searched: it is read
    // as any other (the search reads its own block again before it goes on).
    if (!step_may_read(chunk, at / block_size) ||
        gather(chunk, block_size, at, next, sizeof next) < sizeof next)
        return candidate_given_up;
    bool stored_next =
        (next[0] & 0xFE) == 0 && (next[1] ^ next[3]) == 0xFF && (next[2] ^ next[4]) == 0xFF;
    return stored_next ? candidate_given_up : candidate_passed;
}

void found_block(engine_chunk *chunk, const deflate_block_candidate &candidate, uint64_t base_bit)
{
    chunk->work.first_bit = base_bit + candidate.first_bit;
    chunk->work.last_bit = base_bit + candidate.last_bit;
    chunk->work.phase = chunk_decoding;
    chunk->input_next = chunk->work.first_bit / 8;
    windowless_decoder_begin(&chunk->decoder, static_cast<unsigned>(chunk->work.first_bit % 8),
                             8 * chunk->end - 8 * chunk->input_next);
}

// Acts on a candidate found at base_bit on, as worth() says; true when the
// search goes on past it.
bool search_on_past(engine_chunk *chunk, uint64_t block_size,
                    const deflate_block_candidate &candidate, uint64_t base_bit)
{
    switch (worth(chunk, block_size, candidate, base_bit)) {
    case candidate_taken:
        found_block(chunk, candidate, base_bit);
        return false;
    case candidate_passed:
        chunk->work.first_bit = base_bit + candidate.last_bit + 1;
        return true;
    case candidate_given_up:
        chunk->work.phase = chunk_failed;
        return false;
    }
    return false;
}

// Looks for the first block boundary from the search's bit (kept in
// work.first_bit) through the last bit before the chunk's end, or before
// most_search_bytes from its start, whichever comes first.
void search(decode_engine *engine, engine_chunk *chunk, bool on_reader)
{
    const uint64_t block_size = engine->settings.block_size;
    chunk_findings *work = &chunk->work;
    const uint64_t until = 8 * std::min(chunk->end, chunk->start + most_search_bytes) - 1;
    while (work->first_bit <= until) {
        uint64_t bit = work->first_bit;
        if (!engine_chunk_gate(engine, chunk, on_reader))
            return;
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
        // A part at a time, as decode() does: the gate is looked at between.
        uint64_t part_end = std::min(until, bit + 8 * gate_span - 1);
        deflate_block_candidate candidate;
        size_t undecided;
        switch (deflate_block_finder_next(block->data, block->size, bit - block_bit,
                                          part_end - block_bit, &candidate, &undecided)) {
        case deflate_block_found:
            if (search_on_past(chunk, block_size, candidate, block_bit))
                continue;
            return;
        case deflate_block_none:
            if (part_end == until) {
                work->phase = chunk_failed;
                return;
            }
            // Never past the block's end: there the finder asks for bytes.
            work->first_bit = part_end + 1;
            continue;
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
            if (search_on_past(chunk, block_size, candidate, 8 * from))
                continue;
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

void decode(decode_engine *engine, engine_chunk *chunk, bool on_reader)
{
    const uint64_t block_size = engine->settings.block_size;
    chunk_findings *work = &chunk->work;
    for (;;) {
        if (!engine_chunk_gate(engine, chunk, on_reader))
            return;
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

} // namespace

size_t chunk_step_reach(size_t block_size)
{
    return 2 + (scratch_size - 1) / block_size;
}

void chunk_run_step(decode_engine *engine, engine_chunk *chunk, bool on_reader)
{
    const decode_settings *settings = &engine->settings;
    // A slot's decoder is opened by its first chunk: a member too small for
    // chunks never pays for its inflaters and buffers.
    if (!chunk->decoder_open) {
        chunk->decoder_open = windowless_decoder_open(&chunk->decoder, settings->chunk_capacity,
                                                      settings->chunk_large_pages);
        if (!chunk->decoder_open) {
            chunk->work.phase = chunk_failed;
            chunk->work.no_memory = true;
            return;
        }
    }
    if (chunk->work.phase == chunk_searching)
        search(engine, chunk, on_reader);
    if (chunk->work.phase == chunk_decoding && !chunk->work.late_input)
        decode(engine, chunk, on_reader);
}
