// Neighbour messages through routing netlink, over a neighbour table of a test family on simeth
// devices: adds with their flag rules and refusals (with the exact texts), the entry record of
// get requests and its strict checks, deletes and proxy entries, dumps with filters resumed
// across small buffers, the notifications to the neighbour group, and the table messages that
// show and change thresholds and parameter sets.
#include "rtnl_fixture.h"
#include "../../kernel/net/test_neigh_table.h"

#include <uapi/varnu/neighbour.h>

#include <set>

namespace varnu::rtnltest {
namespace {

constexpr u8 TEST_FAMILY = neightable_test::FAMILY;
// The two addresses differ in their bytes so that a test can tell which add an entry's address
// came from.
const u8 MAC_A[6] = {0x02, 0xaa, 0, 0, 0, 1};
const u8 MAC_B[6] = {0x02, 0xbb, 0, 0, 0, 2};

// A neighbour message taken apart: the netlink header, the neighbour header and the attributes by
// type. It owns copies of the bytes, so it stays valid after the reply it was read from is gone.
struct shown_entry {
    nlmsg_header nl{};
    nbr_msg hdr{};
    std::map<int, std::vector<u8>> a;
};

// The table's keys are 4 bytes in network order: 0x0a000001 becomes 0a 00 00 01 whatever the byte
// order of the host.
std::vector<u8> key(u32 host_order)
{
    u32 be = cpu_to_be32(host_order);
    return std::vector<u8>(reinterpret_cast<u8*>(&be), reinterpret_cast<u8*>(&be) + 4);
}

// A family of 0 is replaced by the test family, so rows and initialisers may leave it out; a
// nonzero one such as 99 is kept. NLM_F_ACK is added to every request, dumps included.
request nbr_request(u16 type, u16 flags, nbr_msg hdr = {})
{
    if (!hdr.family)
        hdr.family = TEST_FAMILY;
    return request(type, u16(flags | NLM_F_ACK), &hdr, sizeof(hdr));
}

// Each test gets its own neighbour table, a socket with extended acks and a simeth device nb0,
// which the helpers use unless told otherwise.
class NeighMsgTest : public RtnlTest {
protected:
    neigh_table tbl{};
    // Optional so that its lifetime can be set by hand: opened after the base SetUp has run and
    // closed before the base TearDown. A plain member would be constructed before SetUp and
    // outlive TearDown.
    std::optional<route_socket> sock;
    net_device* dev = nullptr;

