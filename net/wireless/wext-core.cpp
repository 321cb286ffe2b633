// The wireless-extensions core: the ioctl dispatch of codes 0x8B00 to 0x8BFF, the standard
// commands' payload moves under their descriptors, wireless events as RTM_NEWLINK messages and
// the stream helpers drivers build scan results with.
//
// Locking: ioctls run under RTNL from the device lookup to the last handler call. Events are
// built in any context (atomic allocation) onto the namespace's queue, whose own lock guards
// it; the flush runs from the work item or the device notifier, under net_rwsem for reading,
// so that an event never overtakes a link message of the same device.
#include "wext_internal.h"

#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/if_link.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/netdevice.h>
#include <varnu/notifier.h>
#include <varnu/rwsem.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {

constexpr wext_cmd_descr none_descr = {WEXT_HEADER_NONE, 0, 0, 0, 0};
constexpr wext_cmd_descr value(u8 type, u32 flags = 0) { return {type, 0, 0, 0, flags}; }
constexpr wext_cmd_descr point(u16 size, u16 min, u16 max, u32 flags = 0)
{
    return {WEXT_HEADER_POINT, size, min, max, flags};
}

constexpr unsigned STANDARD_COUNT = WEXT_LAST_STANDARD - WEXT_COMMIT + 1;
constexpr unsigned EVENT_COUNT = WEXT_EV_LAST - WEXT_EV_TX_DROP + 1;

struct standard_entry {
    unsigned cmd;
    wext_cmd_descr d;
};

// The standard commands; codes not listed have no payload and no bounds.
constexpr standard_entry standard_list[] = {
    {WEXT_GET_NAME, value(WEXT_HEADER_CHAR, WEXT_DESCR_DUMP)},
    {WEXT_SET_NWID, value(WEXT_HEADER_PARAM, WEXT_DESCR_EVENT)},
    {WEXT_GET_NWID, value(WEXT_HEADER_PARAM, WEXT_DESCR_DUMP)},
    {WEXT_SET_FREQ, value(WEXT_HEADER_FREQ, WEXT_DESCR_EVENT)},
    {WEXT_GET_FREQ, value(WEXT_HEADER_FREQ, WEXT_DESCR_DUMP)},
    {WEXT_SET_MODE, value(WEXT_HEADER_UINT, WEXT_DESCR_EVENT)},
    {WEXT_GET_MODE, value(WEXT_HEADER_UINT, WEXT_DESCR_DUMP)},
    {WEXT_SET_SENS, value(WEXT_HEADER_PARAM)},
    {WEXT_GET_SENS, value(WEXT_HEADER_PARAM)},
    {WEXT_GET_RANGE, point(1, 0, 568, WEXT_DESCR_DUMP)},
    {WEXT_GET_PRIVATE_DESCR, point(sizeof(wext_private_arg), 0, 16, WEXT_DESCR_NOMAX)},
    {WEXT_GET_STATS, point(1, 0, sizeof(wext_link_stats), WEXT_DESCR_DUMP)},
    {WEXT_SET_SPY, point(sizeof(netif_hwaddr), 0, WEXT_MAX_SPY)},
    {WEXT_GET_SPY, point(sizeof(netif_hwaddr) + sizeof(wext_quality), 0, WEXT_MAX_SPY)},
    {WEXT_SET_THRSPY, point(sizeof(wext_spy_threshold), 1, 1)},
    {WEXT_GET_THRSPY, point(sizeof(wext_spy_threshold), 1, 1)},
    {WEXT_SET_AP, value(WEXT_HEADER_ADDR)},
    {WEXT_GET_AP, value(WEXT_HEADER_ADDR, WEXT_DESCR_DUMP)},
    {WEXT_MLME, point(1, 20, 20)},
    {WEXT_GET_AP_LIST, point(sizeof(netif_hwaddr) + sizeof(wext_quality), 0, 64, WEXT_DESCR_NOMAX)},
    {WEXT_SET_SCAN, point(1, 0, 316)},
    {WEXT_GET_SCAN, point(1, 0, 4096, WEXT_DESCR_NOMAX)},
    {WEXT_SET_ESSID, point(1, 0, 32, WEXT_DESCR_EVENT)},
    {WEXT_GET_ESSID, point(1, 0, 32, WEXT_DESCR_DUMP)},
    {WEXT_SET_NICK, point(1, 0, 32)},
    {WEXT_GET_NICK, point(1, 0, 32)},
    {WEXT_SET_RATE, value(WEXT_HEADER_PARAM)},
    {WEXT_GET_RATE, value(WEXT_HEADER_PARAM)},
    {WEXT_SET_RTS, value(WEXT_HEADER_PARAM)},
    {WEXT_GET_RTS, value(WEXT_HEADER_PARAM)},
    {WEXT_SET_FRAG, value(WEXT_HEADER_PARAM)},
    {WEXT_GET_FRAG, value(WEXT_HEADER_PARAM)},
    {WEXT_SET_TXPOW, value(WEXT_HEADER_PARAM)},
    {WEXT_GET_TXPOW, value(WEXT_HEADER_PARAM)},
    {WEXT_SET_RETRY, value(WEXT_HEADER_PARAM)},
    {WEXT_GET_RETRY, value(WEXT_HEADER_PARAM)},
    {WEXT_SET_ENCODE, point(1, 0, 64, WEXT_DESCR_EVENT | WEXT_DESCR_RESTRICT)},
    {WEXT_GET_ENCODE, point(1, 0, 64, WEXT_DESCR_DUMP | WEXT_DESCR_RESTRICT)},
    {WEXT_SET_POWER, value(WEXT_HEADER_PARAM)},
    {WEXT_GET_POWER, value(WEXT_HEADER_PARAM)},
    {WEXT_SET_GENIE, point(1, 0, 1024)},
    {WEXT_GET_GENIE, point(1, 0, 1024)},
    {WEXT_SET_AUTH, value(WEXT_HEADER_PARAM)},
    {WEXT_GET_AUTH, value(WEXT_HEADER_PARAM)},
    {WEXT_SET_ENCODE_EXT, point(1, 40, 104)},
    {WEXT_GET_ENCODE_EXT, point(1, 40, 104)},
    {WEXT_KEY_CACHE, point(1, 36, 36)},
};

