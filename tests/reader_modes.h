// The ways a reader can be run, for tests that must hold in every one: on
// one thread, on threads with the default sizes, on threads with tiny
// blocks and windows, so that speculation, hand-over between tasks and
// pieces joined for a view happen on files of a few hundred bytes, and with
// tiny chunks of a member decoded ahead, a chunk every few hundred bytes,
// by the reader and by two chunk threads, which also fill in the pieces of
// chunks handed over.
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
    return {{"one_thread", one_thread}, {"threads", threads}, {"tiny_one_worker", tiny_one_worker},
            {"tiny", tiny}, {"small", small}, {"tiny_chunks", tiny_chunks}};
}

inline void PrintTo(const reader_mode &mode, std::ostream *out)
{
    *out << mode.name;
}

inline std::string reader_mode_name(const testing::TestParamInfo<reader_mode> &info)
{
    return info.param.name;
}
