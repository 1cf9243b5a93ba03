// Fuzz target for the record walk over the gzip reader: standard output and
// standard error are captured, and the status, the keys and the messages
// must be exactly those that a model of the walk gives for the same bytes.
//
// The walk runs over a reader on one thread and over one on decoding threads
// with the same sizes: both must give the same status, keys and messages.
//
// Input: a mode byte (bits 2-3 give the threaded reader's workers - 1, bits
// 4-5 its block size, bit 6 asks for damage), a parameter byte, then the
// payload. Mode 0 hands the payload over as the file; mode 1 wraps it in one
// gzip member; mode 2 in up to 64 members of (parameter + 1) * 3 bytes each,
// then one member for the rest; mode 3 in one member cut short by
// parameter % 24 + 1 bytes. With bit 6, modes 1 to 3 then change one byte of
// the file, at parameter / 256 of the way from its first member's header on.
#include "fuzz_support.h"
#include "raw_builder.h"
#include "rawkeys.h"
#include "record_prewalk.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t content_limit = 256u << 20;

struct outcome {
    int status = status_ok;
    std::string out;
    std::string err;
};

uint32_t le32_at(const std::string &bytes, size_t at)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data()) + at;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// What the walk must do on content followed by a clean end, or, when
// fails_after, followed by a failure of the reader. An allocation larger than
// fuzz_allocation_limit gives the "no memory" status. *alternative is set to
// a second status that is as right, or stays -1: when the "no memory" status
// rests on an allocation that may succeed in this build, the read then falls
// short; and when the reader fails after the last byte, it may already know
// that when the walk asks for a body of 0 bytes there.
outcome model_walk(const std::string &content, bool fails_after, int *alternative)
{
    outcome result;
    *alternative = -1;
    size_t at = 0;
    size_t size = content.size();
    auto take = [&](size_t count) {
        if (size - at < count) {
            at = size;
            return false;
        }
        at += count;
        return true;
    };
    for (;;) {
        if (at == size) {
            if (fails_after) {
                result.err = RAWKEYS_UNREADABLE_RECORD_START;
                result.status = status_bad_marker;
            }
            return result;
        }
        unsigned char marker = static_cast<unsigned char>(content[at++]);
        if (marker == 0)
            continue;
        if (marker != '|') {
            char text[128];
            snprintf(text, sizeof text, RAWKEYS_BAD_MARKER_FORMAT, marker);
            result.err = text;
            result.status = status_bad_marker;
            return result;
        }
        size_t fields_at = at;
        if (!take(4)) {
            result.status = status_short_record_length;
            return result;
        }
        if (!take(4)) {
            result.status = status_short_item_count;
            return result;
        }
        if (!take(4)) {
            result.status = status_short_ignored_word;
            return result;
        }
        uint32_t record_length = le32_at(content, fields_at);
        uint32_t item_count = le32_at(content, fields_at + 4);
        uint32_t event_size = record_length - 8u * item_count - 8u;
        uint64_t item_area = 8 * static_cast<uint64_t>(item_count);
        if (item_area > fuzz_allocation_limit) {
            if (!fuzz_allocation_limit_exact())
                *alternative = status_short_items;
            result.status = status_no_item_memory;
            return result;
        }
        if (!take(item_area)) {
            result.status = status_short_items;
            return result;
        }
        if (event_size > fuzz_allocation_limit) {
            if (!fuzz_allocation_limit_exact())
                *alternative = status_short_body;
            result.status = status_no_body_memory;
            return result;
        }
        size_t body_at = at;
        if (!take(event_size)) {
            result.status = status_short_body;
            return result;
        }
        if (!take(4)) {
            if (event_size == 0 && fails_after && body_at == size)
                *alternative = status_short_body;
            result.status = status_short_rawkey_size;
            return result;
        }
        uint32_t rawkey_size = le32_at(content, at - 4);
        if (rawkey_size > event_size) {
            char text[128];
            snprintf(text, sizeof text, RAWKEYS_RAWKEY_TOO_LARGE_FORMAT, rawkey_size, event_size);
            result.err = text;
            result.status = status_rawkey_too_large;
            return result;
        }
        result.out.append(content, body_at, rawkey_size);
        result.out += '\n';
    }
}

// Standard output and standard error go to anonymous files during a walk.
struct captured_streams {
    int out = memfd_create("fuzz-stdout", MFD_CLOEXEC);
    int err = memfd_create("fuzz-stderr", MFD_CLOEXEC);
    int saved_out = dup(1);
    int saved_err = dup(2);
};

