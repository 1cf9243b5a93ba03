// The decode engine's threads: one reads the file into the window and
// guesses member starts in it; the workers run decoding steps on tasks;
// the reader takes the pieces of the confirmed tasks in order.
#include "decode_engine.h"

#include "decode_schedule.h"
#include "decode_state.h"
#include "member_scan.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace {

using lock_hold = std::unique_lock<std::mutex>;

engine_buffer *pop_buffer(engine_buffer **list)
{
    engine_buffer *buffer = *list;
    *list = buffer->next;
    buffer->next = nullptr;
    return buffer;
}

void push_buffer(engine_buffer **list, engine_buffer *buffer)
{
    buffer->next = *list;
    *list = buffer;
}

// Whether the input thread, out of free blocks, should read again: once a
// quarter of the window is free, as waking it costs; at once when someone
// waits for input.
bool input_may_read(const decode_engine *engine)
{
    if (engine->free_block_count == 0)
        return false;
    size_t enough = engine->settings.window_blocks / 4;
    return engine->free_block_count >= enough || engine->confirmed_waiting;
}

// The first task alive: the one whose pieces the reader takes, confirmed
// as the chain starts with it.
engine_task *reader_task(const decode_engine *engine)
{
    for (engine_task *task : engine->tasks) {
        if (!task->cancelled)
            return task;
    }
    return nullptr;
}

// Whether the reader, out of bytes, should be woken: once half the pieces a
// task may hold wait for it, or the task has finished, as waking it costs.
bool reader_may_go(const decode_engine *engine)
{
    const engine_task *task = reader_task(engine);
    return task == nullptr ||
           (task->confirmed && (task->finished || task->out_count >= engine->settings.task_pieces / 2));
}

void wake_reader(decode_engine *engine)
{
    if (engine->reader_waiting && reader_may_go(engine))
        engine->front_ready.notify_one();
}

void wake_input(decode_engine *engine)
{
    if (engine->input_waiting && input_may_read(engine))
        engine->input_room.notify_one();
}

void free_block(decode_engine *engine, engine_buffer *block)
{
    push_buffer(&engine->free_blocks, block);
    engine->free_block_count++;
    wake_input(engine);
}

engine_buffer *window_block(const decode_engine *engine, uint64_t index)
{
    return engine->blocks[static_cast<size_t>(index - engine->first_block)];
}

