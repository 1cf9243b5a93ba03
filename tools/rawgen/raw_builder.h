// Builds raw event records and gzip members byte by byte, for the tests and
// for the rawgen generator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A well-formed record: item_count items of 8 bytes (filled from item_seed),
// the body, and the rawkey size.
std::string raw_record(const std::string &body, uint32_t rawkey_size, uint32_t item_count = 0,
                       uint32_t item_seed = 0);

// A record with every field given, for damaged records: record_length is
// written as it stands, whatever the items and body hold.
std::string raw_record_fields(uint32_t record_length, uint32_t item_count, uint32_t ignored_word,
                              const std::string &items, const std::string &body,
                              uint32_t rawkey_size);

std::string le32(uint32_t value);

// Header fields of a hand-framed gzip member.
struct gzip_header_options {
    int method = 8;
    int extra_flags = 0;      // flag bits ORed in beyond those the fields below set
    std::string extra;        // FEXTRA when not empty (or when force_extra)
    bool force_extra = false; // an empty extra field
    std::string name;         // FNAME when not empty
    std::string comment;      // FCOMMENT when not empty
    bool header_crc = false;  // FHCRC (two bytes, not a real CRC)
};

// size bytes from a pseudo-random generator seeded with seed: data that
// does not compress.
std::string random_bytes(size_t size, unsigned seed);

// Raw deflate data of data, at the given zlib level and strategy
// (Z_DEFAULT_STRATEGY, 0, unless given).
std::string deflate_raw(const std::string &data, int level = 6, int strategy = 0);

// Deflate data of data that is not final: flushed to a byte boundary, so
// that more blocks can follow it in the same member.
std::string deflate_raw_flushed(const std::string &data, int level = 6);

// Raw deflate data of data compressed with dictionary as the history before
// it: its matches may reach into the dictionary, which a reader of the data
// alone never had.
std::string deflate_raw_with_dictionary(const std::string &data, const std::string &dictionary);

// Deflate bits as they are stored: least significant first, and Huffman
// codes from their most significant bit on.
struct deflate_bit_writer {
    std::string bytes;
    size_t bits = 0;
    void put(unsigned value, unsigned count);
    void put_code(unsigned code, unsigned length);
};

// Hand-made deflate blocks, for damaged data. A stored block of count filler
// bytes, not final:
std::string deflate_stored_block(size_t count, char filler = 'F');

// A final dynamic block that codes letters and the end of the block with
// 4-bit codes, and two distances with 1-bit codes, and holds message (made
// of those letters). Fifteen letters make the literal/length code complete;
// fewer leave it incomplete, more over-subscribe it, and zlib refuses the
// block either way.
std::string deflate_letters_block(const std::string &letters, const std::string &message);

// One whole gzip member holding data: header, deflate data, CRC-32, length.
std::string gzip_member(const std::string &data, const gzip_header_options &options = {},
                        int level = 6, int strategy = 0);

// The header of a gzip member alone.
std::string gzip_header(const gzip_header_options &options = {});

// A gzip file of several members, cut at the given offsets of data.
std::string gzip_members(const std::string &data, const std::vector<size_t> &cuts, int level = 6,
                         int strategy = 0);

// A gzip member of data deflated with zlib's settings (memory level
// mem_level), flushed with `flush` every `every` bytes so that blocks end
// there (0: never).
std::string gzip_member_in_blocks(const std::string &data, int level, int strategy, int mem_level,
                                  size_t every, int flush);

// A BGZF block: a gzip member whose extra field holds only the subfield "BC"
// with the member's size less one. size_change is added to that size, to
// make a block that announces a wrong size.
std::string bgzf_block(const std::string &data, int level = 6, int size_change = 0);

// The empty block that ends a BGZF file.
std::string bgzf_end_block();

// data in BGZF blocks of block_bytes of data each (the last one may be
// shorter), then the end block when with_end.
std::string bgzf_file(const std::string &data, size_t block_bytes, bool with_end = true,
                      int level = 6);

enum class record_shape {
    realistic, // log-like bodies of 80 to 2000 bytes, keys of 10 to 80, 0 to 6 items
    tiny,      // bodies of 20 to 60 bytes, keys of 8 to 16, 0 to 2 items
    medium,    // records of 150 to 600 bytes: bodies of 130 to 560, keys of 10 to 40,
               // 0 to 2 items
    random,    // as realistic, the bodies random bytes after the key: data that
               // does not compress
    runs,      // bodies of 60000 to 64000 bytes, one byte repeated after the
               // key: data that compresses about 1000 to 1
};

// Which records to make: records are added while fewer than count are made
// and the stream is shorter than bytes.
struct record_plan {
    record_shape shape = record_shape::realistic;
    uint64_t seed = 1;
    size_t count = SIZE_MAX;
    size_t bytes = SIZE_MAX;
};

// A deterministic record stream with zero padding here and there. The keys
// go to *keys when given, each followed by a line feed; the offset just past
// each record goes to *record_ends when given.
std::string generate_records(const record_plan &plan, std::string *keys = nullptr,
                             std::vector<size_t> *record_ends = nullptr);

// Deterministic realistic records: log-like bodies, keys of 10 to 80 bytes,
// 0 to 6 items. Returns the record stream; the keys go to *keys when given,
// each followed by a line feed.
std::string realistic_records(uint64_t seed, size_t count, std::string *keys = nullptr);
