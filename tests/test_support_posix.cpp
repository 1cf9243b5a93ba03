// Temporary folders and child processes for the tests, on POSIX systems.
#include "test_support.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

temp_dir::temp_dir()
{
    // A TMPDIR that is set but empty counts as unset.
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/rawkeys-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer that
    // ends in a null character.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = buffer.data();
}

namespace {

// Gives back the owner's rights on every folder under path, which a test may
// have taken away and without which the folder's entries cannot be removed.
void make_removable(const std::string &path)
{
    struct stat info;
    // lstat does not follow symbolic links, so a link to a folder is left alone and nothing
    // outside the tree has its rights changed.
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return;
    // This comes before opendir, which needs the read right to list the folder; the search right
    // is needed to reach its entries.
    chmod(path.c_str(), 0700);
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return;
    while (const dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            make_removable(path + "/" + name);
    }
    closedir(dir);
}

} // namespace

// No shell: the path may hold any character that TMPDIR does.
temp_dir::~temp_dir()
{
    make_removable(path);
    // With an error code remove_all does not throw for a file it cannot remove, as a destructor
    // must not.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

int open_for_reading(const std::string &path)
{
    return open(path.c_str(), O_RDONLY);
}

int open_unreadable(const temp_dir &dir)
{
    // POSIX lets a directory be opened for reading, but read on it then fails.
    return open(dir.path.c_str(), O_RDONLY);
}

void close_descriptor(int descriptor)
{
    close(descriptor);
}

std::string as_console_text(const std::string &bytes)
{
    return bytes;
}

run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const run_options &options)
{
    temp_dir scratch;
    std::string out_path = options.stdout_path.empty() ? scratch.path + "/out" : options.stdout_path;
    std::string err_path = scratch.path + "/err";

    int input[2] = {-1, -1};
    if (options.stdin_from_pipe && pipe(input) != 0)
        throw std::runtime_error("pipe failed");
    int output[2] = {-1, -1};
    bool output_piped = options.stdout_closed_pipe || options.when_output_blocked;
    if (output_piped && pipe(output) != 0)
        throw std::runtime_error("pipe failed");

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int out_flags = options.stdout_read_only ? O_RDONLY | O_CREAT : O_WRONLY | O_CREAT | O_TRUNC;
        int out = open(out_path.c_str(), out_flags, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        if (output_piped) {
            close(output[0]);
            dup2(output[1], 1);
            close(output[1]);
        }
        if (!options.cpus.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int cpu : options.cpus)
                CPU_SET(cpu, &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0)
                _exit(126);
        }
        if (!options.cgroup_procs.empty()) {
            FILE *procs = fopen(options.cgroup_procs.c_str(), "w");
            if (procs == nullptr || fprintf(procs, "%d\n", static_cast<int>(getpid())) < 0 ||
                fclose(procs) != 0)
                _exit(126);
        }
        if (options.stdin_from_pipe) {
            dup2(input[0], 0);
            close(input[0]);
            close(input[1]);
        }
        // An ignored signal stays ignored across the exec.
        signal(SIGPIPE, options.sigpipe_ignored ? SIG_IGN : SIG_DFL);
        // The timer outlives the exec; its signal ends a program that has hung.
        if (options.time_limit_seconds != 0)
            alarm(options.time_limit_seconds);
        if (options.address_space_limit != 0) {
            struct rlimit limit = {options.address_space_limit, options.address_space_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
            _exit(127);
        if (options.process_limit != 0) {
            struct rlimit limit = {options.process_limit, options.process_limit};
            setrlimit(RLIMIT_NPROC, &limit);
        }
        // Without setgroups the child would keep root's supplementary groups.
        if (options.user_id >= 0 && getuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.user_id)) != 0 ||
             setuid(static_cast<uid_t>(options.user_id)) != 0))
            _exit(127);
        for (const std::string &entry : options.environment)
            putenv(const_cast<char *>(entry.c_str()));
        std::vector<std::string> words = test_wrapper_words();
        // A wrapper gets the program's path in place of its args[0].
        bool wrapped = !words.empty();
        std::string file = wrapped ? words[0] : program;
        if (wrapped)
            words.push_back(program);
        words.insert(words.end(), args.begin() + (wrapped ? 1 : 0), args.end());
        std::vector<char *> argv;
        for (const std::string &word : words)
            argv.push_back(const_cast<char *>(word.c_str()));
        argv.push_back(nullptr);
        execvp(file.c_str(), argv.data());
        _exit(127);
    }
    if (options.stdout_closed_pipe) {
        close(output[0]);
        close(output[1]);
    } else if (output_piped) {
        close(output[1]);
    }
    std::thread feeder;
    if (options.stdin_from_pipe) {
        // The child may stop reading early; that must not end the test.
        signal(SIGPIPE, SIG_IGN);
        close(input[0]);
        feeder = std::thread([&options, input] {
            const std::string &bytes = options.stdin_bytes;
            size_t piece = options.stdin_piece != 0 ? options.stdin_piece : bytes.size();
            for (size_t done = 0; done < bytes.size();) {
                size_t size = bytes.size() - done < piece ? bytes.size() - done : piece;
                ssize_t n = ::write(input[1], bytes.data() + done, size);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
                if (options.stdin_pause_microseconds != 0)
                    usleep(options.stdin_pause_microseconds);
            }
            close(input[1]);
        });
    }
    run_result result;
    if (!options.stdout_closed_pipe && output_piped) {
        int pipe_size = fcntl(output[0], F_GETPIPE_SZ);
        int queued = 0;
        for (int tries = 0; tries < 20000 && queued < pipe_size; tries++) {
            usleep(1000);
            ioctl(output[0], FIONREAD, &queued);
        }
        if (queued < pipe_size)
            ADD_FAILURE() << "the program never filled its output pipe";
        options.when_output_blocked(static_cast<int>(pid));
        char buffer[65536];
        ssize_t n;
        while ((n = read(output[0], buffer, sizeof buffer)) > 0)
            result.out.append(buffer, static_cast<size_t>(n));
        close(output[0]);
    }
    if (feeder.joinable())
        feeder.join();
    int wait_status = 0;
    struct rusage usage {};
    while (wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.peak_rss_kb = usage.ru_maxrss;
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    result.timed_out = result.signal == SIGALRM;
    if (options.stdout_path.empty() && !output_piped)
        result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

stdout_capture::stdout_capture()
{
    path = dir.path + "/stdout";
    // Text still in the stream's buffer belongs to the old output and must leave before descriptor
    // 1 changes.
    fflush(stdout);
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved = dup(1);
    if (file < 0 || saved < 0 || dup2(file, 1) < 0)
        throw std::runtime_error("cannot capture standard output");
    // Descriptor 1 now refers to the same open file, so this one is no longer needed.
    close(file);
}

stdout_capture::~stdout_capture()
{
    // What is still buffered was written during the capture, so it is flushed while descriptor 1
    // still leads to the file. The folder is removed after this body, when the members are
    // destroyed.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
}

std::string stdout_capture::text() const
{
    // Without the flush, text still in the stream's buffer would be missing from the file.
    fflush(stdout);
    return read_file(path);
}
