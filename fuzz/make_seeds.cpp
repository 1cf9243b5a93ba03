// Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/:
// run by scripts/make-fuzz-seeds.sh when the seeds need to change.
#include "raw_builder.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

void write_seed(const std::string &dir, const std::string &name, const std::string &bytes)
{
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The threaded reader's choices in the gzip reader target's first byte:
// workers - 1 in bits 4-5, the block size in bits 6-7 (32, 64, 512 bytes or
// the default).
constexpr int three_workers_512 = 0x20 | 0x80;
constexpr int two_workers_default = 0x10 | 0xC0;

// The gzip reader target's framing: the operation codes, then the file.
std::string reader_input(const std::vector<std::string> &codes, const std::string &file,
                         bool as_pipe = false, int threads = 0)
{
    std::string input(1, static_cast<char>((codes.size() - 1) | (as_pipe ? 8 : 0) | threads));
    for (const std::string &code : codes)
        input += code;
    return input + file;
}

std::string small(unsigned char length)
{
    return std::string{static_cast<char>(length), 0, 0};
}

// A view of wanted bytes, then a consume of share/255 of what it showed.
std::string view(unsigned wanted, unsigned char share)
{
    return std::string{'\xfd', static_cast<char>(wanted >> 10), static_cast<char>(share)};
}

std::string large(unsigned length)
{
    return std::string{static_cast<char>(0x80 | length >> 16), static_cast<char>(length >> 8),
                       static_cast<char>(length)};
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 1;
    }
    std::string reader_dir = std::string(argv[1]) + "/gzip_reader";
    std::string walk_dir = std::string(argv[1]) + "/list_raw_keys";

    std::string keys;
    std::string records = realistic_records(11, 40, &keys);
    std::string text = "the quick brown fox jumps over the lazy dog; ";
    gzip_header_options every_field;
    every_field.extra = std::string("AB\x04\x00wxyz", 8);
    every_field.name = "records.raw";
    every_field.comment = "a comment";
    every_field.header_crc = true;
    gzip_header_options bad_method;
    bad_method.method = 7;
    std::string member = gzip_member(records);
    std::string damaged = member;
    damaged[member.size() / 2] ^= 0x55;

    std::vector<std::string> mixed = {small(1), large(16384), small(7), large(100000)};
    write_seed(reader_dir, "one_member", reader_input({small(64)}, gzip_member(text)));
    write_seed(reader_dir, "members", reader_input(mixed, gzip_members(records, {1, 500, 4000})));
    write_seed(reader_dir, "every_header_field",
               reader_input({small(3)}, gzip_member(text, every_field) + gzip_member("")));
    write_seed(reader_dir, "stored_blocks", reader_input(mixed, gzip_member(records, {}, 0)));
    write_seed(reader_dir, "trailing_garbage", reader_input({small(5)}, member + "garbage"));
    write_seed(reader_dir, "truncated", reader_input(mixed, member.substr(0, member.size() - 3)));
    write_seed(reader_dir, "damaged", reader_input({large(3000)}, damaged));
    write_seed(reader_dir, "deflate_cut", reader_input(mixed, member.substr(0, member.size() / 2)));
    write_seed(reader_dir, "bad_method", reader_input({small(9)}, gzip_member(text, bad_method)));
    write_seed(reader_dir, "header_cut", reader_input({small(9)}, member + gzip_header().substr(0, 5)));
    write_seed(reader_dir, "plain", reader_input({small(100), std::string("\xff\x01\x00", 3)}, records));
    write_seed(reader_dir, "plain_from_pipe", reader_input(mixed, records, true));
    write_seed(reader_dir, "gzip_from_pipe", reader_input(mixed, member, true));
    write_seed(reader_dir, "empty", reader_input({small(1)}, ""));
    write_seed(reader_dir, "one_byte", reader_input({small(1)}, "\x1f"));
    std::vector<std::string> viewed = {view(13 << 10, 0), small(1), view(200 << 10, 255),
                                       large(20000), view(1 << 10, 128)};
    write_seed(reader_dir, "views_over_members",
               reader_input(viewed, gzip_members(records, {1, 500, 4000})));
    write_seed(reader_dir, "views_over_damage", reader_input(viewed, damaged));
    write_seed(reader_dir, "views_over_plain", reader_input(viewed, records, true));
    write_seed(reader_dir, "huge_request",
               reader_input({std::string("\xfe\x00\x00", 3)}, gzip_member(records)));

    // Members decoded ahead from guessed starts: BGZF blocks, with sizes
    // right and wrong; members inside other members' data.
    std::string wrong_sizes = bgzf_block(records.substr(0, 900), 6, 5) +
                              bgzf_block(records.substr(900, 900), 6, -40) +
                              bgzf_block(records.substr(1800)) + bgzf_end_block();
    std::string nested = gzip_member(gzip_members(records, {300, 2000}), {}, 0) + member;
    write_seed(reader_dir, "bgzf_threads",
               reader_input(mixed, bgzf_file(records, 700), false, three_workers_512));
    write_seed(reader_dir, "bgzf_wrong_sizes",
               reader_input(viewed, wrong_sizes, false, three_workers_512));
    write_seed(reader_dir, "members_inside_members",
               reader_input(mixed, nested, false, three_workers_512));
    write_seed(reader_dir, "members_default_sizes",
               reader_input(viewed, gzip_members(records, {700, 701, 5000}), false,
                            two_workers_default));
    // Damage deep inside Huffman-coded data, past the reader's first output
    // room; a block whose code set zlib refuses and ISA-L would take; a cut
    // inside a block.
    std::string long_records = realistic_records(12, 300);
    std::string long_member = gzip_member(long_records);
    std::string deep_damage = long_member;
    deep_damage[deep_damage.size() * 4 / 5] ^= 0x21;
    write_seed(reader_dir, "huffman_damage_deep", reader_input(mixed, deep_damage));
    write_seed(reader_dir, "incomplete_code_block",
               reader_input(viewed, gzip_header() + deflate_raw_flushed(records) +
                                        deflate_letters_block("abcdefghijklmn", "cabbage") +
                                        std::string(8, '\0')));
    write_seed(reader_dir, "cut_inside_block",
               reader_input(mixed, long_member.substr(0, long_member.size() * 9 / 20), false,
                            two_workers_default));
    // The decode engine's corners, which the ThreadSanitizer check replays
    // round after round: headers longer than a speculative task's look-ahead
    // and than the whole window; a stored member full of members, each a
    // wrong guess; members that do not compress, whose tasks take the whole
    // window for their share of pieces.
    gzip_header_options long_name, long_comment;
    long_name.name = std::string(3000, 'n');
    long_comment.comment = std::string(9000, 'c');
    std::string long_headers = gzip_member(records.substr(0, 1500)) +
                               gzip_member(records.substr(1500, 700), long_name) +
                               gzip_member(records.substr(2200, 1200)) +
                               gzip_member(records.substr(3400), long_comment);
    write_seed(reader_dir, "long_headers", reader_input(mixed, long_headers, false, three_workers_512));
    write_seed(reader_dir, "long_headers_tiny_blocks",
               reader_input(viewed, long_headers, false, 0x30 | 0x40));
    std::string inner_records;
    for (int i = 0; i < 40; i++) {
        std::string body = gzip_member(records.substr(static_cast<size_t>(i) * 40, 600));
        body.resize(900, 'p');
        inner_records += raw_record(body, 8);
    }
    write_seed(reader_dir, "many_wrong_guesses",
               reader_input(mixed, gzip_member(inner_records, {}, 0), false, three_workers_512));
    std::string noise(12000, '\0');
    unsigned x = 5;
    for (char &byte : noise) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<char>(x >> 16);
    }
    write_seed(reader_dir, "members_that_do_not_compress",
               reader_input(viewed, gzip_members(noise, {1000, 3500, 3600, 9000}), false,
                            0x20 | 0x40));
    std::string hello = raw_record_fields(21, 1, 0, std::string(8, 'Z'), "hello", 3);
    // The list target's first byte: the mode in bits 0-1, the threaded
    // reader's workers - 1 in bits 2-3, its block size in bits 4-5 (32, 256,
    // 4096 bytes or the default), damage in bit 6.
    write_seed(walk_dir, "bgzf_threads", std::string{0x04 | 0x10, 0} + bgzf_file(records, 500));
    write_seed(walk_dir, "tiny_members_threads", std::string{0x02 | 0x0C, 7} + records);
    write_seed(walk_dir, "plain_records", std::string{0, 0} + records);
    write_seed(walk_dir, "one_member", std::string{1, 0} + records);
    write_seed(walk_dir, "members", std::string{2, 40} + records);
    write_seed(walk_dir, "cut_member", std::string{3, 5} + records);
    write_seed(walk_dir, "cut_trailer", std::string{3, 2} + records);
    write_seed(walk_dir, "cut_deflate", std::string{3, 20} + records);
    write_seed(walk_dir, "gzip_file", std::string{0, 0} + gzip_members(records, {300, 2000}));
    write_seed(walk_dir, "damaged_gzip_file", std::string{0, 0} + damaged);
    // Bit 6: a byte of the member's compressed data changed, the parameter
    // saying how far in.
    write_seed(walk_dir, "damaged_member",
               std::string{0x41, static_cast<char>(150)} + long_records.substr(0, 70000));
    write_seed(walk_dir, "damaged_members_threads",
               std::string{0x42 | 0x0C, static_cast<char>(90)} + records);
    write_seed(walk_dir, "padding_and_bad_marker",
               std::string{1, 0} + std::string(3, '\0') + hello + std::string(2, '\0') + hello + "X");
    write_seed(walk_dir, "huge_item_area",
               std::string{1, 0} + hello + raw_record_fields(8, 1u << 28, 0, "", "", 0));
    write_seed(walk_dir, "wrapped_event_size",
               std::string{0, 0} + hello + raw_record_fields(0, 0, 0, "", "short", 0));
    write_seed(walk_dir, "rawkey_too_large", std::string{2, 1} + hello + raw_record("abc", 4));
    write_seed(walk_dir, "short_fields", std::string{0, 0} + hello + hello.substr(0, 17));
    return 0;
}
