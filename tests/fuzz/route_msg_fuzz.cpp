// IPv4 route and rule requests as a peer sends them: the first byte picks the parser (even: a
// route message into a route request record, odd: the IPv4 rule attributes against their
// policy), the message follows in an exact-size copy (its length word set to the copy's size, so
// that any read past it is caught). An accepted route request keeps only pointers into the
// message and a valid type; accepted flow-class and tunnel-id attributes, which are read whenever
// present, have exactly the sizes they are read at (the source and destination are read only at
// the lengths the rule header gives, which the rule engine checks them against).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <net/fib_rules4.h>
#include <net/af_netlink.h>
#include <net/fib_requests.h>
#include <net/net_namespace.h>
#include <uapi/varnu/in_route.h>
#include <varnu/skbuff.h>

using namespace varnu;

namespace {

bool inside(const void* p, int len, const uint8_t* begin, const uint8_t* end)
{
    auto* b = static_cast<const uint8_t*>(p);
    return !p || (b >= begin && len >= 0 && b + len <= end);
}

void route_message(std::vector<uint8_t>& msg)
{
    auto* nlh = reinterpret_cast<nlmsg_header*>(msg.data());
    alignas(16) static uint8_t skb_space[sizeof(skbuff)];
    auto* skb = reinterpret_cast<skbuff*>(skb_space);
    fib_route_config cfg;
    nl_ext_ack ack{};
    if (fib_route_msg_to_config(&init_net, skb, nlh, &cfg, &ack) != 0)
        return;
    const uint8_t* begin = msg.data();
    const uint8_t* end = begin + msg.size();
    if (cfg.type > RTN_MAX)
        abort();
    if (!inside(cfg.metrics, cfg.metrics_len, begin, end) || !inside(cfg.multipath, cfg.multipath_len, begin, end))
        abort();
    if (cfg.encap && !inside(cfg.encap, static_cast<nla_header*>(cfg.encap)->attr_len, begin, end))
        abort();
    if (cfg.nh_id && (cfg.oif || cfg.gw_family || cfg.encap || cfg.multipath))
        abort();
}

void rule_message(std::vector<uint8_t>& msg)
{
    auto* nlh = reinterpret_cast<nlmsg_header*>(msg.data());
    int hdr = int(nlmsg_round(sizeof(rule_msg)));
    if (nlmsg_payload_len(nlh) < hdr)
        return;
    auto* attrs = reinterpret_cast<nla_header*>(static_cast<uint8_t*>(nlmsg_payload(nlh)) + hdr);
    nla_header* tb[RULEA_MAX + 1] = {};
    nl_ext_ack ack{};
    if (__nla_parse(tb, RULEA_MAX, attrs, nlmsg_payload_len(nlh) - hdr, fib4_rule_policy, NLV_DEPRECATED, &ack) < 0)
        return;
    const struct {
        int type;
        int len;
    } exact[] = {{RULEA_FLOW, 4}, {RULEA_TUN_ID, 8}};
    for (auto e : exact)
        if (tb[e.type] && nla_payload_len(tb[e.type]) != e.len)
            abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 + sizeof(nlmsg_header) || size > 4096)
        return 0;
    bool rule = data[0] & 1;
    std::vector<uint8_t> msg(data + 1, data + size);
    reinterpret_cast<nlmsg_header*>(msg.data())->msg_len = u32(msg.size());
    if (rule)
        rule_message(msg);
    else
        route_message(msg);
    return 0;
}
