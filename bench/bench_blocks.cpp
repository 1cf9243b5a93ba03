// What a deflate block costs the build's inflater, against ISA-L's and
// zlib's own streaming decoders, on streams of many small blocks: realistic
// records at zlib level 6 with a sync flush every 1, 4 or 16 KiB (each
// flush ends a block and adds an empty stored one), and with none. Every
// decoder takes the same input spans and output rooms as the tool's reader
// (128 KiB each); the counters give nanoseconds per block and blocks per
// second, from the block count zlib finds in the stream.
#include "deflate_header.h"
#include "inflater.h"
#include "raw_builder.h"
#include "zlib_reference.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>
#include <zlib.h>
#ifdef RAWKEYS_BENCH_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace {

constexpr size_t span_size = 128 * 1024;
constexpr size_t room_size = 128 * 1024;

struct bench_stream {
    std::string deflated; // raw deflate data
    size_t output_size;
    size_t blocks;
    std::vector<size_t> bits; // the first bit of each block
};

// 32 MiB of records, flushed every `every` bytes (0: never).
const bench_stream &stream(size_t every)
{
    static std::map<size_t, bench_stream> made;
    auto it = made.find(every);
    if (it != made.end())
        return it->second;
    record_plan plan;
    plan.bytes = 32u << 20;
    plan.seed = 7;
    std::string member = gzip_member_in_blocks(generate_records(plan), 6, Z_DEFAULT_STRATEGY, 8,
                                               every, Z_SYNC_FLUSH);
    bench_stream s;
    s.deflated = member.substr(gzip_header().size(), member.size() - gzip_header().size() - 8);
    reference_blocks walk = reference_walk_blocks(s.deflated);
    s.output_size = walk.output.size();
    s.blocks = walk.bits.size();
    s.bits = walk.bits;
    return made.emplace(every, std::move(s)).first->second;
}

unsigned char room[room_size];

void count(benchmark::State &state, const bench_stream &s)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.output_size));
    state.counters["blocks"] = static_cast<double>(s.blocks);
    state.counters["ns_per_block"] = benchmark::Counter(
        static_cast<double>(s.blocks) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
}

void build_inflater(benchmark::State &state)
{
    const bench_stream &s = stream(static_cast<size_t>(state.range(0)));
    inflater *f = inflater_open();
    for (auto _ : state) {
        inflater_reset(f);
        inflater_io io{};
        size_t at = 0;
        inflater_result result = inflater_more;
        while (result == inflater_more) {
            if (io.avail_in == 0) {
                io.next_in = reinterpret_cast<const unsigned char *>(s.deflated.data()) + at;
                io.avail_in = std::min(span_size, s.deflated.size() - at);
                io.input_final = at + io.avail_in == s.deflated.size();
                at += io.avail_in;
            }
            io.next_out = room;
            io.avail_out = room_size;
            result = inflater_run(f, &io);
        }
        if (result != inflater_member_end)
            state.SkipWithError("the stream did not decode");
        benchmark::DoNotOptimize(room);
    }
    inflater_close(f);
    count(state, s);
}

void zlib_inflate(benchmark::State &state)
{
    const bench_stream &s = stream(static_cast<size_t>(state.range(0)));
    z_stream z{};
    inflateInit2(&z, -15);
    for (auto _ : state) {
        inflateReset(&z);
        size_t at = 0;
        int result = Z_OK;
        while (result == Z_OK) {
            if (z.avail_in == 0) {
                z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(s.deflated.data())) + at;
                z.avail_in = static_cast<uInt>(std::min(span_size, s.deflated.size() - at));
                at += z.avail_in;
            }
            z.next_out = room;
            z.avail_out = room_size;
            result = inflate(&z, Z_NO_FLUSH);
        }
        if (result != Z_STREAM_END)
            state.SkipWithError("the stream did not decode");
        benchmark::DoNotOptimize(room);
    }
    inflateEnd(&z);
    count(state, s);
}

// The build's check of each block's header by zlib's rules, alone.
void header_check(benchmark::State &state)
{
    const bench_stream &s = stream(static_cast<size_t>(state.range(0)));
    const auto *bytes = reinterpret_cast<const unsigned char *>(s.deflated.data());
    for (auto _ : state) {
        size_t whole = 0;
        for (size_t bit : s.bits) {
            deflate_header header;
            whole += deflate_header_read(bytes + bit / 8, s.deflated.size() - bit / 8,
                                         static_cast<unsigned>(bit % 8), &header) ==
                     deflate_header_whole;
        }
        benchmark::DoNotOptimize(whole);
    }
    count(state, s);
}
BENCHMARK(header_check)->Arg(1024)->Arg(0)->Unit(benchmark::kMillisecond);

#ifdef RAWKEYS_BENCH_ISAL
void isal_inflate_alone(benchmark::State &state)
{
    const bench_stream &s = stream(static_cast<size_t>(state.range(0)));
    static inflate_state isal;
    for (auto _ : state) {
        isal_inflate_init(&isal);
        isal.crc_flag = ISAL_DEFLATE;
        size_t at = 0;
        while (isal.block_state != ISAL_BLOCK_FINISH) {
            if (isal.avail_in == 0) {
                isal.next_in = reinterpret_cast<uint8_t *>(const_cast<char *>(s.deflated.data())) + at;
                isal.avail_in = static_cast<uint32_t>(std::min(span_size, s.deflated.size() - at));
                at += isal.avail_in;
            }
            isal.next_out = room;
            isal.avail_out = room_size;
            if (isal_inflate(&isal) != ISAL_DECOMP_OK) {
                state.SkipWithError("the stream did not decode");
                break;
            }
        }
        benchmark::DoNotOptimize(room);
    }
    count(state, s);
}
BENCHMARK(isal_inflate_alone)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(0)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(build_inflater)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(zlib_inflate)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
