// Finding where a piece's records begin, and listing them ahead.
#include "record_prewalk.h"

#include "record_view.h"

#include <cstring>

namespace {

// Markers tried before a piece is left to the walk: bodies may hold marker
// bytes, and each false start costs a listing that fails.
constexpr int most_tries = 64;

// Whether a listing began at a record start as far as the piece shows: a
// false start soon meets a byte that begins no record. Two records chained
// are taken even so, as damage may follow a true start.
bool chains_on(const ahead_listing &listing)
{
    return listing.records >= 2 || (listing.records == 1 && listing.stop != view_stop_no_record);
}

} // namespace

bool record_prewalk_piece(const unsigned char *bytes, size_t size, unsigned char *keys,
                          size_t room, piece_listing *result)
{
    size_t from = 0;
    for (int tries = 0; tries < most_tries && from < size; tries++) {
        const void *marker = memchr(bytes + from, record_marker, size - from);
        if (marker == nullptr)
            return false;
        size_t begin = static_cast<size_t>(static_cast<const unsigned char *>(marker) - bytes);
        ahead_listing listing;
        size_t used = list_records_ahead(bytes + begin, size - begin, keys, room, &listing);
        if (chains_on(listing)) {
            *result = piece_listing{begin, begin + used, listing.keys_size};
            return true;
        }
        from = begin + 1;
    }
    return false;
}
