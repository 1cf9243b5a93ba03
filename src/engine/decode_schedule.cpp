// Scheduling of the decode engine's tasks.
#include "decode_schedule.h"

#include "decode_chunks.h"
#include "decode_tasks.h"

#include <algorithm>

namespace {

// Up to this many CPUs every CPU has a worker; beyond, one CPU is left to
// the reader and the input thread, and beyond one_spare_cpu_most two: the
// shorter the run, the more of a CPU each of them needs, and a worker on
// every CPU made the run wait on them (doc/parallel.md, How it scales).
constexpr int all_cpus_workers = 4;
constexpr int one_spare_cpu_most = 12;
// CPUs beyond this would add workers and chunk threads where the reader's
// walk is the limit already, and their memory.
constexpr int cpu_cap = 16;

constexpr size_t default_block_size = decode_engine_block_most;
constexpr size_t least_block_size = 32;
constexpr size_t least_window_blocks = 4;
// Enough compressed input for several members per worker ahead of the
// first task.
constexpr size_t window_blocks_per_worker = 8;
// Decoded pieces are this many blocks: every hand-over of a piece may wake
// a thread, and waking one costs tens of microseconds on some machines.
constexpr size_t blocks_per_piece = 2;
// Decoded pieces a task may hold: twice the count that wakes the reader, so
// that a task decodes on while the reader takes what is there.
constexpr size_t default_task_pieces = 4;
// The reader is woken at half of them: at no piece at all, it would be woken
// with nothing to take and look again and again.
static_assert(default_task_pieces / 2 >= 1, "the reader must wait for a piece at least");
// A speculative task may hold more: what it decodes before the chain
// reaches it is decoded beside the others, the rest by it alone once it is
// the chain's (with 4, a third of a BGZF file was; doc/parallel.md).
constexpr size_t default_ahead_pieces = 8;
// A piece's listing buffer is this share of the piece: the keys of records
// of 200 bytes or more take less, and it holds most of a piece of smaller
// ones.
constexpr size_t listing_share = 8;
// Pieces of tests' tiny sizes hold a few keys all the same.
constexpr size_t least_listing_room = 256;
// A speculative start costs an inflater set-up and, when the guess is wrong,
// the work decoded from it: guesses closer than this are not worth it.
constexpr uint64_t default_spacing = 64 * 1024;
// Longer headers than this are read by a confirmed task only.
constexpr uint64_t default_framing_margin = 64 * 1024 + 1024;
// A chunk of compressed input decoded ahead of the chain. Its search and
// handover cost the same whatever its size, and its output is held twice:
// 384 KiB makes one large page of the tool's records (doc/parallel.md,
// Chunk size).
constexpr uint64_t default_chunk_size = 384 << 10;
// Where the outputs are in small pages (2 CPUs), each page costs a fault on
// the reader's thread: smaller chunks take less memory and ran faster there
// (doc/parallel.md, Chunk size).
constexpr uint64_t small_pages_chunk_size = 256 << 10;
// Where the first chunks begin ahead of the chain's task, in chunks: a
// chunk is decoded at half the chain's speed at best. Late chunks push the
// next ones further, but not so far that the chain inflates the stretch up
// to them while they wait for it, done.
constexpr uint64_t chunk_lead_chunks = 4;
constexpr uint64_t max_chunk_lead_chunks = 6;
// A chunk gives up past this much output per byte of its input (it would
// take a long time, and memory, for data that inflates fast anyway).
constexpr size_t chunk_output_ratio = 10;
constexpr size_t least_chunk_capacity = 64 * 1024;
// The output of a chunk of records like the tool's (about 5.6 bytes for
// each compressed one): what the chain's task decodes on into while the
// reader takes a chunk handed over.
constexpr uint64_t chain_extra_output_ratio = 6;

uint64_t position_of(const engine_task *task)
{
    return member_input_position(&task->decoder.input);
}

// The first live task after task, in file order; null when none.
engine_task *task_after(decode_engine *engine, const engine_task *task)
{
    bool seen = false;
    for (engine_task *other : engine->tasks) {
        if (seen && !other->cancelled)
            return other;
        if (other == task)
            seen = true;
    }
    return nullptr;
}

engine_task *claim(decode_engine *engine, engine_task *task)
{
    task->running = true;
    if (!task->confirmed)
        task->stop_target = UINT64_MAX;
    else if (engine->hand_back_wanted)
        task->stop_target = engine->hand_back_bit;
    else
        task->stop_target = chunks_stop_target(engine);
    task->lists_pieces = engine->settings.lister != nullptr &&
                         (!task->confirmed || !engine->chunk_threads_started);
    task->waiting = false;
    task->input_seen = engine->input_over ? UINT64_MAX : engine->input_bytes;
    if (task->filling == nullptr && engine->free_pieces != nullptr) {
        task->filling = engine->free_pieces;
        engine->free_pieces = task->filling->next;
        task->filling->size = 0;
        task->filling->next = nullptr;
        task->filling->has_listing = false;
    }
    return task;
}

// How far a step moves a running task's input on, at most: a piece's worth
// of output in input, by the steps so far, with half as much again to
// spare; a piece's worth until a few pieces have been made. Placed a
// piece's worth of input on, a guess left the stretch between to the task
// behind it, which holds only so many pieces: with many workers, a third
// of the run waited for the chain to decode those stretches alone.
uint64_t step_input_reach(const decode_engine *engine)
{
    const uint64_t piece = engine->settings.piece_size;
    if (engine->stepped_out < 4 * piece || engine->stepped_in >= engine->stepped_out)
        return piece;
    uint64_t reach = piece * engine->stepped_in / engine->stepped_out;
    return std::min(piece, reach + reach / 2 + 1);
}

// A new speculative task on the first guess at least spacing past the last
// task's start; null when there is none or no room for one.
engine_task *speculate(decode_engine *engine)
{
    if (engine->chain_over || engine->tasks.empty() || engine->free_tasks == nullptr)
        return nullptr;
    uint64_t floor = engine->tasks.back()->start + engine->spacing;
    // Not at or behind where a task is: it looks for the next task only where
    // a member ends, so a guess it has passed is work thrown away, and so is
    // one where it stands, about to read a header. A running task's input
    // moves on in its step by what a piece's output takes of input (this
    // holds for the task the chain has just reached as much as for the
    // confirmed one). Its block is where its input is now; its position,
    // where it was when its last step ended.
    const uint64_t step_reach = step_input_reach(engine);
    for (const engine_task *task : engine->tasks) {
        if (task->cancelled || task->finished)
            continue;
        uint64_t at = std::max(task->position, task->block_index * engine->settings.block_size);
        floor = std::max(floor, at + (task->running ? step_reach : 1));
    }
    while (!engine->candidates.empty() && engine->candidates.front() < floor)
        engine->candidates.pop_front();
    if (engine->candidates.empty())
        return nullptr;
    uint64_t start = engine->candidates.front();
    engine->candidates.pop_front();
    return engine_new_task(engine, start);
}

// A guess turned out wrong: speculate less often.
void back_off(decode_engine *engine)
{
    engine->spacing = std::min(engine->spacing * 2, engine->settings.max_spacing);
}

} // namespace