    static void SetUpTestSuite()
    {
        RtnlTest::SetUpTestSuite();
        // This function runs once for each suite, and NeighTableMsgTest inherits it. The static
        // makes neigh_start run a single time in the process, and the later suite checks the saved
        // result.
        static const bool started = [] { return neigh_start() == 0; }();
        ASSERT_TRUE(started);
    }
    void SetUp() override
    {
        RtnlTest::SetUp();
        neightable_test::start(&tbl, "test_cache");
        sock.emplace();
        // Without extended acks the refusals would arrive with their codes but without the texts
        // that the tests compare.
        s().option(NLO_EXTENDED_ACKS, 1);
        new_simeth(s(), "nb0");
        dev = dev_named("nb0");
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override
    {
        // The table is emptied first, while the devices its entries refer to still exist; the
        // links go next, then the socket. Each rcu_barrier waits for the callbacks queued so far,
        // and one more follows the pending work because that work may queue callbacks of its own.
        neigh_table_clear(neightable_test::SLOT, &tbl);
        rcu_barrier();
        delete_links();
        sock.reset();
        rcu_barrier();
        workqueue_host_run_pending();
        rcu_barrier();
        RtnlTest::TearDown();
    }

    route_socket& s() { return *sock; }
    int ack(request r, std::string* text = nullptr) { return s().ack_of(r.done(), text); }

    // Adds a permanent entry on nb0 by default and returns the code of the ack. A null mac leaves
    // the link-layer address out of the request, and flags without NLM_F_CREATE can only touch an
    // entry that exists.
    int add(u32 addr, const u8* mac, u16 flags = NLM_F_CREATE, net_device* on = nullptr, u16 state = NUD_PERMANENT)
    {
        nbr_msg h{};
        h.ifindex = (on ? on : dev)->ifindex;
        h.state = state;
        request r = nbr_request(RTM_NEWNEIGH, flags, h);
        std::vector<u8> k = key(addr);
        r.attr(NBRA_DST, k.data(), k.size());
        if (mac)
            r.attr(NBRA_LLADDR, mac, 6);
        return ack(r);
    }
    // Keeps the neighbour messages and skips acks and DONE. Deletions are kept as well, so the
    // same parser serves the answers to requests and the notifications a watcher receives.
    static std::vector<shown_entry> entries(const std::vector<reply>& got)
    {
        std::vector<shown_entry> out;
        for (const reply& r : got) {
            if (r.hdr.msg_type != RTM_NEWNEIGH && r.hdr.msg_type != RTM_DELNEIGH)
                continue;
            shown_entry e;
            e.nl = r.hdr;
            memcpy(&e.hdr, r.payload.data(), sizeof(e.hdr));
            // The attributes follow the fixed neighbour header, so parsing starts behind it and
            // the length shrinks by as much.
            e.a = reply::attrs_in(r.payload.data() + sizeof(nbr_msg), r.payload.size() - sizeof(nbr_msg));
            out.push_back(e);
        }
        return out;
    }
    // A get request's answer: the entry, or the error with its text.
    std::optional<shown_entry> get(u32 addr, std::string* text = nullptr, int* err = nullptr, u8 flags = 0)
    {
        nbr_msg h{};
        // Callers pass flags only to ask for a proxy entry, and those are looked up here with no
        // device, index 0.
        h.ifindex = flags ? 0 : dev->ifindex;
        h.flags = flags;
        request r = nbr_request(RTM_QUERYNEIGH, 0, h);
        std::vector<u8> k = key(addr);
        r.attr(NBRA_DST, k.data(), k.size());
        EXPECT_GE(s().send(r.done()), 0);
        std::vector<reply> got = s().drain();
        for (const reply& g : got)
            if (g.hdr.msg_type == NLMSG_ERROR) {
                if (err)
                    *err = g.error();
                if (text)
                    *text = g.ack_text();
            }
        std::vector<shown_entry> e = entries(got);
        if (e.empty())
            return std::nullopt;
        EXPECT_LE(nlmsg_round(e[0].nl.msg_len), 136u);
        return e[0];
    }
    // Returns entries only. A refused dump would look like an empty one here, so the tests of
    // refusals go through ack instead.
    std::vector<shown_entry> dump(request r)
    {
        EXPECT_GE(s().send(r.done()), 0);
        return entries(s().drain());
    }
};

TEST_F(NeighMsgTest, AddRefusals)
{
    struct row {
        const char* name;
        nbr_msg hdr;
        std::vector<u8> dst;
        size_t lladdr_len;
        u16 flags;
        int error;
        const char* text;
    } rows[] = {
        {"no address", {.ifindex = -1}, {}, 6, NLM_F_CREATE, -EINVAL, "Network address not specified"},
        {"absent device", {.ifindex = 999}, key(1), 6, NLM_F_CREATE, -ENODEV, ""},
        {"short link address", {.ifindex = -1}, key(1), 3, NLM_F_CREATE, -EINVAL, "Invalid link address"},
        {"family without a table", {.family = 99, .ifindex = -1}, key(1), 6, NLM_F_CREATE, -EAFNOSUPPORT, ""},
        {"short network address", {.ifindex = -1}, {10, 0}, 6, NLM_F_CREATE, -EINVAL, "Invalid network address"},
        {"no device", {}, key(1), 6, NLM_F_CREATE, -EINVAL, "Device not specified"},
        {"absent without create", {.ifindex = -1}, key(1), 6, 0, -ENOENT, ""},
    };
    // The index of nb0 is known only at run time, so the rows write -1 for it. Each row is copied,
    // not referenced, so that the real index can be put in.
    for (row c : rows) {
        if (c.hdr.ifindex == -1)
            c.hdr.ifindex = dev->ifindex;
        c.hdr.state = NUD_PERMANENT;
        request r = nbr_request(RTM_NEWNEIGH, c.flags, c.hdr);
        // An empty dst leaves the attribute out altogether, which is a different case from one
        // that is too short.
        if (!c.dst.empty())
            r.attr(NBRA_DST, c.dst.data(), c.dst.size());
        // lladdr_len cuts the address: the row with 3 sends just the first three of its six bytes.
        r.attr(NBRA_LLADDR, MAC_A, c.lladdr_len);
        std::string text;
        EXPECT_EQ(ack(r, &text), c.error) << c.name;
        // Refusals with an empty text in the table must carry none; a text that turned up there
        // would fail the row.
        EXPECT_EQ(text, c.text) << c.name;
    }
    std::string text;
    // The payload is 8 bytes, less than a whole neighbour header, so this must be refused before
    // any field is looked at.
    EXPECT_EQ(s().ack_of(request(RTM_NEWNEIGH, NLM_F_ACK | NLM_F_CREATE, "\x0c\0\0\0\0\0\0\0", 8).done(), &text),
              -EINVAL);
    EXPECT_EQ(text, "Invalid header length");
    EXPECT_EQ(atomic_read(&tbl.entries), 0) << "no refused request made an entry";
}

TEST_F(NeighMsgTest, CreateExclusiveAndReplace)
{
    // The key is new, so the exclusive create succeeds; the next add uses the same key and meets
    // the entry.
    ASSERT_EQ(add(0x0a000001, MAC_A, NLM_F_CREATE | NLM_F_EXCL), 0);
    EXPECT_EQ(add(0x0a000001, MAC_B, NLM_F_CREATE | NLM_F_EXCL | NLM_F_REPLACE), -EEXIST)
        << "exclusive wins over replace";
    // The refused add must also leave the stored address as it was.
    EXPECT_EQ(get(0x0a000001)->a[NBRA_LLADDR], std::vector<u8>(MAC_A, MAC_A + 6));
    EXPECT_EQ(add(0x0a000001, MAC_B, NLM_F_REPLACE), 0) << "an existing entry needs no create flag";
    EXPECT_EQ(get(0x0a000001)->a[NBRA_LLADDR], std::vector<u8>(MAC_B, MAC_B + 6));

    // A longer address is accepted by an add (its key is the first four bytes) but not by a get.
    nbr_msg h{};
    h.ifindex = dev->ifindex;
    h.state = NUD_PERMANENT;
    request longer = nbr_request(RTM_NEWNEIGH, NLM_F_CREATE, h);
    // The first four bytes make the key 0x0a000002 and the trailing 9 is ignored, which is why the
    // get with the plain 4-byte key finds the entry.
    u8 five[5] = {10, 0, 0, 2, 9};
    longer.attr(NBRA_DST, five, 5).attr(NBRA_LLADDR, MAC_A, 6);
    EXPECT_EQ(ack(longer), 0);
    EXPECT_TRUE(get(0x0a000002).has_value());
    // A get wants the exact key length, so the same five bytes that an add took are refused here.
    request get_longer = nbr_request(RTM_QUERYNEIGH, 0, {.ifindex = dev->ifindex});
    get_longer.attr(NBRA_DST, five, 5);
    std::string text;
    EXPECT_EQ(ack(get_longer, &text), -EINVAL);
    EXPECT_EQ(text, "Invalid network address in neighbor get request");
}

TEST_F(NeighMsgTest, GetReturnsTheEntryRecord)
{
    nbr_msg h{};
    h.ifindex = dev->ifindex;
    h.state = NUD_PERMANENT;
    request r = nbr_request(RTM_NEWNEIGH, NLM_F_CREATE, h);
    std::vector<u8> k = key(0x0a000005);
    r.attr(NBRA_DST, k.data(), 4).attr(NBRA_LLADDR, MAC_A, 6).byte(NBRA_PROTOCOL, 4);
    ASSERT_EQ(ack(r), 0);

    std::optional<shown_entry> e = get(0x0a000005);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->hdr.family, TEST_FAMILY);
    EXPECT_EQ(e->hdr.ifindex, dev->ifindex);
    EXPECT_EQ(e->hdr.state, NUD_PERMANENT);
    EXPECT_EQ(e->a[NBRA_DST], k);
    EXPECT_EQ(e->a[NBRA_LLADDR], std::vector<u8>(MAC_A, MAC_A + 6));
    EXPECT_EQ(e->a[NBRA_PROBES].size(), 4u);
    ASSERT_EQ(e->a[NBRA_CACHEINFO].size(), sizeof(nbr_cacheinfo));
    nbr_cacheinfo ci;
    // Copied out because a byte vector promises no alignment for the struct.
    memcpy(&ci, e->a[NBRA_CACHEINFO].data(), sizeof(ci));
    EXPECT_EQ(ci.refcount, 1u) << "the get's own reference, less the table's";
    EXPECT_EQ(e->a[NBRA_PROTOCOL], std::vector<u8>{4});

