// What a stretch of gzip data shows of its form, and whether decoding it on
// threads gains over decoding it on the caller's thread: data that costs
// little to inflate gains less from threads than handing it between them costs.
#pragma once

#include <cstdint>

// What was decoded in a stretch of the data.
struct member_form {
    uint64_t in;      // compressed bytes passed: headers, data and trailers
    uint64_t out;     // bytes made
    uint64_t members; // members whose trailer was read
};

// What a stretch of data says.
enum form_verdict {
    form_undecided,  // too little seen yet
    form_threads,    // threads gain on it
    form_one_thread, // the caller's thread alone reads it faster
};

// The compressed bytes a verdict is drawn from, by default: enough for a
// few members or blocks of the usual sizes, little of a file's time.
constexpr uint64_t member_form_default_stretch = 1 << 20;

// The verdict on form once it holds at least stretch bytes of input, which
// then starts it afresh; form_undecided before. Data that inflates to
// little more than its size (stored blocks) and members of a few bytes are
// read faster on one thread (doc/parallel.md, One thread or many).
form_verdict member_form_judge(member_form *form, uint64_t stretch);
