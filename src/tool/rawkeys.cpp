// The record walk and the entry of the rawkeys tool.
#include "rawkeys.h"

#include "key_output.h"
#include "record_prewalk.h"
#include "record_view.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

static_assert(sizeof(size_t) >= sizeof(uint64_t),
              "an item area of up to 2^35 bytes must reach the reader unnarrowed");

namespace {

// The keys on their way to standard output; one per process, as standard
// output is, and too large for the stack.
key_output output;

// Writes a line of the tool's own to standard output, noting a failed write
// at once: some runtimes drop the bytes and leave the final flush nothing to
// fail on.
void print_line(const char *format, ...)
{
    errno = 0;
    va_list args;
    va_start(args, format);
    int result = vprintf(format, args);
    va_end(args);
    if (result < 0 || ferror(stdout))
        key_output_note_failure(&output);
}

constexpr size_t error_text_size = 256;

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

// One record after its marker: its fields, its items (read and dropped) and
// its body, whose first rawkey_size bytes are written as one line.
int list_record(gzip_reader *reader, key_output *output)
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
        key_output_line(output, body, rawkey_size);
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
        print_line(RAWKEYS_USAGE_FORMAT, name);
        return status_ok;
    }
    const path_char *path = argv[1];
    int descriptor = -1;
    int error_number = platform_open_read(path, &descriptor);
    if (error_number != 0 || descriptor < 0)
        return report_open_failure(path, error_number);

    gzip_reader *reader = gzip_reader_open_listed(descriptor, "rb", record_prewalk_piece);
    if (reader == nullptr)
        return report_open_failure(path, errno);

    // The reader is closed whatever the walk found: closing stops and waits
    // for its threads, which must not outlive it. Its result tells nothing
    // the status does not.
    int status = list_raw_keys(reader);
    gzip_reader_close(reader);
    return status;
}

// Output that could not be written must not pass as success: flush now and
// look at the stream's error state, while the status can still change. The
// reason is the first failed write's: some runtimes drop what they failed to
// write, and the final flush then fails without an error number.
int check_output(int status)
{
    errno = 0;
    if (fflush(stdout) != 0)
        key_output_note_failure(&output);
    if (!ferror(stdout))
        return status;
    key_output_note_failure(&output);
    char text[error_text_size];
    platform_error_text(output.write_error, text, sizeof text);
    fprintf(stderr, RAWKEYS_WRITE_ERROR_FORMAT, text);
    return status == status_ok ? status_write_failed : status;
}

int walk_records(gzip_reader *reader, key_output *output)
{
    for (;;) {
        if (gzip_reader_at_end(reader))
            return status_ok;
        // Records a decoding thread listed ahead, from exactly here.
        const unsigned char *listing;
        size_t listing_size;
        if (gzip_reader_listed(reader, &listing, &listing_size) > 0) {
            key_output_lines(output, listing, listing_size);
            gzip_reader_pass_listed(reader);
            continue;
        }
        // The reading may move between threads and the caller's thread.
        size_t fetch_distance = gzip_reader_decodes_elsewhere(reader) ? far_fetch_distance : 0;
        const unsigned char *bytes;
        size_t seen = gzip_reader_view(reader, record_head_size, &bytes);
        size_t used;
        int status = list_records_in_view(bytes, seen, output, fetch_distance, &used);
        gzip_reader_consume(reader, used);
        if (status != status_ok)
            return status;
        if (used > 0)
            continue;
        // The view begins with a record it does not hold whole: widen it when
        // the record fits the reader's buffer, and list it in the next round.
        if (seen >= record_head_size && bytes[0] == record_marker) {
            uint64_t size = layout_of(bytes).size;
            if (size <= gzip_reader_buffer_size && gzip_reader_view(reader, size, &bytes) >= size)
                continue;
        }

        // Left to the reads: a record larger than the reader's buffer, the
        // end of the data, damage, or a byte that begins no record. Never a
        // zero byte: the byte read is the view's first, and the listing of
        // the view has taken every zero byte at its start.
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
        if (marker != record_marker) {
            fprintf(stderr, RAWKEYS_BAD_MARKER_FORMAT, static_cast<unsigned>(marker));
            return status_bad_marker;
        }
        status = list_record(reader, output);
        if (status != status_ok)
            return status;
    }
}

} // namespace

int list_raw_keys(gzip_reader *reader)
{
    int status = walk_records(reader, &output);
    key_output_flush(&output);
    return status;
}

int report_open_failure(const path_char *path, int error_number)
{
    char text[error_text_size];
    platform_error_text(error_number, text, sizeof text);
    print_line(RAWKEYS_OPEN_FAILURE_FORMAT, path, text);
    return status_open_failed;
}

int rawkeys_main(int argc, path_char **argv)
{
    return check_output(open_and_list(argc, argv));
}
