// MLD's per-namespace state and files: the control socket every MLD message leaves through,
// the autojoin socket of address configuration, /proc/net/igmp6, /proc/net/mcfilter6 and
// /proc/net/anycast6, and the start-up that registers them and the device notifier.
//
// The files walk the devices, groups and sources under RTNL, held from a read's start to its
// stop: joins, leaves and filter changes, the only writers of those lists, run under it too.
#include <net/mld.h>

#include <net/if_inet6.h>
#include <net/inet_sock.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/net.h>
#include <varnu/netdevice.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>

namespace varnu {

namespace {

constexpr unsigned short FAMILY_INET6 = 10;
constexpr unsigned char PROTO_ICMPV6 = 58;

// The walk's position: a device with IPv6 state and, inside it, one of its records.
struct mc_walk_state {
    // The walk state is a single pointer; the position itself lies behind it in the same private
    // block and is reached through position_of.
    net_namespace* net;  // first: the proc layer's namespace pointer
};

// The record at a walk position, with its device (and group).
struct mc_position {
    // A match sets dev and leaves null whatever its file does not walk: igmp6 has no source,
    // mcfilter6 has group and source, and anycast6 has neither group nor source.
    net_device* dev;
    ipv6_mc_group* group;
    ipv6_mc_source* source;
    ipv6_ac_record* anycast;
};

// Maps a file position to a record by counting from the first device on each call, so no list
// pointer has to survive between two reads, when RTNL is not held. With three groups on the first
// device, position 4 leaves n at 1 after that device and lands on the second group of the next
// one.
template <typename Pick>
bool find_position(seq_file* m, s64 pos, mc_position* out, Pick pick)
{
    net_namespace* net = seq_file_net_namespace(m);
    *out = {};
    // One counter runs through all devices: each pick takes off the records it passed and the next
    // device carries on from there.
    s64 n = pos;
    for (net_device* dev : list_entries(&net->dev_base_head, &net_device::namespace_link)) {
        // A device without IPv6 state takes up no positions.
        inet6_dev* idev = in6_dev_of(dev);
        if (idev && pick(dev, idev, &n, out))
            return true;
    }
    return false;
}

// The private block must hold the walk state with the position straight behind it; growth of
// either type past the block stops the build here.
static_assert(MLD_PROC_STATE_SIZE >= sizeof(mc_walk_state) + sizeof(mc_position));
constexpr u32 WALK_STATE_SIZE = MLD_PROC_STATE_SIZE;

// Start and next hand out this same address at every step, so a position's contents last until the
// next step overwrites them.
mc_position* position_of(seq_file* m) { return reinterpret_cast<mc_position*>(static_cast<mc_walk_state*>(m->private_) + 1); }

bool pick_group(net_device* dev, inet6_dev* idev, s64* n, mc_position* out)
{
    for (ipv6_mc_group* g = idev->mc_list; g; g = g->next) {
        // The test sees the value before the decrement, so n is the number of records still to
        // skip, and 0 selects this one.
        if ((*n)-- == 0) {
            *out = {dev, g, nullptr, nullptr};
            return true;
        }
    }
    return false;
}

// Counts sources, not groups: a group with an empty source list uses no position and gets no line
// in mcfilter6.
bool pick_source(net_device* dev, inet6_dev* idev, s64* n, mc_position* out)
{
    for (ipv6_mc_group* g = idev->mc_list; g; g = g->next) {
        for (ipv6_mc_source* s = g->sources; s; s = s->next) {
            if ((*n)-- == 0) {
                *out = {dev, g, s, nullptr};
                return true;
            }
        }
    }
    return false;
}

bool pick_anycast(net_device* dev, inet6_dev* idev, s64* n, mc_position* out)
{
    for (ipv6_ac_record* a = idev->anycast_list; a; a = a->next) {
        if ((*n)-- == 0) {
            *out = {dev, nullptr, nullptr, a};
            return true;
        }
    }
    return false;
}

// Takes RTNL even when nothing is found, because walk_stop releases it without looking at the
// result.
template <bool (*Pick)(net_device*, inet6_dev*, s64*, mc_position*)>
void* walk_start(seq_file* m, s64* pos)
{
    rtnl_lock();
    mc_position* p = position_of(m);
    return find_position(m, *pos, p, Pick) ? p : nullptr;
}

// Advances the position before the lookup, and also past the last record, so a later read resumes
// after the end and does not print that record again.
template <bool (*Pick)(net_device*, inet6_dev*, s64*, mc_position*)>
void* walk_next(seq_file* m, void*, s64* pos)
{
    ++*pos;
    mc_position* p = position_of(m);
    return find_position(m, *pos, p, Pick) ? p : nullptr;
}

void walk_stop(seq_file*, void*) { rtnl_unlock(); }

// The remaining report-timer time in hundredths of a second.
long timer_left(const ipv6_mc_group* g)
{
    // Without the flag no response is outstanding, and expires may be a leftover from an earlier
    // run.
    if (!(g->flags & MLD_GROUP_TIMER_RUNNING))
        return 0;
    // The signed difference survives a wrap of jiffies, and a timer already due shows 0. At HZ
    // 250, 125 ticks left print as 50.
    long d = long(g->report_timer.expires - jiffies);
    return d > 0 ? d * 100 / long(HZ) : 0;
}

// RTNL keeps the group on its list, but timers and received messages change the flags without it,
// so a line is a snapshot.
int igmp6_show(seq_file* m, void* v)
{
    auto* p = static_cast<mc_position*>(v);
    const ipv6_mc_group* g = p->group;
    seq_printf(m, "%-4d %-15s %pi6 %5d %08X %ld\n", p->dev->ifindex, p->dev->name, &g->address, g->users, g->flags,
               timer_left(g));
    return 0;
}

// The header line is the walk's position 0; sources follow from 1.
void* mcfilter6_start(seq_file* m, s64* pos)
{
    rtnl_lock();
    // The lock is already held here, since walk_stop follows for the header as well.
    if (*pos == 0)
        return SEQ_HEADER_TOKEN;
    mc_position* p = position_of(m);
    return find_position(m, *pos - 1, p, pick_source) ? p : nullptr;
}

// Going on from the header makes the position 1, which looks up source 0.
void* mcfilter6_next(seq_file* m, void*, s64* pos)
{
    ++*pos;
    mc_position* p = position_of(m);
    return find_position(m, *pos - 1, p, pick_source) ? p : nullptr;
}

int mcfilter6_show(seq_file* m, void* v)
{
    // The token is no mc_position, so it has to be sorted out before the cast below.
    if (v == SEQ_HEADER_TOKEN) {
        seq_puts(m, "Idx Device                Multicast Address                   Source Address    INC    EXC\n");
        return 0;
    }
    auto* p = static_cast<mc_position*>(v);
    // The device name is cut to six characters to keep the columns in line.
    seq_printf(m, "%3d %6.6s %pi6 %pi6 %6lu %6lu\n", p->dev->ifindex, p->dev->name, &p->group->address,
               &p->source->address, static_cast<unsigned long>(p->source->include_count),
               static_cast<unsigned long>(p->source->exclude_count));
    return 0;
}

int anycast6_show(seq_file* m, void* v)
{
    auto* p = static_cast<mc_position*>(v);
    seq_printf(m, "%-4d %-15s %pi6 %5d\n", p->dev->ifindex, p->dev->name, &p->anycast->address, p->anycast->users);
    return 0;
}



// Empties the slot before the release, and does nothing for a slot that is already null.
void release_sock(sock** slot)
{
    if (sock* sk = *slot) {
        *slot = nullptr;
        sock_release(sk->sk_socket);
    }
}

void remove_files(net_namespace* net)
{
    // Without this directory mld_netns_setup created no files.
    if (!net->proc_net)
        return;
    remove_proc_entry("mcfilter6", net->proc_net);
    remove_proc_entry("igmp6", net->proc_net);
}

// mld_netns_setup undoes its own partial work, so a teardown is needed here just when the later
// anycast step fails.
int mld_netns_init(net_namespace* net)
{
    int err = mld_netns_setup(net);
    if (err)
        return err;
    err = anycast6_proc_init(net);
    if (err)
        mld_netns_teardown(net);
    return err;
}

// Undoes mld_netns_init in reverse order.
void mld_netns_exit(net_namespace* net)
{
    anycast6_proc_exit(net);
    mld_netns_teardown(net);
}

pernet_ops mld_pernet_ops = {
    .init = mld_netns_init,
    .exit = mld_netns_exit,
};

notifier_block mld_device_notifier = {
    .notifier_call = mld_device_event,
};

}  // namespace

const seq_operations igmp6_seq_ops = {
    .start = walk_start<pick_group>,
    .stop = walk_stop,
    .next = walk_next<pick_group>,
    .show = igmp6_show,
};

const seq_operations mcfilter6_seq_ops = {
    .start = mcfilter6_start,
    .stop = walk_stop,
    .next = mcfilter6_next,
    .show = mcfilter6_show,
};

const seq_operations anycast6_seq_ops = {
    .start = walk_start<pick_anycast>,
    .stop = walk_stop,
    .next = walk_next<pick_anycast>,
    .show = anycast6_show,
};

// Leaves both sockets open on success and neither on failure, so a caller need not clean up after
// an error.
int mld_netns_setup(net_namespace* net)
{
    int err = inet_ctl_sock_create(&net->ipv6.mld_control_sk, FAMILY_INET6, SOCK_RAW, PROTO_ICMPV6, net);
    if (err < 0) {
        pr_err("Failed to initialize the IGMP6 control socket (err %d)\n", err);
        // A null slot is what release_sock takes as nothing to release.
        net->ipv6.mld_control_sk = nullptr;
        return err;
    }
    err = inet_ctl_sock_create(&net->ipv6.mld_autojoin_sk, FAMILY_INET6, SOCK_RAW, PROTO_ICMPV6, net);
    if (err < 0) {
        pr_err("Failed to initialize the IGMP6 autojoin socket (err %d)\n", err);
        net->ipv6.mld_autojoin_sk = nullptr;
        // The control socket was already open at this point and would be left behind otherwise.
        release_sock(&net->ipv6.mld_control_sk);
        return err;
    }
    // A namespace made before the proc file system has no "net" directory to hold the files.
    if (net->proc_net) {
        if (!proc_create_net_data("igmp6", 0444, net->proc_net, &igmp6_seq_ops, WALK_STATE_SIZE, nullptr) ||
            !proc_create_net_data("mcfilter6", 0444, net->proc_net, &mcfilter6_seq_ops, WALK_STATE_SIZE, nullptr)) {
            remove_files(net);
            release_sock(&net->ipv6.mld_autojoin_sk);
            release_sock(&net->ipv6.mld_control_sk);
            return -ENOMEM;
        }
    }
    return 0;
}

// Takes the files away before the sockets, the reverse of the setup.
void mld_netns_teardown(net_namespace* net)
{
    remove_files(net);
    release_sock(&net->ipv6.mld_autojoin_sk);
    release_sock(&net->ipv6.mld_control_sk);
}

// Undoes nothing but itself on failure; mld_netns_init then tears down the sockets and the other
// files.
int anycast6_proc_init(net_namespace* net)
{
    if (net->proc_net &&
        !proc_create_net_data("anycast6", 0444, net->proc_net, &anycast6_seq_ops, WALK_STATE_SIZE, nullptr))
        return -ENOMEM;
    return 0;
}

void anycast6_proc_exit(net_namespace* net)
{
    if (net->proc_net)
        remove_proc_entry("anycast6", net->proc_net);
}

// Namespaces come first, so their sockets exist before a device event can ask for a report. If the
// notifier cannot be registered, the namespace part is taken back.
int mld_start_up()
{
    int err = register_pernet_subsys(&mld_pernet_ops);
    if (err)
        return err;
    err = register_netdevice_notifier(&mld_device_notifier);
    if (err)
        unregister_pernet_subsys(&mld_pernet_ops);
    return err;
}

// The notifier goes first, so that no device event asks for a report once the namespaces have lost
// their sockets.
void mld_shut_down()
{
    unregister_netdevice_notifier(&mld_device_notifier);
    unregister_pernet_subsys(&mld_pernet_ops);
    ipv6_anycast_check_empty();
}

}  // namespace varnu
