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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <host_hooks.h>
#include <host_pages.h>
#include <host_skb.h>
#include <host_sysfs.h>

#include <net/af_netlink.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/neighbour.h>
#include <net/pkt_sched.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/varnu/netlink.h>
#include <uapi/varnu/socket.h>
#include <varnu/bottom_half.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/interrupt.h>
#include <varnu/iov_iter.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/net.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/percpu.h>
#include <varnu/timer.h>

#include "../host/fs_context/file_caches.h"
#include "../kernel/net/test_neigh_table.h"
#include "../../fs/proc/internal.h"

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
    alignas(4096) static char percpu_unit[8 * 4096];
    percpu_test_setup(percpu_unit);
    workqueue_host_setup();
    host::pages_boot(host::ARENA_PAGES, true);
    skbuff_caches_init();
    host::skb_caches_reset(true);
    softirq_boot_init();
    local_irq_enable();
    jiffies = 100000;
    timer_wheel_boot_init();
    host_sysfs_setup();
    device_model_init();
    if (!ctx_test::fs_core_ready())
        return false;
    fcntl_cache_init();
    if (net_ns_init() || netdev_core_init() || loopback_register_ops())
        return false;
    net_dev_path_init();
    if (sock_inuse_start() || sock_fs_init())
        return false;
    proc_tree_init();
    if (netlink_start_up() || !start_test_families())
        return false;
    // The qdisc and class messages with every built-in kind.
    if (pktsched_init() || register_qdisc(&blackhole_qdisc_ops))
        return false;
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, varnu::NL_PROTO_ROUTE, &route_sock))
        return false;
    nl_address a{AF_NETLINK, 0, 4242, 0};
    return kernel_bind(route_sock, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

void option(int opt, int on)
{
    if (kernel_setsockopt(route_sock, NL_SOCKET_LEVEL, opt, reinterpret_cast<char*>(&on), sizeof(on)))
        abort();
}

// Reads everything queued, checking the framing of each message.
void drain()
{
    static std::vector<u8> buf(1 << 18);
    for (;;) {
        msg_header m{};
        kernel_vec v{buf.data(), buf.size()};
        int n = kernel_recvmsg(route_sock, &m, &v, 1, buf.size(), MSG_DONTWAIT);
        if (n < 0)
            return;
        size_t at = 0;
        while (at + sizeof(nlmsg_header) <= size_t(n)) {
            nlmsg_header h;
            memcpy(&h, &buf[at], sizeof(h));
            if (h.msg_len < sizeof(h) || at + h.msg_len > size_t(n))
                abort();  // a message the kernel framed wrongly
            if (h.msg_type == varnu::NLMSG_ERROR && h.msg_len < sizeof(h) + sizeof(int) + sizeof(nlmsg_header))
                abort();
            at += nlmsg_round(h.msg_len);
        }
    }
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
    option(NLO_STRICT_GETS, data[0] & 1);
    option(NLO_EXTENDED_ACKS, (data[0] >> 1) & 1);
    // The request in a buffer of exactly its size, so that an over-read shows.
    std::vector<u8> msg(data + 1, data + size);
    nl_address to{AF_NETLINK, 0, 0, 0};
    msg_header m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kernel_vec v{msg.data(), msg.size()};
    (void)kernel_sendmsg(route_sock, &m, &v, 1, msg.size());
    drain();
    reset_test_families();
    delete_created_links();
    ctx_test::settle_files();
    if (!init_net.loopback_dev || init_net.loopback_dev->ifindex != 1)
        abort();
    return 0;
}
