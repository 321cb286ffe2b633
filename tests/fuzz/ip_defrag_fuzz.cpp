// IPv4 reassembly over fragment sets a peer sent. The input is a list of 5-byte fragment
// records: offset in 8-byte units (13 bits), payload length (11 bits), and a flags byte (bit 0
// more fragments, bit 1 DF, bits 2-3 the ECN field, bit 4 payload in a chain member). Every
// payload byte is a function of its place in the datagram, so any datagram put together is
// checkable. A reference reassembler kept here on plain arrays follows the same rules (final
// length, 8-byte cut of non-final fragments, runs of contiguous fragments, duplicates dropped
// alone, overlaps and bad lengths killing the datagram, the ECN mix, the 65535-byte bound);
// the real reassembly must complete on the same fragment with the same bytes, and once every
// queue has expired nothing may be left charged or allocated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <host_hooks.h>
#include <net/inet_frag.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <varnu/jiffies.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

#include "../../fs/proc/internal.h"
#include "skb_fuzz_common.h"

using namespace varnu;

namespace {

u8 pattern(unsigned pos) { return u8(pos * 31 + (pos >> 9) + 7); }

bool set_up()
{
    skbuff_caches_init();
    alignas(4096) static char percpu_unit[8 * 4096];
    percpu_test_setup(percpu_unit);
    workqueue_host_setup();
    jiffies = 1000000;
    timer_wheel_boot_init();
    proc_caches_init();
    if (net_sysctl_start_up())
        return false;
    ipfrag_init();
    return init_net.ipv4.frags_dir != nullptr;
}

// The reference: one datagram's state, restarted whenever the real queue would be gone.
struct reference {
    struct run {
        int start, len;
    };
    std::vector<run> runs;
    int tail_end = -1;  // end of the fragment with the highest end; -1: none
    size_t last_run = 0;
    int total = 0, received = 0;
    bool first_in = false, last_in = false;
    u8 ecn_seen = 0;

    void reset() { *this = reference{}; }

    // 1 completed, 0 queued or dropped alone, -1 killed (the queue is gone).
    int add(int off, int len, bool mf, u8 tos)
    {
        int end = off + len;
        if (!mf) {
            if (end < total || (last_in && end != total))
                return -1;
            last_in = true;
            total = end;
        } else {
            end &= ~7;
            if (end > total) {
                if (last_in)
                    return -1;
                total = end;
            }
        }
        if (end <= off)
            return -1;
        if (tail_end >= 0 && tail_end < end) {
            if (off < tail_end)
                return -1;
            if (off == tail_end) {
                runs[last_run].len += end - off;
            } else {
                runs.push_back({off, end - off});
                last_run = runs.size() - 1;
            }
            tail_end = end;
        } else if (tail_end < 0) {
            runs.push_back({off, end - off});
            last_run = 0;
            tail_end = end;
        } else {
            for (const run& r : runs) {
                if (off >= r.start && end <= r.start + r.len)
                    return 0;  // a duplicate goes alone
                if (off < r.start + r.len && end > r.start)
                    return -1;
            }
            runs.push_back({off, end - off});
        }
        received += end - off;
        ecn_seen |= u8(1u << (tos & 3));
        if (off == 0)
            first_in = true;
        if (first_in && last_in && received == total) {
            if (ip_frag_ecn_table[ecn_seen] == 0xff || 20 + total > 65535)
                return -1;
            return 1;
        }
        return 0;
    }
};

skbuff* fragment(int off, int len, u8 flags)
{
    std::vector<u8> p(20 + size_t(len));
    p[0] = 0x45;
    p[1] = u8((flags >> 2) & 3);
    put_unaligned_be16(u16(p.size()), &p[2]);
    put_unaligned_be16(0x4242, &p[4]);
    put_unaligned_be16(u16((off / 8) | ((flags & 1) ? IP_MF : 0) | ((flags & 2) ? IP_DF : 0)), &p[6]);
    p[8] = 64;
    p[9] = 17;
    u32 s = cpu_to_be32(0x0a000002), d = cpu_to_be32(0x0a000001);
    memcpy(&p[12], &s, 4);
    memcpy(&p[16], &d, 4);
    for (int i = 0; i < len; i++)
        p[20 + size_t(i)] = pattern(unsigned(off + i));
    ip_send_check(p.data());
    size_t linear = (flags & 0x10) ? 20 + size_t(len) / 2 : p.size();
    skbuff* skb = fuzz_skb_split(p.data(), p.size(), linear, 64);
    if (!skb)
        return nullptr;
    skb_reset_network_header(skb);
    memset(ipv4_cb(skb), 0, sizeof(ipv4_skb_cb));
    return skb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5 || size > 5 * 96)
        return 0;
    static bool ready = set_up();
    if (!ready)
        abort();
    reference ref;
    for (size_t at = 0; at + 5 <= size; at += 5) {
        int off = ((data[at] << 8 | data[at + 1]) & 0x1fff) * 8;
        int len = (data[at + 2] << 8 | data[at + 3]) & 0x7ff;
        u8 flags = data[at + 4];
        skbuff* skb = fragment(off, len, flags);
        if (!skb)
            return 0;
        int want = ref.add(off, len, flags & 1, u8((flags >> 2) & 3));
        int total = ref.total;
        if (want != 0)
            ref.reset();
        int r = ip_defrag(&init_net, skb, IP_DEFRAG_LOCAL_DELIVER);
        if ((r == 0) != (want == 1))
            abort();
        if (r == 0) {
            if (skb->len != unsigned(20 + total) || get_unaligned_be16(skb->data + 2) != skb->len)
                abort();
            std::vector<u8> got(skb->len);
            if (skb_copy_bits(skb, 0, got.data(), int(got.size())) || ip_fast_csum(got.data(), 5))
                abort();
            for (int i = 0; i < total; i++)
                if (got[20 + size_t(i)] != pattern(unsigned(i)))
                    abort();
            kfree_skb(skb);
        }
    }
    // Every queue left expires; nothing stays charged.
    jiffies += 30 * HZ + 600;
    timer_softirq_host_run();
    rcu_barrier();
    workqueue_host_run_pending();
    if (ipv4_frag_queue_count(&init_net) || ipv4_frag_mem_used(&init_net))
        abort();
    return 0;
}
