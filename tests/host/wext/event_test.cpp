// Wireless events: their layout per header type inside RTM_NEWLINK messages, the sets that
// send them, the refusals that are logged, delivery per namespace and ahead of the device's
// next link message, and the stream helpers drivers fill scan results with.
#include "wext_fixture.h"

namespace varnu::wexttest {

namespace {

TEST_F(WextTest, EventLayoutByKind)
{
    route_socket s(1u << (RTGROUP_LINK - 1));
    wext_value u{};
    for (int i = 0; i < 16; i++)
        u.raw[i] = u8(0x40 + i);
    struct row {
        const char* what;
        unsigned cmd;
        unsigned len;
    } rows[] = {
        {"no payload", WEXT_COMMIT, 4},
        {"a name", WEXT_GET_NAME, 20},
        {"a value", WEXT_SET_MODE, 8},
        {"a frequency", WEXT_GET_FREQ, 12},
        {"an address", WEXT_EV_REGISTERED, 20},
        {"a parameter", WEXT_GET_RATE, 12},
        {"a quality", WEXT_EV_QUALITY, 8},
    };
    for (const row& r : rows) {
        wireless_send_event(wl, r.cmd, &u, nullptr);
        deliver();
        auto ev = events_in(s);
        ASSERT_EQ(ev.size(), 1u) << r.what;
        ASSERT_EQ(ev[0].size(), r.len) << r.what;
        EXPECT_EQ(half(ev[0], 0), r.len) << r.what;
        EXPECT_EQ(half(ev[0], 2), r.cmd) << r.what;
        EXPECT_EQ(memcmp(ev[0].data() + 4, u.raw, r.len - 4), 0) << r.what << ": the union's bytes";
    }

    // A pointer event: length and flags, then the data (not the pointer).
    char data[5] = {'h', 'e', 'l', 'l', 'o'};
    wext_value p{};
    p.data.pointer = reinterpret_cast<void*>(0x1234);
    p.data.length = 5;
    p.data.flags = 0x0102;
    wireless_send_event(wl, WEXT_EV_CUSTOM, &p, data);
    wireless_send_event(wl, WEXT_EV_CUSTOM, &p, nullptr);
    deliver();
    auto ev = events_in(s);
    ASSERT_EQ(ev.size(), 2u);
    ASSERT_EQ(ev[0].size(), 13u);
    EXPECT_EQ(half(ev[0], 0), 13);
    EXPECT_EQ(half(ev[0], 4), 5);
    EXPECT_EQ(half(ev[0], 6), 0x0102);
    EXPECT_EQ(memcmp(ev[0].data() + 8, data, 5), 0);
    EXPECT_EQ(ev[1].size(), 8u) << "without extra data the event holds the header alone";
}

TEST_F(WextTest, EventMessageNamesTheDevice)
{
    route_socket s(1u << (RTGROUP_LINK - 1));
    wext_value u{};
    wireless_send_event(wl, WEXT_EV_QUALITY, &u, nullptr);
    deliver();
    auto all = s.drain();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].hdr.msg_type, RTM_NEWLINK);
    EXPECT_EQ(all[0].hdr.msg_flags, 0);
    EXPECT_EQ(all[0].hdr.msg_seq, 0u);
    rtnl_link_header h = all[0].link();
    EXPECT_EQ(h.family, 0);
    EXPECT_EQ(h.type, wl->type);
    EXPECT_EQ(h.index, wl->ifindex);
    EXPECT_EQ(h.flags, dev_get_flags(wl));
    EXPECT_EQ(h.change, 0u);
    auto a = all[0].attrs();
    ASSERT_TRUE(a.count(LINK_ATTR_NAME));
    EXPECT_EQ(reply::text(a[LINK_ATTR_NAME]), "wl0");
}

