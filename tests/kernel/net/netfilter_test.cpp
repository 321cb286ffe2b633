// Netfilter's logging and queueing on the running board: a test logger bound through the
// "net/netfilter/nf_log" sysctl file and listed in /proc/net/netfilter/nf_log describes the
// packets a hook logs; a queue handler that re-injects resumes the walk after the queueing
// hook, a locally generated packet whose destination changed while queued is routed again,
// and a packet queued behind a hook that went away is freed. The benchmark case gives the
// cost of three accepting hooks at an IPv4 hook point beyond none.
#include "../ktest.h"
#include "../kfile.h"

#include <net/dst.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/net_namespace.h>
#include <net/nf_log.h>
#include <net/route.h>
#include <net/flow.h>
#include <net/nf_queue.h>
#include <uapi/varnu/in.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/mnt_namespace.h>
#include <varnu/namei.h>
#include <varnu/netfilter.h>
#include <varnu/read_write.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

namespace varnu::ktest {

namespace {

// ---- /proc on a scratch mount, read and written through the file calls ----

constexpr const char* MOUNT_DIR = "/ktnf";

// Makes the directory and mounts proc on it. A false result means nothing is mounted, so the
// caller must call unmount_proc() only after true.
bool mount_proc()
{
    if (!KTEST_EXPECT(make_dir(MOUNT_DIR) == 0))
        return false;
    path dir;
    if (!KTEST_EXPECT(kern_path(MOUNT_DIR, WALK_DIRECTORY, &dir) == 0))
        return false;
    bool mounted = KTEST_EXPECT(mount_from_user_strings("proc", &dir, "proc", 0, nullptr) == 0);
    // The reference taken by kern_path is dropped whether or not the mount succeeded.
    path_put(&dir);
    return mounted;
}

// The undoing of mount_proc(), in reverse order: the directory can go only once nothing is mounted
// on it. Files under it must be closed by then, which read_text and write_text see to.
void unmount_proc()
{
    path mp;
    if (KTEST_EXPECT(kern_path(MOUNT_DIR, WALK_DIRECTORY, &mp) == 0))
        KTEST_EXPECT(mount_umount_path(&mp, 0) == 0);
    // The + 1 skips the leading slash, so the name passed is "ktnf".
    KTEST_EXPECT(remove_top_dir(MOUNT_DIR + 1) == 0);
}

// Opened, used and released at once, so that the mount is never busy when it goes.
int read_text(const char* name, char* buf, size_t size)
{
    filp* f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f))
        return -1;
    s64 pos = 0;
    size_t done = 0;
    // One byte is kept back for the terminator: with a 1024-byte buffer at most 1023 bytes are
    // read. Short reads are continued until end of file. An error part way ends the loop too, and
    // the text read so far is returned as if complete.
    while (done + 1 < size) {
        ssize_t n = kernel_read(f, buf + done, size - 1 - done, &pos);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    // Written even when nothing was read, so `size` must be at least 1.
    buf[done] = '\0';
    fput_sync(f);
    return int(done);
}

// Hands the whole text over in one write. Returns the bytes taken, or a negative error from either
// the open or the write, so a case can compare with a length or an errno.
int write_text(const char* name, const char* text)
{
    filp* f = filp_open(name, O_WRONLY, 0);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    s64 pos = 0;
    ssize_t n = kernel_write(f, text, strlen(text), &pos);
    fput_sync(f);
    return int(n);
}

// ---- the test logger and hooks ----

unsigned logged;
// A copy, because the case compares the prefix after the logger has returned.
char last_prefix[NF_LOG_PREFIXLEN];

// Reached from log_hook through nf_log_packet. The prefix arrives already formatted: "ktest %u: "
// with 7 is seen here as "ktest 7: ".
void ktest_logfn(net_namespace*, u8 pf, unsigned hooknum, const skbuff* skb, const net_device*, const net_device*,
                 const nf_loginfo*, const char* prefix)
{
    logged++;
    (void)strscpy(last_prefix, prefix, sizeof(last_prefix));
    // The logger builds its line as real loggers do.
    nf_log_buf* m = nf_log_buf_open();
    nf_log_buf_add(m, "%sktestlog pf=%u hook=%u len=%u", prefix, pf, hooknum, skb->len);
    nf_log_buf_close(m);
}

nf_logger ktest_logger = {"ktestlog", NF_LOG_TYPE_LOG, ktest_logfn, nullptr};

// Accepts after logging, so the packet stays with the caller of nf_hook and can be sent through
// the hook again.
unsigned log_hook(void*, skbuff* skb, const nf_hook_state* state)
{
    nf_log_packet(state->net, state->pf, state->hook, skb, state->in, state->out, nullptr, "ktest %u: ", 7u);
    return NF_ACCEPT;
}

// Builds a 20-byte IPv4 header and 8 zero bytes in the place of a UDP header, 28 in all. Both
// addresses are taken in network order. Returns null when the allocation fails; otherwise the
// caller owns the buffer.
skbuff* ipv4_packet(u32 saddr, u32 daddr)
{
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve_room(skb, 64);
    u8* d = skb_put(skb, 28);
    memset(d, 0, 28);
    skb_reset_network_header(skb);
    auto* iph = reinterpret_cast<ipv4_hdr*>(d);
    iph->ver_ihl = 0x45;
    iph->tot_len = cpu_to_be16(28);
    iph->ttl = 64;
    iph->protocol = IPPROTO_UDP;
    iph->saddr = saddr;
    iph->daddr = daddr;
    // Last, since the checksum covers every header field set above.
    ip_send_check(d);
    return skb;
}

void logger_bound_through_sysctl_and_listed()
{
    // Registering only makes the logger known by name; it is not yet bound, which is why the first
    // sysctl read below still expects "NONE".
    if (!KTEST_EXPECT(nf_log_register(NFPROTO_IPV4, &ktest_logger) == 0))
        return;
    nf_hook_ops ops = {.hook = log_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_FORWARD, .priority = 0};
    bool hooked = KTEST_EXPECT(nf_register_net_hook(&init_net, &ops) == 0);
    char buf[1024];
    if (mount_proc()) {
        KTEST_EXPECT(read_text("/ktnf/sys/net/netfilter/nf_log/2", buf, sizeof(buf)) > 0 && !strcmp(buf, "NONE\n"));
        KTEST_EXPECT(read_text("/ktnf/sys/net/netfilter/nf_log_all_netns", buf, sizeof(buf)) > 0 &&
                     !strcmp(buf, "0\n"));
        // Upper case on purpose: the name is matched without regard to case, and the read-back
        // shows the registered spelling. All 9 bytes, newline included, count as written.
        KTEST_EXPECT(write_text("/ktnf/sys/net/netfilter/nf_log/2", "KTESTLOG\n") == 9);
        // The logger is registered for IPv4 only, so family 10 (IPv6) finds none of that name.
        KTEST_EXPECT(write_text("/ktnf/sys/net/netfilter/nf_log/10", "ktestlog") == -ENOENT);
        KTEST_EXPECT(read_text("/ktnf/sys/net/netfilter/nf_log/2", buf, sizeof(buf)) > 0 &&
                     !strcmp(buf, "ktestlog\n"));
        int n = read_text("/ktnf/1/net/netfilter/nf_log", buf, sizeof(buf));
        // The leading newline in the needles ties each match to the start of a line; family 0 has
        // no line before it and must sit at the very start of the buffer.
        if (!KTEST_EXPECT(n > 0 && strstr(buf, " 0 NONE ()\n") == buf && strstr(buf, "\n 2 ktestlog (ktestlog)\n") &&
                          strstr(buf, "\n12 NONE ()\n")))
            printk(KERN_ERR "ktest: nf_log listing (%d): %s\n", n, n > 0 ? buf : "");

        logged = 0;
        skbuff* skb = ipv4_packet(cpu_to_be32(0x0a000001), cpu_to_be32(0x0a000002));
        if (KTEST_EXPECT(skb)) {
            KTEST_EXPECT(nf_hook(NFPROTO_IPV4, NF_INET_FORWARD, &init_net, nullptr, skb, nullptr, nullptr,
                                 nullptr) == 1);
            KTEST_EXPECT(logged == 1 && !strcmp(last_prefix, "ktest 7: "));
            KTEST_EXPECT(write_text("/ktnf/sys/net/netfilter/nf_log/2", "NONE") == 4);
            // The same packet again: the hook still runs and accepts, but with the logger unbound
            // the count must stay at 1.
            KTEST_EXPECT(nf_hook(NFPROTO_IPV4, NF_INET_FORWARD, &init_net, nullptr, skb, nullptr, nullptr,
                                 nullptr) == 1);
            KTEST_EXPECT(logged == 1);
            kfree_skb(skb);
        }
        unmount_proc();
    }
    // The hook goes before the logger it logs through, and this runs even when proc could not be
    // mounted.
    if (hooked)
        nf_unregister_net_hook(&init_net, &ops);
    nf_log_unset(&init_net, &ktest_logger);
    nf_log_unregister(&ktest_logger);
}

// ---- a queue handler that holds entries until the case re-injects them ----

constexpr unsigned HELD_MAX = 4;
// Entries taken by hold_entry wait here until the case passes them to nf_reinject. Only held_count
// says which slots are live; old pointers are not cleared.
nf_queue_entry* held[HELD_MAX];
unsigned held_count;
unsigned hook_drops;

int hold_entry(nf_queue_entry* e, unsigned)
{
    if (held_count == HELD_MAX)
        return -ENOSPC;
    held[held_count++] = e;
    return 0;
}
// Only counts the call and leaves held[] alone, so that the case can still re-inject an entry
// whose hook has gone.
void forget_entries(net_namespace*) { hook_drops++; }
const nf_queue_handler holder = {.outfn = hold_entry, .nf_hook_drop = forget_entries};

// Shared by the hooks before and after the queueing one: 1 means the walk stopped at the queue, 2
// that it went on to the end.
unsigned after_queue_calls;
unsigned after_queue(void*, skbuff*, const nf_hook_state*)
{
    after_queue_calls++;
    return NF_ACCEPT;
}
unsigned queue_it(void*, skbuff*, const nf_hook_state*) { return NF_QUEUE; }

unsigned finished;
// Good only for comparison with null: finish() frees the packet right after noting it.
dst* finished_route;
// The continuation given to nf_hook, run once the last hook has accepted. It owns the packet and
// frees it.
int finish(net_namespace*, sock*, skbuff* skb)
{
    finished++;
    finished_route = skb_dst(skb);
    kfree_skb(skb);
    return 0;
}

void queue_handler_reinjects()
{
    // In place before the queueing hook is registered, and removed after the hooks are, so that a
    // queued packet finds a handler.
    nf_register_queue_handler(&init_net, &holder);
    // Before the queueing hook (index 0), the queueing hook (1), after it (2).
    nf_hook_ops ops[3] = {
        {.hook = after_queue, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_OUT, .priority = -10},
        {.hook = queue_it, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_OUT, .priority = 0},
        {.hook = after_queue, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_OUT, .priority = 10},
    };
    if (!KTEST_EXPECT(nf_register_net_hooks(&init_net, ops, 3) == 0)) {
        nf_unregister_queue_handler(&init_net);
        return;
    }
    held_count = 0;
    hook_drops = 0;
    u32 lo = cpu_to_be32(0x7f000001);
    // Unchanged: delivered without a new route. Changed while queued: routed again, and
    // delivered over the new route, or dropped when no route leads there (the test image's
    // initial namespace routes nothing: the drop is what it shows).
    for (u32 new_daddr : {lo, cpu_to_be32(0xc6336401)}) {
        bool routable = true;
        if (new_daddr != lo) {
            ipv4_flow fl;
            ipv4_flow_init(&fl, 0, 1, 0, 0, 0, 0, 0, kuid_t{}, lo, new_daddr, 0, 0);
            ipv4_route* rt = ip_route_output_key(&init_net, &fl);
            // Only whether a route exists matters here; it selects the outcome expected below, and
            // the reference is released at once.
            routable = !IS_ERR(rt);
            if (routable)
                dst_release(&rt->dst);
        }
        after_queue_calls = 0;
        finished = 0;
        skbuff* skb = ipv4_packet(lo, lo);
        if (!KTEST_EXPECT(skb))
            break;
        // 0 here means the packet was queued, not accepted; an accept without a continuation would
        // give 1.
        KTEST_EXPECT(nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, &init_net, nullptr, skb, nullptr, nullptr, finish) == 0);
        if (!KTEST_EXPECT(held_count == 1))
            break;
        KTEST_EXPECT(after_queue_calls == 1 && finished == 0);
        ip_hdr(skb)->daddr = new_daddr;
        ip_send_check(skb_network_header(skb));
        // Emptied before re-injection so the next packet lands in held[0] again; the pointer
        // itself stays readable for the call below.
        held_count = 0;
        finished_route = nullptr;
        nf_reinject(held[0], NF_ACCEPT);
        if (routable) {
            KTEST_EXPECT(after_queue_calls == 2 && finished == 1);
            // The packet is built without a route, so one is seen in finish() only if re-routing
            // attached it.
            KTEST_EXPECT((finished_route != nullptr) == (new_daddr != lo));
        } else {
            KTEST_EXPECT(after_queue_calls == 1 && finished == 0);
        }
    }

