// The message helpers over a message built by the case: entries of pattern bytes, each in a
// page of its own at an offset, placed anywhere in the ring (so that cases wrap around it),
// some marked as copies. After each call the message's bytes are read back in ring order and
// compared with what the call should have made of them; every page goes at the end (the
// fixture's page count checks it).
#include "netdev_fixture.h"

#include <functional>
#include <vector>

#include <net/sk_msg.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/mm_types.h>

namespace varnu::netdevtest {
namespace {

using bytes = std::vector<u8>;

// Each row of a case goes through the same steps: build the message, work out the expected bytes
// from content(), call the helper, compare, free. build() adds to msg.copy without clearing it, so
// a row must free its message before the next is built.
class MsgHelpers : public NetdevTest {
protected:
    sk_msg msg{};

    void TearDown() override
    {
        // Also runs after the row loops have freed their last message, so it relies on a freed
        // message being empty and fit to be freed again.
        sk_msg_free(&msg);
        NetdevTest::TearDown();
    }

    // Entries of the given lengths from ring slot `first`, bytes numbered on from 0; the
    // entries whose order bits are in `copies` are the sender's.
    void build(const std::vector<u32>& lens, u32 first = 0, u32 copies = 0)
    {
        // Equal start and end mean an empty ring. One slot therefore stays unused, and a full ring
        // holds SK_MSG_RING_SIZE - 1 entries.
        msg.start = msg.end = first;
        u32 n = 0;
        for (u32 k = 0; k < lens.size(); k++) {
            page* pg = alloc_page(GFP_KERNEL);
            ASSERT_NE(pg, nullptr);
            u8* base = static_cast<u8*>(page_address(pg));
            // Each entry starts at a different offset, so a helper that ignores an offset or uses
            // its neighbour's reads the wrong bytes. Offset and length together must stay within
            // the page.
            const u32 off = 16 + k;
            for (u32 j = 0; j < lens[k]; j++)
                base[off + j] = u8(n + j);
            msg.ring[msg.end] = {pg, off, lens[k]};
            // `copies` counts entries from the first, while msg.copy counts ring slots: with first
            // = 5, bit 1 of `copies` sets bit 6 of msg.copy.
            if (copies & (1u << k))
                msg.copy |= 1u << msg.end;
            msg.end = sk_msg_next(msg.end);
            n += lens[k];
        }
        msg.size = n;
        // The directly readable window covers the first entry only, so lens must not be empty. For
        // {10, 20} the size is 30 but the window holds 10 bytes.
        msg.data = static_cast<u8*>(page_address(msg.ring[first].pg)) + msg.ring[first].offset;
        msg.data_end = static_cast<u8*>(msg.data) + lens[0];
    }

