// Spy support, the statistics command and /proc/net/wireless: the spied addresses and their
// qualities, the threshold events' hysteresis, the statistics record and its updated bits, and
// the file's header and lines byte for byte.
#include "wext_fixture.h"

namespace varnu::wexttest {

namespace {

const u8 peer_a[6] = {0x02, 0, 0, 0, 0, 0x0a};
const u8 peer_b[6] = {0x02, 0, 0, 0, 0, 0x0b};

// Sends the list through the ioctl entry itself, since the fixture's helper is a protected member
// that a free function can't reach. The loop doesn't check the array's bound, so callers pass at
// most WEXT_MAX_SPY peers.
void set_spy(std::initializer_list<const u8*> peers)
{
    netif_hwaddr addrs[WEXT_MAX_SPY] = {};
    unsigned n = 0;
    for (const u8* p : peers)
        memcpy(addrs[n++].data, p, 6);
    wext_request req{};
    strcpy(req.name, "wl0");
    req.u.data.pointer = addrs;
    req.u.data.length = u16(n);
    EXPECT_EQ(wext_ioctl_entry(&init_net, WEXT_SET_SPY, &req), 0);
}

wext_quality quality(u8 level, u8 updated = WEXT_QUAL_ALL_UPDATED) { return {40, level, 10, updated}; }

TEST_F(WextTest, SpyListRecordsQualities)
{
    // The same address twice: both entries get the quality.
    set_spy({peer_a, peer_b, peer_a});
    wext_quality q = quality(77);
    wireless_spy_update(wl, peer_a, &q);
    // Room for the largest list at 20 bytes an entry, 16 of address and 4 of quality. The 0xee
    // fill shows any byte the command leaves unwritten, so the zero checked in data[6] must have
    // been stored.
    u8 out[WEXT_MAX_SPY * 20];
    memset(out, 0xee, sizeof(out));
    wext_request req = point_request(out, WEXT_MAX_SPY);
    EXPECT_EQ(ioctl(WEXT_GET_SPY, &req), 0);
    ASSERT_EQ(req.u.data.length, 3);
    netif_hwaddr a[3];
    memcpy(a, out, sizeof(a));
    EXPECT_EQ(a[1].family, 1);
    EXPECT_EQ(memcmp(a[1].data, peer_b, 6), 0);
    EXPECT_EQ(a[1].data[6], 0);
    wext_quality got[3];
    // The qualities follow the addresses in use, not a full table: three addresses of 16 bytes put
    // the first quality at 48.
    memcpy(got, out + 48, sizeof(got));
    EXPECT_EQ(got[0].level, 77);
    EXPECT_EQ(got[1].level, 0) << "peer b saw nothing";
    EXPECT_EQ(got[2].level, 77);
    EXPECT_EQ(got[2].updated, WEXT_QUAL_ALL_UPDATED);
    // The copy in got still has its bits set, so the reply is taken before the stored bits are
    // cleared.
    EXPECT_EQ(state.spy.spy_stat[0].updated, 0) << "reading clears the updated bits";

    // An empty list stops spying.
    set_spy({});
    wireless_spy_update(wl, peer_a, &q);
    req = point_request(out, WEXT_MAX_SPY);
    EXPECT_EQ(ioctl(WEXT_GET_SPY, &req), 0);
    EXPECT_EQ(req.u.data.length, 0);
}

TEST_F(WextTest, ThresholdEventsHaveHysteresis)
{
    route_socket s(1u << (RTGROUP_LINK - 1));
    set_spy({peer_a, peer_a});
    wext_spy_threshold thr{};
    thr.low.level = 50;
    thr.high.level = 60;
    wext_request req = point_request(&thr, 1);
    EXPECT_EQ(ioctl(WEXT_SET_THRSPY, &req), 0);
    wext_spy_threshold back{};
    req = point_request(&back, 1);
    EXPECT_EQ(ioctl(WEXT_GET_THRSPY, &req), 0);
    EXPECT_EQ(back.low.level, 50);
    EXPECT_EQ(back.high.level, 60);

    std::vector<u8> levels_seen;
    // The first 55 lies between the marks and sends nothing. 45 is under 50, so it sends an event
    // and sets the under mark; 55 and 48 are then silent because only a level over 60 ends that
    // state. 65 ends it and sends the second event, and 58 is not low enough to start again.
    for (u8 level : {55, 45, 55, 48, 65, 58, 200}) {
        wext_quality q = quality(level);
        wireless_spy_update(wl, peer_a, &q);
        // Events wait for the flush work, so each level is delivered and drained before the next
        // is tried.
        deliver();
        for (auto& ev : events_in(s)) {
            ASSERT_EQ(ev.size(), 8u + sizeof(wext_spy_threshold));
            EXPECT_EQ(half(ev, 2), WEXT_GET_THRSPY);
            EXPECT_EQ(half(ev, 4), 1);
            wext_spy_threshold t;
            memcpy(&t, ev.data() + 8, sizeof(t));
            EXPECT_EQ(t.addr.family, 1);
            EXPECT_EQ(memcmp(t.addr.data, peer_a, 6), 0);
            EXPECT_EQ(t.low.level, 50);
            EXPECT_EQ(t.high.level, 60);
            levels_seen.push_back(t.qual.level);
        }
    }
    // Below the low mark once, above the high mark once; 200 compares as an unsigned byte.
    EXPECT_EQ(levels_seen, (std::vector<u8>{45, 65}));
    EXPECT_EQ(state.spy.spy_thr_under[0], 0) << "only the last match's mark moves";
    // A new threshold clears the marks.
    wext_quality low = quality(10);
    wireless_spy_update(wl, peer_a, &low);
    EXPECT_EQ(state.spy.spy_thr_under[1], 1);
    req = point_request(&thr, 1);
    EXPECT_EQ(ioctl(WEXT_SET_THRSPY, &req), 0);
    EXPECT_EQ(state.spy.spy_thr_under[1], 0);
    // The level of 10 queued one more event; it is delivered and read out so that none is left
    // waiting when the case ends.
    deliver();
    s.drain();
}

TEST_F(WextTest, SpyWithoutSpyState)
{
    // The handler table stays in place, so the commands still reach the spy handlers, and the
    // refusal comes from their finding no spy state.
    wl->wireless_state = nullptr;
    char buf[160] = {};
    for (unsigned cmd : {WEXT_SET_SPY, WEXT_GET_SPY, WEXT_SET_THRSPY, WEXT_GET_THRSPY}) {
        wext_request req = point_request(buf, 1);
        EXPECT_EQ(ioctl(cmd, &req), -EOPNOTSUPP) << std::hex << cmd;
    }
    wext_quality q = quality(1);
    wireless_spy_update(wl, peer_a, &q);  // nothing to update, no fault
}

TEST_F(WextTest, StatisticsCommand)
{
    char out[64];
    wext_request req = point_request(out, 32);
    EXPECT_EQ(ioctl(WEXT_GET_STATS, &req), -EOPNOTSUPP) << "the driver has none now";
    state.has_stats = true;
    state.stats.status = 0x1234;
    state.stats.qual = quality(200, WEXT_QUAL_ALL_UPDATED | WEXT_QUAL_DBM);
    state.stats.missed_beacons = 9;
    req = point_request(out, 32);
    EXPECT_EQ(ioctl(WEXT_GET_STATS, &req), 0);
    EXPECT_EQ(req.u.data.length, 32);
    EXPECT_EQ(memcmp(out, &state.stats, 32), 0);
    EXPECT_EQ(state.stats.qual.updated, WEXT_QUAL_ALL_UPDATED | WEXT_QUAL_DBM) << "flags 0 keeps the bits";
    req = point_request(out, 32);
    // point_request zeroes the flags, so the flag has to be set after it.
    req.u.data.flags = 1;
    EXPECT_EQ(ioctl(WEXT_GET_STATS, &req), 0);
    EXPECT_EQ(state.stats.qual.updated, WEXT_QUAL_DBM) << "a non-zero flag clears them";
    req = point_request(out, 31);
    EXPECT_EQ(ioctl(WEXT_GET_STATS, &req), -E2BIG) << "a buffer shorter than the record";
}

TEST_F(WextTest, ProcWireless)
{
    const std::string header =
        "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
        " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
    struct {
        net_namespace* net;
    } priv{&init_net};
    // A device with handlers but no statistics shows zeros; lo shows nothing.
    EXPECT_EQ(test::seq_text(wext_proc_seq_ops, &priv),
              header + "   wl0: 0000    0     0     0        0      0      0      0      0        0\n");

    state.has_stats = true;
    state.stats.status = 0xbe;
    state.stats.qual = {70, 200, 150, WEXT_QUAL_QUAL_UPDATED | WEXT_QUAL_NOISE_UPDATED | WEXT_QUAL_DBM};
    state.stats.discard_nwid = 1;
    state.stats.discard_crypt = 22;
    state.stats.discard_frag = 333;
    state.stats.discard_retries = 4444;
    state.stats.discard_misc = 55555;
    state.stats.missed_beacons = 666666;
    // With the dBm flag, level and noise print as the byte less 256: 200 gives -56 and 150 gives
    // -106, while quality stays 70. A dot follows a value whose updated bit was set, here quality
    // and noise but not level.
    EXPECT_EQ(test::seq_text(wext_proc_seq_ops, &priv),
              header + "   wl0: 00be   70.  -56   -106.       1     22    333   4444  55555   666666\n");
    EXPECT_EQ(state.stats.qual.updated, WEXT_QUAL_DBM) << "the updated bits cleared once shown";
    // Without the dBm flag the bytes read as they are.
    state.stats.qual = {70, 200, 150, WEXT_QUAL_LEVEL_UPDATED};
    // The dot moves to the level, whose updated bit is now the one set.
    EXPECT_EQ(test::seq_text(wext_proc_seq_ops, &priv),
              header + "   wl0: 00be   70   200.  150        1     22    333   4444  55555   666666\n");
}

}  // namespace

}  // namespace varnu::wexttest
