// Record and gzip member builders shared by the tests and rawgen.
#include "raw_builder.h"

#include <algorithm>
#include <random>

#include <stdexcept>
#include <zlib.h>

// Builds test input in memory, from single fields up to whole compressed files. Record bytes start
// in raw_record_fields, which raw_record calls with a matching length and generate_records calls
// through it, drawing keys, bodies and padding from one seeded generator. Compressed bytes come
// from deflate_with or are written bit by bit for blocks of a chosen form, and the gzip and BGZF
// functions wrap a deflate stream in a header and a trailer. Multi-byte numbers are stored low
// byte first. The same arguments are meant to give the same records, so the order of random draws
// matters.
std::string le32(uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; i++)
        bytes[i] = static_cast<char>(value >> (8 * i) & 0xFF);
    return bytes;
}

// Writes the fields as given and checks none against another, so a caller can build a record whose
// length, item count or key size disagrees with its contents.
std::string raw_record_fields(uint32_t record_length, uint32_t item_count, uint32_t ignored_word,
                              const std::string &items, const std::string &body,
                              uint32_t rawkey_size)
{
    return "|" + le32(record_length) + le32(item_count) + le32(ignored_word) + items + body +
           le32(rawkey_size);
}

std::string raw_record(const std::string &body, uint32_t rawkey_size, uint32_t item_count,
                       uint32_t item_seed)
{
    std::string items(8 * static_cast<size_t>(item_count), '\0');
    for (size_t i = 0; i < items.size(); i++)
        items[i] = static_cast<char>((item_seed + i * 131) & 0xFF);
    // The length counts what follows the item count: the ignored word (4), the items, the body and
    // the key size (4). With 2 items and a body of 20 bytes it is 16 + 20 + 8 = 44, and the whole
    // record takes 1 + 4 + 4 + 44 = 53 bytes.
    uint32_t record_length = static_cast<uint32_t>(8 * item_count + body.size() + 8);
    return raw_record_fields(record_length, item_count, 0xA5A5A5A5u, items, body, rawkey_size);
}

