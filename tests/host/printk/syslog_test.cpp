// The log readers besides the consoles: the syslog actions (destructive reads that never
// lose a record to a small buffer, read-all, permissions, console levels), /dev/kmsg
// (one record per read, overwritten positions, user messages, seeking, the mode sysctl) and
// the message dumpers.
#include <gtest/gtest.h>

#include <host_cred.h>
#include <host_hooks.h>
#include <host_uaccess.h>

#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/fs.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/kmsg_dump.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/sysctl.h>
#include <varnu/syslog.h>
#include <varnu/uio.h>

#include "../../../kernel/printk/internal.h"
#include "test_clock.h"

using namespace varnu;

namespace {

// Drives the log's readers by calling their entry points directly: syslog_action, the kmsg file
// operations and the dump functions. Records go in through log, printk_emit or a write to a
// kmsg_file, and the tests compare the text and return codes that come back. The log, its sequence
// numbers and the clock are globals shared with the other tests of the binary, so the fixture
// resets them on both sides of a test. DevKmsgTest is the same fixture under another name, and the
// dumper test uses it too.
class SyslogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        printk_test_reset();
        // Record times come from this clock, so a record logged at 0 reads back with time 0, as in
        // "6,0,0,-;kept".
        printktest::fake_clock_ns = 0;
    }
    void TearDown() override
    {
        printk_test_reset();
        printktest::fake_clock_ns = 0;
    }

    // Makes one complete record of facility 0. The newline ends it, and the text goes in as an
    // argument, so a percent sign in it is not taken for a format.
    static void log(int level, const char* text)
    {
        printk_emit(0, level, nullptr, 0, "%s\n", text);
    }

    // Reads action 2 in chunks of `chunk` bytes until nothing is unread.
    static std::string read_in_chunks(size_t chunk)
    {
        std::string out;
        std::vector<char> buf(chunk);
        // The unread size is asked first, so a read is made only while there is something to
        // return.
        while (syslog_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER) > 0) {
            int n = syslog_action(SYSLOG_ACTION_READ, buf.data(), int(chunk), SYSLOG_FROM_READER);
            if (n <= 0) {
                // A result of zero or less leaves the bytes unread, so going on could repeat the
                // same read without end.
                ADD_FAILURE() << "read returned " << n;
                break;
            }
            out.append(buf.data(), size_t(n));
        }
        return out;
    }
};

// The first record is 14 bytes with its prefix and newline, so the sizes cover splits inside the
// prefix (1, 2), half a record (7), an exact fit (14), one byte to spare (15) and room for the
// whole 45 bytes.
TEST_F(SyslogTest, DestructiveReadReturnsTheSameBytesForEveryBufferSize)
{
    printk_time = false;
    const std::string want = "<6>first line\n<3>second\n<4>third record here\n";
    for (size_t chunk : {size_t(1), size_t(2), size_t(7), size_t(14), size_t(15), size_t(4096)}) {
        SCOPED_TRACE(chunk);
        printk_test_reset();
        // Set again after the reset, because the expected text has no time stamps whatever value
        // the reset leaves here.
        printk_time = false;
        log(6, "first line");
        log(3, "second");
        log(4, "third record here");
        EXPECT_EQ(read_in_chunks(chunk), want);
        // The loop in read_in_chunks also stops on a negative size, so this makes sure that it
        // ended at zero and not on an error.
        EXPECT_EQ(syslog_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 0);
    }
}

TEST_F(SyslogTest, FaultingBufferLeavesTheRecordUnread)
{
    printk_time = false;
    log(6, "kept");
    char buf[32];
    // Marks the whole buffer as memory that user copies cannot reach. The mark is global and is
    // lifted before the second read, which must then find the record complete.
    host::user_unmapped = buf;
    host::user_unmapped_len = sizeof(buf);
    EXPECT_EQ(syslog_action(SYSLOG_ACTION_READ, buf, sizeof(buf), SYSLOG_FROM_READER), -EFAULT);
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
    int n = syslog_action(SYSLOG_ACTION_READ, buf, sizeof(buf), SYSLOG_FROM_READER);
    // The max keeps a negative error code from turning into a huge length; the comparison then
    // fails on an empty string instead.
    EXPECT_EQ(std::string(buf, size_t(std::max(n, 0))), "<6>kept\n");
}

