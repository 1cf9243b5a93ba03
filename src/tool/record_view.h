// The record format's fixed fields, and the listing of the records that a
// view of decoded bytes holds whole, in place, without a read: by the walk,
// and ahead of it into a buffer.
#pragma once

#include "key_output.h"

#include <cstddef>
#include <cstdint>

constexpr unsigned char record_marker = 0x7C; // '|'
constexpr size_t record_head_size = 13;       // marker, record_length, item_count, ignored_word
constexpr size_t rawkey_size_bytes = 4;

// Keys of up to this many bytes are copied with a move of this fixed length
// when the view holds that many bytes from the key on and the output has
// room for the move and a line feed after it: on small records the call to
// memcpy that a key of variable length needs was most of its cost. With
// 32 bytes, a mix of keys on both sides of it (records of 150 to 600 bytes)
// cost a mispredicted branch and a call for every fourth key.
constexpr size_t short_key_size = 64;

inline uint32_t get_le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// How far ahead of the record being listed a walk over bytes decoded on
// another core asks for them: a record is listed in a few nanoseconds, a
// line from the other core's cache takes a hundred or more, so a few
// records ahead are not enough (doc/parallel.md, The design in one page).
constexpr size_t far_fetch_distance = 8192;

// Where a record's fields lie once its head is known.
struct record_layout {
    uint32_t event_size;
    uint64_t size; // the whole record, marker to rawkey_size
};

// The layout of the record whose record_head_size bytes of head begin at
// head (marker included). The event size is taken modulo 2^32, as the
// format has it.
inline record_layout layout_of(const unsigned char *head)
{
    uint32_t record_length = get_le32(head + 1);
    uint32_t item_count = get_le32(head + 5);
    record_layout layout;
    layout.event_size = record_length - 8u * item_count - 8u;
    layout.size = record_head_size + 8 * static_cast<uint64_t>(item_count) + layout.event_size +
                  rawkey_size_bytes;
    return layout;
}

// Lists, in place, the zero padding and the whole records at the start of
// the view bytes[0 .. seen): every read of them would be whole, so only the
// rawkey size can fail. Each key goes to output as key_output_line puts it
// there (a full buffer is flushed to standard output); no byte at or past
// bytes + seen is read. Stops at the first byte that does not begin padding
// or a record that the view holds whole, and at a record whose rawkey size
// is larger than its body: that one returns status_rawkey_too_large, with
// its message on standard error; else status_ok. *used tells how far it got.
// With a fetch distance, every cache line of the view up to that many bytes
// past the record being listed has been asked for (prefetched) before the
// record is read: for bytes that are not in this core's cache; 0 asks for
// none, as asking for lines already there costs time.
int list_records_in_view(const unsigned char *bytes, size_t seen, key_output *output,
                         size_t fetch_distance, size_t *used);

// Why a listing of a view stopped.
enum view_stop {
    view_stop_end,       // at the view's end
    view_stop_cut,       // at a record the view does not hold whole
    view_stop_no_record, // at a byte that begins no record, or a rawkey size too large
    view_stop_full,      // at a key the buffer has no room for (ahead only)
};

// What a listing ahead of the walk made.
struct ahead_listing {
    size_t keys_size; // bytes of keys and line feeds
    size_t records;   // whose keys those are
    view_stop stop;
};

// Lists ahead of the walk, on any thread, what list_records_in_view would
// list of the same view, into keys[0 .. room), with nothing written to any
// stream. It stops where that would, but before a record whose rawkey size
// is too large, and before a key and its line feed that the room left
// cannot take. Returns how far it got; *listing says what it made and why
// it stopped there.
size_t list_records_ahead(const unsigned char *bytes, size_t seen, unsigned char *keys,
                          size_t room, ahead_listing *listing);
