// Whole routing-netlink requests as user space sends them: the input is one send on a ROUTE
// socket of the initial namespace (any number of messages, any framing), with strict checking
// and extended acknowledgements chosen by its first byte. Qdisc and class messages reach the
// discipline core with all its kinds. Whatever the bytes, the kernel must
// answer with well-framed messages (every length within the read, every acknowledgement
// carrying the request's header), must not over-read the request, and must leave "lo" at
// index 1; devices a request created are deleted after each input. A neighbour table and a
// policy-rule family of a test protocol (12) take the neighbour and rule requests; the rule
// family gives no attribute policy, so the rule engine's own size checks are all there is. Their
// entries and rules are removed, and their settings restored, after each input.
#include "route_socket_fuzz.h"

#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/neighbour.h>
#include <net/pkt_sched.h>
#include <net/rtnetlink.h>
#include <varnu/bottom_half.h>
#include <varnu/err.h>

#include "../kernel/net/test_neigh_table.h"

using namespace varnu;

namespace {

socket* route_sock;

constexpr int TEST_FAMILY = neightable_test::FAMILY;
neigh_table test_tbl;
fib_rule_family_ops* test_rules;

int test_rule_action(fib_rule*, fib_rule_flow*, int, fib_lookup_arg*)
{
    return 0;
}
int test_rule_match(fib_rule*, fib_rule_flow*, int)
{
    return 1;
}
int test_rule_configure(fib_rule*, skbuff*, rule_msg*, nla_header**, nl_ext_ack*)
{
    return 0;
}
int test_rule_compare(fib_rule*, rule_msg*, nla_header**)
{
    return 1;
}
int test_rule_fill(fib_rule*, skbuff*, rule_msg*)
{
    return 0;
}
const fib_rule_family_ops test_rules_template = {
    .family = TEST_FAMILY,
    .rule_size = sizeof(fib_rule),
    .addr_size = 4,
    .action = test_rule_action,
    .match = test_rule_match,
    .configure = test_rule_configure,
    .compare = test_rule_compare,
    .fill = test_rule_fill,
    .nlgroup = 7,
};

bool start_test_families()
{
    if (neigh_start() || fib_notifier_start() || fib_rules_start())
        return false;
    neightable_test::start(&test_tbl, "fuzz_cache");
    rtnl_lock();
    test_rules = fib_rules_register(&test_rules_template, &init_net);
    rtnl_unlock();
    return !IS_ERR(test_rules);
}

// Every entry, proxy entry and rule an input made goes; the settings are restored.
void reset_test_families()
{
    neigh_ifdown(&test_tbl, nullptr);
    neightable_test::reset_settings(&test_tbl);
    rtnl_lock();
    fib_rules_unregister(test_rules);
    test_rules = fib_rules_register(&test_rules_template, &init_net);
    rtnl_unlock();
    if (IS_ERR(test_rules))
        abort();
}

bool start()
{
    if (!route_fuzz::boot() || !start_test_families())
        return false;
    // The qdisc and class messages with every built-in kind.
    if (pktsched_init() || register_qdisc(&blackhole_qdisc_ops))
        return false;
    route_sock = route_fuzz::open_socket(4242);
    return route_sock != nullptr;
}

void delete_created_links()
{
    rtnl_lock();
    for (bool again = true; again;) {
        again = false;
        for (net_device* d : list_entries(&init_net.dev_base_head, &net_device::namespace_link))
            if (d->link_type_ops && rtnl_delete_link(d) == 0) {
                again = true;
                break;
            }
    }
    rtnl_unlock();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = start();
    if (!ready)
        abort();
    if (size < 1 || size > 16384)
        return 0;
    route_fuzz::send_input(route_sock, data, size);
    route_fuzz::drain(route_sock);
    reset_test_families();
    delete_created_links();
    ctx_test::settle_files();
    if (!init_net.loopback_dev || init_net.loopback_dev->ifindex != 1)
        abort();
    return 0;
}
