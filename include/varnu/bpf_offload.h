// Device offload of programs and maps (kernel/bpf/offload.cpp). A driver whose hardware runs
// programs makes an offload device and registers its network devices with it; a program or
// map created with such a device's interface index is bound to it: the verifier lets the
// driver check each instruction, the driver translates the program into its own image, and
// the element commands of the map go to the driver. A bound program never runs on the host.
//
// Lock order: RTNL, then the offload lock (one read-write semaphore for the device table,
// every registered device's lists and every program binding).
#pragma once

#include <uapi/varnu/bpf.h>
#include <varnu/bpf.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct net_device;
struct verifier_env;
struct bpf_offload_netdev;

// What a driver does for the programs bound to its devices. Slots 2 to 4 may be empty.
struct bpf_prog_offload_ops {
    int (*insn_hook)(verifier_env* env, int insn_idx, int prev_insn_idx);
    int (*finalize)(verifier_env* env);
    int (*replace_insn)(verifier_env* env, u32 off, bpf_insn* insn);
    int (*remove_insns)(verifier_env* env, u32 off, u32 cnt);
    int (*prepare)(bpf_prog* prog);
    int (*translate)(bpf_prog* prog);
    void (*destroy)(bpf_prog* prog);
};

struct bpf_offload_dev {
    const bpf_prog_offload_ops* ops;
    list_head netdevs;  // bpf_offload_netdev::offdev_netdevs
    void* priv;
};

// One bound program, reached from its auxiliary record.
struct bpf_prog_offload {
    bpf_prog* prog;
    net_device* netdev;
    bpf_offload_dev* offdev;
    void* dev_priv;   // the driver's
    list_head offloads;  // in the device's program list
    bool dev_state;      // prepared
    bool opt_failed;     // a replace or remove callback failed or was absent
    void* jited_image;   // set by the driver
    u32 jited_len;
};

struct bpf_offloaded_map;

// The element operations of an offloaded map, set by the driver at allocation.
struct bpf_map_dev_ops {
    int (*map_get_next_key)(bpf_offloaded_map* map, void* key, void* next_key);
    int (*map_lookup_elem)(bpf_offloaded_map* map, void* key, void* value);
    int (*map_update_elem)(bpf_offloaded_map* map, void* key, void* value, u64 flags);
    int (*map_delete_elem)(bpf_offloaded_map* map, void* key);
};

struct bpf_offloaded_map {
    bpf_map map;
    net_device* netdev;  // null once unbound
    const bpf_map_dev_ops* dev_ops;
    void* dev_priv;
    list_head offloads;  // in the device's map list
};

// The command record of a driver's BPF operation (netdev_driver_ops::bpf).
enum bpf_netdev_command : u32 {
    BPF_OFFLOAD_MAP_ALLOC = 4,
    BPF_OFFLOAD_MAP_FREE = 5,
};
struct netdev_bpf {
    u32 command;
    bpf_offloaded_map* offmap;
};

// For drivers.
[[nodiscard]] bpf_offload_dev* bpf_offload_dev_create(const bpf_prog_offload_ops* ops, void* priv);
void bpf_offload_dev_destroy(bpf_offload_dev* offdev);
[[nodiscard]] void* bpf_offload_dev_priv(bpf_offload_dev* offdev);
[[nodiscard]] int bpf_offload_dev_netdev_register(bpf_offload_dev* offdev, net_device* netdev);
// With RTNL held.
void bpf_offload_dev_netdev_unregister(bpf_offload_dev* offdev, net_device* netdev);
[[nodiscard]] bool bpf_offload_dev_match(bpf_prog* prog, net_device* netdev);

// The operations of offloaded maps (alloc, free, check_btf).
extern const bpf_map_ops bpf_map_offload_ops;

inline bool bpf_prog_is_dev_bound(const bpf_prog_auxiliary* aux) { return aux->offload_requested; }
inline bool bpf_map_is_dev_bound(const bpf_map* map) { return map->ops == &bpf_map_offload_ops; }
inline bpf_offloaded_map* map_to_offmap(bpf_map* map) { return container_of(map, &bpf_offloaded_map::map); }

// For the rest of BPF.
[[nodiscard]] int bpf_prog_offload_bind(bpf_prog* prog, const ::bpf_attr_prog_load* attr);
[[nodiscard]] int bpf_offload_verify_begin(bpf_prog* prog);
[[nodiscard]] int bpf_offload_verify_insn(verifier_env* env, bpf_prog* prog, int insn_idx, int prev_insn_idx);
[[nodiscard]] int bpf_offload_verify_finish(verifier_env* env, bpf_prog* prog);
void bpf_offload_replace_insn(verifier_env* env, bpf_prog* prog, u32 off, bpf_insn* insn);
void bpf_offload_remove_insns(verifier_env* env, bpf_prog* prog, u32 off, u32 cnt);
void bpf_prog_offload_unbind(bpf_prog* prog);
[[nodiscard]] int bpf_prog_offload_translate_image(bpf_prog* prog);
[[nodiscard]] int bpf_prog_offload_fill_info(::bpf_prog_info* info, bpf_prog* prog);
[[nodiscard]] int bpf_map_offload_lookup(bpf_map* map, void* key, void* value);
[[nodiscard]] int bpf_map_offload_update(bpf_map* map, void* key, void* value, u64 flags);
[[nodiscard]] int bpf_map_offload_delete(bpf_map* map, void* key);
[[nodiscard]] int bpf_map_offload_next_key(bpf_map* map, void* key, void* next_key);
[[nodiscard]] int bpf_map_offload_fill_info(::bpf_map_info* info, bpf_map* map);
[[nodiscard]] bool bpf_offload_prog_map_compatible(bpf_prog* prog, bpf_map* map);

// The run function of a device-bound program: a warning, and 0.
u32 bpf_prog_warn_on_exec(const void* ctx, const bpf_cell* cells);

}  // namespace varnu
