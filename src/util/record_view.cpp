// The in-place listing of the records in a view of decoded bytes.
#include "record_view.h"

#include "rawkeys.h"

#include <cstdio>
#include <cstring>

int list_records_in_view(const unsigned char *bytes, size_t seen, key_output *output,
                         size_t *used)
{
    // The output's fill level lives in a local while keys go in: the key
    // bytes stored could alias output->used, which would then be reloaded
    // and stored again for every key.
    size_t filled = output->used;
    size_t at = 0;
    int status = status_ok;
    while (at < seen) {
        if (bytes[at] != record_marker) {
            if (bytes[at] != 0)
                break;
            at++;
            continue;
        }
        if (seen - at < record_head_size)
            break;
        // Bytes decoded on another core are far away: ask for those a few
        // records on while this one is listed (a hint; past the view it is
        // never read).
        __builtin_prefetch(bytes + at + 1024);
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
