// Devlink: one configuration object (an instance) per physical device, with its ports, shared
// buffers, dpipe tables, resources, parameters, regions, health reporters and packet traps,
// reached from user space through the generic-netlink family "devlink".
//
// Lock order: devlink_mutex, then an instance's `lock`, then RTNL, then a port's type lock.
// devlink_mutex guards devlink_list and is held across every request and every dump pass;
// an instance's `lock` guards the object lists inside it (not the reporter list, which has
// `reporters_lock`). Requests whose command carries DEVLINK_NL_FLAG_NO_LOCK run with
// devlink_mutex only, so the driver may take the instance `lock` itself inside them (to
// register or unregister ports while splitting, for instance).
#pragma once

#include <net/af_netlink.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/netlink.h>
#include <uapi/varnu/devlink.h>
#include <varnu/netdevice.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct device;
struct net_device;
struct net_namespace;
struct nl_callback;
struct skbuff;

struct devlink;
struct devlink_port;
struct devlink_sb_pool_info;
struct devlink_info_req;
struct devlink_trap;
struct devlink_trap_group;

// ---- the driver's operations (a null slot: the command that needs it answers -EOPNOTSUPP) ----

struct devlink_driver_ops {
    int (*unload_for_reload)(devlink* dl, nl_ext_ack* extack);
    int (*load_after_reload)(devlink* dl, nl_ext_ack* extack);
    int (*set_port_type)(devlink_port* port, int type);
    int (*split_port)(devlink* dl, u32 port_index, u32 count, nl_ext_ack* extack);
    int (*unsplit_port)(devlink* dl, u32 port_index, nl_ext_ack* extack);
    int (*get_sb_pool)(devlink* dl, u32 sb_index, u16 pool_index, devlink_sb_pool_info* info);
    int (*set_sb_pool)(devlink* dl, u32 sb_index, u16 pool_index, u32 size, int threshold_type,
                       nl_ext_ack* extack);
    int (*get_sb_port_pool)(devlink_port* port, u32 sb_index, u16 pool_index, u32* threshold);
    int (*set_sb_port_pool)(devlink_port* port, u32 sb_index, u16 pool_index, u32 threshold, nl_ext_ack* extack);
    int (*get_sb_tc_binding)(devlink_port* port, u32 sb_index, u16 tc_index, int pool_type, u16* pool_index,
                             u32* threshold);
    int (*set_sb_tc_binding)(devlink_port* port, u32 sb_index, u16 tc_index, int pool_type, u16 pool_index,
                             u32 threshold, nl_ext_ack* extack);
    int (*take_occupancy_snapshot)(devlink* dl, u32 sb_index);
    int (*clear_occupancy_max)(devlink* dl, u32 sb_index);
    int (*get_port_pool_occupancy)(devlink_port* port, u32 sb_index, u16 pool_index, u32* cur, u32* max);
    int (*get_tc_binding_occupancy)(devlink_port* port, u32 sb_index, u16 tc_index, int pool_type, u32* cur,
                                    u32* max);
    int (*get_eswitch_mode)(devlink* dl, u16* mode);
    int (*set_eswitch_mode)(devlink* dl, u16 mode, nl_ext_ack* extack);
    int (*get_inline_mode)(devlink* dl, u8* mode);
    int (*set_inline_mode)(devlink* dl, u8 mode, nl_ext_ack* extack);
    int (*get_encap_mode)(devlink* dl, u8* mode);
    int (*set_encap_mode)(devlink* dl, u8 mode, nl_ext_ack* extack);
    int (*get_info)(devlink* dl, devlink_info_req* req, nl_ext_ack* extack);
    int (*update_flash)(devlink* dl, const char* file_name, const char* component, nl_ext_ack* extack);
    int (*init_trap)(devlink* dl, const devlink_trap* trap, void* trap_ctx);
    void (*fini_trap)(devlink* dl, const devlink_trap* trap, void* trap_ctx);
    int (*set_trap_action)(devlink* dl, const devlink_trap* trap, int action);
    int (*init_trap_group)(devlink* dl, const devlink_trap_group* group);
};
static_assert(sizeof(devlink_driver_ops) == 27 * sizeof(void*));

