// The reader on decoding threads gives exactly what the one-thread reader
// gives: the same bytes, the same counts, the same failure point and the same
// at-end answers, on files made to stress the threaded paths: members of 0
// and 1 bytes, BGZF blocks with right and wrong sizes, the gzip magic inside
// members' data and after the end, damage in one member while those after it
// decode well.
#include "chunk_members.h"
#include "gzip_reader.h"
#include "raw_builder.h"
#include "reader_modes.h"
#include "test_support.h"
#include "zlib_reference.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

// Every call's result, in order, and what was delivered.
struct transcript {
    std::string bytes;
    std::vector<int> counts;
    std::vector<bool> at_end;
    int closed = 0;
    bool operator==(const transcript &other) const
    {
        return bytes == other.bytes && counts == other.counts && at_end == other.at_end &&
               closed == other.closed;
    }
};

// Reads the file in pieces of chunk bytes up to a short read, then twice
// more, asking at end after every call.
transcript read_all(const temp_dir &dir, const std::string &file,
                    const gzip_reader_tuning &tuning, size_t chunk)
{
    int fd = open_for_reading(dir.write("input", file));
    gzip_reader *reader = gzip_reader_open_tuned(fd, "rb", &tuning);
    transcript seen;
    if (reader == nullptr) {
        ADD_FAILURE() << "no reader";
        return seen;
    }
    std::string buffer(chunk, '\0');
    for (int after_short = 0; after_short < 3;) {
        int count = gzip_reader_read(reader, &buffer[0], chunk);
        seen.counts.push_back(count);
        seen.at_end.push_back(gzip_reader_at_end(reader));
        if (count > 0)
            seen.bytes.append(buffer, 0, static_cast<size_t>(count));
        if (count < static_cast<int>(chunk))
            after_short++;
    }
    seen.closed = gzip_reader_close(reader);
    return seen;
}

std::string letters(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    unsigned x = seed;
    for (char &c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>('a' + (x >> 16) % 26);
    }
    return bytes;
}

// A member whose deflate data holds a block of type 3 after some good data.
std::string damaged_member(const std::string &data)
{
    return gzip_header() + deflate_raw_flushed(data) + "\x07" + std::string(20, '\0');
}

struct stress_case {
    const char *name;
    std::string file;
};

std::vector<stress_case> stress_cases()
{
    std::string text = letters(3000, 5);
    std::vector<size_t> every_few;
    for (size_t at = 1; at < text.size(); at += 1 + at % 5)
        every_few.push_back(at);
    std::string zero_and_one;
    for (int i = 0; i < 200; i++)
        zero_and_one += gzip_member(i % 3 == 0 ? "" : std::string(1, static_cast<char>('a' + i % 26)));
    // Whole members inside other members' data: stored as they are, and
    // compressed; after the end of the data, behind bytes that begin none.
    std::string inner = gzip_members(text, {100, 700, 1500, 2900});
    std::string nested = gzip_member(inner, {}, 0) + gzip_member(inner) + gzip_member(text);
    std::string after_end = gzip_member(text) + "garbage" + gzip_member(text) + gzip_member("x");
    std::string bgzf = bgzf_file(text + text, 700);
    std::string wrong_sizes;
    int changes[] = {1, -1, -20, 300, 65535, 0};
    for (size_t i = 0; i < 6; i++)
        wrong_sizes += bgzf_block(text.substr(i * 500, 500), 6, changes[i]);
    std::string good = gzip_members(text, {1000, 2000});
    std::string cut_late = gzip_members(text + text, every_few);
    cut_late.resize(cut_late.size() - 30);
    gzip_header_options method_7;
    method_7.method = 7;
    return {
        {"members_of_a_few_bytes", gzip_members(text, every_few)},
        {"members_of_0_and_1_bytes", zero_and_one},
        {"members_inside_members", nested},
        {"members_after_the_end", after_end},
        {"bgzf_with_end_block", bgzf},
        {"bgzf_without_end_block", bgzf_file(text, 300, false)},
        {"bgzf_wrong_block_sizes", wrong_sizes + bgzf_end_block()},
        {"damage_then_good_members", good + damaged_member(text) + good},
        {"bad_method_then_good_members", good + gzip_member("x", method_7) + good},
        {"cut_in_a_late_member", cut_late},
        {"plain", text + inner},
    };
}