namespace {

// Deflates all the data in one call. The window bits of -15 give a raw stream with no zlib header
// or checksum, as gzip members need. A dictionary must be set before the first deflate call, and
// the reader needs the same bytes as history.
std::string deflate_with(const std::string &data, int level, int flush,
                         const std::string &dictionary = "", int strategy = Z_DEFAULT_STRATEGY)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    if (!dictionary.empty() &&
        deflateSetDictionary(&z, reinterpret_cast<const Bytef *>(dictionary.data()),
                             static_cast<uInt>(dictionary.size())) != Z_OK)
        throw std::runtime_error("deflateSetDictionary failed");
    // The bound covers a finished stream; the 16 bytes more leave room for the empty stored block
    // that a sync flush adds.
    std::string out(deflateBound(&z, data.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    int status = deflate(&z, flush);
    // Only Z_FINISH ends the stream; a completed flush reports Z_OK instead.
    if (status != (flush == Z_FINISH ? Z_STREAM_END : Z_OK))
        throw std::runtime_error("deflate failed");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

} // namespace

// Packs the low bit of value first, into the lowest free bit of the last byte, as deflate stores
// plain numbers. From empty, put(1, 1) and then put(2, 2) leave the bits 1, 0, 1, a byte of 5.
void deflate_bit_writer::put(unsigned value, unsigned count)
{
    for (unsigned i = 0; i < count; i++, bits++) {
        if (bits % 8 == 0)
            bytes += '\0';
        bytes.back() = static_cast<char>(bytes.back() | ((value >> i) & 1u) << (bits % 8));
    }
}

// Huffman codes go in from their highest bit, the reverse of put: the code 10 of length 2 is
// written as 1, then 0.
void deflate_bit_writer::put_code(unsigned code, unsigned length)
{
    for (unsigned i = length; i-- > 0;)
        put((code >> i) & 1u, 1);
}

std::string random_bytes(size_t size, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::string out(size, '\0');
    for (char &c : out)
        c = static_cast<char>(random());
    return out;
}

std::string deflate_raw(const std::string &data, int level, int strategy)
{
    return deflate_with(data, level, Z_FINISH, "", strategy);
}

// The result has no final block and ends on a byte boundary, so more deflate blocks can be
// appended to it directly.
std::string deflate_raw_flushed(const std::string &data, int level)
{
    return deflate_with(data, level, Z_SYNC_FLUSH);
}

std::string deflate_raw_with_dictionary(const std::string &data, const std::string &dictionary)
{
    return deflate_with(data, 6, Z_FINISH, dictionary);
}

// A non-final stored block, which must start on a byte boundary. The length has 16 bits, so count
// may be at most 65535; its complement follows. A count of 300 gives 2C 01 D3 FE.
std::string deflate_stored_block(size_t count, char filler)
{
    std::string block{0, static_cast<char>(count & 0xFF), static_cast<char>(count >> 8),
                      static_cast<char>(~count & 0xFF), static_cast<char>((~count >> 8) & 0xFF)};
    return block + std::string(count, filler);
}

// Writes one final dynamic block of literals only. The letters must be distinct and include every
// byte of message. Fifteen of them and the end of the block make 16 codes of 4 bits, a complete
// code.
std::string deflate_letters_block(const std::string &letters, const std::string &message)
{
    deflate_bit_writer out;
    out.put(1, 1); // final
    out.put(2, 2); // dynamic
    out.put(0, 5); // 257 literal/length codes
    out.put(1, 5); // 2 distance codes
    // The count is stored less 4. Length symbol 15, the last in deflate's order, is left out
    // because no code here has that length.
    out.put(18 - 4, 4);
    // Code length codes for the lengths 0, 1, 4 and runs of zeros (18), all
    // of 2 bits: 00, 01, 10, 11 in that order.
    const unsigned order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (unsigned symbol : order)
        out.put(symbol == 0 || symbol == 1 || symbol == 4 || symbol == 18 ? 2 : 0, 3);
    // The 257 literal/length entries and the 2 distance entries form one list, as deflate sends
    // them. The two distance codes of 1 bit make a complete set, though the block has no matches.
    std::vector<unsigned> lengths(259, 0);
    for (char letter : letters)
        lengths[static_cast<unsigned char>(letter)] = 4;
    lengths[256] = 4;
    lengths[257] = lengths[258] = 1;
    for (size_t i = 0; i < lengths.size();) {
        size_t run = 0;
        while (i + run < 257 && lengths[i + run] == 0 && run < 138)
            run++;
        // Symbol 18 stands for 11 to 138 zeros, with the run less 11 in 7 bits. A gap of 144 zeros
        // becomes one run of 138, stored as 127, and then six single zeros.
        if (run >= 11) {
            out.put_code(3, 2);
            out.put(static_cast<unsigned>(run - 11), 7);
            i += run;
            continue;
        }
        out.put_code(lengths[i] == 0 ? 0 : lengths[i] == 1 ? 1 : 2, 2);
        i++;
    }
    // Canonical codes: the letters in order, then the end of the block.
    std::string coded = letters;
    std::sort(coded.begin(), coded.end());
    for (char letter : message)
        out.put_code(static_cast<unsigned>(coded.find(letter)), 4);
    out.put_code(static_cast<unsigned>(coded.size()), 4);
    return out.bytes;
}

// The optional fields follow the final flags, not the options: a bit set through extra_flags
// writes its field even when that is empty. Their order is fixed by the gzip format.
std::string gzip_header(const gzip_header_options &options)
{
    int flags = options.extra_flags;
    if (!options.extra.empty() || options.force_extra)
        flags |= 0x04;
    if (!options.name.empty())
        flags |= 0x08;
    if (!options.comment.empty())
        flags |= 0x10;
    if (options.header_crc)
        flags |= 0x02;
    std::string header = {'\x1f', '\x8b', static_cast<char>(options.method),
                          static_cast<char>(flags)};
    // The explicit size keeps the zero byte, at which a plain literal would end.
    header += std::string("\x01\x02\x03\x04\x00\x03", 6); // MTIME, XFL, OS
    if (flags & 0x04) {
        header += static_cast<char>(options.extra.size() & 0xFF);
        header += static_cast<char>(options.extra.size() >> 8 & 0xFF);
        header += options.extra;
    }
    if (flags & 0x08)
        header += options.name + '\0';
    if (flags & 0x10)
        header += options.comment + '\0';
    if (flags & 0x02)
        header += "\x12\x34";
    return header;
}

// The trailer holds the CRC and the size of the uncompressed data, in that order.
std::string gzip_member(const std::string &data, const gzip_header_options &options, int level,
                        int strategy)
{
    uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(data.data()),
                      static_cast<uInt>(data.size()));
    return gzip_header(options) + deflate_raw(data, level, strategy) + le32(static_cast<uint32_t>(crc)) +
           le32(static_cast<uint32_t>(data.size()));
}

// The cuts are ascending offsets into data, and n cuts give n + 1 members. Equal cuts give an
// empty member: 10 bytes cut at {3, 3} become members of 3, 0 and 7 bytes.
std::string gzip_members(const std::string &data, const std::vector<size_t> &cuts, int level,
                         int strategy)
{
    std::string out;
    size_t start = 0;
    for (size_t cut : cuts) {
        out += gzip_member(data.substr(start, cut - start), {}, level, strategy);
        start = cut;
    }
    out += gzip_member(data.substr(start), {}, level, strategy);
    return out;
}

std::string gzip_member_in_blocks(const std::string &data, int level, int strategy, int mem_level,
                                  size_t every, int flush)
{
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, mem_level, strategy);
    std::string out(deflateBound(&z, data.size()) + 16 * (data.size() / (every + 1) + 1), '\0');
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    for (size_t at = 0; at < data.size() || at == 0;) {
        size_t end = every == 0 ? data.size() : std::min(data.size(), at + every);
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data() + at));
        z.avail_in = static_cast<uInt>(end - at);
        deflate(&z, end == data.size() ? Z_FINISH : flush);
        at = end;
        if (end == data.size())
            break;
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size()));
    return gzip_header() + out + le32(static_cast<uint32_t>(crc)) +
           le32(static_cast<uint32_t>(data.size()));
}

