// The per-device IPv6 settings: the namespace's "all" and "default" records, the directories
// /proc/sys/net/ipv6/conf/<all|default|device>/ with their write rules, and the netconf
// messages of family 10 (announcements, the get request and the dump).
//
// Handlers change records only under RTNL, taken without waiting: a busy RTNL restarts the
// system call with the value and the file position as they were. Packet paths read the
// values without locks.
#include <net/addrconf.h>
#include <net/af_netlink.h>
#include <net/if_inet6.h>
#include <net/inetdevice.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/mld.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/varnu/if_addr.h>
#include <uapi/varnu/in6.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/inet_utils.h>
#include <varnu/netdevice.h>
#include <varnu/signal.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// Interval defaults are kept in ticks because their files go through proc_dointvec_jiffies and
// proc_dointvec_ms_jiffies, which convert on the way in and out. The value has to equal the
// kernel's tick rate: with 250, the 4 * TICKS below is stored as 1000 and reads back as 4 seconds.
constexpr int TICKS = 250;  // per second

// Starts from a zeroed record, so a setting not named here defaults to 0. The argument is the
// single value in which the built-in "all" and "default" records differ.
constexpr ipv6_dev_settings builtin(int accept_dad)
{
    ipv6_dev_settings c{};
    c.forwarding = 0;
    c.hop_limit = 64;
    c.mtu = IPV6_MIN_MTU;
    c.accept_ra = 1;
    c.accept_redirects = 1;
    c.autoconf = 1;
    c.dad_transmits = 1;
    c.router_solicitations = -1;
    c.router_solicitation_interval = 4 * TICKS;
    c.router_solicitation_max_interval = 3600 * TICKS;
    c.router_solicitation_delay = 1 * TICKS;
    c.force_mld_version = 0;
    c.mldv1_unsolicited_report_interval = 10 * TICKS;
    c.mldv2_unsolicited_report_interval = 1 * TICKS;
    c.use_tempaddr = 0;
    // Lifetimes of temporary addresses are in seconds: 604800 is seven days and 86400 is one day.
    c.temp_valid_lft = 604800;
    c.temp_prefered_lft = 86400;
    c.regen_max_retry = 3;
    c.max_desync_factor = 600;
    c.max_addresses = 16;
    c.accept_ra_defrtr = 1;
    c.accept_ra_min_hop_limit = 1;
    c.accept_ra_pinfo = 1;
    c.accept_dad = accept_dad;
    c.suppress_frag_ndisc = 1;
    c.accept_ra_mtu = 1;
    c.enhanced_dad = 1;
    return c;
}

}  // namespace

const ipv6_dev_settings ipv6_conf_all_builtin = builtin(0);
const ipv6_dev_settings ipv6_conf_default_builtin = builtin(1);

