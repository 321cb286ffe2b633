// Transport protocols: their registry with the object caches and in-use indices, the
// per-namespace counts of sockets in use, /proc/net/protocols, and the page-based accounting
// with which protocols charge socket memory against their limits and enter or leave memory
// pressure.
#include <net/net_namespace.h>
#include <net/inet_timewait_sock.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <varnu/memcontrol.h>
#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/module.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sprintf.h>

namespace varnu {

namespace {

// Guards protocol_list and protocol_inuse_bitmap together. Registration, unregistration and the
// /proc listing all take it, so a protocol cannot be unlinked while its line is being formatted.
DEFINE_MUTEX(protocol_list_mutex);
list_head protocol_list = list_head_init(protocol_list);
// Bit i is set while index i is taken. The last index, PROTO_INUSE_NR - 1, never gets a bit
// because it stands for "no index left"; a 64-bit map therefore allows PROTO_INUSE_NR to be at
// most 65.
u64 protocol_inuse_bitmap;

// The per-namespace counters: one per in-use index, and the count of user sockets.
struct prot_inuse {
    int val[PROTO_INUSE_NR];
    int all;
};

// Stays 0 until the pernet registration fills it in through .id; inuse_of and sock_inuse_start
// both read 0 as "not registered yet".
unsigned prot_inuse_id;

int prot_inuse_init(net_namespace*) { return 0; }

pernet_ops prot_inuse_ops = {
    .init = prot_inuse_init,
    .id = &prot_inuse_id,
    .size = sizeof(prot_inuse),
};

// Returns null before sock_inuse_start has succeeded. The add functions then drop the change, and
// the get functions report 0.
prot_inuse* inuse_of(net_namespace* net)
{
    return prot_inuse_id ? static_cast<prot_inuse*>(net_generic_data(net, prot_inuse_id)) : nullptr;
}

// Takes the lowest free index; the caller holds protocol_list_mutex. With bits 0, 1 and 3 set, the
// loop stops at 2 and the map goes from 1011 to 1111 in binary. The loop also stops at the last
// index without testing it, which is how exhaustion shows.
unsigned assign_proto_idx(proto* prot)
{
    unsigned idx = 0;
    while (idx < PROTO_INUSE_NR - 1 && (protocol_inuse_bitmap & (1ull << idx)))
        idx++;
    prot->inuse_idx = idx;
    if (idx == PROTO_INUSE_NR - 1) {
        pr_err("sock: PROTO_INUSE_NR exhausted\n");
        return idx;
    }
    protocol_inuse_bitmap |= 1ull << idx;
    return idx;
}

void release_proto_idx(proto* prot)
{
    // The exhaustion index never set a bit, so there is none to clear for it.
    if (prot->inuse_idx != PROTO_INUSE_NR - 1)
        protocol_inuse_bitmap &= ~(1ull << prot->inuse_idx);
}

// Requests and time-wait records name their caches after the protocol.
void destroy_minisock(kmem_cache** slab, char** slab_name)
{
    // As in the Linux slab interface, both calls accept null, so a record whose cache was never
    // created passes through. Clearing the pointers lets a later call do nothing more.
    kmem_cache_destroy(*slab);
    *slab = nullptr;
    kfree(*slab_name);
    *slab_name = nullptr;
}

// proto_unregister calls this without knowing whether the protocol was registered with alloc_slab,
// so it relies on unused cache pointers being null.
void destroy_minisocks(proto* prot)
{
    if (prot->twsk_prot)
        destroy_minisock(&prot->twsk_prot->slab, &prot->twsk_prot->slab_name);
    if (prot->rsk_prot)
        destroy_minisock(&prot->rsk_prot->slab, &prot->rsk_prot->slab_name);
}

// `fmt` must hold exactly one %s, for the protocol name: "tw_sock_%s" with a protocol named "X"
// gives "tw_sock_X". The result is 0 or -ENOBUFS, and a failure leaves both the cache and the name
// null.
int make_minisock(proto* prot, u32 obj_size, kmem_cache** slab, char** slab_name, const char* fmt, bool message)
{
    *slab_name = kasprintf(GFP_KERNEL, fmt, prot->name);
    if (!*slab_name)
        return -ENOBUFS;
    *slab = kmem_cache_create(*slab_name, obj_size, 0, SLAB_ACCOUNT | prot->slab_flags, nullptr);
    if (!*slab) {
        if (message)
            pr_crit("sock: %s: Can't create request sock SLAB cache!\n", prot->name);
        // The name has to go here, because the error path in proto_register cleans up only the
        // caches made before the one that failed.
        kfree(*slab_name);
        *slab_name = nullptr;
        return -ENOBUFS;
    }
    return 0;
}

}  // namespace

int sock_inuse_start()
{
    if (prot_inuse_id)
        return 0;
    return register_pernet_subsys(&prot_inuse_ops);
}

// Creates the caches first, then takes an index and lists the protocol under the mutex, so that a
// protocol on the list is complete. Returns 0, -ENOBUFS when a cache cannot be made, or -ENOSPC
// when the indices run out.
int proto_register(proto* prot, int alloc_slab)
{
    if (alloc_slab) {
        prot->slab = kmem_cache_create_usercopy(prot->name, prot->obj_size, 0,
                                                SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT | prot->slab_flags,
                                                prot->useroffset, prot->usersize, nullptr);
        if (!prot->slab) {
            pr_crit("sock: %s: Can't create sock SLAB cache!\n", prot->name);
            return -ENOBUFS;
        }
        request_sock_methods* rm = prot->rsk_prot;
        timewait_sock_methods* tm = prot->twsk_prot;
        if (rm && make_minisock(prot, rm->obj_size, &rm->slab, &rm->slab_name, "request_sock_%s", true))
            goto out_free_sock_slab;
        if (tm && make_minisock(prot, tm->obj_size, &tm->slab, &tm->slab_name, "tw_sock_%s", false))
            goto out_free_request_sock_slab;
    }
    mutex_lock(&protocol_list_mutex);
    // On exhaustion no bit was set and the protocol is not yet listed, so only the caches made
    // above need undoing, and without alloc_slab there are none.
    if (assign_proto_idx(prot) == PROTO_INUSE_NR - 1) {
        mutex_unlock(&protocol_list_mutex);
        if (!alloc_slab)
            return -ENOSPC;
        destroy_minisocks(prot);
        kmem_cache_destroy(prot->slab);
        prot->slab = nullptr;
        return -ENOSPC;
    }
    // Adding at the front makes /proc/net/protocols show the latest registration first.
    list_push_front(&prot->node, &protocol_list);
    mutex_unlock(&protocol_list_mutex);
    return 0;

out_free_request_sock_slab:
    destroy_minisock(&prot->rsk_prot->slab, &prot->rsk_prot->slab_name);
out_free_sock_slab:
    kmem_cache_destroy(prot->slab);
    prot->slab = nullptr;
    return -ENOBUFS;
}

void proto_unregister(proto* prot)
{
    // The protocol leaves the list before its caches are destroyed, since the listing reads
    // p->slab under this mutex. Its sockets must already be freed: a slab cache cannot be
    // destroyed with live objects in it.
    mutex_lock(&protocol_list_mutex);
    release_proto_idx(prot);
    list_unlink(&prot->node);
    mutex_unlock(&protocol_list_mutex);
    kmem_cache_destroy(prot->slab);
    prot->slab = nullptr;
    destroy_minisocks(prot);
}

void sock_prot_inuse_add(net_namespace* net, const proto* prot, int val)
{
    if (prot_inuse* p = inuse_of(net))
        p->val[prot->inuse_idx] += val;
}

int sock_prot_inuse_get(net_namespace* net, const proto* prot)
{
    prot_inuse* p = inuse_of(net);
    int res = p ? p->val[prot->inuse_idx] : 0;
    // A negative sum is reported as 0, so readers never see a count below zero.
    return res >= 0 ? res : 0;
}

void sock_inuse_add(net_namespace* net, int val)
{
    if (prot_inuse* p = inuse_of(net))
        p->all += val;
}

int sock_inuse_get(net_namespace* net)
{
    prot_inuse* p = inuse_of(net);
    int res = p ? p->all : 0;
    return res >= 0 ? res : 0;
}

// ---- memory accounting ----

void sk_enter_memory_pressure(sock* sk)
{
    if (!sk->sk_prot->enter_memory_pressure)
        return;
    sk->sk_prot->enter_memory_pressure(sk);
}

void sk_leave_memory_pressure(sock* sk)
{
    // The protocol's own hook takes precedence; the plain flag is cleared only when there is no
    // hook.
    if (sk->sk_prot->leave_memory_pressure) {
        sk->sk_prot->leave_memory_pressure(sk);
    } else if (unsigned long* memory_pressure = sk->sk_prot->memory_pressure) {
        // Reading first avoids writing a shared word each time: __sk_mem_raise_allocated comes
        // here on every charge that ends at or below the low limit.
        if (READ_ONCE(*memory_pressure))
            WRITE_ONCE(*memory_pressure, 0ul);
    }
}

// Cuts the send buffer to half of what is queued, but not below SOCK_MIN_SNDBUF. With 100000 bytes
// queued, a buffer of 87040 becomes 50000, provided the minimum is lower. A size set through the
// socket options holds SOCK_SNDBUF_LOCK and is left alone.
void sk_stream_moderate_sndbuf(sock* sk)
{
    if (sk->sk_userlocks & SOCK_SNDBUF_LOCK)
        return;
    int val = sk->sk_sndbuf < (sk->sk_wmem_queued >> 1) ? sk->sk_sndbuf : (sk->sk_wmem_queued >> 1);
    sk->sk_sndbuf = val > SOCK_MIN_SNDBUF ? val : SOCK_MIN_SNDBUF;
}

namespace {

int sk_minimum(const sock* sk, bool rmem)
{
    const proto* p = sk->sk_prot;
    // A nonzero offset locates the limits inside the socket's namespace, in bytes from its start,
    // and overrides the protocol's global table. With neither, the minimum is 0 and the socket has
    // no guaranteed share.
    u32 offset = rmem ? p->sysctl_rmem_offset : p->sysctl_wmem_offset;
    if (offset)
        return reinterpret_cast<const int*>(reinterpret_cast<const u8*>(sock_net(sk)) + offset)[0];
    const int* table = rmem ? p->sysctl_rmem : p->sysctl_wmem;
    return table ? table[0] : 0;
}

// The limits are in pages: index 0 is the low mark, 1 the pressure mark, 2 the hard limit.
long sk_prot_mem_limits(const sock* sk, int index) { return sk->sk_prot->sysctl_mem[index]; }

}  // namespace

bool sk_memcg_under_pressure(const sock* sk)
{
    return mem_cgroup_sockets_enabled() && sk->sk_memcg &&
           mem_cgroup_under_socket_pressure(static_cast<mem_cgroup*>(sk->sk_memcg));
}

// `size` is in bytes and `amt` is the same request in pages. Returns 1 when the charge stands and
// 0 when it has been taken back. With limits 100, 150 and 200, a total of 95 passes at once, 160
// enters pressure and goes on to the per-socket tests, and 205 goes straight to suppression.
int __sk_mem_raise_allocated(sock* sk, int size, int amt, int kind)
{
    proto* prot = sk->sk_prot;
    // The pages are added before any test, so concurrent callers each judge a total that includes
    // the others' requests.
    long allocated = atomic_add_return(long(amt), prot->memory_allocated);
    bool charged = true;
    mem_cgroup* memcg = mem_cgroup_sockets_enabled() ? static_cast<mem_cgroup*>(sk->sk_memcg) : nullptr;

    // The group's refusal leaves its pages charged until the refusal below takes them back.
    if (memcg && !mem_cgroup_charge_skmem(memcg, unsigned(amt)))
        charged = false;
    if (!charged)
        goto suppress_allocation;

    // Pressure ends at or below the low mark but starts only above the middle one. Between the two
    // the state is left as it was, which keeps it from flapping.
    if (allocated <= sk_prot_mem_limits(sk, 0)) {
        sk_leave_memory_pressure(sk);
        return 1;
    }
    if (allocated > sk_prot_mem_limits(sk, 1))
        sk_enter_memory_pressure(sk);
    if (allocated > sk_prot_mem_limits(sk, 2))
        goto suppress_allocation;

    // A socket still below its own minimum gets its memory even under pressure, though not past
    // the hard limit, which was tested above.
    if (kind == SK_MEM_RECV) {
        if (atomic_read(&sk->sk_backlog.rmem_alloc) < sk_minimum(sk, true))
            return 1;
    } else {
        int wmem0 = sk_minimum(sk, false);
        if (sk->sk_type == SOCK_STREAM) {
            if (sk->sk_wmem_queued < wmem0)
                return 1;
        } else if (sk_wmem_alloc_get(sk) + 1 < wmem0) {
            return 1;
        }
    }

    // A protocol without a pressure flag skips this block, so above the low mark it gets nothing
    // beyond the minimum.
    if (prot->memory_pressure) {
        if (!sk_under_memory_pressure(sk))
            return 1;
        s64 sockets = prot->sockets_allocated ? *prot->sockets_allocated : 0;
        if (sockets < 0)
            sockets = 0;
        s64 pages = sk_mem_pages(sk->sk_wmem_queued + atomic_read(&sk->sk_backlog.rmem_alloc) + sk->sk_forward_alloc);
        // Asks whether the hard limit would hold if every socket used as much as this one. With a
        // limit of 200000 pages and 1000 sockets, a socket at 150 pages passes (150000) and one at
        // 250 is refused (250000).
        if (sk_prot_mem_limits(sk, 2) > sockets * pages)
            return 1;
    }

suppress_allocation:
    if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
        sk_stream_moderate_sndbuf(sk);
        // A sender under its buffer cannot wait for memory: it keeps the charge.
        if (sk->sk_wmem_queued + size >= sk->sk_sndbuf)
            return 1;
    }
    atomic_sub(long(amt), prot->memory_allocated);
    if (memcg)
        mem_cgroup_uncharge_skmem(memcg, unsigned(amt));
    return 0;
}

