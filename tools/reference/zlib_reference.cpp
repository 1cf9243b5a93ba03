// zlib's reading of gzip and deflate data.
#include "zlib_reference.h"

#include <cstdlib>
#include <zlib.h>

namespace {

// Runs the inflater over its input until it stops, appending what it gives
// to *content; stops early once content holds more than limit bytes.
int inflate_until_stop(z_stream *z, std::string *content, size_t limit)
{
    int result = Z_OK;
    unsigned char out[65536];
    // Once the input runs out, inflate can make no progress and returns Z_BUF_ERROR, which ends
    // the loop. The limit is tested between calls, so content may pass it by up to one buffer.
    while (result == Z_OK && content->size() <= limit) {
        z->next_out = out;
        z->avail_out = sizeof out;
        result = inflate(z, Z_NO_FLUSH);
        // Appended before result is looked at, so bytes decoded in the call that meets the damage
        // are kept.
        content->append(reinterpret_cast<char *>(out), sizeof out - z->avail_out);
    }
    return result;
}

} // namespace

std::string inflate_raw_prefix(const std::string &deflated)
{
    std::string content;
    z_stream z{};
    // Negative window bits select raw deflate without header or trailer, with a 32 KB window.
    if (inflateInit2(&z, -15) != Z_OK)
        abort();
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(deflated.data()));
    z.avail_in = static_cast<uInt>(deflated.size());
    inflate_until_stop(&z, &content, SIZE_MAX);
    inflateEnd(&z);
    return content;
}

reference_result reference_gunzip(const std::string &bytes, std::string *content, size_t limit)
{
    content->clear();
    size_t at = 0;
    const unsigned char *data = reinterpret_cast<const unsigned char *>(bytes.data());
    do {
        z_stream z{};
        // Adding 16 makes zlib accept only the gzip wrapper.
        if (inflateInit2(&z, 16 + 15) != Z_OK || inflateValidate(&z, 0) != Z_OK)
            abort();
        z.next_in = const_cast<unsigned char *>(data + at);
        z.avail_in = static_cast<uInt>(bytes.size() - at);
        int result = inflate_until_stop(&z, content, limit);
        // Tested before result, so too large takes precedence over damaged.
        if (content->size() > limit) {
            inflateEnd(&z);
            return reference_too_large;
        }
        // What zlib left unread begins after this member: 40 of 100 bytes left puts at at 60.
        at = bytes.size() - z.avail_in;
        inflateEnd(&z);
        if (result != Z_STREAM_END)
            return reference_damaged;
    } while (bytes.size() - at >= 2 && data[at] == 0x1F && data[at + 1] == 0x8B);
    return reference_well_formed;
}
