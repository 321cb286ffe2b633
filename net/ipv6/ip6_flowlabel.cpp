// The flow-label manager: labels sockets reserve, share and keep alive for a linger time,
// the global table of them, its collection timer and /proc/net/ip6_flowlabel.
#include <net/ip6_flowlabel.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/byteorder.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/random.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

namespace varnu {

namespace {

// Records move from creation through the global table to collection. A socket's request builds a
// candidate record, which either enters the table or serves only to check and extend a record
// already there. Socket entries each hold one user of a record; when the last user goes, the
// record lingers until the timer removes it.
constexpr unsigned long FL_GC_IDLE_TICKS = 150;  // the re-arm when labels remain but none is due
constexpr unsigned PKTOPTIONS_MAX = 65536;

flowlabel_record* fl_table[FL_HASH_SIZE];
atomic_t fl_size;
atomic_t fl_enforcing;  // labels with a restrictive share or options
// Guards the table's chains and the growth of a record's times. A record's user count drops to
// zero, or rises again from zero, only under this lock, so the collection can trust a zero it
// reads.
DEFINE_SPINLOCK(fl_lock);
// Guards changes to the sockets' entry lists, one lock for all sockets. It is dropped before
// fl_lock is taken, so the two are not nested.
DEFINE_SPINLOCK(fl_sock_lock);
wheel_timer fl_gc_timer;

// Labels are kept in network order, so the conversion makes the label's low bits choose the
// bucket. FL_HASH_SIZE must be a power of two for the mask to work: with 256 buckets, label
// 0x12345 would land in 0x45.
unsigned fl_hash(u32 label) { return be32_to_cpu(label) & (FL_HASH_SIZE - 1); }

// Must give the same answer when a record is created and when it is freed, or fl_enforcing drifts.
bool fl_enforces(const flowlabel_record* fl) { return (fl->share >= IPV6_FL_S_EXCL && fl->share <= IPV6_FL_S_USER) || fl->opt; }

// Returns the address of the list head rather than its value, so that callers can push to or
// unlink from the front with the same pointer.
flowlabel_sock_entry** sock_entries(sock* sk)
{
    return reinterpret_cast<flowlabel_sock_entry**>(&ipv6_sock_of(sk)->held_flowlabels);
}

// Call with fl_lock held. The result carries no extra user, so a caller that keeps it must raise
// the count before unlocking.
flowlabel_record* fl_lookup(net_namespace* n, u32 label)
{
    for (flowlabel_record* fl = fl_table[fl_hash(label)]; fl; fl = fl->next)
        if (fl->label == label && fl->net == n)
            return fl;
    return nullptr;
}

// Runs after the grace period, when no RCU reader can still reach the record through a socket
// entry. The pid reference exists only for the process share; the owner field holds a uid for the
// user share.
void fl_free_rcu(rcu_head* head)
{
    flowlabel_record* fl = container_of(head, &flowlabel_record::rcu);
    if (fl->share == IPV6_FL_S_PROCESS && fl->owner.pid)
        put_pid(fl->owner.pid);
    kfree(fl->opt);
    kfree(fl);
}

// The way out for a record that ipv6_flowlabel_create finished, whether or not it reached the
// table. A record from the table must be unlinked first.
void fl_free(flowlabel_record* fl)
{
    if (!fl)
        return;
    if (fl_enforces(fl))
        atomic_dec(&fl_enforcing);
    call_rcu(&fl->rcu, fl_free_rcu);
}

// The later of the linger end and the expiry, compared in a way that survives jiffies wrapping.
// With last use at 1000, linger 600 and expiry 1200, the record stays until 1600.
unsigned long fl_expiry_of(const flowlabel_record* fl)
{
    unsigned long ttd = fl->last_use + fl->linger;
    return time_after(ttd, fl->expires) ? ttd : fl->expires;
}

// Frees each unused record whose time has come and re-arms itself for the earliest of those that
// remain. Records with users are passed over, since their release arms the timer when it is
// needed.
void fl_gc(wheel_timer*)
{
    unsigned long now = jiffies;
    unsigned long sched = 0;
    spin_lock_bh(&fl_lock);
    for (unsigned i = 0; i < FL_HASH_SIZE; ++i) {
        // Pointing at the link instead of the record lets a removal rewrite the chain in place;
        // after one, the link already names the next record and must not advance.
        flowlabel_record** link = &fl_table[i];
        while (flowlabel_record* fl = *link) {
            if (atomic_read(&fl->users) == 0) {
                unsigned long ttd = fl_expiry_of(fl);
                fl->expires = ttd;
                if (!time_after(ttd, now)) {
                    *link = fl->next;
                    atomic_dec(&fl_size);
                    fl_free(fl);
                    continue;
                }
                if (!sched || time_before(ttd, sched))
                    sched = ttd;
            }
            link = &fl->next;
        }
    }
    // Here the remaining labels all have users. With an empty table the timer stays off until a
    // release arms it.
    if (!sched && atomic_read(&fl_size))
        sched = now + FL_GC_IDLE_TICKS;
    if (sched)
        mod_timer(&fl_gc_timer, sched);
    spin_unlock_bh(&fl_lock);
}

// Linger and expiry in ticks; 0 when refused.
unsigned long flowlabel_linger_ticks(unsigned long seconds)
{
    // Short times, zero included, are raised to the minimum, so a zero result can only mean
    // refusal. Times over the maximum need the capability.
    if (seconds < unsigned(FL_MIN_LINGER_SECONDS))
        seconds = FL_MIN_LINGER_SECONDS;
    else if (seconds > unsigned(FL_MAX_LINGER_SECONDS) && !capable(CAP_NET_ADMIN))
        return 0;
    return seconds * HZ;
}

// Takes both times in seconds and only ever lengthens the record's life. It takes fl_lock itself,
// so calling it with that lock held would deadlock. Both times are checked before anything is
// changed.
int ipv6_flowlabel_renew(flowlabel_record* fl, unsigned long linger, unsigned long expires)
{
    linger = flowlabel_linger_ticks(linger);
    if (!linger)
        return -EPERM;
    expires = flowlabel_linger_ticks(expires);
    if (!expires)
        return -EPERM;
    spin_lock_bh(&fl_lock);
    fl->last_use = jiffies;
    if (time_before(fl->linger, linger))
        fl->linger = linger;
    // The expiry may not fall short of the linger. At tick 1000 with a linger of 900 and a
    // requested expiry of 700, the expiry becomes 900 and the record lasts until at least 1900.
    if (time_before(expires, fl->linger))
        expires = fl->linger;
    if (time_before(fl->expires, fl->last_use + expires))
        fl->expires = fl->last_use + expires;
    spin_unlock_bh(&fl_lock);
    return 0;
}

// Builds a record with one user that is not yet in the table, or returns null with the reason in
// err_p. Whatever follows the request structure in the user's buffer is taken as ancillary data
// describing extension headers.
flowlabel_record* ipv6_flowlabel_create(net_namespace* n, sock* sk, const in6_flowlabel_request* req,
                                        const char __user* optval, unsigned optlen, int* err_p)
{
    int olen = int(optlen) - int(sizeof(*req));
    if (olen > int(PKTOPTIONS_MAX)) {
        *err_p = -EINVAL;
        return nullptr;
    }
    auto* fl = static_cast<flowlabel_record*>(kzalloc(sizeof(flowlabel_record), GFP_KERNEL));
    if (!fl) {
        *err_p = -ENOMEM;
        return nullptr;
    }
    int err = 0;
    if (olen > 0) {
        // One allocation holds the option set and, right behind it, the user's bytes, so a single
        // kfree releases both. For 40 bytes of ancillary data the size is that of the set plus 40.
        int size = int(sizeof(ipv6_ext_header_set)) + olen;
        auto* opt = static_cast<ipv6_ext_header_set*>(kzalloc(size_t(size), GFP_KERNEL));
        if (!opt) {
            kfree(fl);
            *err_p = -ENOMEM;
            return nullptr;
        }
        atomic_set(&opt->refcnt, 1);
        opt->tot_len = size;
        fl->opt = opt;
        u8* buf = reinterpret_cast<u8*>(opt + 1);
        if (user_copy_in(buf, optval + sizeof(*req), unsigned(olen))) {
            err = -EFAULT;
        } else {
            msg_header msg{};
            msg.msg_control = buf;
            msg.msg_controllen = size_t(olen);
            ipv6_flow flow{};
            // The flow and the parameters are throwaways for the parser; what matters is
            // params.opt, through which the parsed headers land in the record's own set.
            ipv6_tx_params params;
            ipv6_tx_params_init(&params, sk);
            params.opt = opt;
            err = ip6_datagram_send_ctl(n, sk, &msg, &flow, &params);
            // A label may carry only headers of the unfragmentable part, so a set with anything in
            // the fragmentable part is refused.
            if (!err && opt->opt_flen)
                err = -EINVAL;
            // Nothing was parsed that the label would carry, so the set is dropped. Keeping it
            // would make fl_enforces count the record for its options.
            if (!err && !opt->opt_nflen) {
                kfree(opt);
                fl->opt = nullptr;
            }
        }
        if (err) {
            kfree(fl->opt);
            kfree(fl);
            *err_p = err;
            return nullptr;
        }
    }
    fl->net = n;
    // The renewal below only moves the expiry forward by comparison, so it needs a current
    // starting point; the zero from kzalloc could compare as later than now.
    fl->expires = jiffies;
    err = ipv6_flowlabel_renew(fl, req->linger, req->expires);
    if (!err) {
        fl->share = req->share;
        const u32 type = __ipv6_addr_type(&req->dst);
        if ((type & IPV6_ADDR_MAPPED) || ipv6_addr_any(&req->dst))
            err = -EINVAL;
    }
    if (!err) {
        fl->dst = req->dst;
        atomic_set(&fl->users, 1);
        switch (fl->share) {
        case IPV6_FL_S_EXCL:
        case IPV6_FL_S_ANY:
            break;
        case IPV6_FL_S_PROCESS:
            // Takes a reference on the pid, which fl_free_rcu gives back.
            fl->owner.pid = get_task_pid(current, PIDTYPE_PID);
            break;
        case IPV6_FL_S_USER:
            fl->owner.uid = current_euid();
            break;
        // Any other share value is refused here, IPV6_FL_S_NONE among them.
        default:
            err = -EINVAL;
            break;
        }
    }
    if (err) {
        // Plain kfree is enough: the record was never published, is not yet counted in
        // fl_enforcing and holds no pid reference on the paths that fail.
        kfree(fl->opt);
        kfree(fl);
        *err_p = err;
        return nullptr;
    }
    // Counted only once nothing can fail any more, so that each increment is matched by the
    // decrement in fl_free.
    if (fl_enforces(fl))
        atomic_inc(&fl_enforcing);
    return fl;
}

// Interns `fl` under `label` (0: a fresh random one): null when it went in, else the record
// already there with one more user.
flowlabel_record* ipv6_flowlabel_insert(flowlabel_record* fl, u32 label)
{
    // Lookup and insertion share one hold of the lock, so two sockets asking for the same label
    // cannot both put a record in.
    spin_lock_bh(&fl_lock);
    if (label == 0) {
        for (;;) {
            fl->label = cpu_to_be32(get_random_u32()) & cpu_to_be32(IPV6_FLOWINFO_FLOWLABEL);
            // Zero means "no label" and is drawn again, as is a label already taken in this
            // namespace.
            if (fl->label && !fl_lookup(fl->net, fl->label))
                break;
        }
    } else {
        if (flowlabel_record* lfl = fl_lookup(fl->net, label)) {
            // The count may rise from zero here, which revives a lingering record; the lock keeps
            // the collection from freeing it meanwhile.
            atomic_inc(&lfl->users);
            spin_unlock_bh(&fl_lock);
            return lfl;
        }
        fl->label = label;
    }
    fl->last_use = jiffies;
    unsigned h = fl_hash(fl->label);
    fl->next = fl_table[h];
    // Publishes the record only after its label, time and next pointer are set.
    rcu_assign_pointer(fl_table[h], fl);
    atomic_inc(&fl_size);
    spin_unlock_bh(&fl_lock);
    return nullptr;
}

// Room for one more label of the socket without the administration capability.
bool mem_check(sock* sk)
{
    int room = FL_MAX_SIZE - atomic_read(&fl_size);
    // Fewer than FL_MAX_PER_SOCK labels exist in the whole table, so no per-socket count is
    // needed.
    if (room > FL_MAX_SIZE - FL_MAX_PER_SOCK)
        return true;
    int count = 0;
    rcu_read_lock();
    for (flowlabel_sock_entry* e = *sock_entries(sk); e; e = e->next)
        ++count;
    rcu_read_unlock();
    // The limits tighten as the table fills: a socket that already has a label needs half of the
    // table free, and one asking for its first needs a quarter free. Beyond that the capability
    // decides.
    if (room <= 0 || count >= FL_MAX_PER_SOCK || (count > 0 && room < FL_MAX_SIZE / 2) || room < FL_MAX_SIZE / 4)
        return capable(CAP_NET_ADMIN);
    return true;
}

// Hands the caller's user of the record over to the entry, which keeps it until flowlabel_put or
// ipv6_flowlabel_drop_all releases it.
void link_entry(sock* sk, flowlabel_sock_entry* e, flowlabel_record* fl)
{
    spin_lock_bh(&fl_sock_lock);
    e->fl = fl;
    e->next = *sock_entries(sk);
    rcu_assign_pointer(*sock_entries(sk), e);
    spin_unlock_bh(&fl_sock_lock);
}

// Whether a request may join `fl`, which exists: 0, -EEXIST or -EPERM.
int join_check(const flowlabel_record* fl, const flowlabel_record* wanted, const in6_flowlabel_request* req)
{
    if (req->flags & IPV6_FL_F_EXCL)
        return -EEXIST;
    // An exclusive label cannot be joined even by its owner, and the shares must match exactly;
    // the owner tests below then compare like with like.
    if (fl->share == IPV6_FL_S_EXCL || fl->share != wanted->share)
        return -EPERM;
    if (fl->share == IPV6_FL_S_PROCESS && fl->owner.pid != wanted->owner.pid)
        return -EPERM;
    if (fl->share == IPV6_FL_S_USER && fl->owner.uid.val != wanted->owner.uid.val)
        return -EPERM;
    return 0;
}

// Only `fl` needs the lock, as `from` is the caller's unpublished candidate. Times are never
// shortened, so joining cannot cut the life other holders were given.
void grow_times(flowlabel_record* fl, const flowlabel_record* from)
{
    spin_lock_bh(&fl_lock);
    if (time_before(fl->linger, from->linger))
        fl->linger = from->linger;
    if (time_before(fl->expires, from->expires))
        fl->expires = from->expires;
    spin_unlock_bh(&fl_lock);
}

// Reserves or joins a label. The candidate record is built before any lookup because allocation
// may sleep, and because a join needs its share, owner and times for comparison. Once a label is
// joined, the candidate is freed.
int flowlabel_get(sock* sk, in6_flowlabel_request* req, const char __user* optval, unsigned optlen)
{
    net_namespace* n = sock_net(sk);
    ipv6_sock_info* np = ipv6_sock_of(sk);
    if (req->flags & IPV6_FL_F_REFLECT) {
        if (n->ipv6.sysctl.flowlabel_consistency) {
            pr_info("Can not set IPV6_FL_F_REFLECT if flowlabel_consistency sysctl is enable\n");
            return -EPERM;
        }
        if (sk->sk_protocol != IPPROTO_TCP)
            return -ENOPROTOOPT;
        np->reflect_flowlabel = 1;
        return 0;
    }
    if (req->label & ~cpu_to_be32(IPV6_FLOWINFO_FLOWLABEL))
        return -EINVAL;
    // Tests the top bit of the 20-bit label: with the ranges on, 0x7FFFF passes and 0x80000 is
    // refused.
    if (n->ipv6.sysctl.flowlabel_state_ranges && (req->label & cpu_to_be32(0x80000)))
        return -ERANGE;
    int err = 0;
    flowlabel_record* fl = ipv6_flowlabel_create(n, sk, req, optval, optlen, &err);
    if (!fl)
        return err;
    auto* entry = static_cast<flowlabel_sock_entry*>(kzalloc(sizeof(flowlabel_sock_entry), GFP_KERNEL));
    if (!entry) {
        fl_free(fl);
        return -ENOMEM;
    }
    flowlabel_record* existing = nullptr;
    if (req->label) {
        rcu_read_lock();
        for (flowlabel_sock_entry* e = *sock_entries(sk); e; e = e->next) {
            if (e->fl->label != req->label)
                continue;
            if (req->flags & IPV6_FL_F_EXCL) {
                rcu_read_unlock();
                fl_free(fl);
                kfree(entry);
                return -EEXIST;
            }
            // A count of zero means the record's last holder is just letting go; the table lookup
            // below then decides under the lock.
            if (atomic_inc_not_zero(&e->fl->users))
                existing = e->fl;
            break;
        }
        rcu_read_unlock();
        if (!existing) {
            // A lingering label (no users left) may be taken up again: the collection
            // removes records only under the table lock.
            spin_lock_bh(&fl_lock);
            existing = fl_lookup(n, req->label);
            if (existing)
                atomic_inc(&existing->users);
            spin_unlock_bh(&fl_lock);
        }
    }
    if (!existing) {
        if (!(req->flags & IPV6_FL_F_CREATE)) {
            fl_free(fl);
            kfree(entry);
            return -ENOENT;
        }
        if (!mem_check(sk)) {
            fl_free(fl);
            kfree(entry);
            return -ENOBUFS;
        }
        // Another socket may have inserted the label since the lookup above. Its record then comes
        // back with a user added and is checked like any other join.
        existing = ipv6_flowlabel_insert(fl, req->label);
        if (!existing) {
            if (!req->label) {
                // Tells the caller which label was drawn. A failed copy is ignored and the label
                // stays reserved.
                req->label = fl->label;
                (void)user_copy_out(const_cast<char __user*>(optval) + offsetof(in6_flowlabel_request, label),
                                    &fl->label, sizeof(fl->label));
            }
            link_entry(sk, entry, fl);
            return 0;
        }
    }
    err = join_check(existing, fl, req);
    if (err) {
        // Gives back the user taken by the lookup or the insertion.
        ipv6_flowlabel_release(existing);
        fl_free(fl);
        kfree(entry);
        return err;
    }
    grow_times(existing, fl);
    link_entry(sk, entry, existing);
    fl_free(fl);
    return 0;
}

// Gives up the socket's first entry for the label, or turns reflection off. -ESRCH means there was
// nothing to give up.
int flowlabel_put(sock* sk, const in6_flowlabel_request* req)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    if (req->flags & IPV6_FL_F_REFLECT) {
        if (sk->sk_protocol != IPPROTO_TCP)
            return -ENOPROTOOPT;
        if (!np->reflect_flowlabel)
            return -ESRCH;
        np->send_flowlabel = 0;
        np->reflect_flowlabel = 0;
        return 0;
    }
    spin_lock_bh(&fl_sock_lock);
    for (flowlabel_sock_entry** link = sock_entries(sk); *link; link = &(*link)->next) {
        flowlabel_sock_entry* e = *link;
        if (e->fl->label != req->label)
            continue;
        // The socket was sending with this label, so the label bits are cleared while the other
        // flow information bits stay.
        if ((np->send_flowlabel & cpu_to_be32(IPV6_FLOWINFO_FLOWLABEL)) == e->fl->label)
            np->send_flowlabel &= ~cpu_to_be32(IPV6_FLOWINFO_FLOWLABEL);
        *link = e->next;
        spin_unlock_bh(&fl_sock_lock);
        // The entry is already unlinked, but readers may still be walking over it, so its memory
        // waits for a grace period.
        ipv6_flowlabel_release(e->fl);
        kfree_rcu_record(e, &flowlabel_sock_entry::rcu);
        return 0;
    }
    spin_unlock_bh(&fl_sock_lock);
    return -ESRCH;
}

// Renews a label the socket holds. Failing that, an administrator of the namespace may renew
// someone else's by asking with IPV6_FL_S_NONE, though only while it has users; a lingering one
// gives -ESRCH.
int flowlabel_renew(sock* sk, const in6_flowlabel_request* req)
{
    net_namespace* n = sock_net(sk);
    rcu_read_lock();
    for (flowlabel_sock_entry* e = *sock_entries(sk); e; e = e->next) {
        if (e->fl->label == req->label) {
            int err = ipv6_flowlabel_renew(e->fl, req->linger, req->expires);
            rcu_read_unlock();
            return err;
        }
    }
    rcu_read_unlock();
    if (req->share == IPV6_FL_S_NONE && ns_capable(n->user_ns, CAP_NET_ADMIN)) {
        spin_lock_bh(&fl_lock);
        flowlabel_record* fl = fl_lookup(n, req->label);
        // The extra user keeps the record alive after unlocking, which must happen before the
        // renewal since that takes the same lock.
        if (fl && !atomic_inc_not_zero(&fl->users))
            fl = nullptr;
        spin_unlock_bh(&fl_lock);
        if (fl) {
            int err = ipv6_flowlabel_renew(fl, req->linger, req->expires);
            ipv6_flowlabel_release(fl);
            return err;
        }
    }
    return -ESRCH;
}

// ---- /proc/net/ip6_flowlabel ----

int flowlabel_show(seq_file* seq, void*)
{
    net_namespace* n = seq_file_single_net(seq);
    seq_puts(seq, "Label S Owner  Users  Linger Expires  Dst                              Opt\n");
    spin_lock_bh(&fl_lock);
    unsigned long now = jiffies;
    for (unsigned i = 0; i < FL_HASH_SIZE; ++i) {
        for (flowlabel_record* fl = fl_table[i]; fl; fl = fl->next) {
            if (fl->net != n)
                continue;
            int owner = 0;
            if (fl->share == IPV6_FL_S_PROCESS)
                owner = pid_nr_ns(fl->owner.pid, task_active_pid_ns(current));
            else if (fl->share == IPV6_FL_S_USER)
                owner = int(from_kuid_munged(current_user_ns(), fl->owner.uid));
            // Goes negative for a held label whose expiry has passed, because the collection does
            // not touch records in use.
            long remaining = long(fl->expires - now) / long(HZ);
            seq_printf(seq, "%05X %-1d %-6d %-6d %-6ld %-8ld %pi6 %-4d\n", unsigned(be32_to_cpu(fl->label)),
                       int(fl->share), owner, atomic_read(&fl->users), long(fl->linger / HZ), remaining, &fl->dst,
                       fl->opt ? fl->opt->opt_nflen : 0);
        }
    }
    spin_unlock_bh(&fl_lock);
    return 0;
}

int flowlabel_net_init(net_namespace* n)
{
    if (!n->proc_net)
        return 0;
    return proc_create_net_single("ip6_flowlabel", 0444, n->proc_net, flowlabel_show, nullptr) ? 0 : -ENOMEM;
}

// Removes the namespace's unused records at once, without waiting for their linger time.
void flowlabel_net_exit(net_namespace* n)
{
    spin_lock_bh(&fl_lock);
    for (unsigned i = 0; i < FL_HASH_SIZE; ++i) {
        flowlabel_record** link = &fl_table[i];
        while (flowlabel_record* fl = *link) {
            if (fl->net == n && atomic_read(&fl->users) == 0) {
                *link = fl->next;
                atomic_dec(&fl_size);
                fl_free(fl);
                continue;
            }
            link = &fl->next;
        }
    }
    spin_unlock_bh(&fl_lock);
    if (n->proc_net)
        remove_proc_entry("ip6_flowlabel", n->proc_net);
}

pernet_ops flowlabel_net_ops = {
    .init = flowlabel_net_init,
    .exit = flowlabel_net_exit,
};

}  // namespace