// The span of block that begins at offset: up to the next multiple of the
// input span, or the block's end.
void set_span(const decode_engine *engine, member_input *input, const engine_buffer *block,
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

// Puts the task's input at offset, which lies in the window.
void place_input(decode_engine *engine, engine_task *task, uint64_t offset)
{
    uint64_t index = offset / engine->settings.block_size;
    engine_buffer *block = window_block(engine, index);
    member_input *input = &task->decoder.input;
    set_span(engine, input, block, index * engine->settings.block_size, offset);
    input->returned_next = input->returned_count = 0;
    input->ended = input->read_error = input->ran_out = false;
    task->block_index = index;
    task->block = block;
}

// The next span of a task's input: the rest of its block up to the next
// span boundary, or the next window block. A confirmed task waits for that
// block, as nothing else can be done for the reader; a speculative one comes
// back later rather than hold its worker.
input_refill task_refill(member_input *input)
{
    engine_task *task = static_cast<engine_task *>(input->owner);
    decode_engine *engine = task->engine;
    uint64_t block_start = task->block_index * engine->settings.block_size;
    if (input->span_end < block_start + task->block->size) {
        set_span(engine, input, task->block, block_start, input->span_end);
        return input_refilled;
    }
    lock_hold hold(engine->lock);
    // A confirmed task drops the guesses it has read past at once, not at
    // the end of its step: their tasks hold window blocks, and it may be
    // about to wait for the window to move on.
    if (task->confirmed)
        schedule_passed(engine, member_input_position(input));
    for (;;) {
        if (engine->stopping)
            return input_later;
        uint64_t next = task->block_index + 1;
        if (next < engine->first_block + engine->blocks.size()) {
            engine_buffer *block = window_block(engine, next);
            set_span(engine, input, block, next * engine->settings.block_size, input->span_end);
            task->block_index = next;
            task->block = block;
            engine_release_blocks(engine);
            return input_refilled;
        }
        if (engine->input_over) {
            input->ended = true;
            input->read_error = engine->input_failed;
            return input_over;
        }
        if (!task->confirmed)
            return input_later;
        engine->confirmed_waiting = true;
        wake_input(engine);
        engine->block_ready.wait(hold);
        engine->confirmed_waiting = false;
    }
}

void publish(decode_engine *engine, engine_task *task)
{
    engine_buffer *piece = task->filling;
    task->filling = nullptr;
    if (piece->size == 0) {
        push_buffer(&engine->free_pieces, piece);
        return;
    }
    if (task->out_last != nullptr)
        task->out_last->next = piece;
    else
        task->out_first = piece;
    task->out_last = piece;
    task->out_count++;
    if (task->confirmed)
        wake_reader(engine);
}

void finish(decode_engine *engine, engine_task *task, int outcome)
{
    task->finished = true;
    task->outcome = outcome;
    if (task->filling != nullptr)
        publish(engine, task);
    // A task that stopped at the next one keeps its place in the window
    // until the chain has passed it on.
    if (outcome != task_reached_next) {
        task->block_index = UINT64_MAX;
        engine_release_blocks(engine);
    }
    schedule_finished(engine, task);
    wake_reader(engine);
    // The worker that ran the last step looks for work itself; one more
    // looks at what the finish has opened up (a task slot, the chain).
    engine->work_ready.notify_one();
    if (engine->chain_over)
        engine->input_room.notify_all();
}

// A speculative task lost its place in a header or trailer (its input ran
// out there): it starts again from its guess, once more input has come.
void restart(decode_engine *engine, engine_task *task)
{
    while (task->out_first != nullptr)
        push_buffer(&engine->free_pieces, pop_buffer(&task->out_first));
    task->out_last = nullptr;
    task->out_count = 0;
    if (task->filling != nullptr)
        push_buffer(&engine->free_pieces, task->filling);
    task->filling = nullptr;
    place_input(engine, task, task->start);
    member_decoder *decoder = &task->decoder;
    decoder->state = decoder_ok;
    decoder->member_has_data = false;
    task->phase = task_header;
    task->waiting = true;
    task->wait_blocks = engine->blocks_read;
}

// Whether the task can read a header or trailer now: a confirmed task waits
// for its input; a speculative one cannot take a header or trailer up again
// halfway, so it reads one only with enough input in view (as of its
// claim: input only grows).
bool framing_in_view(const decode_engine *engine, const engine_task *task)
{
    return task->confirmed ||
           member_input_position(&task->decoder.input) + engine->settings.framing_margin <=
               task->input_seen;
}

// One step of a task, on a worker, outside the lock: from its phase on,
// through headers, members' data and trailers, until something needs the
// scheduler: the piece cannot take the inflater's next room, a trailer has
// been read (whether the next task begins there is decided under the lock),
// the data ends or fails, or the input's next bytes are not there.
void run_step(decode_engine *engine, engine_task *task)
{
    member_decoder *decoder = &task->decoder;
    const size_t capacity = engine->settings.piece_size;
    for (;;) {
        switch (task->phase) {
        case task_header:
            decoder->waiting = false;
            member_decoder_begin(decoder);
            if (decoder->waiting || decoder->state != decoder_ok)
                return;
            task->phase = task_data;
            break;
        case task_data: {
            engine_buffer *piece = task->filling;
            if (piece == nullptr || capacity - piece->size < member_decoder_room(decoder))
                return;
            do {
                piece->size += member_decoder_run(decoder, piece->data + piece->size,
                                                  capacity - piece->size);
            } while (decoder->state == decoder_ok && !decoder->member_ended && !decoder->waiting &&
                     capacity - piece->size >= member_decoder_room(decoder));
            if (!decoder->member_ended)
                return;
            task->phase = task_trailer;
            if (!framing_in_view(engine, task))
                return;
            break;
        }
        case task_trailer:
            decoder->waiting = false;
            member_decoder_read_trailer(decoder);
            task->trailer_read = !decoder->waiting && decoder->state == decoder_ok;
            return;
        }
    }
}

bool settle_step(decode_engine *engine, engine_task *task);

// What a step's outcome means for the task and the others, then, when the
// chain reached the task during the step, its confirmation. Under the lock.
void after_step(decode_engine *engine, engine_task *task)
{
    if (settle_step(engine, task) && task->confirm_pending) {
        schedule_confirm(engine, task);
        if (task->finished)
            schedule_finished(engine, task);
        wake_reader(engine);
    }
}

// Returns false when the task has been dropped.
bool settle_step(decode_engine *engine, engine_task *task)
{
    task->running = false;
    task->position = member_input_position(&task->decoder.input);
    if (task->cancelled) {
        engine_drop_task(engine, task);
        engine->work_ready.notify_one();
        return false;
    }
    member_decoder *decoder = &task->decoder;
    if (decoder->waiting) {
        if (engine->stopping)
            return true;
        if (task->phase == task_data) {
            task->waiting = true;
            task->wait_blocks = engine->blocks_read;
            return true;
        }
        if (task->start < engine->first_block * engine->settings.block_size) {
            // Its guess has left the window: the confirmed task is past it.
            engine_drop_task(engine, task);
            return false;
        }
        restart(engine, task);
        return true;
    }
    if (decoder->state != decoder_ok) {
        finish(engine, task, decoder->state);
        return true;
    }
    if (task->trailer_read) {
        task->trailer_read = false;
        if (schedule_reached_next(engine, task, task->position)) {
            finish(engine, task, task_reached_next);
            return true;
        }
        task->phase = task_header;
    }
    // The inflater's next call needs its whole room in the piece.
    if (task->filling != nullptr &&
        engine->settings.piece_size - task->filling->size < member_decoder_room(decoder))
        publish(engine, task);
    if (task->confirmed)
        schedule_passed(engine, task->position);
    return true;
}

void worker_main(decode_engine *engine)
{
    lock_hold hold(engine->lock);
    while (!engine->stopping) {
        engine_task *task = schedule_pick(engine);
        if (task == nullptr) {
            engine->idle_workers++;
            engine->work_ready.wait(hold);
            engine->idle_workers--;
            continue;
        }
        hold.unlock();
        run_step(engine, task);
        if (engine->settings.step_pause_microseconds != 0)
            std::this_thread::sleep_for(
                std::chrono::microseconds(engine->settings.step_pause_microseconds));
        hold.lock();
        after_step(engine, task);
    }
}

// Hands the guesses found to the schedule. Under the lock.
void add_candidates(decode_engine *engine, const std::vector<uint64_t> &found)
{
    if (!engine->chain_over)
        engine->candidates.insert(engine->candidates.end(), found.begin(), found.end());
}

void input_main(decode_engine *engine)
{
    member_scan scan;
    member_scan_start(&scan, engine->settings.candidate_gap);
    std::vector<uint64_t> found;
    const size_t block_size = engine->settings.block_size;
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
            engine->input_room.wait(hold, [engine] {
                return engine->stopping || engine->chain_over || input_may_read(engine);
            });
            engine->input_waiting = false;
        }
        if (engine->stopping || engine->chain_over)
            return;
        engine_buffer *block = pop_buffer(&engine->free_blocks);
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
            free_block(engine, block);
            return;
        }
        if (size > 0) {
            engine->blocks.push_back(block);
            engine->blocks_read++;
            engine->input_bytes += size;
        } else {
            free_block(engine, block);
        }
        if (over) {
            engine->input_over = true;
            engine->input_failed = got == platform_read_failed;
        }
        add_candidates(engine, found);
        // Only those that can do something with the block are woken: idle
        // workers when there are new guesses or tasks parked for input, the
        // confirmed task when it waits for input.
        bool parked = false;
        for (const engine_task *task : engine->tasks)
            parked = parked || (task->waiting && !task->running);
        if (parked || !found.empty() || over)
            engine->work_ready.notify_all();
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
    size_t pieces = settings.max_tasks * (settings.task_pieces + 1) + 2;
    size_t count = settings.window_blocks + pieces;
    size_t bytes = settings.window_blocks * settings.block_size + pieces * settings.piece_size;
    engine->buffer_memory = static_cast<unsigned char *>(platform_allocate_large(bytes));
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
            push_buffer(&engine->free_blocks, buffer);
            memory += settings.block_size;
        } else {
            push_buffer(&engine->free_pieces, buffer);
            memory += settings.piece_size;
        }
    }
    engine->free_block_count = settings.window_blocks;
    for (size_t i = 0; i < settings.max_tasks; i++) {
        engine_task *task = &engine->task_memory[i];
        if (!member_decoder_open(&task->decoder))
            return false;
        task->engine = engine;
        task->decoder.input.refill = task_refill;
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
    }
    engine->work_ready.notify_all();
    engine->input_room.notify_all();
    engine->front_ready.notify_all();
    engine->block_ready.notify_all();
    platform_waker_wake(engine->waker);
    if (engine->input_thread.joinable())
        engine->input_thread.join();
    for (std::thread &worker : engine->workers)
        worker.join();
    engine->workers.clear();
}

} // namespace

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
    *task = engine_task{};
    task->decoder = decoder;
    task->engine = engine;
    task->start = start;
    task->position = start;
    task->phase = task_header;
    place_input(engine, task, start);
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
    while (task->out_first != nullptr)
        push_buffer(&engine->free_pieces, pop_buffer(&task->out_first));
    if (task->filling != nullptr)
        push_buffer(&engine->free_pieces, task->filling);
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