// The start of each block after the first, in bytes, rounded down, as
// zlib's inflater walks the member's deflate data.
std::vector<size_t> block_bytes(const std::string &member)
{
    const size_t header = gzip_header().size();
    reference_blocks walk = reference_walk_blocks(member.substr(header));
    std::vector<size_t> starts;
    for (size_t i = 1; i < walk.bits.size(); i++)
        starts.push_back(header + walk.bits[i] / 8);
    return starts;
}

// One member whose blocks are small, of every kind, so that chunks decoded
// ahead begin and end in it often: blocks ending at flushes (with their
// empty stored blocks), many small dynamic, fixed, Huffman-only and RLE
// blocks, stored blocks, random data, 1000:1 data; matches reaching 32 KiB
// back; damaged or cut deep inside, and cut at each block boundary of a
// region.
std::vector<stress_case> one_member_cases()
{
    std::string records = realistic_records(11, 300);
    std::string noise(60000, '\0');
    unsigned x = 7;
    for (char &byte : noise) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<char>(x >> 16);
    }
    std::string synced = gzip_member_in_blocks(records, 6, Z_DEFAULT_STRATEGY, 8, 1000, Z_SYNC_FLUSH);
    std::vector<stress_case> cases = {
        {"sync_flushes", synced},
        {"full_flushes", gzip_member_in_blocks(records, 6, Z_DEFAULT_STRATEGY, 8, 700, Z_FULL_FLUSH)},
        {"small_dynamic_blocks", gzip_member_in_blocks(records, 6, Z_DEFAULT_STRATEGY, 3, 0, Z_NO_FLUSH)},
        {"fixed_blocks", gzip_member_in_blocks(records, 6, Z_FIXED, 3, 900, Z_SYNC_FLUSH)},
        {"huffman_only", gzip_member_in_blocks(records, 6, Z_HUFFMAN_ONLY, 3, 0, Z_NO_FLUSH)},
        {"rle", gzip_member_in_blocks(records, 6, Z_RLE, 3, 0, Z_NO_FLUSH)},
        {"stored", gzip_member_in_blocks(records.substr(0, 100000), 0, Z_DEFAULT_STRATEGY, 8, 1000,
                                    Z_NO_FLUSH)},
        {"random", gzip_member_in_blocks(noise, 6, Z_DEFAULT_STRATEGY, 8, 2000, Z_SYNC_FLUSH)},
        {"thousand_to_one", gzip_member_in_blocks(std::string(400000, 'a'), 9, Z_DEFAULT_STRATEGY, 8,
                                             20000, Z_SYNC_FLUSH)},
        {"then_small_members", synced + gzip_members(records.substr(0, 3000), {1000, 2000})},
    };
    std::string damaged = synced;
    damaged[damaged.size() * 3 / 5] = static_cast<char>(damaged[damaged.size() * 3 / 5] ^ 0x10);
    cases.push_back({"damaged_deep_inside", damaged});
    cases.push_back({"cut_deep_inside", synced.substr(0, synced.size() * 7 / 10)});
    std::vector<size_t> starts = block_bytes(synced);
    for (size_t i = starts.size() / 2; i < starts.size() / 2 + 6 && i < starts.size(); i++)
        cases.push_back({"cut_at_a_block_boundary", synced.substr(0, starts[i])});
    return cases;
}

class ThreadedReader : public testing::TestWithParam<reader_mode> {};

// Each file, read in pieces of each size on the mode's threads, gives what
// it gives on one thread.
void expect_as_one_thread(const std::vector<stress_case> &cases, const std::vector<size_t> &sizes,
                          const gzip_reader_tuning &threaded)
{
    gzip_reader_tuning one_thread = threaded;
    one_thread.workers = 0;
    temp_dir dir;
    for (const stress_case &c : cases) {
        for (size_t chunk : sizes) {
            SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
            transcript expected = read_all(dir, c.file, one_thread, chunk);
            transcript got = read_all(dir, c.file, threaded, chunk);
            EXPECT_TRUE(got == expected) << got.bytes.size() << " bytes, closed " << got.closed
                                         << "; one thread: " << expected.bytes.size()
                                         << " bytes, closed " << expected.closed;
        }
    }
}