// Deflates first, because the header must announce the whole block's size less 1. Two deflated
// bytes give 10 + 2 + 6 + 2 + 8 = 28, announced as 27. A size_change other than 0 alters only the
// announced number, which has 16 bits.
std::string bgzf_block(const std::string &data, int level, int size_change)
{
    std::string deflated = deflate_raw(data, level);
    size_t size = 10 + 2 + 6 + deflated.size() + 8;
    uint32_t announced = static_cast<uint32_t>(static_cast<int>(size) - 1 + size_change);
    gzip_header_options options;
    options.extra = std::string("BC\x02\x00", 4);
    options.extra += static_cast<char>(announced & 0xFF);
    options.extra += static_cast<char>(announced >> 8 & 0xFF);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(data.data()),
                      static_cast<uInt>(data.size()));
    return gzip_header(options) + deflated + le32(static_cast<uint32_t>(crc)) +
           le32(static_cast<uint32_t>(data.size()));
}

// The fixed empty block that marks the end of a BGZF file. Its time and system bytes differ from
// those gzip_header writes, so bgzf_block("") is no substitute.
std::string bgzf_end_block()
{
    return std::string("\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x06\x00\x42\x43\x02\x00"
                       "\x1b\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                       28);
}

// block_bytes must not be 0, or the loop would not advance. Empty data gives no data blocks, just
// the end block if asked for.
std::string bgzf_file(const std::string &data, size_t block_bytes, bool with_end, int level)
{
    std::string out;
    for (size_t at = 0; at < data.size(); at += block_bytes)
        out += bgzf_block(data.substr(at, block_bytes), level);
    if (with_end)
        out += bgzf_end_block();
    return out;
}

namespace {

// splitmix64: small, fast and the same everywhere.
struct random_source {
    uint64_t state;
    // Each call moves the state on, so adding, dropping or reordering a draw changes what later
    // draws return for the same seed.
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Both ends are included, and high must not be less than low.
    size_t between(size_t low, size_t high) { return low + next() % (high - low + 1); }
};

const char *const words[] = {"request", "served", "user", "session", "timeout", "GET",
                             "POST", "/api/v2/items", "status=200", "status=404", "latency_ms",
                             "cache", "miss", "hit", "worker", "queue", "retry", "upstream",
                             "connection", "closed", "bytes", "client", "10.0.3.17", "ok"};

// A key of shortest to longest bytes that reads like an event name.
std::string make_key(random_source &random, size_t shortest, size_t longest)
{
    static const char *const hosts[] = {"web", "db", "cache", "auth", "batch"};
    std::string key = std::string(hosts[random.next() % 5]) + "-" +
                      std::to_string(random.between(1, 40)) + "/event/" +
                      std::to_string(random.next() % 100000000);
    size_t key_size = random.between(shortest, longest);
    // Pads a short name with letters and cuts a long one, so short keys can repeat: at 8 bytes,
    // web-12/event/345 becomes web-12/e.
    while (key.size() < key_size)
        key += static_cast<char>('a' + random.next() % 26);
    key.resize(key_size);
    return key;
}

// The body starts with the key, so body_size must be at least the key's size. The final cut may
// split a word.
std::string make_body(random_source &random, const std::string &key, size_t body_size)
{
    std::string body = key + " ";
    while (body.size() < body_size) {
        body += words[random.next() % (sizeof words / sizeof words[0])];
        body += ' ';
    }
    body.resize(body_size);
    return body;
}

} // namespace

namespace {

// Sizes of each shape's keys, bodies and item counts.
struct shape_sizes {
    size_t key_least, key_most;
    size_t body_least, body_most;
    size_t items_most;
};

// In each row body_least is no less than key_most, so a key fits in its body; keep this when
// adding a shape.
shape_sizes sizes_of(record_shape shape)
{
    switch (shape) {
    case record_shape::tiny:
        return {8, 16, 20, 60, 2};
    case record_shape::medium:
        return {10, 40, 130, 560, 2};
    case record_shape::runs:
        return {10, 80, 60000, 64000, 2};
    case record_shape::realistic:
    case record_shape::random:
        break;
    }
    return {10, 80, 80, 2000, 6};
}

} // namespace

// Stops at the count or once the output has reached plan.bytes, so the last record may run past
// that size. Both outputs are optional and are appended to, not cleared.
std::string generate_records(const record_plan &plan, std::string *keys,
                             std::vector<size_t> *record_ends)
{
    random_source random{plan.seed};
    shape_sizes sizes = sizes_of(plan.shape);
    std::string out;
    for (size_t n = 0; n < plan.count && out.size() < plan.bytes; n++) {
        std::string key = make_key(random, sizes.key_least, sizes.key_most);
        size_t key_size = key.size();
        size_t body_size = random.between(sizes.body_least > key_size ? sizes.body_least : key_size,
                                          sizes.body_most);
        std::string body;
        if (plan.shape == record_shape::random) {
            body = key;
            while (body.size() < body_size)
                body += static_cast<char>(random.next());
        } else if (plan.shape == record_shape::runs) {
            body = key + std::string(body_size - key_size, static_cast<char>('a' + random.next() % 26));
        } else {
            body = make_body(random, key, body_size);
        }
        uint32_t items = static_cast<uint32_t>(random.between(0, sizes.items_most));
        out += raw_record(body, static_cast<uint32_t>(key_size), items,
                          static_cast<uint32_t>(random.next()));
        // Noted before any padding: a record of 53 bytes followed by 3 zeros ends at 53, while the
        // next starts at 56.
        if (record_ends != nullptr)
            record_ends->push_back(out.size());
        if (random.next() % 16 == 0)
            out += std::string(random.between(1, 8), '\0'); // padding between records
        if (keys != nullptr)
            *keys += key + '\n';
    }
    return out;
}

std::string realistic_records(uint64_t seed, size_t count, std::string *keys)
{
    record_plan plan;
    plan.seed = seed;
    plan.count = count;
    return generate_records(plan, keys, nullptr);
}