TEST_F(WextTest, RefusedEventsAreLoggedAndDropped)
{
    route_socket s(1u << (RTGROUP_LINK - 1));
    char data[300] = {};
    wext_value p{};
    struct row {
        const char* what;
        unsigned cmd;
        unsigned length;
        const char* logged;
    } rows[] = {
        {"past the event table", 0x8C0A, 0, "wl0: (WE) : Invalid/Unknown Wireless Event (0x8C0A)"},
        {"between the tables", 0x8B50, 0, "wl0: (WE) : Invalid/Unknown Wireless Event (0x8B50)"},
        {"too big", WEXT_EV_CUSTOM, 257, "wl0: (WE) : Wireless Event (cmd=0x8C02) too big (257)"},
        {"too small", WEXT_GET_THRSPY, 0, "wl0: (WE) : Wireless Event (cmd=0x8B13) too small (0)"},
    };
    for (const row& r : rows) {
        log.clear();
        p.data.length = u16(r.length);
        wireless_send_event(wl, r.cmd, &p, data);
        EXPECT_NE(log.find(r.logged), std::string::npos) << r.what << ": " << log;
    }
    deliver();
    EXPECT_TRUE(events_in(s).empty());

    // Scan results never ride in their event: the data is dropped with a warning.
    log.clear();
    p.data.length = 100;
    wireless_send_event(wl, WEXT_GET_SCAN, &p, data);
    EXPECT_NE(log.find("WARNING"), std::string::npos);
    deliver();
    auto ev = events_in(s);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].size(), 8u);
}

TEST_F(WextTest, SetsSendEvents)
{
    route_socket s(1u << (RTGROUP_LINK - 1));
    char name[8] = "cafe";
    char key[8] = "secret";
    struct row {
        const char* what;
        unsigned cmd;
        void* pointer;
        unsigned length;
        int result;
        size_t event_len;  // 0: no event
    } rows[] = {
        {"a network name", WEXT_SET_ESSID, name, 4, 0, 12},
        {"a network name accepted for commit", WEXT_SET_ESSID, name, 4, -EINPROGRESS, 12},
        {"a refused network name", WEXT_SET_ESSID, name, 4, -EINVAL, 0},
        {"a nickname (no event)", WEXT_SET_NICK, name, 4, 0, 0},
        {"an encoding key: no payload", WEXT_SET_ENCODE, key, 6, 0, 8},
        {"a get sends none", WEXT_GET_ESSID, name, 8, 0, 0},
    };
    for (const row& r : rows) {
        state.result = r.result;
        wext_request req = point_request(r.pointer, r.length);
        ioctl(r.cmd, &req);
        deliver();
        auto ev = events_in(s);
        if (!r.event_len) {
            EXPECT_TRUE(ev.empty()) << r.what;
            continue;
        }
        ASSERT_EQ(ev.size(), 1u) << r.what;
        EXPECT_EQ(ev[0].size(), r.event_len) << r.what;
        EXPECT_EQ(half(ev[0], 2), r.cmd) << r.what;
        EXPECT_EQ(half(ev[0], 4), r.length) << r.what;
        if (r.cmd == WEXT_SET_ESSID)
            EXPECT_EQ(memcmp(ev[0].data() + 8, "cafe", 4), 0) << r.what;
    }
    // A full name with its compatibility character: the event has the 32 characters.
    std::vector<std::vector<u8>> ev;
    char full[40];
    memset(full, 'n', sizeof(full));
    state.result = 0;
    log.clear();
    wext_request named = point_request(full, 33);
    EXPECT_EQ(ioctl(WEXT_SET_ESSID, &named), 0);
    deliver();
    ev = events_in(s);
    ASSERT_EQ(ev.size(), 1u) << log;
    EXPECT_EQ(half(ev[0], 4), 32);
    EXPECT_EQ(ev[0].size(), 40u);
    EXPECT_EQ(log.find("too big"), std::string::npos);
    // A value set: the union in its event.
    wext_request req = request_for();
    req.u.mode = 3;
    EXPECT_EQ(ioctl(WEXT_SET_MODE, &req), 0);
    deliver();
    ev = events_in(s);
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_EQ(ev[0].size(), 8u);
    u32 mode;
    memcpy(&mode, ev[0].data() + 4, 4);
    EXPECT_EQ(mode, 3u);
}

