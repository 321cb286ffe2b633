// The BER decoder over hand-built blobs: the two-INTEGER key program, tag matching rules,
// definite and indefinite lengths, nesting limits of both stacks, and every malformation
// ending in -EBADMSG (never a read beyond the data).
#include <gtest/gtest.h>

#include <host_console.h>

#include <string>
#include <vector>

#include <varnu/asn1_decoder.h>
#include <varnu/errno.h>
#include <varnu/printk.h>

using namespace varnu;

namespace {

using bytes = std::vector<unsigned char>;

struct call {
    int action;
    size_t hdrlen;
    unsigned char tag;
    bytes value;
};

struct recorder {
    std::vector<call> calls;
    int fail_action = -1;  // this action returns -EINVAL
};

template <int N>
int act(void* context, size_t hdrlen, unsigned char tag, const void* value, size_t vlen)
{
    auto* r = static_cast<recorder*>(context);
    auto* v = static_cast<const unsigned char*>(value);
    r->calls.push_back({N, hdrlen, tag, bytes(v, v + vlen)});
    return r->fail_action == N ? -EINVAL : 0;
}

const asn1_action_fn actions[] = {act<0>, act<1>, act<2>, act<3>};

int decode(const bytes& program, const bytes& data, recorder* r)
{
    asn1_program prog = {program.data(), u32(program.size()), actions};
    // A copy of exactly the data's size, so that ASan catches any read past it.
    auto* copy = new unsigned char[data.size() + 1];
    if (!data.empty())
        memcpy(copy, data.data(), data.size());
    int ret = asn1_ber_decoder(&prog, r, copy, u32(data.size()));
    delete[] copy;
    return ret;
}

// SEQUENCE { INTEGER -> action 1, INTEGER -> action 0 }
const bytes key_program = {0x00, 0x30, 0x02, 0x02, 0x01, 0x02, 0x02, 0x00, 0x20, 0x1d};

std::string console_text;

}  // namespace

TEST(Asn1, KeyProgramCallsActionsWithTheIntegers)
{
    recorder r;
    bytes data = {0x30, 0x07, 0x02, 0x02, 0x01, 0x00, 0x02, 0x01, 0x03};
    EXPECT_EQ(decode(key_program, data, &r), 0);
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0].action, 1);
    EXPECT_EQ(r.calls[0].hdrlen, 2u);
    EXPECT_EQ(r.calls[0].tag, 0x02);
    EXPECT_EQ(r.calls[0].value, (bytes{0x01, 0x00}));
    EXPECT_EQ(r.calls[1].action, 0);
    EXPECT_EQ(r.calls[1].value, (bytes{0x03}));

    // Bytes after the last element are not looked at.
    data.push_back(0xff);
    data.push_back(0x1f);
    EXPECT_EQ(decode(key_program, data, &r), 0);

    // A third INTEGER is left over at the end of the SEQUENCE.
    bytes three = {0x30, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03};
    EXPECT_EQ(decode(key_program, three, &r), -EBADMSG);

    // An action's error stops decoding at once.
    recorder failing;
    failing.fail_action = 1;
    EXPECT_EQ(decode(key_program, {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}, &failing), -EINVAL);
    EXPECT_EQ(failing.calls.size(), 1u);
}

TEST(Asn1, LengthForms)
{
    // Long-form lengths of one and two bytes; the header length counts them.
    recorder r;
    bytes prog = {0x02, 0x04, 0x00, 0x1d};  // OCTET STRING -> action 0
    bytes data = {0x04, 0x81, 0x03, 'a', 'b', 'c'};
    EXPECT_EQ(decode(prog, data, &r), 0);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].hdrlen, 3u);
    EXPECT_EQ(r.calls[0].value, (bytes{'a', 'b', 'c'}));

    bytes big = {0x04, 0x82, 0x01, 0x00};
    big.resize(4 + 256, 'x');
    EXPECT_EQ(decode(prog, big, &r), 0);
    EXPECT_EQ(r.calls.back().hdrlen, 4u);
    EXPECT_EQ(r.calls.back().value.size(), 256u);

    struct {
        const char* what;
        bytes data;
    } bad[] = {
        {"short form past the end", {0x04, 0x04, 'a', 'b', 'c'}},
        {"long form past the end", {0x04, 0x81, 0x04, 'a', 'b', 'c'}},
        {"length bytes past the end", {0x04, 0x82, 0x00}},
        {"three length bytes in a matched element", {0x04, 0x83, 0x00, 0x00, 0x01, 'a'}},
        {"indefinite length of a primitive element", {0x04, 0x80, 0x00, 0x00}},
        {"only the tag", {0x04}},
        {"nothing", {}},
        {"multi-byte tag", {0x1f, 0x81, 0x01, 0x00}},
        {"wrong tag", {0x05, 0x00}},
    };
    for (const auto& c : bad)
        EXPECT_EQ(decode(prog, c.data, &r), -EBADMSG) << c.what;
}

