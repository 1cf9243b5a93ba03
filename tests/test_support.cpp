// Files for the tests, read and written byte for byte on every platform.
#include "test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Paths are UTF-8; u8path makes them wide where the system wants that.
std::string temp_dir::write(const std::string &name, const std::string &bytes) const
{
    std::string file = path + "/" + name;
    std::ofstream out(std::filesystem::u8path(file), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A stream that could not be opened fails the write as well, so this one check covers both
    // steps.
    if (!out)
        throw std::runtime_error("cannot write " + file);
    return file;
}

// A file that cannot be opened gives an empty string, the same as an empty file, and no exception.
std::string read_file(const std::string &path)
{
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool file_exists(const std::string &path)
{
    // The overload that takes an error code reports a failed lookup as false instead of throwing.
    std::error_code error;
    return std::filesystem::exists(std::filesystem::u8path(path), error);
}

std::string test_wrapper()
{
    const char *wrapper = getenv("RAWKEYS_TEST_WRAPPER");
    return wrapper != nullptr ? wrapper : "";
}

std::vector<std::string> test_wrapper_words()
{
    std::vector<std::string> words;
    std::string word;
    const std::string wrapper = test_wrapper();
    for (size_t i = 0; i < wrapper.size(); i++) {
        char c = wrapper[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
            continue;
        }
        // A backslash that ends the string has nothing to keep, so it goes into the word itself.
        if (c == '\\' && i + 1 < wrapper.size())
            c = wrapper[++i];
        word.push_back(c);
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

// GCC defines the macro, while Clang answers through __has_feature; that test is nested because a
// preprocessor without __has_feature could not parse it.
bool built_with_address_sanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

bool built_with_thread_sanitizer()
{
#if defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

std::string without_sanitizer_notes(const std::string &err)
{
    std::istringstream lines(err);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the line begins with "==".
        if (line.rfind("==", 0) == 0 &&
            line.find("WARNING: AddressSanitizer failed to allocate") != std::string::npos)
            continue;
        // getline takes the line feed off; a last line that had none gains one here.
        kept += line + "\n";
    }
    return kept;
}