    // The queueing hook and the one after it go while a packet waits at index 1: the handler
    // hears of each removal, and the re-injected packet is freed.
    after_queue_calls = 0;
    finished = 0;
    skbuff* skb = ipv4_packet(lo, lo);
    if (KTEST_EXPECT(skb)) {
        KTEST_EXPECT(nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, &init_net, nullptr, skb, nullptr, nullptr, finish) == 0);
        KTEST_EXPECT(held_count == 1);
        // ops[0] stays registered, so the hook point still exists but is now shorter than the
        // index the entry waits at.
        nf_unregister_net_hook(&init_net, &ops[1]);
        nf_unregister_net_hook(&init_net, &ops[2]);
        KTEST_EXPECT(hook_drops == 2);
        if (held_count == 1)
            nf_reinject(held[0], NF_ACCEPT);
        // The single call is from before queueing; neither a later hook nor finish() may see the
        // packet.
        KTEST_EXPECT(after_queue_calls == 1 && finished == 0);
        nf_unregister_net_hook(&init_net, &ops[0]);
    } else {
        nf_unregister_net_hooks(&init_net, ops, 3);
    }
    nf_unregister_queue_handler(&init_net);
}

// ---- the benchmark ----

unsigned accept_hook(void*, skbuff*, const nf_hook_state*) { return NF_ACCEPT; }

