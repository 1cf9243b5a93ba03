// The tool's exit statuses and its messages: the walk's, the record view's
// and the entry's.
#pragma once

#include "platform.h"

// Exit statuses of the tool.
enum rawkeys_status {
    status_ok = 0,                   // the data ended after whole records (also: the usage line)
    status_open_failed = 1,          // the file or its reader could not be opened
    status_bad_marker = 2,           // a record does not begin with '|' (or cannot be read there)
    status_short_record_length = 3,  // record_length not read whole
    status_short_item_count = 4,     // item_count not read whole
    status_short_ignored_word = 5,   // the word after item_count not read whole
    status_no_item_memory = 6,       // no memory for the items
    status_short_items = 7,          // the items not read whole
    status_no_body_memory = 8,       // no memory for the event body
    status_short_body = 9,           // the event body not read whole
    status_short_rawkey_size = 10,   // rawkey_size not read whole
    status_rawkey_too_large = 11,    // rawkey_size larger than the event body
    status_write_failed = 12,        // standard output could not be written
};

#define RAWKEYS_USAGE_FORMAT "usage: " PATH_FORMAT " <raw file name>\n"
#define RAWKEYS_OPEN_FAILURE_FORMAT "couldn't open file " PATH_FORMAT ": %s\n"
#define RAWKEYS_BAD_MARKER_FORMAT "Expected '|', got %02X possible corruption\n"
#define RAWKEYS_UNREADABLE_RECORD_START \
    "damaged, truncated or unreadable data where a record must begin\n"
#define RAWKEYS_RAWKEY_TOO_LARGE_FORMAT "rawkey size (%u) is larger than whole event (%u)\n"
#define RAWKEYS_WRITE_ERROR_FORMAT "write error: %s\n"
