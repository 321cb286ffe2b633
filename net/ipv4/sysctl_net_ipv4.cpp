// /proc/sys/net/ipv4: the system-wide table (registered once, with the initial namespace) and
// the per-namespace table. The template rows point at the initial namespace's values; every
// other namespace gets a copy whose value references are moved by the distance between its
// state and the initial namespace's. Most rows use the generic handlers; the handlers here
// check the settings that depend on each other or push a new value into its user.
#include <net/ipv4_sysctl.h>
#include <net/udp.h>

#include <net/inet_sock.h>
#include <net/inetpeer.h>
#include <net/icmp.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/netevent.h>
#include <net/protocol.h>
#include <net/inet_hashtables.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <uapi/varnu/in.h>
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/compiler.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/inet_utils.h>
#include <varnu/jiffies.h>
#include <varnu/lock_guard.h>
#include <varnu/mmzone.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/user_namespace.h>

namespace varnu {

// Gives the IPv4 settings their starting values and their files, and checks what is written to
// them. A handler with rules of its own mostly finds its namespace from the row with owner(), runs
// a generic handler on a copy of the row aimed at a temporary buffer, and publishes the result
// only once it has passed the checks. ipv4_sysctl_start_up computes sysctl_tcp_mem, registers the
// system-wide table and then the namespace hooks. For each namespace ipv4_sysctl_net_init sets the
// values before it registers their rows, and ipv4_sysctl_net_exit unregisters the rows before it
// frees what they point at.
int sysctl_tcp_max_orphans;
unsigned long sysctl_tcp_mem[3];
int sysctl_tcp_low_latency;

// The default must stay within fib_sync_mem_min and fib_sync_mem_max, the limits a write to its
// row is held to.
unsigned sysctl_fib_sync_mem = 524288;

namespace {

using seqlock_write_guard = lock_guard<write_seqlock, write_sequnlock>;

// The limits below are variables because rows hold their addresses, not their values. Several are
// shared beyond what their names say: port_max also bounds the two MSS rows and tcp_min_tso_segs,
// and ttl_max also bounds tcp_retries1. Changing one changes every row that points at it.
int zero = 0;
int one = 1;
int two = 2;
int three = 3;
int four = 4;
int ttl_max = 255;
int port_max = 65535;
int tcp_min_mss_floor = 48;
int tcp_syn_retries_max = 127;
// The setting is used as a shift count on a 32-bit int, to the right by its size when negative, so
// neither sign may reach 32.
int tcp_adv_win_scale_min = -31;
int tcp_adv_win_scale_max = 31;
int min_rtt_wlen_max = 86400;  // one day, in seconds
int pacing_ratio_max = 1000;
int comp_sack_nr_max = 255;
int gid_max = 0x7fffffff;
// Unsigned, as are the two limits after it, because proc_douintvec_minmax compares unsigned
// values; the int limits above belong to proc_dointvec_minmax.
unsigned probe_interval_max = 17179869;  // seconds that still fit a 32-bit jiffies count
unsigned fib_sync_mem_min = 65536;
unsigned fib_sync_mem_max = 64u << 20;

// One bit for each port from 0 to 65535, which makes a bitmap of 8192 bytes. The row's length is
// given in bits, the allocation in bytes.
constexpr unsigned RESERVED_PORTS_BITS = 65536;

// The namespace whose ipv4_net_state holds `field` at `data` (a row of a namespace's copy).
template <typename T>
net_namespace* owner(const sysctl_table* table, T ipv4_net_state::*field)
{
    // The field's distance from the start of init_net is the same in every namespace, so taking it
    // off the row's data pointer gives the namespace. If the field lies 0x40 bytes into init_net
    // and data is N + 0x40, the result is N. This holds only if `field` is the very one the row
    // points at; any other yields a wrong pointer.
    const char* at_init = reinterpret_cast<const char*>(&(init_net.ipv4.*field));
    ptrdiff_t offset = at_init - reinterpret_cast<const char*>(&init_net);
    return reinterpret_cast<net_namespace*>(static_cast<char*>(table->data) - offset);
}

// Copies both ends under the sequence counter and starts over if a writer came in between, so the
// pair comes from one write, never the low end of one range and the high end of another.
void local_port_range_read(net_namespace* net, int range[2])
{
    unsigned seq;
    do {
        seq = read_seqbegin(&net->ipv4.ip_local_ports_lock);
        range[0] = net->ipv4.sysctl_ip_local_port_range[0];
        range[1] = net->ipv4.sysctl_ip_local_port_range[1];
    } while (read_seqretry(&net->ipv4.ip_local_ports_lock, seq));
}

// The same retry loop under the lock of its own range: a torn pair could admit groups that neither
// the old nor the new range holds.
void ping_group_range_read(net_namespace* net, kgid_t range[2])
{
    unsigned seq;
    do {
        seq = read_seqbegin(&net->ipv4.ping_group_range_lock);
        range[0] = net->ipv4.sysctl_ping_group_range[0];
        range[1] = net->ipv4.sysctl_ping_group_range[1];
    } while (read_seqretry(&net->ipv4.ping_group_range_lock, seq));
}

// Points the protocol's active early-demultiplex hook at its handler, or clears it.
void early_demux_switch(int protocol, bool enabled)
{
    // The transports that have an early demultiplexer register a writable record: the active
    // hook is theirs to be switched by this setting.
    auto* p = const_cast<inet_protocol*>(READ_ONCE(inet_protos[protocol]));
    // Does nothing for a protocol that is not registered or has no early demultiplexer.
    // early_demux_handler keeps the function while the active hook is cleared, which is what lets
    // a later call switch it on again.
    if (p && p->early_demux_handler)
        WRITE_ONCE(p->early_demux, enabled ? p->early_demux_handler : nullptr);
}

}  // namespace

// Stores a pair the caller has already checked; nothing here tests order or limits. The sysctl
// handler below is one such caller.
void set_local_port_range(net_namespace* net, const int range[2])
{
    ipv4_net_state& v4 = net->ipv4;
    // Bottom halves stay off for the whole write. One that ran on this CPU in the middle of it and
    // read the range would retry forever, waiting for a writer it had interrupted.
    local_bh_disable();
    seqlock_write_guard g(&v4.ip_local_ports_lock);
    // Warns when both ends are odd or both even: 32768 to 60999 passes quietly, 1024 to 65534 does
    // not. The flag is set even if the rate limit swallows the message, so a namespace gets one
    // attempt at most.
    if ((range[0] & 1) == (range[1] & 1) && !v4.ip_local_ports_parity_warned) {
        v4.ip_local_ports_parity_warned = true;
        if (net_ratelimit())
            pr_err("ip_local_port_range: prefer different parity for start/end values.\n");
    }
    v4.sysctl_ip_local_port_range[0] = range[0];
    v4.sysctl_ip_local_port_range[1] = range[1];
    // Unlocked by hand because the guard would otherwise hold the lock until the function returns,
    // which is after bottom halves are back on.
    g.unlock();
    local_bh_enable();
}

// Works on a local pair, so that a write that fails to parse or breaks a limit leaves the live
// range as it was.
int ipv4_sysctl_local_port_range(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                                 s64* ppos)
{
    net_namespace* net = owner(table, &ipv4_net_state::sysctl_ip_local_port_range);
    int range[2];
    local_port_range_read(net, range);
    sysctl_table t = *table;
    t.data = range;
    t.maxlen = sizeof(range);
    t.extra1 = &one;
    t.extra2 = &port_max;
    int err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (!write || err)
        return err;
    // Together with the check in ipv4_sysctl_unprivileged_port_start this keeps the range from
    // starting below the first unprivileged port. With that port at 1024, "1000 2000" is refused
    // and "1024 2000" is accepted. A range of a single port is allowed.
    if (range[1] < range[0] || range[0] < READ_ONCE(net->ipv4.sysctl_ip_unprivileged_port_start))
        return -EINVAL;
    set_local_port_range(net, range);
    return 0;
}

// Parses into a local value first, since the new start has to be held against the local port range
// before anyone may see it.
int ipv4_sysctl_unprivileged_port_start(const sysctl_table* table, int write, void __user* buffer,
                                        size_t* lenp, s64* ppos)
{
    net_namespace* net = owner(table, &ipv4_net_state::sysctl_ip_unprivileged_port_start);
    int value = READ_ONCE(net->ipv4.sysctl_ip_unprivileged_port_start);
    sysctl_table t = *table;
    t.data = &value;
    t.maxlen = sizeof(value);
    t.extra1 = &zero;
    t.extra2 = &port_max;
    int err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (!write || err)
        return err;
    int range[2];
    local_port_range_read(net, range);
    // The other half of the rule: with a range starting at 32768, a value of 32768 is still
    // accepted and 32769 is refused.
    if (value > range[0])
        return -EINVAL;
    WRITE_ONCE(net->ipv4.sysctl_ip_unprivileged_port_start, value);
    return 0;
}

// Groups are stored as kernel ids but shown and parsed as the ids of the caller's user namespace,
// so the same stored range may read differently from two user namespaces.
int ipv4_sysctl_ping_group_range(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                                 s64* ppos)
{
    net_namespace* net = owner(table, &ipv4_net_state::sysctl_ping_group_range);
    user_namespace* user_ns = current_user_ns();
    kgid_t stored[2];
    ping_group_range_read(net, stored);
    int range[2] = {int(from_kgid_munged(user_ns, stored[0])), int(from_kgid_munged(user_ns, stored[1]))};
    sysctl_table t = *table;
    t.data = range;
    t.maxlen = sizeof(range);
    t.extra1 = &zero;
    t.extra2 = &gid_max;
    int err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (!write || err)
        return err;
    kgid_t low = make_kgid(user_ns, u32(range[0]));
    kgid_t high = make_kgid(user_ns, u32(range[1]));
    // Both numbers must map to a group in the writer's user namespace. This comes before the order
    // test, so a reversed range with an unmapped number is refused, not taken as empty.
    if (!gid_valid(low) || !gid_valid(high))
        return -EINVAL;
    // The order is tested twice, as written and as kernel ids, because a mapping need not keep the
    // order. A write of "10 5" ends up stored as 1 to 0, which no group can satisfy.
    if (range[1] < range[0] || gid_lt(high, low)) {
        // An empty range: no group may open ping sockets.
        low = make_kgid(&init_user_ns, 1);
        high = make_kgid(&init_user_ns, 0);
    }
    seqlock_write_guard g(&net->ipv4.ping_group_range_lock);
    net->ipv4.sysctl_ping_group_range[0] = low;
    net->ipv4.sysctl_ping_group_range[1] = high;
    return 0;
}

// The row's data is the algorithm's ops pointer, not text, and serves only to find the namespace.
// The name passes through a local buffer, which holds the present default for a read and the
// written name for a write.
int ipv4_sysctl_congestion_control(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                                   s64* ppos)
{
    net_namespace* net = owner(table, &ipv4_net_state::tcp_congestion_control_ops);
    char name[TCP_CA_NAME_MAX + 1] = {};
    tcp_cong_default_name(net, name);
    sysctl_table t = *table;
    t.data = name;
    t.maxlen = sizeof(name);
    int err = proc_dostring(&t, write, buffer, lenp, ppos);
    if (!write || err)
        return err;
    // The outcome of the lookup is the outcome of the write, so a name that cannot be made the
    // default is reported to the writer.
    return tcp_congestion_set_default(net, name);
}

// The registry's names, for reading only: the table's maxlen is the text's room.
int ipv4_sysctl_available_congestion_control(const sysctl_table* table, int write, void __user* buffer,
                                             size_t* lenp, s64* ppos)
{
    sysctl_table t = *table;
    // The row itself has null data; the text is built afresh for each access and freed before
    // returning.
    t.data = kmalloc(TCP_CA_BUF_MAX, GFP_USER);
    if (!t.data)
        return -ENOMEM;
    t.maxlen = TCP_CA_BUF_MAX;
    tcp_cong_list_available(static_cast<char*>(t.data), TCP_CA_BUF_MAX);
    int err = proc_dostring(&t, write, buffer, lenp, ppos);
    kfree(t.data);
    return err;
}

// The registered upper-layer protocols' names, for reading only.
int ipv4_sysctl_available_ulp(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    sysctl_table t = *table;
    t.data = kmalloc(TCP_ULP_BUF_MAX, GFP_USER);
    if (!t.data)
        return -ENOMEM;
    t.maxlen = TCP_ULP_BUF_MAX;
    tcp_ulp_list_names(static_cast<char*>(t.data), TCP_ULP_BUF_MAX);
    int err = proc_dostring(&t, write, buffer, lenp, ppos);
    kfree(t.data);
    return err;
}

// The buffer starts with the present list, which is what a read returns. On a write proc_dostring
// puts the caller's text in its place and that becomes the new list. The row is in the system-wide
// table, so no namespace is looked up.
int ipv4_sysctl_allowed_congestion_control(const sysctl_table* table, int write, void __user* buffer,
                                           size_t* lenp, s64* ppos)
{
    sysctl_table t = *table;
    t.data = kmalloc(TCP_CA_BUF_MAX, GFP_USER);
    if (!t.data)
        return -ENOMEM;
    t.maxlen = TCP_CA_BUF_MAX;
    tcp_cong_list_allowed(static_cast<char*>(t.data), TCP_CA_BUF_MAX);
    int err = proc_dostring(&t, write, buffer, lenp, ppos);
    if (write && !err)
        err = tcp_cong_set_allowed(static_cast<char*>(t.data));
    kfree(t.data);
    return err;
}

// The Fast Open keys as text: each 16-byte key as four 32-bit words of four key bytes in
// little-endian order, "%08x-%08x-%08x-%08x", the backup after a comma; no key at all reads
// as one of zeros. A write installs the primary key and the backup, if given.
constexpr unsigned FASTOPEN_KEY_TEXT = 74;
constexpr unsigned FASTOPEN_KEY_LEN = 16;

// Turns the four words back into 16 bytes, the reverse of the printing below: a first word of
// "03020100" becomes the bytes 00 01 02 03. With fewer than four words it returns false and leaves
// the key untouched.
bool fastopen_key_parse(const char* text, u8* key)
{
    u32 w[4];
    if (sscanf(text, "%x-%x-%x-%x", &w[0], &w[1], &w[2], &w[3]) != 4)
        return false;
    for (int i = 0; i < 4; i++)
        put_unaligned_le32(w[i], key + 4 * i);
    return true;
}

int ipv4_sysctl_fastopen_key(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    net_namespace* net = owner(table, &ipv4_net_state::tcp_fastopen_ctx);
    char* text = static_cast<char*>(kmalloc(FASTOPEN_KEY_TEXT, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    // Zeroed so that the case of no key, where n is raised to 1 below, prints zeros and not stack
    // contents.
    u8 keys[2 * FASTOPEN_KEY_LEN] = {};
    int n = tcp_fastopen_read_keys(net, nullptr, keys);
    if (n < 1)
        n = 1;
    size_t off = 0;
    for (int i = 0; i < n; i++) {
        const u8* k = keys + i * FASTOPEN_KEY_LEN;
        // A key takes 35 characters, eight digits four times and three dashes. Two keys and the
        // comma make 71, or 72 with the terminator, which fits FASTOPEN_KEY_TEXT; another key
        // would not.
        off += size_t(snprintf(text + off, FASTOPEN_KEY_TEXT - off, "%s%08x-%08x-%08x-%08x", i ? "," : "",
                               get_unaligned_le32(k), get_unaligned_le32(k + 4), get_unaligned_le32(k + 8),
                               get_unaligned_le32(k + 12)));
    }
    sysctl_table t = *table;
    t.data = text;
    t.maxlen = FASTOPEN_KEY_TEXT;
    int err = proc_dostring(&t, write, buffer, lenp, ppos);
    if (write && !err) {
        // Cuts the text in two at the comma: the terminator ends the primary key, and backup moves
        // on to the character after it. Without a comma backup stays null.
        char* backup = strchr(text, ',');
        if (backup)
            *backup++ = '\0';
        u8 primary_key[FASTOPEN_KEY_LEN];
        u8 backup_key[FASTOPEN_KEY_LEN];
        // Both keys are parsed before either is installed, so a malformed backup leaves the
        // present keys in force even if the primary is good.
        if (!fastopen_key_parse(text, primary_key) || (backup && !fastopen_key_parse(backup, backup_key)))
            err = -EINVAL;
        else
            err = tcp_fastopen_install_keys(net, nullptr, primary_key, backup ? backup_key : nullptr);
    }
    kfree(text);
    return err;
}

// Uses the row directly, limits included, since the value needs no check against another setting.
int ipv4_sysctl_tfo_blackhole_timeout(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                                      s64* ppos)
{
    net_namespace* net = owner(table, &ipv4_net_state::sysctl_tcp_fastopen_blackhole_timeout);
    int err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // Any successful write clears the count, even one that repeats the present value. A refused
    // write leaves it alone.
    if (write && !err)
        atomic_set(&net->ipv4.tfo_disable_count, 0);
    return err;
}

int ipv4_sysctl_multipath_hash_policy(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                                      s64* ppos)
{
    net_namespace* net = owner(table, &ipv4_net_state::route_multipath_hash_policy);
    int err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // Sent after the value is stored, so a listener that reads the setting from the namespace
    // finds the new one.
    if (write && !err)
        call_netevent_notifiers(NETEVENT_IPV4_MPATH_HASH_UPDATE, net);
    return err;
}

int ipv4_sysctl_forward_update_priority(const sysctl_table* table, int write, void __user* buffer,
                                        size_t* lenp, s64* ppos)
{
    net_namespace* net = owner(table, &ipv4_net_state::sysctl_ip_forward_update_priority);
    int err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // Follows a successful write only, with the new priority setting already in place; reads and
    // refused values notify nobody.
    if (write && !err)
        call_netevent_notifiers(NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE, net);
    return err;
}

// The initial namespace's value decides for the whole system, whichever namespace wrote.
int ipv4_sysctl_tcp_early_demux(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                                s64* ppos)
{
    int err = proc_dointvec(table, write, buffer, lenp, ppos);
    // A write in another namespace changes that namespace's own value and then merely sets the
    // hook again to what the initial namespace already asked for.
    if (write && !err)
        early_demux_switch(IPPROTO_TCP, READ_ONCE(init_net.ipv4.sysctl_tcp_early_demux) != 0);
    return err;
}

int ipv4_sysctl_udp_early_demux(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                                s64* ppos)
{
    int err = proc_dointvec(table, write, buffer, lenp, ppos);
    // Same rule as for TCP, but driven by the UDP setting, so the two hooks can be switched
    // independently.
    if (write && !err)
        early_demux_switch(IPPROTO_UDP, READ_ONCE(init_net.ipv4.sysctl_udp_early_demux) != 0);
    return err;
}

// The length is the size of the field, so an array such as sysctl_tcp_wmem becomes one row of
// three numbers. `field` may be a path into a nested struct, as in the tcp_max_tw_buckets row.
#define ROW(name, field, handler, min, max) \
    {name, &init_net.ipv4.field, sizeof(init_net.ipv4.field), 0644, nullptr, handler, nullptr, min, max}
// Without limits the file takes any int, negative ones included; code that uses such a setting has
// to cope with that.
#define INT_ROW(name, field) ROW(name, field, proc_dointvec, nullptr, nullptr)
// A null limit leaves that side open. The limits apply to every number of an array row, so with
// &one no element of tcp_wmem can be 0.
#define MINMAX_ROW(name, field, min, max) ROW(name, field, proc_dointvec_minmax, min, max)

// These rows point at plain globals and are registered once as they stand, never copied or
// shifted. Those with null data have handlers that supply their own buffer. The empty row at the
// end marks the end of the table.
sysctl_table ipv4_global_sysctl_table[] = {
    {"tcp_max_orphans", &sysctl_tcp_max_orphans, sizeof(int), 0644, nullptr, proc_dointvec},
    {"inet_peer_threshold", &inet_peer_threshold, sizeof(int), 0644, nullptr, proc_dointvec},
    {"inet_peer_minttl", &inet_peer_minttl, sizeof(int), 0644, nullptr, proc_dointvec_jiffies},
    {"inet_peer_maxttl", &inet_peer_maxttl, sizeof(int), 0644, nullptr, proc_dointvec_jiffies},
    {"tcp_mem", sysctl_tcp_mem, sizeof(sysctl_tcp_mem), 0644, nullptr, proc_doulongvec_minmax},
    {"tcp_low_latency", &sysctl_tcp_low_latency, sizeof(int), 0644, nullptr, proc_dointvec},
    {"tcp_available_congestion_control", nullptr, TCP_CA_BUF_MAX, 0444, nullptr, ipv4_sysctl_available_congestion_control},
    {"tcp_allowed_congestion_control", nullptr, TCP_CA_BUF_MAX, 0644, nullptr,
     ipv4_sysctl_allowed_congestion_control},
    {"tcp_available_ulp", nullptr, TCP_ULP_BUF_MAX, 0444, nullptr, ipv4_sysctl_available_ulp},
    {"icmp_msgs_per_sec", &sysctl_icmp_msgs_per_sec, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
     &zero},
    {"icmp_msgs_burst", &sysctl_icmp_msgs_burst, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero},
    {"udp_mem", sysctl_udp_mem, sizeof(sysctl_udp_mem), 0644, nullptr, proc_doulongvec_minmax},
    {"fib_sync_mem", &sysctl_fib_sync_mem, sizeof(unsigned), 0644, nullptr, proc_douintvec_minmax, nullptr,
     &fib_sync_mem_min, &fib_sync_mem_max},
    {"tcp_tx_skb_cache", &tcp_tx_skb_cache_key, sizeof(static_key), 0644, nullptr, sysctl_static_key_handler},
    {},
};

// The ICMP rows keep the limits ICMP has always had: values outside them mean nothing.
sysctl_table ipv4_net_sysctl_table[] = {
    MINMAX_ROW("icmp_echo_ignore_all", sysctl_icmp_echo_ignore_all, &zero, &one),
    MINMAX_ROW("icmp_echo_ignore_broadcasts", sysctl_icmp_echo_ignore_broadcasts, &zero, &one),
    MINMAX_ROW("icmp_ignore_bogus_error_responses", sysctl_icmp_ignore_bogus_error_responses, &zero, &one),
    MINMAX_ROW("icmp_errors_use_inbound_ifaddr", sysctl_icmp_errors_use_inbound_ifaddr, &zero, &one),
    ROW("icmp_ratelimit", sysctl_icmp_ratelimit, proc_dointvec_ms_jiffies, nullptr, nullptr),
    INT_ROW("icmp_ratemask", sysctl_icmp_ratemask),
    ROW("ping_group_range", sysctl_ping_group_range, ipv4_sysctl_ping_group_range, nullptr, nullptr),
    INT_ROW("tcp_ecn", sysctl_tcp_ecn),
    INT_ROW("tcp_ecn_fallback", sysctl_tcp_ecn_fallback),
    INT_ROW("ip_dynaddr", sysctl_ip_dynaddr),
    INT_ROW("ip_early_demux", sysctl_ip_early_demux),
    ROW("udp_early_demux", sysctl_udp_early_demux, ipv4_sysctl_udp_early_demux, nullptr, nullptr),
    ROW("tcp_early_demux", sysctl_tcp_early_demux, ipv4_sysctl_tcp_early_demux, nullptr, nullptr),
    MINMAX_ROW("ip_default_ttl", sysctl_ip_default_ttl, &one, &ttl_max),
    ROW("ip_local_port_range", sysctl_ip_local_port_range, ipv4_sysctl_local_port_range, nullptr, nullptr),
    {"ip_local_reserved_ports", &init_net.ipv4.sysctl_local_reserved_ports, RESERVED_PORTS_BITS, 0644, nullptr,
     proc_do_large_bitmap},
    MINMAX_ROW("ip_no_pmtu_disc", sysctl_ip_no_pmtu_disc, &zero, &three),
    MINMAX_ROW("ip_forward_use_pmtu", sysctl_ip_forward_use_pmtu, &zero, &one),
    ROW("ip_forward_update_priority", sysctl_ip_forward_update_priority, ipv4_sysctl_forward_update_priority,
        &zero, &one),
    INT_ROW("ip_nonlocal_bind", sysctl_ip_nonlocal_bind),
    MINMAX_ROW("fwmark_reflect", sysctl_fwmark_reflect, &zero, &one),
    INT_ROW("tcp_fwmark_accept", sysctl_tcp_fwmark_accept),
    INT_ROW("tcp_mtu_probing", sysctl_tcp_mtu_probing),
    INT_ROW("tcp_base_mss", sysctl_tcp_base_mss),
    MINMAX_ROW("tcp_min_snd_mss", sysctl_tcp_min_snd_mss, &tcp_min_mss_floor, &port_max),
    MINMAX_ROW("tcp_mtu_probe_floor", sysctl_tcp_mtu_probe_floor, &tcp_min_mss_floor, &port_max),
    INT_ROW("tcp_probe_threshold", sysctl_tcp_probe_threshold),
    ROW("tcp_probe_interval", sysctl_tcp_probe_interval, proc_douintvec_minmax, nullptr, &probe_interval_max),
    INT_ROW("igmp_link_local_mcast_reports", sysctl_igmp_llm_reports),
    INT_ROW("igmp_max_memberships", sysctl_igmp_max_memberships),
    INT_ROW("igmp_max_msf", sysctl_igmp_max_msf),
    MINMAX_ROW("igmp_qrv", sysctl_igmp_qrv, &one, nullptr),
    ROW("tcp_congestion_control", tcp_congestion_control_ops, ipv4_sysctl_congestion_control, nullptr, nullptr),
    ROW("tcp_keepalive_time", sysctl_tcp_keepalive_time, proc_dointvec_jiffies, nullptr, nullptr),
    INT_ROW("tcp_keepalive_probes", sysctl_tcp_keepalive_probes),
    ROW("tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl, proc_dointvec_jiffies, nullptr, nullptr),
    MINMAX_ROW("tcp_syn_retries", sysctl_tcp_syn_retries, &one, &tcp_syn_retries_max),
    INT_ROW("tcp_synack_retries", sysctl_tcp_synack_retries),
    INT_ROW("tcp_syncookies", sysctl_tcp_syncookies),
    INT_ROW("tcp_reordering", sysctl_tcp_reordering),
    MINMAX_ROW("tcp_retries1", sysctl_tcp_retries1, nullptr, &ttl_max),
    INT_ROW("tcp_retries2", sysctl_tcp_retries2),
    INT_ROW("tcp_orphan_retries", sysctl_tcp_orphan_retries),
    ROW("tcp_fin_timeout", sysctl_tcp_fin_timeout, proc_dointvec_jiffies, nullptr, nullptr),
    ROW("tcp_notsent_lowat", sysctl_tcp_notsent_lowat, proc_douintvec, nullptr, nullptr),
    MINMAX_ROW("tcp_tw_reuse", sysctl_tcp_tw_reuse, &zero, &two),
    INT_ROW("tcp_max_tw_buckets", tcp_death_row.sysctl_max_tw_buckets),
    INT_ROW("tcp_max_syn_backlog", sysctl_tcp_max_syn_backlog),
    INT_ROW("tcp_fastopen", sysctl_tcp_fastopen),
    {"tcp_fastopen_key", &init_net.ipv4.tcp_fastopen_ctx, FASTOPEN_KEY_TEXT, 0600, nullptr, ipv4_sysctl_fastopen_key},
    ROW("tcp_fastopen_blackhole_timeout_sec", sysctl_tcp_fastopen_blackhole_timeout,
        ipv4_sysctl_tfo_blackhole_timeout, &zero, nullptr),
    MINMAX_ROW("fib_multipath_use_neigh", fib_multipath_use_neigh, &zero, &one),
    ROW("fib_multipath_hash_policy", route_multipath_hash_policy, ipv4_sysctl_multipath_hash_policy, &zero,
        &two),
    ROW("ip_unprivileged_port_start", sysctl_ip_unprivileged_port_start, ipv4_sysctl_unprivileged_port_start,
        nullptr, nullptr),
    INT_ROW("tcp_sack", sysctl_tcp_sack),
    INT_ROW("tcp_window_scaling", sysctl_tcp_window_scaling),
    INT_ROW("tcp_timestamps", sysctl_tcp_timestamps),
    MINMAX_ROW("tcp_early_retrans", sysctl_tcp_early_retrans, &zero, &four),
    INT_ROW("tcp_recovery", sysctl_tcp_recovery),
    INT_ROW("tcp_thin_linear_timeouts", sysctl_tcp_thin_linear_timeouts),
    INT_ROW("tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle),
    INT_ROW("tcp_retrans_collapse", sysctl_tcp_retrans_collapse),
    INT_ROW("tcp_stdurg", sysctl_tcp_stdurg),
    INT_ROW("tcp_rfc1337", sysctl_tcp_rfc1337),
    INT_ROW("tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow),
    INT_ROW("tcp_fack", sysctl_tcp_fack),
    INT_ROW("tcp_max_reordering", sysctl_tcp_max_reordering),
    INT_ROW("tcp_dsack", sysctl_tcp_dsack),
    INT_ROW("tcp_app_win", sysctl_tcp_app_win),
    MINMAX_ROW("tcp_adv_win_scale", sysctl_tcp_adv_win_scale, &tcp_adv_win_scale_min, &tcp_adv_win_scale_max),
    INT_ROW("tcp_frto", sysctl_tcp_frto),
    INT_ROW("tcp_no_metrics_save", sysctl_tcp_nometrics_save),
    INT_ROW("tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf),
    INT_ROW("tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor),
    INT_ROW("tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows),
    INT_ROW("tcp_limit_output_bytes", sysctl_tcp_limit_output_bytes),
    INT_ROW("tcp_challenge_ack_limit", sysctl_tcp_challenge_ack_limit),
    MINMAX_ROW("tcp_min_tso_segs", sysctl_tcp_min_tso_segs, &one, &port_max),
    MINMAX_ROW("tcp_min_rtt_wlen", sysctl_tcp_min_rtt_wlen, &zero, &min_rtt_wlen_max),
    MINMAX_ROW("tcp_autocorking", sysctl_tcp_autocorking, &zero, &one),
    ROW("tcp_invalid_ratelimit", sysctl_tcp_invalid_ratelimit, proc_dointvec_ms_jiffies, nullptr, nullptr),
    MINMAX_ROW("tcp_pacing_ss_ratio", sysctl_tcp_pacing_ss_ratio, &zero, &pacing_ratio_max),
    MINMAX_ROW("tcp_pacing_ca_ratio", sysctl_tcp_pacing_ca_ratio, &zero, &pacing_ratio_max),
    MINMAX_ROW("tcp_wmem", sysctl_tcp_wmem, &one, nullptr),
    MINMAX_ROW("tcp_rmem", sysctl_tcp_rmem, &one, nullptr),
    ROW("tcp_comp_sack_delay_ns", sysctl_tcp_comp_sack_delay_ns, proc_doulongvec_minmax, nullptr, nullptr),
    MINMAX_ROW("tcp_comp_sack_nr", sysctl_tcp_comp_sack_nr, &zero, &comp_sack_nr_max),
    MINMAX_ROW("udp_rmem_min", sysctl_udp_rmem_min, &one, nullptr),
    MINMAX_ROW("udp_wmem_min", sysctl_udp_wmem_min, &one, nullptr),
    {},
};

#undef MINMAX_ROW
#undef INT_ROW
#undef ROW

namespace {

// Counts the empty end row too, which is why the loop that shifts the rows stops one short of it.
constexpr unsigned NET_ROWS = sizeof(ipv4_net_sysctl_table) / sizeof(ipv4_net_sysctl_table[0]);

// Three memory thresholds in pages from the start-up's free buffer pages.
void memory_thresholds(unsigned long out[3], unsigned long divisor)
{
    // With a divisor of 16, 1000000 free pages give a limit of 62500 and thresholds of 46875,
    // 62500 and 93750. On a small machine the floor of 128 gives 96, 128 and 192. Dividing by 4
    // first rounds down: a limit of 130 also gives 96 and 192 around it.
    unsigned long limit = nr_free_buffer_pages() / divisor;
    if (limit < 128)
        limit = 128;
    out[0] = limit / 4 * 3;
    out[1] = limit;
    out[2] = limit / 4 * 6;
}

// The values every namespace starts with. A new namespace copies the initial namespace's
// buffer sizes and congestion-control algorithm as they are now.
void tcp_settings_init(net_namespace* net)
{
    // Runs before the namespace's rows are registered, so no reader sees a half-filled state and
    // no write can be overwritten by a default.
    ipv4_net_state& v = net->ipv4;
    v.sysctl_tcp_ecn = 2;
    v.sysctl_tcp_ecn_fallback = 1;
    v.sysctl_tcp_base_mss = 1024;
    v.sysctl_tcp_min_snd_mss = 48;
    v.sysctl_tcp_mtu_probe_floor = 48;
    v.sysctl_tcp_probe_threshold = 8;
    v.sysctl_tcp_probe_interval = 600;
    // Settings whose rows convert jiffies are stored multiplied by HZ: this one reads as 7200.
    // sysctl_tcp_probe_interval and the Fast Open blackhole timeout are stored as plain numbers
    // because their rows do not convert.
    v.sysctl_tcp_keepalive_time = int(7200 * HZ);
    v.sysctl_tcp_keepalive_probes = 9;
    v.sysctl_tcp_keepalive_intvl = int(75 * HZ);
    v.sysctl_tcp_syn_retries = 6;
    v.sysctl_tcp_synack_retries = 5;
    v.sysctl_tcp_syncookies = 1;
    v.sysctl_tcp_reordering = 3;
    v.sysctl_tcp_retries1 = 3;
    v.sysctl_tcp_retries2 = 15;
    v.sysctl_tcp_fin_timeout = int(60 * HZ);
    // The largest unsigned value; its row uses the unsigned handler, as a signed one would show it
    // as -1.
    v.sysctl_tcp_notsent_lowat = 0xffffffffu;
    v.sysctl_tcp_tw_reuse = 2;
    // Both follow the established-connection hash (none before TCP's start-up made it): half
    // its buckets, and a 128th of them but at least 128.
    u32 ehash_buckets = tcp_hashinfo.ehash ? tcp_hashinfo.ehash_mask + 1 : 0;
    v.tcp_death_row.hashinfo = &tcp_hashinfo;
    // With 65536 buckets this gives 32768, and the backlog below becomes 512. With 8192 buckets a
    // 128th is only 64, so the backlog is raised to 128. With no hash yet the two are 0 and 128.
    v.tcp_death_row.sysctl_max_tw_buckets = s32(ehash_buckets / 2);
    v.sysctl_tcp_max_syn_backlog = int(ehash_buckets / 128 > 128 ? ehash_buckets / 128 : 128);
    v.sysctl_tcp_fastopen = 1;
    v.sysctl_tcp_fastopen_blackhole_timeout = 3600;
    atomic_set(&v.tfo_disable_count, 0);
    v.sysctl_tcp_sack = 1;
    v.sysctl_tcp_window_scaling = 1;
    v.sysctl_tcp_timestamps = 1;
    v.sysctl_tcp_early_retrans = 3;
    v.sysctl_tcp_recovery = 1;
    v.sysctl_tcp_slow_start_after_idle = 1;
    v.sysctl_tcp_retrans_collapse = 1;
    v.sysctl_tcp_max_reordering = 300;
    v.sysctl_tcp_dsack = 1;
    v.sysctl_tcp_app_win = 31;
    v.sysctl_tcp_adv_win_scale = 1;
    v.sysctl_tcp_frto = 2;
    v.sysctl_tcp_moderate_rcvbuf = 1;
    v.sysctl_tcp_tso_win_divisor = 3;
    v.sysctl_tcp_limit_output_bytes = 1048576;
    v.sysctl_tcp_challenge_ack_limit = 1000;
    v.sysctl_tcp_min_tso_segs = 2;
    v.sysctl_tcp_min_rtt_wlen = 300;
    v.sysctl_tcp_autocorking = 1;
    // Half a second in jiffies; the row shows it in milliseconds.
    v.sysctl_tcp_invalid_ratelimit = int(500 * HZ / 1000);
    v.sysctl_tcp_pacing_ss_ratio = 200;
    v.sysctl_tcp_pacing_ca_ratio = 120;
    v.sysctl_tcp_comp_sack_delay_ns = 1000000;
    v.sysctl_tcp_comp_sack_nr = 44;
    v.sysctl_udp_rmem_min = 4096;
    v.sysctl_udp_wmem_min = 4096;
    // Only the initial namespace sizes its buffers from memory. Its values must be in place before
    // any other namespace is set up, as the other branch copies them.
    if (net_eq(net, &init_net)) {
        unsigned long pages = nr_free_buffer_pages();
        unsigned long big = pages * 32;
        v.sysctl_tcp_wmem[0] = 4096;
        v.sysctl_tcp_wmem[1] = 16384;
        // The ceiling is 32 bytes for each free page, held between 65536 and 4194304: 100000 pages
        // give 3200000, 1000 pages give 65536, and anything above 131072 pages gives the maximum.
        v.sysctl_tcp_wmem[2] = int(big > 4194304 ? 4194304 : big < 65536 ? 65536 : big);
        v.sysctl_tcp_rmem[0] = 4096;
        v.sysctl_tcp_rmem[1] = 131072;
        // The same product with wider limits: 3000 pages come to 96000, which is raised to 131072
        // so that the maximum is not below the default in the middle element.
        v.sysctl_tcp_rmem[2] = int(big > 6291456 ? 6291456 : big < 131072 ? 131072 : big);
    } else {
        // Later writes in either namespace do not reach the other, since the arrays are copied and
        // not shared.
        memcpy(v.sysctl_tcp_wmem, init_net.ipv4.sysctl_tcp_wmem, sizeof(v.sysctl_tcp_wmem));
        memcpy(v.sysctl_tcp_rmem, init_net.ipv4.sysctl_tcp_rmem, sizeof(v.sysctl_tcp_rmem));
    }
    tcp_cong_net_init(net);
}

sysctl_header* ipv4_global_header;

}  // namespace

// Returns 0 with the table registered, or -ENOMEM with the bitmap and any copied table freed
// again. The initial namespace registers the template itself; the others need their own copy
// because the rows carry addresses.
int ipv4_sysctl_net_init(net_namespace* net)
{
    tcp_settings_init(net);
    // The bitmap comes first: its file may be read as soon as the table is registered.
    net->ipv4.sysctl_local_reserved_ports =
        static_cast<unsigned long*>(kzalloc(RESERVED_PORTS_BITS / 8, GFP_KERNEL));
    if (!net->ipv4.sysctl_local_reserved_ports)
        return -ENOMEM;
    sysctl_table* table = ipv4_net_sysctl_table;
    if (!net_eq(net, &init_net)) {
        table = static_cast<sysctl_table*>(kmemdup(ipv4_net_sysctl_table, sizeof(ipv4_net_sysctl_table), GFP_KERNEL));
        if (!table)
            goto out_bitmap;
        // Moves each row from init_net to the same place in this namespace. It relies on every row
        // of the template pointing inside init_net: a row for a plain global would end up at an
        // unrelated address, so such settings belong in the global table.
        ptrdiff_t shift = reinterpret_cast<char*>(net) - reinterpret_cast<char*>(&init_net);
        for (unsigned i = 0; i + 1 < NET_ROWS; i++)
            table[i].data = static_cast<char*>(table[i].data) + shift;
    }
    net->ipv4.ipv4_sysctls = register_net_sysctl(net, "net/ipv4", table);
    if (net->ipv4.ipv4_sysctls)
        return 0;
    // Only a copy may be freed; the template is static and stays in use by the initial namespace.
    if (table != ipv4_net_sysctl_table)
        kfree(table);
// Reached both when the copy could not be made and when registration failed. The pointer is
// cleared so that nothing is left referring to the freed bitmap.
out_bitmap:
    kfree(net->ipv4.sysctl_local_reserved_ports);
    net->ipv4.sysctl_local_reserved_ports = nullptr;
    return -ENOMEM;
}

void ipv4_sysctl_net_exit(net_namespace* net)
{
    if (sysctl_header* h = net->ipv4.ipv4_sysctls) {
        // Taken out of the header first, because the header is not to be touched once it has been
        // unregistered.
        sysctl_table* table = h->ctl_table_arg;
        unregister_net_sysctl_table(h);
        // Freed only after unregistering, while the header can no longer lead a reader to the
        // rows. The template is skipped here as well.
        if (table != ipv4_net_sysctl_table)
            kfree(table);
        net->ipv4.ipv4_sysctls = nullptr;
    }
    // Comes after the table is gone, since the reserved ports file reads and writes this bitmap.
    // If nothing was allocated the pointer is null and kfree ignores it.
    kfree(net->ipv4.sysctl_local_reserved_ports);
    net->ipv4.sysctl_local_reserved_ports = nullptr;
    tcp_cong_net_exit(net);
}

pernet_ops ipv4_sysctl_pernet_ops = {
    .init = ipv4_sysctl_net_init,
    .exit = ipv4_sysctl_net_exit,
};

// The memory thresholds are computed first, so that the tcp_mem file never shows zeros from before
// start-up. If the namespace hooks cannot be registered, the global table is taken down again, so
// a failure leaves neither in place.
int ipv4_sysctl_start_up()
{
    memory_thresholds(sysctl_tcp_mem, 16);
    ipv4_global_header = register_net_sysctl(&init_net, "net/ipv4", ipv4_global_sysctl_table);
    if (!ipv4_global_header)
        return -ENOMEM;
    if (register_pernet_subsys(&ipv4_sysctl_pernet_ops)) {
        unregister_net_sysctl_table(ipv4_global_header);
        ipv4_global_header = nullptr;
        return -ENOMEM;
    }
    return 0;
}

// Starts out false. The tcp_tx_skb_cache row of the global table switches it, for the whole system
// and not for one namespace.
DEFINE_STATIC_KEY_FALSE(tcp_tx_skb_cache_key);

}  // namespace varnu
