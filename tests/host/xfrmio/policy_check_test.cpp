// Input and forward policy checks: the security path against the templates of the policy that
// covers the packet, and packets in clear against protecting policies.
#include "xfrm_fixture.h"

#include <net/ipv6.h>
#include <net/sock.h>
#include <uapi/varnu/in6.h>

namespace varnu::xfrmtest {
namespace {

class XfrmPolicyCheck : public XfrmTest {
protected:
    std::vector<xfrm_policy*> policies;
    int rejects = 0;
    xfrm_type reject_type{};
    static XfrmPolicyCheck* running;

    void SetUp() override
    {
        XfrmTest::SetUp();
        running = this;
        reject_type = xfrm_null_type;
        reject_type.reject = [](xfrm_state*, skbuff*, const xfrm_flow*) {
            running->rejects++;
            return 0;
        };
    }
    void TearDown() override
    {
        drop_policies();
        XfrmTest::TearDown();
    }

    // A flush, not one delete per policy: it also prunes the bins the policies emptied.
    void drop_policies()
    {
        if (!policies.empty())
            EXPECT_EQ(xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, true), 0);
        for (xfrm_policy* p : policies)
            xfrm_pol_put(p);
        policies.clear();
    }

    struct tmpl_spec {
        u8 proto;
        u8 mode;
        bool optional = false;
        u32 spi = 0;   // host order, 0 any
        u32 reqid = 0;
    };
    // An input policy over every IPv4 flow, or over the flows of `sel` (its family).
    xfrm_policy* add_policy(u8 action, std::initializer_list<tmpl_spec> tmpls, const xfrm_selector* sel = nullptr)
    {
        xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
        p->selector.family = AF_INET;
        if (sel)
            p->selector = *sel;
        p->family = p->selector.family;
        p->action = action;
        for (const tmpl_spec& t : tmpls) {
            xfrm_template& v = p->xfrm_vec[p->xfrm_nr++];
            v.id.proto = t.proto;
            v.id.spi = cpu_to_be32(t.spi);
            v.mode = t.mode;
            v.optional = t.optional;
            v.reqid = t.reqid;
            v.allalgs = 1;
            v.encap_family = p->family;
        }
        EXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, p, false), 0);
        policies.push_back(p);
        return p;
    }

    // A delivered packet: plain IPv4 with the given associations on its security path.
    skbuff* delivered(std::initializer_list<xfrm_state*> path)
    {
        std::vector<u8> h = ipv4(IPPROTO_UDP, HOST_A, HOST_B, 28);
        skbuff* skb = alloc_skb(128, GFP_KERNEL);
        memcpy(skb_put(skb, 20), h.data(), 20);
        memset(skb_put(skb, 8), 0, 8);
        skb_reset_network_header(skb);
        skb->dev = &d0.dev;
        if (path.size()) {
            xfrm_security_path* sp = secpath_set(skb);
            for (xfrm_state* x : path) {
                xfrm_state_hold(x);
                sp->xvec[sp->len++] = x;
            }
        }
        return skb;
    }

    int check(skbuff* skb)
    {
        int r = __xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, AF_INET);
        kfree_skb(skb);
        return r;
    }

    xfrm_state* state(u32 spi, u8 proto, u8 mode)
    {
        xfrm_state* x = add_state(spi, mode);
        x->id.proto = proto;
        x->type = &reject_type;
        x->selector.family = AF_INET;  // covers every IPv4 flow
        return x;
    }
};
XfrmPolicyCheck* XfrmPolicyCheck::running;

TEST_F(XfrmPolicyCheck, PacketsInClear)
{
    EXPECT_EQ(check(delivered({})), 1);  // no policy at all
    add_policy(XFRM_POLICY_ALLOW, {{IPPROTO_ESP, XFRM_MODE_TRANSPORT}});
    EXPECT_EQ(check(delivered({})), 0);  // a mandatory template wants protection
}