    // An unresolved entry has no link-layer address to show.
    ASSERT_EQ(add(0x0a000006, nullptr, NLM_F_CREATE, nullptr, NUD_UNRESOLVED), 0);
    // Looking the entry up again shows what is left out: the address because it is not resolved,
    // and the protocol because this add gave none.
    e = get(0x0a000006);
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->a.count(NBRA_LLADDR));
    EXPECT_FALSE(e->a.count(NBRA_PROTOCOL));
}

TEST_F(NeighMsgTest, GetRefusals)
{
    struct row {
        const char* name;
        nbr_msg hdr;
        bool with_dst;
        bool extra_attr;
        int error;
        const char* text;
    } rows[] = {
        {"pad set", {.pad1 = 1, .ifindex = -1}, true, false, -EINVAL, "Invalid values in header for neighbor get request"},
        {"state set", {.ifindex = -1, .state = 2}, true, false, -EINVAL,
         "Invalid values in header for neighbor get request"},
        {"other flags", {.ifindex = -1, .flags = 0x80}, true, false, -EINVAL,
         "Invalid flags in header for neighbor get request"},
        {"family without a table", {.family = 99, .ifindex = -1}, true, false, -EAFNOSUPPORT,
         "Unsupported family in header for neighbor get request"},
        {"other attribute", {.ifindex = -1}, true, true, -EINVAL, "Unsupported attribute in neighbor get request"},
        {"absent device", {.ifindex = 999}, true, false, -ENODEV, "Unknown device ifindex"},
        {"no address", {.ifindex = -1}, false, false, -EINVAL, "Network address not specified"},
        {"no device", {}, true, false, -EINVAL, "No device specified"},
        {"absent entry", {.ifindex = -1}, true, false, -ENOENT, "Neighbour entry not found"},
        {"absent proxy entry", {.flags = NTF_PROXIED}, true, false, -ENOENT, "Proxy neighbour entry not found"},
    };
    // Strict checking was never switched on for this socket, so these checks apply to a single get
    // in any case, unlike those of a dump.
    for (row c : rows) {
        if (c.hdr.ifindex == -1)
            c.hdr.ifindex = dev->ifindex;
        request r = nbr_request(RTM_QUERYNEIGH, 0, c.hdr);
        // No entry is ever added under this key, so the last two rows get past every check of the
        // request and fail at the lookup itself.
        std::vector<u8> k = key(0x0a000009);
        if (c.with_dst)
            r.attr(NBRA_DST, k.data(), 4);
        // NBRA_PROBES is something an entry reports, not something a get may ask by.
        if (c.extra_attr)
            r.word(NBRA_PROBES, 1);
        std::string text;
        // The proxy row gives no device and still reaches the lookup, while an ordinary get with
        // index 0 stops at "No device specified".
        EXPECT_EQ(ack(r, &text), c.error) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
    std::string text;
    // Four bytes are too few for the neighbour header.
    EXPECT_EQ(s().ack_of(request(RTM_QUERYNEIGH, NLM_F_ACK, "\x0c\0\0\0", 4).done(), &text), -EINVAL);
    EXPECT_EQ(text, "Invalid header for neighbor get request");
}

TEST_F(NeighMsgTest, DeleteAndProxyEntries)
{
    ASSERT_EQ(add(0x0a000001, MAC_A), 0);
    request del = nbr_request(RTM_DELNEIGH, 0, {.ifindex = dev->ifindex});
    std::vector<u8> k = key(0x0a000001);
    del.attr(NBRA_DST, k.data(), 4);
    request del_again = del;
    EXPECT_EQ(ack(del), 0);
    std::string text;
    int err = 0;
    EXPECT_FALSE(get(0x0a000001, &text, &err).has_value());
    // The error is -ENOENT and not -ENODEV: nb0 is still there and just the entry has gone.
    EXPECT_EQ(err, -ENOENT);
    EXPECT_EQ(text, "Neighbour entry not found");
    EXPECT_EQ(ack(del_again), -ENOENT);
    // The count falls with the delete itself, not at some later cleanup.
    EXPECT_EQ(atomic_read(&tbl.entries), 0) << "the deleted entry left the table";
    request no_dst = nbr_request(RTM_DELNEIGH, 0, {.ifindex = dev->ifindex});
    EXPECT_EQ(ack(no_dst, &text), -EINVAL);
    EXPECT_EQ(text, "Network address not specified");

    // A proxy entry for any device, with a protocol.
    request proxy = nbr_request(RTM_NEWNEIGH, NLM_F_CREATE, {.flags = NTF_PROXIED});
    std::vector<u8> pk = key(0x0a0000fe);
    proxy.attr(NBRA_DST, pk.data(), 4).byte(NBRA_PROTOCOL, 3);
    ASSERT_EQ(ack(proxy), 0);
    std::optional<shown_entry> e = get(0x0a0000fe, nullptr, nullptr, NTF_PROXIED);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->hdr.flags, NTF_PROXIED);
    EXPECT_EQ(e->hdr.type, 1);
    EXPECT_EQ(e->hdr.ifindex, 0);
    EXPECT_EQ(e->a[NBRA_DST], pk);
    EXPECT_EQ(e->a[NBRA_PROTOCOL], std::vector<u8>{3});
    EXPECT_LE(nlmsg_round(e->nl.msg_len), 72u);

    // NTF_PROXIED in the header turns the dump to the proxy entries; ordinary entries are listed
    // without it.
    std::vector<shown_entry> proxies = dump(nbr_request(RTM_QUERYNEIGH, NLM_F_DUMP, {.flags = NTF_PROXIED}));
    ASSERT_EQ(proxies.size(), 1u);
    EXPECT_EQ(proxies[0].a[NBRA_DST], pk);

    request pdel = nbr_request(RTM_DELNEIGH, 0, {.flags = NTF_PROXIED});
    pdel.attr(NBRA_DST, pk.data(), 4);
    // The second delete repeats the same request, to show that the first one really removed the
    // proxy entry.
    request pdel_again = pdel;
    EXPECT_EQ(ack(pdel), 0);
    EXPECT_EQ(ack(pdel_again), -ENOENT);
}

TEST_F(NeighMsgTest, DumpFiltersAndResumes)
{
    new_simeth(s(), "nb1");
    net_device* other = dev_named("nb1");
    ASSERT_NE(other, nullptr);
    constexpr u32 ON_FIRST = 150;  // several 3840-byte parts of records
    for (u32 i = 0; i < ON_FIRST; i++)
        ASSERT_EQ(add(0x0a000100 + i, MAC_A), 0);
    // The keys on nb0 run from 0x0a000100 to 0x0a000195, so this one is distinct from them and the
    // dump must show 150 + 1 = 151 keys.
    ASSERT_EQ(add(0x0a000200, MAC_B, NLM_F_CREATE, other), 0);

    // Every entry once, however small the reader's buffer makes the parts (a fresh reader
    // each time: a socket's parts grow to the largest read it has made).
    for (size_t room : {size_t(NLMSG_STD_SIZE), size_t(8192), size_t(1) << 17}) {
        route_socket reader;
        std::vector<size_t> parts;
        EXPECT_GE(reader.send(nbr_request(RTM_QUERYNEIGH, NLM_F_DUMP, {}).done()), 0);
        std::vector<shown_entry> all = entries(reader.drain(room, &parts));
        if (room == NLMSG_STD_SIZE)
            EXPECT_GT(parts.size(), 2u);
        // The messages and the distinct keys are counted apart. An entry sent twice raises the
        // first count, and one skipped while another repeats would show only in the second.
        std::set<std::vector<u8>> keys;
        for (const shown_entry& e : all) {
            EXPECT_TRUE(e.nl.msg_flags & NLM_F_MULTI);
            EXPECT_FALSE(e.nl.msg_flags & NLM_F_FILTERED);
            keys.insert(e.a.at(NBRA_DST));
        }
        EXPECT_EQ(all.size(), ON_FIRST + 1) << room;
        EXPECT_EQ(keys.size(), ON_FIRST + 1) << room;
    }

    // From here on this socket is strict. The three dumps that follow are refused for a header
    // index, an unknown flag and an attribute a dump does not take.
    s().option(NLO_STRICT_GETS, 1);
    std::string text;
    EXPECT_EQ(ack(nbr_request(RTM_QUERYNEIGH, NLM_F_DUMP, {.ifindex = other->ifindex}), &text), -EINVAL);
    EXPECT_EQ(text, "Invalid values in header for neighbor dump request");
    EXPECT_EQ(ack(nbr_request(RTM_QUERYNEIGH, NLM_F_DUMP, {.flags = 0x80}), &text), -EINVAL);
    EXPECT_EQ(text, "Invalid flags in header for neighbor dump request");
    EXPECT_EQ(ack(nbr_request(RTM_QUERYNEIGH, NLM_F_DUMP, {}).word(NBRA_PROBES, 1), &text), -EINVAL);
    EXPECT_EQ(text, "Unsupported attribute in neighbor dump request");

    // The device filter goes in an attribute, since a strict dump refuses an index in the header.
    // One entry sits on nb1, and its message must say that the dump was filtered.
    std::vector<shown_entry> filtered =
        dump(nbr_request(RTM_QUERYNEIGH, NLM_F_DUMP, {}).word(NBRA_IFINDEX, u32(other->ifindex)));
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0].hdr.ifindex, other->ifindex);
    EXPECT_TRUE(filtered[0].nl.msg_flags & NLM_F_FILTERED);
    EXPECT_TRUE(dump(nbr_request(RTM_QUERYNEIGH, NLM_F_DUMP, {}).word(NBRA_MASTER, 1)).empty())
        << "no device has a master";
    EXPECT_TRUE(dump(nbr_request(RTM_QUERYNEIGH, NLM_F_DUMP, {.family = 99})).empty());
}

