// Whole requests of the generic-netlink family "switch" as a user socket sends them: every
// message of the input is given the family's type and sent on a generic-netlink socket to two
// test switches registered afresh for each input. The first has four ports and three VLANs,
// driver attributes of every type at every level (integers, strings, port lists, links, one
// without a value), some of which refuse what they are given, one disabled and one with
// neither get nor set, and every default; the second has no ports and no driver functions.
// The first byte picks the sender's options (extended acks, strict gets, receive size) and
// whether the sender is root or has no capabilities. Every answer must be framed inside what
// was received, and nothing may stay allocated after the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <host_alloc.h>
#include <host_hooks.h>
#include <host_pages.h>
#include <host_skb.h>

#include "../host/fs_context/file_caches.h"
#include "../../fs/proc/internal.h"

#include <net/af_netlink.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <uapi/varnu/kestrune.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/kestrune.h>
#include <varnu/net.h>
#include <varnu/percpu.h>
#include <varnu/proc_fs.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>

using namespace varnu;

namespace {

constexpr u32 PORTS = 4, VLANS = 3;

// The test switch's state, reset for each input.
struct state {
    u32 word;
    char label[16];
    int pvid[PORTS];
    switch_port_entry members[VLANS][PORTS];
    u32 member_count[VLANS];
    switch_link links[PORTS];
    u32 vlan_word[VLANS];
} st;

// A string value must end inside what the framework hands over: strlen reads to its end.
int set_label(switch_dev*, const switch_attr*, switch_value* v)
{
    size_t n = varnu::strlen(v->value.s);
    if (n >= sizeof(st.label))
        return -EINVAL;
    memcpy(st.label, v->value.s, n + 1);
    return 0;
}
int get_label(switch_dev*, const switch_attr*, switch_value* v)
{
    v->value.s = st.label;
    return 0;
}
int set_word(switch_dev*, const switch_attr* a, switch_value* v)
{
    if (a->max && v->value.i > a->max)
        return -EINVAL;
    st.word = v->value.i;
    return 0;
}
int get_word(switch_dev*, const switch_attr*, switch_value* v)
{
    v->value.i = st.word;
    return 0;
}
int refuse(switch_dev*, const switch_attr*, switch_value*) { return -EBUSY; }
int get_port_word(switch_dev*, const switch_attr*, switch_value* v)
{
    if (v->port_vlan >= PORTS)
        abort();  // a port the switch does not have
    v->value.i = 100 + v->port_vlan;
    return 0;
}
int set_port_ports(switch_dev*, const switch_attr*, switch_value* v)
{
    for (u32 i = 0; i < v->len; i++)
        if (v->value.ports[i].port >= 64)
            return -EINVAL;
    return 0;
}
int get_port_ports(switch_dev*, const switch_attr*, switch_value* v)
{
    for (u32 i = 0; i < PORTS; i++)
        v->value.ports[v->len++] = {i, (i & 1) ? SWITCH_PORT_TAGGED : 0};
    return 0;
}
int set_vlan_word(switch_dev*, const switch_attr*, switch_value* v)
{
    if (v->port_vlan >= VLANS)
        abort();
    st.vlan_word[v->port_vlan] = v->value.i;
    return 0;
}
int get_vlan_word(switch_dev*, const switch_attr*, switch_value* v)
{
    if (v->port_vlan >= VLANS)
        abort();
    v->value.i = st.vlan_word[v->port_vlan];
    return 0;
}
int set_vlan_link(switch_dev*, const switch_attr*, switch_value* v) { return v->value.link->speed < 0 ? -EINVAL : 0; }
int get_vlan_link(switch_dev*, const switch_attr*, switch_value* v)
{
    v->value.link->link = 1;
    v->value.link->speed = 1000;
    v->value.link->eee = SWITCH_EEE_100BASET_FULL | SWITCH_EEE_1000BASET_FULL;
    return 0;
}

const switch_attr global_attrs[] = {
    {0, KSW_TYPE_INT, "word", "A word up to 9000", set_word, get_word, 0, 0, 9000},
    {1, KSW_TYPE_INT, "hidden", nullptr, set_word, get_word, 0, 0, 0},
    {0, KSW_TYPE_STRING, "label", "A short name", set_label, get_label, 0, 0, 0},
    {0, KSW_TYPE_INT, "blind", nullptr, nullptr, nullptr, 0, 0, 0},
    {0, KSW_TYPE_NOVAL, "busy", "Always refuses", refuse, nullptr, 0, 0, 0},
    {0, 77, "odd", "A type of no kind", set_word, get_word, 0, 0, 0},
};
const switch_attr port_attrs[] = {
    {0, KSW_TYPE_INT, "counter", "Frames seen", refuse, get_port_word, 0, 0, 0},
    {0, KSW_TYPE_PORTS, "peers", nullptr, set_port_ports, get_port_ports, 0, 0, 0},
};
const switch_attr vlan_attrs[] = {
    {0, KSW_TYPE_INT, "fid", nullptr, set_vlan_word, get_vlan_word, 0, 0, 0},
    {0, KSW_TYPE_LINK, "uplink", nullptr, set_vlan_link, get_vlan_link, 0, 0, 0},
    {0, KSW_TYPE_STRING, "note", nullptr, refuse, refuse, 0, 0, 0},
};

int vlan_ports_get(switch_dev*, switch_value* v)
{
    for (u32 i = 0; i < st.member_count[v->port_vlan]; i++)
        v->value.ports[v->len++] = st.members[v->port_vlan][i];
    return 0;
}
int vlan_ports_set(switch_dev*, switch_value* v)
{
    if (v->port_vlan >= VLANS || v->len > PORTS)
        abort();
    memcpy(st.members[v->port_vlan], v->value.ports, v->len * sizeof(switch_port_entry));
    st.member_count[v->port_vlan] = v->len;
    return 0;
}
int pvid_get(switch_dev*, int port, int* vlan)
{
    if (u32(port) >= PORTS)
        abort();
    *vlan = st.pvid[port];
    return 0;
}
int pvid_set(switch_dev*, int port, int vlan)
{
    if (u32(port) >= PORTS)
        abort();
    if (vlan < 0 || u32(vlan) >= VLANS)
        return -EINVAL;
    st.pvid[port] = vlan;
    return 0;
}
int apply(switch_dev*) { return 0; }
int reset(switch_dev*) { return -EIO; }
int link_get(switch_dev*, int port, switch_link* l)
{
    if (u32(port) >= PORTS)
        abort();
    *l = st.links[port];
    return 0;
}
u16 phy_control;
int phy_write(switch_dev*, int addr, u8, u16 value)
{
    if (u32(addr) >= PORTS)
        abort();
    phy_control = value;
    return 0;
}
int link_set(switch_dev* dev, int port, switch_link* l)
{
    if (u32(port) >= PORTS)
        abort();
    return switch_generic_set_link(dev, port, l);
}

constexpr switch_dev_ops full_ops = {
    .global_attr_count = ARRAY_SIZE(global_attrs),
    .global_attrs = global_attrs,
    .port_attr_count = ARRAY_SIZE(port_attrs),
    .port_attrs = port_attrs,
    .vlan_attr_count = ARRAY_SIZE(vlan_attrs),
    .vlan_attrs = vlan_attrs,
    .vlan_ports_get = vlan_ports_get,
    .vlan_ports_set = vlan_ports_set,
    .port_pvid_get = pvid_get,
    .port_pvid_set = pvid_set,
    .apply = apply,
    .reset = reset,
    .port_link_get = link_get,
    .port_link_set = link_set,
    .port_stats_get = nullptr,
    .phy_reg_read = nullptr,
    .phy_reg_write = phy_write,
};
constexpr switch_dev_ops bare_ops = {};

switch_dev full, bare;

bool make()
{
    st = {};
    memcpy(st.label, "lab", 4);
    for (u32 p = 0; p < PORTS; p++) {
        st.links[p] = {1, 1, 0, 0, 0, 100, 0};
        st.pvid[p] = 1;
    }
    full = {};
    full.ops = &full_ops;
    full.name = "test chip";
    full.alias = "sw-full";
    full.port_count = PORTS;
    full.vlan_count = VLANS;
    full.cpu_port = PORTS - 1;
    bare = {};
    bare.ops = &bare_ops;
    bare.alias = "sw-bare";
    bare.vlan_count = 2;
    if (register_switch(&full, nullptr))
        return false;
    if (register_switch(&bare, nullptr)) {
        unregister_switch(&full);
        return false;
    }
    return true;
}

void remove()
{
    unregister_switch(&bare);
    unregister_switch(&full);
}

void settle()
{
    for (int i = 0; i < 3; i++) {
        task_work_run_all();
        flush_delayed_fput();
        rcu_barrier();
        workqueue_host_run_pending();
    }
}

bool start()
{
    if (!ctx_test::fs_core_ready())
        return false;
    alignas(4096) static char percpu_unit[8 * 4096];
    percpu_test_setup(percpu_unit);
    fcntl_cache_init();
    host::pages_boot(host::ARENA_PAGES, true);
    skbuff_caches_init();
    host::skb_caches_reset(true);
    if (net_ns_init() || sock_inuse_start() || sock_fs_init())
        return false;
    proc_caches_init();
    return !proc_net_namespace_init(&init_net) && !netlink_start_up() && !genl_start_up() &&
           !switch_framework_start();
}

// The current task without capabilities while it exists.
struct unprivileged {
    cred creds;
    const cred* saved;
    const cred* saved_real;
    unprivileged()
    {
        saved = current->cred;
        saved_real = current->real_cred;
        creds = *saved;
        creds.cap_effective = __cap_empty_set;
        creds.cap_permitted = __cap_empty_set;
        current->cred = &creds;
        current->real_cred = &creds;
    }
    ~unprivileged()
    {
        current->cred = saved;
        current->real_cred = saved_real;
    }
    unprivileged(const unprivileged&) = delete;
    unprivileged& operator=(const unprivileged&) = delete;
};

// Sends the bytes on a fresh generic-netlink socket and reads every answer back.
void exchange(std::vector<u8>& bytes, u8 options)
{
    socket* so = nullptr;
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NL_PROTO_GENERIC, &so))
        abort();
    int on = 1;
    if (options & 1)
        (void)kernel_setsockopt(so, 270, 11, reinterpret_cast<char*>(&on), 4);  // extended acks
    if (options & 2)
        (void)kernel_setsockopt(so, 270, 12, reinterpret_cast<char*>(&on), 4);  // strict gets
    msg_header m = {};
    u8 to[12] = {};
    u16 fam = AF_NETLINK;
    memcpy(to, &fam, 2);
    m.msg_name = to;
    m.msg_namelen = 12;
    m.msg_flags = MSG_DONTWAIT;
    kernel_vec v = {bytes.data(), bytes.size()};
    (void)kernel_sendmsg(so, &m, &v, 1, bytes.size());
    const size_t size = (options & 4) ? 512 : 32768;
    std::vector<u8> buf(size);
    for (int guard = 0; guard < 400; guard++) {
        msg_header r = {};
        kernel_vec rv = {buf.data(), size};
        int n = kernel_recvmsg(so, &r, &rv, 1, size, MSG_DONTWAIT);
        if (n <= 0)
            break;
        for (size_t at = 0; at + 16 <= size_t(n);) {
            nlmsg_header h;
            memcpy(&h, buf.data() + at, 16);
            if (h.msg_len < 16 || at + h.msg_len > size_t(n))
                abort();  // an answer framed outside what was received
            at += nlmsg_round(h.msg_len);
        }
    }
    sock_release(so);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    static const bool ready = start();
    if (!ready)
        abort();
    settle();
    long live = host::alloc_live;
    // The seeds name the switches 1 and 2: each input starts the identifiers anew.
    switch_host_set_counter(0);
    if (!make())
        abort();
    std::vector<u8> bytes(data + 1, data + size);
    const u16 type = u16(switch_host_family_id());
    for (size_t at = 0; at + 16 <= bytes.size();) {
        u32 len;
        memcpy(&len, bytes.data() + at, 4);
        memcpy(bytes.data() + at + 4, &type, 2);
        if (len < 16 || len > bytes.size() - at)
            break;
        at += nlmsg_round(len);
    }
    if (data[0] & 8) {
        unprivileged u;
        exchange(bytes, data[0]);
    } else {
        exchange(bytes, data[0]);
    }
    remove();
    settle();
    if (host::alloc_live != live)
        abort();  // a leak
    return 0;
}
