// What a driver hangs on its devlink instance besides ports and buffers: typed parameters
// (of the instance or of a port), regions with their snapshots, health reporters with their
// formatted dumps and diagnoses, packet traps and their groups, and the device information
// and flash-update calls. The instance record itself and the family are in net/devlink.h.
#pragma once

#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/types.h>
#include <uapi/varnu/devlink.h>

namespace varnu {

struct devlink;
struct devlink_port;
struct nl_ext_ack;
struct net_device;
struct skbuff;

// ---- formatted messages ----

// A tree of named values kept flat, in the order it was built; the receiver rebuilds the
// tree from the start and end items.
struct devlink_fmsg {
    list_head item_list;
};

struct devlink_fmsg_item {
    list_head list;
    u32 attrtype;  // object, pair or array start, nest end, name, value
    u8 value_type;  // of names and values: DL_FMSG_*
    u16 len;       // value bytes
    u8 value[];
};

// The value types of names and values (the attribute kinds of the netlink format).
constexpr u8 DL_FMSG_U8 = 1;
constexpr u8 DL_FMSG_U32 = 3;
constexpr u8 DL_FMSG_U64 = 4;
constexpr u8 DL_FMSG_BOOL = 6;
constexpr u8 DL_FMSG_STRING = 10;
constexpr u8 DL_FMSG_BINARY = 11;

// The longest name or value: what a default-sized message holds besides the generic header
// and one attribute header.
constexpr u32 DL_FMSG_MAX_SIZE = 3812;

[[nodiscard]] int devlink_fmsg_obj_nest_start(devlink_fmsg* fmsg);
[[nodiscard]] int devlink_fmsg_obj_nest_end(devlink_fmsg* fmsg);
[[nodiscard]] int devlink_fmsg_pair_nest_start(devlink_fmsg* fmsg, const char* name);
[[nodiscard]] int devlink_fmsg_pair_nest_end(devlink_fmsg* fmsg);
[[nodiscard]] int devlink_fmsg_arr_pair_nest_start(devlink_fmsg* fmsg, const char* name);
[[nodiscard]] int devlink_fmsg_arr_pair_nest_end(devlink_fmsg* fmsg);
[[nodiscard]] int devlink_fmsg_bool_put(devlink_fmsg* fmsg, bool value);
[[nodiscard]] int devlink_fmsg_u8_put(devlink_fmsg* fmsg, u8 value);
[[nodiscard]] int devlink_fmsg_u32_put(devlink_fmsg* fmsg, u32 value);
[[nodiscard]] int devlink_fmsg_u64_put(devlink_fmsg* fmsg, u64 value);
[[nodiscard]] int devlink_fmsg_string_put(devlink_fmsg* fmsg, const char* value);
[[nodiscard]] int devlink_fmsg_binary_put(devlink_fmsg* fmsg, const void* value, u16 len);
[[nodiscard]] int devlink_fmsg_bool_pair_put(devlink_fmsg* fmsg, const char* name, bool value);
[[nodiscard]] int devlink_fmsg_u8_pair_put(devlink_fmsg* fmsg, const char* name, u8 value);
[[nodiscard]] int devlink_fmsg_u32_pair_put(devlink_fmsg* fmsg, const char* name, u32 value);
[[nodiscard]] int devlink_fmsg_u64_pair_put(devlink_fmsg* fmsg, const char* name, u64 value);
[[nodiscard]] int devlink_fmsg_string_pair_put(devlink_fmsg* fmsg, const char* name, const char* value);
[[nodiscard]] int devlink_fmsg_binary_pair_put(devlink_fmsg* fmsg, const char* name, const void* value, u16 len);

// Devlink's own use of them: an empty message (null when out of memory), its release, and
// the encoder that writes the items from *start into one nest at the buffer's tail (0 when
// the list was exhausted, else the error of the first item that did not fit; *start then
// names that item).
[[nodiscard]] devlink_fmsg* devlink_fmsg_alloc();
void devlink_fmsg_free(devlink_fmsg* fmsg);
[[nodiscard]] int devlink_fmsg_prepare_skb(const devlink_fmsg* fmsg, skbuff* skb, int* start);

// ---- parameters ----

enum devlink_param_type : u32 {
    DL_PARAM_TYPE_U8 = 0,
    DL_PARAM_TYPE_U16 = 1,
    DL_PARAM_TYPE_U32 = 2,
    DL_PARAM_TYPE_STRING = 3,
    DL_PARAM_TYPE_BOOL = 4,
};

// Configuration modes (DL_PARAM_MODE_*) and their bits in a parameter's supported set.
constexpr u8 DL_PARAM_MODE_COUNT = 3;
constexpr u32 dl_param_mode_bit(u8 mode) { return 1u << mode; }

constexpr size_t DL_PARAM_STRING_SIZE = 32;

union devlink_param_value {
    u8 as_u8;
    u16 as_u16;
    u32 as_u32;
    char as_str[DL_PARAM_STRING_SIZE];
    bool as_bool;
};
static_assert(sizeof(devlink_param_value) == 32);

struct devlink_param_ctx {
    devlink_param_value val;
    u8 mode;
};

struct devlink_param {
    u32 id;
    const char* name;
    bool generic;
    u32 type;             // devlink_param_type
    u32 supported_modes;  // dl_param_mode_bit()s
    int (*get)(devlink* dl, u32 id, devlink_param_ctx* ctx);
    int (*set)(devlink* dl, u32 id, devlink_param_ctx* ctx);
    int (*validate)(devlink* dl, u32 id, devlink_param_value val, nl_ext_ack* extack);
};

struct devlink_param_item {
    list_head list;
    const devlink_param* param;
    devlink_param_value driverinit_value;
    bool driverinit_valid;
    bool published;
};

// The generic parameters' ids.
enum : u32 {
    DL_PARAM_ID_INTERNAL_ERROR_RESET = 0,
    DL_PARAM_ID_MAX_MACS = 1,
    DL_PARAM_ID_ENABLE_SRIOV = 2,
    DL_PARAM_ID_REGION_SNAPSHOT_ENABLE = 3,
    DL_PARAM_ID_IGNORE_ARI = 4,
    DL_PARAM_ID_MSIX_VEC_PER_PF_MAX = 5,
    DL_PARAM_ID_MSIX_VEC_PER_PF_MIN = 6,
    DL_PARAM_ID_FW_LOAD_POLICY = 7,
    DL_PARAM_ID_RESET_DEV_ON_DRV_PROBE = 8,
    DL_PARAM_ID_GENERIC_LAST = 8,
};

[[nodiscard]] int devlink_params_register(devlink* dl, const devlink_param* params, size_t count);
void devlink_params_unregister(devlink* dl, const devlink_param* params, size_t count);
[[nodiscard]] int devlink_port_params_register(devlink_port* port, const devlink_param* params, size_t count);
void devlink_port_params_unregister(devlink_port* port, const devlink_param* params, size_t count);
void devlink_params_publish(devlink* dl);
void devlink_params_unpublish(devlink* dl);
[[nodiscard]] int devlink_param_driverinit_value_get(devlink* dl, u32 id, devlink_param_value* val);
[[nodiscard]] int devlink_param_driverinit_value_set(devlink* dl, u32 id, devlink_param_value val);
[[nodiscard]] int devlink_port_param_driverinit_value_get(devlink_port* port, u32 id, devlink_param_value* val);
[[nodiscard]] int devlink_port_param_driverinit_value_set(devlink_port* port, u32 id, devlink_param_value val);
void devlink_param_value_changed(devlink* dl, u32 id);
void devlink_port_param_value_changed(devlink_port* port, u32 id);
void devlink_param_value_str_fill(devlink_param_value* dst, const char* src);

// ---- regions and snapshots ----

struct devlink_region {
    devlink* dl;
    list_head list;
    const char* name;
    list_head snapshot_list;
    u32 max_snapshots;
    u32 cur_snapshots;
    u64 size;
};

using devlink_snapshot_free_fn = void (*)(const void* data);

struct devlink_snapshot {
    list_head list;
    devlink_region* region;
    devlink_snapshot_free_fn destructor;
    u8* data;
    u32 id;
};

[[nodiscard]] devlink_region* devlink_region_create(devlink* dl, const char* name, u32 max_snapshots, u64 size);
void devlink_region_destroy(devlink_region* region);
[[nodiscard]] u32 devlink_region_shapshot_id_get(devlink* dl);
[[nodiscard]] int devlink_region_snapshot_create(devlink_region* region, u8* data, u32 snapshot_id,
                                                 devlink_snapshot_free_fn destructor);

// ---- health reporters ----

struct devlink_health_reporter;

struct devlink_health_reporter_ops {
    const char* name;
    int (*recover)(devlink_health_reporter* reporter, void* priv_ctx);
    int (*dump)(devlink_health_reporter* reporter, devlink_fmsg* fmsg, void* priv_ctx);
    int (*diagnose)(devlink_health_reporter* reporter, devlink_fmsg* fmsg);
};

struct devlink_health_reporter {
    list_head list;                          // guarded by the instance's reporters_lock
    void* priv;
    const devlink_health_reporter_ops* ops;
    devlink* dl;
    devlink_fmsg* dump_fmsg;                 // guarded by dump_lock
    mutex dump_lock;
    u64 grace_period;                     // milliseconds
    bool auto_recover;
    u8 state;
    u64 dump_time;                             // ticks
    u64 dump_real_time;                        // nanoseconds of wall-clock time
    u64 error_count;
    u64 recovery_count;
    u64 last_recovery_time;                    // ticks
    atomic_t refcount;
    u32 dump_generation;                     // moves with every dump taken; guarded by dump_lock
};

[[nodiscard]] devlink_health_reporter* devlink_health_reporter_create(devlink* dl,
                                                                      const devlink_health_reporter_ops* ops,
                                                                      u64 grace_period, bool auto_recover,
                                                                      void* priv);
void devlink_health_reporter_destroy(devlink_health_reporter* reporter);
[[nodiscard]] void* devlink_health_reporter_priv(devlink_health_reporter* reporter);
void devlink_health_reporter_state_update(devlink_health_reporter* reporter, u8 state);
int devlink_health_report(devlink_health_reporter* reporter, const char* msg, void* priv_ctx);

// ---- packet traps ----

constexpr u32 DL_TRAP_META_IN_PORT = 1u << 0;
constexpr u16 DL_TRAP_GENERIC_ID_LAST = 8;
constexpr u16 DL_TRAP_GROUP_GENERIC_ID_LAST = 2;

struct devlink_trap_group {
    const char* name;
    u16 id;
    bool generic;
};

struct devlink_trap {
    u32 type;
    u32 initial_action;
    bool generic;
    u16 id;
    const char* name;
    devlink_trap_group group;
    u32 metadata_caps;
};

// Per-CPU counters of a trap or a group.
struct devlink_trap_stats {
    u64 bytes;
    u64 packets;
};

struct devlink_trap_group_item {
    const devlink_trap_group* group;
    atomic_t refcount;
    list_head list;
    devlink_trap_stats* stats;
};

struct devlink_trap_item {
    const devlink_trap* trap;
    devlink_trap_group_item* group_item;
    list_head list;
    u32 action;
    devlink_trap_stats* stats;
    void* priv;
};

[[nodiscard]] int devlink_traps_register(devlink* dl, const devlink_trap* traps, size_t count, void* priv);
void devlink_traps_unregister(devlink* dl, const devlink_trap* traps, size_t count);
void devlink_trap_report(devlink* dl, skbuff* skb, void* trap_ctx, devlink_port* in_port);
[[nodiscard]] void* devlink_trap_ctx_priv(void* trap_ctx);

// ---- device information and flash update ----

struct devlink_info_req {
    skbuff* skb;
};

[[nodiscard]] int devlink_info_driver_name_put(devlink_info_req* req, const char* name);
[[nodiscard]] int devlink_info_serial_number_put(devlink_info_req* req, const char* sn);
[[nodiscard]] int devlink_info_version_fixed_put(devlink_info_req* req, const char* name, const char* value);
[[nodiscard]] int devlink_info_version_stored_put(devlink_info_req* req, const char* name, const char* value);
[[nodiscard]] int devlink_info_version_running_put(devlink_info_req* req, const char* name, const char* value);
void devlink_flash_update_begin_notify(devlink* dl);
void devlink_flash_update_end_notify(devlink* dl);
void devlink_flash_update_status_notify(devlink* dl, const char* status_msg, const char* component,
                                        unsigned long done, unsigned long total);

}  // namespace varnu
