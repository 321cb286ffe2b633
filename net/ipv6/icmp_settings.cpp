// ICMPv6's settings: the default rate mask, the "net/ipv6/icmp" table each namespace gets a
// copy of, the conversion of received errors into error numbers, and the
// flows neighbour discovery and MLD send their messages with.
#include <net/icmpv6.h>

#include <net/flow.h>
#include <net/net_namespace.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/in6.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>

#include "icmp_internal.h"

namespace varnu {

void icmpv6_ratemask_default(u32* mask)
{
    // Types 0..127 are errors; packet too big (2) must get through for path MTU discovery.
    for (unsigned i = 0; i < ICMPV6_RATEMASK_WORDS; i++)
        mask[i] = i < 4 ? ~0u : 0u;
    mask[0] &= ~(1u << 2);
}

namespace {

struct err_entry {
    int error;
    bool fatal;
};

// Destination unreachable, by code.
constexpr err_entry unreach_errors[] = {
    {ENETUNREACH, false},   // no route
    {EACCES, true},         // administratively prohibited
    {EHOSTUNREACH, false},  // beyond the scope of the source address
    {EHOSTUNREACH, false},  // address unreachable
    {ECONNREFUSED, true},   // port unreachable
    {EACCES, true},         // source address failed ingress/egress policy
    {EACCES, true},         // reject route
};

constexpr sysctl_table entry(const char* name, int maxlen, sysctl_handler handler)
{
    sysctl_table e{};
    e.procname = name;
    e.maxlen = maxlen;
    e.mode = 0644;
    e.proc_handler = handler;
    return e;
}

// Data pointers are filled per namespace, in this order.
const sysctl_table icmpv6_template[] = {
    entry("ratelimit", sizeof(int), proc_dointvec_ms_jiffies),
    entry("echo_ignore_all", sizeof(int), proc_dointvec),
    entry("echo_ignore_multicast", sizeof(int), proc_dointvec),
    entry("echo_ignore_anycast", sizeof(int), proc_dointvec),
    entry("ratemask", 256, proc_do_large_bitmap),
    {},
};

}  // namespace

int icmpv6_err_convert(u8 type, u8 code, int* err)
{
    *err = EPROTO;
    switch (type) {
    case ICMP6_MSG_DEST_UNREACH:
        if (code < sizeof(unreach_errors) / sizeof(unreach_errors[0])) {
            *err = unreach_errors[code].error;
            return unreach_errors[code].fatal;
        }
        return 1;
    case ICMP6_MSG_PKT_TOOBIG:
        *err = EMSGSIZE;
        return 0;
    case ICMP6_MSG_TIME_EXCEED:
        *err = EHOSTUNREACH;
        return 0;
    case ICMP6_MSG_PARAMPROB:
        return 1;
    default:
        return 0;
    }
}

void icmpv6_fill_flow(const sock*, ipv6_flow* fl, u8 type, const in6_addr* saddr, const in6_addr* daddr, int oif)
{
    memset(fl, 0, sizeof(*fl));
    memcpy(fl->saddr, saddr->s6_addr, 16);
    memcpy(fl->daddr, daddr->s6_addr, 16);
    fl->protocol = IPPROTO_ICMPV6;
    icmpv6_flow_set_type(fl, type, 0);
    fl->oif = oif;
}

void icmpv6_fill_checksum(void* msg, unsigned len, const in6_addr* saddr, const in6_addr* daddr)
{
    // The sum is a number; the field holds it in network order.
    const u16 sum = csum_ipv6_magic(saddr, daddr, len, IPPROTO_ICMPV6, csum_partial(msg, len, 0));
    put_unaligned_be16(sum, static_cast<u8*>(msg) + 2);
}

sysctl_table* icmpv6_net_sysctl_table(net_namespace* net)
{
    ipv6_icmp_settings* st = &net->ipv6.icmp;
    auto* t = static_cast<sysctl_table*>(kmemdup(icmpv6_template, sizeof(icmpv6_template), GFP_KERNEL));
    if (!t)
        return nullptr;
    t[0].data = &st->ratelimit;
    t[1].data = &st->echo_ignore_all;
    t[2].data = &st->echo_ignore_multicast;
    t[3].data = &st->echo_ignore_anycast;
    t[4].data = &st->ratemask_ptr;
    return t;
}

}  // namespace varnu