TEST_F(NeighMsgTest, ChangesAreAnnouncedToTheNeighbourGroup)
{
    // Groups are numbered from 1 and the mask from bit 0, hence the shift by one less. The watcher
    // subscribes before the add, or it would miss the first message.
    route_socket watcher(1u << (RTGROUP_NEIGH - 1));
    ASSERT_EQ(add(0x0a000001, MAC_A), 0);
    request del = nbr_request(RTM_DELNEIGH, 0, {.ifindex = dev->ifindex});
    std::vector<u8> k = key(0x0a000001);
    del.attr(NBRA_DST, k.data(), 4);
    ASSERT_EQ(ack(del), 0);
    std::vector<shown_entry> seen = entries(watcher.drain());
    std::vector<std::pair<int, int>> types;
    for (const shown_entry& e : seen)
        types.push_back({e.nl.msg_type, e.hdr.state});
    // One add and one delete give three messages. The delete first takes the entry out of its
    // permanent state, which is announced as a change to unresolved, and then announces the
    // removal.
    EXPECT_EQ(types, (std::vector<std::pair<int, int>>{
                         {RTM_NEWNEIGH, NUD_PERMANENT}, {RTM_NEWNEIGH, NUD_UNRESOLVED}, {RTM_DELNEIGH, NUD_UNRESOLVED}}));
    for (const shown_entry& e : seen)
        EXPECT_EQ(e.a.at(NBRA_DST), k);
}

