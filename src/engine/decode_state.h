// The decode engine's state, shared by its threads under one mutex and by
// its units, each calling only those listed before it: decode_tasks.cpp
// (tasks, pools, the window's blocks, who wants a CPU), decode_chunk_step.cpp
// (a chunk's search and decoding), decode_chunks.cpp (chunks decoded ahead of
// the chain), decode_chunk_handover.cpp (a chunk handed to the chain),
// decode_chunk_threads.cpp (their threads), decode_schedule.cpp (which task
// runs next, speculation, confirmation), decode_step.cpp (a task's decoding
// step), decode_engine.cpp (threads and input) and decode_take.cpp (the
// reader's side).
#pragma once

#include "decode_engine_types.h"
#include "deflate_block_finder.h"
#include "member_decoder.h"
#include "member_form.h"
#include "platform.h"
#include "windowless_decoder.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// Sizes and bounds of an engine, fixed at its start.
struct decode_settings {
    int cpus;                // CPUs the engine's threads may use
    int workers;             // decoding threads for members
    size_t block_size;       // bytes of an input block
    size_t piece_size;       // bytes of a decoded piece
    size_t input_span;       // the inflater's input ends at multiples of this
    size_t slot_size;        // its rooms end at multiples of this from a member's start
    size_t window_blocks;    // input blocks held at once
    size_t chunk_window_blocks; // ... and more once a chunk was done
    size_t max_tasks;        // tasks alive at once, the first included
    size_t task_pieces;      // decoded pieces a task may hold for the reader
    size_t ahead_pieces;     // ... a speculative one
    // ... and more for the chain's task, which decodes on while the reader
    // fills in and walks a chunk handed over
    size_t chain_extra_pieces;
    uint64_t candidate_gap;  // least distance between guesses the scan reports
    uint64_t spacing;        // least distance between speculative starts, at first
    uint64_t max_spacing;    // ... after guesses that were wrong
    uint64_t framing_margin; // input a speculative task needs in view before a header or trailer
    unsigned step_pause_microseconds; // a thread's pause after each step, and in chunks' (tests)
    // Chunks of a member decoded ahead of the chain (0: none).
    uint64_t chunk_size;     // compressed bytes a chunk's search and decoding begin in
    uint64_t chunk_lead;     // least distance from the chain's task to a new chunk, at first
    uint64_t max_chunk_lead; // ... after chunks that were late
    size_t chunk_capacity;   // decoded bytes a chunk may hold
    bool chunk_large_pages;  // whether its outputs are in large pages
    size_t max_chunks;       // chunks alive at once
    int chunk_threads;       // threads that decode chunks only
    uint64_t form_stretch;   // compressed bytes each verdict on the data's form is drawn from
    bool form_alternate;     // every verdict hands the rest back (tests)
    piece_lister lister;     // lists full pieces on their workers (null: none)
    size_t listing_room;     // bytes of each piece's listing buffer
};

struct decode_engine;
struct engine_chunk;

struct held_block {
    uint64_t index;
    engine_buffer *block;
};

enum task_phase {
    task_header,  // reads the header at its input's position
    task_data,    // decodes a member's data
    task_trailer, // reads the trailer after the data
};

// A task's outcome when it stops where the task after it begins; the others
// are a decoder's final states.
constexpr int task_reached_next = 2;