TEST(Asn1, DataSizeLimit)
{
    recorder r;
    bytes prog = {0x09, 0x1d};  // any element, optional
    bytes data(65535, 0);
    data[0] = 0x04;
    data[1] = 0x82;
    data[2] = 0xff;
    data[3] = 0xfb;  // 65531 bytes of contents: exactly the rest
    EXPECT_EQ(decode(prog, data, &r), 0);
    data.push_back(0);
    EXPECT_EQ(decode(prog, data, &r), -EMSGSIZE);
}

TEST(Asn1, ConstructedOperandAlsoAcceptsThePrimitiveForm)
{
    recorder r;
    // SEQUENCE operand (0x30) against a primitive 0x10 element: matched and entered.
    bytes prog = {0x00, 0x30, 0x02, 0x02, 0x00, 0x20, 0x1d};
    EXPECT_EQ(decode(prog, {0x10, 0x03, 0x02, 0x01, 0x07}, &r), 0);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].value, (bytes{0x07}));
    // A primitive operand accepts only the identical byte.
    EXPECT_EQ(decode({0x02, 0x02, 0x00, 0x1d}, {0x22, 0x00}, &r), -EBADMSG);
}

TEST(Asn1, OptionalConditionalAndLastMatched)
{
    recorder r;
    // [INTEGER -> 0]? then (if that did not match) OCTET STRING -> 1, optional
    bytes prog = {0x03, 0x02, 0x00, 0x13, 0x04, 0x01, 0x1d};
    EXPECT_EQ(decode(prog, {0x04, 0x01, 'z'}, &r), 0);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].action, 1);
    r.calls.clear();
    EXPECT_EQ(decode(prog, {0x02, 0x01, 0x05}, &r), 0);  // the conditional op is skipped
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].action, 0);
    // 0x1c fails unless the previous match succeeded.
    EXPECT_EQ(decode({0x01, 0x02, 0x1c, 0x1d}, {0x04, 0x00}, &r), -EBADMSG);
    EXPECT_EQ(decode({0x01, 0x02, 0x1c, 0x1d}, {0x02, 0x00}, &r), 0);

    // A subprogram: its return sets last-matched, so 0x1f calls its action on the element.
    r.calls.clear();
    bytes sub = {0x04, 0x30, 0x06, 0x1f, 0x03, 0x1d, 0x00, 0x02, 0x20, 0x28};
    EXPECT_EQ(decode(sub, {0x30, 0x02, 0x02, 0x00}, &r), 0);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].action, 3);
    EXPECT_EQ(r.calls[0].tag, 0x02);  // the end op kept the last tag read
}

TEST(Asn1, RepeatUntilTheEndOfTheElement)
{
    recorder r;
    // SEQUENCE OF INTEGER -> 0, ending with action 1 on the whole sequence.
    bytes prog = {0x00, 0x30, 0x02, 0x02, 0x00, 0x26, 0x02, 0x01, 0x1d};
    bytes data = {0x30, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03};
    EXPECT_EQ(decode(prog, data, &r), 0);
    ASSERT_EQ(r.calls.size(), 4u);
    EXPECT_EQ(r.calls[2].value, (bytes{0x03}));
    EXPECT_EQ(r.calls[3].action, 1);
    EXPECT_EQ(r.calls[3].tag, 0);
    EXPECT_EQ(r.calls[3].value.size(), 9u);
    // An element overrunning its SEQUENCE is refused.
    EXPECT_EQ(decode(prog, {0x30, 0x02, 0x02, 0x02, 0x01, 0x01}, &r), -EBADMSG);
}