// One table message of a dump: its parameter nest.
struct shown_table {
    std::map<int, std::vector<u8>> a;
    std::map<int, std::vector<u8>> parms;
};

// Adds the table messages to the neighbour fixture: the table under test is the same tbl, named
// test_cache, so tests can compare a message with the fields behind it.
class NeighTableMsgTest : public NeighMsgTest {
protected:
    std::vector<shown_table> table_dump()
    {
        nbrtbl_msg m{};
        EXPECT_GE(s().send(request(RTM_QUERYNEIGHTABLE, NLM_F_DUMP, &m, sizeof(m)).done()), 0);
        std::vector<shown_table> out;
        for (const reply& r : s().drain()) {
            if (r.hdr.msg_type != RTM_NEWNEIGHTABLE)
                continue;
            shown_table t;
            t.a = reply::attrs_in(r.payload.data() + sizeof(nbrtbl_msg), r.payload.size() - sizeof(nbrtbl_msg));
            // The parameters are nested one level down, so they get a map of their own; parms
            // stays empty when a record has no set.
            if (t.a.count(NBRTA_PARMS))
                t.parms = reply::attrs_in(t.a[NBRTA_PARMS].data(), t.a[NBRTA_PARMS].size());
            out.push_back(t);
        }
        return out;
    }
    static u64 u64_of(const std::vector<u8>& v)
    {
        u64 x = 0;
        // At most 8 bytes are copied into a zeroed value, so an absent attribute, an empty vector,
        // reads as 0 and a longer one does not overrun x.
        memcpy(&x, v.data(), v.size() < 8 ? v.size() : 8);
        return x;
    }
    int set_table(request r) { return ack(r); }
    // A change picks its table by name. Callers append what they want changed, with the parameters
    // inside their own nest.
    static request set_request(const char* name = "test_cache")
    {
        nbrtbl_msg m{};
        request r(RTM_SETNEIGHTABLE, NLM_F_ACK, &m, sizeof(m));
        r.str(NBRTA_NAME, name);
        return r;
    }
};

