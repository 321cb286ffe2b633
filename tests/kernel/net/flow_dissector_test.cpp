// The flow dissector on the running e500 (big-endian, 32-bit): the built-in layouts exist
// after boot, and the keys of a few frames come out in network order exactly as the bytes
// on the wire give them (the little-endian host build cannot show that the in-place reads
// need no swap here), with a direction-independent hash.
#include <net/flow_dissector.h>
#include <net/ip_tunnels.h>
#include <net/nf_conntrack.h>
#include <varnu/byteorder.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

// 802.1Q tag 100, IPv4 10.0.0.1 -> 10.0.0.2 with one option word, TCP 1234 -> 80.
const u8 vlan_tcp[] = {
    0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x81, 0x00,  // Ethernet, 802.1Q
    0x60, 0x64, 0x08, 0x00,                                  // priority 3, id 100, IPv4
    0x46, 0, 0, 44, 0, 0, 0, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 1, 1, 1, 1,
    0x04, 0xd2, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x18, 0, 0, 0, 0, 0, 0,
};

// IPv6 with a hop-by-hop header, UDP 53 -> 5353, flow label 0x12345.
const u8 ipv6_udp[] = {
    0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x86, 0xdd,
    0x60, 0x01, 0x23, 0x45, 0, 16, 0, 64,
    0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
    0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2,
    17, 0, 0, 0, 0, 0, 0, 0,
    0x00, 0x35, 0x14, 0xe9, 0, 8, 0, 0,
};

// GRE with a key (0xabcd) carrying IPv4 UDP 7 -> 9.
const u8 gre_udp[] = {
    0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00,
    0x45, 0, 0, 56, 0, 0, 0, 0, 64, 47, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
    0x20, 0x00, 0x08, 0x00, 0, 0, 0xab, 0xcd,
    0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 192, 168, 0, 1, 192, 168, 0, 2,
    0, 7, 0, 9, 0, 8, 0, 0,
};

bool dissect(const u8* frame, unsigned len, flow_keys* keys, unsigned flags = 0)
{
    memset(keys, 0, sizeof(*keys));
    return __skb_flow_dissect(nullptr, nullptr, &flow_keys_dissector, keys, frame, get_unaligned<u16>(frame + 12), 14,
                              int(len), flags);
}

void keys_are_in_wire_order()
{
    KTEST_EXPECT(flow_keys_dissector.used_keys != 0 && flow_keys_basic_dissector.used_keys == 0x3);
    flow_keys k;
    KTEST_EXPECT(dissect(vlan_tcp, sizeof(vlan_tcp), &k));
    KTEST_EXPECT(k.basic.n_proto == 0x0800 && k.basic.ip_proto == 6);
    KTEST_EXPECT(k.control.thoff == 14 + 4 + 24);
    KTEST_EXPECT(k.vlan.vlan_id == 100 && k.vlan.vlan_priority == 3 && k.vlan.vlan_tpid == 0x8100);
    KTEST_EXPECT(k.ports.src == 1234 && k.ports.dst == 80);
    KTEST_EXPECT(k.ports.ports == 0x04d20050);
    KTEST_EXPECT(k.addrs.v4addrs.src == 0x0a000001 && k.addrs.v4addrs.dst == 0x0a000002);

    KTEST_EXPECT(dissect(ipv6_udp, sizeof(ipv6_udp), &k));
    KTEST_EXPECT(k.basic.n_proto == 0x86dd && k.basic.ip_proto == 17);
    KTEST_EXPECT(k.control.thoff == 14 + 40 + 8);
    KTEST_EXPECT(k.tags.flow_label == 0x12345);
    KTEST_EXPECT(k.ports.src == 53 && k.ports.dst == 5353);
    KTEST_EXPECT(dissect(ipv6_udp, sizeof(ipv6_udp), &k, DISSECT_STOP_AT_FLOW_LABEL));
    KTEST_EXPECT(k.control.thoff == 14 + 40 && k.ports.ports == 0);

    KTEST_EXPECT(dissect(gre_udp, sizeof(gre_udp), &k));
    KTEST_EXPECT(k.keyid.keyid == 0xabcd && (k.control.flags & FLOW_CTRL_ENCAP));
    KTEST_EXPECT(k.addrs.v4addrs.src == 0xc0a80001 && k.ports.src == 7 && k.ports.dst == 9);
    KTEST_EXPECT(!dissect(gre_udp, 40, &k));
}

