// The fill alone, on made-up output: the made-up windows name every index,
// and every length, alignment and share of window bytes fills as the
// definition reads, with an index before the window wherever it is.
#include "raw_builder.h"
#include "window_fill.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t no_end = SIZE_MAX;

TEST(WindowFill, MadeUpWindowsDifferEverywhereAndNameTheirIndex)
{
    std::vector<unsigned char> a(window_fill_window_size), b(window_fill_window_size);
    window_fill_made_up(a.data(), b.data());
    for (size_t q = 0; q < window_fill_window_size; q++) {
        ASSERT_NE(a[q], b[q]) << q;
        ASSERT_EQ(static_cast<size_t>((b[q] & 0x7F) << 8 | a[q]), q);
    }
}

// Made-up output at every length and alignment around the 32-byte groups,
// window bytes dense or sparse, with windows of every kind of size and one
// index before the window at chosen places: the fill as the definition
// reads, apart and in place.
TEST(WindowFill, EveryLengthAlignmentAndFailingPlace)
{
    std::vector<unsigned char> made_a(window_fill_window_size), made_b(window_fill_window_size);
    window_fill_made_up(made_a.data(), made_b.data());
    std::mt19937 random(13);
    for (size_t window_size : {0, 1, 20000, 32768}) {
        const size_t start = window_fill_window_size - window_size;
        std::string real = random_bytes(window_size, 12);
        const auto *window = reinterpret_cast<const unsigned char *>(real.data());
        for (size_t size : {0, 1, 15, 31, 32, 33, 63, 64, 65, 100, 1000})
            for (size_t align : {0, 1, 7})
                for (unsigned per_mille : {0, 50, 600, 1000})
                    for (size_t bad : {no_end, size_t{0}, size_t{16}, size_t{31}, size_t{32}, size - 1}) {
                        if (bad != no_end && (bad >= size || start == 0))
                            continue;
                        std::vector<unsigned char> a(size + align), b(size + align), out(size + align);
                        std::vector<unsigned char> expected(size);
                        unsigned char *pa = a.data() + align, *pb = b.data() + align;
                        bool fills = true;
                        for (size_t j = 0; j < size; j++) {
                            bool named = j == bad || random() % 1000 < per_mille;
                            bool before = j == bad || window_size == 0;
                            size_t q = before ? random() % start : start + random() % window_size;
                            fills = fills && !(named && before);
                            pa[j] = named ? made_a[q] : static_cast<unsigned char>(random());
                            pb[j] = named ? made_b[q] : pa[j];
                            expected[j] = named && !before ? window[q - start] : pa[j];
                        }
                        SCOPED_TRACE(std::to_string(size) + " bytes at " + std::to_string(align) + ", " +
                                     std::to_string(per_mille) + "/1000 named, window of " +
                                     std::to_string(window_size) + ", bad at " + std::to_string(bad));
                        for (unsigned char *to : {out.data() + align, pa}) { // apart, then in place
                            ASSERT_EQ(window_fill(pa, pb, size, window, window_size, to), fills);
                            if (fills) {
                                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), to));
                            }
                        }
                    }
    }
}

} // namespace
