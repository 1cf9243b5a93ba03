// What a chunk of one member decoded ahead costs, step by step, on
// realistic records at zlib level 6: the search for its first block
// boundary, one pass of the build's inflater from a boundary (the chain's
// own work), the two passes without the window, the fill, and the chain's
// handover. The chunks are of the tool's default size (384 KiB of input),
// begin at a block boundary and end at the first one past their size.
#include "deflate_block_finder.h"
#include "inflater.h"
#include "raw_builder.h"
#include "window_fill.h"
#include "windowless_decoder.h"
#include "zlib_reference.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr size_t chunk_input = 384 << 10;
constexpr size_t chunk_capacity = 10 * chunk_input;

struct bench_member {
    std::string stream;       // the member's raw deflate data
    std::string output;       // all it decodes to
    std::vector<size_t> bits; // the first bit of each block
    std::vector<size_t> outs; // the output before it
};

// 32 MiB of records in one deflate stream, walked by zlib block by block.
const bench_member &member()
{
    static bench_member m = [] {
        record_plan plan;
        plan.bytes = 32u << 20;
        bench_member made;
        made.stream = deflate_raw(generate_records(plan), 6);
        reference_blocks walk = reference_walk_blocks(made.stream);
        made.output = std::move(walk.output);
        made.bits = std::move(walk.bits);
        made.outs = std::move(walk.outs);
        return made;
    }();
    return m;
}

// Chunks from block boundaries spread over the member's middle half.
struct bench_chunk {
    size_t first, last; // indexes in bits: where it begins and ends
};

std::vector<bench_chunk> chunks()
{
    const bench_member &m = member();
    std::vector<bench_chunk> made;
    for (size_t k = m.bits.size() / 4; k < m.bits.size() * 3 / 4 && made.size() < 16;
         k += m.bits.size() / 32) {
        size_t end = k;
        while (end + 1 < m.bits.size() && m.bits[end] < m.bits[k] + 8 * chunk_input)
            end++;
        made.push_back({k, end});
    }
    return made;
}

const unsigned char *bytes_at(size_t bit)
{
    return reinterpret_cast<const unsigned char *>(member().stream.data()) + bit / 8;
}

std::string window_before(size_t out)
{
    size_t from = out > window_fill_window_size ? out - window_fill_window_size : 0;
    return member().output.substr(from, out - from);
}

size_t chunk_output(const bench_chunk &c)
{
    return member().outs[c.last] - member().outs[c.first];
}

// One pass of the inflater over the chunk, with its true window, up to its
// last boundary; returns the bytes made.
size_t inflate_chunk(inflater *f, const bench_chunk &c, std::vector<unsigned char> *out)
{
    const bench_member &m = member();
    std::string window = window_before(m.outs[c.first]);
    size_t from = m.bits[c.first];
    inflater_reset(f);
    inflater_start_at_block(f, from % 8, reinterpret_cast<const unsigned char *>(window.data()),
                            window.size());
    inflater_stop_at(f, m.bits[c.last] - 8 * (from / 8), false);
    inflater_io io{};
    io.next_in = bytes_at(from);
    io.avail_in = m.stream.size() - from / 8;
    io.next_out = out->data();
    io.avail_out = out->size();
    while (inflater_run(f, &io) == inflater_more) {
    }
    return out->size() - io.avail_out;
}

bool decode_windowless(windowless_decoder *d, const bench_chunk &c)
{
    const bench_member &m = member();
    size_t from = m.bits[c.first];
    windowless_decoder_begin(d, from % 8, m.bits[c.last] - 8 * (from / 8));
    return windowless_decoder_run(d, bytes_at(from), m.stream.size() - from / 8, false) ==
           windowless_decoder_done;
}

