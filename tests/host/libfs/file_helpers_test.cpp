// The small-file helpers: copies between user and kernel buffers at a position (with short
// and faulting user copies), one-shot transaction files, and attribute files that show and
// take one number.
#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_pages.h>
#include <host_uaccess.h>

#include <string.h>

#include <string>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>

namespace varnu {
namespace {

// Each test drives a helper directly on ordinary memory and compares its return value, its
// position and the bytes it moved. A window of memory can be declared unmapped, so user copies
// that reach it fault partway. The position is passed by pointer and carries a transfer from one
// call to the next, while the open file's private data holds a transaction page or attribute state
// until release. Live allocations and pages are counted around every test, so state that was not
// released fails at teardown.
struct UserFaults : ::testing::Test {
    long allocs_at_start = 0;
    long pages_at_start = 0;
    void SetUp() override
    {
        allocs_at_start = host::alloc_live;
        pages_at_start = host::pages_live();
    }
    void TearDown() override
    {
        // The fault window and the allocation failure knob are globals of the host, so they are
        // cleared here even when an assertion ended the test early; otherwise the next test would
        // inherit them.
        host::user_unmapped = nullptr;
        host::user_unmapped_len = 0;
        host::alloc_fail_after = -1;
        EXPECT_EQ(host::alloc_live, allocs_at_start);
        EXPECT_EQ(host::pages_live(), pages_at_start);
    }
    // Bytes from `p` on fault in both directions.
    static void fault_from(const char* p, size_t n = 64)
    {
        // The window covers n bytes from p. A null start with zero length removes it again.
        host::user_unmapped = p;
        host::user_unmapped_len = n;
    }
};

using BufferCopies = UserFaults;

TEST_F(BufferCopies, ReadFromBufferCutsAtTheEndAndReportsWhatWasCopied)
{
    const char src[] = "0123456789";  // 10 bytes available
    struct {
        s64 pos;
        size_t count;
        size_t fault_at;  // user bytes from here fault; ~0 none
        ssize_t result;
        s64 pos_after;
    } cases[] = {
        {0, 4, ~size_t(0), 4, 4},
        {8, 10, ~size_t(0), 2, 10},  // cut to what is available
        {10, 5, ~size_t(0), 0, 10},  // at the end
        {11, 5, ~size_t(0), 0, 11},  // past it
        {3, 0, ~size_t(0), 0, 3},    // nothing asked
        {-1, 4, ~size_t(0), -EINVAL, -1},
        {2, 6, 3, 3, 5},             // short copy: the bytes before the fault count
        {2, 6, 0, -EFAULT, 2},       // nothing copied
    };
    for (auto& c : cases) {
        char dst[16] = {};
        // In the row {2, 6, 3} the first three user bytes are writable, so "234" arrives and the
        // position moves from 2 to 5.
        if (c.fault_at != ~size_t(0))
            fault_from(dst + c.fault_at);
        s64 pos = c.pos;
        EXPECT_EQ(simple_read_from_buffer(dst, c.count, &pos, src, 10), c.result) << c.pos << "/" << c.count;
        EXPECT_EQ(pos, c.pos_after) << c.pos << "/" << c.count;
        // Error results are negative and would turn into a huge length for memcmp.
        if (c.result > 0)
            EXPECT_EQ(memcmp(dst, src + c.pos, size_t(c.result)), 0);
        // The window is lifted before the next row, which may expect a copy without faults.
        fault_from(nullptr, 0);
    }
}

TEST_F(BufferCopies, WriteToBufferFollowsTheSameRulesTheOtherWay)
{
    char user[8];
    memcpy(user, "abcdefgh", 8);
    char dst[6] = {};
    s64 pos = 4;
    // Position 4 in a six-byte buffer leaves room for two bytes, so only "ab" of the eight offered
    // is taken.
    EXPECT_EQ(simple_write_to_buffer(dst, sizeof(dst), &pos, user, 8), 2);
    EXPECT_EQ(pos, 6);
    EXPECT_EQ(memcmp(dst + 4, "ab", 2), 0);

    pos = 0;
    fault_from(user + 3);
    EXPECT_EQ(simple_write_to_buffer(dst, sizeof(dst), &pos, user, 5), 3);
    EXPECT_EQ(pos, 3);
    // With the very first byte faulting there is no progress to report, so the call fails and the
    // position stays at 3.
    fault_from(user);
    EXPECT_EQ(simple_write_to_buffer(dst, sizeof(dst), &pos, user, 2), -EFAULT);
    EXPECT_EQ(pos, 3);

    // The kernel-to-kernel form cannot fault.
    char out[4] = {};
    pos = 1;
    EXPECT_EQ(memory_read_from_buffer(out, 4, &pos, "xyz", 3), 2);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(memcmp(out, "yz", 2), 0);
    pos = -2;
    EXPECT_EQ(memory_read_from_buffer(out, 4, &pos, "xyz", 3), -EINVAL);
}

using TransactionFile = UserFaults;

TEST_F(TransactionFile, OneRequestPerOpenFileThenItsResponse)
{
    filp file{};
    std::string request(SIMPLE_TRANSACTION_LIMIT, 'q');
    // The limit itself is already too long; one byte less is accepted below. The refusal attaches
    // nothing, so the same file can still take its request.
    EXPECT_EQ(PTR_ERR(simple_transaction_get(&file, request.data(), SIMPLE_TRANSACTION_LIMIT)), -EFBIG);
    EXPECT_EQ(file.private_data, nullptr);

    char out[8] = {};
    s64 pos = 0;
    EXPECT_EQ(simple_transaction_read(&file, out, sizeof(out), &pos), 0);  // nothing written yet

    char* data = simple_transaction_get(&file, request.data(), SIMPLE_TRANSACTION_LIMIT - 1);
    ASSERT_FALSE(IS_ERR(data));
    EXPECT_EQ(data[SIMPLE_TRANSACTION_LIMIT - 2], 'q');
    EXPECT_EQ(PTR_ERR(simple_transaction_get(&file, "x", 1)), -EBUSY);

    // The response overwrites the request in the same buffer, and the length given to
    // simple_transaction_set is where reads end: six bytes come out as 4, then 2, then 0.
    memcpy(data, "answer", 6);
    simple_transaction_set(&file, 6);
    EXPECT_EQ(simple_transaction_read(&file, out, 4, &pos), 4);
    EXPECT_EQ(simple_transaction_read(&file, out + 4, 4, &pos), 2);
    EXPECT_EQ(std::string(out, 6), "answer");
    EXPECT_EQ(simple_transaction_read(&file, out, 4, &pos), 0);
    EXPECT_EQ(simple_transaction_release(nullptr, &file), 0);
}

TEST_F(TransactionFile, AFaultingRequestKeepsThePageAttachedAndRunsOutOfMemoryCleanly)
{
    filp file{};
    char user[4] = {'a', 'b', 'c', 'd'};
    fault_from(user + 2);
    // Unlike the buffer copies, a request that arrives only in part is an error, not a short
    // count. Release must still be called, because the page stays with the file.
    EXPECT_EQ(PTR_ERR(simple_transaction_get(&file, user, 4)), -EFAULT);
    EXPECT_NE(file.private_data, nullptr);
    EXPECT_EQ(simple_transaction_release(nullptr, &file), 0);

    filp other{};
    // Zero makes the next allocation fail; -1 turns the injection off.
    host::alloc_fail_after = 0;
    EXPECT_EQ(PTR_ERR(simple_transaction_get(&other, "x", 1)), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(other.private_data, nullptr);
    EXPECT_EQ(simple_transaction_release(nullptr, &other), 0);
}

// An attribute file over one number, with call counts and a failure knob.
struct AttrValue {
    u64 value = 0;
    int gets = 0;
    int sets = 0;
    int get_error = 0;
    int set_error = 0;
};

int attr_get(void* data, u64* val)
{
    auto* v = static_cast<AttrValue*>(data);
    // Calls are counted before the error is returned, so failed ones count too.
    v->gets++;
    *val = v->value;
    return v->get_error;
}

int attr_set(void* data, u64 val)
{
    auto* v = static_cast<AttrValue*>(data);
    v->sets++;
    // A failing set leaves the old value, which lets a test tell a refused write from a stored
    // one.
    if (!v->set_error)
        v->value = val;
    return v->set_error;
}

struct AttrFile : UserFaults {
    AttrValue v;
    inode in{};
    filp file{};
    void open(bool readable = true, bool writable = true)
    {
        // The callbacks receive this pointer as their data argument, so it is set before the open.
        in.i_private = &v;
        // All seek and positioned access flags start set, so a test can see that the open clears
        // them.
        file.f_mode = FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE;
        ASSERT_EQ(simple_attr_open(&in, &file, readable ? attr_get : nullptr, writable ? attr_set : nullptr,
                                   "%llu\n"),
                  0);
    }
    void TearDown() override
    {
        // Release has to come before the base teardown, which compares the allocation counts. A
        // test that never opened the file has nothing to release.
        if (file.private_data)
            EXPECT_EQ(simple_attr_release(&in, &file), 0);
        UserFaults::TearDown();
    }
    ssize_t write(const std::string& text)
    {
        s64 pos = 0;
        return simple_attr_write(&file, text.data(), text.size(), &pos);
    }
};

TEST_F(AttrFile, OpenIsNotSeekableAndAMissingCallbackRefusesAccess)
{
    open(false, false);
    EXPECT_EQ(file.f_mode & (FM_LSEEK | FM_PREAD | FM_PWRITE), 0u);
    char buf[4];
    s64 pos = 0;
    EXPECT_EQ(simple_attr_read(&file, buf, sizeof(buf), &pos), -EACCES);
    EXPECT_EQ(write("1"), -EACCES);
}

TEST_F(AttrFile, AReadInSmallStepsSeesOneValueAndARereadFromZeroAsksAgain)
{
    open();
    v.value = 12345;
    std::string got;
    s64 pos = 0;
    char c;
    ssize_t n;
    // The number is formatted at position zero and later calls continue in that text: six one-byte
    // reads, then 0, with a single get call.
    while ((n = simple_attr_read(&file, &c, 1, &pos)) == 1) {
        got += c;
        v.value = 999;  // changes in between are not seen by the continued read
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, "12345\n");
    EXPECT_EQ(v.gets, 1);

    char buf[8] = {};
    // Going back to zero makes the next read call get again, so it now sees 999.
    pos = 0;
    EXPECT_EQ(simple_attr_read(&file, buf, sizeof(buf), &pos), 4);
    EXPECT_STREQ(buf, "999\n");
    EXPECT_EQ(v.gets, 2);

    v.get_error = -EIO;
    pos = 0;
    EXPECT_EQ(simple_attr_read(&file, buf, sizeof(buf), &pos), -EIO);
}

TEST_F(AttrFile, AWriteIsParsedWholeOrRefused)
{
    open();
    // Rows run in order on one file, so a refused row expects the value left by the row before it.
    // The prefix picks the base: "0x10" gives 16 and "017" gives 15. One trailing newline is
    // accepted, two are not.
    struct {
        std::string text;
        ssize_t result;
        u64 value;  // after the write
        int sets;   // calls of the set callback by this write
    } cases[] = {
        {"0x10\n", 5, 16, 1},
        {"017", 3, 15, 1},
        {"42", 2, 42, 1},
        {"abc", -EINVAL, 42, 0},
        {"12\n\n", -EINVAL, 42, 0},
        {"18446744073709551616", -ERANGE, 42, 0},
        // 23 characters is the most the buffer holds: taken whole.
        {"01777777777777777777777", 23, ~0ULL, 1},
        // Longer texts are refused rather than cut: never reported as fully written.
        {"000000000000000000000007\n", -EINVAL, ~0ULL, 0},
        {std::string(30, '1'), -EINVAL, ~0ULL, 0},
    };
    for (auto& c : cases) {
        int sets = v.sets;
        EXPECT_EQ(write(c.text), c.result) << c.text;
        EXPECT_EQ(v.value, c.value) << c.text;
        EXPECT_EQ(v.sets - sets, c.sets) << c.text;
    }

    v.set_error = -EPERM;
    // The text parses, so the callback runs and its error is returned in place of the byte count.
    EXPECT_EQ(write("5"), -EPERM);
}

TEST_F(AttrFile, AFaultingWriteSetsNothing)
{
    open();
    char user[3] = {'7', '7', '7'};
    // Only the first "7" is readable. It would parse as a number on its own, so the test checks
    // that a partial copy never reaches the set callback.
    fault_from(user + 1);
    s64 pos = 0;
    EXPECT_EQ(simple_attr_write(&file, user, 3, &pos), -EFAULT);
    EXPECT_EQ(v.sets, 0);
}

}  // namespace
}  // namespace varnu
