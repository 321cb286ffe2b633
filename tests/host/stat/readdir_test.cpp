// Directory reading into user records: the three layouts and their lengths, what a small
// buffer gets and where the next call starts, the position chain through the records, the
// refusals (bad names, inode numbers the 32-bit record cannot hold, faults) and that an
// error after the first record waits for the next call.
#include "attrs_fixture.h"

#include <cstring>
#include <vector>

namespace varnu::attrs_test {
namespace {

// The tests give a directory node a fixed list of entries, open it, and read it back through the
// directory calls into ordinary buffers. Results are checked either through parse64 or at fixed
// byte offsets. What ties one call to the next is the file position kept in the open file: reads
// move it, position() looks at it, and one test winds it back to read an entry twice. open_dir has
// to run before dir or fd is used, and TearDown closes whatever fd still holds.
struct ReaddirTest : attrs_fixture {
    node* dir = nullptr;
    int fd = -1;

    // Overwrites dir and fd without closing an earlier descriptor, so a test that calls it in a
    // loop closes the old one itself.
    void open_dir(std::vector<listed> entries)
    {
        dir = make(S_IFDIR | 0755);
        dir->entries = std::move(entries);
        fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        // fd is -1 when a test opened nothing or has already closed its descriptor, and then there
        // is nothing to close.
        if (fd >= 0)
            close_fd(fd);
        attrs_fixture::TearDown();
    }
    // Reads f_pos straight from the task's descriptor table, so looking at the position cannot
    // move it.
    s64 position() { return current->files->fdt->fd[fd]->f_pos; }
};

// The 64-bit records in a buffer, as user space walks them.
struct rec64 {
    u64 ino;
    // The position to continue from after this record, not the record's own position.
    s64 next;
    u16 reclen;
    u8 type;
    std::string name;
};

// Takes the fields from byte offsets 0, 8, 16, 18 and 19, with memcpy because a char buffer
// promises no alignment. A zero or negative len, such as an error code passed straight in, gives
// an empty vector, so a size check fails instead of stray bytes being decoded.
std::vector<rec64> parse64(const char* buf, long len)
{
    std::vector<rec64> out;
    for (long at = 0; at < len;) {
        rec64 r;
        memcpy(&r.ino, buf + at, 8);
        memcpy(&r.next, buf + at + 8, 8);
        memcpy(&r.reclen, buf + at + 16, 2);
        r.type = u8(buf[at + 18]);
        r.name = std::string(buf + at + 19);
        out.push_back(r);
        // A zero length would leave the offset where it is and loop for ever. The record is
        // already in the result by then, so the test still sees it.
        if (r.reclen == 0)
            break;
        at += r.reclen;
    }
    return out;
}

TEST_F(ReaddirTest, RecordLengthsFollowTheirLayouts)
{
    // getdents: 10 header bytes, the name, its NUL, the type byte, to a multiple of 4;
    // getdents64: 19 header bytes, the name and its NUL, to a multiple of 8.
    const struct {
        // For a name of 5: 10 + 5 + 1 + 1 = 17, rounded up to 20, and 19 + 5 + 1 = 25, rounded up
        // to 32. For 255: 267 becomes 268, and 275 becomes 280.
        int namelen, reclen32, reclen64;
    } cases[] = {{1, 16, 24}, {2, 16, 24}, {5, 20, 32}, {250, 264, 272}, {255, 268, 280}};
    std::vector<listed> entries;
    for (const auto& c : cases)
        entries.push_back({std::string(size_t(c.namelen), 'n'), 5, DT_REG});
    open_dir(entries);
    std::vector<char> buf(4096);
    for (const auto& c : cases) {
        // Taken before the read, so it is the index of the entry about to be returned. It serves
        // below to find the name and to wind back.
        s64 at = position();
        // The buffer is exactly one record long, which shows that an exact fit is accepted and
        // keeps the next entry out.
        EXPECT_EQ(sys_getdents(unsigned(fd), buf.data(), unsigned(c.reclen32)), c.reclen32) << c.namelen;
        u16 reclen;
        memcpy(&reclen, buf.data() + 8, 2);
        EXPECT_EQ(reclen, c.reclen32);
        // The type sits after the padding, not after the NUL: a name of 5 has its NUL at offset 15
        // and its type at 19.
        EXPECT_EQ(u8(buf[size_t(c.reclen32 - 1)]), DT_REG) << "the type in the last byte";
        EXPECT_EQ(std::string(buf.data() + 10), entries[size_t(at)].name);

        // Winding back makes the wide call read the same entry. That call then leaves the position
        // one further on, ready for the next case.
        current->files->fdt->fd[fd]->f_pos = at;
        EXPECT_EQ(sys_getdents64(unsigned(fd), buf.data(), unsigned(c.reclen64)), c.reclen64) << c.namelen;
        auto recs = parse64(buf.data(), c.reclen64);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].reclen, c.reclen64);
        EXPECT_EQ(recs[0].name.size(), size_t(c.namelen));
        EXPECT_EQ(recs[0].type, DT_REG);
    }
}