TEST_F(XfrmPolicyCheck, ABlockPolicyRejects)
{
    add_policy(XFRM_POLICY_BLOCK, {});
    EXPECT_EQ(check(delivered({})), 0);
}

TEST_F(XfrmPolicyCheck, ATunnelAssociationWithoutPolicyIsRejectedThroughItsType)
{
    xfrm_state* x = state(0x10, IPPROTO_ESP, XFRM_MODE_TUNNEL);
    EXPECT_EQ(check(delivered({x})), 0);
    EXPECT_EQ(rejects, 1);
    xfrm_state* t = state(0x11, IPPROTO_ESP, XFRM_MODE_TRANSPORT);
    EXPECT_EQ(check(delivered({t})), 1);  // transport alone, no policy: fine
}

TEST_F(XfrmPolicyCheck, AnOptionalTransportTemplateAcceptsBothWays)
{
    xfrm_state* x = state(0x20, IPPROTO_ESP, XFRM_MODE_TRANSPORT);
    add_policy(XFRM_POLICY_ALLOW, {{IPPROTO_ESP, XFRM_MODE_TRANSPORT, true}});
    EXPECT_EQ(check(delivered({})), 1);
    EXPECT_EQ(check(delivered({x})), 1);
}

TEST_F(XfrmPolicyCheck, TemplatesListTheInnermostTransformFirst)
{
    // ESP inside AH: input removes AH first, so the path holds AH, then ESP. On output the
    // first template is applied first (innermost): ESP, then AH.
    xfrm_state* ah = state(0x30, IPPROTO_AH, XFRM_MODE_TRANSPORT);
    xfrm_state* esp = state(0x31, IPPROTO_ESP, XFRM_MODE_TRANSPORT);
    add_policy(XFRM_POLICY_ALLOW, {{IPPROTO_ESP, XFRM_MODE_TRANSPORT}, {IPPROTO_AH, XFRM_MODE_TRANSPORT}});
    EXPECT_EQ(check(delivered({ah, esp})), 1);
    EXPECT_EQ(xfrm_policy_delete(policies[0], XFRM_POLICY_IN), 0);
    xfrm_pol_put(policies[0]);
    policies.clear();

    add_policy(XFRM_POLICY_ALLOW, {{IPPROTO_AH, XFRM_MODE_TRANSPORT}, {IPPROTO_ESP, XFRM_MODE_TRANSPORT}});
    EXPECT_EQ(check(delivered({ah, esp})), 0);
}

TEST_F(XfrmPolicyCheck, TemplateFieldsThatMustMatch)
{
    struct {
        const char* name;
        tmpl_spec t;
        int want;
    } cases[] = {
        {"any SPI, any request id", {IPPROTO_ESP, XFRM_MODE_TUNNEL}, 1},
        {"the association's SPI", {IPPROTO_ESP, XFRM_MODE_TUNNEL, false, 0x40}, 1},
        {"another SPI", {IPPROTO_ESP, XFRM_MODE_TUNNEL, false, 0x41}, 0},
        {"another request id", {IPPROTO_ESP, XFRM_MODE_TUNNEL, false, 0, 9}, 0},
        {"another mode", {IPPROTO_ESP, XFRM_MODE_TRANSPORT}, 0},
        {"another protocol", {IPPROTO_AH, XFRM_MODE_TUNNEL}, 0},
    };
    xfrm_state* x = state(0x40, IPPROTO_ESP, XFRM_MODE_TUNNEL);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        add_policy(XFRM_POLICY_ALLOW, {c.t});
        EXPECT_EQ(check(delivered({x})), c.want);
        drop_policies();
    }
}

TEST_F(XfrmPolicyCheck, AnAssociationWhoseSelectorMissesTheFlowRejects)
{
    xfrm_state* x = state(0x50, IPPROTO_ESP, XFRM_MODE_TRANSPORT);
    x->selector.daddr.a4 = INNER_B;  // another host than the packet's
    x->selector.prefixlen_d = 32;
    EXPECT_EQ(check(delivered({x})), 0);
}

