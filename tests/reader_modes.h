// The ways a reader can be run, for tests that must hold in every one: on
// one thread, on threads with the default sizes, on threads with tiny
// blocks and windows, so that speculation, hand-over between tasks and
// pieces joined for a view happen on files of a few hundred bytes, and with
// tiny chunks of a member decoded ahead, a chunk every few hundred bytes,
// by the reader and by two chunk threads, which also fill in the pieces of
// chunks handed over; on 16 workers; and with the reading handed from
// threads to one thread and back every few hundred bytes of input, at
// members' starts and inside members.
#pragma once

#include "gzip_reader.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

struct reader_mode {
    const char *name;
    gzip_reader_tuning tuning;
};

inline std::vector<reader_mode> reader_modes()
{
    gzip_reader_tuning one_thread;
    one_thread.workers = 0;
    gzip_reader_tuning threads;
    threads.workers = 2;
    gzip_reader_tuning tiny_one_worker;
    tiny_one_worker.workers = 1;
    tiny_one_worker.block_size = 32;
    tiny_one_worker.window_blocks = 4;
    tiny_one_worker.spacing = 1;
    gzip_reader_tuning tiny;
    tiny.workers = 3;
    tiny.block_size = 32;
    tiny.window_blocks = 4;
    tiny.spacing = 1;
    gzip_reader_tuning small;
    small.workers = 4;
    small.block_size = 512;
    small.window_blocks = 16;
    small.spacing = 1;
    gzip_reader_tuning tiny_chunks;
    tiny_chunks.workers = 4;
    tiny_chunks.block_size = 64;
    tiny_chunks.spacing = 1;
    tiny_chunks.chunk_size = 300;
    gzip_reader_tuning many;
    many.workers = 16;
    many.block_size = 32;
    many.window_blocks = 8;
    many.spacing = 1;
    gzip_reader_tuning switching;
    switching.workers = 4;
    switching.block_size = 64;
    switching.spacing = 1;
    switching.chunk_size = 300;
    switching.form_stretch = 200;
    switching.form_alternate = true;
    gzip_reader_tuning many_switching = many;
    many_switching.form_stretch = 64;
    many_switching.form_alternate = true;
    return {{"one_thread", one_thread}, {"threads", threads}, {"tiny_one_worker", tiny_one_worker},
            {"tiny", tiny}, {"small", small}, {"tiny_chunks", tiny_chunks}, {"many", many},
            {"switching", switching}, {"many_switching", many_switching}};
}

inline void PrintTo(const reader_mode &mode, std::ostream *out)
{
    *out << mode.name;
}

inline std::string reader_mode_name(const testing::TestParamInfo<reader_mode> &info)
{
    return info.param.name;
}