// Only where chunks are made: the modes of tiny blocks test members
// decoded ahead, and these files have one.
class ThreadedReaderChunks : public testing::TestWithParam<reader_mode> {};

TEST_P(ThreadedReaderChunks, OneMemberGivesWhatOneThreadGives)
{
    expect_as_one_thread(one_member_cases(), {4096, 300000}, GetParam().tuning);
}

TEST_P(ThreadedReader, GivesWhatOneThreadGives)
{
    expect_as_one_thread(stress_cases(), {1, 13, 4096, 300000}, GetParam().tuning);
}

// Bytes of later members never come through after damage, and the data
// after the end never shows: the chain of confirmed members decides.
TEST_P(ThreadedReader, NothingPastDamageOrTheEnd)
{
    temp_dir dir;
    std::string text = letters(3000, 9);
    std::string good = gzip_members(text, {1000, 2000});
    transcript damaged = read_all(dir, good + damaged_member(text) + good, GetParam().tuning, 4096);
    EXPECT_LE(damaged.bytes.size(), 2 * text.size());
    EXPECT_EQ(damaged.bytes.compare(0, text.size(), text), 0);
    EXPECT_EQ(damaged.counts.back(), -1);
    transcript ended = read_all(dir, good + "garbage" + good, GetParam().tuning, 4096);
    EXPECT_EQ(ended.bytes, text);
    EXPECT_TRUE(ended.at_end.back());
}

std::vector<reader_mode> threaded_modes()
{
    std::vector<reader_mode> modes;
    for (const reader_mode &mode : reader_modes()) {
        if (mode.tuning.workers != 0)
            modes.push_back(mode);
    }
    return modes;
}

INSTANTIATE_TEST_SUITE_P(Modes, ThreadedReader, testing::ValuesIn(threaded_modes()),
                         reader_mode_name);

// Chunks are made with the default sizes, or where a mode names their size;
// and with tiny chunks on as many CPUs as the engine takes, where chunk
// threads outnumber the workers and fill in most pieces.
std::vector<reader_mode> chunk_modes()
{
    std::vector<reader_mode> modes;
    for (const reader_mode &mode : threaded_modes()) {
        if (mode.tuning.chunk_size != 0 || mode.tuning.block_size == 0)
            modes.push_back(mode);
    }
    gzip_reader_tuning many_cpus;
    many_cpus.workers = 16;
    many_cpus.block_size = 64;
    many_cpus.spacing = 1;
    many_cpus.chunk_size = 300;
    modes.push_back({"tiny_chunks_16_cpus", many_cpus});
    return modes;
}

INSTANTIATE_TEST_SUITE_P(Modes, ThreadedReaderChunks, testing::ValuesIn(chunk_modes()),
                         reader_mode_name);

// False stored block starts, many times in one member (chunk_members.h):
// each shape alone, then all of them in turn. A chunk that begins at one
// decodes validly, but from the wrong bit, so only the chain's own stop
// may decide where a chunk is taken.
std::vector<stress_case> false_stored_cases(size_t units, std::vector<std::string> *contents)
{
    const struct {
        const char *name;
        std::vector<stored_shape> shapes;
    } kinds[] = {
        {"one_bit_late", {stored_shape::one_bit_late}},
        {"one_bit_late_after_zlib", {stored_shape::one_bit_late_after_zlib}},
        {"lengths_right_after_a_block", {stored_shape::lengths_right_after_a_block}},
        {"padding_not_zero", {stored_shape::padding_not_zero}},
        {"all_in_turn",
         {stored_shape::one_bit_late, stored_shape::lengths_right_after_a_block,
          stored_shape::one_bit_late_after_zlib, stored_shape::padding_not_zero}},
    };
    std::vector<stress_case> cases;
    for (const auto &kind : kinds) {
        std::string content, keys;
        // The shapes of short stored blocks take half the input of the others.
        size_t count = kind.shapes.size() > 1 ? 2 * units : units;
        cases.push_back({kind.name, false_stored_member(kind.shapes, count, cases.size() + 1,
                                                        &content, &keys)});
        contents->push_back(content);
    }
    return cases;
}