// ---- ICMP errors about packets this host sent ----

constexpr u32 ROUTER = INNER_A;  // sends the error, from inside the tunnel
constexpr u32 FAR = INNER_B;     // the quoted packet went there
constexpr u32 ELSEWHERE = addr(192, 168, 3, 1);

class XfrmIcmpCheck : public XfrmPolicyCheck {
protected:
    // Our flow to FAR arrives through a tunnel: its input policy covers FAR -> HOST_B UDP.
    void tunnel_policy(u16 family, const void* far, const void* local, unsigned alen)
    {
        xfrm_selector sel{};
        sel.family = family;
        memcpy(&sel.saddr, far, alen);
        memcpy(&sel.daddr, local, alen);
        sel.prefixlen_s = sel.prefixlen_d = u8(alen * 8);
        sel.proto = IPPROTO_UDP;
        add_policy(XFRM_POLICY_ALLOW, {{IPPROTO_ESP, XFRM_MODE_TUNNEL}}, &sel);
    }
    // A port unreachable from ROUTER quoting our UDP datagram to `quoted_dst` (data at the
    // ICMP header, network header at the outer one), cut to `quoted_len` bytes of quote.
    skbuff* icmp4_error(xfrm_state* via, u32 quoted_dst, unsigned quoted_len = 28)
    {
        std::vector<u8> quote = ipv4(IPPROTO_UDP, HOST_B, quoted_dst, 28);
        u8 udp[8] = {0x0f, 0xa0, 0, 53, 0, 8, 0, 0};  // 4000 -> 53
        quote.insert(quote.end(), udp, udp + 8);
        quote.resize(quoted_len);
        std::vector<u8> outer = ipv4(IPPROTO_ICMP, ROUTER, HOST_B, unsigned(20 + 8 + quote.size()));
        u8 icmp[8] = {3, 3, 0, 0, 0, 0, 0, 0};
        skbuff* skb = alloc_skb(256, GFP_KERNEL);
        memcpy(skb_put(skb, 20), outer.data(), 20);
        skb_reset_network_header(skb);
        skb_pull(skb, 20);
        memcpy(skb_put(skb, 8), icmp, 8);
        memcpy(skb_put(skb, unsigned(quote.size())), quote.data(), quote.size());
        skb->dev = &d0.dev;
        xfrm_security_path* sp = secpath_set(skb);
        xfrm_state_hold(via);
        sp->xvec[sp->len++] = via;
        return skb;
    }
    int icmp_check(skbuff* skb, unsigned quoted_len, u16 family)
    {
        u16 net_off = skb->hdr.net_off;
        int r = xfrm_icmp_policy_check(skb, 8, quoted_len, family);
        EXPECT_EQ(skb->hdr.net_off, net_off);  // the quoted header was looked at, not kept
        kfree_skb(skb);
        return r;
    }
};

TEST_F(XfrmIcmpCheck, AnErrorAboutOurTunnelledFlowIsJudgedByTheQuotedPacket)
{
    struct {
        const char* name;
        u8 flags;
        u32 quoted_dst;
        unsigned quoted_len;
        int want;
    } cases[] = {
        {"flagged association, quoted flow covered", XFRM_STATE_ICMP, FAR, 28, 1},
        {"association without the ICMP flag", 0, FAR, 28, 0},
        {"quoted flow to a host the policy does not cover", XFRM_STATE_ICMP, ELSEWHERE, 28, 0},
        {"quoted header cut short", XFRM_STATE_ICMP, FAR, 12, 0},
    };
    tunnel_policy(AF_INET, &FAR, &HOST_B, 4);
    xfrm_state* x = state(0x60, IPPROTO_ESP, XFRM_MODE_TUNNEL);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        x->props.flags = c.flags;
        EXPECT_EQ(icmp_check(icmp4_error(x, c.quoted_dst, c.quoted_len), 20, AF_INET), c.want);
    }
    // Without the quote the error itself is refused: a tunnel association and no policy.
    x->props.flags = XFRM_STATE_ICMP;
    rejects = 0;
    EXPECT_EQ(check(icmp4_error(x, FAR)), 0);
    EXPECT_EQ(rejects, 1);
}

