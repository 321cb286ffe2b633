// The wireless-extensions fixture: routing netlink's fixture with the core's per-namespace
// queues and notifier registered once per run, and a fake radio: a registered device whose
// handler table records what each handler saw and answers as the case sets it. Requests go
// through wext_ioctl_entry with host memory as user memory; events are read from a ROUTE
// socket in the link group.
#pragma once

#include "../rtnetlink/rtnl_fixture.h"
#include "../seq_text.h"

#include <host_uaccess.h>

#include <net/wext.h>
#include <uapi/varnu/rtnetlink.h>

#include "../../../net/wireless/wext_internal.h"

namespace varnu::wexttest {

using rtnltest::reply;
using rtnltest::route_socket;

// What the fake radio's handlers saw and how they answer.
struct fake_radio {
    int calls = 0;
    unsigned seen_cmd = 0;
    unsigned seen_length = 0;   // data.length as the handler got it
    bool seen_extra = false;
    std::vector<u8> seen_bytes;  // the first bytes of extra (sets)
    int result = 0;              // what the handlers return
    int commit_result = 0;
    int commits = 0;
    unsigned reply_length = 0;   // gets: the length the handler reports
    unsigned fill_bytes = 0;     // gets: bytes of extra the handler writes ('a', 'b', ...)
    wext_link_stats stats{};
    bool has_stats = false;
    wext_spy_state spy{};
    wext_device_data data{};
};

inline fake_radio* radio;

inline int record(net_device*, wext_request_info* info, wext_value* wrqu, char* extra)
{
    radio->calls++;
    radio->seen_cmd = info->cmd;
    radio->seen_length = wrqu ? wrqu->data.length : 0;
    radio->seen_extra = extra != nullptr;
    if (extra && wext_is_set(info->cmd))  // the tokens of these commands are bytes
        radio->seen_bytes.assign(extra, extra + (wrqu->data.length < 64 ? wrqu->data.length : 64));
    if (extra && !wext_is_set(info->cmd)) {
        for (unsigned i = 0; i < radio->fill_bytes; i++)
            extra[i] = char('a' + i % 26);
        wrqu->data.length = u16(radio->reply_length);
    }
    return radio->result;
}

inline int commit(net_device*, wext_request_info*, wext_value* wrqu, char* extra)
{
    EXPECT_EQ(wrqu, nullptr);
    EXPECT_EQ(extra, nullptr);
    radio->commits++;
    return radio->commit_result;
}

// A private handler that reports what it got and answers in the union or the buffer.
inline int priv_record(net_device*, wext_request_info* info, wext_value* wrqu, char* extra)
{
    radio->calls++;
    radio->seen_cmd = info->cmd;
    radio->seen_length = wrqu->data.length;
    radio->seen_extra = extra != reinterpret_cast<char*>(wrqu);
    if (wext_is_set(info->cmd))  // 0x8BE2's buffer holds 10 bytes, the others 16
        radio->seen_bytes.assign(extra, extra + (info->cmd == 0x8BE2 ? 10 : 16));
    else
        for (unsigned i = 0; i < radio->fill_bytes; i++)
            extra[i] = char(0x10 + i);
    if (!wext_is_set(info->cmd) && radio->seen_extra)
        wrqu->data.length = u16(radio->reply_length);
    return radio->result;
}

inline wext_link_stats* radio_stats(net_device*) { return radio->has_stats ? &radio->stats : nullptr; }

constexpr unsigned STANDARD_SLOTS = 0x41;  // beyond the last standard code, to reach past it

// Private commands: 0x8BE0 set 2 ints fixed (in the union), 0x8BE1 get 4 ints fixed (16 bytes:
// in the union), 0x8BE2 set 10 chars (buffer), 0x8BE3 get 8 ints (buffer), 0x8BE4 unnamed set
// of 4 ints fixed (16 bytes and the sub-command word: buffer), 0x8BE5 get 2 addresses fixed
// (32 bytes: buffer).
inline const wext_private_arg radio_privs[] = {
    {0x8BE0, WEXT_PRIV_TYPE_INT | WEXT_PRIV_SIZE_FIXED | 2, 0, "set2"},
    {0x8BE1, 0, WEXT_PRIV_TYPE_INT | WEXT_PRIV_SIZE_FIXED | 4, "get4"},
    {0x8BE2, WEXT_PRIV_TYPE_CHAR | 10, 0, "settext"},
    {0x8BE3, 0, WEXT_PRIV_TYPE_INT | 8, "get8"},
    {0x8BE4, WEXT_PRIV_TYPE_INT | WEXT_PRIV_SIZE_FIXED | 4, 0, ""},
    {0x8BE5, 0, WEXT_PRIV_TYPE_ADDR | WEXT_PRIV_SIZE_FIXED | 2, "getaddr"},
};
constexpr unsigned PRIV_SLOTS = 8;

struct radio_tables {
    wext_handler standard[STANDARD_SLOTS];
    wext_handler privates[PRIV_SLOTS];
    wext_handler_table table{};
    radio_tables()
    {
        for (auto& h : standard)
            h = record;
        standard[0] = commit;
        standard[WEXT_SET_SPY - WEXT_COMMIT] = iw_handler_set_spy;
        standard[WEXT_GET_SPY - WEXT_COMMIT] = iw_handler_get_spy;
        standard[WEXT_SET_THRSPY - WEXT_COMMIT] = iw_handler_set_thrspy;
        standard[WEXT_GET_THRSPY - WEXT_COMMIT] = iw_handler_get_thrspy;
        standard[WEXT_GET_NAME - WEXT_COMMIT] = nullptr;  // a driver that leaves one out
        for (auto& h : privates)
            h = priv_record;
        table.standard = standard;
        table.num_standard = STANDARD_SLOTS;
        table.num_private = PRIV_SLOTS;
        table.num_private_args = sizeof(radio_privs) / sizeof(radio_privs[0]);
        table.private_handlers = privates;
        table.private_args = radio_privs;
        table.get_stats = radio_stats;
    }
};

class WextTest : public rtnltest::RtnlTest {
protected:
    fake_radio state;
    radio_tables tables;
    net_device* wl = nullptr;

