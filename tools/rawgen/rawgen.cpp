// rawgen: writes a deterministic raw file of realistic records, gzip in
// members of a given size or plain, and optionally the keys it expects.
#include "raw_builder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static void usage()
{
    fprintf(stderr, "usage: rawgen [--records N] [--seed S] [--member-bytes B] [--plain]"
                    " [--keys FILE] OUTPUT\n");
    exit(2);
}

static bool write_file(const char *path, const std::string &bytes)
{
    FILE *f = fopen(path, "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

int main(int argc, char **argv)
{
    size_t records = 300;
    uint64_t seed = 1;
    size_t member_bytes = 0; // 0: one member
    bool plain = false;
    const char *keys_path = nullptr;
    const char *output = nullptr;
    for (int i = 1; i < argc; i++) {
        bool has_value = i + 1 < argc;
        if (!strcmp(argv[i], "--records") && has_value)
            records = strtoull(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--seed") && has_value)
            seed = strtoull(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--member-bytes") && has_value)
            member_bytes = strtoull(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--plain"))
            plain = true;
        else if (!strcmp(argv[i], "--keys") && has_value)
            keys_path = argv[++i];
        else if (argv[i][0] != '-' && output == nullptr)
            output = argv[i];
        else
            usage();
    }
    if (output == nullptr)
        usage();

    std::string keys;
    std::string data = realistic_records(seed, records, &keys);
    std::string file;
    if (plain) {
        file = data;
    } else {
        std::vector<size_t> cuts;
        for (size_t at = member_bytes; member_bytes != 0 && at < data.size(); at += member_bytes)
            cuts.push_back(at);
        file = gzip_members(data, cuts, 9);
    }
    if (!write_file(output, file) || (keys_path != nullptr && !write_file(keys_path, keys))) {
        perror("rawgen");
        return 1;
    }
    return 0;
}