// The tool's own sizes (chunks of 256 or 384 KiB, blocks of 128 KiB), with
// the reader alone decoding chunks (2 CPUs) and with chunk threads.
std::vector<reader_mode> default_size_modes()
{
    std::vector<reader_mode> modes;
    for (int cpus : {2, 4, 16}) {
        gzip_reader_tuning tuning;
        tuning.workers = cpus;
        modes.push_back({cpus == 2 ? "two_cpus" : cpus == 4 ? "four_cpus" : "sixteen_cpus", tuning});
    }
    return modes;
}

class FalseStoredStarts : public testing::TestWithParam<reader_mode> {};

// Members of a dozen chunks or more at the tool's sizes, a few units in the
// modes of tiny chunks: the file's own records, and what one thread gives.
TEST_P(FalseStoredStarts, ReadAsTheRecordsWritten)
{
    const bool tiny = GetParam().tuning.block_size != 0;
    std::vector<std::string> contents;
    std::vector<stress_case> cases = false_stored_cases(tiny ? 4 : 48, &contents);
    temp_dir dir;
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        std::string decoded;
        ASSERT_EQ(reference_gunzip(cases[i].file, &decoded, SIZE_MAX), reference_well_formed);
        ASSERT_TRUE(decoded == contents[i]) << "the member does not hold its records";
        transcript got = read_all(dir, cases[i].file, GetParam().tuning, 300000);
        EXPECT_EQ(got.bytes.size(), contents[i].size());
        EXPECT_TRUE(got.bytes == contents[i]);
        EXPECT_TRUE(got.at_end.back());
    }
    expect_as_one_thread(cases, {65536}, GetParam().tuning);
}

std::vector<reader_mode> false_stored_modes()
{
    std::vector<reader_mode> modes = default_size_modes();
    for (const reader_mode &mode : chunk_modes()) {
        if (mode.tuning.block_size != 0)
            modes.push_back(mode);
    }
    return modes;
}

INSTANTIATE_TEST_SUITE_P(Modes, FalseStoredStarts, testing::ValuesIn(false_stored_modes()),
                         reader_mode_name);

// A chunk of a second member that holds a match reaching before the
// member's start must be refused when the chain comes to it, whose window
// is then shorter than 32 KiB; the chain then finds the damage itself. At
// the tool's sizes, on several CPU counts, and with smaller chunks, a few
// runs each: the chunk threads must have the chunk done by then.
TEST(ThreadedReaderRefusedChunk, EndsWhereOneThreadEnds)
{
    const std::string file = refused_prefill_file(3 << 20, 5 << 19);
    temp_dir dir;
    gzip_reader_tuning one_thread;
    one_thread.workers = 0;
    transcript expected = read_all(dir, file, one_thread, 300000);
    EXPECT_EQ(expected.counts.back(), -1);
    for (int cpus : {3, 4, 7}) {
        for (size_t chunk_size : {size_t{0}, size_t{128} << 10}) {
            gzip_reader_tuning tuning;
            tuning.workers = cpus;
            tuning.chunk_size = chunk_size;
            for (int run = 0; run < 3; run++) {
                SCOPED_TRACE(std::to_string(cpus) + " CPUs, chunks of " + std::to_string(chunk_size) +
                             ", run " + std::to_string(run));
                transcript got = read_all(dir, file, tuning, 300000);
                EXPECT_TRUE(got == expected) << got.bytes.size() << " bytes, closed " << got.closed
                                             << "; one thread: " << expected.bytes.size()
                                             << " bytes, closed " << expected.closed;
            }
        }
    }
}

