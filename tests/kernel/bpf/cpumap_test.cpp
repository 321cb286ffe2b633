// The CPU map's packet path on the running e500, with the entry's real kernel thread: frames
// built in pages of the case (an Ethernet header of a type of the case's own, metadata in
// front) are queued for CPU 0 in batches of 8 into a ring of 4 slots, the flush wakes the
// thread, and it turns each frame that found room into a socket buffer around the frame's own
// page, which reaches the case's packet handler from "lo" with its metadata length; frames
// that found the ring full go back to their pages. Each page's count shows that every path
// dropped exactly its own reference.
#include "../ktest.h"

#include <net/net_namespace.h>
#include <net/xdp.h>
#include <varnu/bpf.h>
#include <varnu/bpf_xdp.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/etherdevice.h>
#include <varnu/gfp.h>
#include <varnu/kernel.h>
#include <varnu/mm_types.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <varnu/timer.h>

#include "../../../kernel/bpf/map_types.h"

namespace varnu::ktest {

namespace {

constexpr u16 CASE_ETHERTYPE = 0x88b6;
constexpr unsigned FRAMES = 10;
constexpr unsigned HEADROOM = 256, META = 4, LEN = 60;

struct seen_record {
    unsigned count;
    unsigned lens[FRAMES];
    unsigned meta_lens[FRAMES];
    net_device* devs[FRAMES];
} seen;

int take_frame(skbuff* skb, net_device*, packet_handler*, net_device*)
{
    if (seen.count < FRAMES) {
        seen.lens[seen.count] = skb->len;
        seen.meta_lens[seen.count] = skb_shinfo(skb)->xdp_meta_len;
        seen.devs[seen.count] = skb->dev;
    }
    seen.count++;
    kfree_skb(skb);
    return 0;
}

void cpu_map_frames_reach_the_receive_path()
{
    net_device* lo = init_net.loopback_dev;
    ::bpf_attr attr{};
    attr.map_create.map_type = BPF_MAPTYPE_CPUMAP;
    attr.map_create.key_size = 4;
    attr.map_create.value_size = 4;
    attr.map_create.max_entries = 1;
    bpf_map* map = cpu_map_ops.alloc(&attr);
    KTEST_EXPECT(!IS_ERR(map));
    if (IS_ERR(map))
        return;
    map->ops = &cpu_map_ops;
    u32 key = 0, qsize = 4;
    KTEST_EXPECT(map->ops->update(map, &key, &qsize, 0) == 0);

    packet_handler pt{};
    pt.type = cpu_to_be16(CASE_ETHERTYPE);
    pt.func = take_frame;
    dev_add_pack(&pt);
    seen = {};

    page* pages[FRAMES] = {};
    xdp_rxq_info rxq = {lo, 0, 0, {MEM_PAGE_SINGLE, 0}};
    rcu_read_lock();
    bpf_cpu_map_entry* rcpu = cpu_map_lookup_entry(map, 0);
    KTEST_EXPECT(rcpu != nullptr);
    for (unsigned i = 0; rcpu && i < FRAMES; i++) {
        pages[i] = alloc_page(GFP_ATOMIC);
        KTEST_EXPECT(pages[i] != nullptr);
        if (!pages[i])
            break;
        get_page(pages[i]);  // the case's own reference: the path must drop only its own
        auto* start = static_cast<u8*>(page_address(pages[i]));
        memset(start, 0, PAGE_SIZE);
        u8* data = start + HEADROOM;
        memset(data, 0xff, 6);
        data[12] = u8(CASE_ETHERTYPE >> 8);
        data[13] = u8(CASE_ETHERTYPE);
        xdp_buff buff = {data, data + LEN + i, data - META, start, 0, &rxq};
        KTEST_EXPECT(cpu_map_enqueue_frame(rcpu, &buff, lo) == 0);
    }
    // The ninth frame moved the first 8 into the ring of 4: frames 4 to 7 found it full. The
    // thread has not run yet (nothing here sleeps), so the flush finds the ring full again.
    cpu_map_flush_queues(map);
    rcu_read_unlock();

    for (int i = 0; i < 500 && seen.count < 4; i++)
        msleep(1);
    KTEST_EXPECT(seen.count == 4);
    for (unsigned i = 0; i < 4 && i < seen.count; i++) {
        KTEST_EXPECT(seen.lens[i] == LEN + i - 14);  // the link header is pulled
        KTEST_EXPECT(seen.meta_lens[i] == META);
        KTEST_EXPECT(seen.devs[i] == lo);
    }
    for (unsigned i = 0; i < FRAMES; i++) {
        if (!pages[i])
            continue;
        KTEST_EXPECT(page_count(pages[i]) == 1);
        put_page(pages[i]);
    }
    dev_remove_pack(&pt);
    qsize = 0;
    KTEST_EXPECT(map->ops->update(map, &key, &qsize, 0) == 0);
    KTEST_EXPECT(cpu_map_lookup_entry(map, 0) == nullptr);
    bpf_map_charge mem;
    bpf_map_charge_move(&mem, &map->memory);
    map->ops->free(map);
    bpf_map_uncharge_memlock(&mem);
}

}  // namespace

extern const test_case bpf_cpumap_cases[] = {
    {"CPU map frames reach the receive path", cpu_map_frames_reach_the_receive_path},
};
extern const unsigned bpf_cpumap_case_count = ARRAY_SIZE(bpf_cpumap_cases);

}  // namespace varnu::ktest
