// The pre-walk of a piece against a walk of the whole stream: wherever a
// pre-walk begins where the walk stands, it lists exactly the keys the walk
// lists over the same records, and it ends where the walk stands too. The
// walk here is the record format read field by field, apart from the tool's.
#include "raw_builder.h"
#include "record_prewalk.h"

#include <gtest/gtest.h>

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
                    record_prewalk result{};
                    bool listed = record_prewalk_piece(
                        reinterpret_cast<const unsigned char *>(c.data.data()) + start, size,
                        keys.data(), room, &result);
                    if (!listed)
                        continue;
                    ASSERT_LT(result.begin, result.end);
                    ASSERT_LE(result.end, size);
                    ASSERT_LE(result.keys_size, room);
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
                                          result.keys_size),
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
        record_prewalk result{};
        ASSERT_TRUE(record_prewalk_piece(reinterpret_cast<const unsigned char *>(data.data()) + start,
                                         4096, keys.data(), keys.size(), &result));
        EXPECT_EQ(start + result.begin, first->first);
        EXPECT_EQ(start + result.end, last->first);
    }
}
