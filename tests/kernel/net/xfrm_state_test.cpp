// The IPsec association database on the running e500 (big-endian, 32-bit): SPIs and addresses
// hash as the network-order words they are in memory, the tables grow through the system
// work queue, the lifetime timers fire on the boot clock in softirq context and report soft and
// hard expiries to a key manager, and the replay windows number and check sequences.
#include <net/net_namespace.h>
#include <net/xfrm.h>
#include <net/xfrm_io.h>
#include <uapi/varnu/in.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>
#include <varnu/socket.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

#include "../ktest.h"
#include "net_setup.h"

namespace varnu::ktest {

namespace {

// A namespace record holding only an association database.
net_namespace* db_open()
{
    auto* net = static_cast<net_namespace*>(kzalloc(sizeof(net_namespace), GFP_KERNEL));
    if (!net)
        return nullptr;
    if (xfrm_state_init(net)) {
        kfree(net);
        return nullptr;
    }
    net->xfrm.sysctl_acq_expires = 1;
    return net;
}

void db_close(net_namespace* net)
{
    xfrm_state_fini(net);
    xfrm_flush_gc();
    kfree(net);
}

xfrm_address addr4(u32 host_order)
{
    xfrm_address a{};
    a.a4 = cpu_to_be32(host_order);
    return a;
}

xfrm_state* valid_state(net_namespace* net, u32 daddr, u32 spi)
{
    xfrm_state* x = xfrm_state_alloc(net);
    if (!x)
        return nullptr;
    x->id.daddr = addr4(daddr);
    x->props.saddr = addr4(0x0a000001);
    x->id.spi = cpu_to_be32(spi);
    x->id.proto = IPPROTO_ESP;
    x->props.family = AF_INET;
    x->props.reqid = 1;
    x->props.mode = XFRM_MODE_TUNNEL;
    x->walk.state = XFRM_STATE_VALID;
    return x;
}

// What the test key manager heard.
struct heard {
    int soft;
    int hard;
};
heard km_heard;

int count_expiry(xfrm_state*, const km_event* c)
{
    if (c->event == XFRM_KM_EXPIRE)
        (c->data ? km_heard.hard : km_heard.soft)++;
    return 0;
}
int refuse_acquire(xfrm_state*, xfrm_template*, xfrm_policy*) { return -EINVAL; }

xfrm_key_manager expiry_listener = {
    .notify = count_expiry,
    .acquire = refuse_acquire,
};

void spi_hash_is_network_order()
{
    net_namespace* net = db_open();
    if (!KTEST_EXPECT(net != nullptr))
        return;
    xfrm_state* x = valid_state(net, 0x0a000002, 0x100);
    KTEST_EXPECT(xfrm_state_add(x) == 0);
    // The SPI hash worked out by hand over the numbers themselves.
    u32 h = 0x100 ^ IPPROTO_ESP ^ 0x0a000002;
    u32 bucket = (h ^ (h >> 10) ^ (h >> 20)) & 7;
    KTEST_EXPECT(net->xfrm.by_spi[bucket].first == &x->spi_link);
    xfrm_address d = addr4(0x0a000002);
    xfrm_state* found = xfrm_state_lookup(net, 0, &d, cpu_to_be32(0x100), IPPROTO_ESP, AF_INET);
    KTEST_EXPECT(found == x);
    if (found)
        xfrm_state_put(found);
    db_close(net);
}

void tables_grow_through_the_work_queue()
{
    net_namespace* net = db_open();
    if (!KTEST_EXPECT(net != nullptr))
        return;
    for (u32 spi = 1; spi <= 8; spi++)
        KTEST_EXPECT(xfrm_state_add(valid_state(net, 0x0a000002, spi)) == 0);
    flush_work(&net->xfrm.state_hash_work);
    xfrm_sad_info si;
    xfrm_sad_getinfo(net, &si);
    KTEST_EXPECT(si.buckets == 16 && si.count == 8);
    xfrm_address d = addr4(0x0a000002);
    for (u32 spi = 1; spi <= 8; spi++) {
        xfrm_state* x = xfrm_state_lookup(net, 0, &d, cpu_to_be32(spi), IPPROTO_ESP, AF_INET);
        KTEST_EXPECT(x != nullptr);
        if (x)
            xfrm_state_put(x);
    }
    KTEST_EXPECT(xfrm_state_flush(net, 0, true, true) == 0);
    db_close(net);
}

void lifetimes_fire_on_the_clock()
{
    net_namespace* net = db_open();
    if (!KTEST_EXPECT(net != nullptr))
        return;
    km_heard = {};
    xfrm_register_km(&expiry_listener);

    xfrm_state* x = valid_state(net, 0x0a000002, 0x200);
    x->lifetime.soft_add_expires_seconds = 2;
    x->lifetime.hard_add_expires_seconds = 3;
    xfrm_state_hold(x);
    KTEST_EXPECT(xfrm_state_add(x) == 0);
    KTEST_EXPECT(wait_for([] { return km_heard.soft > 0; }, 4000));
    KTEST_EXPECT(x->walk.dying == 1 && x->walk.state == XFRM_STATE_VALID);
    KTEST_EXPECT(wait_for([] { return km_heard.hard > 0; }, 4000));
    KTEST_EXPECT(x->walk.state == XFRM_STATE_DEAD);
    KTEST_EXPECT(km_heard.soft == 1 && km_heard.hard == 1);
    xfrm_state_put(x);

    // A larval association nobody completes goes after "xfrm_acq_expires" (1 s here).
    km_heard = {};
    xfrm_mark m{};
    xfrm_address d = addr4(0x0a000003), s = addr4(0x0a000001);
    xfrm_state* larval = xfrm_find_acq(net, &m, XFRM_MODE_TUNNEL, 1, 0, IPPROTO_ESP, &d, &s, true, AF_INET);
    if (KTEST_EXPECT(larval != nullptr)) {
        KTEST_EXPECT(wait_for([] { return km_heard.hard > 0; }, 3000));
        KTEST_EXPECT(larval->walk.state == XFRM_STATE_DEAD);
        xfrm_state_put(larval);
    }
    xfrm_sad_info si;
    xfrm_sad_getinfo(net, &si);
    KTEST_EXPECT(si.count == 0);
    xfrm_unregister_km(&expiry_listener);
    db_close(net);
}

void replay_windows_number_and_refuse()
{
    net_namespace* net = db_open();
    if (!KTEST_EXPECT(net != nullptr))
        return;
    xfrm_state* x = valid_state(net, 0x0a000002, 0x300);
    x->props.replay_window = 33;
    KTEST_EXPECT(xfrm_init_replay(x) == -EINVAL);
    x->props.replay_window = 32;
    KTEST_EXPECT(xfrm_init_replay(x) == 0);
    x->replay_ops->advance(x, 100);
    KTEST_EXPECT(x->replay_ops->check(x, nullptr, 100) == -EINVAL);
    KTEST_EXPECT(x->replay_ops->check(x, nullptr, 69) == 0);
    KTEST_EXPECT(x->replay_ops->check(x, nullptr, 68) == -EINVAL);

    // Extended sequence numbers across the end of a 2^32 subspace.
    unsigned len = sizeof(xfrm_replay_state_esn) + 2 * 4;
    x->replay_esn = static_cast<xfrm_replay_state_esn*>(kzalloc(len, GFP_KERNEL));
    if (KTEST_EXPECT(x->replay_esn != nullptr)) {
        x->replay_esn->bmp_len = 2;
        x->replay_esn->replay_window = 64;
        x->props.flags |= XFRM_STATE_ESN;
        KTEST_EXPECT(xfrm_init_replay(x) == 0);
        x->replay_esn->seq = 0xfffffff0;
        KTEST_EXPECT(xfrm_replay_seqhi(x, 5) == 1);
        KTEST_EXPECT(x->replay_ops->check(x, nullptr, 5) == 0);
        x->replay_ops->advance(x, 5);
        KTEST_EXPECT(x->replay_esn->seq_hi == 1 && x->replay_esn->seq == 5);
        KTEST_EXPECT(x->replay_ops->check(x, nullptr, 5) == -EINVAL);
    }
    x->walk.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    db_close(net);
}

// The three windows over tables of sequences: each number is checked, and advanced when it
// passes; a refusal is counted as a replay (seen inside the window) or as outside the window.
enum class verdict { pass, replay, window, zero };
struct seq_step {
    u32 seq;
    verdict v;
};
struct window_case {
    const char* name;
    u32 window;    // the legacy window when `bmp_words` is 0
    u32 bmp_words; // the bitmap's words (bitmap and ESN windows)
    bool esn;
    u32 start;     // the top the window starts at
    seq_step steps[12];
    unsigned count;
    u32 end_seq, end_hi;
};

const window_case window_cases[] = {
    {"legacy 32", 32, 0, false, 0,
     {{0, verdict::zero}, {1, verdict::pass}, {1, verdict::replay}, {33, verdict::pass}, {2, verdict::pass},
      {2, verdict::replay}, {1, verdict::window}, {100, verdict::pass}, {69, verdict::pass}, {68, verdict::window}},
     10, 100, 0},
    {"bitmap 64", 64, 2, false, 0,
     {{1, verdict::pass}, {64, verdict::pass}, {1, verdict::replay}, {65, verdict::pass}, {1, verdict::window},
      {2, verdict::pass}, {2, verdict::replay}, {200, verdict::pass}, {137, verdict::pass}, {136, verdict::window},
      {199, verdict::pass}, {199, verdict::replay}},
     12, 200, 0},
    // A window that does not divide 2^32: the first packet's duplicate is still seen.
    {"bitmap 40", 40, 2, false, 0,
     {{1, verdict::pass}, {1, verdict::replay}, {41, verdict::pass}, {2, verdict::pass}, {1, verdict::window},
      {41, verdict::replay}},
     6, 41, 0},
    // Across the end of the first 2^32 subspace. Behind the window's bottom lies the next
    // subspace: such a number is ahead, not old, and becomes the top.
    {"ESN 64", 64, 2, true, 0xffffffe0,
     {{0xfffffff0, verdict::pass}, {5, verdict::pass}, {5, verdict::replay}, {0xfffffff0, verdict::replay},
      {0xffffffe0, verdict::pass}, {0xffffffc0, verdict::pass}, {0xffffffc0, verdict::replay}},
     7, 0xffffffc0, 1},
};

void window_tables()
{
    net_namespace* net = db_open();
    if (!KTEST_EXPECT(net != nullptr))
        return;
    for (const window_case& c : window_cases) {
        xfrm_state* x = valid_state(net, 0x0a000002, 0x400);
        if (!KTEST_EXPECT(x != nullptr))
            break;
        if (c.bmp_words) {
            unsigned len = sizeof(xfrm_replay_state_esn) + c.bmp_words * 4;
            x->replay_esn = static_cast<xfrm_replay_state_esn*>(kzalloc(len, GFP_KERNEL));
            if (KTEST_EXPECT(x->replay_esn != nullptr)) {
                x->replay_esn->bmp_len = c.bmp_words;
                x->replay_esn->replay_window = c.window;
                x->replay_esn->seq = c.start;
            }
            if (c.esn)
                x->props.flags |= XFRM_STATE_ESN;
        } else {
            x->props.replay_window = u8(c.window);
        }
        bool ready = (!c.bmp_words || x->replay_esn) && KTEST_EXPECT(xfrm_init_replay(x) == 0);
        for (unsigned i = 0; ready && i < c.count; i++) {
            const seq_step& st = c.steps[i];
            xfrm_stats before = x->stats;
            int err = x->replay_ops->check(x, nullptr, st.seq);
            bool ok = (err == 0) == (st.v == verdict::pass) &&
                      x->stats.replay - before.replay == (st.v == verdict::replay ? 1u : 0u) &&
                      x->stats.replay_window - before.replay_window == (st.v == verdict::window ? 1u : 0u);
            if (!KTEST_EXPECT(ok))
                printk(KERN_ERR "ktest: window %s, step %u (sequence %#x): %d\n", c.name, i, st.seq, err);
            if (!err)
                x->replay_ops->advance(x, st.seq);
        }
        if (ready) {
            u32 top = x->replay_esn ? x->replay_esn->seq : x->replay.seq;
            u32 hi = x->replay_esn ? x->replay_esn->seq_hi : 0;
            KTEST_EXPECT(top == c.end_seq && hi == c.end_hi);
        }
        x->walk.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
    }
    db_close(net);
}

}  // namespace

extern const test_case xfrm_state_cases[] = {
    {"xfrm state: sequence tables of the legacy, bitmap and ESN windows", window_tables},
    {"xfrm state: SPI hash in network order", spi_hash_is_network_order},
    {"xfrm state: tables grow through the work queue", tables_grow_through_the_work_queue},
    {"xfrm state: soft, hard and larval expiries on the clock", lifetimes_fire_on_the_clock},
    {"xfrm state: replay windows", replay_windows_number_and_refuse},
};
extern const unsigned xfrm_state_case_count = ARRAY_SIZE(xfrm_state_cases);

}  // namespace varnu::ktest
