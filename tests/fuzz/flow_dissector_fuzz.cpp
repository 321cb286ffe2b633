// The flow dissector over frames a peer sent. The first input byte picks the dissection
// flags, whether the walk reads a flat area or a buffer whose head holds only part of the
// frame (the rest in a chain member), and how long the head is; the frame follows, starting
// with its Ethernet header. Whatever the bytes, the walk must stay inside them, the transport
// offset must not pass the end, and the hash and payload offset must be computable.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <host_hooks.h>
#include <net/flow_dissector.h>
#include <varnu/byteorder.h>
#include <varnu/skbuff.h>

#include "skb_fuzz_common.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 2048)
        return 0;
    static bool ready = [] {
        skbuff_caches_init();
        workqueue_host_setup();  // the hash secret's run-once site switches itself off there
        flow_dissector_builtin_init();
        return true;
    }();
    (void)ready;
    u8 control = data[0];
    data++, size--;
    unsigned flags = control & 0x7;
    u16 proto = size >= 14 ? u16(data[12] << 8 | data[13]) : 0;

    flow_keys keys;
    memset(&keys, 0, sizeof(keys));
    if (!(control & 0x8)) {
        // Flat: an exact-size copy, so that a read past the end is caught.
        std::vector<u8> flat(data, data + size);
        (void)__skb_flow_dissect(nullptr, nullptr, &flow_keys_dissector, &keys, flat.empty() ? nullptr : flat.data(),
                                 cpu_to_be16(proto), 14, int(size), flags);
        if (keys.control.thoff > size)
            abort();
        flow_keys_basic basic;
        memset(&basic, 0, sizeof(basic));
        (void)__skb_flow_dissect(nullptr, nullptr, &flow_keys_basic_dissector, &basic,
                                 flat.empty() ? nullptr : flat.data(), cpu_to_be16(proto), 14, int(size),
                                 DISSECT_PARSE_FIRST_FRAG);
        (void)payload_offset_from_keys(nullptr, flat.data(), int(size), &basic);
        (void)flow_hash_from_keys(&keys);
        return 0;
    }

    size_t linear = size * (control >> 4) / 15;
    skbuff* skb = fuzz_skb_split(data, size, linear, 64);
    if (!skb)
        return 0;
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    skb->hdr.proto = cpu_to_be16(proto);
    (void)__skb_flow_dissect(nullptr, skb, &flow_keys_dissector, &keys, nullptr, 0, 0, 0, flags);
    if (keys.control.thoff > skb->len)
        abort();
    __skb_get_hash(skb);
    (void)skb_payload_offset(skb);
    kfree_skb(skb);
    return 0;
}
