// The output buffer of the rawkeys: one per process, as standard output is.
#include "key_output.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t output_size = 128 * 1024;

unsigned char output[output_size];
size_t output_used = 0;

} // namespace

void key_output_flush()
{
    if (output_used > 0)
        fwrite(output, 1, output_used, stdout);
    output_used = 0;
}

void key_output_line(const unsigned char *key, size_t size)
{
    if (output_size - output_used <= size) {
        key_output_flush();
        if (size >= output_size) {
            fwrite(key, 1, size, stdout);
            size = 0;
        }
    }
    memcpy(output + output_used, key, size);
    output[output_used + size] = '\n';
    output_used += size + 1;
}