int schedule_cpu_count(int cpus)
{
    if (cpus <= 1)
        return 0;
    return std::min(cpus, cpu_cap);
}

decode_settings schedule_settings(const decode_engine_tuning *tuning, int cpus)
{
    decode_settings settings{};
    settings.cpus = cpus;
    const int workers = cpus <= all_cpus_workers     ? cpus
                        : cpus <= one_spare_cpu_most ? cpus - 1
                                                     : cpus - 2;
    settings.workers = workers;
    size_t block_size = tuning->block_size != 0 ? tuning->block_size : default_block_size;
    settings.block_size = std::clamp(block_size, least_block_size, decode_engine_block_most);
    // The inflater is fastest (by a tenth, with ISA-L) when each call takes a
    // whole block of input and has a room of a block's size.
    settings.input_span = settings.block_size;
    settings.slot_size = settings.block_size;
    settings.piece_size = settings.block_size * blocks_per_piece;
    size_t window = tuning->window_blocks != 0
                        ? tuning->window_blocks
                        : window_blocks_per_worker * static_cast<size_t>(workers);
    settings.window_blocks = std::max(window, least_window_blocks);
    settings.max_tasks = 2 * static_cast<size_t>(workers) + 2;
    settings.task_pieces = default_task_pieces;
    settings.ahead_pieces = default_ahead_pieces;
    settings.spacing = tuning->spacing != 0 ? tuning->spacing : default_spacing;
    settings.candidate_gap = settings.spacing;
    uint64_t window_bytes = static_cast<uint64_t>(settings.window_blocks) * settings.block_size;
    settings.max_spacing = std::max(settings.spacing, window_bytes / 2);
    // A speculative task waits for this much input before a header or a
    // trailer; it must fit the window with room to spare.
    settings.framing_margin = std::min(default_framing_margin, window_bytes / 2);
    settings.step_pause_microseconds = tuning->step_pause_microseconds;
    settings.form_stretch = tuning->form_stretch != 0 ? tuning->form_stretch
                                                      : member_form_default_stretch;
    settings.form_alternate = tuning->form_alternate;
    settings.lister = tuning->lister;
    settings.listing_room =
        tuning->lister != nullptr ? std::max(settings.piece_size / listing_share, least_listing_room)
                                  : 0;
    // Chunks of the default size with blocks of a size chosen for a test
    // would make a window of far too many blocks: such a tuning names both.
    bool chunks = tuning->chunk_size != 0 ? tuning->chunk_size != decode_engine_no_chunks
                                          : tuning->block_size == 0;
    if (chunks) {
        // The chain's task has one CPU, and the reader decodes chunks on
        // another while it has no piece to take: chunk threads use the rest.
        settings.chunk_threads = std::max(cpus - 2, 0);
        // A large page left free for a few seconds can be slow to touch
        // again: on the reader's thread (2 CPUs) that holds up the run, on a
        // chunk thread only its chunk, where small pages' faults cost more
        // (doc/parallel.md, Pages).
        settings.chunk_large_pages = settings.chunk_threads > 0;
        uint64_t chunk_size = settings.chunk_large_pages ? default_chunk_size : small_pages_chunk_size;
        settings.chunk_size = tuning->chunk_size != 0 ? tuning->chunk_size : chunk_size;
        settings.chunk_lead = chunk_lead_chunks * settings.chunk_size;
        settings.max_chunk_lead = max_chunk_lead_chunks * settings.chunk_size;
        settings.chunk_capacity = std::max(least_chunk_capacity,
                                           static_cast<size_t>(settings.chunk_size) * chunk_output_ratio);
        // Two for each chunk thread: one it decodes, and one done that waits
        // for the chain or handed over and held until the reader is done
        // with it; and three for the reader's own.
        settings.max_chunks = 2 * static_cast<size_t>(settings.chunk_threads) + 3;

        settings.chain_extra_pieces =
            static_cast<size_t>(settings.chunk_size * chain_extra_output_ratio / settings.piece_size);
        // The window reaches from the chain's task past the chunks ahead.
        uint64_t reach = settings.max_chunk_lead + (settings.max_chunks + 1) * settings.chunk_size;
        size_t blocks = static_cast<size_t>(reach / settings.block_size + 1);
        settings.chunk_window_blocks = blocks > settings.window_blocks ? blocks - settings.window_blocks : 0;
    }
    return settings;
}

