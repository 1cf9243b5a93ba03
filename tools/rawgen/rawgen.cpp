// rawgen: writes a deterministic raw file of records of a given shape, gzip
// in one member or in members of a given size (at a zlib level and
// strategy, with a sync flush every so many bytes if asked), or plain, and
// optionally the keys it expects.
#include "raw_builder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

static void usage()
{
    fprintf(stderr, "usage: rawgen [--records N | --bytes B] [--shape realistic|medium|tiny|random|runs]\n"
                    "              [--seed S] [--member-bytes B [--cut bytes|records]] [--level L]\n"
                    "              [--strategy default|huffman|fixed|rle] [--flush-every B]\n"
                    "              [--plain]\n"
                    "              [--keys FILE] OUTPUT\n");
    exit(2);
}

// True only when every byte was written and the close succeeded too. An existing file at path is
// replaced.
static bool write_file(const char *path, const std::string &bytes)
{
    // Binary mode, so that no platform translates line feed bytes inside the data.
    FILE *f = fopen(path, "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so that the file is closed even after a short write. It
    // also flushes what stdio still buffers, so a full disk may show up only here.
    return fclose(f) == 0 && ok;
}

// Member cuts every member_bytes of data: at that very offset, or at the
// first record end from there on.
static std::vector<size_t> member_cuts(size_t data_size, size_t member_bytes, bool at_records,
                                       const std::vector<size_t> &record_ends)
{
    std::vector<size_t> cuts;
    // A step of 0 would never move the loop below forward. No cuts means one member.
    if (member_bytes == 0)
        return cuts;
    // Kept across rounds: at only grows and record_ends ascends, so ends already passed need no
    // second look.
    size_t next_end = 0;
    // A cut at data_size itself is left out, as it would add an empty member: 200 bytes in steps
    // of 100 give the single cut 100.
    for (size_t at = member_bytes; at < data_size;) {
        if (at_records) {
            while (next_end < record_ends.size() && record_ends[next_end] < at)
                next_end++;
            if (next_end == record_ends.size() || record_ends[next_end] >= data_size)
                break;
            // With ends 40, 130, 210, 300, a step of 100 and 300 bytes, 100 moves on to 130; the
            // next try, 230, finds 300, the end of the data, and stops. The only cut is 130.
            at = record_ends[next_end];
        }
        cuts.push_back(at);
        // Counted from the cut really made, so every member but the last holds at least
        // member_bytes of data.
        at += member_bytes;
    }
    return cuts;
}

int main(int argc, char **argv)
{
    record_plan plan;
    plan.count = 300;
    size_t member_bytes = 0; // 0: one member
    bool cut_at_records = false;
    int level = 9;
    int strategy = Z_DEFAULT_STRATEGY;
    bool plain = false;
    size_t flush_every = 0; // 0: no flushes
    const char *keys_path = nullptr;
    const char *output = nullptr;
    for (int i = 1; i < argc; i++) {
        bool has_value = i + 1 < argc;
        if (!strcmp(argv[i], "--records") && has_value) {
            plan.count = strtoull(argv[++i], nullptr, 10);
        } else if (!strcmp(argv[i], "--bytes") && has_value) {
            plan.bytes = strtoull(argv[++i], nullptr, 10);
            plan.count = SIZE_MAX;
        } else if (!strcmp(argv[i], "--shape") && has_value) {
            const char *shape = argv[++i];
            if (!strcmp(shape, "tiny"))
                plan.shape = record_shape::tiny;
            else if (!strcmp(shape, "medium"))
                plan.shape = record_shape::medium;
            else if (!strcmp(shape, "random"))
                plan.shape = record_shape::random;
            else if (!strcmp(shape, "runs"))
                plan.shape = record_shape::runs;
            else if (strcmp(shape, "realistic") != 0)
                usage();
        } else if (!strcmp(argv[i], "--seed") && has_value) {
            plan.seed = strtoull(argv[++i], nullptr, 10);
        } else if (!strcmp(argv[i], "--member-bytes") && has_value) {
            member_bytes = strtoull(argv[++i], nullptr, 10);
        } else if (!strcmp(argv[i], "--cut") && has_value) {
            const char *cut = argv[++i];
            if (!strcmp(cut, "records"))
                cut_at_records = true;
            else if (strcmp(cut, "bytes") != 0)
                usage();
        } else if (!strcmp(argv[i], "--level") && has_value) {
            level = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--strategy") && has_value) {
            const char *name = argv[++i];
            if (!strcmp(name, "huffman"))
                strategy = Z_HUFFMAN_ONLY;
            else if (!strcmp(name, "fixed"))
                strategy = Z_FIXED;
            else if (!strcmp(name, "rle"))
                strategy = Z_RLE;
            else if (strcmp(name, "default") != 0)
                usage();
        } else if (!strcmp(argv[i], "--flush-every") && has_value) {
            flush_every = strtoull(argv[++i], nullptr, 10);
        } else if (!strcmp(argv[i], "--plain")) {
            plain = true;
        } else if (!strcmp(argv[i], "--keys") && has_value) {
            keys_path = argv[++i];
        } else if (argv[i][0] != '-' && output == nullptr) {
            output = argv[i];
        } else {
            usage();
        }
    }
    if (output == nullptr || (flush_every != 0 && (member_bytes != 0 || plain)))
        usage();

    std::string keys;
    std::vector<size_t> record_ends;
    std::string data = generate_records(plan, keys_path != nullptr ? &keys : nullptr,
                                        cut_at_records ? &record_ends : nullptr);
    std::string file;
    if (plain)
        file = data;
    else if (flush_every != 0)
        file = gzip_member_in_blocks(data, level, strategy, 8, flush_every, Z_SYNC_FLUSH);
    else
        file = gzip_members(data, member_cuts(data.size(), member_bytes, cut_at_records, record_ends),
                            level, strategy);
    if (!write_file(output, file) || (keys_path != nullptr && !write_file(keys_path, keys))) {
        perror("rawgen");
        return 1;
    }
    return 0;
}