std::string take_file(int fd)
{
    std::string bytes;
    off_t size = lseek(fd, 0, SEEK_END);
    FUZZ_CHECK(size >= 0);
    bytes.resize(static_cast<size_t>(size));
    FUZZ_CHECK(pread(fd, &bytes[0], bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
    return bytes;
}

// The sanitizer notes each allocation it refuses on standard error, in lines
// of its own: they are not the tool's output.
std::string without_sanitizer_notes(const std::string &err)
{
    std::string kept;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(at, end - at);
        if (!(line.rfind("==", 0) == 0 &&
              line.find("WARNING: AddressSanitizer failed to allocate") != std::string::npos))
            kept += line;
        at = end;
    }
    return kept;
}

outcome run_walk(const std::string &file, const gzip_reader_tuning &tuning)
{
    static captured_streams streams;
    FUZZ_CHECK(streams.out >= 0 && streams.err >= 0);
    gzip_reader *reader = gzip_reader_open_tuned(fuzz_descriptor(file, false), "rb", &tuning);
    FUZZ_CHECK(reader != nullptr);

    fflush(stdout);
    fflush(stderr);
    FUZZ_CHECK(dup2(streams.out, 1) == 1 && dup2(streams.err, 2) == 2);
    outcome result;
    result.status = list_raw_keys(reader);
    fflush(stdout);
    fflush(stderr);
    FUZZ_CHECK(dup2(streams.saved_out, 1) == 1 && dup2(streams.saved_err, 2) == 2);

    result.out = take_file(streams.out);
    result.err = without_sanitizer_notes(take_file(streams.err));
    gzip_reader_close(reader);
    return result;
}

bool is_damage_status(int status)
{
    return status >= status_bad_marker && status <= status_rawkey_too_large;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int mode = data[0] % 4;
    unsigned parameter = data[1];
    std::string payload(reinterpret_cast<const char *>(data) + 2, size - 2);

    std::string file;
    std::string content;   // what the reader delivers, when known
    bool known = true;
    bool fails_after = false;
    switch (mode) {
    case 0: {
        file = payload;
        bool gzip = file.size() >= 2 && file[0] == '\x1f' && file[1] == '\x8b';
        if (!gzip) {
            content = file;
        } else {
            // Damaged data is read as zlib reads it: the walk goes over what
            // zlib decodes before the damage, then the reader fails.
            reference_result decoded = reference_gunzip(file, &content, content_limit);
            known = decoded != reference_too_large;
            fails_after = decoded == reference_damaged;
        }
        break;
    }
    case 1:
        file = gzip_member(payload);
        content = payload;
        break;
    case 2: {
        std::vector<size_t> cuts;
        // At most 64 members of that size, the rest in one: every member
        // costs a deflate set-up.
        size_t step = (parameter + 1) * 3;
        for (size_t at = step; at < payload.size() && cuts.size() < 64; at += step)
            cuts.push_back(at);
        file = gzip_members(payload, cuts);
        content = payload;
        break;
    }
    default: {
        // The cut falls in the trailer or the deflate data: the reader
        // delivers what the inflater can decode, then fails.
        std::string whole = gzip_member(payload);
        size_t header_size = gzip_header().size();
        size_t cut = parameter % 24 + 1;
        if (whole.size() <= header_size + cut)
            return 0;
        file = whole.substr(0, whole.size() - cut);
        content = inflate_raw_prefix(file.substr(header_size));
        fails_after = true;
        break;
    }
    }
    if ((data[0] & 0x40) != 0 && mode != 0 && file.size() > 10) {
        // Damage inside the compressed data, as far into the file as the
        // parameter says: the walk goes over what zlib decodes before it.
        size_t at = 10 + (file.size() - 10) * parameter / 256;
        file[at] = static_cast<char>(file[at] ^ (0x5A + parameter));
        reference_result decoded = reference_gunzip(file, &content, content_limit);
        known = decoded != reference_too_large;
        fails_after = decoded == reference_damaged;
    }

    static const size_t block_sizes[] = {32, 256, 4096, 0};
    gzip_reader_tuning threads;
    threads.workers = 1 + ((data[0] >> 2) & 3);
    threads.block_size = block_sizes[(data[0] >> 4) & 3];
    threads.window_blocks = threads.block_size != 0 ? 8 : 0;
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
    // Pieces listed ahead on the decoding threads, as the tool has them, in
    // three runs of four.
    threads.lister = size % 4 != 3 ? record_prewalk_piece : nullptr;
    gzip_reader_tuning one_thread = threads;
    one_thread.workers = 0;
    outcome walked = run_walk(file, one_thread);
    outcome threaded = run_walk(file, threads);
    FUZZ_CHECK(threaded.status == walked.status);
    FUZZ_CHECK(threaded.out == walked.out);
    FUZZ_CHECK(threaded.err == walked.err);
    FUZZ_CHECK(walked.status == status_ok || is_damage_status(walked.status));
    if (!known) {
        // Too large to decode twice: the failure at a record start has its
        // message, at least.
        if (walked.status == status_bad_marker && walked.err.rfind("Expected", 0) != 0)
            FUZZ_CHECK(walked.err == RAWKEYS_UNREADABLE_RECORD_START);
        return 0;
    }
    int alternative = -1;
    outcome expected = model_walk(content, fails_after, &alternative);
    FUZZ_CHECK(walked.out == expected.out);
    FUZZ_CHECK(walked.err == expected.err);
    FUZZ_CHECK(walked.status == expected.status || walked.status == alternative);
    return 0;
}
