// The gzip and deflate content codings of the byte buffer, against each
// other, against gzip(1) and Python's zlib module, and against a
// decompression bomb.

#include "core/filebuf.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "test_support.h"

namespace {

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

std::string text_lines(size_t n) {
    std::string text;
    for (int i = 0; text.size() < n; i++) text += "line " + std::to_string(i) + " of the sample body\n";
    text.resize(n);
    return text;
}

uint32_t le32_at(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; i--) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// What decodes the buffer's content with the given coding, or "<refused>".
std::string decoded(const std::string& coded, int coding, int64_t limit = FILEBUF_DEFAULT_LIMIT) {
    Filebuf buf;
    fill(buf, coded);
    if (buf.Uncompress(coding, limit) != 1) return "<refused>";
    return content(buf);
}

std::string encoded(const std::string& plain, int coding) {
    Filebuf buf;
    fill(buf, plain);
    EXPECT_EQ(buf.Compress(coding), 1);
    return content(buf);
}

const char* coding_name(int coding) { return coding == ENCODING_GZIP ? "gzip" : "deflate"; }

TEST(FilebufCoding, RoundTripsEveryContent) {
    const std::string samples[] = {"", "a", text_lines(300000), random_bytes(1 << 20, 7), std::string(200000, '\0')};
    for (int coding : {ENCODING_GZIP, ENCODING_DEFLATE}) {
        for (const std::string& plain : samples) {
            std::string coded = encoded(plain, coding);
            EXPECT_TRUE(decoded(coded, coding) == plain) << coding_name(coding) << " of " << plain.size() << " bytes";
        }
    }
}

TEST(FilebufCoding, GzipHasTheFixedHeaderAndAVerifiableTrailer) {
    std::string plain = text_lines(70000);
    std::string coded = encoded(plain, ENCODING_GZIP);
    ASSERT_GT(coded.size(), 18u);
    EXPECT_EQ(coded.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(plain.data()), plain.size()));
    EXPECT_EQ(le32_at(coded, coded.size() - 8), crc);
    EXPECT_EQ(le32_at(coded, coded.size() - 4), plain.size());
}

TEST(FilebufCoding, DeflateIsWrittenZlibWrapped) {
    std::string plain = text_lines(5000);
    std::string coded = encoded(plain, ENCODING_DEFLATE);
    ASSERT_GE(coded.size(), 6u);
    unsigned char cmf = coded[0], flg = coded[1];
    EXPECT_EQ(cmf & 0x0f, 8);
    EXPECT_EQ((cmf * 256 + flg) % 31, 0);
    uLongf plain_length = plain.size();
    std::string out(plain.size(), '\0');
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(&out[0]), &plain_length,
                         reinterpret_cast<const Bytef*>(coded.data()), coded.size()),
              Z_OK);
    EXPECT_EQ(out, plain);
}

TEST(FilebufCoding, KeepsTheMimeType) {
    Filebuf buf;
    fill(buf, "body");
    buf.mimetype = strdup("text/html");
    ASSERT_EQ(buf.Compress(ENCODING_GZIP), 1);
    ASSERT_EQ(buf.Uncompress(ENCODING_GZIP), 1);
    EXPECT_STREQ(buf.mimetype, "text/html");
    EXPECT_EQ(content(buf), "body");
}