// From a byte a third of the way into a block, as a chunk's start falls,
// to the first candidate: the bytes searched.
void find_boundary(benchmark::State &state)
{
    const bench_member &m = member();
    std::vector<bench_chunk> all = chunks();
    size_t searched = 0, found = 0;
    for (auto _ : state) {
        for (const bench_chunk &c : all) {
            size_t start = (m.bits[c.first] + (m.bits[c.first + 1] - m.bits[c.first]) / 3) / 8;
            deflate_block_candidate candidate;
            size_t undecided;
            size_t size = std::min<size_t>(chunk_input, m.stream.size() - start);
            if (deflate_block_finder_next(bytes_at(8 * start), size, 0, 8 * size - 1, &candidate,
                                          &undecided) == deflate_block_found) {
                searched += candidate.first_bit / 8;
                found++;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(searched));
    state.counters["chunks"] = static_cast<double>(all.size());
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

// The chain's own work on the same bytes: output per second.
void inflate_once(benchmark::State &state)
{
    std::vector<bench_chunk> all = chunks();
    inflater *f = inflater_open();
    std::vector<unsigned char> out(chunk_capacity);
    size_t made = 0;
    for (auto _ : state) {
        for (const bench_chunk &c : all)
            made += inflate_chunk(f, c, &out);
    }
    inflater_close(f);
    state.SetBytesProcessed(static_cast<int64_t>(made));
}

void windowless_twice(benchmark::State &state)
{
    std::vector<bench_chunk> all = chunks();
    windowless_decoder d{};
    if (!windowless_decoder_open(&d, chunk_capacity, true)) {
        state.SkipWithError("no memory");
        return;
    }
    size_t made = 0;
    for (auto _ : state) {
        for (const bench_chunk &c : all) {
            if (!decode_windowless(&d, c)) {
                state.SkipWithError("a chunk did not decode");
                break;
            }
            made += d.size;
        }
    }
    windowless_decoder_close(&d);
    state.SetBytesProcessed(static_cast<int64_t>(made));
}

// The fill of a chunk decoded twice, from its true window, into a buffer
// of its own (the tool fills in place); the share of its bytes that come
// from the window.
void fill(benchmark::State &state)
{
    const bench_member &m = member();
    bench_chunk c = chunks()[0];
    windowless_decoder d{};
    if (!windowless_decoder_open(&d, chunk_capacity, true) || !decode_windowless(&d, c)) {
        windowless_decoder_close(&d);
        state.SkipWithError("the chunk did not decode");
        return;
    }
    std::string window = window_before(m.outs[c.first]);
    std::vector<unsigned char> out(d.size);
    size_t from_window = 0;
    for (size_t i = 0; i < d.size; i++)
        from_window += d.out_a[i] != d.out_b[i];
    for (auto _ : state) {
        window_fill(d.out_a, d.out_b, d.size, reinterpret_cast<const unsigned char *>(window.data()),
                    window.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    if (out.size() != chunk_output(c) ||
        m.output.compare(m.outs[c.first], out.size(), reinterpret_cast<char *>(out.data()),
                         out.size()) != 0)
        state.SkipWithError("the fill is not the member's output");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size));
    state.counters["from_window"] = static_cast<double>(from_window) / static_cast<double>(d.size);
    windowless_decoder_close(&d);
}

// What the chain does to take a chunk: its own last 32 KiB, the window at
// the chunk's end filled from them, and a restart there.
void handover(benchmark::State &state)
{
    const bench_member &m = member();
    bench_chunk c = chunks()[0];
    windowless_decoder d{};
    inflater *chain = inflater_open();
    std::vector<unsigned char> out(chunk_capacity);
    if (!windowless_decoder_open(&d, chunk_capacity, true) || !decode_windowless(&d, c) ||
        d.size < window_fill_window_size) {
        windowless_decoder_close(&d);
        inflater_close(chain);
        state.SkipWithError("the chunk did not decode");
        return;
    }
    inflate_chunk(chain, chunks()[1], &out);
    std::vector<unsigned char> window(window_fill_window_size), next(window_fill_window_size);
    size_t tail = d.size - window_fill_window_size;
    for (auto _ : state) {
        size_t size = inflater_window(chain, window.data());
        window_fill(d.out_a + tail, d.out_b + tail, window_fill_window_size, window.data(), size,
                    next.data());
        inflater_reset(chain);
        inflater_start_at_block(chain, m.bits[c.last] % 8, next.data(), next.size());
        benchmark::DoNotOptimize(next.data());
    }
    windowless_decoder_close(&d);
    inflater_close(chain);
}

} // namespace

BENCHMARK(find_boundary)->Unit(benchmark::kMillisecond);
BENCHMARK(inflate_once)->Unit(benchmark::kMillisecond);
BENCHMARK(windowless_twice)->Unit(benchmark::kMillisecond);
BENCHMARK(fill)->Unit(benchmark::kMicrosecond);
BENCHMARK(handover)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