// ---- the instance ----

struct devlink_dpipe_headers;

struct devlink {
    list_head list;              // in devlink_list, under devlink_mutex
    list_head port_list;         // devlink_port, under `lock`
    list_head sb_list;           // devlink_sb
    list_head dpipe_table_list;  // devlink_dpipe_table, RCU for devlink_dpipe_table_counter_enabled
    list_head resource_list;     // top-level devlink_resource
    list_head param_list;
    list_head region_list;
    u32 snapshot_id;             // the last snapshot id handed out
    list_head reporter_list;     // under reporters_lock
    mutex reporters_lock;
    devlink_dpipe_headers* dpipe_headers;
    list_head trap_list;
    list_head trap_group_list;
    const devlink_driver_ops* ops;
    device* dev;                 // the parent, whose bus and name are the instance's handle
    net_namespace* net;
    mutex lock;
    u8 reload_failed : 1;
    u8 reload_enabled : 1;
};
// The driver's area follows the record, 8-byte aligned.
constexpr size_t DEVLINK_PRIV_OFFSET = (sizeof(devlink) + 7) & ~size_t(7);

// The whole family's lock and list (see the top of this file).
extern mutex devlink_mutex;
extern list_head devlink_list;

[[nodiscard]] devlink* devlink_alloc(const devlink_driver_ops* ops, size_t priv_size);
int devlink_register(devlink* dl, device* dev);
void devlink_unregister(devlink* dl);
void devlink_free(devlink* dl);
void devlink_reload_enable(devlink* dl);
void devlink_reload_disable(devlink* dl);
[[nodiscard]] bool devlink_is_reload_failed(const devlink* dl);
inline void* devlink_priv(devlink* dl) { return reinterpret_cast<u8*>(dl) + DEVLINK_PRIV_OFFSET; }
inline devlink* priv_to_devlink(void* priv) { return reinterpret_cast<devlink*>(static_cast<u8*>(priv) - DEVLINK_PRIV_OFFSET); }
inline net_namespace* devlink_net(const devlink* dl) { return dl->net; }

// ---- the netlink side: what every kind's commands share ----

extern genl_family devlink_nl_family;

// genl_op::internal_flags of the family's commands.
constexpr u8 DEVLINK_NL_FLAG_NEED_DEVLINK = 0x1;  // user_ptr[0] is the instance
constexpr u8 DEVLINK_NL_FLAG_NEED_PORT = 0x2;     // user_ptr[0] is the port named by attribute 3
constexpr u8 DEVLINK_NL_FLAG_NEED_SB = 0x4;       // user_ptr[1] is the shared buffer of attribute 11
constexpr u8 DEVLINK_NL_FLAG_NO_LOCK = 0x8;       // the instance `lock` is not taken

// The instance a request names by attributes 1 and 2 in `net`: -EINVAL when either is
// missing, -ENODEV when none matches. The caller holds devlink_mutex.
[[nodiscard]] devlink* devlink_get_from_attrs(net_namespace* net, nla_header** attrs);
// Attributes 1 and 2: 0 or -EMSGSIZE.
[[nodiscard]] int devlink_nl_put_handle(skbuff* msg, const devlink* dl);
// The family header with `cmd` and the handle: the family header (for genlmsg_end and
// genlmsg_cancel), or null with the buffer unchanged when they do not fit.
[[nodiscard]] void* devlink_nl_msg_start(skbuff* msg, const devlink* dl, u32 portid, u32 seq, int flags, u8 cmd);
// Unicasts a filled reply to the requester: 0 or a negative error (a positive result of the
// unicast counts as success).
int devlink_nl_reply(skbuff* msg, genl_request_info* info);
// Multicasts to "config" of the instance's namespace; failures are nobody's business.
void devlink_nl_notify_send(const devlink* dl, skbuff* msg);
// Sends NLMSG_DONE (flag NLM_F_MULTI) at the end of a multi-part reply, in `msg` when it has
// room (null: a new buffer): 0 or the unicast's error.
int devlink_nl_multi_done(skbuff* msg, genl_request_info* info);

