// Formatted messages: the items each put appends, their wire form inside the nest, the
// limits on names and values, and the encoder's resumption when a message runs out of room.
#include "../netlink/nl_fixture.h"

#include <net/devlink_objects.h>
#include <net/netlink.h>
#include <varnu/skbuff.h>

#include <uapi/varnu/devlink.h>

#include <string>
#include <vector>

namespace varnu::nltest {
namespace {

// Checks formatted messages by appending items with the put calls, encoding the item list into
// socket buffers with devlink_fmsg_prepare_skb, and decoding those bytes with nest_contents and
// types_of for comparison. The caller owns the position passed to the encoder: it counts finished
// items and tells a later call where to go on. The test of the limits encodes nothing and counts
// list entries instead. The fixture owns one message and the buffers handed out by buf, and frees
// them in TearDown, while the table-driven tests allocate a fresh message per case so that items
// of one case can't leak into the next.
struct FmsgTest : NlTest {
    devlink_fmsg* fmsg = nullptr;
    std::vector<skbuff*> bufs;
    void SetUp() override
    {
        NlTest::SetUp();
        fmsg = devlink_fmsg_alloc();
        ASSERT_NE(fmsg, nullptr);
    }
    void TearDown() override
    {
        devlink_fmsg_free(fmsg);
        for (skbuff* b : bufs)
            kfree_skb(b);
        NlTest::TearDown();
    }
    // The buffer is recorded in bufs before it is returned, so TearDown frees it even when an
    // assertion ends the test early. Callers must not free it themselves.
    skbuff* buf(unsigned size = NLMSG_STD_SIZE)
    {
        skbuff* b = alloc_skb(size, GFP_KERNEL);
        EXPECT_NE(b, nullptr);
        bufs.push_back(b);
        return b;
    }
    // Counts list entries, which is the unit the encoder's position uses. This is not the number
    // of attributes on the wire: a value is one item here but goes out as a type attribute
    // followed by a data attribute.
    size_t items() const
    {
        size_t n = 0;
        for ([[maybe_unused]] auto* i : list_entries(&fmsg->item_list, &devlink_fmsg_item::list))
            n++;
        return n;
    }
};

// One encoded attribute: its type and payload.
struct wire_attr {
    int type;
    // A copy, so it stays valid whatever later happens to the buffer it was read from.
    std::vector<u8> payload;
};

// The attributes inside the nest that starts the buffer.
std::vector<wire_attr> nest_contents(const skbuff* b)
{
    // The buffer holds no message header, so its first byte is the nest's own header. The length
    // check below therefore also fails when the encoder leaves the nest open or writes something
    // after it.
    auto* nest = reinterpret_cast<const nla_header*>(b->data);
    EXPECT_EQ(nla_type_of(nest), DL_ATTR_FMSG);
    EXPECT_EQ(int(nest->attr_len), int(b->len)) << "the nest closes over everything written";
    std::vector<wire_attr> out;
    // Starts as the payload length of the nest, and nla_step lowers it by the attribute just
    // passed. The walk ends when the rest can't hold another whole attribute.
    int rem = nla_payload_len(nest);
    for (auto* a = static_cast<const nla_header*>(nla_payload(nest)); nla_fits(a, rem); a = nla_step(a, &rem)) {
        auto* p = static_cast<const u8*>(nla_payload(a));
        out.push_back({nla_type_of(a), std::vector<u8>(p, p + nla_payload_len(a))});
    }
    return out;
}

// Drops the payloads, so that the structure of a message can be compared with a plain list in one
// assertion.
std::vector<int> types_of(const std::vector<wire_attr>& attrs)
{
    std::vector<int> t;
    for (auto& a : attrs)
        t.push_back(a.type);
    return t;
}

TEST_F(FmsgTest, PairsEncodeAsStartNameTypeValueEnd)
{
    struct {
        const char* what;
        int (*put)(devlink_fmsg*);
        u8 value_type;
        // The integer cases fill this by copying the variable's own bytes, so the expected payload
        // is in host byte order on any machine.
        std::vector<u8> value;
    } cases[] = {
        {"u64", [](devlink_fmsg* f) { return devlink_fmsg_u64_pair_put(f, "n", 0x0102030405060708ull); },
         DL_FMSG_U64, [] { u64 v = 0x0102030405060708ull; std::vector<u8> b(8); memcpy(b.data(), &v, 8); return b; }()},
        {"u32", [](devlink_fmsg* f) { return devlink_fmsg_u32_pair_put(f, "n", 7); }, DL_FMSG_U32,
         [] { u32 v = 7; std::vector<u8> b(4); memcpy(b.data(), &v, 4); return b; }()},
        {"u8", [](devlink_fmsg* f) { return devlink_fmsg_u8_pair_put(f, "n", 9); }, DL_FMSG_U8, {9}},
        {"bool true is one byte", [](devlink_fmsg* f) { return devlink_fmsg_bool_pair_put(f, "n", true); },
         DL_FMSG_BOOL, {1}},
        {"bool false is one byte", [](devlink_fmsg* f) { return devlink_fmsg_bool_pair_put(f, "n", false); },
         DL_FMSG_BOOL, {0}},
        {"string with its NUL", [](devlink_fmsg* f) { return devlink_fmsg_string_pair_put(f, "n", "ab"); },
         DL_FMSG_STRING, {'a', 'b', 0}},
        {"binary", [](devlink_fmsg* f) { return devlink_fmsg_binary_pair_put(f, "n", "\x01\x00\x02", 3); },
         DL_FMSG_BINARY, {1, 0, 2}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        devlink_fmsg* f = devlink_fmsg_alloc();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(c.put(f), 0);
        skbuff* b = buf();
        int pos = 0;
        ASSERT_EQ(devlink_fmsg_prepare_skb(f, b, &pos), 0);
        // Four items although five or six attributes go out: the value's type, its data and a
        // possible pad all belong to the one value item.
        EXPECT_EQ(pos, 4) << "start, name, value, end";
        auto attrs = nest_contents(b);
        std::vector<int> want = {DL_ATTR_FMSG_PAIR_START, DL_ATTR_FMSG_NAME, DL_ATTR_FMSG_VALUE_TYPE, DL_ATTR_FMSG_VALUE,
                                 DL_ATTR_FMSG_NEST_END};
        if (c.value_type == DL_FMSG_U64)  // the 8-byte value is aligned by a padding attribute
            want = {DL_ATTR_FMSG_PAIR_START, DL_ATTR_FMSG_NAME, DL_ATTR_FMSG_VALUE_TYPE, DL_ATTR_PAD, DL_ATTR_FMSG_VALUE,
                    DL_ATTR_FMSG_NEST_END};
        // The wanted list for a u64 has six entries with the pad at index 3. If five came out, the
        // encoder needed no pad and that entry is dropped, so either layout passes but a pad in
        // another place does not.
        std::vector<int> got = types_of(attrs);
        // Whether padding is needed depends on where the buffer's data starts.
        if (c.value_type == DL_FMSG_U64 && got.size() == 5)
            want.erase(want.begin() + 3);
        ASSERT_EQ(got, want);
        EXPECT_EQ(attrs[1].payload, (std::vector<u8>{'n', 0}));
        EXPECT_EQ(attrs[2].payload, std::vector<u8>{c.value_type});
        // Counting from the end finds the data with or without a pad: index 3 of five attributes,
        // index 4 of six.
        EXPECT_EQ(attrs[attrs.size() - 2].payload, c.value);
        // The first and last attributes are bare markers. The nesting is expressed by their order
        // in a flat list, not by one attribute enclosing another.
        for (int i : {0, int(attrs.size()) - 1})
            EXPECT_TRUE(attrs[size_t(i)].payload.empty());
        devlink_fmsg_free(f);
    }
}

TEST_F(FmsgTest, ObjectsAndArraysNestInTheListOrder)
{
    // Three levels are opened and then closed in reverse. The array pair call adds three items
    // (pair start, name, array start), so its end call has to add two, one for the array and one
    // for the pair.
    ASSERT_EQ(devlink_fmsg_obj_nest_start(fmsg), 0);
    ASSERT_EQ(devlink_fmsg_arr_pair_nest_start(fmsg, "queues"), 0);
    ASSERT_EQ(devlink_fmsg_obj_nest_start(fmsg), 0);
    ASSERT_EQ(devlink_fmsg_u32_pair_put(fmsg, "sqn", 3), 0);
    ASSERT_EQ(devlink_fmsg_obj_nest_end(fmsg), 0);
    ASSERT_EQ(devlink_fmsg_arr_pair_nest_end(fmsg), 0);
    ASSERT_EQ(devlink_fmsg_obj_nest_end(fmsg), 0);
    skbuff* b = buf();
    int pos = 0;
    ASSERT_EQ(devlink_fmsg_prepare_skb(fmsg, b, &pos), 0);
    // 13 items become the 14 attributes listed below, since the single value contributes two. The
    // five closing attributes share one type, so a reader matches them to their starts by order
    // alone.
    EXPECT_EQ(size_t(pos), items());
    EXPECT_EQ(types_of(nest_contents(b)),
              (std::vector<int>{DL_ATTR_FMSG_OBJ_START, DL_ATTR_FMSG_PAIR_START, DL_ATTR_FMSG_NAME, DL_ATTR_FMSG_ARR_START,
                                DL_ATTR_FMSG_OBJ_START, DL_ATTR_FMSG_PAIR_START, DL_ATTR_FMSG_NAME, DL_ATTR_FMSG_VALUE_TYPE,
                                DL_ATTR_FMSG_VALUE, DL_ATTR_FMSG_NEST_END, DL_ATTR_FMSG_NEST_END, DL_ATTR_FMSG_NEST_END,
                                DL_ATTR_FMSG_NEST_END, DL_ATTR_FMSG_NEST_END}));
}

TEST_F(FmsgTest, OverlongNamesAndValuesAreRefusedWithNothingAppended)
{
    // The terminating NUL counts towards the limit, so the longest name that passes has one
    // character less than DL_FMSG_MAX_SIZE.
    const std::string fits(DL_FMSG_MAX_SIZE - 1, 'x');  // 3812 bytes with its NUL
    const std::string over(DL_FMSG_MAX_SIZE, 'x');      // 3813
    const std::string wraps(65535, 'x');                // 65536 with its NUL: 0 in 16 bits
    struct {
        const char* what;
        int (*put)(devlink_fmsg*, const std::string&);
        const std::string* arg;
        int err;
        // Items expected on the list afterwards. An accepted pair start leaves two, the start and
        // the name. A refused array pair must leave none, not even the start that would come
        // before its name; otherwise the message would hold a pair that is never closed.
        size_t added;
    } cases[] = {
        {"a name of the limit", [](devlink_fmsg* f, const std::string& s) { return devlink_fmsg_pair_nest_start(f, s.c_str()); }, &fits, 0, 2},
        {"a name one longer", [](devlink_fmsg* f, const std::string& s) { return devlink_fmsg_arr_pair_nest_start(f, s.c_str()); }, &over, -EMSGSIZE, 0},
        {"a string one longer", [](devlink_fmsg* f, const std::string& s) { return devlink_fmsg_string_put(f, s.c_str()); }, &over, -EMSGSIZE, 0},
        {"a string whose length wraps 16 bits", [](devlink_fmsg* f, const std::string& s) { return devlink_fmsg_string_put(f, s.c_str()); }, &wraps, -EMSGSIZE, 0},
        {"a binary value one longer", [](devlink_fmsg* f, const std::string& s) { return devlink_fmsg_binary_put(f, s.data(), u16(s.size() + 1)); }, &over, -EMSGSIZE, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        devlink_fmsg* f = devlink_fmsg_alloc();
        ASSERT_NE(f, nullptr);
        // The binary case passes a size of 3813, one byte more than the string has characters.
        // Reading it would still be in bounds, because the string's storage ends with a NUL.
        EXPECT_EQ(c.put(f, *c.arg), c.err);
        size_t n = 0;
        for ([[maybe_unused]] auto* i : list_entries(&f->item_list, &devlink_fmsg_item::list))
            n++;
        EXPECT_EQ(n, c.added);
        devlink_fmsg_free(f);
    }
}

TEST_F(FmsgTest, EncodingResumesBetweenItemsAcrossMessages)
{
    ASSERT_EQ(devlink_fmsg_obj_nest_start(fmsg), 0);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(devlink_fmsg_string_pair_put(fmsg, "key", "a value of some length"), 0);
    ASSERT_EQ(devlink_fmsg_obj_nest_end(fmsg), 0);
    // 200 pairs of four items each plus the object's start and end: 802. A pair takes 52 bytes on
    // the wire (4 + 8 + 8 + 28 + 4), about 10400 bytes in all, so 512-byte buffers force many
    // rounds.
    const size_t total = items();
    int pos = 0;
    size_t written = 0;
    int rounds = 0;
    int err;
    do {
        skbuff* b = buf(512);
        // The position is kept across rounds and never reset. The difference from this saved value
        // is what the current message should contain.
        const int before = pos;
        err = devlink_fmsg_prepare_skb(fmsg, b, &pos);
        // Running out of room is the normal result of a round that is not the last: the message is
        // valid as far as it goes, and its nest is already closed when nest_contents reads it.
        ASSERT_TRUE(err == 0 || err == -EMSGSIZE) << err;
        auto attrs = nest_contents(b);
        // Without progress the same item would be tried again for ever. The bound of 100 rounds in
        // the loop condition keeps such a failure from hanging the test.
        ASSERT_GT(pos, before) << "each message makes progress";
        // A value's type never goes out without its data.
        size_t items_here = 0;
        // The type attribute is skipped and its data counted, so a value adds one here just as it
        // does to the position.
        for (size_t i = 0; i < attrs.size(); i++) {
            if (attrs[i].type == DL_ATTR_FMSG_VALUE_TYPE) {
                ASSERT_LT(i + 1, attrs.size());
                EXPECT_EQ(attrs[i + 1].type, DL_ATTR_FMSG_VALUE);
                continue;
            }
            items_here++;
        }
        EXPECT_EQ(items_here, size_t(pos - before));
        written += items_here;
        rounds++;
    } while (err == -EMSGSIZE && rounds < 100);
    EXPECT_EQ(err, 0);
    // Together with the check in each round, this shows that no item was lost or sent twice where
    // one message ends and the next begins.
    EXPECT_EQ(written, total);
    EXPECT_GT(rounds, 2);
}

TEST_F(FmsgTest, AnItemOfAnUnknownValueTypeFailsTheEncoding)
{
    ASSERT_EQ(devlink_fmsg_u8_pair_put(fmsg, "n", 1), 0);
    // Corrupt the value's type as a faulty caller could.
    auto* value = list_entry(fmsg->item_list.prev->prev, &devlink_fmsg_item::list);
    // The list's last entry is the pair's end, so the one before it is the value. This guards the
    // step back through the list: if the pair's layout changed, the test would stop here and not
    // corrupt some other item.
    ASSERT_EQ(value->attrtype, u32(DL_ATTR_FMSG_VALUE));
    value->value_type = 2;
    skbuff* b = buf();
    int pos = 0;
    EXPECT_EQ(devlink_fmsg_prepare_skb(fmsg, b, &pos), -EINVAL);
    // The position stays at the value that failed and does not pass it. The nest is closed on this
    // error too, so what was written before it can still be decoded.
    EXPECT_EQ(pos, 2) << "the pair's start and name went out";
    EXPECT_EQ(types_of(nest_contents(b)), (std::vector<int>{DL_ATTR_FMSG_PAIR_START, DL_ATTR_FMSG_NAME}));
}

}  // namespace
}  // namespace varnu::nltest
