// Input and forward policy checks: the security path against the templates of the policy that
// covers the packet, and packets in clear against protecting policies.
#include "xfrm_fixture.h"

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
    // An input policy over every IPv4 flow.
    xfrm_policy* add_policy(u8 action, std::initializer_list<tmpl_spec> tmpls)
    {
        xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
        p->selector.family = AF_INET;
        p->family = AF_INET;
        p->action = action;
        for (const tmpl_spec& t : tmpls) {
            xfrm_template& v = p->xfrm_vec[p->xfrm_nr++];
            v.id.proto = t.proto;
            v.id.spi = cpu_to_be32(t.spi);
            v.mode = t.mode;
            v.optional = t.optional;
            v.reqid = t.reqid;
            v.allalgs = 1;
            v.encap_family = AF_INET;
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
            security_path* sp = secpath_set(skb);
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

}  // namespace
}  // namespace varnu::xfrmtest