// A request reply: a default-size message filled by `fill(msg, portid, seq)` (which returns 0
// or a negative error and cancels its own partial message) and unicast to the requester.
template <typename Fill>
int devlink_nl_reply_with(genl_request_info* info, Fill fill)
{
    skbuff* msg = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    int err = fill(msg, info->snd_portid, info->snd_seq);
    if (err) {
        kfree_skb(msg);
        return err;
    }
    return devlink_nl_reply(msg, info);
}

// A notification: a default-size message filled by `fill(msg)` with port id 0 and sequence 0,
// multicast to "config"; a message that cannot be built is dropped silently.
template <typename Fill>
void devlink_nl_notify_with(const devlink* dl, Fill fill)
{
    skbuff* msg = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
    if (!msg)
        return;
    if (fill(msg)) {
        kfree_skb(msg);
        return;
    }
    devlink_nl_notify_send(dl, msg);
}

// One position counter over the items of every instance a dump walks (cb->args[0]).
struct devlink_dump_cursor {
    long start;  // items before it were sent in earlier passes
    long idx;    // the current item's position
    // Whether the current item is to be written in this pass; moves to the next item.
    bool take() { return idx++ >= start; }
    // The item just taken did not fit: the next pass starts with it.
    void undo() { idx--; }
};

// A dump pass under devlink_mutex over the instances of the requester's namespace in
// registration order: `each(dl, cursor)` writes one instance's items (each with the port id
// and sequence of `cb`, flag NLM_F_MULTI) and returns 0 to go on or an error to end the pass
// (after undo() for an item that did not fit). The position is saved for the next pass; the
// result is the bytes written (0 ends the dump).
template <typename Each>
int devlink_nl_dump_each(skbuff* skb, nl_callback* cb, Each each)
{
    devlink_dump_cursor cur{cb->args[0], 0};
    net_namespace* net = sock_net(skb->sk);
    {
        mutex_guard g(&devlink_mutex);
        for (devlink* dl : list_entries(&devlink_list, &devlink::list)) {
            if (!net_eq(devlink_net(dl), net))
                continue;
            if (each(dl, cur))
                break;
        }
    }
    cb->args[0] = cur.idx;
    return int(skb->len);
}
inline u32 devlink_dump_portid(nl_callback* cb) { return nl_skb_cb(cb->skb)->portid; }
inline u32 devlink_dump_seq(nl_callback* cb) { return cb->nlh->msg_seq; }

// The instance message (command 3 or 4): handle, then attribute 136.
[[nodiscard]] int devlink_instance_fill(skbuff* msg, devlink* dl, u8 cmd, u32 portid, u32 seq, int flags);
void devlink_instance_notify(devlink* dl, u8 cmd);

// ---- ports ----

static_assert(sizeof(netdev_phys_item_id::id) == DL_SWITCH_ID_LEN);

constexpr u8 DEVLINK_PORT_ATTRS_SET = 0x1;
constexpr u8 DEVLINK_PORT_ATTRS_SPLIT = 0x2;
constexpr u8 DEVLINK_PORT_ATTRS_SWITCH = 0x4;