// The same action answers in two units: 7 + 9 = 16 bytes for a direct caller, 2 records for the
// proc file. After a read of 3 bytes, 16 - 3 = 13 are left, so a partly read record counts with
// its remainder.
TEST_F(SyslogTest, UnreadSizeCountsBytesForTheCallAndRecordsForProcKmsg)
{
    printk_time = false;
    log(6, "abc");    // "<6>abc\n" = 7
    log(6, "defgh");  // 9
    EXPECT_EQ(syslog_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 16);
    EXPECT_EQ(syslog_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 2);
    char buf[3];
    ASSERT_EQ(syslog_action(SYSLOG_ACTION_READ, buf, 3, SYSLOG_FROM_READER), 3);
    EXPECT_EQ(syslog_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 13);
}

// Read-all drops whole records from the old end: 7 + 9 = 16 bytes fit in 17, while "one" would
// make it 23. Those that fit still come out oldest first.
TEST_F(SyslogTest, ReadAllGivesTheNewestThatFitAndReadClearMovesTheMark)
{
    printk_time = false;
    log(6, "one");    // 7 bytes
    log(6, "two");
    log(6, "three");  // 9 bytes
    char buf[64];
    int n = syslog_action(SYSLOG_ACTION_READ_ALL, buf, 17, SYSLOG_FROM_READER);
    EXPECT_EQ(std::string(buf, size_t(std::max(n, 0))), "<6>two\n<6>three\n");
    n = syslog_action(SYSLOG_ACTION_READ_CLEAR, buf, sizeof(buf), SYSLOG_FROM_READER);
    EXPECT_EQ(std::string(buf, size_t(std::max(n, 0))), "<6>one\n<6>two\n<6>three\n");
    // The read-clear before this moved the mark past the three records, so read-all starts after
    // them and finds nothing until "four" is logged.
    EXPECT_EQ(syslog_action(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf), SYSLOG_FROM_READER), 0);
    log(6, "four");
    n = syslog_action(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf), SYSLOG_FROM_READER);
    EXPECT_EQ(std::string(buf, size_t(std::max(n, 0))), "<6>four\n");
    // Read-all consumes nothing of the destructive reader's position.
    EXPECT_EQ(syslog_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 4);
}

TEST_F(SyslogTest, BufferChecksOfTheReadingActions)
{
    log(6, "x");
    char buf[8];
    // A null buffer or a negative length is an error, but a length of zero succeeds with 0 even
    // though a record is waiting.
    for (int type : {SYSLOG_ACTION_READ, SYSLOG_ACTION_READ_ALL, SYSLOG_ACTION_READ_CLEAR}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(syslog_action(type, nullptr, 8, SYSLOG_FROM_READER), -EINVAL);
        EXPECT_EQ(syslog_action(type, buf, -1, SYSLOG_FROM_READER), -EINVAL);
        EXPECT_EQ(syslog_action(type, buf, 0, SYSLOG_FROM_READER), 0);
    }
    // The buffer and length are valid here, so the refusal can only come from the action number.
    EXPECT_EQ(syslog_action(11, buf, 8, SYSLOG_FROM_READER), -EINVAL);
    EXPECT_EQ(syslog_action(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER),
              int(log_buf_len));
}

