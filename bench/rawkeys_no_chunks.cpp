// The tool with no chunks of a member decoded ahead: one member is inflated
// by one worker alone, as before chunks. The benchmark holds the tool to it
// on data where chunks cannot help.
#include "gzip_reader.h"
#include "rawkeys.h"

int main(int argc, char **argv)
{
    gzip_reader_tuning tuning;
    tuning.chunk_size = gzip_reader_no_chunks;
    gzip_reader_set_default_tuning(&tuning);
    return rawkeys_main(argc, argv);
}
