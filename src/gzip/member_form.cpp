// Judging a stretch of gzip data by its form.
#include "member_form.h"

namespace {

// Output below this many times the input (in eighths) is mostly stored
// blocks, which inflate as a copy.
constexpr uint64_t least_ratio_eighths = 10;
// Members with less compressed input than this cost more in their
// headers, trailers and hand-overs than in their inflating
// (doc/parallel.md, One thread or many).
constexpr uint64_t least_member_input = 64;

} // namespace

form_verdict member_form_judge(member_form *form, uint64_t stretch)
{
    if (form->in < stretch)
        return form_undecided;
    bool cheap = form->out * 8 < form->in * least_ratio_eighths ||
                 form->in < form->members * least_member_input;
    *form = member_form{};
    return cheap ? form_one_thread : form_threads;
}