int __sk_mem_schedule(sock* sk, int size, int kind)
{
    int amt = sk_mem_pages(size);
    // The bytes are reserved before the charge because __sk_mem_raise_allocated counts
    // sk_forward_alloc in the socket's pages; a refusal gives them back.
    sk->sk_forward_alloc += amt * SK_MEM_QUANTUM;
    int ret = __sk_mem_raise_allocated(sk, size, amt, kind);
    if (!ret)
        sk->sk_forward_alloc -= amt * SK_MEM_QUANTUM;
    return ret;
}

// `amount` is in pages here, whereas __sk_mem_reclaim takes bytes.
void __sk_mem_reduce_allocated(sock* sk, int amount)
{
    atomic_sub(long(amount), sk->sk_prot->memory_allocated);
    if (mem_cgroup_sockets_enabled() && sk->sk_memcg)
        mem_cgroup_uncharge_skmem(static_cast<mem_cgroup*>(sk->sk_memcg), unsigned(amount));
    if (sk_under_memory_pressure(sk) && sk_memory_allocated(sk) < sk_prot_mem_limits(sk, 0))
        sk_leave_memory_pressure(sk);
}

void __sk_mem_reclaim(sock* sk, int amount)
{
    // Only whole quanta are returned. With a quantum of 4096, 10000 bytes give back 2 pages (8192
    // bytes), and the other 1808 stay in sk_forward_alloc.
    amount /= SK_MEM_QUANTUM;
    sk->sk_forward_alloc -= amount * SK_MEM_QUANTUM;
    __sk_mem_reduce_allocated(sk, amount);
}

