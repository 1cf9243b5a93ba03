// The last 32 KiB of a member's output, kept for decoders that start part
// of the way through its deflate data: a match may reach that far back.
// The window can be saved at a point (a checkpoint) and is then kept as it
// was there, while the output after it is added on, until the next save.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t output_window_size = 32768;

struct output_window {
    unsigned char *main;     // the latest output, in a row: the last 32 KiB at least
    size_t end;              // bytes in main
    unsigned char *detached; // the saved window, once main no longer holds it
    bool saved_in_main;      // the saved window is main[saved_start ..]
    size_t saved_start;
    size_t saved_size;       // the output before the save, at most 32 KiB
};

// Takes the window's memory; false when it cannot be had.
bool output_window_open(output_window *window);

void output_window_close(output_window *window);

// Empties the window: a member begins.
void output_window_clear(output_window *window);

// Adds the next size bytes of output.
void output_window_add(output_window *window, const unsigned char *bytes, size_t size);

// Saves the window as it stands: the last min(32 KiB, output so far) bytes.
// Costs no copy.
void output_window_save(output_window *window);

// Copies into out the last min(32 KiB, output so far) bytes; returns the count.
size_t output_window_last(const output_window *window, unsigned char *out);

// The saved window: *size bytes from the returned address.
const unsigned char *output_window_saved(const output_window *window, size_t *size);
