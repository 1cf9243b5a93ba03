// The in-place listing of the records in a view of decoded bytes.
#include "record_view.h"

#include "rawkeys_status.h"

#include <cstdio>
#include <cstdint>
#include <cstring>

// The lines are asked for a stretch at a time, not at every record: on tiny
// records the test alone cost more than the wait it saved.
constexpr size_t fetch_stretch = 512;
constexpr size_t cache_line_size = 64;

int list_records_in_view(const unsigned char *bytes, size_t seen, key_output *output,
                         size_t fetch_distance, size_t *used)
{
    // The output's fill level lives in a local while keys go in: the key
    // bytes stored could alias output->used, which would then be reloaded
    // and stored again for every key.
    size_t filled = output->used;
    size_t at = 0;
    int status = status_ok;
    size_t fetched = 0;   // lines before this offset have been asked for
    size_t fetch_mark = fetch_distance > 0 ? 0 : SIZE_MAX; // where the next stretch is
    while (at < seen) {
        if (bytes[at] != record_marker) {
            if (bytes[at] != 0)
                break;
            at++;
            continue;
        }
        if (seen - at < record_head_size)
            break;
        if (at >= fetch_mark) {
            fetch_mark = at + fetch_stretch;
            size_t wanted = fetch_mark + fetch_distance < seen ? fetch_mark + fetch_distance : seen;
            for (; fetched < wanted; fetched += cache_line_size)
                __builtin_prefetch(bytes + fetched);
        }
        record_layout layout = layout_of(bytes + at);
        if (layout.size > seen - at)
            break;
        const unsigned char *body = bytes + at + layout.size - rawkey_size_bytes - layout.event_size;
        uint32_t rawkey_size = get_le32(body + layout.event_size);
        if (rawkey_size > layout.event_size) {
            fprintf(stderr, RAWKEYS_RAWKEY_TOO_LARGE_FORMAT, rawkey_size, layout.event_size);
            status = status_rawkey_too_large;
            break;
        }
        if (rawkey_size <= short_key_size && key_output_size - filled > short_key_size &&
            static_cast<size_t>(bytes + seen - body) >= short_key_size) {
            memcpy(output->data + filled, body, short_key_size);
            output->data[filled + rawkey_size] = '\n';
            filled += rawkey_size + 1;
        } else {
            output->used = filled;
            key_output_line(output, body, rawkey_size);
            filled = output->used;
        }
        at += layout.size;
    }
    output->used = filled;
    *used = at;
    return status;
}