TEST_F(ReaddirTest, ASmallBufferTakesWhatFitsAndTheNextCallGoesOnFromThere)
{
    // The wide records take 32, 24 and 32 bytes; "beta" needs 19 + 4 + 1 = 24 and so no padding.
    // Its inode number is wider than 32 bits, so a cut field would show.
    open_dir({{"alpha", 11, DT_REG}, {"beta", 0x123456789ULL, DT_DIR}, {"gamma", 13, DT_LNK}});
    std::vector<char> buf(256, '\x7f');
    // One byte short of the first record. The result has to be an error, since 0 would read as the
    // end of the directory.
    EXPECT_EQ(sys_getdents64(unsigned(fd), buf.data(), 31), -EINVAL) << "not even the first fits";
    EXPECT_EQ(position(), 0);

    // After 32 + 24 bytes only 10 are left, too few for "gamma", yet the call succeeds with the 56
    // bytes it has stored.
    long got = sys_getdents64(unsigned(fd), buf.data(), 32 + 24 + 10);
    ASSERT_EQ(got, 56);
    auto recs = parse64(buf.data(), got);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].name, "alpha");
    EXPECT_EQ(recs[0].ino, 11u);
    EXPECT_EQ(recs[0].next, 1) << "each record says where the listing goes on after it";
    EXPECT_EQ(recs[1].name, "beta");
    EXPECT_EQ(recs[1].ino, 0x123456789ULL);
    EXPECT_EQ(recs[1].type, DT_DIR);
    EXPECT_EQ(recs[1].next, 2);
    EXPECT_EQ(buf[56], '\x7f') << "nothing written past the records";

    got = sys_getdents64(unsigned(fd), buf.data(), unsigned(buf.size()));
    recs = parse64(buf.data(), got);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].name, "gamma");
    EXPECT_EQ(recs[0].next, 3);
    EXPECT_EQ(sys_getdents64(unsigned(fd), buf.data(), unsigned(buf.size())), 0) << "the end";
}

TEST_F(ReaddirTest, TheNarrowRecordStopsAtAnInodeNumberItCannotHold)
{
    open_dir({{"a", 1, DT_REG}, {"big", 0x100000000ULL, DT_REG}, {"c", 3, DT_REG}});
    std::vector<char> buf(256);
    // The call stops at the second entry, whose number is one past the 32-bit range, and returns
    // the 16 bytes of "a" rather than the error.
    EXPECT_EQ(sys_getdents(unsigned(fd), buf.data(), unsigned(buf.size())), 16) << "what came before";
    u32 ino, next;
    memcpy(&ino, buf.data(), 4);
    memcpy(&next, buf.data() + 4, 4);
    EXPECT_EQ(ino, 1u);
    EXPECT_EQ(next, 1u);
    // Now the refused entry comes first, with no stored record to return in its place, so the
    // error comes out.
    EXPECT_EQ(sys_getdents(unsigned(fd), buf.data(), unsigned(buf.size())), -EOVERFLOW);
    EXPECT_EQ(position(), 1) << "the entry stays for a reader that can hold it";
    long got = sys_getdents64(unsigned(fd), buf.data(), unsigned(buf.size()));
    EXPECT_EQ(parse64(buf.data(), got).size(), 2u);
}

TEST_F(ReaddirTest, ANameNoFileSystemMayGiveEndsTheListingWithAnIoError)
{
    for (const char* bad : {"a/b", ""}) {
        open_dir({{"ok", 1, DT_REG}, {bad, 2, DT_REG}});
        std::vector<char> buf(256);
        // "ok" takes 19 + 2 + 1 = 22 bytes, rounded to 24. The bad name behind it shows only in
        // the second call.
        EXPECT_EQ(sys_getdents64(unsigned(fd), buf.data(), unsigned(buf.size())), 24) << bad;
        EXPECT_EQ(sys_getdents64(unsigned(fd), buf.data(), unsigned(buf.size())), -EIO) << bad;
        close_fd(fd);
        // Keeps TearDown from closing the same number again after the last turn.
        fd = -1;
    }
    EXPECT_EQ(check_dirent_name(std::string(4095, 'x').c_str(), 4095), 0);
    EXPECT_EQ(check_dirent_name(std::string(4096, 'x').c_str(), 4096), -EIO);
}

