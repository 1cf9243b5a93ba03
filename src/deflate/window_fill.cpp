// The fill takes 32 bytes at a time. Where the output no longer depends on
// the window they are all equal, and are copied whole (or left as they are,
// in place). Elsewhere the window bytes are most of them, in runs of a few
// bytes only, as matches copy matches: all 32 are looked up without a
// branch, the equal ones at index 0, and blended with a. An index before
// the window's start is noted and the lookup kept inside the window; the
// call fails at the end. That runs at three times a branch per byte
// (doc/parallel.md, measured costs).
#include "window_fill.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr size_t group_size = 32;

// The window index that a byte from the made-up windows names.
size_t named_index(unsigned char a, unsigned char b)
{
    return static_cast<size_t>(b & 0x7Fu) << 8 | a;
}

// Byte by byte, for what is left over from the groups. An index before
// start wraps around to window_size or more, as none reaches
// window_fill_window_size.
bool fill_bytes(const unsigned char *a, const unsigned char *b, size_t size,
                const unsigned char *window, size_t window_size, unsigned char *out)
{
    size_t start = window_fill_window_size - window_size;
    for (size_t j = 0; j < size; j++) {
        if (a[j] == b[j]) {
            out[j] = a[j];
            continue;
        }
        size_t at = named_index(a[j], b[j]) - start;
        if (at >= window_size)
            return false;
        out[j] = window[at];
    }
    return true;
}

#if defined(__SSE2__)

// The 16-bit window offsets (index less start) that 8 of a vector's bytes
// name, low or high half, 0 where a and b are equal. The offsets fit in
// int16_t: a negative one (before the window) is ORed into *before and
// made 0.
__m128i half_offsets(__m128i a, __m128i b_low7, __m128i equal, __m128i start, bool high,
                     __m128i *before)
{
    __m128i index = high ? _mm_unpackhi_epi8(a, b_low7) : _mm_unpacklo_epi8(a, b_low7);
    __m128i equal16 = high ? _mm_unpackhi_epi8(equal, equal) : _mm_unpacklo_epi8(equal, equal);
    __m128i offset = _mm_andnot_si128(equal16, _mm_sub_epi16(index, start));
    *before = _mm_or_si128(*before, offset);
    return _mm_max_epi16(offset, _mm_setzero_si128());
}

// The window bytes at 8 offsets, as the low 8 bytes of a vector.
uint64_t look_up(const unsigned char *window, __m128i offsets)
{
    alignas(16) uint16_t at[8];
    _mm_store_si128(reinterpret_cast<__m128i *>(at), offsets);
    uint64_t bytes = 0;
    for (unsigned i = 0; i < 8; i++)
        bytes |= static_cast<uint64_t>(window[at[i]]) << (8 * i);
    return bytes;
}

__m128i look_up_16(const unsigned char *window, __m128i low, __m128i high)
{
    return _mm_set_epi64x(static_cast<long long>(look_up(window, high)),
                          static_cast<long long>(look_up(window, low)));
}

__m128i blend(__m128i equal, __m128i a, __m128i looked_up)
{
    return _mm_or_si128(_mm_and_si128(equal, a), _mm_andnot_si128(equal, looked_up));
}

// The whole groups of size; returns the bytes done, or SIZE_MAX when an
// index is before the window. window_size is 1 or more.
size_t fill_groups(const unsigned char *a, const unsigned char *b, size_t size,
                   const unsigned char *window, size_t window_size, unsigned char *out)
{
    const __m128i start = _mm_set1_epi16(static_cast<short>(window_fill_window_size - window_size));
    const __m128i low7 = _mm_set1_epi8(0x7F);
    __m128i before = _mm_setzero_si128();
    size_t j = 0;
    for (; j + group_size <= size; j += group_size) {
        __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + j));
        __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + j + 16));
        __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + j));
        __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + j + 16));
        __m128i equal0 = _mm_cmpeq_epi8(a0, b0), equal1 = _mm_cmpeq_epi8(a1, b1);
        if (_mm_movemask_epi8(_mm_and_si128(equal0, equal1)) == 0xFFFF) {
            if (out != a) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + j), a0);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + j + 16), a1);
            }
            continue;
        }
        __m128i high0 = _mm_and_si128(b0, low7), high1 = _mm_and_si128(b1, low7);
        __m128i window0 = look_up_16(window, half_offsets(a0, high0, equal0, start, false, &before),
                                     half_offsets(a0, high0, equal0, start, true, &before));
        __m128i window1 = look_up_16(window, half_offsets(a1, high1, equal1, start, false, &before),
                                     half_offsets(a1, high1, equal1, start, true, &before));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + j), blend(equal0, a0, window0));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + j + 16), blend(equal1, a1, window1));
    }
    // The sign bits of the 16-bit offsets.
    return (_mm_movemask_epi8(before) & 0xAAAA) != 0 ? SIZE_MAX : j;
}

#else

size_t fill_groups(const unsigned char *a, const unsigned char *b, size_t size,
                   const unsigned char *window, size_t window_size, unsigned char *out)
{
    size_t j = 0;
    for (; j + group_size <= size; j += group_size) {
        if (memcmp(a + j, b + j, group_size) != 0) {
            if (!fill_bytes(a + j, b + j, group_size, window, window_size, out + j))
                return SIZE_MAX;
        } else if (out != a) {
            memcpy(out + j, a + j, group_size);
        }
    }
    return j;
}

#endif

} // namespace

void window_fill_made_up(unsigned char *window_a, unsigned char *window_b)
{
    for (size_t q = 0; q < window_fill_window_size; q++) {
        unsigned char low = static_cast<unsigned char>(q & 0xFF);
        unsigned char high = static_cast<unsigned char>(q >> 8);
        window_a[q] = low;
        window_b[q] = high == low ? static_cast<unsigned char>(high | 0x80) : high;
    }
}

bool window_fill(const unsigned char *a, const unsigned char *b, size_t size,
                 const unsigned char *window, size_t window_size, unsigned char *out)
{
    // The groups look up the equal bytes at offset 0: an empty window has none.
    size_t done = window_size > 0 ? fill_groups(a, b, size, window, window_size, out) : 0;
    if (done == SIZE_MAX)
        return false;
    return fill_bytes(a + done, b + done, size - done, window, window_size, out + done);
}