void engine_release_blocks(decode_engine *engine)
{
    uint64_t low = UINT64_MAX;
    for (const engine_task *task : engine->tasks)
        low = std::min(low, task->block_index);
    // The chain may have reached a task in the middle of a speculative step
    // that ends by starting it over: its guess stays in the window until it
    // is confirmed.
    const engine_task *first = reader_task(engine);
    if (first != nullptr && !first->confirmed)
        low = std::min(low, first->start / engine->settings.block_size);
    while (!engine->blocks.empty() && engine->first_block < low) {
        free_block(engine, engine->blocks.front());
        engine->blocks.pop_front();
        engine->first_block++;
    }
    uint64_t window_start = engine->first_block * engine->settings.block_size;
    while (!engine->candidates.empty() && engine->candidates.front() < window_start)
        engine->candidates.pop_front();
}

decode_engine *decode_engine_open(int descriptor, const gzip_reader_tuning *tuning, int workers,
                                  const decode_start *start)
{
    if (workers <= 0 || !platform_read_can_be_woken(descriptor))
        return nullptr;
    decode_engine *engine = new (std::nothrow) decode_engine{};
    if (engine == nullptr)
        return nullptr;
    engine->settings = schedule_settings(tuning, workers);
    engine->descriptor = descriptor;
    engine->spacing = engine->settings.spacing;
    if (!take_memory(engine) || start->count > engine->settings.block_size) {
        release_memory(engine);
        return nullptr;
    }
    // The first block, read already; the first task starts on it, confirmed.
    engine_buffer *first = pop_buffer(&engine->free_blocks);
    engine->free_block_count--;
    memcpy(first->data, start->bytes, start->count);
    first->size = start->count;
    engine->blocks.push_back(first);
    engine->blocks_read = 1;
    engine->input_bytes = start->count;
    engine->input_over = start->ended;
    engine->input_failed = start->read_error;
    engine_task *task = engine_new_task(engine, 0);
    task->confirmed = true;
    engine->head = task;
    // A thread that cannot be made means fewer workers, or none at all. The
    // workers come first: they touch nothing of the file, so that when no
    // input thread can follow them the descriptor is still where it was.
    try {
        for (int i = 0; i < workers; i++)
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

namespace {

// About the time a worker takes to decode the pieces that let the reader go
// on, and enough looks to bridge the usual gaps in the input.
constexpr std::chrono::microseconds reader_look_interval{100};
constexpr int reader_looks = 20;

// The reader's next piece when one is there, else null; *ended is set when
// none will ever come, with *outcome. Under the lock.
engine_buffer *next_for_reader(decode_engine *engine, decode_outcome *outcome, bool *ended)
{
    *ended = false;
    for (;;) {
        // The first task alive is the chain's, once the chain has reached it.
        engine_task *task = reader_task(engine);
        if (task == nullptr || !task->confirmed)
            return nullptr;
        if (task->out_first != nullptr) {
            engine_buffer *piece = pop_buffer(&task->out_first);
            if (task->out_first == nullptr)
                task->out_last = nullptr;
            // A task that held all the pieces it may can go on.
            if (task->out_count-- == engine->settings.task_pieces)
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
        bool ended;
        engine_buffer *piece = next_for_reader(engine, outcome, &ended);
        if (piece != nullptr || ended)
            return piece;
        wake_input(engine);
        // Waking a sleeping thread costs the waker tens of microseconds on
        // some machines, and the waker is the inflating worker that the
        // whole run waits on: for a while the reader looks again by itself
        // instead, and only then asks to be woken. Only while a worker is
        // idle, though: with every CPU inflating, each look takes a CPU
        // from a worker, and costs more than the wake-up it saves (many
        // members, 2 CPUs: 167 against 181 ms).
        auto may_go = [engine] { return engine->stopping || reader_may_go(engine); };
        for (int look = 0; look < reader_looks && engine->idle_workers > 0 && !may_go(); look++)
            engine->front_ready.wait_for(hold, reader_look_interval);
        if (may_go())
            continue;
        engine->reader_waiting = true;
        engine->front_ready.wait(hold, may_go);
        engine->reader_waiting = false;
    }
}

engine_buffer *decode_engine_try_take(decode_engine *engine)
{
    lock_hold hold(engine->lock);
    decode_outcome unused;
    bool ended;
    return next_for_reader(engine, &unused, &ended);
}

void decode_engine_give_back(decode_engine *engine, engine_buffer *piece)
{
    lock_hold hold(engine->lock);
    bool none_free = engine->free_pieces == nullptr;
    push_buffer(&engine->free_pieces, piece);
    if (none_free)
        engine->work_ready.notify_one();
}

void decode_engine_close(decode_engine *engine)
{
    stop_threads(engine);
    release_memory(engine);
}
