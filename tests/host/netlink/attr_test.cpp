// Netlink attributes: the validator against a policy table (every kind, the range checks,
// liberal and strict parsing, nests and nested arrays, the strict-start type) with its
// extended-ack texts and log warnings, and the writers and readers over socket buffers.
#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_console.h>
#include <host_pages.h>
#include <host_skb.h>

#include <optional>
#include <string>
#include <vector>

#include <net/netlink.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/ratelimit.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>

namespace varnu::test {
namespace {

// An attribute stream built byte by byte, as a peer would send it.
struct stream {
    // Stays a multiple of four bytes long as long as only attr() and nest() append; raw() can
    // break that on purpose.
    std::vector<u8> bytes;
    // Appends an attribute with this payload; `length` overrides the header's length field.
    stream& attr(u16 type, std::vector<u8> payload, int length = -1)
    {
        // By default the length covers the 4-byte header and the payload but not the padding: one
        // payload byte gives a length of 5 in 8 bytes of stream. Overriding it changes the header
        // alone, so a test can claim 40 bytes where 8 exist.
        nla_header h{u16(length < 0 ? 4 + payload.size() : length), type};
        const u8* p = reinterpret_cast<const u8*>(&h);
        bytes.insert(bytes.end(), p, p + 4);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        // The next attribute has to start on a 4-byte boundary.
        while (bytes.size() % 4)
            bytes.push_back(0);
        return *this;
    }
    // The payload is the whole inner stream, padding included. NLA_F_NESTED is not added here; the
    // caller puts it into the type, which lets tests leave it out.
    stream& nest(u16 type, const stream& inner) { return attr(type, inner.bytes); }
    stream& raw(std::vector<u8> b)
    {
        // Adds no header and no padding, for trailing bytes that form no attribute.
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // Points into the vector, so it is valid until the next append or the end of the stream's
    // life.
    const nla_header* head() const { return reinterpret_cast<const nla_header*>(bytes.data()); }
    int len() const { return int(bytes.size()); }
};

// Takes the first n bytes of the value, n being at most 8. Odd sizes are allowed so that wrong
// lengths can be built: le(7, 5) is a u32 payload with one byte too many.
std::vector<u8> le(u64 v, int n)
{
    std::vector<u8> out(static_cast<size_t>(n));
    memcpy(out.data(), &v, size_t(n));  // host order, as the attributes carry integers
    return out;
}
std::vector<u8> text(const char* s, bool nul)
{
    std::vector<u8> out(s, s + strlen(s));
    if (nul)
        out.push_back(0);
    return out;
}

// Numbering starts at 1 because 0 is no valid attribute type; slot 0 of the policy table carries
// the strict-start setting instead. The order matters, as the log check for "attribute type 2"
// relies on T_U32 being 2.
enum : u16 {
    T_U8 = 1, T_U32, T_STRING, T_NUL_STRING, T_FLAG, T_NESTED, T_ARRAY, T_BINARY, T_S8, T_BITFIELD,
    T_REJECT, T_EXACT, T_UNSPEC, T_U64, T_FUNC, T_MAX = T_FUNC,
};

// Indexed by inner type: 1 is a u32 and 2 is a u8 from 1 to 10. The nest and the nested array
// share it, so a value of 30 under type 2 fails in both.
constexpr nla_policy_entry inner_policy[3] = {
    {},
    nla_policy_of(NLA_KIND_U32),
    nla_policy_range(NLA_KIND_U8, 1, 10),
};

// Uses an error code and a text that the built-in checks in these tests do not produce, so seeing
// them proves that the validator's own answer reached the caller.
int even_only(const nla_header* attr, nl_ext_ack* extack)
{
    if (nla_read_u32(attr) % 2) {
        nl_set_err_msg(extack, "odd value");
        return -EDOM;
    }
    return 0;
}

// Builds the entry for one type. Type 0 matches no case and gets the zeroed entry from the end of
// the function.
nla_policy_entry make_policy(u16 type)
{
    nla_policy_entry e{};
    switch (type) {
    case T_U8: return nla_policy_range(NLA_KIND_U8, 1, 10);
    case T_U32: return nla_policy_of(NLA_KIND_U32);
    // The limit counts characters without the trailing NUL: "abc" with its NUL passes and "abcd"
    // does not.
    case T_STRING: return nla_policy_of(NLA_KIND_STRING, 3);
    // A length of 0 sets no limit; the NUL itself is still required.
    case T_NUL_STRING: return nla_policy_of(NLA_KIND_NUL_STRING, 0);
    case T_FLAG: return nla_policy_of(NLA_KIND_FLAG);
    case T_NESTED: return nla_policy_nested(NLA_KIND_NESTED, 2, inner_policy);
    case T_ARRAY: return nla_policy_nested(NLA_KIND_NESTED_ARRAY, 2, inner_policy);
    case T_BINARY: return nla_policy_of(NLA_KIND_BINARY, 4);
    case T_S8: return nla_policy_range(NLA_KIND_S8, -5, 5);
    case T_BITFIELD:
        e.kind = NLA_KIND_BITFIELD32;
        // The low four bits may be selected. A selector of 0x11 fails on bit 4, and a value of 0x9
        // under selector 0x1 fails because bit 3 is not selected.
        e.bitfield32_valid = 0x0f;
        return e;
    case T_REJECT:
        e.kind = NLA_KIND_REJECT;
        e.reject_message = "no longer supported";
        return e;
    case T_EXACT: return nla_policy_of(NLA_KIND_EXACT_LEN, 6);
    case T_UNSPEC: return nla_policy_of(NLA_KIND_UNSPEC);
    case T_U64: {
        e = nla_policy_of(NLA_KIND_U64);
        e.check = NLA_CHECK_MAX;
        e.max = -1;  // as unsigned: the largest value
        return e;
    }
    case T_FUNC:
        e = nla_policy_of(NLA_KIND_U32);
        e.check = NLA_CHECK_FUNCTION;
        e.validate = even_only;
        return e;
    }
    return e;
}

struct Policy {
    nla_policy_entry e[T_MAX + 1];
    Policy()
    {
        for (u16 t = 0; t <= T_MAX; t++)
            e[t] = make_policy(t);
    }
};

class AttrTest : public ::testing::Test {
protected:
    std::string log;
    std::optional<host::console_capture> capture;
    Policy policy;
    // One slot for each type from 0 to T_MAX. It is not initialised here; parse() fills it, so a
    // test must not read it earlier.
    nla_header* tb[T_MAX + 1];
    nl_ext_ack ack{};
    long live_before = 0;

