// inflate_floor: decodes every gzip member of a file with the inflater the
// tool was built with, into a buffer it never looks at. The speed a listing
// could reach if walking the records were free: the benchmark's floor.
#include "inflater.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t input_size = 16384; // the reader's input reads
constexpr size_t output_size = 128 * 1024;

unsigned char input[input_size];
unsigned char output[output_size];

struct source {
    FILE *file;
    const unsigned char *next = input;
    size_t avail = 0;
    unsigned char returned[8];
    size_t returned_next = 0, returned_count = 0;

    bool refill()
    {
        avail = fread(input, 1, input_size, file);
        next = input;
        return avail > 0;
    }
    int byte()
    {
        if (returned_next < returned_count)
            return returned[returned_next++];
        if (avail == 0 && !refill())
            return -1;
        avail--;
        return *next++;
    }
    bool skip(size_t count)
    {
        for (size_t i = 0; i < count; i++)
            if (byte() < 0)
                return false;
        return true;
    }
    bool skip_zero_terminated()
    {
        int c;
        while ((c = byte()) > 0) {
        }
        return c == 0;
    }
};

// Skips a member header; false at the end of the file or on anything that
// is not a plain deflate member.
bool skip_header(source &in)
{
    int id1 = in.byte(), id2 = in.byte(), method = in.byte(), flags = in.byte();
    if (id1 != 0x1F || id2 != 0x8B || method != 8 || flags < 0 || !in.skip(6))
        return false;
    if (flags & 0x04) {
        int low = in.byte(), high = in.byte();
        if (high < 0 || !in.skip(static_cast<size_t>(low | high << 8)))
            return false;
    }
    if ((flags & 0x08) && !in.skip_zero_terminated())
        return false;
    if ((flags & 0x10) && !in.skip_zero_terminated())
        return false;
    return !(flags & 0x02) || in.skip(2);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: inflate_floor FILE.gz\n");
        return 2;
    }
    source in;
    in.file = fopen(argv[1], "rb");
    inflater *state = inflater_open();
    if (in.file == nullptr || state == nullptr) {
        perror("inflate_floor");
        return 1;
    }
    unsigned long long total = 0;
    int members = 0;
    while (skip_header(in)) {
        if (members++ > 0)
            inflater_reset(state);
        inflater_result result = inflater_more;
        while (result == inflater_more) {
            if (in.avail == 0 && !in.refill()) {
                fprintf(stderr, "inflate_floor: cut short\n");
                return 1;
            }
            inflater_io io{};
            io.next_in = in.next;
            io.avail_in = in.avail;
            io.next_out = output;
            io.avail_out = output_size;
            result = inflater_run(state, &io);
            in.next = io.next_in;
            in.avail = io.avail_in;
            total += output_size - io.avail_out;
            if (result == inflater_member_end) {
                memcpy(in.returned, io.returned, io.returned_count);
                in.returned_next = 0;
                in.returned_count = io.returned_count;
            }
        }
        if (result != inflater_member_end || !in.skip(8)) {
            fprintf(stderr, "inflate_floor: damaged data\n");
            return 1;
        }
    }
    fprintf(stderr, "%s: %d members, %llu bytes\n", inflater_name(), members, total);
    return 0;
}
