// One buffer that holds the member's latest output in a row, the saved
// window in front of what came after it, so that a save only marks where
// the window ends. Where the output since the save outgrows the buffer, the
// saved window moves to a buffer of its own, once.
#include "output_window.h"

#include <cstdlib>
#include <cstring>

namespace {

// Room for many small blocks between two moves to the front.
constexpr size_t main_size = 8 * output_window_size;

size_t smaller(size_t a, size_t b)
{
    return a < b ? a : b;
}

// Keeps only the last `keep` bytes of the main buffer, moved to its front.
void keep_last(output_window *window, size_t keep)
{
    memmove(window->main, window->main + window->end - keep, keep);
    window->end = keep;
}

// The saved window goes to a buffer of its own: the main buffer no longer
// needs to hold it in front of what came after.
void detach_saved(output_window *window)
{
    if (!window->saved_in_main)
        return;
    memcpy(window->detached, window->main + window->saved_start, window->saved_size);
    window->saved_in_main = false;
}

} // namespace

bool output_window_open(output_window *window)
{
    window->main = static_cast<unsigned char *>(malloc(main_size));
    window->detached = static_cast<unsigned char *>(malloc(output_window_size));
    output_window_clear(window);
    return window->main != nullptr && window->detached != nullptr;
}

void output_window_close(output_window *window)
{
    free(window->main);
    free(window->detached);
    window->main = window->detached = nullptr;
}

void output_window_clear(output_window *window)
{
    window->end = 0;
    window->saved_in_main = true;
    window->saved_start = 0;
    window->saved_size = 0;
}

void output_window_add(output_window *window, const unsigned char *bytes, size_t size)
{
    if (size == 0)
        return;
    if (size >= output_window_size) {
        detach_saved(window);
        memcpy(window->main, bytes + size - output_window_size, output_window_size);
        window->end = output_window_size;
        return;
    }
    if (window->end + size > main_size) {
        // What the window must still hold: the saved window and all after
        // it when they fit, else the last 32 KiB.
        size_t from_saved = window->end - window->saved_start;
        if (window->saved_in_main && from_saved + size <= main_size) {
            keep_last(window, from_saved);
            window->saved_start = 0;
        } else {
            detach_saved(window);
            keep_last(window, smaller(window->end, output_window_size));
        }
    }
    memcpy(window->main + window->end, bytes, size);
    window->end += size;
}

void output_window_save(output_window *window)
{
    // The last 32 KiB, or all there is, stand at the end of the main buffer.
    window->saved_size = smaller(window->end, output_window_size);
    window->saved_start = window->end - window->saved_size;
    window->saved_in_main = true;
}

const unsigned char *output_window_saved(const output_window *window, size_t *size)
{
    *size = window->saved_size;
    return window->saved_in_main ? window->main + window->saved_start : window->detached;
}

size_t output_window_last(const output_window *window, unsigned char *out)
{
    size_t count = smaller(window->end, output_window_size);
    memcpy(out, window->main + window->end - count, count);
    return count;
}
