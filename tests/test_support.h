// Temporary files and child processes for the tests.
#pragma once

#include <string>
#include <vector>

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    // Writes bytes to a file named name inside the directory; returns its path.
    std::string write(const std::string &name, const std::string &bytes) const;
};

std::string read_file(const std::string &path);

struct run_options {
    std::string stdout_path;       // where standard output goes; a temporary file if empty
    bool stdin_from_pipe = false;  // feed stdin_bytes through a pipe
    std::string stdin_bytes;
    unsigned long address_space_limit = 0; // bytes; 0 leaves the limit alone
    std::vector<std::string> environment;  // NAME=value entries set in the child
    int user_id = -1;                      // run as this user (and group), when root
};

struct run_result {
    int status = -1; // exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// Runs program with args (args[0] included) and waits for it. When the
// environment names a wrapper in RAWKEYS_TEST_WRAPPER (a command and its
// options, split at spaces, such as a memory checker), the wrapper runs the
// program.
// The wrapper named in RAWKEYS_TEST_WRAPPER, or an empty string.
std::string test_wrapper();

run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const run_options &options = {});

// True when the tests (and so the tool) are built with AddressSanitizer.
bool built_with_address_sanitizer();

// err without the lines in which AddressSanitizer notes an allocation it
// refused.
std::string without_sanitizer_notes(const std::string &err);