struct devlink_port {
    list_head list;        // in the instance's port list
    list_head param_list;  // port parameters
    devlink* dl;
    u32 index;
    bool registered;
    int type;          // DL_PORT_TYPE_*, under type_lock
    int desired_type;
    void* type_dev;    // net_device (type 2) or InfiniBand device (type 3), under type_lock
    u8 attr_flags;     // DEVLINK_PORT_ATTRS_*
    int flavour;       // DL_PORT_FLAVOUR_*
    netdev_phys_item_id switch_id;
    union {
        struct {
            u32 number;
            u32 split_subport_number;
        } phys;
        struct {
            u16 pf;
        } pci_pf;
        struct {
            u16 pf;
            u16 vf;
        } pci_vf;
    };
    delayed_work_item type_warn_dw;
    spinlock type_lock;
};

// An InfiniBand device as a port sees it: only its name is read.
struct devlink_ib_device {
    char name[64];
};

[[nodiscard]] int devlink_port_register(devlink* dl, devlink_port* port, u32 index);
void devlink_port_unregister(devlink_port* port);
void devlink_port_type_eth_set(devlink_port* port, net_device* dev);
void devlink_port_type_ib_set(devlink_port* port, devlink_ib_device* ibdev);
void devlink_port_type_clear(devlink_port* port);
void devlink_port_attrs_set(devlink_port* port, int flavour, u32 number, bool split, u32 split_subport_number,
                            const u8* switch_id, u8 switch_id_len);
void devlink_port_attrs_pci_pf_set(devlink_port* port, const u8* switch_id, u8 switch_id_len, u16 pf);
void devlink_port_attrs_pci_vf_set(devlink_port* port, const u8* switch_id, u8 switch_id_len, u16 pf, u16 vf);
[[nodiscard]] int devlink_port_switch_id_copy(net_device* dev, netdev_phys_item_id* out);
[[nodiscard]] int devlink_port_phys_name_get(net_device* dev, char* buf, size_t len);
// The port of a network device, or null (the device operation that returns it).
[[nodiscard]] devlink_port* devlink_port_of_netdev(net_device* dev);
// The instance's port of that index, or null; under the instance `lock`.
[[nodiscard]] devlink_port* devlink_port_find(devlink* dl, u32 index);
void devlink_port_notify(devlink_port* port, u8 cmd);
// Ticks a registered port may stay without a type before the warning.
constexpr unsigned long DEVLINK_PORT_TYPE_WARN_TICKS = 3600ul * 250;

// ---- shared buffers ----

struct devlink_sb {
    list_head list;
    u32 index;
    u32 size;
    u16 ingress_pools_count;
    u16 egress_pools_count;
    u16 ingress_tc_count;
    u16 egress_tc_count;
};

struct devlink_sb_pool_info {
    int pool_type;       // DL_POOL_*
    u32 size;
    int threshold_type;  // DL_THRESHOLD_*
    u32 cell_size;
};

[[nodiscard]] int devlink_sb_register(devlink* dl, u32 index, u32 size, u16 ingress_pools, u16 egress_pools,
                                      u16 ingress_tcs, u16 egress_tcs);
void devlink_sb_unregister(devlink* dl, u32 index);

// ---- dpipe tables ----

struct devlink_dpipe_field {
    const char* name;
    u32 id;
    u32 bitwidth;
    u32 mapping_type;
};

struct devlink_dpipe_header {
    const char* name;
    u32 id;
    const devlink_dpipe_field* fields;
    u32 fields_count;
    bool global;
};

extern const devlink_dpipe_header devlink_dpipe_header_ethernet;
extern const devlink_dpipe_header devlink_dpipe_header_ipv4;
extern const devlink_dpipe_header devlink_dpipe_header_ipv6;

struct devlink_dpipe_headers {
    const devlink_dpipe_header* const* headers;
    u32 headers_count;
};

struct devlink_dpipe_match {
    u32 type;
    u32 header_index;
    const devlink_dpipe_header* header;
    u32 field_id;
};
using devlink_dpipe_action = devlink_dpipe_match;

struct devlink_dpipe_value {
    const devlink_dpipe_match* match;  // or the action it belongs to
    u32 mapping_value;
    bool mapping_valid;
    u32 value_size;
    void* value;
    void* mask;
};

