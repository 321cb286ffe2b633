// Wireless spy: the handlers a driver installs for 0x8B10 to 0x8B13 and the update its receive
// path calls for every frame. The update runs without a lock against the set-list handler:
// the count drops to 0 before the addresses change and is published only after them, so that
// the receive path never reads an address the count covers before it is written.
#include "wext_internal.h"

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/netdevice.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr unsigned short SPY_ADDR_FAMILY = 1;  // Ethernet hardware type

wext_spy_state* spy_of(const net_device* dev)
{
    return dev->wireless_state ? dev->wireless_state->spy_data : nullptr;
}

void wext_spy_threshold_event(net_device* dev, const u8* address, const wext_quality* wstats,
                         const wext_spy_state* spy)
{
    wext_spy_threshold thr = {};
    thr.addr.family = SPY_ADDR_FAMILY;
    memcpy(thr.addr.data, address, 6);
    thr.qual = *wstats;
    thr.low = spy->spy_thr_low;
    thr.high = spy->spy_thr_high;
    wext_value wrqu = {};
    wrqu.data.length = 1;
    wrqu.data.flags = 0;
    wireless_send_event(dev, WEXT_GET_THRSPY, &wrqu, reinterpret_cast<const char*>(&thr));
}

}  // namespace

int iw_handler_set_spy(net_device* dev, wext_request_info* info, wext_value* wrqu, char* extra)
{
    (void)info;
    wext_spy_state* spy = spy_of(dev);
    if (!spy)
        return -EOPNOTSUPP;
    unsigned count = wrqu->data.length;
    if (count > WEXT_MAX_SPY)
        return -E2BIG;
    WRITE_ONCE(spy->spy_number, 0);
    smp_wmb();
    if (count) {
        const auto* addrs = reinterpret_cast<const netif_hwaddr*>(extra);
        for (unsigned i = 0; i < count; i++)
            memcpy(spy->spy_address[i], addrs[i].data, 6);
        memset(spy->spy_stat, 0, sizeof(spy->spy_stat));
    }
    smp_wmb();
    WRITE_ONCE(spy->spy_number, int(count));
    return 0;
}

int iw_handler_get_spy(net_device* dev, wext_request_info* info, wext_value* wrqu, char* extra)
{
    (void)info;
    wext_spy_state* spy = spy_of(dev);
    if (!spy)
        return -EOPNOTSUPP;
    unsigned count = unsigned(spy->spy_number);
    if (count > WEXT_MAX_SPY)
        count = WEXT_MAX_SPY;
    wrqu->data.length = u16(count);
    auto* addrs = reinterpret_cast<netif_hwaddr*>(extra);
    for (unsigned i = 0; i < count; i++) {
        memset(&addrs[i], 0, sizeof(addrs[i]));
        addrs[i].family = SPY_ADDR_FAMILY;
        memcpy(addrs[i].data, spy->spy_address[i], 6);
    }
    if (count)
        memcpy(extra + sizeof(netif_hwaddr) * count, spy->spy_stat, sizeof(wext_quality) * count);
    for (unsigned i = 0; i < count; i++)
        spy->spy_stat[i].updated &= u8(~WEXT_QUAL_ALL_UPDATED);
    return 0;
}

int iw_handler_set_thrspy(net_device* dev, wext_request_info* info, wext_value* wrqu, char* extra)
{
    (void)info;
    (void)wrqu;
    wext_spy_state* spy = spy_of(dev);
    if (!spy)
        return -EOPNOTSUPP;
    const auto* thr = reinterpret_cast<const wext_spy_threshold*>(extra);
    spy->spy_thr_low = thr->low;
    spy->spy_thr_high = thr->high;
    memset(spy->spy_thr_under, 0, sizeof(spy->spy_thr_under));
    return 0;
}

int iw_handler_get_thrspy(net_device* dev, wext_request_info* info, wext_value* wrqu, char* extra)
{
    (void)info;
    wext_spy_state* spy = spy_of(dev);
    if (!spy)
        return -EOPNOTSUPP;
    auto* thr = reinterpret_cast<wext_spy_threshold*>(extra);
    thr->low = spy->spy_thr_low;
    thr->high = spy->spy_thr_high;
    wrqu->data.length = 1;
    return 0;
}

void wireless_spy_update(net_device* dev, const u8* address, const wext_quality* wstats)
{
    wext_spy_state* spy = spy_of(dev);
    if (!spy)
        return;
    int count = READ_ONCE(spy->spy_number);
    smp_rmb();
    if (count > int(WEXT_MAX_SPY))
        count = WEXT_MAX_SPY;
    int match = -1;
    for (int i = 0; i < count; i++)
        if (ether_addr_equal(address, spy->spy_address[i])) {
            spy->spy_stat[i] = *wstats;
            match = i;
        }
    if (match < 0)
        return;
    // Hysteresis: an event when the level leaves the band between the thresholds, once per
    // crossing.
    if (spy->spy_thr_under[match]) {
        if (wstats->level > spy->spy_thr_high.level) {
            spy->spy_thr_under[match] = 0;
            wext_spy_threshold_event(dev, address, wstats, spy);
        }
    } else if (wstats->level < spy->spy_thr_low.level) {
        spy->spy_thr_under[match] = 1;
        wext_spy_threshold_event(dev, address, wstats, spy);
    }
}

}  // namespace varnu
