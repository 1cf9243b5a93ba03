// Helpers shared by the fuzz targets: descriptors that hold given bytes,
// zlib's reading of the data (zlib_reference.h), and checks that stop the run
// on a broken promise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zlib_reference.h"

// Stops the process with the failed condition and its line: the fuzzer keeps
// the input, the replay runner fails its test.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition))                                                                          \
            fuzz_check_failed(#condition, __FILE__, __LINE__);                                     \
    } while (0)

[[noreturn]] void fuzz_check_failed(const char *condition, const char *file, int line);

// A descriptor positioned at the start of bytes: an anonymous regular file,
// or, when as_pipe and the bytes fit the pipe's buffer, a pipe whose writing
// end is already closed. Stops the process when none can be made.
int fuzz_descriptor(const std::string &bytes, bool as_pipe);

// Allocations above this size fail (the allocator returns null) when the
// target runs under AddressSanitizer: a record that asks for more takes the
// "memory cannot be had" path instead of ending the fuzzer.
constexpr uint64_t fuzz_allocation_limit = 64ull << 20;

// True when allocations above fuzz_allocation_limit are known to fail; in
// other builds such an allocation may or may not succeed.
bool fuzz_allocation_limit_exact();
