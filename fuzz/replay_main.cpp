// Standalone runner for a fuzz target: replays every file named on the command
// line, and every file in every directory named there, through the target
// once, or N times with --rounds N first (threads meet differently on each
// run, so a race may show on one run in several). A broken promise stops the
// run (the target aborts); the name of the input being replayed is printed
// before it runs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static void add_inputs(const std::string &path, std::vector<std::string> *inputs)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "cannot find %s\n", path.c_str());
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        inputs->push_back(path);
        return;
    }
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name[0] != '.')
            names.push_back(path + "/" + name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    inputs->insert(inputs->end(), names.begin(), names.end());
}

int main(int argc, char **argv)
{
    std::vector<std::string> inputs;
    int first = 1;
    long rounds = 1;
    if (argc > 2 && strcmp(argv[1], "--rounds") == 0) {
        char *end;
        rounds = strtol(argv[2], &end, 10);
        if (*end != '\0' || rounds < 1) {
            fprintf(stderr, "--rounds wants a whole number of at least 1: %s\n", argv[2]);
            return 2;
        }
        first = 3;
    }
    for (int i = first; i < argc; i++)
        add_inputs(argv[i], &inputs);
    if (inputs.empty()) {
        fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    for (const std::string &input : inputs) {
        fprintf(stderr, "replaying %s\n", input.c_str());
        std::ifstream in(input, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (long round = 0; round < rounds; round++)
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    fprintf(stderr, "replayed %zu inputs, %ld times each\n", inputs.size(), rounds);
    return 0;
}