TEST_F(NeighTableMsgTest, QueueLengthInPacketsIsStoredInBytes)
{
    request r = set_request();
    // The nest is closed before the threshold is added, because the threshold belongs to the table
    // and not to a parameter set.
    r.open(NBRTA_PARMS).word(NBRTPA_QUEUE_LEN, 10).close().word(NBRTA_THRESH1, 77);
    ASSERT_EQ(set_table(r), 0);
    // Each packet counts as 1962 bytes, so 10 packets are stored as 19620. The dump below divides
    // back and shows both forms.
    EXPECT_EQ(tbl.params.values[NEIGH_VAR_UNRES_QLEN_BYTES], 19620);
    // The bit records that this value was set explicitly.
    EXPECT_TRUE(tbl.params.values_set & (1u << NEIGH_VAR_UNRES_QLEN_BYTES));
    EXPECT_EQ(tbl.gc_thresh1, 77);

    std::vector<shown_table> tables = table_dump();
    ASSERT_EQ(tables.size(), 1u) << "the table record, no device sets yet";
    shown_table& t = tables[0];
    EXPECT_EQ(reply::text(t.a[NBRTA_NAME]), "test_cache");
    EXPECT_EQ(reply::word(t.a[NBRTA_THRESH1]), 77u);
    // 7500 ticks come out as 30000 ms, so a tick is 4 ms here; times cross the message boundary in
    // milliseconds, not ticks.
    EXPECT_EQ(u64_of(t.a[NBRTA_GC_INTERVAL]), 30000u) << "7500 ticks in milliseconds";
    EXPECT_EQ(t.a[NBRTA_CONFIG].size(), sizeof(nbrtbl_config));
    EXPECT_EQ(t.a[NBRTA_STATS].size(), sizeof(nbrtbl_stats));
    EXPECT_EQ(reply::word(t.parms[NBRTPA_QUEUE_LEN]), 10u);
    EXPECT_EQ(reply::word(t.parms[NBRTPA_QUEUE_LENBYTES]), 19620u);
    EXPECT_FALSE(t.parms.count(NBRTPA_IFINDEX)) << "the default set has no device";
    EXPECT_EQ(u64_of(t.parms[NBRTPA_RETRANS_TIME]), 1000u);
}