struct descr_tables {
    wext_cmd_descr standard[STANDARD_COUNT];
    wext_cmd_descr event[EVENT_COUNT];
};

constexpr descr_tables make_tables()
{
    descr_tables t{};
    for (auto& d : t.standard)
        d = none_descr;
    for (const standard_entry& e : standard_list)
        t.standard[e.cmd - WEXT_COMMIT] = e.d;
    t.event[WEXT_EV_TX_DROP - WEXT_EV_TX_DROP] = value(WEXT_HEADER_ADDR);
    t.event[WEXT_EV_QUALITY - WEXT_EV_TX_DROP] = value(WEXT_HEADER_QUAL);
    t.event[WEXT_EV_CUSTOM - WEXT_EV_TX_DROP] = point(1, 0, 256);
    t.event[WEXT_EV_REGISTERED - WEXT_EV_TX_DROP] = value(WEXT_HEADER_ADDR);
    t.event[WEXT_EV_EXPIRED - WEXT_EV_TX_DROP] = value(WEXT_HEADER_ADDR);
    t.event[WEXT_EV_GENIE - WEXT_EV_TX_DROP] = point(1, 0, 1024);
    t.event[WEXT_EV_MIC_FAILURE - WEXT_EV_TX_DROP] = point(1, 0, 28);
    t.event[WEXT_EV_ASSOC_REQ_IE - WEXT_EV_TX_DROP] = point(1, 0, 1024);
    t.event[WEXT_EV_ASSOC_RESP_IE - WEXT_EV_TX_DROP] = point(1, 0, 1024);
    t.event[WEXT_EV_PMKID_CANDIDATE - WEXT_EV_TX_DROP] = point(1, 0, 24);
    return t;
}

