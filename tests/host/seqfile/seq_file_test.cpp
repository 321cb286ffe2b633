// Record files: reading an iterator's text in pieces of any size, records larger than the
// buffer, dropped records, errors, repositioning by read and by seek, the single-record files,
// and the exact-fit rules of the append helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host_alloc.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/hexdump.h>
#include <varnu/seq_file.h>

namespace varnu {

namespace {

// The owner's side: elements 0 .. n-1, each shown as a line of its own; the knobs make
// element `big` long, drop element `skip`, fail at element `fail` and count the passes.
struct lines {
    int n = 0;
    int big = -1;
    size_t big_len = 0;
    int skip = -1;
    int fail = -1;
    int fail_error = -EIO;
    bool stuck_next = false;  // next leaves the position alone
    int starts = 0;
    int shows = 0;
};

lines* owner(seq_file* m) { return static_cast<lines*>(m->private_); }

void* lines_start(seq_file* m, s64* pos)
{
    owner(m)->starts++;
    return *pos < owner(m)->n ? reinterpret_cast<void*>(uintptr_t(*pos) + 16) : nullptr;
}
void* lines_next(seq_file* m, void* v, s64* pos)
{
    s64 next = s64(reinterpret_cast<uintptr_t>(v) - 16) + 1;
    if (!owner(m)->stuck_next)
        *pos = next;
    return next < owner(m)->n ? reinterpret_cast<void*>(uintptr_t(next) + 16) : nullptr;
}
void lines_stop(seq_file* m, void* v) {}
int lines_show(seq_file* m, void* v)
{
    lines* o = owner(m);
    int i = int(reinterpret_cast<uintptr_t>(v) - 16);
    o->shows++;
    if (i == o->fail)
        return o->fail_error;
    if (i == o->big) {
        seq_printf(m, "%d:", i);
        for (size_t k = 0; k < o->big_len; k++)
            seq_putc(m, char('a' + k % 26));
        seq_putc(m, '\n');
        return 0;
    }
    seq_printf(m, "line %d\n", i);
    return i == o->skip ? SEQ_SKIP_RECORD : 0;
}
const seq_operations lines_ops = {lines_start, lines_stop, lines_next, lines_show};

std::string expected(const lines& o)
{
    std::string s;
    for (int i = 0; i < o.n; i++) {
        if (i == o.skip)
            continue;
        if (i == o.big) {
            s += std::to_string(i) + ":";
            for (size_t k = 0; k < o.big_len; k++)
                s += char('a' + k % 26);
            s += "\n";
            continue;
        }
        s += "line " + std::to_string(i) + "\n";
    }
    return s;
}

struct SeqFileTest : ::testing::Test {
    filp file{};
    lines o;
    s64 pos = 0;
    long live_before = 0;

    static void SetUpTestSuite()
    {
        static const bool once = (seq_file_init(), true);
        (void)once;
    }
    void SetUp() override { live_before = host::alloc_live; }
    void TearDown() override
    {
        if (file.private_data)
            seq_release(nullptr, &file);
        EXPECT_EQ(host::alloc_live, live_before) << "allocations leaked";
    }

    void open_lines()
    {
        ASSERT_EQ(seq_open(&file, &lines_ops), 0);
        static_cast<seq_file*>(file.private_data)->private_ = &o;
    }
    seq_file* rec() { return static_cast<seq_file*>(file.private_data); }