TEST_F(WextTest, EventsGoOutBeforeTheDevicesNextLinkMessage)
{
    route_socket s(1u << (RTGROUP_LINK - 1));
    wext_value u{};
    wireless_send_event(wl, WEXT_EV_QUALITY, &u, nullptr);
    // The device goes down before the work item ran: the notifier flushes first.
    rtnl_lock();
    EXPECT_EQ(dev_change_flags(wl, wl->flags & ~IFACE_UP, nullptr), 0);
    rtnl_unlock();
    auto all = s.drain();
    ASSERT_GE(all.size(), 2u);
    EXPECT_TRUE(all[0].attrs().count(WEXT_LINK_ATTR_EVENT)) << "the event first";
    for (size_t i = 1; i < all.size(); i++)
        EXPECT_FALSE(all[i].attrs().count(WEXT_LINK_ATTR_EVENT)) << "then the link change alone";
    deliver();
    EXPECT_TRUE(s.drain().empty()) << "the event went out once";
}

TEST_F(WextTest, EventsStayInTheirNamespace)
{
    net_namespace* other = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(other));
    {
        route_socket here(1u << (RTGROUP_LINK - 1));
        route_socket there(1u << (RTGROUP_LINK - 1), other);
        there.drain();
        wext_value u{};
        wireless_send_event(other->loopback_dev, WEXT_EV_QUALITY, &u, nullptr);
        // Queued and never delivered: the namespace's exit purges it.
        wireless_send_event(other->loopback_dev, WEXT_EV_QUALITY, &u, nullptr);
        deliver();
        EXPECT_EQ(events_in(there).size(), 2u);
        EXPECT_TRUE(events_in(here).empty());
        wireless_send_event(other->loopback_dev, WEXT_EV_QUALITY, &u, nullptr);
    }
    put_net(other);
    net_cleanup_batch();
    rcu_barrier();
    deliver();
}

TEST_F(WextTest, StreamHelpers)
{
    char buf[64];
    memset(buf, 0xee, sizeof(buf));
    wext_request_info info = {WEXT_GET_SCAN, 0};
    wext_event iwe{};
    iwe.cmd = WEXT_GET_AP;
    for (int i = 0; i < 16; i++)
        iwe.u.raw[i] = u8(i + 1);
    char* end = buf + sizeof(buf);
    char* at = iwe_stream_add_event(&info, buf, end, &iwe, 20);
    EXPECT_EQ(at, buf + 20);
    EXPECT_EQ(half(std::vector<u8>(buf, buf + 4), 0), 20);
    EXPECT_EQ(half(std::vector<u8>(buf, buf + 4), 2), WEXT_GET_AP);
    EXPECT_EQ(memcmp(buf + 4, iwe.u.raw, 16), 0);

    // A point: header, length and flags, data.
    iwe.cmd = WEXT_GET_ESSID;
    iwe.u.data.pointer = nullptr;
    iwe.u.data.length = 4;
    iwe.u.data.flags = 1;
    at = iwe_stream_add_point(&info, at, end, &iwe, "home");
    EXPECT_EQ(at, buf + 32);
    EXPECT_EQ(memcmp(buf + 28, "home", 4), 0);
    EXPECT_EQ(half(std::vector<u8>(buf + 20, buf + 28), 4), 4);

    // Values appended to one event: its header grows with them.
    char* event = at;
    iwe.cmd = WEXT_GET_RATE;
    char* value = event + WEXT_EVENT_HEADER_LEN;
    for (int i = 0; i < 3; i++) {
        iwe.u.param.value = 1000 * (i + 1);
        value = iwe_stream_add_value(&info, event, value, end, &iwe, 12);
    }
    EXPECT_EQ(value, event + 4 + 3 * 8);
    EXPECT_EQ(half(std::vector<u8>(event, event + 4), 0), 28);

    // What does not fit leaves the position where it was (the end itself is never reached).
    char* full = buf + 40;
    EXPECT_EQ(iwe_stream_add_event(&info, full, full + 20, &iwe, 20), full);
    EXPECT_EQ(iwe_stream_add_point(&info, full, full + 12, &iwe, "home"), full);
    EXPECT_EQ(iwe_stream_add_value(&info, full, full + 4, full + 12, &iwe, 12), full + 4);
    EXPECT_EQ(iwe_stream_add_event(&info, full, full + 21, &iwe, 20), full + 20);
}

}  // namespace

}  // namespace varnu::wexttest