// Counts from a record's creation to its fl_free, so lingering labels and candidates not yet in
// the table keep it true as well.
bool fl6_enforcement_on() { return atomic_read(&fl_enforcing) != 0; }

int ipv6_flowlabel_request(sock* sk, const char __user* optval, unsigned optlen)
{
    in6_flowlabel_request req;
    // A longer buffer is allowed; for IPV6_FL_A_GET the rest holds the label's options.
    if (optlen < sizeof(req))
        return -EINVAL;
    if (user_copy_in(&req, optval, sizeof(req)))
        return -EFAULT;
    switch (req.action) {
    case IPV6_FL_A_GET: return flowlabel_get(sk, &req, optval, optlen);
    case IPV6_FL_A_PUT: return flowlabel_put(sk, &req);
    case IPV6_FL_A_RENEW: return flowlabel_renew(sk, &req);
    default: return -EINVAL;
    }
}

// Reports the label last received, the one being reflected or the one being sent. Only the last
// case fills in share, times and destination, and it needs the socket to hold an entry for that
// label.
int ipv6_flowlabel_query(sock* sk, in6_flowlabel_request* req, int flags)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    if (flags & IPV6_FL_F_REMOTE) {
        req->label = np->last_rx_flowinfo & cpu_to_be32(IPV6_FLOWINFO_FLOWLABEL);
        return 0;
    }
    if (np->reflect_flowlabel) {
        req->label = np->send_flowlabel;
        return 0;
    }
    const u32 label = np->send_flowlabel & cpu_to_be32(IPV6_FLOWINFO_FLOWLABEL);
    rcu_read_lock();
    for (flowlabel_sock_entry* e = *sock_entries(sk); e; e = e->next) {
        flowlabel_record* fl = e->fl;
        if (fl->label != label)
            continue;
        // The lock keeps a renewal from changing the times halfway through the copy.
        spin_lock_bh(&fl_lock);
        req->label = fl->label;
        req->share = fl->share;
        long remaining = long(fl->expires - jiffies) / long(HZ);
        // A passed expiry is reported as 0 rather than wrapping to a large unsigned value.
        req->expires = u16(remaining < 0 ? 0 : remaining);
        req->linger = u16(fl->linger / HZ);
        req->dst = fl->dst;
        spin_unlock_bh(&fl_lock);
        rcu_read_unlock();
        return 0;
    }
    rcu_read_unlock();
    return -ENOENT;
}

