// Sequence buffers: what fits, sticky overflow, hex and path appends, copies to user memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <varnu/errno.h>
#include <varnu/seq_buf.h>

#include <varnu/dcache.h>
#include <host_uaccess.h>

namespace {

namespace v = varnu;

// No SetUp prepares s, so each test must call init before using it, and may call it again to start
// over on a clean buffer.
struct SeqBuf : ::testing::Test {
    char mem[32];
    v::seq_buf s;
    void init(unsigned size)
    {
        // The whole array is filled even when size is smaller, so a write past the logical end, or
        // a NUL nobody asked for, shows up as a lost '#'.
        memset(mem, '#', sizeof(mem));
        v::seq_buf_init(&s, mem, size);
    }
    // Takes the length from seq_buf_used rather than from a NUL, because a buffer filled by
    // put_mem or put_char has no terminator.
    std::string text() const { return std::string(mem, v::seq_buf_used(&s)); }
};

TEST_F(SeqBuf, PutStringNeedsRoomForItsNul)
{
    init(10);
    EXPECT_EQ(0, v::seq_buf_put_string(&s, "123456789"));
    EXPECT_EQ(9u, s.len);
    EXPECT_EQ('\0', mem[9]) << "the NUL is copied but not counted";
    EXPECT_FALSE(v::seq_buf_has_overflowed(&s));

    init(10);
    EXPECT_EQ(-1, v::seq_buf_put_string(&s, "1234567890"));
    EXPECT_TRUE(v::seq_buf_has_overflowed(&s));
    // Overflow is recorded as len equal to size + 1, here 10 + 1 = 11.
    EXPECT_EQ(11u, s.len);
}

TEST_F(SeqBuf, FormatLeavesRoomForNulAndOverflowIsSticky)
{
    init(10);
    EXPECT_EQ(0, v::seq_buf_format(&s, "%d-%s", 12, "ab"));
    EXPECT_EQ("12-ab", text());
    EXPECT_EQ(-1, v::seq_buf_format(&s, "%s", "vwxyz")) << "5 + 5 leaves no room for the NUL";
    EXPECT_TRUE(v::seq_buf_has_overflowed(&s));
    // len is 11 by now, but the used count is capped at the buffer size, which keeps text() within
    // bounds.
    EXPECT_EQ(10u, v::seq_buf_used(&s));

    // Once overflowed, every append fails, even one that would fit the old free space.
    EXPECT_EQ(-1, v::seq_buf_put_char(&s, 'x'));
    EXPECT_EQ(-1, v::seq_buf_put_mem(&s, "", 0));
    EXPECT_EQ(-1, v::seq_buf_format(&s, "%s", ""));
    EXPECT_EQ(11u, s.len);

    v::seq_buf_clear(&s);
    // Skipping the first digit leaves nine characters, which with the NUL fill the ten bytes
    // exactly.
    EXPECT_EQ(0, v::seq_buf_format(&s, "%s", &"0123456789"[1]));
    EXPECT_EQ("123456789", text());

    init(10);
    EXPECT_EQ(-1, v::seq_buf_format(&s, "%s", "0123456789")) << "a 10-character text overflows";
}

TEST_F(SeqBuf, PutCharAndMemFillExactly)
{
    init(4);
    EXPECT_EQ(0, v::seq_buf_put_mem(&s, "abc", 3));
    EXPECT_EQ(0, v::seq_buf_put_char(&s, 'd'));
    EXPECT_EQ("abcd", text());
    EXPECT_EQ('#', mem[4]) << "no NUL is added";
    EXPECT_EQ(-1, v::seq_buf_put_char(&s, 'e'));
    EXPECT_TRUE(v::seq_buf_has_overflowed(&s));
}

TEST_F(SeqBuf, PutMemHexWritesChunksOfEightInMemoryOrder)
{
    init(32);
    const unsigned char data[10] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xf0, 0x0f};
    // Eight bytes give 16 digits and a space, the other two give 4 digits and a space: 17 + 5 = 22
    // characters.
    EXPECT_EQ(0, v::seq_buf_put_mem_hex(&s, data, sizeof(data)));
    EXPECT_EQ("0123456789abcdef f00f ", text());

    // The first chunk takes 17 of the 20 bytes, and the 3 left cannot hold the second chunk's 5.
    init(20);
    EXPECT_EQ(-1, v::seq_buf_put_mem_hex(&s, data, sizeof(data))) << "the second chunk does not fit";
    EXPECT_EQ("0123456789abcdef ", text().substr(0, 17));
    EXPECT_TRUE(v::seq_buf_has_overflowed(&s));
}

// A hashed dentry with only the fields the path-name builder reads; a null parent makes a root.
struct path_dentry : v::dentry {
    path_dentry(v::dentry* parent, const char* name) : v::dentry()
    {
        // A root is its own parent.
        d_parent = parent ? parent : this;
        d_name.name = name;
        d_name.len = static_cast<v::u32>(strlen(name));
        d_hash.prev_link = &d_hash.next;  // any back-link: hashed
    }
};

TEST_F(SeqBuf, PutPathEscapesAndCountsItsLength)
{
    path_dentry root(nullptr, "/");
    path_dentry dir(&root, "a b");
    path_dentry file(&dir, "c");
    const v::path p = {nullptr, &file};

    init(32);
    v::seq_buf_put_char(&s, '>');
    // The result counts only what this call added: "/a", the four characters "\040", "b" and "/c"
    // make 9, without the '>' already there.
    EXPECT_EQ(9, v::seq_buf_put_path(&s, &p, " "));
    EXPECT_EQ(">/a\\040b/c", text());

    init(6);
    EXPECT_EQ(-1, v::seq_buf_put_path(&s, &p, " ")) << "the name does not fit";
    EXPECT_TRUE(v::seq_buf_has_overflowed(&s));
    EXPECT_EQ(-1, v::seq_buf_put_path(&s, &p, " ")) << "no free space at all";
}

TEST_F(SeqBuf, CopyToUserAdvancesThroughTheUnreadText)
{
    init(16);
    ASSERT_EQ(0, v::seq_buf_put_mem(&s, "abcdef", 6));
    char out[16] = {};
    // Asking for nothing returns 0 while text is still unread; -EBUSY below comes only once all
    // six bytes are consumed.
    EXPECT_EQ(0, v::seq_buf_copy_to_user(&s, out, 0));
    EXPECT_EQ(4, v::seq_buf_copy_to_user(&s, out, 4));
    EXPECT_EQ(2, v::seq_buf_copy_to_user(&s, out + 4, 10)) << "only the unread part";
    EXPECT_STREQ("abcdef", out);
    EXPECT_EQ(-EBUSY, v::seq_buf_copy_to_user(&s, out, 4));

    init(16);
    ASSERT_EQ(0, v::seq_buf_put_mem(&s, "xyz", 3));
    char target[4];
    v::host::user_unmapped = target;
    v::host::user_unmapped_len = sizeof(target);
    EXPECT_EQ(-EFAULT, v::seq_buf_copy_to_user(&s, target, 3));
    EXPECT_EQ(0, s.readpos) << "nothing copied, nothing read";
    // These are globals that outlive the test, so the range must be cleared before target goes out
    // of scope.
    v::host::user_unmapped = nullptr;
    v::host::user_unmapped_len = 0;
}

}  // namespace
