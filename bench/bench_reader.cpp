// The gzip reader alone, on realistic records: reads of a few sizes, and
// the view the walk uses, over one member, many members and a plain file.
#include "gzip_reader.h"
#include "raw_builder.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Times the reader's two ways of handing out data, copying reads and in-place views, on the same
// generated records stored in three forms. main builds the files before the benchmarks run. Each
// iteration then opens a fresh reader on the form picked by range(0), drains it and closes it, so
// opening and closing are timed too. Throughput is counted in uncompressed bytes, which makes the
// three forms comparable.
constexpr size_t data_bytes = 32u << 20;

struct bench_file {
    std::string name;
    std::string path;
    size_t content_size;
};

// Writes the three forms once per run into the temporary folder.
const std::vector<bench_file> &bench_files()
{
    // The lambda runs on the first call only; later calls get the same list, so the paths main
    // unlinks are the ones written here.
    static std::vector<bench_file> files = [] {
        record_plan plan;
        plan.bytes = data_bytes;
        std::string data = generate_records(plan);
        std::vector<size_t> cuts;
        // Cuts fall strictly inside the data, never at 0 or at its end: exactly 32 MiB would give
        // 255 of them.
        for (size_t at = 128 * 1024; at < data.size(); at += 128 * 1024)
            cuts.push_back(at);
        const char *dir = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp";
        std::vector<bench_file> made;
        std::string forms[] = {gzip_members(data, {}, 6), gzip_members(data, cuts, 6), data};
        const char *names[] = {"one-member.gz", "members.gz", "plain.raw"};
        for (int i = 0; i < 3; i++) {
            // The process id keeps runs going on at the same time from overwriting each other's
            // files.
            std::string path = std::string(dir) + "/bench_reader." + std::to_string(getpid()) +
                               "." + names[i];
            FILE *f = fopen(path.c_str(), "wb");
            if (f == nullptr || fwrite(forms[i].data(), 1, forms[i].size(), f) != forms[i].size())
                abort();
            fclose(f);
            made.push_back({names[i], path, data.size()});
        }
        return made;
    }();
    return files;
}

gzip_reader *open_form(benchmark::State &state)
{
    const bench_file &file = bench_files()[static_cast<size_t>(state.range(0))];
    int fd = open(file.path.c_str(), O_RDONLY);
    gzip_reader *reader = fd >= 0 ? gzip_reader_open(fd, "rb") : nullptr;
    if (reader == nullptr)
        state.SkipWithError("cannot open the benchmark file");
    // On null the callers return at once, before finish sets a throughput.
    return reader;
}

void finish(benchmark::State &state)
{
    const bench_file &file = bench_files()[static_cast<size_t>(state.range(0))];
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.content_size));
    state.SetLabel(file.name);
}

// Reads of range(1) bytes until the data ends.
void read_pieces(benchmark::State &state)
{
    std::vector<unsigned char> buffer(static_cast<size_t>(state.range(1)));
    for (auto _ : state) {
        gzip_reader *reader = open_form(state);
        if (reader == nullptr)
            return;
        // Only a full buffer continues the loop; a short count, 0 or a negative result ends it.
        while (gzip_reader_read(reader, buffer.data(), buffer.size()) ==
               static_cast<int>(buffer.size())) {
        }
        gzip_reader_close(reader);
    }
    finish(state);
}

// Views of about a record, each taken whole: the walk's way through the data.
void view_records(benchmark::State &state)
{
    for (auto _ : state) {
        gzip_reader *reader = open_form(state);
        if (reader == nullptr)
            return;
        const unsigned char *bytes;
        size_t seen;
        while ((seen = gzip_reader_view(reader, 1100, &bytes)) > 0) {
            benchmark::DoNotOptimize(bytes[0]);
            // A view may show more than was asked for, so the step is capped: 5000 bytes shown
            // advance by 1100, the last 300 by 300.
            gzip_reader_consume(reader, seen < 1100 ? seen : 1100);
        }
        gzip_reader_close(reader);
    }
    finish(state);
}

} // namespace

// Three forms times three read lengths give nine runs; at 4 bytes the cost of the call itself
// weighs most.
BENCHMARK(read_pieces)->ArgsProduct({{0, 1, 2}, {4, 1024, 1 << 20}})->Unit(benchmark::kMillisecond);
BENCHMARK(view_records)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Generating and compressing the data here keeps that work out of the first benchmark's time.
    bench_files();
    benchmark::RunSpecifiedBenchmarks();
    for (const bench_file &file : bench_files())
        unlink(file.path.c_str());
    benchmark::Shutdown();
    return 0;
}
