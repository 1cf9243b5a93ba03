// The tool with its reader tuned at build time, so that the process-level
// tests run in each of the reader's modes: TUNED_WORKERS decoding threads
// (0 for none), blocks of TUNED_BLOCK_SIZE bytes (0 for the default) in a
// window of TUNED_WINDOW_BLOCKS, chunks of a member decoded ahead every
// TUNED_CHUNK_SIZE bytes of input (0 for the default), and, where
// TUNED_FORM_STRETCH is not 0, the reading handed from threads to one
// thread and back after every stretch of that many compressed bytes.
#include "gzip_reader.h"
#include "rawkeys.h"

#ifdef _WIN32
int wmain(int argc, wchar_t **argv)
#else
int main(int argc, char **argv)
#endif
{
    gzip_reader_tuning tuning;
    tuning.workers = TUNED_WORKERS;
    tuning.block_size = TUNED_BLOCK_SIZE;
    tuning.window_blocks = TUNED_WINDOW_BLOCKS;
    tuning.spacing = TUNED_WINDOW_BLOCKS != 0 ? 1 : 0;
    tuning.chunk_size = TUNED_CHUNK_SIZE;
    tuning.form_stretch = TUNED_FORM_STRETCH;
    tuning.form_alternate = TUNED_FORM_STRETCH != 0;
    gzip_reader_set_default_tuning(&tuning);
    return rawkeys_main(argc, argv);
}