bool schedule_runnable(const decode_engine *engine, const engine_task *task)
{
    if (task->running || task->finished || task->cancelled)
        return false;
    // A speculative task parked for input runs again once more has come; a
    // confirmed one waits for input in its step instead, as the window is
    // always open to it.
    if (task->waiting && !task->confirmed && engine->blocks_read <= task->wait_blocks &&
        !engine->input_over)
        return false;
    // A task holding all the pieces it may waits for the reader to take one.
    if (task->out_count >= engine_task_piece_limit(engine, task))
        return false;
    if (task->phase == task_data && task->filling == nullptr && engine->free_pieces == nullptr)
        return false;
    // A speculative task cannot stop halfway through a header or a trailer
    // and take it up again: it starts one only with the input in view.
    if (!task->confirmed && task->phase != task_data && !engine->input_over &&
        engine->input_bytes - position_of(task) < engine->settings.framing_margin)
        return false;
    return true;
}

engine_task *schedule_pick(decode_engine *engine)
{
    if (engine->chain_over)
        return nullptr;
    if (engine->head != nullptr && schedule_runnable(engine, engine->head))
        return claim(engine, engine->head);
    for (engine_task *task : engine->tasks) {
        if (!task->confirmed && schedule_runnable(engine, task))
            return claim(engine, task);
    }
    engine_task *task = speculate(engine);
    if (task != nullptr && schedule_runnable(engine, task))
        return claim(engine, task);
    return nullptr;
}

bool schedule_reached_next(decode_engine *engine, engine_task *task, uint64_t at)
{
    engine_task *next = task_after(engine, task);
    while (next != nullptr && next->start < at) {
        // It begins inside the member just decoded. When this task is
        // confirmed, that start was a wrong guess; otherwise either may be,
        // and the chain will tell.
        if (task->confirmed) {
            engine_cancel_task(engine, next);
            back_off(engine);
            next = task_after(engine, task);
        } else {
            next = task_after(engine, next);
        }
    }
    if (next == nullptr || next->start != at)
        return false;
    task->end = at;
    return true;
}

void schedule_passed(decode_engine *engine, uint64_t at)
{
    for (engine_task *next = task_after(engine, engine->head);
         next != nullptr && next->start < at; next = task_after(engine, engine->head)) {
        engine_cancel_task(engine, next);
        back_off(engine);
    }
}

void schedule_finished(decode_engine *engine, engine_task *task)
{
    while (task->confirmed) {
        if (task->outcome != task_reached_next) {
            engine->chain_over = true;
            chunks_cancel_all(engine);
            for (engine_task *later = task_after(engine, task); later != nullptr;
                 later = task_after(engine, task))
                engine_cancel_task(engine, later);
            engine->candidates.clear();
            return;
        }
        engine_task *next = task_after(engine, task);
        while (next != nullptr && next->start < task->end) {
            engine_cancel_task(engine, next);
            next = task_after(engine, task);
        }
        if (next == nullptr || next->start != task->end) {
            // The task it stopped at has gone since: decode on from there.
            task->finished = false;
            task->phase = task_header;
            return;
        }
        if (next->running) {
            next->confirm_pending = true;
            return;
        }
        schedule_confirm(engine, next);
        if (!next->finished)
            return;
        task = next;
    }
}

void schedule_confirm(decode_engine *engine, engine_task *task)
{
    task->confirm_pending = false;
    task->confirmed = true;
    engine->head = task;
    engine->spacing = engine->settings.spacing;
    // Its guess no longer holds the window: the blocks before its input go
    // back now, or the input thread, out of blocks, and the task, out of
    // input, could wait for each other.
    engine_release_blocks(engine);
}
