// IPsec registries, header parsing and the reinjection queue on the running e500: a key
// manager registered from "module" code answers acquires and hears expiries, its removal waits
// for the real grace period, a transform type takes and leaves its slot in a family record,
// SPIs and sequences come out of the headers in network order on the big-endian core, and
// packets queued for reinjection are finished from the tasklet in soft-interrupt context.
#include <net/xfrm.h>
#include <net/xfrm_io.h>
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/hardirq.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <uapi/varnu/in.h>

#include "../ktest.h"
#include "xfrm_null.h"

namespace varnu::ktest {

namespace {

// A family number no address family of this system uses: the suite's own record lives there.
constexpr u8 SUITE_FAMILY = 40;

void key_manager_answers_and_leaves()
{
    xfrm_null_km_register();
    xfrm_state x{};
    x.net = &init_net;
    KTEST_EXPECT(km_query(&x, nullptr, nullptr) == 0);
    KTEST_EXPECT(xfrm_null_km.acquires == 1);
    KTEST_EXPECT(km_is_alive(&init_net));
    km_state_expired(&x, 1, 0);
    KTEST_EXPECT(xfrm_null_km.expired_hard == 1);
    xfrm_null_km_unregister();
    // Gone after the grace period: nobody is asked any more.
    KTEST_EXPECT(km_query(&x, nullptr, nullptr) == -EINVAL);
    KTEST_EXPECT(xfrm_null_km.acquires == 1);
}

void type_takes_and_leaves_its_slot()
{
    xfrm_state_afinfo afinfo{};
    afinfo.family = SUITE_FAMILY;
    if (!KTEST_EXPECT(xfrm_state_register_afinfo(&afinfo) == 0))
        return;
    KTEST_EXPECT(xfrm_state_register_afinfo(&afinfo) == -EEXIST);
    KTEST_EXPECT(xfrm_register_type(&xfrm_null_type, SUITE_FAMILY) == 0);
    KTEST_EXPECT(afinfo.type_esp == &xfrm_null_type);
    xfrm_unregister_type(&xfrm_null_type, SUITE_FAMILY);
    KTEST_EXPECT(afinfo.type_esp == nullptr);
    // The family has no mode table: resolving an association over it fails cleanly.
    xfrm_state x{};
    x.net = &init_net;
    x.props.family = SUITE_FAMILY;
    x.selector.family = SUITE_FAMILY;
    KTEST_EXPECT(__xfrm_init_state(&x, false, false) == -EPROTONOSUPPORT);
    KTEST_EXPECT(xfrm_state_unregister_afinfo(&afinfo) == 0);
    KTEST_EXPECT(xfrm_state_afinfo_get_rcu(SUITE_FAMILY) == nullptr);
}

void headers_parse_in_network_order()
{
    struct {
        u8 proto;
        u8 bytes[12];
        unsigned len;
        int want;
        u32 spi, seq;
    } cases[] = {
        {IPPROTO_ESP, {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 5}, 8, 0, 0x12345678, 5},
        {IPPROTO_AH, {50, 4, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 9}, 12, 0, 0x1000, 9},
        {IPPROTO_COMP, {4, 0, 0x12, 0x34}, 4, 0, 0x1234, 0},
        {IPPROTO_ESP, {0x12, 0x34}, 2, -EINVAL, 0, 0},
        {IPPROTO_TCP, {0}, 1, 1, 0, 0},
    };
    for (auto& c : cases) {
        skbuff* skb = alloc_skb(64, GFP_KERNEL);
        if (!KTEST_EXPECT(skb))
            return;
        memcpy(skb_put(skb, c.len), c.bytes, c.len);
        skb_reset_transport_header(skb);
        u32 spi = 0, seq = 0;
        KTEST_EXPECT(xfrm_parse_spi(skb, c.proto, &spi, &seq) == c.want);
        if (!c.want)
            KTEST_EXPECT(be32_to_cpu(spi) == c.spi && seq == c.seq);
        kfree_skb(skb);
    }
}

int finished;
bool finished_in_softirq;
int count_finish(net_namespace* net, sock* sk, skbuff* skb)
{
    finished++;
    finished_in_softirq = in_softirq() && net == &init_net && !sk;
    kfree_skb(skb);
    return 0;
}

void reinjection_runs_from_the_tasklet()
{
    KTEST_EXPECT(ipsec_input_init() == 0);
    finished = 0;
    local_bh_disable();
    for (int i = 0; i < 3; i++) {
        skbuff* skb = alloc_skb(64, GFP_ATOMIC);
        if (!KTEST_EXPECT(skb))
            break;
        skb->dev = init_net.loopback_dev;
        if (!KTEST_EXPECT(xfrm_trans_queue(skb, count_finish) == 0))
            kfree_skb(skb);
    }
    KTEST_EXPECT(finished == 0);
    local_bh_enable();  // the pending tasklet runs here
    KTEST_EXPECT(finished == 3);
    KTEST_EXPECT(finished_in_softirq);
}

}  // namespace

extern const test_case xfrm_io_cases[] = {
    {"xfrm key manager answers and leaves", key_manager_answers_and_leaves},
    {"xfrm type takes and leaves its slot", type_takes_and_leaves_its_slot},
    {"xfrm headers parse in network order", headers_parse_in_network_order},
    {"xfrm reinjection runs from the tasklet", reinjection_runs_from_the_tasklet},
};
extern const unsigned xfrm_io_case_count = ARRAY_SIZE(xfrm_io_cases);

}  // namespace varnu::ktest