// Members decoded from one start: offset 0 (the first task) or a guess. A
// task is confirmed when the task before it, itself confirmed, stopped
// exactly where it begins; until then it is speculative, and its bytes are
// not handed over. A task stops at the end of a member where another task
// begins, or where the data ends or fails.
struct engine_task {
    uint64_t start;
    uint64_t end;      // where it stopped, when it reached the next task
    uint64_t position; // where its input was when its last step ended
    member_decoder decoder;
    task_phase phase;
    task_phase settled_phase; // its phase when its last step was settled
    bool confirmed;
    // The chain has reached it while a worker was on it: it is confirmed
    // once the step is done, as a speculative step may end by starting the
    // task over.
    bool confirm_pending;
    bool running;   // a worker is on it
    bool cancelled; // dropped, by the worker on it once its step is done
    bool finished;
    int outcome;    // once finished: task_reached_next or a decoder state
    bool trailer_read;   // its last step ended with a member's trailer read
    uint64_t input_seen; // input bytes there when it was claimed (UINT64_MAX: all)
    // Parked for input: runnable again once more blocks than this have come.
    bool waiting;
    uint64_t wait_blocks;
    // Where a confirmed task is to stop, in file bits: where the next chunk
    // may begin. Set when it is claimed.
    uint64_t stop_target;
    // Its step lists the piece it fills once full (set at the claim): not
    // where it is the chain of a member that chunks are decoded in, whose
    // every moment the run waits for.
    bool lists_pieces;
    // The chunk it hands over: its bytes go to the reader after the task's,
    // and the task goes on from the chunk's end.
    engine_chunk *handover;
    bool handover_ready;   // the window at the chunk's end is made
    bool handover_refused; // it cannot be used: the task decodes on itself
    engine_buffer *filling; // the piece being decoded into
    engine_buffer *out_first, *out_last; // decoded pieces for the reader, oldest first
    size_t out_count;       // ... those from the engine's pool of pieces
    size_t out_chunk_count; // ... those of chunks handed over
    // Input its last step took, and output it made, while decoding data;
    // input it took in headers and trailers; members it ended.
    uint64_t step_in, step_out, step_framing, step_members;
    // Where the member it decodes began its data, as its last settled step
    // left it; and as its running step has it.
    uint64_t member_begin, step_member_begin;
    uint64_t block_index; // the window block its input is in; UINT64_MAX once it reads no more
    const engine_buffer *block; // that block
    decode_engine *engine;
    engine_task *next_free;
};

enum chunk_phase {
    chunk_searching, // for the first block boundary from its start
    chunk_decoding,  // from there, without the window
    chunk_done,      // stopped at its end: for the chain's task to take
    chunk_failed,    // no boundary, or the data was not decoded to the end
};

// What a chunk's step has found, published when it is settled.
struct chunk_findings {
    chunk_phase phase;
    uint64_t first_bit, last_bit; // where its block may begin (file bits)
    uint64_t end_bit;             // where it stopped
    bool late_input;              // it ran out of the input there is
    bool no_memory;               // its slot's decoder could not be opened
};

// A part of the compressed input decoded ahead of the chain: from the first
// block boundary at or after its start, found by trial, to the first at or
// after its end (or the start of a final block), twice, without the window
// (windowless_decoder.h). The chain's task takes its bytes, filled in from
// its own window, when it stops exactly where the chunk begins.
struct engine_chunk {
    uint64_t start, end; // file offsets
    chunk_findings found; // as of its last settled step; read under the lock
    chunk_findings work;  // its step's, outside the lock
    bool running;
    // Dropped, by the worker on it once its step is done; its step, which
    // may have megabytes still to decode, reads it too and ends at its next
    // block of input.
    std::atomic<bool> cancelled;
    // While it runs: the window block its step reads now, stored before the
    // step reads `cancelled` and reads on. Once dropped, the step reads no
    // block but this one and the few after it that a header spans
    // (engine.chunk_step_reach): the window moves on without waiting for
    // the step (its thread may be waiting for a CPU), and keeps only those
    // aside until the step ends.
    std::atomic<uint64_t> reading;
    bool in_use;
    bool waiting;   // parked for input: runnable once more blocks than wait_blocks have come
    uint64_t wait_blocks;
    uint64_t block_index; // the first window block it still reads; UINT64_MAX: none
    uint64_t input_next;  // file offset of its next input byte, once decoding
    // The window blocks there were when its step began, from block_index on.
    const engine_buffer **blocks;
    size_t block_count;
    bool input_over; // ... and they are all there will be
    windowless_decoder decoder;
    bool decoder_open;
    // The chain's window where it begins, then the window where it ends.
    unsigned char *window, *next_window;
    size_t window_size, next_window_size;
    bool prefilled; // its bytes were filled in at the handover
    // Once handed over, its bytes go to the reader in these pieces, each
    // filled in place when the reader takes it; the chunk is free again once
    // all have come back.
    engine_buffer *pieces;
    size_t pieces_out;
    engine_chunk *next_free;
};

// The engine's lock as its threads hold it: for a scope, or across a wait.
using lock_hold = std::unique_lock<std::mutex>;

