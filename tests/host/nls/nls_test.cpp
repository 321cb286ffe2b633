// Character-set tables and the UTF conversions: malformed input is refused or dropped, never
// over-read (each input sits in a heap block of exactly its length), and the registry finds
// tables by name or alias and refuses double registration.
#include <gtest/gtest.h>

#include <host_kmod.h>

#include <cstring>
#include <vector>

#include <varnu/errno.h>
#include <varnu/nls.h>

using namespace varnu;

namespace {

// The bytes in a block of exactly their size, so that ASan reports a read one past the end.
struct exact_bytes {
    std::vector<u8> bytes;
    explicit exact_bytes(std::initializer_list<int> b)
    {
        for (int c : b)
            bytes.push_back(u8(c));
        bytes.shrink_to_fit();
    }
    const u8* data() const { return bytes.data(); }
    int size() const { return int(bytes.size()); }
};

struct utf8_case {
    const char* what;
    std::initializer_list<int> bytes;
    int consumed;  // -1: refused
    u32 code_point;
};

TEST(Utf8ToUtf32, DecodesShortestFormsAndRefusesTheRest)
{
    const utf8_case cases[] = {
        {"ASCII", {0x41}, 1, 0x41},
        {"two bytes", {0xC3, 0xA9}, 2, 0xE9},
        {"three bytes", {0xE2, 0x82, 0xAC}, 3, 0x20AC},
        {"four bytes", {0xF0, 0x9F, 0x98, 0x80}, 4, 0x1F600},
        {"largest code point", {0xF4, 0x8F, 0xBF, 0xBF}, 4, 0x10FFFF},
        {"only what the first character needs", {0xC3, 0xA9, 0x41}, 2, 0xE9},
        {"overlong NUL", {0xC0, 0x80}, -1, 0},
        {"overlong three-byte slash", {0xE0, 0x80, 0xAF}, -1, 0},
        {"surrogate", {0xED, 0xA0, 0x80}, -1, 0},
        {"above the largest code point", {0xF4, 0x90, 0x80, 0x80}, -1, 0},
        {"five-byte form", {0xF8, 0x88, 0x80, 0x80, 0x80}, -1, 0},
        {"cut after the lead byte", {0xE2}, -1, 0},
        {"cut in the middle", {0xE2, 0x82}, -1, 0},
        {"not a continuation byte", {0xC3, 0x41}, -1, 0},
        {"continuation byte first", {0x80, 0x80}, -1, 0},
        {"no such lead byte", {0xFF, 0x80, 0x80, 0x80, 0x80, 0x80}, -1, 0},
    };
    for (const utf8_case& c : cases) {
        exact_bytes in(c.bytes);
        u32 u = 0xdeadbeef;
        EXPECT_EQ(utf8_to_utf32(in.data(), in.size(), &u), c.consumed) << c.what;
        if (c.consumed > 0)
            EXPECT_EQ(u, c.code_point) << c.what;
    }
    u8 none = 0x41;
    u32 u;
    EXPECT_EQ(utf8_to_utf32(&none, 0, &u), -1) << "an empty input has no character";
}

TEST(Utf32ToUtf8, EncodesWithinTheRoomGiven)
{
    struct {
        u32 u;
        int room;
        std::vector<u8> out;  // empty: refused
    } cases[] = {
        {0x41, 1, {0x41}},
        {0xE9, 2, {0xC3, 0xA9}},
        {0x20AC, 3, {0xE2, 0x82, 0xAC}},
        {0x1F600, 4, {0xF0, 0x9F, 0x98, 0x80}},
        {0x20AC, 2, {}},      // does not fit
        {0x41, 0, {}},        // no room at all
        {0xD800, 4, {}},      // surrogate
        {0x110000, 6, {}},    // above the largest code point
    };
    for (const auto& c : cases) {
        std::vector<u8> buf(size_t(c.room) + 1, 0xEE);
        int n = utf32_to_utf8(c.u, buf.data(), c.room);
        if (c.out.empty()) {
            EXPECT_EQ(n, -1) << std::hex << c.u;
        } else {
            ASSERT_EQ(n, int(c.out.size())) << std::hex << c.u;
            EXPECT_EQ(std::vector<u8>(buf.begin(), buf.begin() + n), c.out);
        }
        EXPECT_EQ(buf[size_t(c.room)], 0xEE) << "wrote past the room, " << std::hex << c.u;
    }
    EXPECT_EQ(utf32_to_utf8(0x41, nullptr, 4), 0);
}

// Units as the bytes they are stored in, for a given byte order.
std::vector<u8> unit_bytes(const u16* units, int n)
{
    std::vector<u8> b(size_t(n) * 2);
    memcpy(b.data(), units, b.size());
    return b;
}

TEST(Utf8sToUtf16s, WritesUnitsInTheRequestedOrderAndKeepsPairsWhole)
{
    exact_bytes in({'a', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80});
    u16 out[8];

    ASSERT_EQ(utf8s_to_utf16s(in.data(), in.size(), utf16_byte_order::big, out, 8), 4);
    EXPECT_EQ(unit_bytes(out, 4), (std::vector<u8>{0x00, 'a', 0x00, 0xE9, 0xD8, 0x3D, 0xDE, 0x00}));

    ASSERT_EQ(utf8s_to_utf16s(in.data(), in.size(), utf16_byte_order::little, out, 8), 4);
    EXPECT_EQ(unit_bytes(out, 4), (std::vector<u8>{'a', 0x00, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE}));

    ASSERT_EQ(utf8s_to_utf16s(in.data(), in.size(), utf16_byte_order::host, out, 8), 4);
    EXPECT_EQ(out[2], 0xD83D);
    EXPECT_EQ(out[3], 0xDE00);

    // Room for one unit of the pair: the conversion stops before the character.
    out[2] = out[3] = 0x1111;
    EXPECT_EQ(utf8s_to_utf16s(in.data(), in.size(), utf16_byte_order::host, out, 3), 2);
    EXPECT_EQ(out[2], 0x1111);

    // The length and a NUL both end the input.
    EXPECT_EQ(utf8s_to_utf16s(in.data(), 1, utf16_byte_order::host, out, 8), 1);
    exact_bytes nul({'x', 0, 'y'});
    EXPECT_EQ(utf8s_to_utf16s(nul.data(), nul.size(), utf16_byte_order::host, out, 8), 1);
}

TEST(Utf8sToUtf16s, RefusesAMalformedSequence)
{
    exact_bytes cut({'a', 0xE2, 0x82});
    u16 out[4];
    EXPECT_EQ(utf8s_to_utf16s(cut.data(), cut.size(), utf16_byte_order::host, out, 4), -EINVAL);
    exact_bytes overlong({0xC0, 0x80});
    EXPECT_EQ(utf8s_to_utf16s(overlong.data(), overlong.size(), utf16_byte_order::host, out, 4), -EINVAL);
}

struct utf16_case {
    const char* what;
    std::vector<u16> units;  // host order
    int room;
    std::vector<u8> out;
};

TEST(Utf16sToUtf8s, DropsWhatCannotBeDecodedOrDoesNotFit)
{
    const utf16_case cases[] = {
        {"pair", {'a', 0xD83D, 0xDE00, 'b'}, 16, {'a', 0xF0, 0x9F, 0x98, 0x80, 'b'}},
        {"lone low surrogate in the middle", {'a', 0xDC00, 'b'}, 16, {'a', 'b'}},
        {"high surrogate before an ordinary unit", {0xD83D, 'b'}, 16, {'b'}},
        {"high surrogate at the end", {'a', 0xD83D}, 16, {'a'}},
        {"NUL ends", {'a', 0, 'b'}, 16, {'a'}},
        {"a character that does not fit is skipped", {0x20AC, 'a'}, 2, {'a'}},
        {"the room ends", {'a', 'b', 'c'}, 2, {'a', 'b'}},
    };
    for (const utf16_case& c : cases) {
        std::vector<u16> in(c.units);
        in.shrink_to_fit();
        std::vector<u8> buf(size_t(c.room) + 1, 0xEE);
        int n = utf16s_to_utf8s(in.data(), int(in.size()), utf16_byte_order::host, buf.data(), c.room);
        ASSERT_GE(n, 0) << c.what;
        EXPECT_EQ(std::vector<u8>(buf.begin(), buf.begin() + n), c.out) << c.what;
        EXPECT_EQ(buf[size_t(c.room)], 0xEE) << c.what;
    }
}

TEST(Utf16sToUtf8s, ReadsUnitsInTheRequestedOrder)
{
    const u8 big[] = {0x00, 0xE9, 0xD8, 0x3D, 0xDE, 0x00};
    const u8 little[] = {0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE};
    const std::vector<u8> want = {0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80};
    u16 units[3];
    u8 out[8];
    memcpy(units, big, sizeof(units));
    int n = utf16s_to_utf8s(units, 3, utf16_byte_order::big, out, 8);
    EXPECT_EQ(std::vector<u8>(out, out + n), want);
    memcpy(units, little, sizeof(units));
    n = utf16s_to_utf8s(units, 3, utf16_byte_order::little, out, 8);
    EXPECT_EQ(std::vector<u8>(out, out + n), want);
}

// ---------------------------------------------------------------------------------------

int test_uni2char(u16 uni, unsigned char* out, int room)
{
    if (room <= 0)
        return -ENAMETOOLONG;
    out[0] = u8(uni);
    return 1;
}

int test_char2uni(const unsigned char* raw, int len, u16* uni)
{
    *uni = raw[0];
    return 1;
}

const unsigned char identity_map[256] = {};

// Fresh tables for every case; whatever a case registered is taken off the list again.
struct NlsRegistryTest : ::testing::Test {
    nls_table first = {"test-first", "tf-alias", test_uni2char, test_char2uni, identity_map,
                       identity_map, nullptr, nullptr};
    nls_table second = {"test-second", nullptr, test_uni2char, test_char2uni, identity_map,
                        identity_map, nullptr, nullptr};
    nls_table latin1_impostor = {"iso8859-1", nullptr, test_uni2char, test_char2uni, identity_map,
                                 identity_map, nullptr, nullptr};

