// The test image's switch: with "switch_test" on the command line a switch "ktest-switch"
// (alias "ktest-sw", 5 ports, 4 VLANs, CPU port 0) is registered with the switch framework
// at the late level, for the emulator case's user program. It is a table in memory: global
// "mtu" (integer, 64 to 9000) and "label" (string), port "counter" (read only: 100 + the
// port), VLAN "fid" (integer), and the operations behind the defaults (VLAN members, PVIDs,
// apply and reset counted, links: port 0 up at 1000 full with EEE, the others down).
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kestrune.h>
#include <varnu/printk.h>
#include <varnu/start.h>
#include <varnu/string.h>

namespace varnu::ktest {

namespace {

// Keeps a whole switch as one static object and hands the switch framework tables of callbacks
// that read and write it. The boot function fills in the identity, the sizes and the starting
// values, then registers the device, so the callbacks find a complete state from their first call.
// Attribute handlers carry values in a switch_value, whose port_vlan picks the port or VLAN, while
// the PVID and link operations take the port as an argument. A setting is stored at once and read
// back by its getter; none of the handlers takes a lock.
constexpr u32 TEST_PORTS = 5, TEST_VLANS = 4, MTU_MIN = 64, MTU_MAX = 9000;

struct test_switch {
    switch_dev dev;
    u32 mtu;
    char label[32];
    u32 fid[TEST_VLANS];
    int pvid[TEST_PORTS];
    switch_port_entry members[TEST_VLANS][TEST_PORTS];
    u32 member_count[TEST_VLANS];
    switch_link links[TEST_PORTS];
    u32 applied;
};

// Static storage starts zeroed, so each VLAN has no members and each FID is 0 until a request sets
// them.
test_switch the_switch;

// Ignores its argument: a second registered device would share this same state.
test_switch* ts(switch_dev*) { return &the_switch; }

// Both limits are accepted: 64 and 9000 are stored, 63 and 9001 give -EINVAL and leave the old
// value.
int set_mtu(switch_dev* d, const switch_attr*, switch_value* v)
{
    if (v->value.i < MTU_MIN || v->value.i > MTU_MAX)
        return -EINVAL;
    ts(d)->mtu = v->value.i;
    return 0;
}
int get_mtu(switch_dev* d, const switch_attr*, switch_value* v)
{
    v->value.i = ts(d)->mtu;
    return 0;
}
int set_label(switch_dev* d, const switch_attr*, switch_value* v)
{
    // The text goes through a local copy so that one too long leaves the current label untouched:
    // 31 characters fit with the terminator, 32 are refused.
    char copy[sizeof(ts(d)->label)];
    if (strscpy(copy, v->value.s, sizeof(copy)) < 0)
        return -EINVAL;
    memcpy(ts(d)->label, copy, sizeof(copy));
    return 0;
}
int get_label(switch_dev* d, const switch_attr*, switch_value* v)
{
    // Hands out a pointer into the switch state, not a copy, so a later set_label changes the text
    // behind it.
    v->value.s = ts(d)->label;
    return 0;
}
int get_counter(switch_dev*, const switch_attr*, switch_value* v)
{
    v->value.i = 100 + v->port_vlan;
    return 0;
}
int set_fid(switch_dev* d, const switch_attr*, switch_value* v)
{
    ts(d)->fid[v->port_vlan] = v->value.i;
    return 0;
}
int get_fid(switch_dev* d, const switch_attr*, switch_value* v)
{
    v->value.i = ts(d)->fid[v->port_vlan];
    return 0;
}

int vlan_ports_get(switch_dev* d, switch_value* v)
{
    test_switch* s = ts(d);
    v->len = s->member_count[v->port_vlan];
    memcpy(v->value.ports, s->members[v->port_vlan], v->len * sizeof(switch_port_entry));
    return 0;
}
// Replaces the whole member list. The length must not exceed TEST_PORTS, the size of a row; after
// going from three members to one, the two old entries stay in the row but the count hides them.
int vlan_ports_set(switch_dev* d, switch_value* v)
{
    test_switch* s = ts(d);
    s->member_count[v->port_vlan] = v->len;
    memcpy(s->members[v->port_vlan], v->value.ports, v->len * sizeof(switch_port_entry));
    return 0;
}
int pvid_get(switch_dev* d, int port, int* vlan)
{
    *vlan = ts(d)->pvid[port];
    return 0;
}
int pvid_set(switch_dev* d, int port, int vlan)
{
    ts(d)->pvid[port] = vlan;
    return 0;
}
// Only counts and logs, as the setters have already stored their values.
int apply(switch_dev* d)
{
    ts(d)->applied++;
    printk(KERN_INFO "ktest: switch applied %u\n", ts(d)->applied);
    return 0;
}
int link_get(switch_dev* d, int port, switch_link* link)
{
    *link = ts(d)->links[port];
    return 0;
}
// Copies just the requested duplex, autonegotiation and speed, so a port that is down stays down
// whatever speed is set.
int link_set(switch_dev* d, int port, switch_link* link)
{
    switch_link& l = ts(d)->links[port];
    l.duplex = link->duplex;
    l.aneg = link->aneg;
    l.speed = link->speed;
    return 0;
}

// The table carries only the upper MTU limit; the lower one is enforced in set_mtu alone.
const switch_attr global_attrs[] = {
    {0, KSW_TYPE_INT, "mtu", "Largest frame the switch passes", set_mtu, get_mtu, 0, 0, MTU_MAX},
    {0, KSW_TYPE_STRING, "label", "Free text", set_label, get_label, 0, 0, 0},
};
const switch_attr port_attrs[] = {
    {0, KSW_TYPE_INT, "counter", "Frames seen", nullptr, get_counter, 0, 0, 0},
};
const switch_attr vlan_attrs[] = {
    {0, KSW_TYPE_INT, "fid", "Forwarding database", set_fid, get_fid, 0, 0, 0},
};

const switch_dev_ops test_switch_ops = {
    .global_attr_count = ARRAY_SIZE(global_attrs),
    .global_attrs = global_attrs,
    .port_attr_count = ARRAY_SIZE(port_attrs),
    .port_attrs = port_attrs,
    .vlan_attr_count = ARRAY_SIZE(vlan_attrs),
    .vlan_attrs = vlan_attrs,
    .vlan_ports_get = vlan_ports_get,
    .vlan_ports_set = vlan_ports_set,
    .port_pvid_get = pvid_get,
    .port_pvid_set = pvid_set,
    .apply = apply,
    .reset = nullptr,
    .port_link_get = link_get,
    .port_link_set = link_set,
    .port_stats_get = nullptr,
    .phy_reg_read = nullptr,
    .phy_reg_write = nullptr,
};

int test_switch_boot()
{
    if (!strstr(boot_command_line, "switch_test"))
        return 0;
    test_switch* s = &the_switch;
    s->dev.ops = &test_switch_ops;
    s->dev.name = "ktest-switch";
    s->dev.alias = "ktest-sw";
    s->dev.port_count = TEST_PORTS;
    s->dev.vlan_count = TEST_VLANS;
    s->dev.cpu_port = 0;
    s->mtu = 1500;
    (void)strscpy(s->label, "bench", sizeof(s->label));
    for (u32 p = 0; p < TEST_PORTS; p++)
        s->pvid[p] = 1;
    // The other ports keep their zeroed entries and so report no link.
    s->links[0] = {1, 1, 1, 0, 0, 1000, SWITCH_EEE_100BASET_FULL | SWITCH_EEE_1000BASET_FULL};
    int err = register_switch(&s->dev, nullptr);
    if (err)
        printk(KERN_ERR "ktest: no test switch (%d)\n", err);
    else
        printk(KERN_INFO "ktest: test switch %s id %d with %u ports\n", s->dev.device_name, s->dev.id,
               s->dev.port_count);
    // A failed registration is only logged; the initcall still returns 0.
    return 0;
}

}  // namespace

late_initcall(test_switch_boot);

}  // namespace varnu::ktest
