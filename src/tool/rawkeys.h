// The tool's own logic: the walk over the raw event records and the entry
// that opens the file, runs the walk and turns every outcome into a status.
#pragma once

#include "gzip_reader.h"
#include "platform.h"
#include "rawkeys_status.h"

// Walks the records the reader delivers and writes each rawkey and a line
// feed to standard output. Returns status_ok when the data has ended after
// whole records, else the status (2 to 11) of the first damage; the two
// damage messages go to standard error. Leaves the reader open.
int list_raw_keys(gzip_reader *reader);

// Writes the open-failure line for path and error_number to standard output
// and returns status_open_failed.
int report_open_failure(const path_char *path, int error_number);

// The whole run for the command line argv[0 .. argc-1]; returns the exit
// status. Standard output is flushed and checked before it returns.
int rawkeys_main(int argc, path_char **argv);