struct devlink_dpipe_entry {
    u64 index;
    devlink_dpipe_value* match_values;
    u32 match_values_count;
    devlink_dpipe_value* action_values;
    u32 action_values_count;
    u64 counter;
    bool counter_valid;
};

struct devlink_dpipe_dump_ctx {
    genl_request_info* info;
    u8 cmd;
    skbuff* skb;
    nla_header* nest;
    void* hdr;
};

struct devlink_dpipe_table_ops {
    int (*actions_dump)(void* priv, skbuff* msg);
    int (*matches_dump)(void* priv, skbuff* msg);
    int (*entries_dump)(void* priv, bool counters_enabled, devlink_dpipe_dump_ctx* ctx);
    int (*counters_set_update)(void* priv, bool enable);
    u64 (*size_get)(void* priv);
};

struct devlink_dpipe_table {
    void* priv;
    list_head list;
    const char* name;
    bool counters_enabled;
    bool counter_control_extern;
    bool resource_valid;
    u64 resource_id;
    u64 resource_units;
    const devlink_dpipe_table_ops* table_ops;
    rcu_head rcu;
};

int devlink_dpipe_headers_register(devlink* dl, devlink_dpipe_headers* headers);
void devlink_dpipe_headers_unregister(devlink* dl);
[[nodiscard]] int devlink_dpipe_table_register(devlink* dl, const char* name, const devlink_dpipe_table_ops* ops,
                                               void* priv, bool counter_control_extern);
void devlink_dpipe_table_unregister(devlink* dl, const char* name);
[[nodiscard]] bool devlink_dpipe_table_counter_enabled(devlink* dl, const char* name);
[[nodiscard]] int devlink_dpipe_match_put(skbuff* msg, const devlink_dpipe_match* match);
[[nodiscard]] int devlink_dpipe_action_put(skbuff* msg, const devlink_dpipe_action* action);
[[nodiscard]] int devlink_dpipe_entry_ctx_prepare(devlink_dpipe_dump_ctx* ctx);
[[nodiscard]] int devlink_dpipe_entry_ctx_append(devlink_dpipe_dump_ctx* ctx, const devlink_dpipe_entry* entry);
int devlink_dpipe_entry_ctx_close(devlink_dpipe_dump_ctx* ctx);
void devlink_dpipe_entry_clear(devlink_dpipe_entry* entry);

// ---- resources ----

struct devlink_resource_size_params {
    u64 size_min;
    u64 size_max;
    u64 size_granularity;
    u32 unit;
};

using devlink_resource_occ_get_t = u64 (*)(void* priv);

struct devlink_resource {
    const char* name;
    u64 id;
    u64 size;
    u64 size_new;
    bool size_valid;
    devlink_resource* parent;
    devlink_resource_size_params size_params;
    list_head list;
    list_head resource_list;  // the children
    devlink_resource_occ_get_t occ_get;
    void* occ_get_priv;
};

constexpr u64 DEVLINK_RESOURCE_ID_PARENT_TOP = 0;

[[nodiscard]] int devlink_resource_register(devlink* dl, const char* name, u64 size, u64 id, u64 parent_id,
                                            const devlink_resource_size_params* params);
void devlink_resources_unregister(devlink* dl, devlink_resource* resource);
[[nodiscard]] int devlink_resource_size_get(devlink* dl, u64 id, u64* size);
void devlink_resource_occ_get_register(devlink* dl, u64 id, devlink_resource_occ_get_t getter, void* priv);
void devlink_resource_occ_get_unregister(devlink* dl, u64 id);
[[nodiscard]] int devlink_dpipe_table_resource_set(devlink* dl, const char* table_name, u64 resource_id,
                                                   u64 units);
// Before a reload: -EINVAL when some resource's children do not fit into it.
[[nodiscard]] int devlink_resources_validate(devlink* dl);

// ---- start-up ----

int devlink_start();

}  // namespace varnu