// A gzip member written by zlib with every optional header field.
std::string gzip_with_all_header_fields(const std::string& plain) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    static char name[] = "report.txt";
    static char comment[] = "a comment in the header";
    static unsigned char extra[] = {'A', 'B', 4, 0, 1, 2, 3, 4};
    gz_header header{};
    header.name = reinterpret_cast<Bytef*>(name);
    header.comment = reinterpret_cast<Bytef*>(comment);
    header.extra = extra;
    header.extra_len = sizeof(extra);
    header.hcrc = 1;
    header.os = 3;
    EXPECT_EQ(deflateSetHeader(&stream, &header), Z_OK);
    std::string out(deflateBound(&stream, plain.size()) + 256, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

TEST(FilebufCoding, GzipHeaderFieldsAreParsed) {
    std::string plain = text_lines(10000);
    std::string coded = gzip_with_all_header_fields(plain);
    // FHCRC, FEXTRA, FNAME and FCOMMENT
    ASSERT_EQ(static_cast<unsigned char>(coded[3]), 0x1e);
    EXPECT_TRUE(decoded(coded, ENCODING_GZIP) == plain);

    std::string bad_header_crc = coded;
    size_t header_crc_at = coded.find("a comment in the header") + strlen("a comment in the header") + 1;
    bad_header_crc[header_crc_at] ^= 0x01;
    EXPECT_EQ(decoded(bad_header_crc, ENCODING_GZIP), "<refused>");
}

TEST(FilebufCoding, RefusalsLeaveTheContentAndLogOnce) {
    std::string plain = text_lines(20000);
    std::string gzip = encoded(plain, ENCODING_GZIP);
    std::string zlib = encoded(plain, ENCODING_DEFLATE);
    auto flipped = [](std::string bytes, size_t at) {
        bytes[at] ^= 0x40;
        return bytes;
    };
    struct Case {
        const char* name;
        std::string coded;
        int coding;
        const char* log;
    } cases[] = {
        {"17 bytes of gzip", gzip.substr(0, 17), ENCODING_GZIP, "zlib: unknown error 0"},
        {"gzip cut short", gzip.substr(0, gzip.size() - 10), ENCODING_GZIP, "zlib: unknown error 0"},
        {"gzip with a wrong CRC", flipped(gzip, gzip.size() - 8), ENCODING_GZIP, "zlib: data error"},
        {"gzip with a wrong length", flipped(gzip, gzip.size() - 2), ENCODING_GZIP, "zlib: data error"},
        {"gzip followed by garbage", gzip + "garbage", ENCODING_GZIP, "zlib: data error"},
        {"gzip with a bad magic", flipped(gzip, 0), ENCODING_GZIP, "zlib: data error"},
        {"empty gzip", "", ENCODING_GZIP, "zlib: unknown error 0"},
        {"deflate of plain text", plain, ENCODING_DEFLATE, "zlib: data error"},
        {"deflate cut short", zlib.substr(0, zlib.size() / 2), ENCODING_DEFLATE, "zlib: unknown error 0"},
        {"deflate followed by garbage", zlib + "xx", ENCODING_DEFLATE, "zlib: data error"},
        {"unknown coding", gzip, 7, "zlib: stream error"},
    };
    for (const Case& c : cases) {
        Filebuf buf;
        fill(buf, c.coded);
        LogCapture log;
        EXPECT_EQ(buf.Uncompress(c.coding), 0) << c.name;
        std::string text = log.text();
        EXPECT_TRUE(content(buf) == c.coded) << c.name;
        EXPECT_NE(text.find(c.log), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(text.find("zlib:"), text.rfind("zlib:")) << c.name << ": " << text;
    }
}

TEST(FilebufCoding, LimitIsTheLargestDecodedSize) {
    std::string plain = text_lines(100000);
    for (int coding : {ENCODING_GZIP, ENCODING_DEFLATE}) {
        std::string coded = encoded(plain, coding);
        EXPECT_TRUE(decoded(coded, coding, 100000) == plain) << coding_name(coding);
        EXPECT_EQ(decoded(coded, coding, 99999), "<refused>") << coding_name(coding);
    }
    EXPECT_EQ(decoded(encoded("", ENCODING_GZIP), ENCODING_GZIP, 0), "");
    EXPECT_EQ(decoded(encoded("x", ENCODING_GZIP), ENCODING_GZIP, -1), "<refused>");
}

// ---- real tools ----

class FilebufCodingTools : public testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"gzip", "gunzip", "python3"}) {
            if (find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed";
        }
        ASSERT_FALSE(dir.path().empty());
        plain = text_lines(250000) + random_bytes(50000, 11);
        write_file(dir.file("sample.txt"), plain);
    }

    // The output file of a shell command run in the scratch directory.
    std::string produced_by(const std::string& command, const std::string& output) {
        EXPECT_EQ(run_shell("cd '" + dir.path() + "' && " + command), 0) << command;
        return read_file(dir.file(output));
    }

    ScratchDir dir;
    std::string plain;
};

TEST_F(FilebufCodingTools, GzipAcceptsWhatWeEncode) {
    write_file(dir.file("ours.gz"), encoded(plain, ENCODING_GZIP));
    EXPECT_EQ(run_shell("gzip -t '" + dir.file("ours.gz") + "'"), 0);
    EXPECT_TRUE(produced_by("gunzip -c ours.gz > ours.out", "ours.out") == plain);
}

TEST_F(FilebufCodingTools, PythonZlibAcceptsOurDeflate) {
    write_file(dir.file("ours.zz"), encoded(plain, ENCODING_DEFLATE));
    std::string script = "import sys,zlib; sys.stdout.buffer.write(zlib.decompress(open('ours.zz','rb').read()))";
    EXPECT_TRUE(produced_by("python3 -c \"" + script + "\" > ours.out", "ours.out") == plain);
}