// Without the restriction an unprivileged caller may use read-all and the buffer size, but not the
// destructive read or clear. With it these are refused too, and only the proc file's later calls
// pass, since its open was already checked.
TEST_F(SyslogTest, PermissionsFollowTheRestrictionAndTheSource)
{
    host::cred_scope who;
    who.unprivileged();
    struct {
        int restrict;
        int type;
        int source;
        int want;
    } cases[] = {
        {0, SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER, 0},
        {0, SYSLOG_ACTION_SIZE_BUFFER, SYSLOG_FROM_READER, 0},
        {0, SYSLOG_ACTION_READ, SYSLOG_FROM_READER, -EPERM},
        {0, SYSLOG_ACTION_CLEAR, SYSLOG_FROM_READER, -EPERM},
        {1, SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER, -EPERM},
        {1, SYSLOG_ACTION_SIZE_BUFFER, SYSLOG_FROM_READER, -EPERM},
        {1, SYSLOG_ACTION_OPEN, SYSLOG_FROM_PROC, -EPERM},
        {1, SYSLOG_ACTION_READ, SYSLOG_FROM_PROC, 0},  // checked once, at open
        {1, SYSLOG_ACTION_SIZE_UNREAD, SYSLOG_FROM_PROC, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.restrict << " " << c.type << " " << c.source);
        dmesg_restrict = c.restrict;
        EXPECT_EQ(syslog_permission_check(c.type, c.source), c.want);
    }
}