TEST_F(ReaddirTest, FaultsAndBadDescriptorsAreRefused)
{
    open_dir({{"one", 1, DT_REG}, {"two", 2, DT_REG}});
    std::vector<char> buf(256);
    EXPECT_EQ(sys_getdents64(99, buf.data(), unsigned(buf.size())), -EBADF);
    // The start lies below the limit, but 64 bytes from there run past it.
    auto* past_limit = reinterpret_cast<void __user*>(host::HOST_USER_ADDR_LIMIT - 8);
    EXPECT_EQ(sys_getdents64(unsigned(fd), past_limit, 64), -EFAULT);

    host::user_unmapped = buf.data() + 19;  // the first record's name
    host::user_unmapped_len = 1;
    EXPECT_EQ(sys_getdents64(unsigned(fd), buf.data(), unsigned(buf.size())), -EFAULT);
    // "one" fills 24 bytes, so the second record's position field starts at 32. The fault is
    // returned even though a whole record precedes it, unlike the errors that wait for the next
    // call.
    host::user_unmapped = buf.data() + 24 + 8;  // the second record's position field
    EXPECT_EQ(sys_getdents64(unsigned(fd), buf.data(), unsigned(buf.size())), -EFAULT)
        << "a fault in the last position field is reported";
}

TEST_F(ReaddirTest, APendingSignalEndsTheCallAfterTheFirstRecord)
{
    open_dir({{"one", 1, DT_REG}, {"two", 2, DT_REG}, {"three", 3, DT_REG}});
    // The signal is pending before the call starts, and one record still comes out, so a reader
    // makes progress.
    set_tsk_sigpending(current);
    std::vector<char> buf(256);
    long got = sys_getdents64(unsigned(fd), buf.data(), unsigned(buf.size()));
    auto recs = parse64(buf.data(), got);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].next, 1);
    // Left pending, it would cut the next call to one record as well, where two are expected.
    clear_tsk_sigpending(current);
    got = sys_getdents64(unsigned(fd), buf.data(), unsigned(buf.size()));
    EXPECT_EQ(parse64(buf.data(), got).size(), 2u);
}

TEST_F(ReaddirTest, TheOldCallStoresOneEntryPerCall)
{
    open_dir({{"first", 21, DT_REG}, {"second", 22, DT_DIR}});
    // The name runs on behind the record's fixed fields, so the memory is a larger char array, and
    // it is freed as one.
    readdir_old_record* rec = reinterpret_cast<readdir_old_record*>(new char[64]);
    for (const char* want : {"first", "second"}) {
        // The result is the number of entries, not bytes, and the third argument of 0 does not
        // stop the entry from being stored.
        ASSERT_EQ(sys_readdir(unsigned(fd), rec, 0), 1) << want;
        EXPECT_EQ(std::string(rec->name), want);
        EXPECT_EQ(rec->namlen, strlen(want));
    }
    EXPECT_EQ(rec->ino, 22u);
    // The second entry sits at position 1; a getdents record for it would carry 2, the place to go
    // on from.
    EXPECT_EQ(rec->offset, 1u) << "the entry's own position";
    EXPECT_EQ(sys_readdir(unsigned(fd), rec, 0), 0) << "the end";
    delete[] reinterpret_cast<char*>(rec);
}

TEST_F(ReaddirTest, OnlyDirectoriesThatStillExistCanBeRead)
{
    node* f = make(S_IFREG | 0644);
    int file_fd = open_fd(f, O_RDONLY);
    std::vector<char> buf(64);
    EXPECT_EQ(sys_getdents64(unsigned(file_fd), buf.data(), unsigned(buf.size())), -ENOTDIR);
    close_fd(file_fd);

    open_dir({{"x", 1, DT_REG}});
    // Marked dead after the open, so the descriptor itself is still good and the refusal comes
    // from the state of the directory.
    dir->ino.i_flags |= S_DEAD;
    EXPECT_EQ(sys_getdents64(unsigned(fd), buf.data(), unsigned(buf.size())), -ENOENT);
    EXPECT_EQ(sys_getdents(unsigned(fd), buf.data(), unsigned(buf.size())), -ENOENT);
}

}  // namespace
}  // namespace varnu::attrs_test
