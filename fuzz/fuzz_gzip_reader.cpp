// Fuzz target for the gzip reader: the input picks a sequence of read lengths
// and the file's bytes; every call is checked against the reader's promises,
// and the delivered bytes and the outcome against an independent decoder.
//
// Input: one byte whose low 3 bits give n - 1 and whose bit 3 asks for a
// pipe, then n length codes of 3 bytes each, then the file.
#include "fuzz_support.h"
#include "gzip_reader.h"

#include <climits>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace {

constexpr size_t reference_limit = 256u << 20;
constexpr size_t canary_size = 16;
constexpr unsigned char canary = 0xA5;
constexpr int scripted_reads = 256;
constexpr size_t drain_length = 65536;

// Small lengths are common, larger ones reach across refills and members;
// two codes ask for more than a read can ever deliver.
size_t read_length(const unsigned char *code)
{
    if (code[0] == 0xFF)
        return (static_cast<size_t>(1) << 31) + code[1];
    if (code[0] == 0xFE)
        return (static_cast<size_t>(1) << 32) + code[1];
    if ((code[0] & 0x80) == 0)
        return code[0];
    return ((static_cast<size_t>(code[0] & 0x7F) << 16 | code[1] << 8 | code[2]) % 200000);
}

// One region large enough for any request, reserved once; only the pages a
// read writes to ever become memory.
unsigned char *read_region()
{
    static void *region = mmap(nullptr, (static_cast<size_t>(1) << 32) + 65536,
                               PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                               -1, 0);
    FUZZ_CHECK(region != MAP_FAILED);
    return static_cast<unsigned char *>(region);
}

struct observed {
    std::string delivered;
    bool failed = false;    // a read returned -1
    bool short_seen = false; // a read returned fewer bytes than asked for
    bool at_end = false;
    int last = 1;            // result of the last read of a non-zero length
};

void checked_read(gzip_reader *reader, size_t length, observed *seen)
{
    unsigned char *buffer = read_region();
    bool at_end_before = gzip_reader_at_end(reader);
    FUZZ_CHECK(at_end_before == seen->at_end);
    memset(buffer, canary, canary_size);

    int count = gzip_reader_read(reader, buffer, length);

    size_t most = length < static_cast<size_t>(INT_MAX) ? length : static_cast<size_t>(INT_MAX);
    FUZZ_CHECK(count >= -1);
    FUZZ_CHECK(count < 0 || static_cast<size_t>(count) <= most);
    if (seen->failed)
        FUZZ_CHECK(count == -1);
    if (seen->short_seen || at_end_before || length == 0)
        FUZZ_CHECK(count <= 0);
    if (count <= 0) {
        for (size_t i = 0; i < canary_size; i++)
            FUZZ_CHECK(buffer[i] == canary);
    }
    if (count < 0) {
        seen->failed = true;
    } else {
        seen->delivered.append(reinterpret_cast<char *>(buffer), static_cast<size_t>(count));
        if (length > 0 && static_cast<size_t>(count) < length)
            seen->short_seen = true;
    }
    if (length > 0)
        seen->last = count;

    bool at_end = gzip_reader_at_end(reader);
    FUZZ_CHECK(!(at_end_before && !at_end)); // at end stays at end
    FUZZ_CHECK(!(seen->failed && at_end));   // a failure is never an end
    seen->at_end = at_end;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t length_count = (data[0] & 7) + 1;
    bool as_pipe = (data[0] & 8) != 0;
    if (size < 1 + 3 * length_count)
        return 0;
    std::vector<size_t> lengths;
    for (size_t i = 0; i < length_count; i++)
        lengths.push_back(read_length(data + 1 + 3 * i));
    size_t file_at = 1 + 3 * length_count;
    std::string file(reinterpret_cast<const char *>(data) + file_at, size - file_at);

    gzip_reader *reader = gzip_reader_open(fuzz_descriptor(file, as_pipe), "rb");
    FUZZ_CHECK(reader != nullptr);

    observed seen;
    seen.at_end = gzip_reader_at_end(reader);
    FUZZ_CHECK(!seen.at_end); // nothing has been read yet
    for (int i = 0; i < scripted_reads && seen.last > 0; i++)
        checked_read(reader, lengths[static_cast<size_t>(i) % length_count], &seen);
    while (seen.last > 0)
        checked_read(reader, drain_length, &seen);
    // The outcome is final: further reads, of any length, change nothing.
    observed settled = seen;
    checked_read(reader, 0, &seen);
    checked_read(reader, 1, &seen);
    checked_read(reader, drain_length, &seen);
    FUZZ_CHECK(seen.delivered == settled.delivered);
    FUZZ_CHECK(seen.at_end == settled.at_end);

    // Nothing more comes: the data ended cleanly (0) or failed (-1).
    FUZZ_CHECK(seen.at_end == (seen.last == 0));

    bool gzip = file.size() >= 2 && file[0] == '\x1f' && file[1] == '\x8b';
    std::string content;
    if (!gzip) {
        FUZZ_CHECK(seen.at_end);
        FUZZ_CHECK(seen.delivered == file);
    } else {
        switch (reference_gunzip(file, &content, reference_limit)) {
        case reference_well_formed:
            FUZZ_CHECK(seen.at_end);
            FUZZ_CHECK(seen.delivered == content);
            break;
        case reference_damaged:
            // Damage or a cut is never the end of the data.
            FUZZ_CHECK(!seen.at_end);
            break;
        case reference_too_large:
            break;
        }
    }

    int closed = gzip_reader_close(reader);
    FUZZ_CHECK(seen.at_end ? closed == 0 : closed < 0);
    return 0;
}
