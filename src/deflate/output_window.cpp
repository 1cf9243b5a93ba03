// Two buffers of twice the window: one holds the saved window, the other
// the output since. A save after 32 KiB or more of output only swaps them.
#include "output_window.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t buffer_size = 2 * output_window_size;

unsigned char *recent_buffer(output_window *window)
{
    return window->buffers[1 - window->saved_buffer];
}

} // namespace

bool output_window_open(output_window *window)
{
    window->buffers[0] = static_cast<unsigned char *>(malloc(buffer_size));
    window->buffers[1] = static_cast<unsigned char *>(malloc(buffer_size));
    output_window_clear(window);
    return window->buffers[0] != nullptr && window->buffers[1] != nullptr;
}

void output_window_close(output_window *window)
{
    free(window->buffers[0]);
    free(window->buffers[1]);
    window->buffers[0] = window->buffers[1] = nullptr;
}

void output_window_clear(output_window *window)
{
    window->saved_buffer = 0;
    window->saved_at = 0;
    window->saved_size = 0;
    window->recent_size = 0;
    window->since_saved = 0;
}

void output_window_add(output_window *window, const unsigned char *bytes, size_t size)
{
    if (size == 0)
        return;
    unsigned char *recent = recent_buffer(window);
    window->since_saved += size;
    if (size >= output_window_size) {
        memcpy(recent, bytes + size - output_window_size, output_window_size);
        window->recent_size = output_window_size;
        return;
    }
    if (window->recent_size + size > buffer_size) {
        // Only the last 32 KiB can still be needed.
        size_t keep = output_window_size - size;
        memmove(recent, recent + window->recent_size - keep, keep);
        window->recent_size = keep;
    }
    memcpy(recent + window->recent_size, bytes, size);
    window->recent_size += size;
}

void output_window_save(output_window *window)
{
    unsigned char *recent = recent_buffer(window);
    if (window->since_saved >= output_window_size) {
        window->saved_at = window->recent_size - output_window_size;
        window->saved_size = output_window_size;
    } else {
        // Less than a window since the last save: the older part comes from
        // the saved window, in front of the new bytes.
        size_t since = window->recent_size;
        size_t older = window->saved_size < output_window_size - since
                           ? window->saved_size
                           : output_window_size - since;
        const unsigned char *saved = window->buffers[window->saved_buffer] + window->saved_at;
        memmove(recent + older, recent, since);
        memcpy(recent, saved + window->saved_size - older, older);
        window->saved_at = 0;
        window->saved_size = older + since;
    }
    window->saved_buffer = 1 - window->saved_buffer;
    window->recent_size = 0;
    window->since_saved = 0;
}

const unsigned char *output_window_saved(const output_window *window, size_t *size)
{
    *size = window->saved_size;
    return window->buffers[window->saved_buffer] + window->saved_at;
}

size_t output_window_last(const output_window *window, unsigned char *out)
{
    const unsigned char *recent = window->buffers[1 - window->saved_buffer];
    size_t from_recent = window->recent_size < output_window_size ? window->recent_size
                                                                  : output_window_size;
    size_t from_saved = window->saved_size < output_window_size - from_recent
                            ? window->saved_size
                            : output_window_size - from_recent;
    const unsigned char *saved = window->buffers[window->saved_buffer] + window->saved_at;
    memcpy(out, saved + window->saved_size - from_saved, from_saved);
    memcpy(out + from_saved, recent + window->recent_size - from_recent, from_recent);
    return from_saved + from_recent;
}
