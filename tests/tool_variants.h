// The builds of the tool that every process-level test runs: the tool
// itself (threads when the machine has more than one CPU), the tool on one
// thread, and the tool on threads with blocks so small that speculation,
// hand-over between tasks and joined pieces happen on files of a few KiB,
// and chunks of a member decoded ahead every few hundred bytes; and the
// tool on 16 threads with such blocks, whose reading goes from threads to
// one thread and back every KiB of input.
#pragma once

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

struct tool_variant {
    const char *name;
    const char *path;
};

inline std::vector<tool_variant> tool_variants()
{
    return {{"tool", RAWKEYS_EXE},
            {"one_thread", RAWKEYS_ONE_THREAD_EXE},
            {"tiny_blocks", RAWKEYS_TINY_BLOCKS_EXE},
            {"many_switching", RAWKEYS_MANY_SWITCHING_EXE}};
}

inline void PrintTo(const tool_variant &variant, std::ostream *out)
{
    *out << variant.name;
}

inline std::string tool_variant_name(const testing::TestParamInfo<tool_variant> &info)
{
    return info.param.name;
}
