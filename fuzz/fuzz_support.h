// Helpers shared by the fuzz targets: descriptors that hold given bytes, an
// independent gzip decoder, and checks that stop the run on a broken promise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// What an independent decoder makes of bytes that begin with the gzip magic:
// zlib's own gzip decoding, member after member, with the checks of the
// stored CRCs and lengths turned off, as the reader does not make them.
enum reference_result {
    reference_well_formed, // whole members, then nothing or bytes that begin none
    reference_damaged,     // cut short or damaged somewhere
    reference_too_large,   // more than the limit: not decoded
};

// Decodes bytes into *content (the content of the whole members before any
// damage).
//
// The reader's own inflater may be more lenient than this decoder: ISA-L
// accepts some Huffman code sets that zlib refuses as incomplete. Where
// FUZZ_INFLATER_MATCHES_REFERENCE is 0, "damaged" here may be data that the
// reader decodes to its end.
reference_result reference_gunzip(const std::string &bytes, std::string *content, size_t limit);

// Everything zlib's raw inflater gives for deflate data, as far as it goes.
std::string inflate_raw_prefix(const std::string &deflated);

// Allocations above this size fail (the allocator returns null) when the
// target runs under AddressSanitizer: a record that asks for more takes the
// "memory cannot be had" path instead of ending the fuzzer.
constexpr uint64_t fuzz_allocation_limit = 64ull << 20;

// True when allocations above fuzz_allocation_limit are known to fail; in
// other builds such an allocation may or may not succeed.
bool fuzz_allocation_limit_exact();