// Files that make the engine's rare turns: headers longer than a tiny
// window, members that do not compress (a task's share of pieces takes the
// whole window), a stored member full of members (each a wrong guess), and
// stored members that each hold members (tasks dropped after a member's end
// and their slots taken again for real members).
std::vector<stress_case> turn_cases()
{
    std::string noise(20000, '\0');
    unsigned x = 5;
    for (char &byte : noise) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<char>(x >> 16);
    }
    std::vector<size_t> cuts;
    for (size_t at = 300; at < noise.size(); at += 300 + at % 500)
        cuts.push_back(at);
    // Members of one to four pieces' worth, which a speculative task decodes
    // whole before it meets the next header.
    std::string text = realistic_records(3, 30);
    gzip_header_options long_name;
    long_name.name = std::string(700, 'n');
    std::string long_headers;
    for (size_t at = 0; at < text.size(); at += 150)
        long_headers += gzip_member(text.substr(at, 150), at / 150 % 3 == 1 ? long_name
                                                                           : gzip_header_options{});
    std::string full, holding;
    for (int i = 0; i < 60; i++) {
        std::string member = gzip_member(letters(300 + static_cast<size_t>(i), static_cast<unsigned>(i)));
        member.resize(400, 'p');
        full += member;
    }
    for (int m = 0; m < 8; m++) {
        std::string inner;
        for (int i = 0; i < 10; i++) {
            std::string member = gzip_member(letters(200 + static_cast<size_t>(i + m), static_cast<unsigned>(i)));
            member.resize(260, 'p');
            inner += member;
        }
        holding += gzip_member(inner, {}, 0);
    }
    // One member of small blocks: chunks begin and end in it every few
    // hundred bytes, and are handed over, late or dropped.
    std::string records = realistic_records(12, 50);
    return {{"long_headers", long_headers},
            {"members_that_do_not_compress", gzip_members(noise, cuts)},
            {"a_member_full_of_members", gzip_member(full, {}, 0)},
            {"members_that_hold_members", holding},
            {"one_member_of_small_blocks",
             gzip_member_in_blocks(records, 6, Z_DEFAULT_STRATEGY, 8, 300, Z_SYNC_FLUSH)}};
}

// The modes the reading was in, in turn, while a file was read a view of
// step bytes at a time, and the bytes.
struct mode_trail {
    std::string bytes;
    std::string modes; // 't' for threads, 'o' for one thread, each change once
    int closed = 0;
};

mode_trail read_in_views(const temp_dir &dir, const std::string &file,
                         const gzip_reader_tuning &tuning, size_t step)
{
    mode_trail trail;
    gzip_reader *reader = gzip_reader_open_tuned(open_for_reading(dir.write("input", file)), "rb",
                                                 &tuning);
    if (reader == nullptr) {
        ADD_FAILURE() << "no reader";
        return trail;
    }
    for (;;) {
        char mode = gzip_reader_decodes_elsewhere(reader) ? 't' : 'o';
        if (trail.modes.empty() || trail.modes.back() != mode)
            trail.modes += mode;
        const unsigned char *bytes;
        size_t shown = gzip_reader_view(reader, step, &bytes);
        if (shown == 0)
            break;
        size_t taken = shown < step ? shown : step;
        trail.bytes.append(reinterpret_cast<const char *>(bytes), taken);
        gzip_reader_consume(reader, taken);
    }
    trail.closed = gzip_reader_close(reader);
    return trail;
}

