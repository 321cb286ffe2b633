// The test image's wireless radio: with "wext.testdev" on the command line, an Ethernet-like
// device "wltest0" with a wireless handler table, for user programs that drive the wireless
// ioctls and watch their events (/bin/wextck). It keeps what is set and answers the gets:
//   protocol name "IEEE 802.11"; mode (a set is accepted for commit, counted by the commit);
//   network name and nickname (32 bytes each); encoding (accepted, no key kept); scan results
//   (one access point, built with the stream helpers); the core's spy handlers; statistics
//   with quality 60, level 200 and noise 161 in dBm (shown as -56 and -95), all marked updated.
// Private commands: 0x8BE0 "event" (two fixed integers: send an event of that code with
// that data length, zeros as data), 0x8BE1 "get4" (four fixed integers: 11, 22, 33, the
// commit count), 0x8BE2 "frame" (eight fixed bytes: a received frame from the MAC address in
// the first six with the level in the seventh, for the spy), 0x8BE3 "gettext" (up to 64
// characters) and 0x8BE4 "settext" (up to 32 characters, through the user buffer).
#include <net/wext.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/init.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/start.h>
#include <varnu/string.h>

namespace varnu {

namespace {

struct test_radio {
    u32 mode;
    int commits;
    char essid[32];
    u16 essid_len;
    char nick[32];
    u16 nick_len;
    char text[64];
    u16 text_len;
    wext_link_stats stats;
    wext_spy_state spy;
    wext_device_data data;
};

test_radio radio;
const char zeros[1100] = {};

int radio_commit(net_device*, wext_request_info*, wext_value*, char*)
{
    radio.commits++;
    return 0;
}

int radio_get_name(net_device*, wext_request_info*, wext_value* wrqu, char*)
{
    memset(wrqu->name, 0, sizeof(wrqu->name));
    memcpy(wrqu->name, "IEEE 802.11", 11);
    return 0;
}

int radio_set_mode(net_device*, wext_request_info*, wext_value* wrqu, char*)
{
    if (wrqu->mode > 8)
        return -EINVAL;
    radio.mode = wrqu->mode;
    return -EINPROGRESS;
}

int radio_get_mode(net_device*, wext_request_info*, wext_value* wrqu, char*)
{
    wrqu->mode = radio.mode;
    return 0;
}

int radio_set_name(char* to, u16* len, const wext_value* wrqu, const char* extra)
{
    *len = wrqu->data.length;
    memcpy(to, extra, *len);
    return 0;
}

int radio_get_name_of(const char* from, u16 len, wext_value* wrqu, char* extra)
{
    memcpy(extra, from, len);
    wrqu->data.length = len;
    wrqu->data.flags = 1;
    return 0;
}

int radio_set_essid(net_device*, wext_request_info*, wext_value* wrqu, char* extra)
{
    return radio_set_name(radio.essid, &radio.essid_len, wrqu, extra);
}
int radio_get_essid(net_device*, wext_request_info*, wext_value* wrqu, char* extra)
{
    return radio_get_name_of(radio.essid, radio.essid_len, wrqu, extra);
}
int radio_set_nick(net_device*, wext_request_info*, wext_value* wrqu, char* extra)
{
    return radio_set_name(radio.nick, &radio.nick_len, wrqu, extra);
}
int radio_get_nick(net_device*, wext_request_info*, wext_value* wrqu, char* extra)
{
    return radio_get_name_of(radio.nick, radio.nick_len, wrqu, extra);
}

int radio_set_encode(net_device*, wext_request_info*, wext_value*, char*) { return 0; }
int radio_get_encode(net_device*, wext_request_info*, wext_value* wrqu, char*)
{
    wrqu->data.length = 0;
    wrqu->data.flags = 0x8000;  // disabled
    return 0;
}

// One access point: its address, then its network name.
int radio_get_scan(net_device*, wext_request_info* info, wext_value* wrqu, char* extra)
{
    char* end = extra + (wrqu->data.length > 4096 ? wrqu->data.length : 4096);
    char* at = extra;
    wext_event iwe = {};
    iwe.cmd = WEXT_GET_AP;
    iwe.u.addr.family = 1;
    const u8 bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(iwe.u.addr.data, bssid, 6);
    at = iwe_stream_add_event(info, at, end, &iwe, 20);
    iwe = {};
    iwe.cmd = WEXT_GET_ESSID;
    iwe.u.data.length = 7;
    iwe.u.data.flags = 1;
    at = iwe_stream_add_point(info, at, end, &iwe, "testnet");
    wrqu->data.length = u16(at - extra);
    return 0;
}

wext_link_stats* radio_stats(net_device*)
{
    // Fresh figures on every call, as a driver reads them from its card.
    radio.stats.qual = {60, 200, 161, WEXT_QUAL_ALL_UPDATED | WEXT_QUAL_DBM};
    radio.stats.discard_retries = 3;
    radio.stats.missed_beacons = 7;
    return &radio.stats;
}

int radio_priv_event(net_device* dev, wext_request_info*, wext_value* wrqu, char*)
{
    int args[2];
    memcpy(args, wrqu, sizeof(args));
    wext_value u = {};
    if (args[1] < 0 || args[1] > int(sizeof(zeros)))
        return -EINVAL;
    u.data.length = u16(args[1]);
    // Scan results never ride in their event (a driver fault the core warns about).
    wireless_send_event(dev, unsigned(args[0]), &u, args[0] == WEXT_GET_SCAN ? nullptr : zeros);
    return 0;
}

int radio_priv_get4(net_device*, wext_request_info*, wext_value* wrqu, char*)
{
    int v[4] = {11, 22, 33, radio.commits};
    memcpy(wrqu, v, sizeof(v));
    return 0;
}

int radio_priv_frame(net_device* dev, wext_request_info*, wext_value* wrqu, char*)
{
    wext_quality q = {50, wrqu->raw[6], 0, WEXT_QUAL_ALL_UPDATED};
    wireless_spy_update(dev, wrqu->raw, &q);
    return 0;
}

int radio_priv_gettext(net_device*, wext_request_info*, wext_value* wrqu, char* extra)
{
    memcpy(extra, radio.text, radio.text_len);
    wrqu->data.length = radio.text_len;
    return 0;
}

int radio_priv_settext(net_device*, wext_request_info*, wext_value* wrqu, char* extra)
{
    radio.text_len = wrqu->data.length;
    memcpy(radio.text, extra, radio.text_len);
    return 0;
}

constexpr unsigned STANDARD_COUNT = WEXT_GET_ENCODE - WEXT_COMMIT + 1;

struct radio_handlers {
    wext_handler standard[STANDARD_COUNT];
    constexpr radio_handlers() : standard{}
    {
        standard[0] = radio_commit;
        standard[WEXT_GET_NAME - WEXT_COMMIT] = radio_get_name;
        standard[WEXT_SET_MODE - WEXT_COMMIT] = radio_set_mode;
        standard[WEXT_GET_MODE - WEXT_COMMIT] = radio_get_mode;
        standard[WEXT_SET_SPY - WEXT_COMMIT] = iw_handler_set_spy;
        standard[WEXT_GET_SPY - WEXT_COMMIT] = iw_handler_get_spy;
        standard[WEXT_SET_THRSPY - WEXT_COMMIT] = iw_handler_set_thrspy;
        standard[WEXT_GET_THRSPY - WEXT_COMMIT] = iw_handler_get_thrspy;
        standard[WEXT_GET_SCAN - WEXT_COMMIT] = radio_get_scan;
        standard[WEXT_SET_ESSID - WEXT_COMMIT] = radio_set_essid;
        standard[WEXT_GET_ESSID - WEXT_COMMIT] = radio_get_essid;
        standard[WEXT_SET_NICK - WEXT_COMMIT] = radio_set_nick;
        standard[WEXT_GET_NICK - WEXT_COMMIT] = radio_get_nick;
        standard[WEXT_SET_ENCODE - WEXT_COMMIT] = radio_set_encode;
        standard[WEXT_GET_ENCODE - WEXT_COMMIT] = radio_get_encode;
    }
};
constexpr radio_handlers handlers;

constexpr wext_handler private_handlers[] = {
    radio_priv_event, radio_priv_get4, radio_priv_frame, radio_priv_gettext, radio_priv_settext,
};

constexpr wext_private_arg private_args[] = {
    {0x8BE0, WEXT_PRIV_TYPE_INT | WEXT_PRIV_SIZE_FIXED | 2, 0, "event"},
    {0x8BE1, 0, WEXT_PRIV_TYPE_INT | WEXT_PRIV_SIZE_FIXED | 4, "get4"},
    {0x8BE2, WEXT_PRIV_TYPE_BYTE | WEXT_PRIV_SIZE_FIXED | 8, 0, "frame"},
    {0x8BE3, 0, WEXT_PRIV_TYPE_CHAR | 64, "gettext"},
    {0x8BE4, WEXT_PRIV_TYPE_CHAR | 32, 0, "settext"},
};

constexpr wext_handler_table radio_table = {
    .standard = handlers.standard,
    .num_standard = STANDARD_COUNT,
    .num_private = sizeof(private_handlers) / sizeof(private_handlers[0]),
    .num_private_args = sizeof(private_args) / sizeof(private_args[0]),
    .private_handlers = private_handlers,
    .private_args = private_args,
    .get_stats = radio_stats,
};

int radio_xmit(skbuff* skb, net_device*)
{
    kfree_skb(skb);
    return DEV_XMIT_SENT;
}

const netdev_driver_ops radio_ops = {
    .start_xmit = radio_xmit,
};

int wext_testdev_boot()
{
    if (!strstr(boot_command_line, "wext.testdev"))
        return 0;
    net_device* dev = alloc_netdev(0, "wltest%d", NAME_ASSIGN_ENUM, ether_setup);
    if (!dev)
        return -ENOMEM;
    const u8 mac[6] = {0x02, 0x77, 0x6c, 0, 0, 1};
    memcpy(dev->dev_addr, mac, 6);
    dev->ops = &radio_ops;
    radio.data.spy_data = &radio.spy;
    dev->wireless_ops = &radio_table;
    dev->wireless_state = &radio.data;
    int err = register_netdev(dev);
    if (err) {
        free_netdev(dev);
        printk(KERN_ERR "wext: no test radio (%d)\n", err);
        return 0;
    }
    printk(KERN_INFO "wext: test radio %s\n", dev->name);
    return 0;
}

}  // namespace

late_initcall(wext_testdev_boot);

}  // namespace varnu
