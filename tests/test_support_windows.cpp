// Temporary folders and child processes for the tests, on Windows.
#include "test_support.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <io.h>
#include <stdexcept>
#include <sys/stat.h>
#include <windows.h>

namespace {

std::wstring widen(const std::string &utf8)
{
    // The conversion call treats a length of 0 as an error, so the empty string is answered here.
    if (utf8.empty())
        return std::wstring();
    // The first call only measures and the second fills. As the length is passed explicitly, no
    // terminating null is counted or written.
    int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                   nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], size);
    return wide;
}

// The way back from widen, with the same two calls and the same answer for an empty string.
std::string narrow(const std::wstring &wide)
{
    if (wide.empty())
        return std::string();
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                   nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &utf8[0], size,
                        nullptr, nullptr);
    return utf8;
}

// One argument as the C runtime's start-up splits the command line again:
// quoted when it is empty or holds blanks or quotes; backslashes doubled only
// before a quote.
std::wstring quote_argument(const std::wstring &arg)
{
    // An argument without blanks or quotes needs no change, even with backslashes in it, as in
    // C:\dir\file.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        // Backslashes are held back until the next character shows what they mean. One backslash
        // before a quote becomes three and then the quote: two stand for the backslash and the
        // third escapes the quote. Before any other character the count stays as it was.
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    // Backslashes at the end now stand before the closing quote, so they are doubled to keep it
    // from being read as part of the argument.
    quoted.append(2 * backslashes, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

HANDLE open_inheritable(const std::string &path, DWORD access, DWORD disposition)
{
    // TRUE makes the handle inheritable; without it the child could not use it as a standard
    // stream.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE handle = CreateFileW(widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + path);
    return handle;
}

} // namespace

temp_dir::temp_dir()
{
    wchar_t base[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, base);
    if (length == 0 || length > MAX_PATH)
        throw std::runtime_error("no temporary folder");
    // The counter goes on across objects, so directories made by one process get different names.
    static unsigned counter;
    for (int attempt = 0; attempt < 1000; attempt++) {
        // GetTempPathW returns a path that ends in a backslash, so no separator is added.
        std::wstring candidate = std::wstring(base) + L"rawkeys-test-" +
                                 std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(counter++);
        // Creation fails if the name exists, for example left by an earlier process with the same
        // id; the next attempt then takes the next number.
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            path = narrow(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

temp_dir::~temp_dir()
{
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::u8path(path), ignored);
}

int open_for_reading(const std::string &path)
{
    return _wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY);
}

int open_unreadable(const temp_dir &dir)
{
    // The file has to exist first, since this open does not create one.
    return _wopen(widen(dir.write("unreadable", "data")).c_str(), _O_WRONLY | _O_BINARY);
}

void close_descriptor(int descriptor)
{
    _close(descriptor);
}

std::string as_console_text(const std::string &bytes)
{
    std::string text;
    for (char c : bytes) {
        // Each line feed gains a carriage return even after one that is already there: CR LF
        // becomes CR CR LF, as text mode writes it.
        if (c == '\n')
            text.push_back('\r');
        text.push_back(c);
    }
    return text;
}

run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const run_options &options)
{
    temp_dir scratch;
    std::string out_path = options.stdout_path.empty() ? scratch.path + "/out" : options.stdout_path;
    std::string err_path = scratch.path + "/err";

    // OPEN_ALWAYS keeps what an existing file holds and creates a missing one, while CREATE_ALWAYS
    // starts with an empty file.
    HANDLE out = options.stdout_read_only
                     ? open_inheritable(out_path, GENERIC_READ, OPEN_ALWAYS)
                     : open_inheritable(out_path, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = open_inheritable(err_path, GENERIC_WRITE, CREATE_ALWAYS);
    // The tool has no path for a redirected standard input on Windows, so
    // nothing is fed to it.
    if (options.stdin_from_pipe)
        throw std::runtime_error("no standard input pipe on Windows");
    // Reading from NUL gives end of file at once, so a program that reads its input does not wait.
    HANDLE in = open_inheritable("NUL", GENERIC_READ, OPEN_EXISTING);

    std::wstring command_line;
    // An empty first argument is quoted as two quote marks, so the line is no longer empty and the
    // next argument still gets its space.
    for (const std::string &arg : args)
        command_line += (command_line.empty() ? L"" : L" ") + quote_argument(widen(arg));
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write to the command line, so it gets the string's own buffer. The
    // program's path is passed separately, and args[0] is only what the program sees as its name.
    // TRUE lets the child inherit the three handles.
    BOOL started = CreateProcessW(widen(program).c_str(), &command_line[0], nullptr, nullptr, TRUE,
                                  0, nullptr, nullptr, &startup, &process);
    // The error is taken before the handles are closed, as those calls could replace it.
    DWORD start_error = started ? 0 : GetLastError();
    // The child has its own copies by now, and the parent's are closed whether or not the start
    // succeeded.
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!started)
        throw std::runtime_error("cannot start " + program + ": error " +
                                 std::to_string(start_error));
    // The wait counts in milliseconds: a limit of 5 seconds becomes 5000.
    DWORD limit = options.time_limit_seconds != 0 ? options.time_limit_seconds * 1000 : INFINITE;
    run_result result;
    if (WaitForSingleObject(process.hProcess, limit) == WAIT_TIMEOUT) {
        TerminateProcess(process.hProcess, 1);
        // TerminateProcess only begins the ending. Waiting for it to finish lets the child's
        // handles close before its files are read and the scratch folder is removed.
        WaitForSingleObject(process.hProcess, INFINITE);
        result.timed_out = true;
    }
    DWORD exit_code = 0;
    // A program ended by the time limit keeps status -1, and the exit code 1 given to
    // TerminateProcess is not reported.
    if (!result.timed_out && GetExitCodeProcess(process.hProcess, &exit_code))
        result.status = static_cast<int>(exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // The scratch files are read while scratch still exists; output sent to stdout_path stays
    // there for the caller.
    if (options.stdout_path.empty())
        result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

// The descriptor is opened binary, and _dup2 gives standard output its mode:
// the stream then writes line feeds untranslated.
stdout_capture::stdout_capture()
{
    path = dir.path + "/stdout";
    // Earlier text leaves for the old output before descriptor 1 is replaced.
    fflush(stdout);
    int file = _wopen(widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                      _S_IREAD | _S_IWRITE);
    // This copy keeps the old output open while descriptor 1 leads to the file, so that the
    // destructor can put it back.
    saved = _dup(1);
    if (file < 0 || saved < 0 || _dup2(file, 1) < 0)
        throw std::runtime_error("cannot capture standard output");
    _close(file);
}

stdout_capture::~stdout_capture()
{
    // The last captured text must reach the file before descriptor 1 is restored, or it would
    // appear on the real output. Closing the saved copy comes last, since _dup2 still needs it.
    fflush(stdout);
    _dup2(saved, 1);
    _close(saved);
}

std::string stdout_capture::text() const
{
    // The file is read through its path, so whatever the stream still holds has to be written
    // first.
    fflush(stdout);
    return read_file(path);
}