TEST_F(FilebufCodingTools, DecodesWhatTheToolsProduce) {
    const std::string python = "python3 -c \"import sys,zlib; d=open('sample.txt','rb').read(); ";
    struct Case {
        const char* name;
        std::string command;
        int coding;
        std::string expected;
    } cases[] = {
        {"gzip with the file name", "gzip -c sample.txt > out", ENCODING_GZIP, plain},
        {"gzip -n", "gzip -n -c sample.txt > out", ENCODING_GZIP, plain},
        {"gzip -1", "gzip -1 -n -c sample.txt > out", ENCODING_GZIP, plain},
        {"two gzip members", "gzip -c sample.txt > out && gzip -n -c sample.txt >> out", ENCODING_GZIP,
         plain + plain},
        {"zlib-wrapped deflate", python + "sys.stdout.buffer.write(zlib.compress(d, 6))\" > out", ENCODING_DEFLATE,
         plain},
        {"raw deflate",
         python + "c=zlib.compressobj(9, zlib.DEFLATED, -15); sys.stdout.buffer.write(c.compress(d)+c.flush())\" > out",
         ENCODING_DEFLATE, plain},
    };
    for (const Case& c : cases) {
        std::string coded = produced_by(c.command, "out");
        ASSERT_FALSE(coded.empty()) << c.name;
        EXPECT_TRUE(decoded(coded, c.coding) == c.expected) << c.name;
    }
}

TEST_F(FilebufCodingTools, GzipStoresTheNameWeSkip) {
    std::string coded = produced_by("gzip -c sample.txt > named.gz", "named.gz");
    ASSERT_GT(coded.size(), 20u);
    EXPECT_EQ(coded[3] & 0x08, 0x08);
    EXPECT_EQ(coded.compare(10, 11, std::string("sample.txt\0", 11)), 0);
}

// ---- decompression bomb ----

// Many copies of one deflate segment of a MiB of zeros: a few MB that would
// inflate to gigabytes. The trailer does not match, but no decoder that
// stops at its limit gets that far.
std::string bomb(int window_bits, int copies) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string zeros(1 << 20, '\0');
    auto run = [&](int flush, bool with_input) {
        std::string out(1 << 16, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(&zeros[0]);
        stream.avail_in = with_input ? static_cast<uInt>(zeros.size()) : 0;
        stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, flush);
        out.resize(out.size() - stream.avail_out);
        return out;
    };
    // A full flush resets the history, so every later segment is the same.
    std::string first = run(Z_FULL_FLUSH, true);
    std::string segment = run(Z_FULL_FLUSH, true);
    std::string finish = run(Z_FINISH, false);
    deflateEnd(&stream);
    EXPECT_EQ(first.compare(first.size() - segment.size(), segment.size(), segment), 0);
    std::string coded = first;
    coded.reserve(first.size() + segment.size() * copies + finish.size());
    for (int i = 1; i < copies; i++) coded += segment;
    return coded + finish;
}

// The peak resident set since the last reset, in bytes; -1 when the kernel
// cannot reset or report it.
int64_t reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good() ? 0 : -1;
}

int64_t status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, strlen(field), field) == 0) return std::stoll(line.substr(strlen(field) + 1)) * 1024;
    }
    return -1;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer keeps freed blocks in a quarantine of up to 256 MiB.
constexpr int64_t ALLOCATOR_SLACK = INT64_C(300) << 20;
#else
constexpr int64_t ALLOCATOR_SLACK = INT64_C(16) << 20;
#endif

TEST(FilebufBomb, IsRefusedAtTheCallersLimitWithBoundedMemory) {
    const int64_t limit = INT64_C(16) << 20;
    struct Case {
        const char* name;
        int window_bits;
        int coding;
    } cases[] = {
        {"gzip", 31, ENCODING_GZIP},
        {"zlib-wrapped deflate", 15, ENCODING_DEFLATE},
        {"raw deflate", -15, ENCODING_DEFLATE},
    };
    for (const Case& c : cases) {
        const std::string coded = bomb(c.window_bits, 8192);  // 8 GiB of zeros
        ASSERT_LT(coded.size(), 10u << 20) << c.name;
        Filebuf buf;
        fill(buf, coded);

        bool peak_known = reset_peak_rss() == 0;
        int64_t before = status_kib("VmRSS:");
        LogCapture log;
        EXPECT_EQ(buf.Uncompress(c.coding, limit), 0) << c.name;
        std::string text = log.text();
        int64_t peak = status_kib("VmHWM:");

        EXPECT_NE(text.find("zlib: decoded content would pass 16777216 bytes, not decoded"), std::string::npos)
            << c.name << ": " << text;
        EXPECT_TRUE(content(buf) == coded) << c.name;
        if (peak_known && before > 0 && peak > 0) {
            // A reallocation may hold the old and the new storage at once.
            EXPECT_LT(peak - before, 2 * limit + ALLOCATOR_SLACK) << c.name;
        }
    }
    // and the process goes on coding
    std::string plain = text_lines(1000);
    EXPECT_TRUE(decoded(encoded(plain, ENCODING_GZIP), ENCODING_GZIP, limit) == plain);
}

}  // namespace
