// Address configuration's start-up and teardown within the IPv6 family's: the address-label
// table, the address and link dumps and the IPv6 block of link messages, then the work queue,
// the loopback device's record and the device-event handler.
#include "addrconf_internal.h"

#include <net/addrconf.h>
#include <net/rtnetlink.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

constexpr int AF_INET6_FAMILY = 10;

rtnl_af_ops inet6_link_af_ops = {
    .family = AF_INET6_FAMILY,
    .fill = addrconf_fill_link_af,
    .size = addrconf_link_af_size,
    .validate = addrconf_validate_link_af,
    .set = addrconf_set_link_af,
};

}  // namespace

int addrconf_messages_start_up()
{
    int err = addrlabel_start_up();
    if (err < 0) {
        pr_crit("IPv6: %s: cannot initialize default policy table: %d\n", "addrconf_init", err);
        return err;
    }
    err = addrconf_netlink_start_up();
    if (err < 0) {
        addrlabel_shut_down();
        return err;
    }
    rtnl_af_register(&inet6_link_af_ops);
    return 0;
}

void addrconf_messages_shut_down()
{
    rtnl_af_unregister(&inet6_link_af_ops);
    addrconf_netlink_shut_down();
    addrlabel_shut_down();
}

int addrconf_start_up()
{
    int err = addrconf_messages_start_up();
    if (err < 0)
        return err;
    err = addrconf_events_start_up();
    if (err < 0)
        addrconf_messages_shut_down();
    return err;
}

void addrconf_shut_down()
{
    addrconf_events_shut_down();
    addrconf_messages_shut_down();
}

}  // namespace varnu
