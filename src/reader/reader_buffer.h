// The size of the reader's buffer of decoded bytes, the same in every mode.
#pragma once

#include <cstddef>

// The most that a view can hold.
constexpr size_t gzip_reader_buffer_size = 128 * 1024;