// Finds a label among the socket's own entries and returns it with one more user, which the caller
// must give back through ipv6_flowlabel_release. Other flow information bits in the argument are
// masked off.
flowlabel_record* __fl6_sock_lookup(sock* sk, u32 label)
{
    label &= cpu_to_be32(IPV6_FLOWINFO_FLOWLABEL);
    rcu_read_lock();
    for (flowlabel_sock_entry* e = *sock_entries(sk); e; e = e->next) {
        flowlabel_record* fl = e->fl;
        if (fl->label == label && atomic_inc_not_zero(&fl->users)) {
            fl->last_use = jiffies;
            rcu_read_unlock();
            return fl;
        }
    }
    rcu_read_unlock();
    return nullptr;
}

// Combines the label's unfragmentable headers with the fragmentable ones of `fopt`. The result may
// be either input or `scratch`, which merely borrows their header pointers, so it must not outlive
// them.
ipv6_ext_header_set* fl6_merge_options(ipv6_ext_header_set* scratch, flowlabel_record* fl, ipv6_ext_header_set* fopt)
{
    ipv6_ext_header_set* fl_opt = fl ? fl->opt : nullptr;
    if (!fopt || fopt->opt_flen == 0)
        return fl_opt;
    if (fl_opt) {
        // The label's part replaces that of `fopt` outright. With lengths 24 unfragmentable for
        // the label, and 8 unfragmentable and 16 fragmentable for `fopt`, the result has 24 and
        // 16.
        scratch->hopopt = fl_opt->hopopt;
        scratch->dst0opt = fl_opt->dst0opt;
        scratch->srcrt = fl_opt->srcrt;
        scratch->opt_nflen = fl_opt->opt_nflen;
    } else {
        if (fopt->opt_nflen == 0)
            return fopt;
        scratch->hopopt = nullptr;
        scratch->dst0opt = nullptr;
        scratch->srcrt = nullptr;
        scratch->opt_nflen = 0;
    }
    scratch->dst1opt = fopt->dst1opt;
    scratch->opt_flen = fopt->opt_flen;
    scratch->tot_len = fopt->tot_len;
    return scratch;
}

