// The pre-walk of a piece against a walk of the whole stream: wherever a
// pre-walk begins where the walk stands, it lists exactly the keys the walk
// lists over the same records, and it ends where the walk stands too. The
// walk here is the record format read field by field, apart from the tool's.
// Then the tool's walk over threads that list pieces ahead, against the
// walk on one thread.
#include "gzip_reader.h"
#include "raw_builder.h"
#include "rawkeys.h"
#include "record_prewalk.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

uint32_t le32_at(const std::string &data, size_t at)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data.data()) + at;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Where the walk stands, from the stream's start to where it stops: each
// zero byte and each record start, with the keys listed before it.
std::map<size_t, std::string> walk_positions(const std::string &data)
{
    std::map<size_t, std::string> positions;
    std::string keys;
    size_t at = 0;
    while (at < data.size()) {
        positions[at] = keys;
        if (data[at] == 0) {
            at++;
            continue;
        }
        if (data[at] != '|' || data.size() - at < 13)
            break;
        uint32_t record_length = le32_at(data, at + 1);
        uint32_t item_count = le32_at(data, at + 5);
        uint32_t event_size = record_length - 8u * item_count - 8u;
        uint64_t body = at + 13 + 8 * static_cast<uint64_t>(item_count);
        if (body + event_size + 4 > data.size())
            break;
        uint32_t rawkey_size = le32_at(data, body + event_size);
        if (rawkey_size > event_size)
            break;
        keys += data.substr(body, rawkey_size) + "\n";
        at = body + event_size + 4;
    }
    positions[at] = keys;
    return positions;
}

struct stream_case {
    const char *name;
    std::string data;
    bool plain; // no marker byte but at record starts, no damage: every piece pre-walks
};

std::string records_with_markers_inside()
{
    std::string inner = raw_record("inner-key|body", 9);
    std::string data;
    for (int i = 0; i < 60; i++) {
        // A body of stray markers, one holding whole records, items of markers.
        std::string body = i % 3 == 0 ? std::string(40, '|')
                           : i % 3 == 1 ? "key-" + std::to_string(i) + inner + inner
                                        : "|||key|" + std::to_string(i);
        data += raw_record(body, static_cast<uint32_t>(body.size() / 2), i % 4 == 0 ? 3 : 0,
                           0x7C7C7C7Cu);
    }
    return data;
}

std::vector<stream_case> stream_cases()
{
    std::vector<stream_case> cases;
    cases.push_back({"realistic", realistic_records(41, 80), true});
    std::string padded;
    for (int i = 0; i < 50; i++)
        padded += std::string(static_cast<size_t>(i % 4) * 3, '\0') +
                  raw_record("key" + std::to_string(i) + "-body", 4 + (i % 3));
    cases.push_back({"zero_padding", padded, true});
    std::string edges;
    for (int i = 0; i < 40; i++) {
        std::string body = "body-" + std::to_string(i * 7919);
        uint32_t rawkey_size = i % 3 == 0 ? 0 : i % 3 == 1 ? static_cast<uint32_t>(body.size()) : 1;
        edges += raw_record(i % 5 == 0 ? std::string() : body, i % 5 == 0 ? 0 : rawkey_size,
                            static_cast<uint32_t>(i % 2));
    }
    cases.push_back({"keys_of_no_bytes_and_the_whole_event", edges, true});
    std::string large = raw_record("small-a", 3) + raw_record(std::string(3000, 'L'), 2500) +
                        raw_record("small-b", 3) + raw_record(std::string(1500, 'M'), 1500, 40);
    cases.push_back({"records_larger_than_a_piece", large + large, true});
    cases.push_back({"markers_in_bodies_and_items", records_with_markers_inside(), false});
    std::string head = realistic_records(42, 12);
    std::string tail = realistic_records(43, 12);
    cases.push_back({"rawkey_too_large", head + raw_record("abc", 4) + tail, false});
    cases.push_back({"byte_that_begins_no_record", head + "x" + tail, false});
    cases.push_back({"record_cut_by_the_end", head + raw_record("cut-key-body", 7).substr(0, 15),
                     false});
    cases.push_back(
        {"marker_after_a_record_start", head + "|" + raw_record("k", 1) + tail, false});
    return cases;
}

} // namespace