// The reading goes to the caller's thread where the data is stored blocks
// or members of a few bytes, and back to threads where it compresses
// again, member after member: the form is judged as the data comes, and
// the bytes are those written.
TEST(ThreadedReaderForms, EachFormIsReadWhereItReadsFaster)
{
    std::string compressed = realistic_records(21, 3000);
    std::string stored = realistic_records(22, 600);
    std::string tiny = realistic_records(23, 40).substr(0, 3000);
    std::vector<size_t> every_64k, every_byte;
    for (size_t at = 65536; at < compressed.size(); at += 65536)
        every_64k.push_back(at);
    for (size_t at = 1; at < tiny.size(); at++)
        every_byte.push_back(at);
    std::string stored_members = gzip_members(stored, {stored.size() / 3, stored.size() / 2}, 0);
    struct form_case {
        const char *name;
        std::string file, content;
    };
    std::vector<form_case> cases = {
        {"stored_members", gzip_members(compressed, every_64k) + stored_members +
                               gzip_members(compressed, every_64k),
         compressed + stored + compressed},
        {"one_stored_member", gzip_members(compressed, every_64k) + gzip_member(stored, {}, 0) +
                                  gzip_members(compressed, every_64k),
         compressed + stored + compressed},
        {"tiny_members", gzip_members(compressed, every_64k) + gzip_members(tiny, every_byte) +
                             gzip_members(compressed, every_64k),
         compressed + tiny + compressed},
    };
    gzip_reader_tuning tuning;
    tuning.workers = 4;
    tuning.block_size = 512;
    tuning.spacing = 1;
    tuning.chunk_size = gzip_reader_no_chunks;
    tuning.form_stretch = 8192;
    tuning.judge_first = true;
    temp_dir dir;
    for (const form_case &c : cases) {
        SCOPED_TRACE(c.name);
        mode_trail trail = read_in_views(dir, c.file, tuning, 1000);
        EXPECT_TRUE(trail.bytes == c.content);
        EXPECT_EQ(trail.closed, 0);
        EXPECT_EQ(trail.modes, "otot");
    }
}

// Where every verdict moves the reading, it moves at members' starts and
// inside members, at block boundaries, both ways.
TEST(ThreadedReaderForms, ReadingMovesAtMemberStartsAndInsideMembers)
{
    std::string records = realistic_records(24, 2000);
    std::vector<size_t> cuts;
    for (size_t at = 3000; at < records.size(); at += 3000)
        cuts.push_back(at);
    gzip_reader_tuning tuning;
    tuning.workers = 3;
    tuning.block_size = 256;
    tuning.spacing = 1;
    tuning.chunk_size = gzip_reader_no_chunks;
    tuning.form_stretch = 2048;
    tuning.form_alternate = true;
    temp_dir dir;
    mode_trail many = read_in_views(dir, gzip_members(records, cuts), tuning, 777);
    EXPECT_TRUE(many.bytes == records);
    EXPECT_GE(many.modes.size(), 7u) << many.modes;
    std::string one = gzip_member_in_blocks(records, 6, Z_DEFAULT_STRATEGY, 8, 2000, Z_SYNC_FLUSH);
    mode_trail inside = read_in_views(dir, one, tuning, 777);
    EXPECT_TRUE(inside.bytes == records);
    EXPECT_GE(inside.modes.size(), 5u) << inside.modes;
}

// One file of every member size in turn: members of a byte, of 128 KiB,
// of several MiB, one large, stored members among them and tens of
// thousands of empty ones, read at the tool's own sizes as the form is
// judged (and, in one tuning, moved at every verdict): the bytes are the
// members' own.
TEST(ThreadedReaderForms, MembersOfEverySizeInOneFile)
{
    std::string records = realistic_records(26, 60000);
    const size_t part = records.size() / 6;
    std::string tiny = records.substr(0, 2000);
    std::vector<size_t> every_byte, every_128k, every_3m;
    for (size_t at = 1; at < tiny.size(); at++)
        every_byte.push_back(at);
    std::string middle = records.substr(2000, part);
    for (size_t at = 131072; at < middle.size(); at += 131072)
        every_128k.push_back(at);
    std::string several = records.substr(2000 + part, 2 * part);
    for (size_t at = 3 << 20; at < several.size(); at += 3 << 20)
        every_3m.push_back(at);
    std::string stored = records.substr(2000 + 3 * part, part / 2);
    std::vector<size_t> stored_cuts;
    for (size_t at = 131072; at < stored.size(); at += 131072)
        stored_cuts.push_back(at);
    std::string large = records.substr(2000 + 3 * part + part / 2);
    std::string empty;
    for (int i = 0; i < 30000; i++)
        empty += gzip_member("");
    std::string file = gzip_members(tiny, every_byte) + gzip_members(middle, every_128k) + empty +
                       gzip_members(several, every_3m) + gzip_members(stored, stored_cuts, 0) +
                       empty + gzip_member(large);
    ASSERT_EQ(tiny + middle + several + stored + large, records);

    gzip_reader_tuning judged;
    judged.workers = 6;
    judged.judge_first = true;
    gzip_reader_tuning moved = judged;
    moved.form_stretch = 65536;
    moved.form_alternate = true;
    temp_dir dir;
    for (const gzip_reader_tuning &tuning : {judged, moved}) {
        SCOPED_TRACE(tuning.form_alternate ? "moved at every verdict" : "judged");
        mode_trail trail = read_in_views(dir, file, tuning, 4000);
        EXPECT_TRUE(trail.bytes == records) << trail.bytes.size() << " bytes of " << records.size();
        EXPECT_EQ(trail.closed, 0);
        EXPECT_GE(trail.modes.size(), 2u) << trail.modes;
    }
}