    void TearDown() override
    {
        for (nls_table* t : {&first, &second, &latin1_impostor, &iso8859_1_table})
            (void)unregister_nls(t);
    }
};

TEST_F(NlsRegistryTest, FindsTablesByNameOrAlias)
{
    ASSERT_EQ(__register_nls(&first, nullptr), 0);
    ASSERT_EQ(__register_nls(&second, nullptr), 0);
    EXPECT_EQ(load_nls("test-first"), &first);
    EXPECT_EQ(load_nls("tf-alias"), &first);
    EXPECT_EQ(load_nls("test-second"), &second);
    unload_nls(&first);
    unload_nls(nullptr);
}

TEST_F(NlsRegistryTest, RefusesASecondRegistration)
{
    // The first table registered is last on the list, with no successor to mark it.
    ASSERT_EQ(__register_nls(&first, nullptr), 0);
    EXPECT_EQ(__register_nls(&first, nullptr), -EBUSY);
    ASSERT_EQ(__register_nls(&second, nullptr), 0);
    EXPECT_EQ(__register_nls(&first, nullptr), -EBUSY);
    EXPECT_EQ(__register_nls(&second, nullptr), -EBUSY);
}

TEST_F(NlsRegistryTest, UnregisteringTakesOnlyRegisteredTablesOff)
{
    EXPECT_EQ(unregister_nls(&first), -EINVAL);
    ASSERT_EQ(__register_nls(&first, nullptr), 0);
    ASSERT_EQ(__register_nls(&second, nullptr), 0);
    EXPECT_EQ(unregister_nls(&first), 0);
    EXPECT_EQ(load_nls("test-first"), nullptr);
    EXPECT_EQ(load_nls("test-second"), &second) << "the rest of the list is kept";
    EXPECT_EQ(unregister_nls(&first), -EINVAL);
    EXPECT_EQ(__register_nls(&first, nullptr), 0) << "a table taken off may come back";
}

TEST_F(NlsRegistryTest, AnUnknownNameAsksForItsModule)
{
    int before = host::module_requests;
    EXPECT_EQ(load_nls("cp-none"), nullptr);
    EXPECT_EQ(host::module_requests, before + 1);
    EXPECT_STREQ(host::last_module_request, "nls_cp-none");
}

TEST_F(NlsRegistryTest, TheDefaultIsLatin1WhenThereIsOne)
{
    nls_table* fallback = load_nls_default();
    ASSERT_NE(fallback, nullptr);
    EXPECT_STREQ(fallback->charset, "default");
    ASSERT_EQ(__register_nls(&latin1_impostor, nullptr), 0);
    EXPECT_EQ(load_nls_default(), &latin1_impostor);
}

// The two built-in tables: what each byte means and the case maps.
TEST_F(NlsRegistryTest, BuiltInTablesMapBytesToTheSameCodePoint)
{
    ASSERT_EQ(__register_nls(&iso8859_1_table, nullptr), 0);
    nls_table* latin1 = load_nls_default();
    ASSERT_EQ(latin1, &iso8859_1_table);
    ASSERT_EQ(unregister_nls(&iso8859_1_table), 0);
    nls_table* fallback = load_nls_default();
    ASSERT_STREQ(fallback->charset, "default");

    for (nls_table* t : {latin1, fallback}) {
        SCOPED_TRACE(t->charset);
        unsigned char out[2] = {0, 0xEE};
        u16 uni = 0;
        const unsigned char e_acute = 0xE9, nul = 0;
        EXPECT_EQ(t->char2uni(&e_acute, 1, &uni), 1);
        EXPECT_EQ(uni, 0xE9);
        EXPECT_EQ(t->uni2char(0xE9, out, 1), 1);
        EXPECT_EQ(out[0], 0xE9);
        EXPECT_EQ(out[1], 0xEE);
        EXPECT_EQ(t->uni2char(0x20AC, out, 1), -EINVAL);
        EXPECT_EQ(t->uni2char(0x100, out, 1), -EINVAL);
        EXPECT_EQ(t->uni2char(0, out, 1), -EINVAL);
        EXPECT_EQ(t->uni2char(0x41, out, 0), -ENAMETOOLONG);
        EXPECT_EQ(t->char2uni(&nul, 1, &uni), -EINVAL);
        EXPECT_EQ(t->charset2lower[u8('Q')], 'q');
        EXPECT_EQ(t->charset2upper[u8('q')], 'Q');
    }
    // Only Latin-1 knows its accented letters; neither touches the signs between them.
    EXPECT_EQ(latin1->charset2lower[0xC9], 0xE9);
    EXPECT_EQ(latin1->charset2upper[0xE9], 0xC9);
    EXPECT_EQ(latin1->charset2lower[0xD7], 0xD7);
    EXPECT_EQ(latin1->charset2upper[0xF7], 0xF7);
    EXPECT_EQ(latin1->charset2upper[0xDF], 0xDF);
    EXPECT_EQ(fallback->charset2lower[0xC9], 0xC9);
    EXPECT_EQ(fallback->charset2upper[0xE9], 0xE9);
}

}  // namespace
