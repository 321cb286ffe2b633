// Filter and chain requests as user space sends them. Every input gets a fresh device "fztc0"
// whose root is the default fq_codel, holding one "testmark" filter (priority 1, handle 1) and
// an explicit chain 2; the first byte picks the sender's options (bits 0-1), the message type
// (bits 2-4: new, delete, get, dump of filters; new, delete, get, dump of chains) and flags
// (bits 5-7: create, exclusive, echo); the next 12 bytes are the header's handle, parent and
// info (a parent word of 0xffffffxx addresses the shared block xx instead of the device); the
// rest is the attribute stream, options nests included. Answers must be well framed and the
// device deleted after each input must leave nothing allocated.
#include "route_socket_fuzz.h"

#include "../kernel/net/cls_testmark.h"

#include <host_alloc.h>
#include <net/pkt_cls.h>
#include <net/pkt_sched.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/pkt_cls.h>
#include <uapi/varnu/pkt_sched.h>
#include <varnu/byteorder.h>
#include <varnu/etherdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/workqueue.h>

using namespace varnu;

namespace {

socket* route_sock;
net_device* dev;

void settle()
{
    for (int i = 0; i < 3; i++) {
        rcu_barrier();
        workqueue_host_run_pending();
    }
}

bool start()
{
    if (!route_fuzz::boot() || pktsched_init() || tc_filter_module_init() || testmark_register())
        return false;
    route_sock = route_fuzz::open_socket(4344);
    settle();
    return route_sock != nullptr;
}

struct builder {
    std::vector<u8> b;
    std::vector<size_t> nests;

    builder(u16 type, u16 flags, const tcmsg& t)
    {
        nlmsg_header h{};
        h.msg_type = type;
        h.msg_flags = u16(flags | varnu::NLM_F_REQUEST | varnu::NLM_F_ACK);
        h.msg_seq = 1;
        put(&h, sizeof(h));
        put(&t, sizeof(t));
    }
    void put(const void* p, size_t n)
    {
        const u8* c = static_cast<const u8*>(p);
        b.insert(b.end(), c, c + n);
        while (b.size() % 4)
            b.push_back(0);
    }
    void raw(const void* p, size_t n)
    {
        const u8* c = static_cast<const u8*>(p);
        b.insert(b.end(), c, c + n);
    }
    void attr(u16 type, const void* p, size_t n)
    {
        nla_header a{u16(4 + n), type};
        raw(&a, 4);
        put(p, n);
    }
    void word(u16 type, u32 v) { attr(type, &v, 4); }
    void open(u16 type)
    {
        nests.push_back(b.size());
        nla_header a{4, u16(type | NLA_F_NESTED)};
        raw(&a, 4);
    }
    void close()
    {
        size_t at = nests.back();
        nests.pop_back();
        u16 len = u16(b.size() - at);
        memcpy(&b[at], &len, 2);
    }
    std::vector<u8> done()
    {
        u32 len = u32(b.size());
        memcpy(&b[0], &len, 4);
        return b;
    }
};

void send(const std::vector<u8>& msg)
{
    nl_address to{AF_NETLINK, 0, 0, 0};
    msg_header m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kernel_vec v{const_cast<u8*>(msg.data()), msg.size()};
    (void)kernel_sendmsg(route_sock, &m, &v, 1, msg.size());
    route_fuzz::drain(route_sock);
}

bool make_device()
{
    dev = alloc_netdev(0, "fztc0", NAME_ASSIGN_USER, route_fuzz::drop_ether_setup);
    if (!dev)
        return false;
    dev->namespace_ = &init_net;
    const u8 mac[6] = {0x02, 0, 0, 0, 0x43, 1};
    memcpy(dev->dev_addr, mac, 6);
    rtnl_lock();
    int err = register_netdevice(dev);
    if (!err)
        err = dev_open(dev, nullptr);
    rtnl_unlock();
    if (err)
        return false;
    // The standing state every input starts from.
    tcmsg t{};
    t.tcm_ifindex = dev->ifindex;
    t.tcm_handle = 1;
    t.tcm_info = (1u << 16) | cpu_to_be16(0x0800);
    builder f(RTM_NEWTFILTER, varnu::NLM_F_CREATE, t);
    f.attr(TCA_KIND, "testmark", 9);
    f.open(TCA_OPTIONS);
    f.word(TCA_TESTMARK_MARK, 5);
    f.close();
    send(f.done());
    tcmsg c{};
    c.tcm_ifindex = dev->ifindex;
    builder ch(RTM_NEWCHAIN, varnu::NLM_F_CREATE, c);
    ch.word(TCA_CHAIN, 2);
    send(ch.done());
    return true;
}

void delete_device()
{
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();
    free_netdev(dev);
    dev = nullptr;
    settle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = start();
    if (!ready)
        abort();
    if (size < 13 || size > 4096)
        return 0;
    // The standing state is made once, before the first count, so that caches it fills stay.
    static const bool warmed = [] {
        if (!make_device())
            return false;
        delete_device();
        return true;
    }();
    if (!warmed)
        abort();
    const long live_before = host::alloc_live;
    if (!make_device())
        abort();

    route_fuzz::option(route_sock, NLO_EXTENDED_ACKS, data[0] & 1);
    route_fuzz::option(route_sock, NLO_STRICT_GETS, (data[0] >> 1) & 1);
    static const u16 types[8] = {RTM_NEWTFILTER, RTM_DELTFILTER, RTM_GETTFILTER, RTM_GETTFILTER,
                                 RTM_NEWCHAIN,   RTM_DELCHAIN,   RTM_GETCHAIN,   RTM_GETCHAIN};
    const unsigned pick = (data[0] >> 2) & 7;
    u16 flags = 0;
    if (data[0] & 0x20)
        flags |= varnu::NLM_F_CREATE;
    if (data[0] & 0x40)
        flags |= varnu::NLM_F_EXCL;
    if (data[0] & 0x80)
        flags |= varnu::NLM_F_ECHO;
    if (pick == 3 || pick == 7)
        flags = varnu::NLM_F_DUMP;
    tcmsg t{};
    memcpy(&t.tcm_handle, data + 1, 4);
    memcpy(&t.tcm_parent, data + 5, 4);
    memcpy(&t.tcm_info, data + 9, 4);
    t.tcm_ifindex = dev->ifindex;
    if ((t.tcm_parent & 0xffffff00u) == 0xffffff00u) {
        t.tcm_ifindex = int(TC_IFINDEX_BLOCK);
        t.tcm_parent &= 0xff;
    }
    builder m(types[pick], flags, t);
    m.raw(data + 13, size - 13);
    send(m.done());

    delete_device();
    if (host::alloc_live != live_before)
        abort();  // a request leaked
    return 0;
}