constexpr descr_tables tables = make_tables();

static_assert(tables.standard[WEXT_GET_RANGE - WEXT_COMMIT].max_tokens == 568);
static_assert(tables.standard[0x8B0A - WEXT_COMMIT].header_type == WEXT_HEADER_NONE);
static_assert(tables.standard[WEXT_GET_SCAN - WEXT_COMMIT].flags == WEXT_DESCR_NOMAX);

// Event lengths by header type, the 4-byte header included.
constexpr int event_len_of_type[] = {4, 0, 4 + NETIF_NAME_SIZE, 0, 8, 12, 4 + 16, 0, WEXT_EVENT_POINT_LEN, 12, 8};

constexpr unsigned EVENT_MSG_SIZE = 3840;

// Each namespace's finished event messages.
struct wext_net_state {
    skb_list events;
};
unsigned wext_net_id;

wext_net_state* state_of(net_namespace* n)
{
    return wext_net_id ? static_cast<wext_net_state*>(net_generic_data(n, wext_net_id)) : nullptr;
}

void wext_event_work_fn(work_item* work)
{
    (void)work;
    wireless_nlevent_flush();
}
work_item wext_nlevent_work = WORK_INITIALIZER(wext_nlevent_work, wext_event_work_fn);

// The bytes of the union an event carries: for a pointer, from its length on.
const u8* event_union_bytes(const wext_value* wrqu, unsigned type)
{
    if (type == WEXT_HEADER_POINT)
        return reinterpret_cast<const u8*>(&wrqu->data.length);
    return reinterpret_cast<const u8*>(wrqu);
}

// The network and nick names count one compatibility character of older user programs
// when the user gave max + 1, or, on a set, a string ending in a 0 byte.
int essid_compat_char(unsigned cmd, const wext_cmd_descr* d, const wext_point* p, int* compat)
{
    *compat = 0;
    if (cmd < WEXT_SET_ESSID || cmd > WEXT_GET_NICK)
        return 0;
    if (p->length == d->max_tokens + 1) {
        *compat = 1;
    } else if (wext_is_set(cmd) && p->length) {
        char essid[32];
        unsigned len = unsigned(p->length) * d->token_size;
        if (len > sizeof(essid))
            return -EFAULT;
        if (user_copy_in(essid, p->pointer, len))
            return -EFAULT;
        if (essid[len - 1] == 0)
            *compat = 1;
    }
    return 0;
}