void hash_ignores_direction()
{
    u8 reversed[sizeof(vlan_tcp)];
    memcpy(reversed, vlan_tcp, sizeof(reversed));
    // Swap the addresses and the ports.
    memcpy(reversed + 30, vlan_tcp + 34, 4);
    memcpy(reversed + 34, vlan_tcp + 30, 4);
    memcpy(reversed + 42, vlan_tcp + 44, 2);
    memcpy(reversed + 44, vlan_tcp + 42, 2);
    flow_keys a, b;
    KTEST_EXPECT(dissect(vlan_tcp, sizeof(vlan_tcp), &a) && dissect(reversed, sizeof(reversed), &b));
    u32 ha = flow_hash_from_keys(&a), hb = flow_hash_from_keys(&b);
    KTEST_EXPECT(ha == hb && ha != 0);
}

// The classifiers' keys from what a buffer carries besides its bytes: the receiving device,
// tunnel metadata as its route and a connection-tracking reference. On this core the tunnel
// id's low half is its last four bytes as they lie in memory, unswapped.
struct classifier_keys {
    flow_key_control control;
    flow_key_basic basic;
    flow_key_meta meta;
    flow_key_ipv4_addrs enc_v4;
    flow_key_keyid enc_keyid;
    flow_key_ports enc_ports;
    flow_key_ct ct;
};

void classifier_keys_from_the_buffer()
{
    const flow_dissector_key k[] = {
        {flow_key_id::control, offsetof(classifier_keys, control)},
        {flow_key_id::basic, offsetof(classifier_keys, basic)},
        {flow_key_id::meta, offsetof(classifier_keys, meta)},
        {flow_key_id::tunnel_ipv4_addrs, offsetof(classifier_keys, enc_v4)},
        {flow_key_id::tunnel_keyid, offsetof(classifier_keys, enc_keyid)},
        {flow_key_id::tunnel_ports, offsetof(classifier_keys, enc_ports)},
        {flow_key_id::conntrack, offsetof(classifier_keys, ct)},
    };
    flow_dissector layout{};
    skb_flow_dissector_init(&layout, k, ARRAY_SIZE(k));
    metadata_entry* md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
    if (!KTEST_EXPECT(md))
        return;
    ip_tunnel_key* tk = tunnel_key(&md->u.tun_info);
    tk->tun_id = cpu_to_be64(0x1122334455667788ull);
    tk->u.ipv4.src = cpu_to_be32(0x0a000001);
    tk->u.ipv4.dst = cpu_to_be32(0x0a000002);
    tk->tp_src = cpu_to_be16(4789);
    tk->tp_dst = cpu_to_be16(6081);
    alignas(8) nf_conntrack ct{};
    ct.zone = 7;
    ct.mark = 0xabcd;
    const u16 map[] = {0x2, 0x4, 0x8, 0x10};

    skbuff skb{};
    skb.hdr.iif = 5;
    skb.dst_ref = reinterpret_cast<unsigned long>(&md->dst) | 1;
    skb.ct_ref = reinterpret_cast<unsigned long>(&ct) | 3;
    classifier_keys keys;
    memset(&keys, 0, sizeof(keys));
    skb_flow_dissect_meta(&skb, &layout, &keys);
    skb_flow_dissect_tunnel_info(&skb, &layout, &keys);
    skb_flow_dissect_ct(&skb, &layout, &keys, map, ARRAY_SIZE(map));
    KTEST_EXPECT(keys.meta.ingress_ifindex == 5);
    const u8 id_low[] = {0x55, 0x66, 0x77, 0x88};
    KTEST_EXPECT(memcmp(&keys.enc_keyid.keyid, id_low, 4) == 0);
    KTEST_EXPECT(keys.enc_v4.src == 0x0a000001 && keys.enc_v4.dst == 0x0a000002);
    KTEST_EXPECT(keys.enc_ports.src == 4789 && keys.enc_ports.dst == 6081);
    KTEST_EXPECT(keys.ct.ct_state == 0x10 && keys.ct.ct_zone == 7 && keys.ct.ct_mark == 0xabcd);
    skb.dst_ref = 0;
    skb.ct_ref = 0;
    metadata_dst_free(md);
}

}  // namespace

extern const test_case flow_dissector_cases[] = {
    {"flow dissector: classifier keys from the buffer", classifier_keys_from_the_buffer},
    {"flow dissector: keys in wire order", keys_are_in_wire_order},
    {"flow dissector: hash ignores direction", hash_ignores_direction},
};
extern const unsigned flow_dissector_case_count = ARRAY_SIZE(flow_dissector_cases);

}  // namespace varnu::ktest