// CAP_SYS_ADMIN alone still grants both actions. The first check logs a warning and the second
// stays quiet, so next_seq grows by exactly one over two calls.
TEST_F(SyslogTest, AdministratorWithoutSyslogCapabilityIsWarnedOnce)
{
    host::cred_scope who;
    who.unprivileged();
    cap_raise(who.playing.cap_effective, CAP_SYS_ADMIN);
    u64 before = next_seq;
    EXPECT_EQ(syslog_permission_check(SYSLOG_ACTION_READ, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(syslog_permission_check(SYSLOG_ACTION_CLEAR, SYSLOG_FROM_READER), 0);
    ASSERT_EQ(next_seq, before + 1);
    u32 idx = oldest_idx;
    // Steps from the oldest record to the newest. The index has to follow log_next in step with
    // seq, because records are found by their place in the buffer; with a single record the body
    // never runs.
    for (u64 seq = oldest_seq; seq + 1 < next_seq; seq++)
        idx = log_next(idx);
    const printk_log_record* r = log_record_at(idx);
    EXPECT_EQ(r->level, 4);
    EXPECT_NE(std::string(log_text(r), r->text_len).find("but no CAP_SYSLOG (deprecated)."),
              std::string::npos);
}

// Levels 1 to 8 are the accepted range, so 0 and 9 are refused and leave the level at 7. A level
// below the minimum is raised to it: asking for 1 with a minimum of 3 gives 3.
TEST_F(SyslogTest, ConsoleLevelActions)
{
    struct {
        int minimum;
        int len;
        int want_ret;
        int want_level;
    } cases[] = {
        {1, 9, -EINVAL, 7}, {1, 0, -EINVAL, 7}, {1, 1, 0, 1}, {3, 1, 0, 3}, {1, 8, 0, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        console_loglevel = 7;
        minimum_console_loglevel = c.minimum;
        EXPECT_EQ(syslog_action(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, c.len, SYSLOG_FROM_READER),
                  c.want_ret);
        EXPECT_EQ(console_loglevel, c.want_level);
    }
    // Off saves level 6 and drops to the minimum, 1. A second off must not save that 1 over the 6,
    // or on would restore the wrong level; after on, the saved value is back to -1.
    console_loglevel = 6;
    minimum_console_loglevel = 1;
    EXPECT_EQ(syslog_action(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(console_loglevel, 1);
    EXPECT_EQ(syslog_action(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(syslog_action(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER), 0);
    EXPECT_EQ(console_loglevel, 6);  // the first saved level, not the one of the second off
    EXPECT_EQ(saved_console_loglevel, -1);
}

// ---- /dev/kmsg ----

struct kmsg_file {
    filp file;
    // Stays null: open and release are called without an inode.
    inode* in = nullptr;
    // Result of open. Tests check it, and the destructor uses it to release only a file that was
    // really opened.
    int open_err;
    explicit kmsg_file(u32 flags = O_RDWR)
    {
        file.f_flags = flags;
        open_err = kmsg_file_ops.open(in, &file);
    }
    ~kmsg_file()
    {
        if (!open_err)
            kmsg_file_ops.release(in, &file);
    }
    // Passes on the raw result of one read and puts the bytes in out, which is emptied on an
    // error. The spare byte gives the buffer storage even for a size of 0; the reader is told only
    // size.
    varnu::ssize_t read(std::string* out, size_t size)
    {
        std::vector<char> buf(size + 1);
        varnu::ssize_t n = kmsg_file_ops.read(&file, buf.data(), size, &file.f_pos);
        out->assign(buf.data(), n > 0 ? size_t(n) : 0);
        return n;
    }
    // Wraps the text in a one-element vector, the form write_iter takes. The const_cast is needed
    // because kernel_vec holds a plain pointer, although the data is only the source here.
    varnu::ssize_t write(const std::string& text)
    {
        kernel_vec v{const_cast<char*>(text.data()), text.size()};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DIR_OUT, &v, 1, text.size());
        kiocb cb{};
        cb.ki_filp = &file;
        return kmsg_file_ops.write_iter(&cb, &it);
    }
};

using DevKmsgTest = SyslogTest;

// A line is the priority, sequence number, time in microseconds and a flag, then the text: 5000 ns
// shows as 5, and "6,0,5,-;hello\n" is 14 bytes. The two refused reads must not advance the
// reader, so the third still gets "hello".
TEST_F(DevKmsgTest, RecordTooLargeForTheBufferIsRefusedAndReadNext)
{
    printktest::fake_clock_ns = 5000;
    log(6, "hello");
    log(3, "world");
    kmsg_file f;
    ASSERT_EQ(f.open_err, 0);
    std::string got;
    EXPECT_EQ(f.read(&got, 4), -EINVAL);
    EXPECT_EQ(f.read(&got, 1), -EINVAL);
    ASSERT_EQ(f.read(&got, 100), 14);
    EXPECT_EQ(got, "6,0,5,-;hello\n");
    ASSERT_GT(f.read(&got, 100), 0);
    EXPECT_EQ(got, "3,1,5,-;world\n");
    // At the end of the log a blocking read would wait for a new record, so the flag is set before
    // reading there.
    f.file.f_flags |= O_NONBLOCK;
    EXPECT_EQ(f.read(&got, 100), -EAGAIN);
}

// Calls read directly because the helper uses a buffer of its own, which could not be marked as
// unmapped beforehand.
TEST_F(DevKmsgTest, FaultingBufferLeavesTheRecordUnread)
{
    log(6, "kept");
    kmsg_file f;
    ASSERT_EQ(f.open_err, 0);
    char buf[64];
    host::user_unmapped = buf;
    host::user_unmapped_len = sizeof(buf);
    EXPECT_EQ(kmsg_file_ops.read(&f.file, buf, sizeof(buf), &f.file.f_pos), -EFAULT);
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
    std::string got;
    ASSERT_GT(f.read(&got, 64), 0);
    EXPECT_EQ(got, "6,0,0,-;kept\n");
}

// The reader is opened at record 0, and 200-byte records are then logged until the ring drops that
// one. Poll reports data together with an error, the first read returns -EPIPE and moves the
// reader to the oldest record left, and the next read succeeds.
TEST_F(DevKmsgTest, ReaderOvertakenByTheRingGetsEpipeOnceThenTheOldest)
{
    log(6, "early");
    kmsg_file f;
    ASSERT_EQ(f.open_err, 0);
    std::string line(200, 'x');
    while (oldest_seq == 0)
        log(6, line.c_str());
    EXPECT_EQ(kmsg_file_ops.poll(&f.file, nullptr), EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI);
    std::string got;
    EXPECT_EQ(f.read(&got, 8192), -EPIPE);
    ASSERT_GT(f.read(&got, 8192), 0);
    // The search starts after "6," and so finds the comma behind the sequence number; only the
    // priority and that number are compared.
    EXPECT_EQ(got.substr(0, got.find(',', 2) + 1), "6," + std::to_string(oldest_seq) + ",");
}

// The number in the prefix is facility * 8 + level: 14 gives 1 and 6, 27 gives 3 and 3. Facility 0
// is not accepted from a writer, so "<3>" is stored with facility 1. Without a valid prefix the
// level is 4 and the text is kept whole.
TEST_F(DevKmsgTest, WrittenPrefixSetsLevelAndFacility)
{
    struct {
        const char* text;
        int level;
        int facility;
        const char* stored;
    } cases[] = {
        {"<14>hello\n", 6, 1, "hello"},
        {"<3>err\n", 3, 1, "err"},
        {"<27>daemon\n", 3, 3, "daemon"},
        {"plain\n", 4, 1, "plain"},
        {"<x>kept\n", 4, 1, "<x>kept"},
        {"\001" "3kept\n", 4, 1, "\001" "3kept"},  // no kernel level markers from user space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        printk_test_reset();
        kmsg_file f(O_WRONLY);
        ASSERT_EQ(f.open_err, 0);
        // The result counts what the writer passed in, including the prefix and newline that are
        // not stored.
        EXPECT_EQ(f.write(c.text), varnu::ssize_t(strlen(c.text)));
        ASSERT_EQ(next_seq, 1u);
        const printk_log_record* r = log_record_at(oldest_idx);
        EXPECT_EQ(r->level, c.level);
        EXPECT_EQ(r->facility, c.facility);
        EXPECT_EQ(std::string(log_text(r), r->text_len), c.stored);
    }
    kmsg_file f(O_WRONLY);
    // A line this long is refused outright instead of being cut short.
    EXPECT_EQ(f.write(std::string(993, 'a')), -EINVAL);
}

// A tab and a backslash come out as \x09 and \x5c, so a raw control character or backslash cannot
// confuse a parser. The second record has the flag "c" in place of "-", and level 4 because its
// text names none.
TEST_F(DevKmsgTest, TextIsEscapedAndContinuationsMarked)
{
    printk_emit(0, 6, nullptr, 0, "a\tb\\c\n");
    printk(KERN_CONT "tail\n");  // nothing open to continue: a record of its own
    kmsg_file f;
    std::string got;
    ASSERT_GT(f.read(&got, 200), 0);
    EXPECT_EQ(got, "6,0,0,-;a\\x09b\\x5cc\n");
    ASSERT_GT(f.read(&got, 200), 0);
    EXPECT_EQ(got, "4,1,0,c;tail\n");
}

// The clear after "b" sets the mark that SEEK_DATA goes to, so that seek finds "c" while SEEK_SET
// still finds "a". A successful seek returns 0 and not a position.
TEST_F(DevKmsgTest, SeekPlacesTheReader)
{
    log(6, "a");
    log(6, "b");
    char buf[16];
    ASSERT_EQ(syslog_action(SYSLOG_ACTION_CLEAR, buf, 0, SYSLOG_FROM_READER), 0);
    log(6, "c");
    kmsg_file f;
    struct {
        int whence;
        s64 offset;
        s64 want;
        const char* next;  // the text the following read returns, or none
    } cases[] = {
        {SEEK_END, 0, 0, nullptr},   {SEEK_SET, 0, 0, "a"}, {SEEK_DATA, 0, 0, "c"},
        {SEEK_SET, 1, -ESPIPE, "a"}, {SEEK_CUR, 0, -EINVAL, "a"},
    };
    // Each case starts from the first record, so a refused seek that leaves the reader alone is
    // followed by "a".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.whence);
        (void)kmsg_file_ops.llseek(&f.file, 0, SEEK_SET);
        EXPECT_EQ(kmsg_file_ops.llseek(&f.file, c.offset, c.whence), c.want);
        std::string got;
        f.file.f_flags |= O_NONBLOCK;
        varnu::ssize_t n = f.read(&got, 100);
        if (!c.next) {
            EXPECT_EQ(n, -EAGAIN);
            EXPECT_EQ(kmsg_file_ops.poll(&f.file, nullptr), 0u);
        } else {
            ASSERT_GT(n, 0);
            EXPECT_EQ(got.substr(got.find(';') + 1), std::string(c.next) + "\n");
        }
    }
}

// The mode name must be followed by exactly one newline, so "on" and "onx\n" both fail. After a
// refusal the text must again name the mode in force, since the sysctl writes into that same text.
TEST_F(DevKmsgTest, ModeSysctlAndBootOption)
{
    sysctl_table t{"printk_devkmsg", devkmsg_mode_text, DEVKMSG_MODE_TEXT_LEN, 0644, nullptr,
                   devkmsg_sysctl_set, nullptr, nullptr, nullptr};
    struct {
        const char* write;
        int want;
        u32 mode;
        const char* text;
    } cases[] = {
        {"on\n", 0, DEVKMSG_MODE_ON, "on"},
        {"off\n", 0, DEVKMSG_MODE_OFF, "off"},
        {"on", -EINVAL, DEVKMSG_MODE_RATELIMIT, "ratelimit"},
        {"onx\n", -EINVAL, DEVKMSG_MODE_RATELIMIT, "ratelimit"},
        {"maybe\n", -EINVAL, DEVKMSG_MODE_RATELIMIT, "ratelimit"},
        {"ratelimit\n", 0, DEVKMSG_MODE_RATELIMIT, "ratelimit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.write);
        // Goes back to the rate-limited mode, which is what the refused rows expect to find
        // unchanged.
        syslog_test_reset();
        char buf[16];
        strcpy(buf, c.write);
        size_t len = strlen(c.write);
        s64 pos = 0;
        EXPECT_EQ(devkmsg_sysctl_set(&t, 1, buf, &len, &pos), c.want);
        EXPECT_EQ(devkmsg_mode, c.mode);
        EXPECT_STREQ(devkmsg_mode_text, c.text);
    }
    // The boot option sets the mode together with a lock. From then on a valid "on\n" is refused
    // as well, and the text stays "off".
    syslog_test_reset();
    char off[] = "off";
    EXPECT_EQ(devkmsg_option(off), 1);
    EXPECT_EQ(devkmsg_mode, DEVKMSG_MODE_OFF | DEVKMSG_MODE_LOCK);
    kmsg_file f;
    EXPECT_EQ(f.open_err, -EPERM);
    char on[] = "on\n";
    size_t len = 3;
    s64 pos = 0;
    EXPECT_EQ(devkmsg_sysctl_set(&t, 1, on, &len, &pos), -EINVAL);
    EXPECT_STREQ(devkmsg_mode_text, "off");
}

// The restriction is tested when a file is opened for reading. A write-only open skips it, so an
// unprivileged program can still log.
TEST_F(DevKmsgTest, UnprivilegedReadersNeedTheReadAllPermission)
{
    host::cred_scope who;
    who.unprivileged();
    dmesg_restrict = 1;
    kmsg_file reader(O_RDONLY);
    EXPECT_EQ(reader.open_err, -EPERM);
    kmsg_file writer(O_WRONLY);
    EXPECT_EQ(writer.open_err, 0);
}

// This file never went through open and so has no reader state. Each operation must notice that
// and return its own error: poll answers with event bits, and write gives -EINVAL where read and
// seek give -EBADF.
TEST_F(DevKmsgTest, FileWithoutReaderStateRefusesEverything)
{
    filp file{};
    char buf[8];
    EXPECT_EQ(kmsg_file_ops.read(&file, buf, sizeof(buf), &file.f_pos), -EBADF);
    EXPECT_EQ(kmsg_file_ops.llseek(&file, 0, SEEK_SET), -EBADF);
    EXPECT_EQ(kmsg_file_ops.poll(&file, nullptr), EPOLLERR | EPOLLNVAL);
    kernel_vec v{buf, 1};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DIR_OUT, &v, 1, 1);
    kiocb cb{};
    cb.ki_filp = &file;
    EXPECT_EQ(kmsg_file_ops.write_iter(&cb, &it), -EINVAL);
}

// ---- dumpers ----

struct recording_dumper {
    // Must stay the first member, because dump turns the client's address into the address of the
    // whole object.
    kmsg_dump_client client{};
    std::vector<kmsg_dump_reason> reasons;
    std::vector<std::string> chunks;

    // Runs as the dump callback and notes the reason, then collects pieces until none is left. Of
    // the 8-byte lines in the test, two fit in the 20 bytes and three (24) do not.
    static void dump(kmsg_dump_client* c, kmsg_dump_reason reason)
    {
        auto* self = reinterpret_cast<recording_dumper*>(c);
        self->reasons.push_back(reason);
        char buf[20];
        size_t len;
        while (kmsg_dump_get_buffer(c, true, buf, sizeof(buf), &len))
            self->chunks.emplace_back(buf, len);
    }
    recording_dumper() { client.dump = dump; }
};

// The pieces go from new to old, but the lines inside a piece stay in log order: "bbbb" and "cccc"
// come first, then "aaaa" alone.
TEST_F(DevKmsgTest, DumperWalksTheLogBackwardsAndHonoursReasons)
{
    printk_time = false;
    log(6, "aaaa");  // "<6>aaaa\n" = 8 bytes
    log(6, "bbbb");
    log(6, "cccc");
    recording_dumper d;
    ASSERT_EQ(kmsg_dump_register(&d.client), 0);
    EXPECT_EQ(kmsg_dump_register(&d.client), -EBUSY);
    kmsg_dump_run(KMSG_DUMP_RESTART);  // not dumped without always_kmsg_dump
    EXPECT_TRUE(d.reasons.empty());
    kmsg_dump_run(KMSG_DUMP_OOPS);
    ASSERT_EQ(d.reasons.size(), 1u);
    EXPECT_EQ(d.chunks, (std::vector<std::string>{"<6>bbbb\n<6>cccc\n", "<6>aaaa\n"}));
    size_t len = 1;
    EXPECT_FALSE(kmsg_dump_get_line(&d.client, true, nullptr, 0, &len));  // only while dumping
    EXPECT_EQ(len, 0u);
    // While active, lines come one record at a time from the current position.
    d.client.active = 1;
    // The position goes back to the oldest record, so the line reads below start at "aaaa". The
    // false argument leaves out the "<6>" prefix.
    kmsg_dump_rewind(&d.client);
    char line[32];
    ASSERT_TRUE(kmsg_dump_get_line(&d.client, false, line, sizeof(line), &len));
    EXPECT_EQ(std::string(line, len), "aaaa\n");
    ASSERT_TRUE(kmsg_dump_get_line(&d.client, true, line, sizeof(line), &len));
    EXPECT_EQ(std::string(line, len), "<6>bbbb\n");
    // Takes "cccc", the last record. The following call finds nothing and sets len to 0, which is
    // checked further down.
    ASSERT_TRUE(kmsg_dump_get_line(&d.client, true, line, sizeof(line), &len));
    EXPECT_FALSE(kmsg_dump_get_line(&d.client, true, line, sizeof(line), &len));
    d.client.active = 0;
    EXPECT_EQ(len, 0u);
    // Limits the client to reasons up to a panic. An oops ranks after that, so the run skips it
    // and the count stays at 1.
    d.client.max_reason = KMSG_DUMP_PANIC;
    kmsg_dump_run(KMSG_DUMP_OOPS);
    EXPECT_EQ(d.reasons.size(), 1u);
    // The client lives on this stack frame, so it has to leave the list before the test returns.
    EXPECT_EQ(kmsg_dump_unregister(&d.client), 0);
    EXPECT_EQ(kmsg_dump_unregister(&d.client), -EINVAL);
    kmsg_dump_client no_op{};
    EXPECT_EQ(kmsg_dump_register(&no_op), -EINVAL);
}

}  // namespace
