// The output buffer of the rawkeys.
#include "key_output.h"

#include <cerrno>
#include <cstdio>

void key_output_note_failure(key_output *output)
{
    if (output->write_error == 0)
        output->write_error = errno != 0 ? errno : EIO;
}

static void write_out(key_output *output, const void *bytes, size_t size)
{
    if (fwrite(bytes, 1, size, stdout) != size)
        key_output_note_failure(output);
}

void key_output_flush(key_output *output)
{
    if (output->used > 0)
        write_out(output, output->data, output->used);
    output->used = 0;
}

void key_output_lines(key_output *output, const unsigned char *lines, size_t size)
{
    if (size > key_output_size - output->used) {
        key_output_flush(output);
        if (size > key_output_size) {
            write_out(output, lines, size);
            return;
        }
    }
    memcpy(output->data + output->used, lines, size);
    output->used += size;
}

void key_output_long_line(key_output *output, const unsigned char *key, size_t size)
{
    key_output_flush(output);
    if (size < key_output_size) {
        key_output_line(output, key, size);
        return;
    }
    write_out(output, key, size);
    output->data[output->used++] = '\n';
}