    static void SetUpTestSuite()
    {
        RtnlTest::SetUpTestSuite();
        static const int registered = [] {
            int err = wext_subsys_init();
            // The namespaces' data arrays it grew are freed after a grace period.
            rcu_barrier();
            workqueue_host_run_pending();
            return err;
        }();
        ASSERT_EQ(registered, 0);
    }

    void SetUp() override
    {
        RtnlTest::SetUp();
        radio = &state;
        state.data.spy_data = &state.spy;
        wl = make_dev("wl0");
        wl->wireless_ops = &tables.table;
        wl->wireless_state = &state.data;
        rtnl_lock();
        EXPECT_EQ(register_netdevice(wl), 0);
        EXPECT_EQ(dev_open(wl, nullptr), 0);
        rtnl_unlock();
        workqueue_host_run_pending();
    }

    void TearDown() override
    {
        if (wl)
            drop(wl);
        workqueue_host_run_pending();
        radio = nullptr;
        RtnlTest::TearDown();
    }

    static wext_request request_for(const char* name = "wl0")
    {
        wext_request r{};
        strncpy(r.name, name, sizeof(r.name) - 1);
        return r;
    }
    static wext_request point_request(void* buf, unsigned length, const char* name = "wl0")
    {
        wext_request r = request_for(name);
        r.u.data.pointer = buf;
        r.u.data.length = u16(length);
        return r;
    }
    static int ioctl(unsigned cmd, wext_request* r) { return wext_ioctl_entry(&init_net, cmd, r); }

    // The wireless events the socket got, as their attribute 11 bytes.
    static std::vector<std::vector<u8>> events_in(route_socket& s)
    {
        std::vector<std::vector<u8>> out;
        for (reply& r : s.drain())
            if (r.hdr.msg_type == RTM_NEWLINK) {
                auto a = r.attrs();
                if (a.count(WEXT_LINK_ATTR_EVENT))
                    out.push_back(a[WEXT_LINK_ATTR_EVENT]);
            }
        return out;
    }
    // Delivers what is queued (the flush work).
    static void deliver() { workqueue_host_run_pending(); }

    static u16 half(const std::vector<u8>& v, size_t at)
    {
        u16 x = 0;
        if (at + 2 <= v.size())
            memcpy(&x, v.data() + at, 2);
        return x;
    }
};

}  // namespace varnu::wexttest