    bytes content() const
    {
        bytes out;
        for (u32 i = msg.start; i != msg.end; i = sk_msg_next(i)) {
            const u8* p = static_cast<const u8*>(page_address(msg.ring[i].pg)) + msg.ring[i].offset;
            out.insert(out.end(), p, p + msg.ring[i].length);
        }
        return out;
    }
    static bytes numbered(u32 n)
    {
        bytes b(n);
        for (u32 i = 0; i < n; i++)
            b[i] = u8(i);
        return b;
    }
    bytes view() const { return bytes(static_cast<const u8*>(msg.data), static_cast<const u8*>(msg.data_end)); }
    // The helpers take their arguments as 64-bit registers, so the message's address is passed as
    // a number.
    u64 arg() { return u64(uintptr_t(&msg)); }
};

// One row for the pull, push and pop tables. `len` is a byte count for push and pop but the end
// offset for pull. `rc` is signed because the helpers return a negative errno inside a u64.
struct edit_case {
    const char* what;
    std::vector<u32> lens;
    u32 first;  // ring slot of the first entry
    u32 copies;
    u64 start, len, flags;
    s64 rc;
    u32 entries;  // entries after the call (0: as before)
};

TEST_F(MsgHelpers, ApplyAndCorkStoreTheirCounts)
{
    build({10});
    EXPECT_EQ(bpf_msg_apply_bytes(arg(), 300, 0, 0, 0), 0u);
    EXPECT_EQ(bpf_msg_cork_bytes(arg(), 77, 0, 0, 0), 0u);
    EXPECT_EQ(msg.apply_bytes, 300u);
    EXPECT_EQ(msg.cork_bytes, 77u);
}

TEST_F(MsgHelpers, PullMakesARangeReadableInOnePiece)
{
    // start and end here are the range's two ends.
    const edit_case cases[] = {
        {"inside one entry", {10, 20, 30}, 0, 0, 12, 25, 0, 0, 3},
        {"across three entries, wrapping the ring", {10, 20, 30, 5}, 16, 0, 5, 45, 0, 0, 2},
        {"up to the last byte", {10, 20}, 0, 0, 10, 30, 0, 0, 2},
        {"a copy entry is copied even alone", {10, 20}, 0, 0b10, 12, 14, 0, 0, 2},
        {"flags", {10, 20}, 0, 0, 0, 5, 1, -EINVAL, 0},
        {"empty range", {10, 20}, 0, 0, 5, 5, 0, -EINVAL, 0},
        {"start past the message", {10, 20}, 0, 0, 30, 31, 0, -EINVAL, 0},
        {"end past the message", {10, 20}, 0, 0, 25, 31, 0, -EINVAL, 0},
    };
    for (const edit_case& c : cases) {
        SCOPED_TRACE(c.what);
        build(c.lens, c.first, c.copies);
        const bytes before = content();
        // The page of the entry that holds `start`, looking no further than the second entry. The
        // + 1 does not wrap, so a row whose second entry lies in slot 0 needs a start below
        // lens[0].
        const page* first_page = msg.ring[msg.start + (c.lens.size() > 1 && c.start >= c.lens[0] ? 1 : 0)].pg;
        EXPECT_EQ(s64(bpf_msg_pull_data(arg(), c.start, c.len, c.flags, 0)), c.rc);
        EXPECT_EQ(content(), before) << "pulling keeps the bytes";
        EXPECT_EQ(sk_msg_entries(&msg), c.rc ? c.lens.size() : c.entries);
        if (!c.rc) {
            // Success must move the window to exactly the range asked for: 12 to 25 gives 13
            // bytes.
            EXPECT_EQ(view(), bytes(before.begin() + long(c.start), before.begin() + long(c.len)));
            if (c.copies) {
                EXPECT_EQ(msg.copy, 0u) << "the pulled entry is ours now";
                EXPECT_NE(msg.ring[sk_msg_next(msg.start)].pg, first_page) << "its bytes are in a page of ours";
            }
        }
        sk_msg_free(&msg);
    }
}

TEST_F(MsgHelpers, PushInsertsZeroBytes)
{
    // Offset 15 in {10, 20} splits the second entry into 5 and 15 bytes around the new 4, hence 4
    // entries. A split needs two more slots; in the full ring, offset 7 falls inside the third
    // 3-byte entry, which is replaced by one of 3 + 5 = 8 bytes and the count stays. Offset 30,
    // the very end, is allowed, but 31 is not.
    const edit_case cases[] = {
        {"at the start", {10, 20}, 0, 0, 0, 4, 0, 0, 3},
        {"inside an entry: split", {10, 20}, 17, 0, 15, 4, 0, 0, 4},
        {"between two entries", {10, 20}, 0, 0, 10, 4, 0, 0, 3},
        {"at the end", {10, 20}, 0, 0, 30, 4, 0, 0, 3},
        {"a full ring copies the entry", std::vector<u32>(SK_MSG_RING_SIZE - 1, 3), 5, 0, 7, 5, 0, 0,
         SK_MSG_RING_SIZE - 1},
        {"a split with one slot left copies too", std::vector<u32>(SK_MSG_RING_SIZE - 2, 3), 0, 0, 7, 5, 0, 0,
         SK_MSG_RING_SIZE - 2},
        {"zero bytes", {10}, 0, 0, 3, 0, 0, 0, 1},
        {"flags", {10}, 0, 0, 3, 4, 2, -EINVAL, 0},
        {"past the message", {10, 20}, 0, 0, 31, 4, 0, -EINVAL, 0},
        {"more than any block", {10}, 0, 0, 3, u64(1) << 30, 0, -ENOMEM, 0},
    };
    for (const edit_case& c : cases) {
        SCOPED_TRACE(c.what);
        build(c.lens, c.first, c.copies);
        bytes want = content();
        // A refused push must leave bytes, size and entry count as they were, so `want` changes
        // only for rows that succeed.
        if (!c.rc)
            want.insert(want.begin() + long(c.start), size_t(c.len), 0);
        EXPECT_EQ(s64(bpf_msg_push_data(arg(), c.start, c.len, c.flags, 0)), c.rc);
        EXPECT_EQ(content(), want);
        EXPECT_EQ(msg.size, want.size());
        EXPECT_EQ(sk_msg_entries(&msg), c.rc ? c.lens.size() : c.entries);
        sk_msg_free(&msg);
    }
}

TEST_F(MsgHelpers, PopRemovesBytesBelowTheEnd)
{
    // Removing 5 bytes at 12 leaves pieces of 10, 2 and 13. The wrapping row keeps 5 bytes of the
    // first entry, drops the second and takes 15 off the third, leaving 5, 15 and 5. In the
    // wrapping length, 5 + (2^64 - 3) comes to 2, so a check on the plain sum would let it
    // through.
    const edit_case cases[] = {
        {"inside an entry: split", {10, 20}, 0, 0, 12, 5, 0, 0, 3},
        {"the front of an entry", {10, 20}, 0, 0, 10, 5, 0, 0, 2},
        {"the tail of an entry", {10, 20}, 0, 0, 5, 5, 0, 0, 2},
        {"across entries, wrapping the ring", {10, 20, 30, 5}, 16, 0, 5, 40, 0, 0, 3},
        {"whole entries", {10, 20, 30}, 0, 0, 10, 20, 0, 0, 2},
        {"a split in a full ring copies", std::vector<u32>(SK_MSG_RING_SIZE - 1, 4), 3, 0, 5, 2, 0, 0,
         SK_MSG_RING_SIZE - 1},
        {"up to the last byte", {10, 20}, 0, 0, 10, 20, 0, -EINVAL, 0},
        {"the whole message", {10, 20}, 0, 0, 0, 30, 0, -EINVAL, 0},
        {"a wrapping length", {10, 20}, 0, 0, 5, ~u64(0) - 2, 0, -EINVAL, 0},
        {"flags", {10, 20}, 0, 0, 1, 2, 4, -EINVAL, 0},
    };
    for (const edit_case& c : cases) {
        SCOPED_TRACE(c.what);
        build(c.lens, c.first, c.copies);
        bytes want = content();
        // The refused rows include ranges that do not exist in the vector, so erasing for them
        // would be undefined, not just a wrong expectation.
        if (!c.rc)
            want.erase(want.begin() + long(c.start), want.begin() + long(c.start + c.len));
        EXPECT_EQ(s64(bpf_msg_pop_data(arg(), c.start, c.len, c.flags, 0)), c.rc);
        EXPECT_EQ(content(), want);
        EXPECT_EQ(msg.size, want.size());
        EXPECT_EQ(sk_msg_entries(&msg), c.rc ? c.lens.size() : c.entries);
        sk_msg_free(&msg);
    }
}

}  // namespace
}  // namespace varnu::netdevtest