    // Reads to the end in pieces of `chunk` bytes.
    std::string read_all(size_t chunk)
    {
        std::string out;
        std::vector<char> buf(chunk);
        for (int guard = 0; guard < 100000; guard++) {
            ssize_t r = seq_read(&file, buf.data(), chunk, &pos);
            if (r <= 0) {
                if (r < 0)
                    out += "<error " + std::to_string(r) + ">";
                return out;
            }
            out.append(buf.data(), size_t(r));
        }
        return out + "<no end>";
    }
};

TEST_F(SeqFileTest, TheWholeTextArrivesWhateverThePieceSize)
{
    const size_t chunks[] = {1, 7, 13, 100, 4095, 4096, 65536};
    for (size_t chunk : chunks) {
        o = lines{};
        o.n = 700;  // several buffers' worth
        open_lines();
        pos = 0;
        EXPECT_EQ(read_all(chunk), expected(o)) << "chunk " << chunk;
        EXPECT_EQ(pos, s64(expected(o).size()));
        seq_release(nullptr, &file);
        file.private_data = nullptr;
    }
}

TEST_F(SeqFileTest, ARecordLargerThanTheBufferMakesItGrow)
{
    o.n = 5;
    o.big = 2;
    o.big_len = 10000;
    open_lines();
    EXPECT_EQ(read_all(3000), expected(o));
    EXPECT_EQ(rec()->size, 16384u);  // 4096, 8192, 16384
}

TEST_F(SeqFileTest, DroppedRecordsErrorsAndAStuckIterator)
{
    o.n = 6;
    o.skip = 3;
    open_lines();
    EXPECT_EQ(read_all(64), expected(o));
    seq_release(nullptr, &file);
    file.private_data = nullptr;

    // An error ends the text; it is returned only when nothing was copied in that call.
    o = lines{};
    o.n = 6;
    o.fail = 0;
    open_lines();
    pos = 0;
    char buf[64];
    EXPECT_EQ(seq_read(&file, buf, sizeof buf, &pos), -EIO);
    EXPECT_EQ(pos, 0);
    seq_release(nullptr, &file);
    file.private_data = nullptr;

    o = lines{};
    o.n = 6;
    o.fail = 2;
    open_lines();
    pos = 0;
    // The text before the failing element comes first; the next read reports the error.
    EXPECT_EQ(read_all(4096), "line 0\nline 1\n<error -5>");
    seq_release(nullptr, &file);
    file.private_data = nullptr;

    // A next that does not move the position still gets to the end.
    o = lines{};
    o.n = 4;
    o.stuck_next = true;
    open_lines();
    pos = 0;
    EXPECT_EQ(read_all(4096), expected(o));
}

TEST_F(SeqFileTest, RepositioningRegeneratesOnlyWhenItMust)
{
    o.n = 50;
    open_lines();
    const std::string all = expected(o);
    char buf[10];
    ASSERT_EQ(seq_read(&file, buf, sizeof buf, &pos), 10);
    // Seeking to where the record already is does not run the iterator.
    int starts = o.starts;
    EXPECT_EQ(seq_lseek(&file, 10, 0), 10);
    EXPECT_EQ(o.starts, starts);
    // Elsewhere: the text from there on.
    EXPECT_EQ(seq_lseek(&file, 5, 1), 15);
    pos = file.f_pos;
    ASSERT_EQ(seq_read(&file, buf, sizeof buf, &pos), 10);
    EXPECT_EQ(std::string(buf, 10), all.substr(15, 10));
    EXPECT_EQ(seq_lseek(&file, 0, 2), -EINVAL);
    EXPECT_EQ(seq_lseek(&file, -1, 0), -EINVAL);
    // A read at position 0 starts from the first element again.
    pos = 0;
    ASSERT_EQ(seq_read(&file, buf, sizeof buf, &pos), 10);
    EXPECT_EQ(std::string(buf, 10), all.substr(0, 10));
    // A read at a position the record is not at repositions first.
    pos = 333;
    ASSERT_EQ(seq_read(&file, buf, sizeof buf, &pos), 10);
    EXPECT_EQ(std::string(buf, 10), all.substr(333, 10));
    // Past the end: nothing.
    pos = s64(all.size()) + 5;
    EXPECT_EQ(seq_read(&file, buf, sizeof buf, &pos), 0);
}

int hello_show(seq_file* m, void* v)
{
    EXPECT_EQ(v, SEQ_HEADER_TOKEN);
    (*static_cast<int*>(m->private_))++;
    seq_puts(m, "hello\n");
    return 0;
}

TEST_F(SeqFileTest, SingleRecordFilesShowOncePerPass)
{
    int calls = 0;
    ASSERT_EQ(single_open(&file, hello_show, &calls), 0);
    EXPECT_EQ(read_all(2), "hello\n");
    EXPECT_EQ(calls, 1);
    char buf[8];
    EXPECT_EQ(seq_read(&file, buf, sizeof buf, &pos), 0);
    EXPECT_EQ(single_release(nullptr, &file), 0);
    file.private_data = nullptr;

    EXPECT_EQ(single_open_size(&file, hello_show, &calls, SEQ_BUF_MAX + 1), -ENOMEM);
    ASSERT_EQ(single_open_size(&file, hello_show, &calls, 100000), 0);
    EXPECT_EQ(rec()->size, 100000u);
    pos = 0;
    EXPECT_EQ(read_all(100), "hello\n");
    EXPECT_EQ(single_release(nullptr, &file), 0);
    file.private_data = nullptr;
}

TEST(SeqAppend, ExactFitsAndTheirRules)
{
    struct run {
        const char* what;
        size_t size;
        void (*write)(seq_file*);
        const char* text;  // null: overflowed
    };
    const run runs[] = {
        {"printf fits", 6, [](seq_file* m) { seq_printf(m, "%d", 12345); }, "12345"},
        {"printf exact end", 5, [](seq_file* m) { seq_printf(m, "%d", 12345); }, nullptr},
        {"puts exact end", 3, [](seq_file* m) { seq_puts(m, "abc"); }, nullptr},
        {"putc may fill", 2, [](seq_file* m) { seq_putc(m, 'a'); seq_putc(m, 'b'); }, nullptr},
        {"write fits", 4, [](seq_file* m) { EXPECT_EQ(seq_write(m, "abc", 3), 0); }, "abc"},
        {"decimal negative", 16, [](seq_file* m) { seq_put_decimal_ll(m, " ", -1234); }, " -1234"},
        {"decimal one digit", 16, [](seq_file* m) { seq_put_decimal_ll(m, "", 7); }, "7"},
        {"decimal long delimiter", 16, [](seq_file* m) { seq_put_decimal_ull(m, ", ", 99); }, ", 99"},
        {"decimal padded", 16, [](seq_file* m) { seq_put_decimal_ull_padded(m, nullptr, 42, 5); }, "   42"},
        {"decimal padded too wide", 6, [](seq_file* m) { seq_put_decimal_ull_padded(m, nullptr, 42, 6); }, nullptr},
        {"hex padded", 16, [](seq_file* m) { seq_put_hex_padded(m, nullptr, 0xbeef, 8); }, "0000beef"},
        {"hex exact end accepted", 4, [](seq_file* m) { seq_put_hex_padded(m, nullptr, 0xbeef, 0); }, nullptr},
        {"hex zero", 4, [](seq_file* m) { seq_put_hex_padded(m, nullptr, 0, 0); }, "0"},
        {"pad", 16,
         [](seq_file* m) {
             seq_set_pad_width(m, 6);
             seq_puts(m, "ab");
             seq_pad(m, '|');
         },
         "ab    |"},
        {"escape", 16, [](seq_file* m) { seq_escape(m, "a b", " "); }, "a\\040b"},
    };
    for (const run& r : runs) {
        char buf[32] = {};
        seq_file m{};
        m.buf = buf;
        m.size = r.size;
        r.write(&m);
        if (!r.text) {
            // "hex exact end accepted" fills the buffer exactly: that too reads as overflow.
            EXPECT_TRUE(seq_has_overflowed(&m)) << r.what;
            continue;
        }
        EXPECT_FALSE(seq_has_overflowed(&m)) << r.what;
        EXPECT_EQ(std::string(buf, m.count), r.text) << r.what;
    }
}

TEST(SeqAppend, HexDumpRowsAndInPlaceWriters)
{
    char buf[256] = {};
    seq_file m{};
    m.buf = buf;
    m.size = sizeof buf;
    const u8 data[20] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                         0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x02, 0x03, 0x04};
    seq_hex_dump(&m, "x ", DUMP_PREFIX_OFFSET, 7, 1, data, sizeof data, false);
    std::string text(buf, m.count);
    EXPECT_EQ(text,
              "x 00000000: 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\n"
              "x 00000010: 01 02 03 04\n");

    char* tail;
    size_t room = seq_reserve_tail(&m, &tail);
    EXPECT_EQ(room, sizeof buf - m.count);
    seq_commit_tail(&m, -1);
    EXPECT_TRUE(seq_overflowed(&m));
    EXPECT_EQ(seq_reserve_tail(&m, &tail), 0u);
}

}  // namespace
}  // namespace varnu