// Drops one user. The last one does not free the record but starts its linger time and leaves the
// removal to fl_gc.
void ipv6_flowlabel_release(flowlabel_record* fl)
{
    if (!fl)
        return;
    spin_lock_bh(&fl_lock);
    fl->last_use = jiffies;
    if (atomic_dec_and_test(&fl->users)) {
        unsigned long ttd = fl->last_use + fl->linger;
        if (time_after(ttd, fl->expires))
            fl->expires = ttd;
        // join_check lets nobody join an exclusive label again, so its options can go early. The
        // share alone keeps fl_enforces true, so the count in fl_free still balances.
        if (fl->share == IPV6_FL_S_EXCL && fl->opt) {
            ipv6_ext_header_set* opt = fl->opt;
            fl->opt = nullptr;
            kfree_rcu_record(opt, &ipv6_ext_header_set::rcu);
        }
        // Only ever brings the timer forward; a collection already due sooner will find this
        // record and re-arm for it.
        if (!timer_pending(&fl_gc_timer) || time_after(fl_gc_timer.expires, fl->expires))
            mod_timer(&fl_gc_timer, fl->expires);
    }
    spin_unlock_bh(&fl_lock);
}

// Unlinks one entry at a time from the head, so the socket lock is free again before each release
// takes fl_lock.
void ipv6_flowlabel_drop_all(sock* sk)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    if (!np || !np->held_flowlabels)
        return;
    for (;;) {
        spin_lock_bh(&fl_sock_lock);
        flowlabel_sock_entry* e = *sock_entries(sk);
        if (!e) {
            spin_unlock_bh(&fl_sock_lock);
            return;
        }
        *sock_entries(sk) = e->next;
        spin_unlock_bh(&fl_sock_lock);
        ipv6_flowlabel_release(e->fl);
        kfree_rcu_record(e, &flowlabel_sock_entry::rcu);
    }
}

int ip6_flowlabel_init()
{
    // The timer must be set up before any release can try to arm it.
    timer_setup(&fl_gc_timer, fl_gc, 0);
    return register_pernet_subsys(&flowlabel_net_ops);
}

void ip6_flowlabel_cleanup()
{
    // Also waits for a collection that is running; the namespace exit that follows frees records
    // without arming the timer again.
    del_timer_sync(&fl_gc_timer);
    unregister_pernet_subsys(&flowlabel_net_ops);
}

}  // namespace varnu