// The pointer half of the standard call: the user buffer moved in and out of `extra` around
// the handler.
int call_standard_point(net_device* dev, wext_request* req, unsigned cmd, wext_request_info* info,
                        wext_handler handler, const wext_cmd_descr* d)
{
    wext_point* p = &req->u.data;
    size_t extra_size = size_t(d->max_tokens) * d->token_size;
    int compat;
    int err = essid_compat_char(cmd, d, p, &compat);
    if (err)
        return err;
    // The user's buffer holds the compatibility character too.
    unsigned user_length = p->length;
    p->length = u16(p->length - compat);
    if (wext_is_set(cmd)) {
        if (!p->pointer && p->length)
            return -EFAULT;
        if (p->length > d->max_tokens)
            return -E2BIG;
        if (p->length < d->min_tokens)
            return -EINVAL;
    } else {
        if (!p->pointer)
            return -EFAULT;
        if ((d->flags & WEXT_DESCR_NOMAX) && p->length > d->max_tokens)
            extra_size = size_t(p->length) * d->token_size;
    }
    // Room for the compatibility character given back after the handler, so that a full
    // name and that character are copied out of the buffer, never past it.
    extra_size += size_t(compat) * d->token_size;
    // The size may come from user space: a refusal is -ENOMEM, not a warning.
    char* extra = static_cast<char*>(kzalloc(extra_size ? extra_size : 1, GFP_KERNEL | __GFP_NOWARN));
    if (!extra)
        return -ENOMEM;
    if (wext_is_set(cmd) && p->length) {
        size_t len = size_t(p->length) * d->token_size;
        if (user_copy_in(extra, p->pointer, len)) {
            kfree(extra);
            return -EFAULT;
        }
        // An extended key record must hold the key its length field announces.
        if (cmd == WEXT_SET_ENCODE_EXT) {
            u16 key_len;
            memcpy(&key_len, extra + 38, sizeof(key_len));
            if (len < 40u + key_len) {
                kfree(extra);
                return -EFAULT;
            }
        }
    } else if (!wext_is_set(cmd) && !(d->flags & WEXT_DESCR_NOMAX)) {
        p->length = d->max_tokens;
    }
    err = handler(dev, info, &req->u, extra);
    p->length = u16(p->length + compat);
    if (!err && !wext_is_set(cmd)) {
        size_t len = size_t(p->length) * d->token_size;
        // A driver that claims more than its buffer holds copies nothing out of it.
        if (p->length > user_length || len > extra_size)
            err = -E2BIG;
        else if (user_copy_out(p->pointer, extra, len))
            err = -EFAULT;
    }
    if ((d->flags & WEXT_DESCR_EVENT) && (err == 0 || err == -EINPROGRESS)) {
        // The event carries what the driver took: a full name set with its compatibility
        // character would otherwise be one over the maximum, refused and lost.
        wext_value sent = req->u;
        sent.data.length = u16(sent.data.length - compat);
        wireless_send_event(dev, cmd, &sent, (d->flags & WEXT_DESCR_RESTRICT) ? nullptr : extra);
    }
    kfree(extra);
    return err;
}

int wext_call_standard(net_device* dev, wext_request* req, unsigned cmd, wext_request_info* info,
                       wext_handler handler)
{
    if (cmd > WEXT_LAST_STANDARD)
        return -EOPNOTSUPP;
    const wext_cmd_descr* d = &tables.standard[cmd - WEXT_COMMIT];
    int err;
    if (d->header_type != WEXT_HEADER_POINT) {
        err = handler(dev, info, &req->u, nullptr);
        if ((d->flags & WEXT_DESCR_EVENT) && (err == 0 || err == -EINPROGRESS))
            wireless_send_event(dev, cmd, &req->u, nullptr);
    } else {
        err = call_standard_point(dev, req, cmd, info, handler, d);
    }
    return wext_commit_result(dev, info, err);
}

// The driver's handler for a code, or null.
wext_handler handler_of(const net_device* dev, unsigned cmd)
{
    const wext_handler_table* t = dev->wireless_ops;
    if (!t)
        return nullptr;
    unsigned index = cmd - WEXT_COMMIT;
    if (index < t->num_standard && t->standard)
        return t->standard[index];
    if (cmd >= WEXT_FIRST_PRIVATE && cmd - WEXT_FIRST_PRIVATE < t->num_private && t->private_handlers)
        return t->private_handlers[cmd - WEXT_FIRST_PRIVATE];
    return nullptr;
}

int wext_netns_init(net_namespace* n)
{
    skb_list_init(&state_of(n)->events);
    return 0;
}

void wext_netns_exit(net_namespace* n)
{
    skb_queue_purge(&state_of(n)->events);
}

pernet_ops wext_pernet_ops = {
    .init = wext_netns_init,
    .exit = wext_netns_exit,
    .id = &wext_net_id,
    .size = sizeof(wext_net_state),
};

notifier_block wext_netdev_notifier = {.notifier_call = wext_dev_event};

}  // namespace

const wext_cmd_descr* wext_descr_of(unsigned cmd)
{
    if (cmd >= WEXT_COMMIT && cmd <= WEXT_LAST_STANDARD)
        return &tables.standard[cmd - WEXT_COMMIT];
    if (cmd >= WEXT_EV_TX_DROP && cmd <= WEXT_EV_LAST)
        return &tables.event[cmd - WEXT_EV_TX_DROP];
    return nullptr;
}

