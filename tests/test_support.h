// Temporary files and child processes for the tests. Paths are UTF-8 on
// every platform; test_support_posix.cpp and test_support_windows.cpp hold
// what differs.
#pragma once

#include <functional>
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
bool file_exists(const std::string &path);

// A runtime descriptor for reading path untranslated (binary where that
// matters), the kind the tool's reader is given; -1 on failure.
int open_for_reading(const std::string &path);
void close_descriptor(int descriptor);

// A descriptor on which a stream can be made but every read fails, inside
// dir: the directory itself on POSIX, a file open for writing only on
// Windows (whose open refuses a directory).
int open_unreadable(const temp_dir &dir);

// What bytes written to the tool's standard output or error become: on
// Windows the streams are in text mode and every line feed leaves as CR LF.
std::string as_console_text(const std::string &bytes);

struct run_options {
    std::string stdout_path;       // where standard output goes; a temporary file if empty
    bool stdout_read_only = false; // standard output on a handle that cannot be written
    bool stdin_from_pipe = false;  // feed stdin_bytes through a pipe
    std::string stdin_bytes;
    unsigned long address_space_limit = 0; // bytes; 0 leaves the limit alone (POSIX only)
    std::vector<std::string> environment;  // NAME=value entries set in the child (POSIX only)
    int user_id = -1;                      // run as this user (and group), when root (POSIX only)
    unsigned time_limit_seconds = 0;       // the program is ended after this long; 0: no limit
    std::string working_directory;         // the child's, entered before user_id applies (POSIX only)
    bool stdout_closed_pipe = false;       // standard output on a pipe nobody reads (POSIX only)
    bool sigpipe_ignored = false;          // the child starts with SIGPIPE ignored (POSIX only)
    unsigned long process_limit = 0;       // RLIMIT_NPROC of the child's user, threads counted;
                                           // 0 leaves it alone (POSIX only)
    size_t stdin_piece = 0;                // with stdin_from_pipe, write this many bytes at a
                                           // time (0: all at once)...
    unsigned stdin_pause_microseconds = 0; // ... with this pause after each (POSIX only)
    std::vector<int> cpus;                 // the child's CPU affinity; empty leaves it alone
                                           // (POSIX only)
    std::string cgroup_procs;              // a cgroup's cgroup.procs, which the child enters
                                           // before it starts the program (POSIX only)
    // Standard output on a pipe that is left unread until it is full; then
    // this is called with the program's process id, and the rest of the
    // output is read (POSIX only).
    std::function<void(int pid)> when_output_blocked;
};

struct run_result {
    int status = -1; // exit status, or -1 when the process did not exit normally
    bool timed_out = false; // ended by the time limit
    int signal = 0;         // the signal that ended the process, if one did (POSIX only)
    long peak_rss_kb = 0;   // the process's largest resident set, in KiB (POSIX only)
    std::string out;
    std::string err;
};

// The wrapper named in RAWKEYS_TEST_WRAPPER, or an empty string.
std::string test_wrapper();

// The wrapper's words: split at blanks, where a backslash keeps the character
// after it in the word (as bash's printf %q writes a path that holds spaces).
std::vector<std::string> test_wrapper_words();

// Runs program with args (args[0] included) and waits for it. When the
// environment names a wrapper in RAWKEYS_TEST_WRAPPER (a command and its
// options, such as a memory checker), the wrapper runs the program (POSIX
// only).
run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const run_options &options = {});

// Standard output of the test's own process, stream and descriptor alike,
// sent untranslated to a temporary file while the object lives, so that a
// test can see what code it calls writes there.
struct stdout_capture {
    temp_dir dir;
    std::string path;
    int saved = -1; // a descriptor on the standard output from before
    stdout_capture();
    ~stdout_capture();
    stdout_capture(const stdout_capture &) = delete;
    stdout_capture &operator=(const stdout_capture &) = delete;
    // Flushes the stream; returns every byte written since the capture began.
    std::string text() const;
};

// True when the tests (and so the tool) are built with AddressSanitizer.
bool built_with_address_sanitizer();

// True when the tests (and so the tool) are built with ThreadSanitizer.
bool built_with_thread_sanitizer();

// err without the lines in which AddressSanitizer notes an allocation it
// refused.
std::string without_sanitizer_notes(const std::string &err);
