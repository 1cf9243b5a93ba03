// The record walk and the entry of the rawkeys tool.
#include "rawkeys.h"

#include "key_output.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(size_t) >= sizeof(uint64_t),
              "an item area of up to 2^35 bytes must reach the reader unnarrowed");

namespace {

constexpr unsigned char record_marker = 0x7C; // '|'
constexpr size_t record_head_size = 13;       // marker, record_length, item_count, ignored_word
constexpr size_t rawkey_size_bytes = 4;
constexpr size_t error_text_size = 256;

uint32_t get_le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A read is whole only when it returned exactly the length asked for. The
// count is compared at full width: a request of 2^31 bytes or more never
// matches, as the reader never returns more than INT_MAX.
bool read_whole(gzip_reader *reader, void *buffer, uint64_t length)
{
    int count = gzip_reader_read(reader, buffer, length);
    return count >= 0 && static_cast<uint64_t>(count) == length;
}

bool read_word(gzip_reader *reader, uint32_t *word)
{
    unsigned char bytes[4];
    if (!read_whole(reader, bytes, sizeof bytes))
        return false;
    *word = get_le32(bytes);
    return true;
}

// The text for error_number, or "unknown error" when there is none.
void error_text(int error_number, char (&text)[error_text_size])
{
    if (platform_error_text(error_number, text, sizeof text) != 0) {
        strncpy(text, "unknown error", sizeof text - 1);
        text[sizeof text - 1] = '\0';
    }
}

// One record after its marker: its fields, its items (read and dropped) and
// its body, whose first rawkey_size bytes are written as one line.
int list_record(gzip_reader *reader)
{
    uint32_t record_length, item_count, ignored_word;
    if (!read_word(reader, &record_length))
        return status_short_record_length;
    if (!read_word(reader, &item_count))
        return status_short_item_count;
    if (!read_word(reader, &ignored_word))
        return status_short_ignored_word;
    // Modulo 2^32 by design: nothing judges whether the size is plausible.
    uint32_t event_size = record_length - 8u * item_count - 8u;

    if (item_count != 0) {
        uint64_t item_area = 8 * static_cast<uint64_t>(item_count);
        void *items = malloc(item_area);
        if (items == nullptr)
            return status_no_item_memory;
        bool whole = read_whole(reader, items, item_area);
        free(items);
        if (!whole)
            return status_short_items;
    }

    // malloc(0) may give null; a body of 0 bytes must not count as no memory.
    unsigned char *body = static_cast<unsigned char *>(malloc(event_size != 0 ? event_size : 1));
    if (body == nullptr)
        return status_no_body_memory;
    int status = status_ok;
    uint32_t rawkey_size = 0;
    if (!read_whole(reader, body, event_size)) {
        status = status_short_body;
    } else if (!read_word(reader, &rawkey_size)) {
        status = status_short_rawkey_size;
    } else if (rawkey_size > event_size) {
        fprintf(stderr, RAWKEYS_RAWKEY_TOO_LARGE_FORMAT, rawkey_size, event_size);
        status = status_rawkey_too_large;
    } else {
        // A failed write does not stop the walk; the entry checks the
        // stream's error state once before it returns.
        key_output_line(body, rawkey_size);
    }
    free(body);
    return status;
}

int open_and_list(int argc, path_char **argv)
{
    if (argc != 2) {
        // argv[0] can be missing when the tool is started with an empty list.
        static path_char fallback_name[] = {'r', 'a', 'w', 'k', 'e', 'y', 's', 0};
        const path_char *name = argc > 0 && argv[0] != nullptr ? argv[0] : fallback_name;
        printf(RAWKEYS_USAGE_FORMAT, name);
        return status_ok;
    }
    const path_char *path = argv[1];
    int descriptor = -1;
    int error_number = platform_open_read(path, &descriptor);
    if (error_number != 0 || descriptor < 0)
        return report_open_failure(path, error_number);

    gzip_reader *reader = gzip_reader_open(descriptor, "rb");
    if (reader == nullptr)
        return report_open_failure(path, errno);

    int status = list_raw_keys(reader);
    if (status != status_ok)
        return status;
    gzip_reader_close(reader);
    return status_ok;
}

// Output that could not be written must not pass as success: flush now and
// look at the stream's error state, while the status can still change.
int check_output(int status)
{
    errno = 0;
    bool flushed = fflush(stdout) == 0;
    if (flushed && !ferror(stdout))
        return status;
    char text[error_text_size];
    error_text(errno, text);
    fprintf(stderr, RAWKEYS_WRITE_ERROR_FORMAT, text);
    return status == status_ok ? status_write_failed : status;
}

// Lists the record that starts the view in place, when the reader's buffer
// holds all of it: every read of it would then be whole, so only the rawkey
// size can fail. Returns false, taking nothing, when the record is not all
// there; the reads of list_record then decide its fate.
bool list_record_in_view(gzip_reader *reader, const unsigned char *head, size_t seen,
                         int *status)
{
    if (seen < record_head_size)
        return false;
    uint32_t record_length = get_le32(head + 1);
    uint32_t item_count = get_le32(head + 5);
    uint32_t event_size = record_length - 8u * item_count - 8u;
    uint64_t size = record_head_size + 8 * static_cast<uint64_t>(item_count) + event_size +
                    rawkey_size_bytes;
    if (size > gzip_reader_buffer_size)
        return false;
    const unsigned char *record;
    if (gzip_reader_view(reader, size, &record) < size)
        return false;
    const unsigned char *body = record + size - rawkey_size_bytes - event_size;
    uint32_t rawkey_size = get_le32(body + event_size);
    if (rawkey_size > event_size) {
        fprintf(stderr, RAWKEYS_RAWKEY_TOO_LARGE_FORMAT, rawkey_size, event_size);
        *status = status_rawkey_too_large;
        return true;
    }
    key_output_line(body, rawkey_size);
    gzip_reader_consume(reader, size);
    *status = status_ok;
    return true;
}

int walk_records(gzip_reader *reader)
{
    for (;;) {
        if (gzip_reader_at_end(reader))
            return status_ok;
        const unsigned char *bytes;
        size_t seen = gzip_reader_view(reader, record_head_size, &bytes);
        // Zero bytes between records are padding: take all in view at once.
        size_t zeros = 0;
        while (zeros < seen && bytes[zeros] == 0)
            zeros++;
        if (zeros > 0) {
            gzip_reader_consume(reader, zeros);
            continue;
        }
        int status;
        if (seen > 0 && bytes[0] == record_marker &&
            list_record_in_view(reader, bytes, seen, &status)) {
            if (status != status_ok)
                return status;
            continue;
        }

        unsigned char marker;
        int count = gzip_reader_read(reader, &marker, 1);
        if (count == 0)
            return status_ok;
        if (count < 0) {
            // The end-of-data test can stay false while every read fails, so
            // going back to it would never end.
            fputs(RAWKEYS_UNREADABLE_RECORD_START, stderr);
            return status_bad_marker;
        }
        if (marker == 0)
            continue;
        if (marker != record_marker) {
            fprintf(stderr, RAWKEYS_BAD_MARKER_FORMAT, static_cast<unsigned>(marker));
            return status_bad_marker;
        }
        status = list_record(reader);
        if (status != status_ok)
            return status;
    }
}

} // namespace

int list_raw_keys(gzip_reader *reader)
{
    int status = walk_records(reader);
    key_output_flush();
    return status;
}

int report_open_failure(const path_char *path, int error_number)
{
    char text[error_text_size];
    error_text(error_number, text);
    printf(RAWKEYS_OPEN_FAILURE_FORMAT, path, text);
    return status_open_failed;
}

int rawkeys_main(int argc, path_char **argv)
{
    return check_output(open_and_list(argc, argv));
}