TEST(RecordPrewalk, ListsWhatTheWalkListsWhereItStands)
{
    for (const stream_case &c : stream_cases()) {
        SCOPED_TRACE(c.name);
        std::map<size_t, std::string> walk = walk_positions(c.data);
        size_t found = 0;
        for (size_t piece_size : {64, 200, 1000, 4096}) {
            for (size_t room : {16, 300, 1 << 16}) {
                for (size_t start = 0; start < c.data.size(); start += piece_size / 3 + 1) {
                    size_t size = std::min(piece_size, c.data.size() - start);
                    std::vector<unsigned char> keys(room);
                    piece_listing result{};
                    bool listed = record_prewalk_piece(
                        reinterpret_cast<const unsigned char *>(c.data.data()) + start, size,
                        keys.data(), room, &result);
                    if (!listed)
                        continue;
                    ASSERT_LT(result.begin, result.end);
                    ASSERT_LE(result.end, size);
                    ASSERT_LE(result.size, room);
                    auto from = walk.find(start + result.begin);
                    if (from == walk.end()) {
                        EXPECT_FALSE(c.plain) << "a false start at " << start + result.begin;
                        continue;
                    }
                    found++;
                    auto to = walk.find(start + result.end);
                    ASSERT_NE(to, walk.end()) << "ends where the walk never stands: "
                                              << start + result.end << ", piece at " << start;
                    std::string expected = to->second.substr(from->second.size());
                    EXPECT_EQ(std::string(reinterpret_cast<const char *>(keys.data()),
                                          result.size),
                              expected)
                        << "piece at " << start << " of " << size << ", room " << room;
                }
            }
        }
        EXPECT_GT(found, 0u);
    }
}

// In a piece of plain records, the pre-walk begins at the first record
// that starts in the piece and lists every record the piece holds whole
// (and the padding after them).
TEST(RecordPrewalk, BeginsAtThePiecesFirstRecord)
{
    std::string data = realistic_records(44, 200);
    std::map<size_t, std::string> walk = walk_positions(data);
    for (size_t start = 1; start + 4096 <= data.size(); start += 997) {
        auto first = walk.lower_bound(start);
        while (data[first->first] != '|')
            ++first;
        auto last = walk.upper_bound(start + 4096);
        --last;
        std::vector<unsigned char> keys(1 << 16);
        piece_listing result{};
        ASSERT_TRUE(record_prewalk_piece(reinterpret_cast<const unsigned char *>(data.data()) + start,
                                         4096, keys.data(), keys.size(), &result));
        EXPECT_EQ(start + result.begin, first->first);
        EXPECT_EQ(start + result.end, last->first);
    }
}

namespace {

// Pieces the walk below had listed on decoding threads.
std::atomic<long> pieces_listed{0};

bool counting_lister(const unsigned char *bytes, size_t size, unsigned char *out, size_t room,
                     piece_listing *listing)
{
    bool made = record_prewalk_piece(bytes, size, out, room, listing);
    if (made)
        pieces_listed++;
    return made;
}

struct walked {
    int status;
    std::string out;
};

walked walk_file(const temp_dir &dir, const std::string &file, const gzip_reader_tuning &tuning)
{
    gzip_reader *reader =
        gzip_reader_open_tuned(open_for_reading(dir.write("input", file)), "rb", &tuning);
    EXPECT_NE(reader, nullptr);
    if (reader == nullptr)
        return {-1, ""};
    walked result;
    {
        stdout_capture capture;
        result.status = list_raw_keys(reader);
        result.out = capture.text();
    }
    gzip_reader_close(reader);
    return result;
}

} // namespace

// The walk over decoding threads that list pieces ahead lists what the walk
// on one thread lists, and stops where it stops, on records of a few bytes
// and of hundreds, in many members, and damaged inside a piece.
TEST(ListedWalk, ListsWhatTheOneThreadWalkLists)
{
    std::string tiny, damaged_key, bad_byte;
    for (int i = 0; i < 20000; i++) {
        std::string record = raw_record(
            "k" + std::to_string(i) + "-" + std::string(static_cast<size_t>(i % 9), 'b'),
            2 + static_cast<uint32_t>(i % 3));
        tiny += record;
        damaged_key += (i == 9000 ? raw_record("abc", 9) : "") + record;
        bad_byte += (i == 12000 ? "x" : "") + record;
    }
    std::string realistic = realistic_records(45, 3000);
    std::vector<size_t> cuts;
    for (size_t at = 7000; at < tiny.size(); at += 7001)
        cuts.push_back(at);
    struct {
        const char *name;
        std::string file;
    } cases[] = {
        {"tiny_records", gzip_members(tiny, cuts)},
        {"realistic_records", gzip_members(realistic, cuts)},
        {"rawkey_too_large", gzip_members(damaged_key, cuts)},
        {"byte_that_begins_no_record", gzip_members(bad_byte, cuts)},
        {"cut_short", gzip_members(tiny, cuts).substr(0, 120000)},
    };
    gzip_reader_tuning one_thread;
    one_thread.workers = 0;
    temp_dir dir;
    pieces_listed = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        walked expected = walk_file(dir, c.file, one_thread);
        for (size_t block_size : {512, 4096}) {
            SCOPED_TRACE(block_size);
            gzip_reader_tuning threads;
            threads.workers = 4;
            threads.block_size = block_size;
            threads.window_blocks = 16;
            threads.spacing = 1;
            threads.lister = counting_lister;
            walked got = walk_file(dir, c.file, threads);
            EXPECT_EQ(got.status, expected.status);
            EXPECT_TRUE(got.out == expected.out)
                << got.out.size() << " bytes of keys against " << expected.out.size();
        }
    }
    EXPECT_GT(pieces_listed.load(), 100);
}