TEST_F(XfrmIcmpCheck, AnErrorInClearWithoutPoliciesPasses)
{
    skbuff* skb = icmp4_error(state(0x61, IPPROTO_ESP, XFRM_MODE_TRANSPORT), FAR);
    EXPECT_EQ(icmp_check(skb, 20, AF_INET), 1);
}

TEST_F(XfrmIcmpCheck, TheQuotedIpv6HeaderNamesItsOwnNextHeader)
{
    // The outer header carries destination options, so the saved next-header offset (40) lies
    // past the quoted header's fixed part: read there, the quote's protocol would be the first
    // byte of its UDP header and no policy would cover it.
    in6_addr router{}, local{}, far{};
    router.s6_addr[0] = local.s6_addr[0] = far.s6_addr[0] = 0xfd;
    router.s6_addr[15] = 1;
    local.s6_addr[15] = 2;
    far.s6_addr[15] = 3;
    tunnel_policy(AF_INET6, &far, &local, 16);
    xfrm_state* x = state(0x62, IPPROTO_ESP, XFRM_MODE_TUNNEL);
    x->selector.family = AF_INET6;
    x->props.flags = XFRM_STATE_ICMP;

    auto v6 = [](u8 next, const in6_addr& src, const in6_addr& dst, unsigned payload) {
        std::vector<u8> h(40, 0);
        h[0] = 0x60;
        put_unaligned_be16(u16(payload), &h[4]);
        h[6] = next;
        h[7] = 64;
        memcpy(&h[8], &src, 16);
        memcpy(&h[24], &dst, 16);
        return h;
    };
    std::vector<u8> quote = v6(IPPROTO_UDP, local, far, 8);
    u8 udp[8] = {0x0f, 0xa0, 0, 53, 0, 8, 0, 0};
    quote.insert(quote.end(), udp, udp + 8);
    std::vector<u8> outer = v6(60, router, local, unsigned(8 + 8 + quote.size()));
    u8 dstopts[8] = {IPPROTO_ICMPV6, 0, 1, 4, 0, 0, 0, 0};
    u8 icmp[8] = {1, 4, 0, 0, 0, 0, 0, 0};
    skbuff* skb = alloc_skb(256, GFP_KERNEL);
    memcpy(skb_put(skb, 40), outer.data(), 40);
    memcpy(skb_put(skb, 8), dstopts, 8);
    skb_reset_network_header(skb);
    skb_pull(skb, 48);
    memcpy(skb_put(skb, 8), icmp, 8);
    memcpy(skb_put(skb, unsigned(quote.size())), quote.data(), quote.size());
    skb->dev = &d0.dev;
    inet6_cb(skb)->nexthdr_off = 40;
    xfrm_security_path* sp = secpath_set(skb);
    xfrm_state_hold(x);
    sp->xvec[sp->len++] = x;
    EXPECT_EQ(xfrm_icmp_policy_check(skb, 8, 40, AF_INET6), 1);
    EXPECT_EQ(inet6_cb(skb)->nexthdr_off, 40);  // the outer header's offset is back for the handler
    kfree_skb(skb);
}

// ---- socket policies ----

class XfrmSocketPolicy : public XfrmPolicyCheck {
protected:
    sock sk{};
    void SetUp() override
    {
        XfrmPolicyCheck::SetUp();
        xfrm_null_km_register();
        sk.sk_net = &init_net;
        sk.sk_family = AF_INET;
        sk.sk_state = TCP_ESTABLISHED;
    }
    void TearDown() override
    {
        EXPECT_EQ(xfrm_user_policy(&sk, 0, nullptr, 0), 0);
        xfrm_null_km_unregister();
        XfrmPolicyCheck::TearDown();
    }
    // Delivered to `s` (or to no socket) through the callers' form of the check.
    int deliver(sock* s, std::initializer_list<xfrm_state*> path)
    {
        skbuff* skb = delivered(path);
        int r = xfrm_policy_check(s, XFRM_POLICY_IN, skb, AF_INET);
        kfree_skb(skb);
        return r;
    }
};