TEST(Asn1, IndefiniteLengths)
{
    recorder r;
    // Entered: SEQUENCE (indefinite) { INTEGER -> 0 } with end action 1.
    bytes prog = {0x00, 0x30, 0x02, 0x02, 0x00, 0x24, 0x01, 0x1d};
    EXPECT_EQ(decode(prog, {0x30, 0x80, 0x02, 0x01, 0x09, 0x00, 0x00}, &r), 0);
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[1].value, (bytes{0x02, 0x01, 0x09}));  // without the marker
    EXPECT_EQ(decode(prog, {0x30, 0x80, 0x02, 0x01, 0x09, 0x02, 0x00}, &r), -EBADMSG);  // no marker
    EXPECT_EQ(decode(prog, {0x30, 0x80, 0x02, 0x01, 0x09, 0x00, 0x01}, &r), -EBADMSG);  // bad marker
    EXPECT_EQ(decode(prog, {0x30, 0x80, 0x02, 0x01, 0x09, 0x00}, &r), -EBADMSG);        // cut short

    // Not entered (any-tag op): the scan finds the end, through nesting and a 3-byte length
    // that a matched element could not have.
    r.calls.clear();
    bytes any = {0x0a, 0x00, 0x1d};
    bytes nested = {0x30, 0x80, 0x31, 0x80, 0x04, 0x83, 0x00, 0x00, 0x01, 'q', 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(decode(any, nested, &r), 0);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].value.size(), nested.size() - 2);  // contents with the final marker

    struct {
        const char* what;
        bytes data;
    } bad[] = {
        {"unterminated", {0x30, 0x80, 0x04, 0x01, 'a'}},
        {"inner element past the end", {0x30, 0x80, 0x04, 0x05, 'a', 0x00, 0x00}},
        {"four length bytes", {0x30, 0x80, 0x04, 0x84, 0, 0, 0, 1, 'a', 0x00, 0x00}},
        {"primitive with indefinite length inside", {0x30, 0x80, 0x04, 0x80, 0x00, 0x00, 0x00, 0x00}},
        {"half a marker", {0x30, 0x80, 0x00, 0x01}},
        {"multi-byte tag running off the end", {0x30, 0x80, 0x1f, 0x81}},
    };
    for (const auto& c : bad)
        EXPECT_EQ(decode(any, c.data, &r), -EBADMSG) << c.what;
}

TEST(Asn1, StackDepthLimits)
{
    recorder r;
    // `depth` elements, each the only content of the one before.
    auto nested = [](int depth, unsigned char tag) {
        bytes data;
        for (int k = 0; k < depth; k++) {
            data.push_back(tag);
            data.push_back(u8(2 * (depth - k - 1)));
        }
        return data;
    };
    // Enters every SEQUENCE, then closes them all.
    auto enter_program = [](int depth) {
        bytes prog;
        for (int k = 0; k < depth; k++) {
            prog.push_back(0x00);
            prog.push_back(0x30);
        }
        for (int k = 0; k < depth; k++)
            prog.push_back(0x20);
        prog.push_back(0x1d);
        return prog;
    };
    EXPECT_EQ(decode(enter_program(10), nested(10, 0x30), &r), 0);
    EXPECT_EQ(decode(enter_program(11), nested(11, 0x30), &r), -EBADMSG);

    // A subprogram that calls itself on each nested (primitive, so never entered) element:
    // only the jump stack grows.
    bytes recursive = {0x05, 0x10, 0x04, 0x1d,   // main: call the subprogram, complete
                       0x05, 0x10, 0x04, 0x28};  // subprogram at 4: recurse, return
    EXPECT_EQ(decode(recursive, nested(10, 0x10), &r), 0);
    EXPECT_EQ(decode(recursive, nested(11, 0x10), &r), -EBADMSG);
}

TEST(Asn1, ProgramErrors)
{
    recorder r;
    console_text.clear();
    host::console_capture log(&console_text);
    EXPECT_EQ(decode({0x00, 0x30}, {0x30, 0x00}, &r), -EBADMSG);  // runs off its end
    EXPECT_EQ(decode({0x02, 0x02}, {0x02, 0x00}, &r), -EBADMSG);  // operand missing
    EXPECT_EQ(decode({}, {0x02, 0x00}, &r), -EBADMSG);
    EXPECT_EQ(decode({0x07}, {0x02, 0x00}, &r), -EBADMSG);
    EXPECT_NE(console_text.find("ASN.1 decoder error: Found reserved opcode (7) pc=0"), std::string::npos);
    EXPECT_EQ(decode({0x00, 0x30, 0x1d}, {0x30, 0x00}, &r), -EBADMSG);
    EXPECT_NE(console_text.find("ASN.1 decoder error: Stacks not empty at completion (0, 1)"), std::string::npos);
    EXPECT_EQ(decode({0x20, 0x1d}, {}, &r), -EBADMSG);  // end with nothing open
    EXPECT_EQ(decode({0x28, 0x1d}, {}, &r), -EBADMSG);  // return with no call
    EXPECT_EQ(decode({0x1d}, {}, &r), 0);
}
