// Read errors: the reader on a loopback TCP connection whose peer sends some
// bytes and then resets it, so that the read after them fails. Every place a
// read can fail is reached: the first read at open, a refill inside a
// member, the trailer, the look-ahead between members, the next header, and
// plain reading; and the record walk over such a reader.
#include "gzip_reader.h"
#include "raw_builder.h"
#include "rawkeys.h"
#include "reader_modes.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// The receiving end of a loopback connection that holds bytes and then a
// reset: its reads give the bytes, then fail with ECONNRESET.
int reset_after(const std::string &bytes)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size), 0);
    int receiver = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(receiver, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    int sender = accept(listener, nullptr, nullptr);
    close(listener);
    EXPECT_EQ(send(sender, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    // The reset must come after the bytes have arrived, or they are lost.
    int queued = 0;
    for (int tries = 0; tries < 1000 && queued < static_cast<int>(bytes.size()); tries++) {
        if (tries > 0)
            usleep(1000);
        ioctl(receiver, FIONREAD, &queued);
    }
    EXPECT_EQ(queued, static_cast<int>(bytes.size()));
    linger reset{1, 0};
    setsockopt(sender, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(sender);
    return receiver;
}

// All the inflater can make of the start of raw deflate data.
std::string inflate_prefix(const std::string &deflated)
{
    std::string content;
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(deflated.data()));
    z.avail_in = static_cast<uInt>(deflated.size());
    int result = Z_OK;
    while (result == Z_OK) {
        char out[4096];
        z.next_out = reinterpret_cast<Bytef *>(out);
        z.avail_out = sizeof out;
        result = inflate(&z, Z_NO_FLUSH);
        content.append(out, sizeof out - z.avail_out);
    }
    inflateEnd(&z);
    return content;
}

std::string pattern(size_t size)
{
    std::string bytes(size, '\0');
    unsigned x = 99;
    for (char &byte : bytes) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<char>(x >> 16);
    }
    return bytes;
}

struct read_error_case {
    const char *name;
    std::string sent; // the bytes before the reset
    std::string delivered;
};

std::vector<read_error_case> read_error_cases()
{
    std::string big = pattern(40000); // incompressible: several refills
    std::string member = gzip_member(big);
    std::string small = "the bytes of a small first member";
    std::string small_member = gzip_member(small);
    std::string cut = member.substr(0, 30000);
    std::string plain = std::string("plain text, ") + pattern(30000);
    std::string coded = gzip_member(realistic_records(5, 400)).substr(0, 30000);
    return {
        {"first_read", "", ""},
        {"one_byte_then_error", "\x1f", "\x1f"},
        {"refill_inside_member", cut, inflate_prefix(cut.substr(gzip_header().size()))},
        {"refill_inside_huffman_codes", coded, inflate_prefix(coded.substr(gzip_header().size()))},
        {"inside_trailer", member.substr(0, member.size() - 3), big},
        {"look_ahead_between_members", small_member, small},
        {"inside_next_header", small_member + gzip_header().substr(0, 5), small},
        {"plain_reading", plain, plain},
    };
}

// Every test runs in every mode: a read error may meet decoding threads at
// any point of their work.
class ReadError : public testing::TestWithParam<reader_mode> {};

gzip_reader *open_reset_after(const std::string &bytes, const gzip_reader_tuning &tuning)
{
    return gzip_reader_open_tuned(reset_after(bytes), "rb", &tuning);
}

gzip_reader *open_reset_after(const std::string &bytes)
{
    return open_reset_after(bytes, ReadError::GetParam().tuning);
}

// Reads in pieces of chunk bytes until a read fails or delivers nothing.
std::string read_until_failure(gzip_reader *reader, size_t chunk, int *last)
{
    std::string delivered;
    std::string buffer(chunk, '\0');
    while ((*last = gzip_reader_read(reader, &buffer[0], chunk)) > 0)
        delivered.append(buffer, 0, static_cast<size_t>(*last));
    return delivered;
}

// A read error is never the end of the data: the bytes before it arrive,
// all that zlib makes of the bytes read, then every read fails, at end
// stays false and close reports the failure.
TEST_P(ReadError, DeliversWhatCameBeforeThenFailsForGood)
{
    for (const read_error_case &c : read_error_cases()) {
        for (size_t chunk : {size_t(1), size_t(4096), size_t(100000)}) {
            SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
            gzip_reader *reader = open_reset_after(c.sent);
            ASSERT_NE(reader, nullptr);
            int count;
            std::string delivered = read_until_failure(reader, chunk, &count);
            EXPECT_EQ(delivered.size(), c.delivered.size());
            EXPECT_TRUE(delivered == c.delivered);
            EXPECT_EQ(count, -1);
            std::string buffer(chunk, '\0');
            EXPECT_EQ(gzip_reader_read(reader, &buffer[0], chunk), -1);
            EXPECT_EQ(gzip_reader_read(reader, &buffer[0], 0), -1);
            EXPECT_FALSE(gzip_reader_at_end(reader));
            EXPECT_LT(gzip_reader_close(reader), 0);
        }
    }
}

// The walk over such a reader: the keys of the records before the error,
// then the status of the read that failed. Standard output and standard
// error go to files while it runs.
TEST_P(ReadError, WalkReportsTheFailedRead)
{
    std::string keys;
    std::string records = realistic_records(3, 60, &keys);
    std::string first = raw_record("first", 5);
    const std::string unreadable = "damaged, truncated or unreadable data where a record must begin\n";
    struct {
        const char *name;
        std::string sent;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
        {"plain_between_records", records, keys, unreadable, 2},
        {"gzip_between_records", gzip_members(records, {500, 3000}), keys, unreadable, 2},
        {"plain_inside_the_items", first + raw_record("second", 6, 2).substr(0, 15), "first\n", "",
         7},
        // A stored block: 5 bytes of block header, then the record as it is,
        // cut 3 bytes into its body.
        {"gzip_inside_the_body", gzip_member(first) + gzip_header() +
                                     deflate_raw(raw_record("second", 6), 0).substr(0, 5 + 16),
         "first\n", "", 9},
    };
    temp_dir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gzip_reader *reader = open_reset_after(c.sent);
        ASSERT_NE(reader, nullptr);
        std::string out_path = dir.path + "/out", err_path = dir.path + "/err";
        fflush(stdout);
        fflush(stderr);
        int saved_out = dup(1), saved_err = dup(2);
        ASSERT_TRUE(freopen(out_path.c_str(), "w", stdout) != nullptr);
        ASSERT_TRUE(freopen(err_path.c_str(), "w", stderr) != nullptr);
        int status = list_raw_keys(reader);
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
        gzip_reader_close(reader);
        EXPECT_EQ(read_file(out_path), c.out);
        EXPECT_EQ(read_file(err_path), c.err);
        EXPECT_EQ(status, c.status);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadError, testing::ValuesIn(reader_modes()), reader_mode_name);

} // namespace
