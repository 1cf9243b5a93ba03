// Fuzz target for the gzip reader: the input picks a sequence of read lengths
// and the file's bytes; every call is checked against the reader's promises,
// and the delivered bytes and the outcome against an independent decoder.
// The same calls go to a reader on one thread and to a reader on decoding
// threads with the same sizes: every count, every byte and every at-end
// answer must be the same.
//
// Input: one byte whose low 3 bits give n - 1, whose bit 3 asks for a pipe,
// whose bits 4-5 give the threaded reader's workers - 1 and bits 6-7 its
// block size; then n operation codes of 3 bytes each, then the file. A code
// is a read of some length, or (first byte 0xFD) a view of the coming bytes
// of which a part is then consumed.
#include "fuzz_support.h"
#include "gzip_reader.h"

#include <algorithm>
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

constexpr unsigned char view_code = 0xFD;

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

// What the script's calls returned, in order: read counts, the counts that
// views let be consumed, and at-end answers.
using call_log = std::vector<long long>;

struct observed {
    std::string delivered;
    // Bytes a view showed and left unconsumed: the next bytes to come. When
    // the view showed fewer than it was asked for, nothing comes after them.
    std::string promised;
    bool promised_all = false;
    bool failed = false;    // a read returned -1
    bool short_seen = false; // a read returned fewer bytes than asked for
    bool at_end = false;
    int last = 1;            // result of the last read of a non-zero length
    call_log log;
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
    if (count > 0) {
        size_t kept = seen->promised.size() < static_cast<size_t>(count) ? seen->promised.size()
                                                                         : static_cast<size_t>(count);
        FUZZ_CHECK(memcmp(buffer, seen->promised.data(), kept) == 0);
        if (seen->promised_all)
            FUZZ_CHECK(static_cast<size_t>(count) <= seen->promised.size());
        seen->promised.erase(0, kept);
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
    seen->log.push_back(count);

    bool at_end = gzip_reader_at_end(reader);
    FUZZ_CHECK(!(at_end_before && !at_end)); // at end stays at end
    FUZZ_CHECK(!(seen->failed && at_end));   // a failure is never an end
    seen->at_end = at_end;
    seen->log.push_back(at_end);
}

// A view of up to 256 KiB (more than the reader's buffer can show), then a
// consume of a share of what was wanted, as the record walk does. A view may
// show more than wanted, and by how much differs between readers; the share
// taken does not.
void checked_view(gzip_reader *reader, const unsigned char *code, observed *seen)
{
    size_t wanted = static_cast<size_t>(code[1]) << 10 | code[2];
    bool at_end_before = gzip_reader_at_end(reader);
    const unsigned char *bytes = nullptr;
    size_t shown = gzip_reader_view(reader, wanted, &bytes);

    FUZZ_CHECK(shown <= gzip_reader_buffer_size);
    if (seen->failed || seen->short_seen || at_end_before)
        FUZZ_CHECK(shown == 0);
    // What was shown before comes again, first.
    size_t again = shown < seen->promised.size() ? shown : seen->promised.size();
    FUZZ_CHECK(again == 0 || memcmp(bytes, seen->promised.data(), again) == 0);
    if (seen->promised_all)
        FUZZ_CHECK(shown <= seen->promised.size());
    size_t most = wanted < gzip_reader_buffer_size ? wanted : gzip_reader_buffer_size;
    seen->promised.assign(reinterpret_cast<const char *>(bytes), shown);
    seen->promised_all = seen->promised_all || shown < most;

    size_t taken = std::min(shown, most * code[2] / 255);
    gzip_reader_consume(reader, taken);
    seen->log.push_back(static_cast<long long>(taken));
    seen->delivered.append(seen->promised, 0, taken);
    seen->promised.erase(0, taken);

    bool at_end = gzip_reader_at_end(reader);
    FUZZ_CHECK(!(at_end_before && !at_end));
    FUZZ_CHECK(!(seen->failed && at_end));
    // The end is not known while shown bytes wait.
    FUZZ_CHECK(!(at_end && !seen->promised.empty()));
    seen->at_end = at_end;
    seen->log.push_back(at_end);
}

// Runs the script of calls on a reader over the file, every promise
// checked, then reads to the end; returns what was seen and, in *closed,
// what the close returned.
observed run_script(const std::string &file, bool as_pipe, const gzip_reader_tuning &tuning,
                    const unsigned char *codes, size_t code_count, int *closed)
{
    gzip_reader *reader = gzip_reader_open_tuned(fuzz_descriptor(file, as_pipe), "rb", &tuning);
    FUZZ_CHECK(reader != nullptr);

    observed seen;
    seen.at_end = gzip_reader_at_end(reader);
    FUZZ_CHECK(!seen.at_end); // nothing has been read yet
    for (int i = 0; i < scripted_reads && seen.last > 0; i++) {
        const unsigned char *code = codes + 3 * (static_cast<size_t>(i) % code_count);
        if (code[0] == view_code)
            checked_view(reader, code, &seen);
        else
            checked_read(reader, read_length(code), &seen);
    }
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
    *closed = gzip_reader_close(reader);
    FUZZ_CHECK(seen.at_end ? *closed == 0 : *closed < 0);
    return seen;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t code_count = (data[0] & 7) + 1;
    bool as_pipe = (data[0] & 8) != 0;
    if (size < 1 + 3 * code_count)
        return 0;
    const unsigned char *codes = data + 1;
    size_t file_at = 1 + 3 * code_count;
    std::string file(reinterpret_cast<const char *>(data) + file_at, size - file_at);

    // Small blocks and windows, so that members are decoded ahead from
    // guessed starts and pieces are joined for views, on inputs of any size.
    static const size_t block_sizes[] = {32, 64, 512, 0};
    gzip_reader_tuning threads;
    threads.workers = 1 + ((data[0] >> 4) & 3);
    threads.block_size = block_sizes[(data[0] >> 6) & 3];
    threads.window_blocks = threads.block_size != 0 ? 4 + (data[0] >> 4 & 3) * 4 : 0;
    threads.spacing = 1;
    // Chunks of a member decoded ahead every few hundred bytes, in two runs
    // of three (from the size, so that the corpus keeps its meaning).
    threads.chunk_size = size % 3 == 0 ? gzip_reader_no_chunks : 100 + size % 500;
    // The reading handed from threads to one thread and back every few
    // hundred bytes of input in two runs of five, and in one of them begun
    // on one thread.
    threads.form_alternate = size % 5 < 2;
    threads.form_stretch = 40 + size % 300;
    threads.judge_first = size % 5 == 1;
    gzip_reader_tuning one_thread = threads;
    one_thread.workers = 0;

    int closed = 0, closed_threaded = 0;
    observed seen = run_script(file, as_pipe, one_thread, codes, code_count, &closed);
    observed threaded = run_script(file, as_pipe, threads, codes, code_count, &closed_threaded);
    FUZZ_CHECK(threaded.log == seen.log);
    FUZZ_CHECK(threaded.delivered == seen.delivered);
    FUZZ_CHECK(threaded.at_end == seen.at_end);
    FUZZ_CHECK(closed_threaded == closed);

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
            // Damage or a cut is never the end of the data, and the bytes
            // before it are exactly those zlib decodes.
            FUZZ_CHECK(!seen.at_end);
            FUZZ_CHECK(seen.delivered == content);
            break;
        case reference_too_large:
            break;
        }
    }
    return 0;
}