// A first header longer than the first block, read by the reader that
// judges the form from the start: the header's bytes past that block come
// from the file like the rest, none skipped or read twice.
TEST(ThreadedReaderForms, FirstHeaderLongerThanTheFirstBlock)
{
    std::string records = realistic_records(25, 400);
    gzip_header_options options;
    options.comment = std::string(20000, 'c');
    std::string file = gzip_member(records, options) + gzip_member(records);
    temp_dir dir;
    for (size_t block_size : {32, 512, 4096}) {
        SCOPED_TRACE(block_size);
        gzip_reader_tuning tuning;
        tuning.workers = 2;
        tuning.block_size = block_size;
        tuning.spacing = 1;
        tuning.judge_first = true;
        mode_trail trail = read_in_views(dir, file, tuning, 1000);
        EXPECT_TRUE(trail.bytes == records + records);
        EXPECT_EQ(trail.closed, 0);
    }
}

// The rare turns made common: every decoding thread pauses after each step,
// so that the chain reaches tasks in the middle of their steps, and tasks
// are confirmed, dropped and started again while others run, chunks are
// made, handed over, found late and dropped while the chain moves, and the
// chain hands the rest back to one thread while others decode ahead. Many runs of
// each file, in small sizes that change from run to run, each against the
// one-thread reader; a run that makes no progress for a minute is a hang.
TEST(ThreadedReaderTurns, RareTurnsMadeCommon)
{
    std::atomic<long> finished{0};
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        long seen = -1;
        for (int quiet = 0; !done; quiet = finished == seen ? quiet + 1 : 0) {
            seen = finished;
            if (quiet == 600) {
                fprintf(stderr, "no run has ended for a minute after %ld: the threads wait for each "
                                "other\n", seen);
                abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    temp_dir dir;
    for (const stress_case &c : turn_cases()) {
        for (int run = 0; run < 40; run++) {
            gzip_reader_tuning tuning;
            tuning.workers = 1 + run % 3;
            tuning.block_size = run % 3 == 2 ? 64 : 32;
            tuning.window_blocks = 4 + static_cast<size_t>(run) % 5;
            tuning.spacing = 1;
            tuning.step_pause_microseconds = run % 2 == 0 ? 100 : 300;
            tuning.chunk_size = run % 4 == 3 ? gzip_reader_no_chunks : 100 + 37 * static_cast<size_t>(run);
            // Every fifth run, the reading goes to one thread and back too.
            tuning.form_alternate = run % 5 == 4;
            tuning.form_stretch = 50 + 13 * static_cast<uint64_t>(run);
            gzip_reader_tuning one_thread = tuning;
            one_thread.workers = 0;
            size_t chunk = 1 + static_cast<size_t>(run) * 37 % 700;
            SCOPED_TRACE(std::string(c.name) + " run " + std::to_string(run));
            transcript expected = read_all(dir, c.file, one_thread, chunk);
            transcript got = read_all(dir, c.file, tuning, chunk);
            ASSERT_TRUE(got == expected) << got.bytes.size() << " bytes, closed " << got.closed
                                         << "; one thread: " << expected.bytes.size()
                                         << " bytes, closed " << expected.closed;
            finished++;
        }
    }
    done = true;
    watchdog.join();
}

} // namespace
