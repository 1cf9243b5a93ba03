// Guessing member starts in compressed input.
#include "member_scan.h"

#include <cstring>

namespace {

constexpr size_t reach = gzip_candidate_bytes;

// The first of count offsets from bytes on where the magic and the deflate
// method stand (reading no further than end), or null.
const unsigned char *find_start(const unsigned char *bytes, size_t count, const unsigned char *end)
{
    const unsigned char *last = bytes + count;
    while (bytes < last) {
        const void *hit = memchr(bytes, gzip_id1, static_cast<size_t>(last - bytes));
        if (hit == nullptr)
            return nullptr;
        const unsigned char *at = static_cast<const unsigned char *>(hit);
        if (end - at < 3 || (at[1] == gzip_id2 && at[2] == gzip_method_deflate))
            return at;
        bytes = at + 1;
    }
    return nullptr;
}

// Looks at offset at, whose header bytes are bytes[0 .. size); returns the
// next offset to look at.
uint64_t look_at(member_scan *scan, uint64_t at, const unsigned char *bytes, size_t size,
                 std::vector<uint64_t> *found)
{
    scan->block_expected = false;
    uint32_t block_size = 0;
    if (!gzip_member_candidate(bytes, size, &block_size))
        return at + 1; // after a BGZF size that led nowhere, every byte again
    if (at != 0 && (!scan->reported_any || at - scan->last_reported >= scan->gap)) {
        found->push_back(at);
        scan->reported_any = true;
        scan->last_reported = at;
    }
    if (block_size > 0) {
        scan->skip_until = at + block_size;
        scan->block_expected = true;
        return scan->skip_until;
    }
    // A guess before this would be passed over: look from there on.
    uint64_t next = scan->reported_any ? scan->last_reported + scan->gap : at + 1;
    return next > at + 1 ? next : at + 1;
}

// Looks at the offsets from `from` up to `until`, in bytes[0 .. size) that
// begin at offset base; the header bytes of each offset looked at lie within
// them. Returns the next offset to look at.
uint64_t scan_range(member_scan *scan, uint64_t from, uint64_t until, const unsigned char *bytes,
                    uint64_t base, size_t size, std::vector<uint64_t> *found)
{
    uint64_t at = from < scan->skip_until ? scan->skip_until : from;
    while (at < until) {
        size_t index = static_cast<size_t>(at - base);
        if (!scan->block_expected) {
            const unsigned char *hit = find_start(bytes + index, static_cast<size_t>(until - at),
                                                  bytes + size);
            if (hit == nullptr)
                return until;
            index = static_cast<size_t>(hit - bytes);
            at = base + index;
        }
        at = look_at(scan, at, bytes + index, size - index, found);
    }
    return at;
}

// Holds the bytes from offset next on (the end of bytes[0 .. size), which
// begin at offset base), to be looked at when more come.
void hold_rest(member_scan *scan, uint64_t next, const unsigned char *bytes, uint64_t base,
               size_t size)
{
    uint64_t end = base + size;
    scan->held_size = next < end ? static_cast<size_t>(end - next) : 0;
    memmove(scan->held, bytes + (next < end ? next - base : 0), scan->held_size);
}

} // namespace

void member_scan_start(member_scan *scan, uint64_t gap, uint64_t from)
{
    memset(scan, 0, sizeof *scan);
    scan->gap = gap;
    scan->fed = from;
    scan->skip_until = from;
}

void member_scan_feed(member_scan *scan, const unsigned char *bytes, size_t size,
                      std::vector<uint64_t> *found)
{
    if (size == 0)
        return;
    uint64_t base = scan->fed;
    uint64_t next = base - scan->held_size;
    scan->fed = base + size;
    if (scan->held_size > 0) {
        // The held offsets, with their header bytes joined to the new ones.
        unsigned char joined[2 * reach];
        size_t joined_size = scan->held_size + (size < reach ? size : reach);
        memcpy(joined, scan->held, scan->held_size);
        memcpy(joined + scan->held_size, bytes, joined_size - scan->held_size);
        if (joined_size >= reach) {
            uint64_t until = next + joined_size - reach + 1;
            next = scan_range(scan, next, until < base ? until : base, joined, next, joined_size,
                              found);
        }
        if (next < base) {
            // Still too few bytes for a whole header: hold them all.
            hold_rest(scan, next, joined, base - scan->held_size, joined_size);
            return;
        }
    }
    if (size >= reach && next < base + size - reach + 1)
        next = scan_range(scan, next, base + size - reach + 1, bytes, base, size, found);
    hold_rest(scan, next, bytes, base, size);
}

void member_scan_finish(member_scan *scan, std::vector<uint64_t> *found)
{
    uint64_t base = scan->fed - scan->held_size;
    scan_range(scan, base, scan->fed, scan->held, base, scan->held_size, found);
    scan->held_size = 0;
}
