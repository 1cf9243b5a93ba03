// Writes a gzip stream of more than 4 GiB of decompressed records to
// standard output, made as it goes (no file holds it): one member that alone
// passes 2^32 bytes, then further members. The keys the records hold go to
// the file named on the command line, one per line.
#include "raw_builder.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <zlib.h>

namespace {

constexpr size_t body_size = 65536;
constexpr uint64_t first_member_bytes = (1ull << 32) + (256ull << 20);
constexpr uint64_t later_member_bytes = 16ull << 20;
constexpr int later_members = 16;

bool write_out(const unsigned char *bytes, size_t size)
{
    return fwrite(bytes, 1, size, stdout) == size;
}

// Deflates records into one gzip member until it holds at least size bytes.
bool write_member(uint64_t size, uint64_t *record_number, FILE *keys)
{
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    std::string body(body_size, '\0');
    static unsigned char out[1 << 16];
    uint64_t written = 0;
    int flush = Z_NO_FLUSH;
    std::string record;
    do {
        if (written >= size) {
            flush = Z_FINISH;
            record.clear();
        } else {
            char key[32];
            int length = snprintf(key, sizeof key, "key-%012llu",
                                  static_cast<unsigned long long>((*record_number)++));
            body.replace(0, static_cast<size_t>(length), key);
            fprintf(keys, "%s\n", key);
            record = raw_record(body, static_cast<uint32_t>(length));
            written += record.size();
        }
        z.next_in = reinterpret_cast<Bytef *>(&record[0]);
        z.avail_in = static_cast<uInt>(record.size());
        do {
            z.next_out = out;
            z.avail_out = sizeof out;
            deflate(&z, flush);
            if (!write_out(out, sizeof out - z.avail_out))
                return false;
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s KEYS_FILE > stream.gz\n", argv[0]);
        return 2;
    }
    FILE *keys = fopen(argv[1], "w");
    if (keys == nullptr) {
        perror(argv[1]);
        return 1;
    }
    uint64_t record_number = 0;
    bool ok = write_member(first_member_bytes, &record_number, keys);
    for (int i = 0; ok && i < later_members; i++)
        ok = write_member(later_member_bytes, &record_number, keys);
    ok = fflush(stdout) == 0 && ok;
    if (fclose(keys) != 0 || !ok) {
        perror("large_stream");
        return 1;
    }
    return 0;
}
