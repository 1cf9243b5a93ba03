// The output buffer of the rawkeys.
#include "key_output.h"

#include <cstdio>

void key_output_flush(key_output *output)
{
    if (output->used > 0)
        fwrite(output->data, 1, output->used, stdout);
    output->used = 0;
}

void key_output_long_line(key_output *output, const unsigned char *key, size_t size)
{
    key_output_flush(output);
    if (size < key_output_size) {
        key_output_line(output, key, size);
        return;
    }
    fwrite(key, 1, size, stdout);
    output->data[output->used++] = '\n';
}