TEST_F(XfrmSocketPolicy, TheSocketsOwnPolicyDecidesBeforeTheNamespaces)
{
    struct {
        const char* name;
        xfrm_null_sk_policy opt;
        bool namespace_blocks;
        int with_socket, without;
    } cases[] = {
        {"socket asks for ESP where the namespace has no policy", {0, XFRM_POLICY_ALLOW, IPPROTO_ESP, 0, 0, {}},
         false, 0, 1},
        {"socket blocks", {0, XFRM_POLICY_BLOCK, 0, 0, 0, {}}, false, 0, 1},
        {"socket takes clear traffic the namespace blocks", {0, XFRM_POLICY_ALLOW, 0, 0, 0, {}}, true, 1, 0},
        {"an output socket policy leaves input to the namespace", {1, XFRM_POLICY_BLOCK, 0, 0, 0, {}}, true, 0, 0},
        {"an output socket policy, no namespace policy", {1, XFRM_POLICY_BLOCK, 0, 0, 0, {}}, false, 1, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(xfrm_user_policy(&sk, IP_XFRM_POLICY, &c.opt, sizeof(c.opt)), 0);
        ASSERT_NE(sk.sk_policy[c.opt.dir], nullptr);
        if (c.namespace_blocks)
            add_policy(XFRM_POLICY_BLOCK, {});
        EXPECT_EQ(deliver(&sk, {}), c.with_socket);
        EXPECT_EQ(deliver(nullptr, {}), c.without);
        EXPECT_EQ(xfrm_user_policy(&sk, 0, nullptr, 0), 0);
        drop_policies();
    }
}

TEST_F(XfrmSocketPolicy, ASocketAskingForEspTakesItsAssociationAndNothingElse)
{
    xfrm_null_sk_policy opt{0, XFRM_POLICY_ALLOW, IPPROTO_ESP, XFRM_MODE_TRANSPORT, 0, {}};
    ASSERT_EQ(xfrm_user_policy(&sk, IP_XFRM_POLICY, &opt, sizeof(opt)), 0);
    xfrm_state* esp = state(0x70, IPPROTO_ESP, XFRM_MODE_TRANSPORT);
    xfrm_state* ah = state(0x71, IPPROTO_AH, XFRM_MODE_TRANSPORT);
    EXPECT_EQ(deliver(&sk, {esp}), 1);
    EXPECT_EQ(deliver(&sk, {ah}), 0);
    EXPECT_EQ(deliver(&sk, {}), 0);
    // Cleared, the socket takes what the namespace (no policy) takes.
    EXPECT_EQ(xfrm_user_policy(&sk, 0, nullptr, 0), 0);
    EXPECT_EQ(deliver(&sk, {}), 1);
}

TEST_F(XfrmSocketPolicy, BytesNoKeyManagerKnowsAreRefused)
{
    u8 junk[5] = {};
    EXPECT_LT(xfrm_user_policy(&sk, IP_XFRM_POLICY, junk, sizeof(junk)), 0);
    xfrm_null_sk_policy bad_dir{2, XFRM_POLICY_ALLOW, 0, 0, 0, {}};
    EXPECT_EQ(xfrm_user_policy(&sk, IP_XFRM_POLICY, &bad_dir, sizeof(bad_dir)), -EINVAL);
    EXPECT_EQ(sk.sk_policy[XFRM_POLICY_IN], nullptr);
    EXPECT_EQ(sk.sk_policy[XFRM_POLICY_OUT], nullptr);
}

}  // namespace
}  // namespace varnu::xfrmtest
