// Files for the tests, read and written byte for byte on every platform.
#include "test_support.h"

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
    if (!out)
        throw std::runtime_error("cannot write " + file);
    return file;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool file_exists(const std::string &path)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::u8path(path), error);
}