    void SetUp() override
    {
        host::pages_boot(host::ARENA_PAGES, true);
        skbuff_caches_init();
        host::skb_caches_reset(true);
        // Read after the page and cache setup, so that what those keep allocated is not taken for
        // a leak.
        live_before = host::alloc_live;
        // A fresh interval of the validator's warning limits, whatever ran before.
        jiffies += 60 * HZ;
        // Started last, so the log holds nothing from the setup.
        capture.emplace(&log);
    }
    void TearDown() override
    {
        // Stops the capture and resets the caches before the count is compared, since memory they
        // still held would show up as a difference.
        capture.reset();
        host::skb_caches_reset(false);
        EXPECT_EQ(host::alloc_live, live_before);
    }
    int parse(const stream& s, unsigned flags)
    {
        // Cleared for each run, so a message or attribute pointer from an earlier parse cannot
        // satisfy a check.
        ack = {};
        return __nla_parse(tb, T_MAX, s.head(), s.len(), policy.e, flags, &ack);
    }
    // Turns a missing message into an empty string, which is how the case table writes "no
    // message".
    std::string msg() const { return ack.msg ? ack.msg : ""; }
};

struct ValidationCase {
    const char* what;
    stream s;
    // Expected result with no flags set; `strict` below is the one under NLV_STRICT. Where the two
    // differ, the input is tolerated or reported differently for old senders: a u32 of five bytes
    // gives 0 here and -EINVAL there.
    int liberal;
    int strict;
    const char* message;  // under the strict flags
};

TEST_F(AttrTest, EveryKindAgainstItsPolicy)
{
    // Most kinds appear with a good payload and one just outside the limit, such as 5 and 11 for
    // the range 1 to 10. The rows after them cover nests, nested arrays and broken framing, where
    // the length field and the stream disagree.
    const std::vector<ValidationCase> cases = {
        {"u8 in range", stream().attr(T_U8, {5}), 0, 0, ""},
        {"u8 below range", stream().attr(T_U8, {0}), -ERANGE, -ERANGE, "integer out of range"},
        {"u8 above range", stream().attr(T_U8, {11}), -ERANGE, -ERANGE, "integer out of range"},
        {"u32 with five bytes", stream().attr(T_U32, le(7, 5)), 0, -EINVAL, "invalid attribute length"},
        {"u32 with three bytes", stream().attr(T_U32, le(7, 3)), -ERANGE, -EINVAL, "invalid attribute length"},
        {"string abc with NUL", stream().attr(T_STRING, text("abc", true)), 0, 0, ""},
        {"string abcd", stream().attr(T_STRING, text("abcd", false)), -ERANGE, -ERANGE,
         "Attribute failed policy validation"},
        {"empty string", stream().attr(T_STRING, {}), -ERANGE, -ERANGE, "Attribute failed policy validation"},
        {"NUL string without NUL", stream().attr(T_NUL_STRING, text("abc", false)), -EINVAL, -EINVAL,
         "Attribute failed policy validation"},
        {"NUL string", stream().attr(T_NUL_STRING, text("abc", true)), 0, 0, ""},
        {"flag", stream().attr(T_FLAG, {}), 0, 0, ""},
        {"flag with a payload", stream().attr(T_FLAG, {1}), -ERANGE, -ERANGE, "Attribute failed policy validation"},
        {"binary of 4", stream().attr(T_BINARY, {1, 2, 3, 4}), 0, 0, ""},
        {"binary of 5", stream().attr(T_BINARY, {1, 2, 3, 4, 5}), -ERANGE, -ERANGE,
         "Attribute failed policy validation"},
        {"s8 at -5", stream().attr(T_S8, {0xfb}), 0, 0, ""},
        {"s8 at -6", stream().attr(T_S8, {0xfa}), -ERANGE, -ERANGE, "integer out of range"},
        {"bitfield in the mask", stream().attr(T_BITFIELD, [] { auto v = le(0x3, 4); auto s = le(0x7, 4); v.insert(v.end(), s.begin(), s.end()); return v; }()), 0, 0, ""},
        {"bitfield value outside the selector", stream().attr(T_BITFIELD, [] { auto v = le(0x9, 4); auto s = le(0x1, 4); v.insert(v.end(), s.begin(), s.end()); return v; }()), -EINVAL, -EINVAL, "Attribute failed policy validation"},
        {"bitfield selector outside the mask", stream().attr(T_BITFIELD, [] { auto v = le(0x1, 4); auto s = le(0x11, 4); v.insert(v.end(), s.begin(), s.end()); return v; }()), -EINVAL, -EINVAL, "Attribute failed policy validation"},
        {"bitfield of 4 bytes", stream().attr(T_BITFIELD, le(1, 4)), -EINVAL, -EINVAL, "Attribute failed policy validation"},
        {"reject with a text", stream().attr(T_REJECT, {}), -EINVAL, -EINVAL, "no longer supported"},
        {"exact length", stream().attr(T_EXACT, {1, 2, 3, 4, 5, 6}), 0, 0, ""},
        {"exact length short", stream().attr(T_EXACT, {1, 2, 3, 4, 5}), -ERANGE, -ERANGE,
         "Attribute failed policy validation"},
        {"unspecified kind", stream().attr(T_UNSPEC, {1}), 0, -EINVAL, "Unsupported attribute"},
        {"u64 at the top", stream().attr(T_U64, le(~0ull, 8)), 0, 0, ""},
        {"validator accepts", stream().attr(T_FUNC, le(4, 4)), 0, 0, ""},
        {"validator refuses", stream().attr(T_FUNC, le(5, 4)), -EDOM, -EDOM, "odd value"},
        {"unknown type", stream().attr(T_MAX + 1, {1, 2, 3, 4}), 0, -EINVAL, "Unknown attribute type"},
        {"type 0", stream().attr(0, {1}), 0, -EINVAL, "Unknown attribute type"},
        {"empty nest", stream().attr(T_NESTED | NLA_F_NESTED, {}), 0, 0, ""},
        {"nest with a bad inner value", stream().nest(T_NESTED | NLA_F_NESTED, stream().attr(2, {0})), -ERANGE,
         -ERANGE, "integer out of range"},
        {"nest without the flag", stream().nest(T_NESTED, stream().attr(1, le(1, 4))), 0, -EINVAL,
         "NLA_F_NESTED is missing"},
        {"flag on a plain kind", stream().attr(T_U32 | NLA_F_NESTED, le(1, 4)), 0, -EINVAL,
         "NLA_F_NESTED not expected"},
        {"nest of 2 bytes", stream().attr(T_NESTED | NLA_F_NESTED, {1, 2}), -ERANGE, -ERANGE,
         "Attribute failed policy validation"},
        {"array element too short",
         stream().nest(T_ARRAY | NLA_F_NESTED, stream().attr(1, {1, 2})), -ERANGE, -ERANGE,
         "Array element too short"},
        {"array of good elements",
         stream().nest(T_ARRAY | NLA_F_NESTED, stream().nest(1, stream().attr(2, {3})).attr(2, {}).nest(3, stream().attr(1, le(9, 4)))),
         0, 0, ""},
        {"array with a bad element",
         stream().nest(T_ARRAY | NLA_F_NESTED, stream().nest(1, stream().attr(2, {3})).nest(2, stream().attr(2, {30}))),
         -ERANGE, -ERANGE, "integer out of range"},
        {"leftover bytes", stream().attr(T_U8, {1}).raw({1, 2, 3}), 0, -EINVAL, "bytes leftover after parsing attributes"},
        {"length field of 2", stream().attr(T_U8, {1}, 2), 0, -EINVAL, "bytes leftover after parsing attributes"},
        {"length past the end", stream().attr(T_U8, {1}, 40), 0, -EINVAL, "bytes leftover after parsing attributes"},
        {"nothing", stream(), 0, 0, ""},
    };
    for (const ValidationCase& c : cases) {
        EXPECT_EQ(parse(c.s, 0), c.liberal) << c.what << " (liberal)";
        // Has to be the second run: each parse overwrites the ack, and the message and attribute
        // checks below are about the strict result.
        EXPECT_EQ(parse(c.s, NLV_STRICT), c.strict) << c.what << " (strict)";
        EXPECT_EQ(msg(), c.message) << c.what;
        // Leftover bytes belong to no attribute, so that error is left out of this check.
        if (c.strict && std::string(c.message) != "bytes leftover after parsing attributes")
            EXPECT_NE(ack.bad_attr, nullptr) << c.what << ": the offending attribute is named";
    }
    // Comes from the u32 with five bytes, which the liberal run accepts with no more than this
    // warning.
    EXPECT_NE(log.find("attribute type 2 has an invalid length."), std::string::npos);
    EXPECT_NE(log.find("bytes leftover after parsing attributes in process `"), std::string::npos);
}

TEST_F(AttrTest, TableHoldsTheLastOfEachTypeAndNothingNested)
{
    stream s;
    // The same type twice, a nest without its flag and a type beyond the table: the liberal parse
    // accepts all of it.
    s.attr(T_U32, le(1, 4)).attr(T_U32, le(2, 4)).nest(T_NESTED, stream().attr(1, le(3, 4))).attr(T_MAX + 3, {});
    ASSERT_EQ(parse(s, 0), 0);
    ASSERT_NE(tb[T_U32], nullptr);
    // The values are 1 and then 2, so the later attribute has replaced the earlier one.
    EXPECT_EQ(nla_read_u32(tb[T_U32]), 2u);
    EXPECT_NE(tb[T_NESTED], nullptr);
    // The inner attribute also has type 1, the number of T_U8 in the outer table, so storing it by
    // mistake would show up in this slot.
    EXPECT_EQ(tb[1], nullptr) << "inner attributes are not stored";
    EXPECT_EQ(tb[T_U8], nullptr);
    // The deprecated flags fail on the unknown type, then on leftovers.
    EXPECT_EQ(parse(s, NLV_DEPRECATED), -EINVAL);
    EXPECT_EQ(msg(), "Unknown attribute type");
}

TEST_F(AttrTest, StrictStartTypeSplitsThePolicy)
{
    // The setting is read from entry 0. With T_STRING at 3, type 2 is still parsed liberally while
    // T_UNSPEC at 13 is held to the strict rules, although both calls pass no flags.
    policy.e[0].strict_start_type = T_STRING;
    EXPECT_EQ(parse(stream().attr(T_U32, le(1, 5)), 0), 0) << "below the start: liberal";
    EXPECT_EQ(parse(stream().attr(T_UNSPEC, {1}), 0), -EINVAL) << "at or above: strict";
    EXPECT_EQ(msg(), "Unsupported attribute");
}

TEST_F(AttrTest, ReadersOfPayloads)
{
    stream s;
    // Three payload shapes for the readers: a string with its NUL, two raw bytes under a flagged
    // type, and a string without a NUL.
    s.attr(T_STRING, text("abc", true)).attr(T_BINARY | NLA_F_NESTED, {1, 2}).attr(T_NUL_STRING, text("xy", false));
    const nla_header* str = nla_find(s.head(), s.len(), T_STRING);
    const nla_header* bin = nla_find(s.head(), s.len(), T_BINARY);  // the flag bits are masked
    const nla_header* bare = nla_find(s.head(), s.len(), T_NUL_STRING);
    ASSERT_TRUE(str && bin && bare);
    EXPECT_EQ(nla_find(s.head(), s.len(), T_FLAG), nullptr);

    char buf[8];
    memset(buf, 'z', sizeof(buf));
    // Returns the length of the source without its NUL, not what was copied: 3 here, although the
    // size of 3 leaves room for just "ab" and the terminator. A result equal to or above the size
    // therefore means truncation.
    EXPECT_EQ(nla_strlcpy(buf, str, 3), 3u);
    EXPECT_STREQ(buf, "ab");
    // The payload has no NUL, so the length has to come from the attribute header, and the copy
    // gets its own terminator.
    EXPECT_EQ(nla_strlcpy(buf, bare, sizeof(buf)), 2u);
    EXPECT_STREQ(buf, "xy");
    EXPECT_EQ(nla_strcmp(str, "abc"), 0);
    EXPECT_LT(nla_strcmp(str, "abcd"), 0);
    EXPECT_NE(nla_strcmp(str, "abd"), 0);
    u8 two[4] = {9, 9, 9, 9};
    // Copies the smaller of the two sizes and returns it: the payload has 2 bytes and the buffer
    // 4.
    EXPECT_EQ(nla_memcpy(two, bin, 4), 2);
    EXPECT_EQ(two[0], 1);
    EXPECT_EQ(two[2], 0) << "the rest is zero-filled";
    const u8 want[2] = {1, 2};
    EXPECT_EQ(nla_memcmp(bin, want, 2), 0);
    // The lengths are compared first and their difference is returned, 2 - 1 = 1, even though the
    // first byte matches.
    EXPECT_EQ(nla_memcmp(bin, want, 1), 1);
    // Allocates a copy with a terminator added, which the caller has to free.
    char* dup = nla_strdup(bare, GFP_KERNEL);
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, "xy");
    kfree(dup);
    // A walk of a stream whose second attribute is truncated stops there.
    stream cut;
    // The second attribute claims 200 bytes where 8 remain, so it must not be returned even though
    // its type matches.
    cut.attr(T_U8, {1}).attr(T_U32, le(1, 4), 200);
    EXPECT_EQ(nla_find(cut.head(), cut.len(), T_U32), nullptr);
}

TEST_F(AttrTest, WritersFillTheTailOrLeaveTheBufferAlone)
{
    // Small on purpose, so that the tail runs out within the test.
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    nlmsg_header* nlh = nlmsg_append(skb, 7, 9, NLMSG_MIN_TYPE, 3, NLM_F_MULTI);
    ASSERT_NE(nlh, nullptr);
    // 16 bytes of header and 3 of payload. The message length leaves the padding out, while the
    // buffer grows to the aligned 20.
    EXPECT_EQ(nlh->msg_len, 19u);
    EXPECT_EQ(skb->len, 20u);
    EXPECT_EQ(reinterpret_cast<u8*>(nlh)[19], 0) << "the padding is zeroed";
    EXPECT_EQ(nla_put_word(skb, 1, 0xdeadbeef), 0);
    EXPECT_EQ(nla_put_text(skb, 2, "hi"), 0);
    nla_header* nest = nla_nest_open(skb, 3);
    ASSERT_NE(nest, nullptr);
    EXPECT_EQ(nla_put_byte(skb, 1, 5), 0);
    nla_nest_close(skb, nest);
    EXPECT_EQ(nest->attr_type, 3 | NLA_F_NESTED);
    // The nest's own 4-byte header plus the inner byte attribute, which is 5 bytes long and padded
    // to 8. The length is known only at closing time, so nest has to stay valid until then.
    EXPECT_EQ(nest->attr_len, 12);
    const unsigned before = skb->len;
    const unsigned room = skb_tailroom(skb);
    std::vector<u8> big(room, 1);
    // The payload alone would fill the tail exactly, so it is the 4-byte attribute header that no
    // longer fits.
    EXPECT_EQ(nla_put(skb, 4, int(room), big.data()), -EMSGSIZE);
    EXPECT_EQ(nla_reserve(skb, 4, int(room)), nullptr);
    // nla_append writes no attribute header, so one more byte than the room is needed to make it
    // fail.
    EXPECT_EQ(nla_append(skb, int(room) + 1, big.data()), -EMSGSIZE);
    EXPECT_EQ(skb->len, before) << "failed writers change nothing";
    nla_header* dropped = nla_nest_open(skb, 5);
    ASSERT_NE(dropped, nullptr);
    // Cuts the buffer back to where the nest began, removing its header and anything written
    // inside it.
    nla_nest_drop(skb, dropped);
    EXPECT_EQ(skb->len, before);
    // Until this call msg_len is still 19; now it takes in the attributes added after the header.
    nlmsg_finish(skb, nlh);
    EXPECT_EQ(nlh->msg_len, skb->len);

    // What was written reads back through the validator.
    nla_header* got[4];
    const nla_policy_entry pol[4] = {{}, nla_policy_of(NLA_KIND_U32), nla_policy_of(NLA_KIND_NUL_STRING),
                                     nla_policy_nested(NLA_KIND_NESTED, 1, nullptr)};
    // The attributes start after the 3 payload bytes and their padding, 4 bytes into the payload
    // and 20 into the message. The same 20 is taken off the length in the call below.
    const auto* attrs = reinterpret_cast<const nla_header*>(reinterpret_cast<u8*>(nlmsg_payload(nlh)) + 4);
    ASSERT_EQ(__nla_parse(got, 3, attrs, int(nlh->msg_len) - 20, pol, NLV_STRICT, nullptr), 0);
    EXPECT_EQ(nla_read_u32(got[1]), 0xdeadbeefu);
    EXPECT_STREQ(static_cast<char*>(nla_payload(got[2])), "hi");
    // Trims back to the start of the message. It was the first thing in the buffer, so nothing
    // remains.
    nlmsg_drop(skb, nlh);
    EXPECT_EQ(skb->len, 0u);
    kfree_skb(skb);
}

// A policy that nests itself: a crafted message cannot make the walk recurse without end.
nla_policy_entry self_nesting[2];

TEST_F(AttrTest, NestingDepthIsBounded)
{
    // Entry 1 points back to its own table, so the policy itself sets no end to the descent and
    // the validator has to count levels.
    self_nesting[1] = nla_policy_nested(NLA_KIND_NESTED, 1, self_nesting);
    // Starts from an empty attribute of type 1 and wraps it `depth` times. Each level adds one
    // 4-byte header, so 200 levels make 804 bytes, well within the 16-bit length field.
    auto nest_of = [](int depth) {
        stream s;
        s.attr(1, {});
        for (int i = 0; i < depth; i++) {
            stream outer;
            outer.nest(1, s);
            s = outer;
        }
        return s;
    };
    stream shallow = nest_of(40);
    EXPECT_EQ(__nla_validate(shallow.head(), shallow.len(), 1, self_nesting, 0, nullptr), 0);
    stream deep = nest_of(200);
    // The two depths show that a limit lies between 40 and 200 without fixing its value. Going too
    // deep is reported like any other policy failure.
    EXPECT_EQ(__nla_validate(deep.head(), deep.len(), 1, self_nesting, 0, &ack), -ERANGE);
    EXPECT_STREQ(ack.msg, "Attribute failed policy validation");
}

TEST(Attr, PolicyLengthSizesTheLargestAttributes)
{
    const nla_policy_entry pol[4] = {nla_policy_of(NLA_KIND_U8), nla_policy_of(NLA_KIND_STRING, 10),
                                     nla_policy_of(NLA_KIND_FLAG), nla_policy_of(NLA_KIND_MSECS)};
    // Each term is header plus largest payload, rounded up to four: 4 + 1 becomes 8, 4 + 10
    // becomes 16, and the 8-byte millisecond value gives 12. The flag has no payload length in its
    // policy and adds nothing, so the sum is 36.
    EXPECT_EQ(nla_policy_len(pol, 4), 8 + 16 + 0 + 12);
}

}  // namespace
}  // namespace varnu::test