TEST_F(NeighTableMsgTest, DeviceSetIsShownAndChangedByIndex)
{
    // This gives nb0 a parameter set of its own beside the table's default one.
    neigh_params* p = neigh_parms_alloc(dev, &tbl);
    ASSERT_NE(p, nullptr);
    request r = set_request();
    // The index inside the nest selects the set to change; without it the change goes to the
    // default set, as in the queue length test.
    r.open(NBRTA_PARMS).word(NBRTPA_IFINDEX, u32(dev->ifindex)).word(NBRTPA_UCAST_PROBES, 9);
    // Times are 64-bit attributes, so the zero is sent as a full u64 and not as a word.
    u64 ms = 0;
    r.attr(NBRTPA_BASE_REACHABLE_TIME, &ms, sizeof(ms)).close();
    ASSERT_EQ(set_table(r), 0);
    EXPECT_EQ(p->values[NEIGH_VAR_UCAST_SOLICIT], 9);
    EXPECT_EQ(p->reachable_time, 0) << "a base of 0 gives 0";
    EXPECT_EQ(tbl.params.values[NEIGH_VAR_UCAST_SOLICIT], 3) << "the default set is untouched";

    std::vector<shown_table> tables = table_dump();
    // The table's own record comes first and the device set follows as a second one.
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(reply::word(tables[1].parms[NBRTPA_IFINDEX]), u32(dev->ifindex));
    EXPECT_EQ(reply::word(tables[1].parms[NBRTPA_UCAST_PROBES]), 9u);
    EXPECT_FALSE(tables[1].a.count(NBRTA_THRESH1)) << "a parameter record holds only the name and the set";

    // The table exists but has no set for index 999, so the answer is -ENOENT, the same code as
    // for an unknown table name.
    request absent = set_request();
    absent.open(NBRTA_PARMS).word(NBRTPA_IFINDEX, 999).close();
    EXPECT_EQ(set_table(absent), -ENOENT);
    EXPECT_EQ(set_table(set_request("no_such_cache")), -ENOENT);
    nbrtbl_msg m{};
    EXPECT_EQ(ack(request(RTM_SETNEIGHTABLE, NLM_F_ACK, &m, sizeof(m))), -EINVAL) << "no name";
    // The set was allocated by this test, so it is given back here, before TearDown clears the
    // table.
    neigh_parms_release(&tbl, p);
}