// Average cost of one pass over 1024 runs, which spreads the clock's own cost. One packet serves
// for all of them, so the hooks must accept and leave it intact.
u64 hook_point_cost(skbuff* skb)
{
    constexpr u32 RUNS = 1024;
    u64 start = ktime_get_ns();
    for (u32 i = 0; i < RUNS; i++)
        (void)nf_hook(NFPROTO_IPV4, NF_INET_FORWARD, &init_net, nullptr, skb, nullptr, nullptr, nullptr);
    return (ktime_get_ns() - start) / RUNS;
}

void three_accepting_hooks_cost()
{
    skbuff* skb = ipv4_packet(cpu_to_be32(0x0a000001), cpu_to_be32(0x0a000002));
    if (!KTEST_EXPECT(skb))
        return;
    nf_hook_ops ops[3] = {
        {.hook = accept_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_FORWARD, .priority = -10},
        {.hook = accept_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_FORWARD, .priority = 0},
        {.hook = accept_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_FORWARD, .priority = 10},
    };
    (void)hook_point_cost(skb);
    // The call before this one is a discarded warm-up, as is the one before the measurement with
    // hooks.
    u64 none = hook_point_cost(skb);
    if (KTEST_EXPECT(nf_register_net_hooks(&init_net, ops, 3) == 0)) {
        (void)hook_point_cost(skb);
        u64 three = hook_point_cost(skb);
        nf_unregister_net_hooks(&init_net, ops, 3);
        // The difference is unsigned, so it is clamped: 40 without hooks and 38 with them prints 0
        // rather than a huge number.
        printk(KERN_INFO "bench: a packet through an IPv4 hook point with three accepting hooks, beyond none: "
                         "%llu instructions\n",
               (unsigned long long)(three > none ? three - none : 0));
    }
    kfree_skb(skb);
}

}  // namespace

// `extern` is needed because a const object at namespace scope otherwise has internal linkage.
extern const test_case netfilter_cases[] = {
    {"nf_log: a logger bound through net/netfilter/nf_log/2 logs a hook's packets and is listed",
     logger_bound_through_sysctl_and_listed},
    {"nf_queue: re-injection resumes after the queueing hook, re-routes a changed local packet, and "
     "frees one queued behind a removed hook",
     queue_handler_reinjects},
};
extern const unsigned netfilter_case_count = ARRAY_SIZE(netfilter_cases);

extern const test_case netfilter_bench_cases[] = {
    {"nf_hook: three accepting hooks at an IPv4 hook point", three_accepting_hooks_cost},
};
extern const unsigned netfilter_bench_case_count = ARRAY_SIZE(netfilter_bench_cases);

}  // namespace varnu::ktest
