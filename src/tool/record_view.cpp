// The in-place listing of the records in a view of decoded bytes, by the
// walk and ahead of it.
#include "record_view.h"

#include "rawkeys_status.h"

#include <cstdio>
#include <cstdint>
#include <cstring>

namespace {

// The lines are asked for a stretch at a time, not at every record: on tiny
// records the test alone cost more than the wait it saved.
constexpr size_t fetch_stretch = 512;
constexpr size_t cache_line_size = 64;

// Where the keys go: the walk's output, which a full buffer flushes, or a
// buffer of a pre-walk's, which ends the listing when full.
struct key_sink {
    unsigned char *data;
    size_t room;
    size_t filled;
    key_output *output; // the walk's; null for a pre-walk
    size_t records;     // listed
};

// The listing both share, as list_records_in_view describes it. Ahead, it
// writes nothing to a stream: it stops before a record whose rawkey size is
// larger than its body and before a key that does not fit, and *stop says
// why it stopped.
template <bool ahead>
int list_records(const unsigned char *bytes, size_t seen, key_sink *sink, size_t fetch_distance,
                 size_t *used, view_stop *stop)
{
    // The fill level lives in a local while keys go in: the key bytes stored
    // could alias the sink's, which would then be reloaded and stored again
    // for every key.
    size_t filled = sink->filled;
    size_t at = 0;
    int status = status_ok;
    view_stop why = view_stop_end;
    size_t fetched = 0;   // lines before this offset have been asked for
    size_t fetch_mark = fetch_distance > 0 ? 0 : SIZE_MAX; // where the next stretch is
    while (at < seen) {
        if (bytes[at] != record_marker) {
            if (bytes[at] != 0) {
                why = view_stop_no_record;
                break;
            }
            at++;
            continue;
        }
        if (seen - at < record_head_size) {
            why = view_stop_cut;
            break;
        }
        if (at >= fetch_mark) {
            fetch_mark = at + fetch_stretch;
            size_t wanted = fetch_mark + fetch_distance < seen ? fetch_mark + fetch_distance : seen;
            for (; fetched < wanted; fetched += cache_line_size)
                __builtin_prefetch(bytes + fetched);
        }
        record_layout layout = layout_of(bytes + at);
        if (layout.size > seen - at) {
            why = view_stop_cut;
            break;
        }
        const unsigned char *body = bytes + at + layout.size - rawkey_size_bytes - layout.event_size;
        uint32_t rawkey_size = get_le32(body + layout.event_size);
        if (rawkey_size > layout.event_size) {
            why = view_stop_no_record;
            if (!ahead) {
                fprintf(stderr, RAWKEYS_RAWKEY_TOO_LARGE_FORMAT, rawkey_size, layout.event_size);
                status = status_rawkey_too_large;
            }
            break;
        }
        if (rawkey_size <= short_key_size && sink->room - filled > short_key_size &&
            static_cast<size_t>(bytes + seen - body) >= short_key_size) {
            memcpy(sink->data + filled, body, short_key_size);
            sink->data[filled + rawkey_size] = '\n';
            filled += rawkey_size + 1;
        } else if (ahead) {
            if (sink->room - filled <= rawkey_size) {
                why = view_stop_full;
                break;
            }
            memcpy(sink->data + filled, body, rawkey_size);
            sink->data[filled + rawkey_size] = '\n';
            filled += rawkey_size + 1;
        } else {
            sink->output->used = filled;
            key_output_line(sink->output, body, rawkey_size);
            filled = sink->output->used;
        }
        at += layout.size;
        sink->records++;
    }
    sink->filled = filled;
    *used = at;
    *stop = why;
    return status;
}

} // namespace

int list_records_in_view(const unsigned char *bytes, size_t seen, key_output *output,
                         size_t fetch_distance, size_t *used)
{
    key_sink sink{output->data, key_output_size, output->used, output, 0};
    view_stop stop;
    int status = list_records<false>(bytes, seen, &sink, fetch_distance, used, &stop);
    output->used = sink.filled;
    return status;
}

size_t list_records_ahead(const unsigned char *bytes, size_t seen, unsigned char *keys,
                          size_t room, ahead_listing *listing)
{
    key_sink sink{keys, room, 0, nullptr, 0};
    size_t used;
    list_records<true>(bytes, seen, &sink, 0, &used, &listing->stop);
    listing->keys_size = sink.filled;
    listing->records = sink.records;
    return used;
}
