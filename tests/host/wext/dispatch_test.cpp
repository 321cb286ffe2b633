// The wireless ioctl dispatch: permissions, the device and handler lookup, the pointer
// commands' bounds and copies (the name compatibility character, the no-maximum gets, the
// extended key check), the commit of accepted changes, and the private commands' argument
// layouts. Every bad request is an error, with nothing copied back.
#include "wext_fixture.h"

#include <host_cred.h>

namespace varnu::wexttest {

namespace {

// A pointer request and the result it must get.
struct pointer_row {
    const char* what;
    unsigned cmd;
    void* pointer;
    unsigned length;
    int want;
};

template <size_t N>
void expect_results(const pointer_row (&rows)[N])
{
    for (const pointer_row& r : rows) {
        wext_request req{};
        strcpy(req.name, "wl0");
        req.u.data.pointer = r.pointer;
        req.u.data.length = u16(r.length);
        EXPECT_EQ(wext_ioctl_entry(&init_net, r.cmd, &req), r.want) << r.what;
    }
}

TEST_F(WextTest, RefusalsBeforeAnyHandlerRuns)
{
    char buf[64] = {};
    struct row {
        const char* what;
        unsigned cmd;
        const char* dev;
        bool unprivileged;
        int want;
    } rows[] = {
        {"a set without the capability", WEXT_SET_MODE, "wl0", true, -EPERM},
        {"a private set without the capability", 0x8BE0, "wl0", true, -EPERM},
        {"the encoding keys without the capability", WEXT_GET_ENCODE, "wl0", true, -EPERM},
        {"the extended keys without the capability", WEXT_GET_ENCODE_EXT, "wl0", true, -EPERM},
        {"a name no device has", WEXT_GET_ESSID, "nosuch0", false, -ENODEV},
        {"statistics of a name no device has", WEXT_GET_STATS, "nosuch0", false, -ENODEV},
        {"a device without wireless handlers", WEXT_GET_ESSID, "lo", false, -EOPNOTSUPP},
        {"private descriptions of such a device", WEXT_GET_PRIVATE_DESCR, "lo", false, -EOPNOTSUPP},
        {"statistics of such a device", WEXT_GET_STATS, "lo", false, -EOPNOTSUPP},
        {"a handler the driver left out", WEXT_GET_NAME, "wl0", false, -EOPNOTSUPP},
        {"a code past the standard table", 0x8B40, "wl0", false, -EOPNOTSUPP},
        {"a code between the tables", 0x8B80, "wl0", false, -EOPNOTSUPP},
        {"a private code past the driver's", 0x8BE9, "wl0", false, -EOPNOTSUPP},
    };
    for (const row& r : rows) {
        host::cred_scope creds;
        if (r.unprivileged)
            creds.unprivileged();
        wext_request req = point_request(buf, 8, r.dev);
        wext_request before = req;
        EXPECT_EQ(ioctl(r.cmd, &req), r.want) << r.what;
        EXPECT_EQ(memcmp(&req, &before, sizeof(req)), 0) << r.what << ": nothing copied back";
    }
    EXPECT_EQ(state.calls, 0);
    // Gets other than the keys need no capability.
    host::cred_scope creds;
    creds.unprivileged();
    state.fill_bytes = 3;
    state.reply_length = 3;
    wext_request req = point_request(buf, 32);
    EXPECT_EQ(ioctl(WEXT_GET_ESSID, &req), 0);
    EXPECT_EQ(state.calls, 1);
}

TEST_F(WextTest, FaultingRequestIsRefused)
{
    wext_request req = request_for();
    {
        host::fault_window w(&req, sizeof(req));
        EXPECT_EQ(ioctl(WEXT_GET_MODE, &req), -EFAULT);
    }
    // A get whose request cannot be written back.
    state.fill_bytes = 0;
    host::user_unwritable = reinterpret_cast<const char*>(&req);
    host::user_unwritable_len = sizeof(req);
    EXPECT_EQ(ioctl(WEXT_GET_MODE, &req), -EFAULT);
    host::user_unwritable = nullptr;
    host::user_unwritable_len = 0;
    EXPECT_EQ(state.calls, 1);
}

TEST_F(WextTest, PointerBoundsAndFaults)
{
    char buf[128] = {};
    char unreadable[64] = {};
    const pointer_row rows[] = {
        {"nine spy addresses", WEXT_SET_SPY, buf, 9, -E2BIG},
        {"a set with no pointer and a length", WEXT_SET_GENIE, nullptr, 4, -EFAULT},
        {"a get with no pointer", WEXT_GET_GENIE, nullptr, 4, -EFAULT},
        {"a management request below its minimum", WEXT_MLME, buf, 19, -EINVAL},
        {"a management request above its maximum", WEXT_MLME, buf, 21, -E2BIG},
        {"a network name of 34 characters", WEXT_SET_ESSID, buf, 34, -EFAULT},
        {"a name from unreadable memory", WEXT_SET_NICK, unreadable, 5, -EFAULT},
        {"data from unreadable memory", WEXT_SET_GENIE, unreadable, 5, -EFAULT},
        {"a get into unwritable memory", WEXT_GET_GENIE, unreadable, 64, -EFAULT},
        {"an extended key shorter than its record", WEXT_SET_ENCODE_EXT, buf, 39, -EINVAL},
    };
    state.fill_bytes = 8;
    state.reply_length = 8;
    {
        host::fault_window w(unreadable, sizeof(unreadable));
        expect_results(rows);
    }
    // Only the get into unwritable memory reached its handler.
    EXPECT_EQ(state.calls, 1);

    // An extended key record must hold the key its length field announces.
    u16 key_len = 8;
    memcpy(buf + 38, &key_len, 2);
    wext_request req = point_request(buf, 47);
    EXPECT_EQ(ioctl(WEXT_SET_ENCODE_EXT, &req), -EFAULT);
    req = point_request(buf, 48);
    EXPECT_EQ(ioctl(WEXT_SET_ENCODE_EXT, &req), 0);
    EXPECT_EQ(state.seen_length, 48u);
    // The key-cache operation is exactly 36 bytes.
    req = point_request(buf, 36);
    EXPECT_EQ(ioctl(WEXT_KEY_CACHE, &req), 0);
}

TEST_F(WextTest, SetCopiesTheUserBufferIn)
{
    char addrs[8 * 16] = {};
    for (int i = 0; i < 8; i++)
        addrs[i * 16 + 2] = char(i + 1);
    wext_request req = point_request(addrs, 8);
    EXPECT_EQ(ioctl(WEXT_SET_SPY, &req), 0) << "eight spy addresses fit";
    EXPECT_EQ(state.spy.spy_number, 8);
    EXPECT_EQ(state.spy.spy_address[7][0], 8);

    char ie[5] = {1, 2, 3, 4, 5};
    req = point_request(ie, 5);
    EXPECT_EQ(ioctl(WEXT_SET_GENIE, &req), 0);
    EXPECT_EQ(state.seen_length, 5u);
    ASSERT_EQ(state.seen_bytes.size(), 5u);
    EXPECT_EQ(memcmp(state.seen_bytes.data(), ie, 5), 0);
}

TEST_F(WextTest, NameCompatibilityCharacter)
{
    // A get with 33 (32 + 1): the driver sees 32 and the user gets its length back plus one.
    char name[40];
    memset(name, '#', sizeof(name));
    state.fill_bytes = 5;
    state.reply_length = 5;
    wext_request req = point_request(name, 33);
    EXPECT_EQ(ioctl(WEXT_GET_ESSID, &req), 0);
    EXPECT_EQ(state.seen_length, 32u);
    EXPECT_EQ(req.u.data.length, 6);
    EXPECT_EQ(std::string(name, 6), std::string("abcde\0", 6));
    EXPECT_EQ(name[6], '#');
    // A full 32-character name with the compatibility character stays in the buffer.
    state.fill_bytes = 32;
    state.reply_length = 32;
    req = point_request(name, 33);
    EXPECT_EQ(ioctl(WEXT_GET_NICK, &req), 0);
    EXPECT_EQ(req.u.data.length, 33);
    EXPECT_EQ(name[32], 0);

    // Sets: a string ending in its 0 byte, or of 33; a string without the 0 byte as it is.
    struct row {
        const char* what;
        const char* text;
        unsigned length;
        unsigned seen;
    } rows[] = {
        {"a name with its 0 byte", "home", 5, 4},
        {"a name without one", "home", 4, 4},
        {"33 characters", "0123456789012345678901234567890123", 33, 32},
        {"a lone 0 byte", "", 1, 0},
    };
    for (const row& r : rows) {
        char text[40] = {};
        memcpy(text, r.text, strlen(r.text));
        req = point_request(text, r.length);
        EXPECT_EQ(ioctl(WEXT_SET_NICK, &req), 0) << r.what;
        EXPECT_EQ(state.seen_length, r.seen) << r.what;
    }
}

TEST_F(WextTest, GetsAndTheUserLength)
{
    std::vector<char> big(10000, '#');
    // Scan results have no maximum: a 10000-byte user buffer gets a 10000-byte kernel one.
    state.fill_bytes = 10000;
    state.reply_length = 10000;
    wext_request req = point_request(big.data(), 10000);
    EXPECT_EQ(ioctl(WEXT_GET_SCAN, &req), 0);
    EXPECT_EQ(state.seen_length, 10000u) << "the no-maximum get keeps the user's length";
    EXPECT_EQ(req.u.data.length, 10000);
    EXPECT_EQ(big[9999], char('a' + 9999 % 26));

    // More than the user asked for: -E2BIG, nothing copied.
    std::fill(big.begin(), big.end(), '#');
    state.fill_bytes = 20;
    state.reply_length = 20;
    req = point_request(big.data(), 10);
    EXPECT_EQ(ioctl(WEXT_GET_SCAN, &req), -E2BIG);
    EXPECT_EQ(big[0], '#');
    EXPECT_EQ(req.u.data.length, 10) << "the request is not written back on error";

    // A bounded get hands the driver its maximum whatever the user asked.
    state.fill_bytes = 4;
    state.reply_length = 4;
    req = point_request(big.data(), 7);
    EXPECT_EQ(ioctl(WEXT_GET_GENIE, &req), 0);
    EXPECT_EQ(state.seen_length, 1024u);
    EXPECT_EQ(req.u.data.length, 4);

    // A driver that claims more than its buffer holds gets nothing copied out of it.
    state.fill_bytes = 0;
    state.reply_length = 2000;
    req = point_request(big.data(), 4000);
    EXPECT_EQ(ioctl(WEXT_GET_GENIE, &req), -E2BIG);
}

TEST_F(WextTest, AcceptedChangesAreCommitted)
{
    struct row {
        const char* what;
        bool up;
        int result;
        int commit_result;
        int want;
        int commits;
    } rows[] = {
        {"in progress on a running device", true, -EINPROGRESS, -EIO, -EIO, 1},
        {"in progress, commit succeeds", true, -EINPROGRESS, 0, 0, 1},
        {"in progress on a device that is down", false, -EINPROGRESS, -EIO, 0, 0},
        {"done at once", true, 0, -EIO, 0, 0},
        {"refused", true, -EINVAL, -EIO, -EINVAL, 0},
    };
    for (const row& r : rows) {
        state.commits = 0;
        state.result = r.result;
        state.commit_result = r.commit_result;
        rtnl_lock();
        if (!r.up)
            dev_close(wl);
        else
            EXPECT_EQ(dev_open(wl, nullptr), 0);
        rtnl_unlock();
        wext_request req = request_for();
        req.u.mode = 2;
        EXPECT_EQ(ioctl(WEXT_SET_MODE, &req), r.want) << r.what;
        EXPECT_EQ(state.commits, r.commits) << r.what;
        // Private commands commit the same way.
        state.commits = 0;
        req = request_for();
        EXPECT_EQ(ioctl(0x8BE0, &req), r.want) << r.what << " (private)";
        EXPECT_EQ(state.commits, r.commits) << r.what << " (private)";
    }
}

TEST_F(WextTest, PrivateDescriptions)
{
    constexpr unsigned count = sizeof(radio_privs) / sizeof(radio_privs[0]);
    wext_private_arg got[count + 2] = {};
    wext_request req = point_request(got, count - 1);
    EXPECT_EQ(ioctl(WEXT_GET_PRIVATE_DESCR, &req), -E2BIG);
    EXPECT_EQ(got[0].cmd, 0u) << "nothing copied on -E2BIG";
    req = point_request(got, count + 2);
    EXPECT_EQ(ioctl(WEXT_GET_PRIVATE_DESCR, &req), 0);
    EXPECT_EQ(req.u.data.length, count);
    EXPECT_EQ(memcmp(got, radio_privs, sizeof(radio_privs)), 0);
    // More entries than the maximum of 16: the buffer follows the user's length.
    std::vector<wext_private_arg> many(40);
    req = point_request(many.data(), 40);
    EXPECT_EQ(ioctl(WEXT_GET_PRIVATE_DESCR, &req), 0);

    // A driver without descriptions.
    tables.table.num_private_args = 0;
    req = point_request(got, count);
    EXPECT_EQ(ioctl(WEXT_GET_PRIVATE_DESCR, &req), -EOPNOTSUPP);
}

TEST_F(WextTest, PrivateArgumentsInTheUnion)
{
    // A get of four fixed integers (16 bytes) answers inside the 32-byte request.
    state.fill_bytes = 16;
    wext_request req = request_for();
    EXPECT_EQ(ioctl(0x8BE1, &req), 0);
    EXPECT_FALSE(state.seen_extra) << "the union is the extra buffer";
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(req.u.raw[i], 0x10 + i);
    // A set of two fixed integers travels in the union and is not written back.
    req = request_for();
    int two[2] = {7, 9};
    memcpy(req.u.raw, two, sizeof(two));
    EXPECT_EQ(ioctl(0x8BE0, &req), 0);
    EXPECT_FALSE(state.seen_extra);
    EXPECT_EQ(memcmp(state.seen_bytes.data(), two, sizeof(two)), 0);
    // A command without a description: the union too.
    req = request_for();
    EXPECT_EQ(ioctl(0x8BE6, &req), 0);
    EXPECT_FALSE(state.seen_extra);
}

TEST_F(WextTest, PrivateArgumentsThroughTheBuffer)
{
    char text[16] = "hello";
    // The unnamed set of four integers needs the sub-command word too: through the buffer,
    // the whole 16 bytes copied in whatever the length.
    int four[4] = {1, 2, 3, 4};
    wext_request req = point_request(four, 1);
    EXPECT_EQ(ioctl(0x8BE4, &req), 0);
    EXPECT_TRUE(state.seen_extra);
    EXPECT_EQ(memcmp(state.seen_bytes.data(), four, sizeof(four)), 0);

    const pointer_row rows[] = {
        {"a set longer than its count", 0x8BE2, text, 11, -E2BIG},
        {"a set with no pointer and a length", 0x8BE2, nullptr, 3, -EFAULT},
        {"a get with no pointer", 0x8BE3, nullptr, 8, -EFAULT},
        {"a set of its count", 0x8BE2, text, 10, 0},
        {"an empty set with no pointer", 0x8BE2, nullptr, 0, 0},
    };
    expect_results(rows);
    {
        host::fault_window w(text, sizeof(text));
        req = point_request(text, 5);
        EXPECT_EQ(ioctl(0x8BE2, &req), -EFAULT) << "a set from unreadable memory";
    }

    // A variable get copies min(length, count) elements; a fixed one its whole size.
    u8 out[64];
    struct get_row {
        const char* what;
        unsigned cmd;
        unsigned reply_length;
        unsigned copied;
    } gets[] = {
        {"three integers of eight", 0x8BE3, 3, 12},
        {"at most the count", 0x8BE3, 50, 32},
        {"the fixed size, two addresses", 0x8BE5, 0, 32},
    };
    state.fill_bytes = 32;
    for (const get_row& g : gets) {
        memset(out, 0xee, sizeof(out));
        state.reply_length = g.reply_length;
        req = point_request(out, 8);
        EXPECT_EQ(ioctl(g.cmd, &req), 0) << g.what;
        EXPECT_EQ(out[g.copied - 1], 0x10 + g.copied - 1) << g.what;
        EXPECT_EQ(out[g.copied], 0xee) << g.what;
    }
    {
        host::fault_window w(out, sizeof(out));
        state.reply_length = 3;
        req = point_request(out, 8);
        EXPECT_EQ(ioctl(0x8BE3, &req), -EFAULT);
    }
}

}  // namespace

}  // namespace varnu::wexttest