// ---- /proc/net/protocols ----

namespace {

char yes_no(const void* fn) { return fn ? 'y' : 'n'; }

// Formats the file line by line, each handed to `out`.
template <typename Out>
void proto_seq_emit(net_namespace* net, Out out)
{
    char line[256];
    mutex_lock(&protocol_list_mutex);
    snprintf(line, sizeof(line), "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets",
             "memory", "press", "maxhdr", "slab", "module",
             "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n");
    out(line);
    for (proto* p : list_entries(&protocol_list, &proto::node)) {
        auto f = [](auto fn) { return yes_no(reinterpret_cast<const void*>(fn)); };
        // The 19 y/n columns follow the order of the two-letter headings above, so heading, format
        // and argument must change together. A protocol without accounting shows -1 for memory and
        // NI for pressure.
        snprintf(line, sizeof(line),
                 "%-9s %4u %6d  %6ld   %-3s %6u   %-3s  %-10s "
                 "%2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c\n",
                 p->name, p->obj_size, sock_prot_inuse_get(net, p),
                 p->memory_allocated ? atomic_read(p->memory_allocated) : -1L,
                 p->memory_pressure ? (*p->memory_pressure ? "yes" : "no") : "NI", unsigned(p->max_header),
                 p->slab ? "yes" : "no", p->owner ? p->owner->name : "kernel", f(p->close), f(p->connect),
                 f(p->disconnect), f(p->accept), f(p->ioctl), f(p->init), f(p->destroy), f(p->shutdown),
                 f(p->setsockopt), f(p->getsockopt), f(p->sendmsg), f(p->recvmsg), f(p->sendpage), f(p->bind),
                 f(p->backlog_rcv), f(p->hash), f(p->unhash), f(p->get_port), f(p->enter_memory_pressure));
        out(line);
    }
    mutex_unlock(&protocol_list_mutex);
}

int proto_seq_show(seq_file* seq, void*)
{
    proto_seq_emit(seq_file_single_net(seq), [&](const char* line) { seq_puts(seq, line); });
    return 0;
}

int proto_init_net(net_namespace* net)
{
    // A namespace without a /proc/net directory counts as success and simply has no file; the exit
    // hook makes the same test.
    if (!net->proc_net)
        return 0;
    return proc_create_net_single("protocols", 0444, net->proc_net, proto_seq_show, nullptr) ? 0 : -ENOMEM;
}

void proto_exit_net(net_namespace* net)
{
    if (net->proc_net)
        remove_proc_entry("protocols", net->proc_net);
}

pernet_ops proto_net_ops = {
    .init = proto_init_net,
    .exit = proto_exit_net,
};

bool proto_list_registered;

}  // namespace

size_t proto_seq_render(net_namespace* net, char* buf, size_t size)
{
    size_t used = 0;
    if (size)
        buf[0] = 0;
    proto_seq_emit(net, [&](const char* line) {
        size_t n = strlen(line);
        // Cuts the line so that the terminator still fits. With size 100, 90 bytes used and a
        // 30-byte line, 9 bytes are copied and buf[99] gets the zero; later lines then add
        // nothing.
        if (size && used + n >= size)
            n = size - 1 - used;
        memcpy(buf + used, line, n);
        used += n;
        buf[used] = 0;
    });
    return used;
}

int proto_list_start()
{
    if (proto_list_registered)
        return 0;
    int err = register_pernet_subsys(&proto_net_ops);
    // A failed registration leaves the flag false, so a later call tries again.
    proto_list_registered = !err;
    return err;
}

}  // namespace varnu