int wext_event_payload_len(unsigned header_type)
{
    return header_type < ARRAY_SIZE(event_len_of_type) ? event_len_of_type[header_type] : 0;
}

int wext_commit_result(net_device* dev, wext_request_info* info, int ret)
{
    if (ret != -EINPROGRESS)
        return ret;
    const wext_handler_table* t = dev->wireless_ops;
    if (netdev_started(dev) && t && t->num_standard && t->standard && t->standard[0])
        return t->standard[0](dev, info, nullptr, nullptr);
    return 0;
}

int wext_ioctl_entry(net_namespace* n, unsigned cmd, void __user* arg)
{
    wext_request req;
    if (user_copy_in(&req, arg, sizeof(req)))
        return -EFAULT;
    req.name[NETIF_NAME_SIZE - 1] = 0;
    wext_request_info info = {u16(cmd), 0};
    if ((wext_is_set(cmd) || cmd == WEXT_GET_ENCODE || cmd == WEXT_GET_ENCODE_EXT) && !capable(CAP_NET_ADMIN))
        return -EPERM;
    dev_load(n, req.name);
    rtnl_lock();
    net_device* dev = __dev_get_by_name(n, req.name);
    int err;
    if (!dev) {
        err = -ENODEV;
    } else if (cmd == WEXT_GET_STATS) {
        err = wext_call_standard(dev, &req, cmd, &info, wext_get_stats_handler);
    } else if (cmd == WEXT_GET_PRIVATE_DESCR && dev->wireless_ops) {
        err = wext_call_standard(dev, &req, cmd, &info, wext_get_private_descr);
    } else if (wext_handler handler = handler_of(dev, cmd)) {
        if (cmd < WEXT_FIRST_PRIVATE)
            err = wext_call_standard(dev, &req, cmd, &info, handler);
        else
            err = wext_call_private(dev, &req, cmd, &info, handler);
    } else {
        err = -EOPNOTSUPP;
    }
    rtnl_unlock();
    if (err >= 0 && !wext_is_set(cmd) && user_copy_out(arg, &req, sizeof(req)))
        return -EFAULT;
    return err;
}

void wireless_send_event(net_device* dev, unsigned cmd, const wext_value* wrqu, const char* extra)
{
    // Scan results are read with WEXT_GET_SCAN; their event only says that they are ready.
    if (WARN_ON(cmd == WEXT_GET_SCAN && extra))
        extra = nullptr;
    const wext_cmd_descr* d = wext_descr_of(cmd);
    if (!d) {
        netdev_err(dev, "(WE) : Invalid/Unknown Wireless Event (0x%04X)\n", cmd);
        return;
    }
    int extra_len = 0;
    if (d->header_type == WEXT_HEADER_POINT) {
        if (wrqu->data.length > d->max_tokens) {
            netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too big (%d)\n", cmd, wrqu->data.length);
            return;
        }
        if (wrqu->data.length < d->min_tokens) {
            netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too small (%d)\n", cmd, wrqu->data.length);
            return;
        }
        if (extra)
            extra_len = wrqu->data.length * d->token_size;
    }
    int payload_len = wext_event_payload_len(d->header_type);
    int event_len = payload_len + extra_len;
    const u8* from = event_union_bytes(wrqu, d->header_type);

    net_namespace* n = netdev_namespace(dev);
    wext_net_state* st = state_of(n);
    if (!st)
        return;
    skbuff* skb = alloc_skb(EVENT_MSG_SIZE, GFP_ATOMIC);
    if (!skb)
        return;
    nlmsg_header* nlh = nlmsg_append(skb, 0, 0, RTM_NEWLINK, sizeof(rtnl_link_header), 0);
    if (WARN_ON(!nlh)) {
        kfree_skb(skb);
        return;
    }
    rtnl_link_header_set(static_cast<rtnl_link_header*>(nlmsg_payload(nlh)), dev, 0);
    nla_header* nla = nullptr;
    if (nla_put_text(skb, LINK_ATTR_NAME, dev->name) ||
        !(nla = nla_reserve(skb, WEXT_LINK_ATTR_EVENT, event_len))) {
        nlmsg_drop(skb, nlh);
        kfree_skb(skb);
        return;
    }
    u8* ev = static_cast<u8*>(nla_payload(nla));
    memset(ev, 0, size_t(payload_len));
    u16 len16 = u16(event_len), cmd16 = u16(cmd);
    memcpy(ev, &len16, 2);
    memcpy(ev + 2, &cmd16, 2);
    memcpy(ev + WEXT_EVENT_HEADER_LEN, from, size_t(payload_len - WEXT_EVENT_HEADER_LEN));
    if (extra_len)
        memcpy(ev + payload_len, extra, size_t(extra_len));
    nlmsg_finish(skb, nlh);
    skb_queue_tail(&st->events, skb);
    schedule_work(&wext_nlevent_work);
}

