// The decode engine's state, shared by its threads under one mutex and by
// its units: decode_tasks.cpp (tasks, pools, the window's blocks),
// decode_schedule.cpp (which task runs next, speculation, confirmation),
// decode_step.cpp (a task's decoding step) and decode_engine.cpp (threads,
// input, hand-over to the reader).
#pragma once

#include "decode_engine.h"
#include "member_decoder.h"
#include "platform.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// Sizes and bounds of an engine, fixed at its start.
struct decode_settings {
    int workers;
    size_t block_size;       // bytes of an input block
    size_t piece_size;       // bytes of a decoded piece
    size_t input_span;       // the inflater's input ends at multiples of this
    size_t slot_size;        // its rooms end at multiples of this from a member's start
    size_t window_blocks;    // input blocks held at once
    size_t max_tasks;        // tasks alive at once, the first included
    size_t task_pieces;      // decoded pieces a task may hold for the reader
    uint64_t candidate_gap;  // least distance between guesses the scan reports
    uint64_t spacing;        // least distance between speculative starts, at first
    uint64_t max_spacing;    // ... after guesses that were wrong
    uint64_t framing_margin; // input a speculative task needs in view before a header or trailer
    unsigned step_pause_microseconds; // a worker's pause after each step (tests)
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
    engine_buffer *filling; // the piece being decoded into
    engine_buffer *out_first, *out_last; // decoded pieces for the reader, oldest first
    size_t out_count;
    uint64_t block_index; // the window block its input is in; UINT64_MAX once it reads no more
    const engine_buffer *block; // that block
    decode_engine *engine;
    engine_task *next_free;
};

struct decode_engine {
    decode_settings settings;
    int descriptor;
    platform_waker *waker;
    std::mutex lock;
    std::condition_variable work_ready;  // workers wait here for a task to run
    std::condition_variable input_room;  // the input thread, for a free block
    std::condition_variable front_ready; // the reader, for its next piece
    std::condition_variable block_ready; // a confirmed task, for input
    bool stopping;
    bool confirmed_waiting; // a confirmed task waits on block_ready
    bool reader_waiting;    // the reader sleeps on front_ready until woken
    bool input_waiting;     // the input thread waits on input_room
    int idle_workers;       // workers waiting on work_ready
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
    engine_buffer *free_blocks;
    size_t free_block_count;
    engine_buffer *free_pieces;
    engine_task *free_tasks;
    size_t live_tasks;
    unsigned char *buffer_memory;
    engine_buffer *buffers;
    engine_task *task_memory;
    std::thread input_thread;
    std::vector<std::thread> workers;
};