TEST_F(NeighTableMsgTest, StrictTableDumpChecksTheHeader)
{
    s().option(NLO_STRICT_GETS, 1);
    // The payloads are raw bytes because each is malformed as a whole: shorter than the 4-byte
    // header, a nonzero byte behind the family, or 8 bytes more than the header.
    struct row {
        const char* name;
        std::vector<u8> payload;
        const char* text;
    } rows[] = {
        {"short", {0}, "Invalid header for neighbor table dump request"},
        {"pad set", {0, 1, 0, 0}, "Invalid values in header for neighbor table dump request"},
        {"data after", {0, 0, 0, 0, 8, 0, 1, 0, 0, 0, 0, 0}, "Invalid data after header in neighbor table dump request"},
    };
    for (const row& c : rows) {
        std::string text;
        std::vector<u8> msg =
            request(RTM_QUERYNEIGHTABLE, NLM_F_DUMP | NLM_F_ACK, c.payload.data(), c.payload.size()).done();
        // The length in the header is rewritten to the true size, 16 + 1 = 17 for the first row.
        // With the padded length the short header would pass for a complete one. The length is the
        // first field of the message, so it is copied to the start.
        u32 len = u32(sizeof(nlmsg_header) + c.payload.size());  // unpadded: a 1-byte header stays short
        memcpy(msg.data(), &len, sizeof(len));
        EXPECT_EQ(s().ack_of(msg, &text), -EINVAL) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
    // A well-formed dump still works on the strict socket, so the refusals above come from the
    // payloads and not from the option.
    EXPECT_EQ(table_dump().size(), 1u);
}

}  // namespace
}  // namespace varnu::rtnltest
