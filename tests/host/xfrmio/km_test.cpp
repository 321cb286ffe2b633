// Key managers, transform-type slots, family records and the resolution of an association.
#include "xfrm_fixture.h"

#include <host_kmod.h>
#include <host_uaccess.h>
#include <net/sock.h>

namespace varnu::xfrmtest {
namespace {

// Checks the tables that an association is resolved from, then __xfrm_init_state, which uses them,
// and finally the socket policy option. Key managers made by make_km count their calls in a
// test_km and answer with the values set there, which they find through the global kms table. The
// fixture supplies an IPv4 family record and no IPv6 one, and several expected errors rest on
// that. Records that a case registers are its own locals, so it must unregister them before it
// returns.
class XfrmRegistry : public XfrmTest {};

// A key manager whose every answer a case sets.
struct test_km {
    xfrm_key_manager km{};
    // Left alone, a manager accepts an acquire and refuses mappings and reports.
    int acquire_ret = 0, mapping_ret = -EINVAL, report_ret = -EINVAL;
    int acquires = 0, mappings = 0, reports = 0;
};
test_km* kms[3];
test_km* of(int i) { return kms[i]; }

// The index is a template parameter because a lambda without captures can still use it and convert
// to the plain function pointer the record needs; a captured index would prevent that. Callbacks
// not asked for stay null, which lets a case check that the walk skips such a manager.
template <int I>
xfrm_key_manager make_km(bool mapping, bool report)
{
    xfrm_key_manager k{};
    k.acquire = [](xfrm_state*, xfrm_template*, xfrm_policy*) {
        of(I)->acquires++;
        return of(I)->acquire_ret;
    };
    // The error differs by manager, -ENOPROTOOPT - I, so a caller could tell which one answered.
    k.compile_policy = [](sock*, int, u8*, int, int* dir) -> xfrm_policy* {
        *dir = -ENOPROTOOPT - I;
        return nullptr;
    };
    if (mapping)
        k.new_mapping = [](xfrm_state*, xfrm_address*, u16) {
            of(I)->mappings++;
            return of(I)->mapping_ret;
        };
    if (report)
        k.report = [](net_namespace*, u8, xfrm_selector*, xfrm_address*) {
            of(I)->reports++;
            return of(I)->report_ret;
        };
    return k;
}

TEST_F(XfrmRegistry, WithoutKeyManagersEveryRequestFails)
{
    xfrm_state x{};
    // With an empty list there is no answer to replace the default -EINVAL.
    EXPECT_EQ(km_query(&x, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(km_report(&init_net, IPPROTO_ESP, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(km_new_mapping(&x, nullptr, 0), -EINVAL);
    EXPECT_FALSE(km_is_alive(&init_net));
}

TEST_F(XfrmRegistry, EveryKeyManagerIsAskedAndOneAcceptanceIsEnough)
{
    test_km a, b;
    kms[0] = &a;
    kms[1] = &b;
    a.km = make_km<0>(true, true);
    b.km = make_km<1>(true, false);
    // The manager asked first refuses and the second accepts, so a result of 0 shows that a
    // refusal does not end the acquire walk.
    a.acquire_ret = -EAGAIN;
    b.acquire_ret = 0;
    a.mapping_ret = 0;  // the first mapping answer that succeeds ends the walk
    a.report_ret = -EPERM;
    xfrm_register_km(&a.km);
    xfrm_register_km(&b.km);

    xfrm_state x{};
    x.net = &init_net;
    EXPECT_EQ(km_query(&x, nullptr, nullptr), 0);
    EXPECT_EQ(a.acquires, 1);
    EXPECT_EQ(b.acquires, 1);
    EXPECT_EQ(km_new_mapping(&x, nullptr, 0), 0);
    EXPECT_EQ(a.mappings, 1);
    EXPECT_EQ(b.mappings, 0);
    // The refusal's own -EPERM is not passed on, and the second manager, which has no report
    // callback, is skipped.
    EXPECT_EQ(km_report(&init_net, IPPROTO_ESP, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(a.reports, 1);

    b.acquire_ret = -ENOMEM;
    // Both managers now refuse, with -EAGAIN and -ENOMEM, and the caller still sees the general
    // -EINVAL.
    EXPECT_EQ(km_query(&x, nullptr, nullptr), -EINVAL);
    xfrm_unregister_km(&b.km);
    xfrm_unregister_km(&a.km);
}

TEST_F(XfrmRegistry, ExpiryEventsReachTheNotifiers)
{
    xfrm_null_km_register();
    xfrm_state x{};
    x.net = &init_net;
    // The second argument picks the kind of expiry: 1 is hard and 0 is soft, giving one hard and
    // two soft events.
    km_state_expired(&x, 1, 0);
    km_state_expired(&x, 0, 0);
    km_state_expired(&x, 0, 0);
    EXPECT_EQ(xfrm_null_km.expired_hard, 1u);
    EXPECT_EQ(xfrm_null_km.expired_soft, 2u);
    EXPECT_TRUE(km_is_alive(&init_net));
    xfrm_null_km_unregister();
}

TEST_F(XfrmRegistry, TypeSlotsFollowTheProtocol)
{
    xfrm_type udp_type{};
    udp_type.proto = IPPROTO_UDP;
    // UDP is no transform and has no slot, which counts as a caller's mistake and is logged as a
    // warning.
    EXPECT_EQ(xfrm_register_type(&udp_type, AF_INET), -EPROTONOSUPPORT);
    EXPECT_NE(log.find("WARNING"), std::string::npos);

    // Emptied so that the check below sees just what the two unsupported families log.
    log.clear();
    xfrm_type ah{};
    ah.proto = IPPROTO_AH;
    EXPECT_EQ(xfrm_register_type(&ah, 45), -EAFNOSUPPORT);
    EXPECT_EQ(xfrm_register_type(&ah, AF_INET6), -EAFNOSUPPORT);  // no IPv6 record here
    EXPECT_EQ(log.find("WARNING"), std::string::npos);
    EXPECT_EQ(xfrm_register_type(&ah, AF_INET), 0);
    EXPECT_EQ(afinfo4.type_ah, &ah);
    xfrm_unregister_type(&ah, AF_INET);
    // Unregistering has to empty the slot, since the record it pointed to is a local of this case.
    EXPECT_EQ(afinfo4.type_ah, nullptr);

    xfrm_type_offload off{};
    off.proto = IPPROTO_AH;
    // AH has a slot for its type but none for an offload; ESP has both.
    EXPECT_EQ(xfrm_register_type_offload(&off, AF_INET), -EPROTONOSUPPORT);
    off.proto = IPPROTO_ESP;
    EXPECT_EQ(xfrm_register_type_offload(&off, AF_INET), 0);
    EXPECT_EQ(afinfo4.type_offload_esp, &off);
    xfrm_unregister_type_offload(&off, AF_INET);
}

TEST_F(XfrmRegistry, FamilyRecordsRegisterOnce)
{
    xfrm_state_afinfo other{};
    other.family = AF_INET;
    // The fixture's record already fills the IPv4 slot, and the failed attempts must leave it
    // there, as the lookup below confirms.
    EXPECT_EQ(xfrm_state_register_afinfo(&other), -EEXIST);
    EXPECT_EQ(xfrm_state_unregister_afinfo(&other), -EINVAL);
    EXPECT_EQ(xfrm_state_afinfo_get_rcu(AF_INET), &afinfo4);
    EXPECT_EQ(xfrm_state_afinfo_get_rcu(45), nullptr);
    other.family = AF_INET6;
    EXPECT_EQ(xfrm_state_unregister_afinfo(&other), 0);  // an empty slot
}

// One combination of association family, selector family and mode, with the result expected from
// resolving it.
struct init_case {
    const char* name;
    u16 family, sel_family;
    u8 mode;
    int want;
};

TEST_F(XfrmRegistry, ResolvingModesAndTypes)
{
    const init_case cases[] = {
        {"IPv4 transport", AF_INET, AF_INET, XFRM_MODE_TRANSPORT, 0},
        {"IPv4 tunnel", AF_INET, AF_INET, XFRM_MODE_TUNNEL, 0},
        {"IPv4 BEET", AF_INET, AF_INET, XFRM_MODE_BEET, 0},
        {"IPv4 route optimisation", AF_INET, AF_INET, XFRM_MODE_ROUTEOPTIMIZATION, -EPROTONOSUPPORT},
        {"mode 5", AF_INET, AF_INET, 5, -EPROTONOSUPPORT},
        {"transport with an IPv6 selector", AF_INET, AF_INET6, XFRM_MODE_TRANSPORT, -EPROTONOSUPPORT},
        {"tunnel with an IPv6 selector", AF_INET, AF_INET6, XFRM_MODE_TUNNEL, 0},
        {"open selector, transport", AF_INET, AF_UNSPEC, XFRM_MODE_TRANSPORT, -EPROTONOSUPPORT},
        {"open selector, tunnel", AF_INET, AF_UNSPEC, XFRM_MODE_TUNNEL, 0},
        // IPv6 route optimisation passes the mode step; the missing IPv6 record fails the type step.
        {"IPv6 route optimisation", AF_INET6, AF_INET6, XFRM_MODE_ROUTEOPTIMIZATION, -EPROTONOSUPPORT},
    };
    for (const init_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh association per row, so nothing resolved by an earlier row can make a later one
        // pass.
        xfrm_state x{};
        x.net = &init_net;
        x.props.family = c.family;
        x.props.mode = c.mode;
        x.selector.family = c.sel_family;
        x.id.proto = IPPROTO_ESP;
        EXPECT_EQ(__xfrm_init_state(&x, false, false), c.want);
        if (!c.want) {
            EXPECT_EQ(x.type, &xfrm_null_type);
            EXPECT_EQ(x.outer_mode.family, AF_INET);
            // The outer mode keeps the association's own family even when the selector names IPv6.
            EXPECT_EQ(x.outer_mode.encap, c.mode);
        }
        // An open selector lets a tunnel carry either family, so both inner modes are filled: the
        // association's own family first, then the other one. Transport mode has no second header
        // that could differ in family, so its open row fails.
        if (c.sel_family == AF_UNSPEC && !c.want) {
            EXPECT_EQ(x.inner_mode.family, AF_INET);
            EXPECT_EQ(x.inner_mode_other_family.family, AF_INET6);
        }
    }
}

TEST_F(XfrmRegistry, AMissingTypeAsksForItsModuleOnce)
{
    xfrm_state x{};
    x.net = &init_net;
    x.props.family = AF_INET;
    x.props.mode = XFRM_MODE_TUNNEL;
    x.selector.family = AF_INET;
    x.id.proto = IPPROTO_AH;
    // The counter is shared with the other cases, so the check is on the difference.
    int before = host::module_requests;
    EXPECT_EQ(__xfrm_init_state(&x, false, false), -EPROTONOSUPPORT);
    EXPECT_EQ(host::module_requests, before + 1);
    // The name is made of the family and the protocol: AF_INET is 2 and AH is 51.
    EXPECT_STREQ(host::last_module_request, "xfrm-type-2-51");
    EXPECT_EQ(x.type, nullptr);
}

TEST_F(XfrmRegistry, NoPathMtuDiscoveryMarksIpv4Associations)
{
    int saved = init_net.ipv4.sysctl_ip_no_pmtu_disc;
    init_net.ipv4.sysctl_ip_no_pmtu_disc = 1;
    // The mode is left at 0, which is transport, so the selector family has to match the
    // association's for this to resolve.
    xfrm_state x{};
    x.net = &init_net;
    x.props.family = AF_INET;
    x.selector.family = AF_INET;
    x.id.proto = IPPROTO_ESP;
    EXPECT_EQ(__xfrm_init_state(&x, false, false), 0);
    EXPECT_TRUE(x.props.flags & XFRM_STATE_NOPMTUDISC);
    // init_net is shared by the cases, so the setting has to be put back.
    init_net.ipv4.sysctl_ip_no_pmtu_disc = saved;
}

TEST_F(XfrmRegistry, SocketPolicyOptionLengths)
{
    sock sk{};
    sk.sk_net = &init_net;
    for (int dir : {XFRM_POLICY_IN, XFRM_POLICY_OUT}) {
        xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(sk_policy_set(&sk, dir, p), 0);
        // The socket slot holds its own reference, so the one from the allocation can be dropped
        // here.
        xfrm_pol_put(p);
    }
    // No data and no length: both socket policies go.
    EXPECT_EQ(xfrm_user_policy(&sk, 0, nullptr, 0), 0);
    EXPECT_EQ(sk.sk_policy[XFRM_POLICY_IN], nullptr);
    EXPECT_EQ(sk.sk_policy[XFRM_POLICY_OUT], nullptr);

    char data[8] = {};
    // 4097 is one byte over the 4096 limit, and the length is refused before the data is read.
    EXPECT_EQ(xfrm_user_policy(&sk, 0, data, 4097), -EMSGSIZE);
    // A length of 0 clears the policies just when the pointer is null too; with data it is a bad
    // length.
    EXPECT_EQ(xfrm_user_policy(&sk, 0, data, 0), -EMSGSIZE);
    // With no key manager nobody compiles it; unreadable bytes fault first.
    EXPECT_EQ(xfrm_user_policy(&sk, 0, data, 8), -EINVAL);
    {
        // The bytes are unreadable for the length of this block. The same call gave -EINVAL above,
        // so -EFAULT shows that the copy comes before any key manager is asked.
        host::fault_window w(data, sizeof(data));
        EXPECT_EQ(xfrm_user_policy(&sk, 0, data, 8), -EFAULT);
    }
}

}  // namespace
}  // namespace varnu::xfrmtest