void wireless_nlevent_flush()
{
    if (!wext_net_id)
        return;
    down_read(&net_rwsem);
    for_each_net(n) {
        wext_net_state* st = state_of(n);
        while (skbuff* skb = skb_dequeue(&st->events))
            rtnl_notify(skb, n, 0, RTGROUP_LINK, nullptr, GFP_KERNEL);
    }
    up_read(&net_rwsem);
}

int wext_dev_event(notifier_block* nb, unsigned long event, void* ptr)
{
    (void)nb;
    (void)event;
    (void)ptr;
    // Queued events go out before whatever link message this device event brings.
    wireless_nlevent_flush();
    return NOTIFY_OK;
}

int wext_subsys_init()
{
    int err = register_pernet_subsys(&wext_pernet_ops);
    if (err)
        return err;
    err = register_netdevice_notifier(&wext_netdev_notifier);
    if (err)
        unregister_pernet_subsys(&wext_pernet_ops);
    return err;
}

char* iwe_stream_add_event(wext_request_info* info, char* stream, char* ends, wext_event* iwe, int event_len)
{
    (void)info;
    if (event_len >= WEXT_EVENT_HEADER_LEN && stream + event_len < ends) {
        iwe->len = u16(event_len);
        memcpy(stream, iwe, WEXT_EVENT_HEADER_LEN);
        memcpy(stream + WEXT_EVENT_HEADER_LEN, &iwe->u, size_t(event_len - WEXT_EVENT_HEADER_LEN));
        stream += event_len;
    }
    return stream;
}

char* iwe_stream_add_point(wext_request_info* info, char* stream, char* ends, wext_event* iwe, const char* extra)
{
    (void)info;
    int event_len = WEXT_EVENT_POINT_LEN + iwe->u.data.length;
    if (stream + event_len < ends) {
        iwe->len = u16(event_len);
        memcpy(stream, iwe, WEXT_EVENT_HEADER_LEN);
        memcpy(stream + WEXT_EVENT_HEADER_LEN, &iwe->u.data.length, WEXT_EVENT_POINT_LEN - WEXT_EVENT_HEADER_LEN);
        if (iwe->u.data.length && extra)
            memcpy(stream + WEXT_EVENT_POINT_LEN, extra, iwe->u.data.length);
        stream += event_len;
    }
    return stream;
}

char* iwe_stream_add_value(wext_request_info* info, char* event, char* value, char* ends, wext_event* iwe,
                           int event_len)
{
    (void)info;
    event_len -= WEXT_EVENT_HEADER_LEN;
    if (event_len >= 0 && value + event_len < ends) {
        memcpy(value, &iwe->u, size_t(event_len));
        value += event_len;
        iwe->len = u16(value - event);
        memcpy(event, iwe, WEXT_EVENT_HEADER_LEN);
    }
    return value;
}

}  // namespace varnu