struct decode_engine {
    decode_settings settings;
    int descriptor;
    platform_waker *waker;
    std::mutex lock;
    std::condition_variable work_ready;  // workers wait here for a task to run
    std::condition_variable input_room;  // the input thread, for a free block
    std::condition_variable front_ready; // the reader, for its next piece
    std::condition_variable block_ready; // a confirmed task, for input
    std::condition_variable chunk_work;  // chunk threads, for a chunk to decode
    bool stopping;
    bool confirmed_waiting; // a confirmed task waits on block_ready
    bool reader_waiting;    // the reader sleeps on front_ready until woken
    bool input_waiting;     // the input thread waits on input_room
    int live_workers;       // workers started and not ended
    int idle_workers;       // ... of them waiting on work_ready
    bool reader_looking;    // the reader sleeps between looks for its next piece
    bool reader_woken, input_woken; // woken from a wait, not yet running
    // Chunk threads decode only while the engine's other threads leave a CPU
    // (engine_chunk_gate): how many of those want one now, how many chunk
    // threads decode, and how many wait for a CPU to be left.
    std::atomic<int> demand;
    std::atomic<int> chunks_decoding;
    int gated_chunk_threads;
    std::condition_variable chunk_gate;
    // The window: blocks[i] holds the bytes from offset
    // (first_block + i) * block_size on; every block is full but the last
    // one read before the input ended.
    std::deque<engine_buffer *> blocks;
    uint64_t first_block;
    uint64_t blocks_read;
    uint64_t input_bytes;
    bool input_over;
    bool input_failed;
    std::deque<uint64_t> candidates; // guessed member starts in the window, in order
    std::deque<engine_task *> tasks; // alive, in order of start; the first is the reader's
    engine_task *head;               // the last confirmed task
    bool chain_over;                 // the confirmed tasks reached the end or a failure
    uint64_t spacing;
    // Input taken and output made by the steps that decoded data: how far
    // a step moves a task's input on.
    uint64_t stepped_in, stepped_out;
    // Where the engine began, and the form of the data its steps decoded
    // since the last verdict on it.
    uint64_t begin;
    member_form form;
    // Chunks that failed, and chunks the chain took, since the last verdict.
    uint64_t stretch_chunks_failed, stretch_chunks_taken;
    // The data reads faster on one thread: the chain's task hands the rest
    // back at the next member's start or block boundary (at or after
    // hand_back_bit) it reaches; its seam, once it has.
    bool hand_back_wanted;
    uint64_t hand_back_bit;
    bool member_gains_nothing; // ... because chunks of the member fail

    member_seam seam;
    engine_buffer *free_blocks;
    size_t free_block_count;
    engine_buffer *spare_blocks; // the chunks' part of the window, until they start
    // Blocks that left the window while the step of a dropped chunk may
    // still read them; reserved for every chunk slot's reach.
    std::vector<held_block> held_blocks;
    size_t chunk_step_reach; // blocks a chunk's step reads from `reading` on
    engine_buffer *free_pieces;
    engine_task *free_tasks;
    size_t live_tasks;
    unsigned char *buffer_memory;
    engine_buffer *buffers;
    engine_task *task_memory;
    // Chunks alive, in file order; all the chunk slots, and the free ones.
    std::deque<engine_chunk *> chunks;
    engine_chunk *chunk_memory;
    engine_chunk *free_chunks;
    uint64_t chunk_floor; // where the last chunk made ends: none begins before
    // Chunks left out before the next, growing at each failure in a row:
    // data where chunks fail (no block found, too much output) costs little
    // of the time of the threads that decode chunks.
    uint64_t chunk_skip;
    int idle_chunk_threads;
    // Pieces of chunks handed over that no thread fills in yet: chunk
    // threads fill them ahead of the reader, which fills those it comes to
    // first itself, and waits for one only while a chunk thread fills it.
    size_t unfilled_pieces;
    bool reader_waits_fill;
    bool chunk_threads_started; // and chunks may be made, by the reader too
    bool chunks_widened; // a chunk was done: the window reaches further, the chain holds more
    int reader_late;          // the chain waited for the reader while it decoded a chunk
    bool reader_chunks_off;   // ... too often: a chunk thread decodes them instead
    bool chunks_off; // no memory could be had for a chunk, or the rest is handed back: none is made
    uint64_t chunk_lead;
    uint64_t chunk_wanted_at; // a chunk thread is woken once input has come past this
    std::thread input_thread;
    std::vector<std::thread> workers;
    std::vector<std::thread> chunk_threads;
};