namespace {

// ---- netconf messages ----

constexpr unsigned NETCONF_MSG_INDEX_ONLY = 28;
// Sizes are those of whole messages: 16 bytes of netlink header, 4 for the padded netconf_msg and
// 8 for each 32-bit attribute. The index alone makes 28, one value more makes 36, and all four
// values make 28 + 4 * 8 = 60. A new row in netconf_values needs a larger NETCONF_MSG_ALL, or
// netconf_fill may run out of room.
constexpr unsigned NETCONF_MSG_ONE = 36;
constexpr unsigned NETCONF_MSG_ALL = 60;
constexpr int NETCONF_REQUEST_MIN = int(NLMSG_HEADER_SIZE + sizeof(netconf_msg));

// The values a message of kind -1 carries, in its order.
struct netconf_value {
    int attr;
    s32 ipv6_dev_settings::*field;
};
constexpr netconf_value netconf_values[] = {
    {NETCONF_ATTR_FORWARDING, &ipv6_dev_settings::forwarding},
    {NETCONF_ATTR_MC_FORWARDING, &ipv6_dev_settings::mc_forwarding},
    {NETCONF_ATTR_PROXY_NEIGH, &ipv6_dev_settings::proxy_ndp},
    {NETCONF_ATTR_IGNORE_LINKDOWN, &ipv6_dev_settings::ignore_routes_with_linkdown},
};

// A kind without a row in netconf_values gets room for the index only. That agrees with
// netconf_fill, which walks the same table and adds no value for such a kind.
unsigned netconf_msg_size(int kind)
{
    if (kind == NETCONF_KIND_ALL)
        return NETCONF_MSG_ALL;
    for (const netconf_value& v : netconf_values)
        if (v.attr == kind)
            return NETCONF_MSG_ONE;
    return NETCONF_MSG_INDEX_ONLY;
}

// Appends one whole message or none: when an attribute does not fit, the message begun is dropped
// from skb, so messages already in a dump buffer stay intact. Returns the message length, or
// -EMSGSIZE. With a null conf the message carries the index alone.
int netconf_fill(skbuff* skb, int ifindex, const ipv6_dev_settings* conf, u32 portid, u32 seq, int type,
                 unsigned flags, int kind)
{
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, type, sizeof(netconf_msg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* ncm = static_cast<netconf_msg*>(nlmsg_payload(nlh));
    // The payload goes to user space, so the padding behind the family is cleared along with the
    // rest.
    memset(ncm, 0, sizeof(*ncm));
    ncm->family = AF_INET6;
    if (nla_put_value(skb, NETCONF_ATTR_IFINDEX, s32(ifindex)))
        goto fail;
    if (conf)
        for (const netconf_value& v : netconf_values)
            if ((kind == NETCONF_KIND_ALL || kind == v.attr) && nla_put_value(skb, v.attr, s32(conf->*v.field)))
                goto fail;
    nlmsg_finish(skb, nlh);
    return int(nlh->msg_len);
fail:
    nlmsg_drop(skb, nlh);
    return -EMSGSIZE;
}

// The position of an entry is its attribute number, so the order is fixed and the empty entries
// hold the places of numbers without a length rule. The others ask for at least 4 bytes, the size
// of an s32.
const nla_policy_entry netconf_policy[NETCONF_ATTR_MAX + 1] = {
    {},
    nla_policy_of(NLA_KIND_MIN_LEN, 4),  // index
    nla_policy_of(NLA_KIND_MIN_LEN, 4),  // forwarding
    {},
    {},
    nla_policy_of(NLA_KIND_MIN_LEN, 4),  // proxy_ndp
    nla_policy_of(NLA_KIND_MIN_LEN, 4),  // ignore_routes_with_linkdown
    {},
    {},
};

// Mixes the address generation with the device list's sequence number, so that a step in either
// one alone changes the result.
u32 dump_generation(net_namespace* n) { return u32(atomic_read(&n->ipv6.dev_addr_genid)) ^ n->dev_base_seq; }

}  // namespace

void inet6_netconf_notify(net_namespace* n, int type, int kind, int ifindex, const ipv6_dev_settings* conf)
{
    // Without the namespace's rtnetlink socket there is nobody to tell, so no message is built.
    if (!rtnl_socket_of(n))
        return;
    skbuff* skb = alloc_skb(netconf_msg_size(kind), GFP_KERNEL);
    int err = -ENOBUFS;
    if (skb) {
        err = netconf_fill(skb, ifindex, conf, 0, 0, type, 0, kind);
        if (err >= 0) {
            rtnl_notify(skb, n, 0, RTGROUP_IPV6_NETCONF, nullptr, GFP_KERNEL);
            return;
        }
        // The buffer was sized for this very kind, so -EMSGSIZE means that netconf_msg_size and
        // netconf_fill disagree, which is a coding error and not a shortage of memory.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    // Reached when the buffer could not be allocated or filled. The caller gets no result; the
    // error is set on the group's listeners instead, so that they can tell an announcement was
    // lost.
    rtnl_set_sk_err(n, RTGROUP_IPV6_NETCONF, err);
}

namespace {
const netconf_request_rules ipv6_netconf_rules = {
    .min_len = NETCONF_REQUEST_MIN,
    .policy = netconf_policy,
    .bad_get_header = "ipv6: Invalid header for netconf get request",
    .unsupported_attr = "ipv6: Unsupported attribute in netconf get request",
    .bad_dump_header = "ipv6: Invalid header for netconf dump request",
    .dump_trailing = "ipv6: Invalid data after header in netconf dump request",
};
}  // namespace

// Answers with all the values of one record. The two reserved indexes select the namespace's own
// records; any other index must name a device that has an IPv6 record, or the request fails with
// -EINVAL.
int inet6_netconf_get(skbuff* in_skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* n = sock_net(nl_skb_cb(in_skb)->sk);
    int ifindex;
    int err = netconf_get_request_index(in_skb, nlh, extack, &ipv6_netconf_rules, &ifindex);
    if (err)
        return err;
    const ipv6_dev_settings* conf;
    if (ifindex == NETCONF_INDEX_ALL) {
        conf = n->ipv6.conf_all;
    } else if (ifindex == NETCONF_INDEX_DEFAULT) {
        conf = n->ipv6.conf_default;
    } else {
        net_device* dev = __dev_get_by_index(n, ifindex);
        if (!dev || !in6_dev_of(dev))
            return -EINVAL;
        conf = &in6_dev_of(dev)->conf;
    }
    skbuff* skb = alloc_skb(NETCONF_MSG_ALL, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    err = netconf_fill(skb, ifindex, conf, nl_skb_cb(in_skb)->portid, nlh->msg_seq, RTM_NETCONF_NEW, 0,
                       NETCONF_KIND_ALL);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        return err;
    }
    // The skb is handed over here whatever the outcome, so only the failure branch above frees it.
    return rtnl_unicast(skb, n, nl_skb_cb(in_skb)->portid);
}

int inet6_netconf_dump(skbuff* skb, nl_callback* cb)
{
    net_namespace* n = sock_net(skb->sk);
    if (int err = netconf_dump_request_check(cb, &ipv6_netconf_rules))
        return err;
    // The walk sees records as plain const void pointers, and these callbacks give them back their
    // type. A device without an IPv6 record yields null from conf_of. The structure lives on this
    // stack frame, so the walk has to be done with it when it returns.
    const netconf_dump_source src = {
        .fill = [](skbuff* out, int ifindex, const void* conf, u32 portid, u32 seq, unsigned flags) {
            return netconf_fill(out, ifindex, static_cast<const ipv6_dev_settings*>(conf), portid, seq,
                                RTM_NETCONF_NEW, flags, NETCONF_KIND_ALL);
        },
        .conf_of = [](const net_device* dev) -> const void* {
            inet6_dev* idev = in6_dev_of(dev);
            return idev ? &idev->conf : nullptr;
        },
        .all = n->ipv6.conf_all,
        .dflt = n->ipv6.conf_default,
        .generation = dump_generation(n),
    };
    return netconf_dump_walk(skb, cb, n, &src);
}

// ---- the settings files ----

namespace {

// A row's rule decides its handler in handler_of, and its mode and the use of its extras in
// fill_dir. The values plain and read_only end in the same handler and differ only in the file
// mode.
enum class rule : u8 {
    plain,
    minmax,
    ticks,
    ms_ticks,
    read_only,
    secret,
    forwarding,
    mtu,
    linkdown,
    proxy_ndp,
    disable_ipv6,
    addr_gen_mode,
    disable_policy,
    source_choice,  // a plain value that the source choice reads
};

// The limits reach the stock handler for minmax rows only. The field is null for stable_secret and
// addr_gen_mode, whose data pointers fill_dir sets by itself.
struct conf_file {
    const char* name;
    s32 ipv6_dev_settings::*field;
    rule r;
    int min;
    int max;
};

// The directory's entries in the order they are listed.
constexpr conf_file conf_files[] = {
    {"forwarding", &ipv6_dev_settings::forwarding, rule::forwarding, 0, 0},
    {"hop_limit", &ipv6_dev_settings::hop_limit, rule::minmax, 1, 255},
    {"mtu", &ipv6_dev_settings::mtu, rule::mtu, 0, 0},
    {"accept_ra", &ipv6_dev_settings::accept_ra, rule::plain, 0, 0},
    {"accept_redirects", &ipv6_dev_settings::accept_redirects, rule::plain, 0, 0},
    {"autoconf", &ipv6_dev_settings::autoconf, rule::plain, 0, 0},
    {"dad_transmits", &ipv6_dev_settings::dad_transmits, rule::plain, 0, 0},
    {"router_solicitations", &ipv6_dev_settings::router_solicitations, rule::minmax, -1, 0x7fffffff},
    {"router_solicitation_interval", &ipv6_dev_settings::router_solicitation_interval, rule::ticks, 0, 0},
    {"router_solicitation_max_interval", &ipv6_dev_settings::router_solicitation_max_interval, rule::ticks, 0, 0},
    {"router_solicitation_delay", &ipv6_dev_settings::router_solicitation_delay, rule::ticks, 0, 0},
    {"force_mld_version", &ipv6_dev_settings::force_mld_version, rule::plain, 0, 0},
    {"mldv1_unsolicited_report_interval", &ipv6_dev_settings::mldv1_unsolicited_report_interval, rule::ms_ticks, 0,
     0},
    {"mldv2_unsolicited_report_interval", &ipv6_dev_settings::mldv2_unsolicited_report_interval, rule::ms_ticks, 0,
     0},
    {"use_tempaddr", &ipv6_dev_settings::use_tempaddr, rule::source_choice, 0, 0},
    {"temp_valid_lft", &ipv6_dev_settings::temp_valid_lft, rule::plain, 0, 0},
    {"temp_prefered_lft", &ipv6_dev_settings::temp_prefered_lft, rule::plain, 0, 0},
    {"regen_max_retry", &ipv6_dev_settings::regen_max_retry, rule::plain, 0, 0},
    {"max_desync_factor", &ipv6_dev_settings::max_desync_factor, rule::plain, 0, 0},
    {"max_addresses", &ipv6_dev_settings::max_addresses, rule::plain, 0, 0},
    {"accept_ra_defrtr", &ipv6_dev_settings::accept_ra_defrtr, rule::plain, 0, 0},
    {"accept_ra_min_hop_limit", &ipv6_dev_settings::accept_ra_min_hop_limit, rule::plain, 0, 0},
    {"accept_ra_pinfo", &ipv6_dev_settings::accept_ra_pinfo, rule::plain, 0, 0},
    {"proxy_ndp", &ipv6_dev_settings::proxy_ndp, rule::proxy_ndp, 0, 0},
    {"accept_source_route", &ipv6_dev_settings::accept_source_route, rule::plain, 0, 0},
    {"mc_forwarding", &ipv6_dev_settings::mc_forwarding, rule::read_only, 0, 0},
    {"disable_ipv6", &ipv6_dev_settings::disable_ipv6, rule::disable_ipv6, 0, 0},
    {"accept_dad", &ipv6_dev_settings::accept_dad, rule::plain, 0, 0},
    {"force_tllao", &ipv6_dev_settings::force_tllao, rule::plain, 0, 0},
    {"ndisc_notify", &ipv6_dev_settings::ndisc_notify, rule::plain, 0, 0},
    {"suppress_frag_ndisc", &ipv6_dev_settings::suppress_frag_ndisc, rule::plain, 0, 0},
    {"accept_ra_from_local", &ipv6_dev_settings::accept_ra_from_local, rule::plain, 0, 0},
    {"accept_ra_mtu", &ipv6_dev_settings::accept_ra_mtu, rule::plain, 0, 0},
    {"stable_secret", nullptr, rule::secret, 0, 0},
    {"use_oif_addrs_only", &ipv6_dev_settings::use_oif_addrs_only, rule::source_choice, 0, 0},
    {"ignore_routes_with_linkdown", &ipv6_dev_settings::ignore_routes_with_linkdown, rule::linkdown, 0, 0},
    {"drop_unicast_in_l2_multicast", &ipv6_dev_settings::drop_unicast_in_l2_multicast, rule::plain, 0, 0},
    {"drop_unsolicited_na", &ipv6_dev_settings::drop_unsolicited_na, rule::plain, 0, 0},
    {"keep_addr_on_down", &ipv6_dev_settings::keep_addr_on_down, rule::plain, 0, 0},
    {"seg6_enabled", &ipv6_dev_settings::seg6_enabled, rule::plain, 0, 0},
    {"enhanced_dad", &ipv6_dev_settings::enhanced_dad, rule::plain, 0, 0},
    {"addr_gen_mode", nullptr, rule::addr_gen_mode, 0, 3},
    {"disable_policy", &ipv6_dev_settings::disable_policy, rule::disable_policy, 0, 0},
    {"ndisc_tclass", &ipv6_dev_settings::ndisc_tclass, rule::minmax, 0, 255},
};
constexpr unsigned CONF_FILES = sizeof(conf_files) / sizeof(conf_files[0]);
// Stops the build when a row is added or removed without this number being changed too.
static_assert(CONF_FILES == 44);

// The limits of the minmax rows, one pair per row (the table's extras point here).
struct limits {
    int min;
    int max;
};
// The limits depend on the row and not on the device, so all directories share this one array,
// filled when the first directory is built. Registered tables keep pointers into it, so it must
// not move or go away.
constinit limits row_limits[CONF_FILES] = {};
bool row_limits_set;

// A directory: the registration and the table copy (44 entries and the terminator).
struct conf_dir {
    // The table has to live as long as its registration. The header leads back to the table's
    // address, from which addrconf_conf_dir_unregister works out the start of this structure in
    // order to free it.
    sysctl_header* header;
    sysctl_table table[CONF_FILES + 1];
};

// Rows without limit extras carry the device record (null for "all" and "default") in
// extra1 and the namespace in extra2; every row finds its record from its data.
inet6_dev* idev_of(const sysctl_table* t) { return static_cast<inet6_dev*>(t->extra1); }
// Holds only for rows whose rule is not minmax. In a minmax row extra2 points at an upper limit,
// and this cast would turn it into a bogus namespace pointer. A handler that calls idev_of or
// net_of therefore cannot take its limits from the row; mtu_write puts them into a local copy.
net_namespace* net_of(const sysctl_table* t) { return static_cast<net_namespace*>(t->extra2); }

// The record a row of a field belongs to.
ipv6_dev_settings* record_of(const sysctl_table* t, s32 ipv6_dev_settings::*field)
{
    // Measures the member's offset on a probe object and subtracts it from the data pointer. If
    // the field lies 8 bytes into the probe, the record starts 8 bytes before t->data. The field
    // passed in must be the one that data points at, or the result is not the start of a record.
    ipv6_dev_settings probe{};
    ptrdiff_t offset = reinterpret_cast<char*>(&(probe.*field)) - reinterpret_cast<char*>(&probe);
    return reinterpret_cast<ipv6_dev_settings*>(static_cast<char*>(t->data) - offset);
}

enum class which_record : u8 { all, dflt, device };
// The address decides, not the content. Whatever is neither of this namespace's two records counts
// as a device's, so the record and the namespace must belong together.
which_record kind_of(net_namespace* n, const ipv6_dev_settings* c)
{
    if (c == n->ipv6.conf_all)
        return which_record::all;
    if (c == n->ipv6.conf_default)
        return which_record::dflt;
    return which_record::device;
}
// idev is null for "all" and "default" and is looked at only for a device's record.
int index_for(net_namespace* n, const ipv6_dev_settings* c, inet6_dev* idev)
{
    switch (kind_of(n, c)) {
    case which_record::all:
        return NETCONF_INDEX_ALL;
    case which_record::dflt:
        return NETCONF_INDEX_DEFAULT;
    default:
        return idev->net_dev->ifindex;
    }
}

// Parses into a local copy: `value` becomes what was written; nothing is stored.
int parse_int(const sysctl_table* t, void __user* buffer, size_t* lenp, s64* ppos, int* value)
{
    // The value is preset with the current setting, so a handler that succeeds without storing
    // anything leaves a meaningful number behind. Working on a copy of the row keeps the
    // registered table unchanged.
    sysctl_table local = *t;
    local.data = value;
    *value = *static_cast<int*>(t->data);
    return proc_dointvec(&local, 1, buffer, lenp, ppos);
}

// RTNL without waiting; a busy RTNL restarts the call from the position it had.
bool take_rtnl(s64* ppos, s64 pos, int* ret)
{
    // The parse before this call may have advanced the position, so it is put back on failure;
    // otherwise the restarted write would continue behind its own text. On success the caller
    // holds RTNL and has to release it on each way out.
    if (rtnl_trylock())
        return true;
    *ppos = pos;
    *ret = system_call_restart();
    return false;
}

// Devices without an IPv6 record are skipped. Callers hold RTNL, which keeps the device list and
// the records in place during the walk.
template <typename Fn>
void for_each_idev(net_namespace* n, Fn fn)
{
    for (net_device* dev : list_entries(&n->dev_base_head, &net_device::namespace_link))
        if (inet6_dev* idev = in6_dev_of(dev))
            fn(idev);
}

// The two shapes of the switches' writes. A parsed write runs `body` (namespace, record,
// which record, value) under RTNL and returns its result; nothing is stored before. A changed
// write stores a value that differs from the old one under RTNL, then runs `body` there.
template <typename Body>
int parsed_write(const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos,
                 s32 ipv6_dev_settings::*field, Body body)
{
    if (!write)
        return proc_dointvec(t, write, buffer, lenp, ppos);
    // Saved before the parse moves it, for take_rtnl to restore.
    const s64 pos = *ppos;
    int value;
    int ret = parse_int(t, buffer, lenp, ppos, &value);
    if (ret)
        return ret;
    net_namespace* n = net_of(t);
    ipv6_dev_settings* c = record_of(t, field);
    if (!take_rtnl(ppos, pos, &ret))
        return ret;
    // A return inside the body leaves only the lambda, so the route change and the unlock below
    // run whatever the body answers.
    ret = body(n, c, kind_of(n, c), value);
    // Forwarding (the reachability test of gateways), the link-down rule and the device's
    // IPv6 switch all change what output lookups answer.
    ip6_route_state_changed(n);
    rtnl_unlock();
    return ret;
}

template <typename Body>
int changed_write(const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos,
                  s32 ipv6_dev_settings::*field, Body body)
{
    int* valp = static_cast<int*>(t->data);
    const int old = *valp;
    const s64 pos = *ppos;
    int ret = proc_dointvec(t, write, buffer, lenp, ppos);
    // Reads, failed writes and writes of the same number end here. This test compares the numbers
    // themselves, unlike store_switch, so going from 1 to 2 counts as a change.
    if (!write || ret || *valp == old)
        return ret;
    // proc_dointvec has already put the new number into the record, so it is taken out and the old
    // one put back until RTNL is held. If it stayed, a restarted call would see no difference and
    // return above without running the body. With old 0, written 1 and RTNL busy, the record is 0
    // again and the restarted write still finds a change from 0 to 1.
    const int value = *valp;
    *valp = old;
    if (!take_rtnl(ppos, pos, &ret))
        return ret;
    *valp = value;
    net_namespace* n = net_of(t);
    ipv6_dev_settings* c = record_of(t, field);
    body(n, c, kind_of(n, c), value);
    ip6_route_state_changed(n);
    rtnl_unlock();
    return 0;
}

// Stores `value` into one field of a record: whether its zero-ness changed.
bool store_switch(ipv6_dev_settings* c, s32 ipv6_dev_settings::*field, int value)
{
    // The comparison has to come before the store. Going from 1 to 2 stores the 2 and answers
    // false, while 0 to 2 answers true, so callers act once for each switch between off and on.
    bool changed = ((c->*field) != 0) != (value != 0);
    c->*field = value;
    return changed;
}

// ---- forwarding ----

int forwarding_write(const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    constexpr auto field = &ipv6_dev_settings::forwarding;
    // A write to "default" changes that record alone, and one to a device changes only that
    // device. A write to "all" is copied to the default record and to every device. Side effects
    // follow zero-ness: when "all" is set to 1, a device already at 1 gets the value stored again
    // but is not applied again.
    return parsed_write(t, write, buffer, lenp, ppos, field, [&](net_namespace* n, ipv6_dev_settings* c,
                                                                   which_record w, int value) {
        auto store_default = [&] {
            if (store_switch(n->ipv6.conf_default, field, value))
                inet6_netconf_notify(n, RTM_NETCONF_NEW, NETCONF_ATTR_FORWARDING, NETCONF_INDEX_DEFAULT,
                                     n->ipv6.conf_default);
        };
        if (w == which_record::dflt) {
            store_default();
            return 0;
        }
        if (w == which_record::all) {
            // The result is kept until the end, so the announcement for "all" goes out after those
            // for the default record and the devices.
            bool changed = store_switch(c, field, value);
            store_default();
            for_each_idev(n, [&](inet6_dev* idev) {
                // The store must come first, because addrconf_forwarding_apply reads the direction
                // from the device's record.
                if (store_switch(&idev->conf, field, value))
                    addrconf_forwarding_apply(idev);
            });
            if (changed)
                inet6_netconf_notify(n, RTM_NETCONF_NEW, NETCONF_ATTR_FORWARDING, NETCONF_INDEX_ALL, c);
        } else if (store_switch(c, field, value)) {
            addrconf_forwarding_apply(idev_of(t));
        }
        // A router keeps no default routes learned from router advertisements.
        if (value)
            fib6_default_routers_purge(n);
        return 1;
    });
}

// ---- ignore_routes_with_linkdown ----

int linkdown_write(const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    constexpr auto field = &ipv6_dev_settings::ignore_routes_with_linkdown;
    return parsed_write(t, write, buffer, lenp, ppos, field, [&](net_namespace* n, ipv6_dev_settings* c,
                                                                   which_record w, int value) {
        auto store = [&](ipv6_dev_settings* r, int index) {
            if (store_switch(r, field, value))
                inet6_netconf_notify(n, RTM_NETCONF_NEW, NETCONF_ATTR_IGNORE_LINKDOWN, index, r);
        };
        if (w == which_record::dflt) {
            store(c, NETCONF_INDEX_DEFAULT);
            return 0;
        }
        // A write to "all" goes through the default record, then the devices, then the "all"
        // record. Each is announced under its own index, and only if its zero-ness changed.
        if (w == which_record::all) {
            store(n->ipv6.conf_default, NETCONF_INDEX_DEFAULT);
            for_each_idev(n, [&](inet6_dev* idev) { store(&idev->conf, idev->net_dev->ifindex); });
            store(c, NETCONF_INDEX_ALL);
        } else {
            c->*field = value;
        }
        return 1;
    });
}

// ---- proxy_ndp ----

int proxy_ndp_write(const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    // The value is not copied to other records: a write to "all" or "default" changes and
    // announces that one record only.
    return changed_write(t, write, buffer, lenp, ppos, &ipv6_dev_settings::proxy_ndp,
                         [&](net_namespace* n, ipv6_dev_settings* c, which_record, int) {
                             inet6_netconf_notify(n, RTM_NETCONF_NEW, NETCONF_ATTR_PROXY_NEIGH,
                                                  index_for(n, c, idev_of(t)), c);
                         });
}

// ---- disable_ipv6 ----

// A device whose value changes goes down (its addresses go) or comes up again (its link-local
// address and the routers' prefixes come back).
int disable_ipv6_write(const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    constexpr auto field = &ipv6_dev_settings::disable_ipv6;
    return parsed_write(t, write, buffer, lenp, ppos, field, [&](net_namespace* n, ipv6_dev_settings* c,
                                                                   which_record w, int value) {
        if (w == which_record::dflt) {
            c->*field = value;
            return 0;
        }
        // The default record just takes the value, the devices are switched one by one, and the
        // "all" record is stored after them.
        if (w == which_record::all) {
            n->ipv6.conf_default->*field = value;
            for_each_idev(n, [&](inet6_dev* idev) {
                // addrconf_disable_apply chooses down or up from the stored value, so the store
                // has to precede it. A device going from 1 to 2 stays disabled and gets no second
                // down event.
                if (store_switch(&idev->conf, field, value))
                    addrconf_disable_apply(idev);
            });
            c->*field = value;
        } else if (store_switch(c, field, value)) {
            addrconf_disable_apply(idev_of(t));
        }
        return 0;
    });
}

// ---- disable_policy ----

// Every address's host route follows the device's value.
void disable_policy_apply(inet6_dev* idev, bool on)
{
    // The lock keeps the address list stable during the walk. An address without a host route is
    // passed over.
    spin_lock_bh(&idev->lock);
    for (inet6_ifaddr* ifp : list_entries(&idev->addresses, &inet6_ifaddr::dev_link))
        if (ifp->host_route)
            ifp->host_route->dst_nopolicy = on ? 1 : 0;
    spin_unlock_bh(&idev->lock);
}

int disable_policy_write(const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    // A write to "all" marks the host routes of every device's addresses but leaves the devices'
    // own settings as they are. A write to "default" stores the value and touches no route.
    return changed_write(t, write, buffer, lenp, ppos, &ipv6_dev_settings::disable_policy,
                         [&](net_namespace* n, ipv6_dev_settings*, which_record w, int value) {
                             if (w == which_record::all)
                                 for_each_idev(n, [&](inet6_dev* idev) { disable_policy_apply(idev, value != 0); });
                             else if (w == which_record::device)
                                 disable_policy_apply(idev_of(t), value != 0);
                         });
}

// ---- addr_gen_mode ----

bool secret_available(net_namespace* n, const inet6_dev* idev)
{
    // Either secret will do, the device's own or the default record's. Only its presence is tested
    // here.
    return idev->conf.stable_secret.initialized || n->ipv6.conf_default->stable_secret.initialized;
}

int addr_gen_mode_write(const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    net_namespace* n = net_of(t);
    // This row has no member pointer in conf_files to give to record_of, so the record is found
    // with offsetof.
    ipv6_dev_settings* c = reinterpret_cast<ipv6_dev_settings*>(static_cast<char*>(t->data) -
                                                                offsetof(ipv6_dev_settings, addr_gen_mode));
    if (!write)
        return proc_douintvec(t, write, buffer, lenp, ppos);
    const s64 pos = *ppos;
    int ret;
    // RTNL is taken before the parse here, unlike in parsed_write, so the current mode, the checks
    // and the store all see one state. From here on each way out must release it.
    if (!take_rtnl(ppos, pos, &ret))
        return ret;
    // Parsing into a local value keeps a number that is out of range out of the record. The extras
    // are cleared in the copy because they hold the device record and the namespace, which the
    // stock handler must not take for limits.
    u32 value = c->addr_gen_mode;
    sysctl_table local = *t;
    local.data = &value;
    local.extra1 = local.extra2 = nullptr;
    ret = proc_douintvec(&local, 1, buffer, lenp, ppos);
    if (!ret && value > IPV6_ADDR_GEN_MODE_RANDOM)
        ret = -EINVAL;
    if (ret) {
        rtnl_unlock();
        return ret;
    }
    switch (kind_of(n, c)) {
    case which_record::device: {
        inet6_dev* idev = idev_of(t);
        // Stable-privacy addresses are derived from a secret, so a device may enter this mode only
        // if it or the default record has one. The break leads to the common unlock with -EINVAL.
        if (value == IPV6_ADDR_GEN_MODE_STABLE_PRIVACY && !secret_available(n, idev)) {
            ret = -EINVAL;
            break;
        }
        // Reconfiguring the device's link-local address is the address code's step.
        c->addr_gen_mode = value;
        break;
    }
    case which_record::all:
        // A write to "all" gives the default record and every device the same mode, while a write
        // to "default" below changes no existing device.
        n->ipv6.conf_default->addr_gen_mode = value;
        for_each_idev(n, [&](inet6_dev* idev) { idev->conf.addr_gen_mode = value; });
        c->addr_gen_mode = value;
        break;
    case which_record::dflt:
        c->addr_gen_mode = value;
        break;
    }
    rtnl_unlock();
    return ret;
}

// ---- stable_secret ----

// The secret as text is an address written in full: eight groups of four hex digits.
int stable_secret_rw(const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    net_namespace* n = net_of(t);
    // The data of this row is the whole record and not one field, because a write sets the secret,
    // its initialized flag and the address mode together.
    ipv6_dev_settings* c = static_cast<ipv6_dev_settings*>(t->data);
    // The "all" record offers no secret, so both reading and writing it fail with -EIO. Reading a
    // secret that was never set fails in the same way.
    if (c == n->ipv6.conf_all)
        return -EIO;
    if (!write && !c->stable_secret.initialized)
        return -EIO;
    // The full form takes 8 * 4 digits and 7 colons, 39 characters and a terminator, so it fits.
    // The copy's maxlen has to be set to this buffer's size, since the row's own is the size of
    // the stable_secret member.
    char text[48];
    sysctl_table local = *t;
    local.data = text;
    local.maxlen = sizeof(text);
    if (!write) {
        const u8* b = c->stable_secret.secret.s6_addr;
        snprintf(text, sizeof(text), "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0],
                 b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
        return proc_dostring(&local, 0, buffer, lenp, ppos);
    }
    const s64 pos = *ppos;
    int ret;
    if (!take_rtnl(ppos, pos, &ret))
        return ret;
    // Makes the buffer a terminated string even if proc_dostring stores nothing in it.
    text[0] = '\0';
    ret = proc_dostring(&local, 1, buffer, lenp, ppos);
    in6_addr secret;
    // in6_pton answers 1 on success, and the length of -1 makes it read up to the terminator. It
    // also takes the shortened spelling with a double colon, which then reads back in full. On
    // failure the old secret and mode stay in place.
    if (!ret && in6_pton(text, -1, secret.s6_addr, -1, nullptr) != 1)
        ret = -EIO;
    if (!ret) {
        c->stable_secret.secret = secret;
        c->stable_secret.initialized = true;
        // Setting a secret also switches on the mode that uses it. A device's secret does so for
        // that device; the default one does so for every device, since it also serves those
        // without a secret of their own.
        if (c == n->ipv6.conf_default)
            for_each_idev(n, [](inet6_dev* idev) { idev->conf.addr_gen_mode = IPV6_ADDR_GEN_MODE_STABLE_PRIVACY; });
        else
            c->addr_gen_mode = IPV6_ADDR_GEN_MODE_STABLE_PRIVACY;
    }
    rtnl_unlock();
    return ret;
}

// ---- mtu ----

int mtu_write(const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    // The limits live on this stack frame and reach the handler through a copy of the row, whose
    // extras hold the device record and the namespace. A device with an MTU of 1500 accepts 1280
    // to 1500. For "all" and "default" the device record is null and the upper limit stays at
    // 0x7fffffff.
    int min = IPV6_MIN_MTU;
    int max = 0x7fffffff;
    if (inet6_dev* idev = idev_of(t))
        max = int(idev->net_dev->mtu);
    sysctl_table local = *t;
    local.extra1 = &min;
    local.extra2 = &max;
    return proc_dointvec_minmax(&local, write, buffer, lenp, ppos);
}

int source_choice_write(const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    // The change is reported after the store, so that lookups made anew already use the new value.
    // It is reported for each successful write, even one that repeats the old number.
    int ret = proc_dointvec(t, write, buffer, lenp, ppos);
    if (write && !ret)
        ip6_route_state_changed(net_of(t));
    return ret;
}

sysctl_handler handler_of(rule r)
{
    switch (r) {
    case rule::minmax:
        return proc_dointvec_minmax;
    case rule::ticks:
        return proc_dointvec_jiffies;
    case rule::ms_ticks:
        return proc_dointvec_ms_jiffies;
    case rule::secret:
        return stable_secret_rw;
    case rule::forwarding:
        return forwarding_write;
    case rule::mtu:
        return mtu_write;
    case rule::linkdown:
        return linkdown_write;
    case rule::proxy_ndp:
        return proxy_ndp_write;
    case rule::disable_ipv6:
        return disable_ipv6_write;
    case rule::addr_gen_mode:
        return addr_gen_mode_write;
    case rule::disable_policy:
        return disable_policy_write;
    case rule::source_choice:
        return source_choice_write;
    default:
        return proc_dointvec;
    }
}

void fill_dir(conf_dir* d, inet6_dev* idev, net_namespace* n, ipv6_dev_settings* conf)
{
    if (!row_limits_set) {
        for (unsigned i = 0; i < CONF_FILES; i++)
            row_limits[i] = {conf_files[i].min, conf_files[i].max};
        row_limits_set = true;
    }
    for (unsigned i = 0; i < CONF_FILES; i++) {
        const conf_file& f = conf_files[i];
        sysctl_table& e = d->table[i];
        e.procname = f.name;
        e.maxlen = sizeof(int);
        // 0600 lets the owner alone read or write the secret, and 0444 offers no write bit at all.
        e.mode = f.r == rule::read_only ? 0444 : f.r == rule::secret ? 0600 : 0644;
        e.proc_handler = handler_of(f.r);
        // The first two branches catch the rows with a null field, which must not reach the member
        // access in the last one.
        if (f.r == rule::secret) {
            e.data = conf;
            e.maxlen = sizeof(conf->stable_secret);
        } else if (f.r == rule::addr_gen_mode) {
            e.data = &conf->addr_gen_mode;
        } else {
            e.data = &(conf->*f.field);
        }
        if (f.r == rule::minmax) {
            e.extra1 = &row_limits[i].min;
            e.extra2 = &row_limits[i].max;
        } else {
            e.extra1 = idev;
            e.extra2 = n;
        }
    }
    // An entry without a name ends the table, which is why conf_dir has room for one more than
    // CONF_FILES.
    d->table[CONF_FILES] = {};
}

}  // namespace

int addrconf_conf_dir_register(net_namespace* n, const char* name, inet6_dev* idev, ipv6_dev_settings* conf)
{
    // The prefix takes 14 characters, an interface name up to 15 and the terminator 1, which makes
    // exactly 30. snprintf returns the length it needed, so a result of 30 or more means the path
    // was cut, and the directory is refused.
    char path[30];
    if (snprintf(path, sizeof(path), "net/ipv6/conf/%s", name) >= int(sizeof(path)))
        return -ENOBUFS;
    auto* d = static_cast<conf_dir*>(kzalloc(sizeof(conf_dir), GFP_KERNEL));
    if (!d)
        return -ENOBUFS;
    fill_dir(d, idev, n, conf);
    // The registration uses d->table in place, so d must stay allocated until it ends. On success
    // conf->sysctl_handle is the way back to d; on failure d is freed here and conf is left
    // unchanged.
    d->header = register_net_sysctl(n, path, d->table);
    if (!d->header) {
        kfree(d);
        return -ENOBUFS;
    }
    conf->sysctl_handle = d->header;
    // Without a device, the record's address tells "all" from "default", so the namespace's
    // conf_all must be set before this call.
    int index = !idev ? (conf == n->ipv6.conf_all ? NETCONF_INDEX_ALL : NETCONF_INDEX_DEFAULT) : idev->net_dev->ifindex;
    inet6_netconf_notify(n, RTM_NETCONF_NEW, NETCONF_KIND_ALL, index, conf);
    return 0;
}

void addrconf_conf_dir_unregister(net_namespace* n, ipv6_dev_settings* conf, int ifindex)
{
    sysctl_header* h = conf->sysctl_handle;
    // Without a directory there is nothing to remove or announce, so a second call for the same
    // record does nothing.
    if (!h)
        return;
    // Steps back from the embedded table to the conf_dir around it. This is read before the
    // unregister call, after which the header may be gone, while d itself is freed only after that
    // call, because the table is in use until then.
    conf_dir* d = reinterpret_cast<conf_dir*>(reinterpret_cast<char*>(h->ctl_table_arg) - offsetof(conf_dir, table));
    conf->sysctl_handle = nullptr;
    unregister_net_sysctl_table(h);
    kfree(d);
    // The record is passed as null, so the message tells only which index lost its settings.
    inet6_netconf_notify(n, RTM_NETCONF_DEL, NETCONF_KIND_NONE, ifindex, nullptr);
}

// The device's forwarding changed: no large receive offload while forwarding, the router
// groups and every settled address's subnet-router anycast address joined or left, and the
// netconf announcement.
void addrconf_forwarding_apply(inet6_dev* idev)
{
    net_device* dev = idev->net_dev;
    const bool on = idev->conf.forwarding != 0;
    // Large receive offload merges packets in a way that cannot be undone exactly when they are
    // sent on. Switching forwarding off does not turn it back on here.
    if (on)
        dev_disable_lro(dev);
    if (dev->flags & IFACE_MULTICAST) {
        const in6_addr* const routers[] = {&in6addr_linklocal_allrouters, &in6addr_interfacelocal_allrouters,
                                           &in6addr_sitelocal_allrouters};
        // Group joins are counted, so each needs one matching leave. The balance holds because the
        // write handler calls this only when the zero-ness of forwarding changed; a second call
        // with forwarding on would join twice.
        for (const in6_addr* group : routers) {
            if (on)
                (void)ipv6_dev_mc_inc(dev, group);
            else
                ipv6_dev_mc_dec(dev, group);
        }
    }
    for (inet6_ifaddr* ifp : list_entries(&idev->addresses, &inet6_ifaddr::dev_link)) {
        // A tentative address has not passed duplicate address detection, so its subnet's anycast
        // address is neither joined nor left here.
        if (ifp->flags & IFA6_F_TENTATIVE)
            continue;
        if (on)
            addrconf_subnet_anycast_join(ifp);
        else
            addrconf_subnet_anycast_leave(ifp);
    }
    inet6_netconf_notify(netdev_namespace(dev), RTM_NETCONF_NEW, NETCONF_ATTR_FORWARDING, dev->ifindex, &idev->conf);
}

void addrconf_disable_apply(inet6_dev* idev)
{
    // The event is handed straight to the IPv6 handler and not sent through the notifier chain, so
    // other listeners do not see the device go down or come up.
    netdev_event_info info = {.dev = idev->net_dev, .extack = nullptr};
    (void)addrconf_netdev_event(nullptr, idev->conf.disable_ipv6 ? NETDEV_DOWN : NETDEV_UP, &info);
}

int addrconf_net_init(net_namespace* n)
{
    auto* all = static_cast<ipv6_dev_settings*>(kmemdup(&ipv6_conf_all_builtin, sizeof(ipv6_dev_settings), GFP_KERNEL));
    auto* dflt =
        static_cast<ipv6_dev_settings*>(kmemdup(&ipv6_conf_default_builtin, sizeof(ipv6_dev_settings), GFP_KERNEL));
    // kfree accepts null, so one branch covers the failure of either copy or of both.
    if (!all || !dflt) {
        kfree(all);
        kfree(dflt);
        return -ENOMEM;
    }
    // With the setting at 1, a new namespace starts from init_net's current values in place of the
    // built-in ones. The pointer test covers init_net's records not being set.
    if (n != &init_net && init_net.ipv6.conf_all && READ_ONCE(sysctl_devconf_inherit_init_net) == 1) {
        *all = *init_net.ipv6.conf_all;
        *dflt = *init_net.ipv6.conf_default;
    }
    // The copy above may have brought along init_net's directory handle. If it were kept, taking
    // down this namespace's record could unregister and free init_net's directory. The secrets are
    // cleared below as well, so none is inherited.
    all->sysctl_handle = dflt->sysctl_handle = nullptr;
    // Applied after the copy, so ipv6_params wins over inherited values in the default record; the
    // "all" record keeps what it has.
    dflt->autoconf = ipv6_params.autoconf;
    dflt->disable_ipv6 = ipv6_params.disable_ipv6;
    all->stable_secret.initialized = false;
    dflt->stable_secret.initialized = false;
    // Both records are published before their directories exist, because the registration compares
    // against conf_all to pick the announced index, and the file handlers use these pointers to
    // tell which record they serve.
    n->ipv6.conf_all = all;
    n->ipv6.conf_default = dflt;
    int err = addrconf_conf_dir_register(n, "all", nullptr, all);
    if (!err) {
        err = addrconf_conf_dir_register(n, "default", nullptr, dflt);
        if (!err)
            return 0;
        // The "all" directory is already live and its rows point into the record, so it has to go
        // before the record is freed. A failure of either registration is reported as -ENOMEM.
        addrconf_conf_dir_unregister(n, all, NETCONF_INDEX_ALL);
    }
    n->ipv6.conf_all = n->ipv6.conf_default = nullptr;
    kfree(dflt);
    kfree(all);
    return -ENOMEM;
}

void addrconf_net_exit(net_namespace* n)
{
    // The directories go first and the records after them, since the rows point into the records
    // and the handle needed for the removal is stored there.
    addrconf_conf_dir_unregister(n, n->ipv6.conf_default, NETCONF_INDEX_DEFAULT);
    addrconf_conf_dir_unregister(n, n->ipv6.conf_all, NETCONF_INDEX_ALL);
    kfree(n->ipv6.conf_default);
    kfree(n->ipv6.conf_all);
    n->ipv6.conf_default = n->ipv6.conf_all = nullptr;
}

pernet_ops addrconf_conf_pernet_ops = {
    .init = addrconf_net_init,
    .exit = addrconf_net_exit,
};

}  // namespace varnu
