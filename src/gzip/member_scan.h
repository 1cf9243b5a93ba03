// Finds where gzip members may begin in compressed input that has not been
// decoded: the guesses from which members are decoded ahead, in parallel.
#pragma once

#include "gzip_framing.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The scan is fed the file's bytes in order, in pieces of any size. A BGZF
// block's header gives its size, so the next block's start is known without
// looking at the bytes between; elsewhere every byte is looked at for the
// start of a header. Guesses closer than gap bytes to the last one reported
// are passed over: they would make more work than they save.
struct member_scan {
    uint64_t fed;         // file offset just past the bytes fed so far
    uint64_t skip_until;  // no guess before this offset (inside a BGZF block)
    bool block_expected;  // a BGZF block's size says a member begins at skip_until
    uint64_t gap;
    bool reported_any;
    uint64_t last_reported;
    // The last bytes fed, whose headers would reach into bytes not fed yet.
    unsigned char held[gzip_candidate_bytes - 1];
    size_t held_size;
};

// A scan of a file from offset `from` on, where the bytes fed begin. A
// member at offset 0 is the one decoding starts with: it is never reported.
void member_scan_start(member_scan *scan, uint64_t gap, uint64_t from);

// Looks at the next size bytes of the file; appends the offsets of the
// guesses found, in increasing order, to *found.
void member_scan_feed(member_scan *scan, const unsigned char *bytes, size_t size,
                      std::vector<uint64_t> *found);

// The file has ended: looks at the bytes held back.
void member_scan_finish(member_scan *scan, std::vector<uint64_t> *found);
