// Device offload of programs and maps: offload devices and their registered network devices,
// program bindings with the verifier's and the runtime's hooks, offloaded maps whose element
// commands go to the driver, and the information records of bound objects.
//
// Lock order: RTNL, then bpf_devs_lock. The semaphore guards the device table, each
// registered device's program and map lists, every binding and every offloaded map's device
// pointer. No driver of this system registers an offload device; loadable drivers may.
#include <net/net_namespace.h>
#include <uapi/varnu/capability.h>
#include <varnu/bpf_offload.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/dcache.h>
#include <varnu/devnum.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/kernel.h>
#include <varnu/mnt_namespace.h>
#include <varnu/namei.h>
#include <varnu/netdevice.h>
#include <varnu/nsproxy.h>
#include <varnu/printk.h>
#include <varnu/rhashtable.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>

#include "syscall.h"

namespace varnu {

// A network device registered for offload, in the device table.
struct bpf_offload_netdev {
    // Links the entry into offdevs, keyed by the value of the netdev pointer, so a lookup matches
    // the device itself and not its name or index.
    rht_entry_link l;
    net_device* netdev;
    bpf_offload_dev* offdev;
    list_head progs;  // bpf_prog_offload::offloads
    list_head maps;   // bpf_offloaded_map::offloads
    list_head offdev_netdevs;
};

namespace {

rw_semaphore bpf_devs_lock = {{0}, {0}, {&bpf_devs_lock.wait_list, &bpf_devs_lock.wait_list}};
rhashtable offdevs;
bool offdevs_inited;  // guarded by bpf_devs_lock; the table is made by the first create

const rht_params offdevs_params = {
    .nelem_hint = 4,
    .key_len = sizeof(net_device*),
    .key_offset = offsetof(bpf_offload_netdev, netdev),
    .head_offset = offsetof(bpf_offload_netdev, l),
    .automatic_shrinking = true,
};

rw_semaphore* devs_lock() { return &bpf_devs_lock; }

// Needs bpf_devs_lock held in either mode. Returns null for a null netdev, for an unregistered
// one, and before the first bpf_offload_dev_create has built the table.
bpf_offload_netdev* bpf_offload_find_netdev(net_device* netdev)
{
    if (!netdev || !offdevs_inited)
        return nullptr;
    return static_cast<bpf_offload_netdev*>(rhashtable_lookup_fast(&offdevs, &netdev, offdevs_params));
}

// Null after __bpf_prog_offload_destroy has run. Hold bpf_devs_lock while using the result, since
// that function frees it.
bpf_prog_offload* offload_of(const bpf_prog* prog) { return static_cast<bpf_prog_offload*>(prog->aux->offload); }

net_namespace* caller_net() { return current->nsproxy->net_ns; }

// A driver's BPF operation, with RTNL held.
int bpf_map_offload_ndo(bpf_offloaded_map* offmap, u32 cmd)
{
    ASSERT_RTNL();
    net_device* netdev = offmap->netdev;
    netdev_bpf data = {cmd, offmap};
    return netdev->ops->bpf(netdev, &data);
}

// Caller holds bpf_devs_lock for writing. The bpf_prog itself survives and only its binding is
// torn down; hooks that later find offload null report -ENODEV or do nothing.
void __bpf_prog_offload_destroy(bpf_prog* prog)
{
    bpf_prog_offload* offload = offload_of(prog);
    // dev_state is true only when the driver's prepare succeeded, so the driver is not asked to
    // destroy state it did not build.
    if (offload->dev_state)
        offload->offdev->ops->destroy(prog);
    // Id iteration must not find a program that can no longer be verified or translated.
    bpf_prog_free_id(prog, false);
    list_unlink(&offload->offloads);
    kfree(offload);
    prog->aux->offload = nullptr;
}

// Caller holds RTNL, which bpf_map_offload_ndo asserts, and bpf_devs_lock for writing. The map's
// memory stays allocated, because the map object can outlive its device; bpf_map_offload_map_free
// releases it.
void __bpf_map_offload_destroy(bpf_offloaded_map* offmap)
{
    // A driver failure only warns and the unbinding goes on regardless, as this function has no
    // way to report it.
    WARN_ON(bpf_map_offload_ndo(offmap, BPF_OFFLOAD_MAP_FREE));
    // The map's id leaves the id map, as for a dead map.
    {
        spin_lock_bh_guard g(&bpf_map_ids_lock);
        if (offmap->map.id) {
            idr_remove(&bpf_map_ids, offmap->map.id);
            offmap->map.id = 0;
        }
    }
    list_unlink(&offmap->offloads);
    // A null netdev marks the map as unbound: map_offload_call then answers -ENODEV and
    // bpf_map_offload_map_free skips the driver.
    offmap->netdev = nullptr;
}

// ---- the namespace of a bound device ----

// Which device's namespace, for the info records: called with RTNL and the read lock held
// by ns_path_from_callback's caller.
using bound_netdev_fn = net_device* (*)(void* object);

struct ns_lookup {
    bound_netdev_fn bound;
    void* object;
    u32 ifindex;
};

// Callback for ns_path_from_callback. It reports in two ways: the return value is a namespace with
// a reference taken by get_net, or null when unbound, and l->ifindex tells fill_ns_fields which
// case it was.
ns_header* bound_netns_get(void* data)
{
    auto* l = static_cast<ns_lookup*>(data);
    net_device* netdev = l->bound(l->object);
    if (!netdev) {
        l->ifindex = 0;
        return nullptr;
    }
    l->ifindex = u32(netdev->ifindex);
    return &get_net(netdev_namespace(netdev))->ns;
}

// The user-visible device number: minor low 8 bits, major in bits 8 to 19, the upper minor
// bits above.
u64 new_encode_dev(dev_t dev)
{
    // For major 8 and minor 300 (0x12c), the low byte gives 0x2c, the major gives 0x800, and the
    // remaining 0x100 shifted by 12 gives 0x100000, so the result is 0x10082c.
    u32 major = MAJOR(dev), minor = MINOR(dev);
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

// Fills *ifindex and the namespace's device and inode numbers: 0, -ENODEV when unbound, or
// the path lookup's error.
int fill_ns_fields(bound_netdev_fn bound, void* object, u32* ifindex, u64* netns_dev, u64* netns_ino)
{
    ns_lookup l = {bound, object, 0};
    path ns_path{};
    // Both locks are held over the callback so that the device cannot be unregistered, or the
    // object migrated, between reading the index and taking the namespace reference.
    rtnl_lock();
    down_read(devs_lock());
    int res = ns_path_from_callback(&ns_path, bound_netns_get, &l);
    up_read(devs_lock());
    rtnl_unlock();
    *ifindex = l.ifindex;
    // An ifindex of 0 means no bound device was seen, so the lookup's own error is replaced by
    // -ENODEV. With a nonzero index the device was there and the path lookup failed for another
    // reason.
    if (res)
        return l.ifindex ? res : -ENODEV;
    inode* ns_inode = ns_path.dentry->d_inode;
    *netns_dev = new_encode_dev(ns_inode->i_sb->s_dev);
    *netns_ino = ns_inode->i_ino;
    path_put(&ns_path);
    return 0;
}

net_device* prog_bound_netdev(void* object)
{
    bpf_prog_offload* offload = offload_of(static_cast<bpf_prog*>(object));
    return offload ? offload->netdev : nullptr;
}

net_device* map_bound_netdev(void* object) { return static_cast<bpf_offloaded_map*>(object)->netdev; }

// ---- offloaded maps ----

bpf_map* bpf_map_offload_map_alloc(const ::bpf_attr* attr)
{
    const ::bpf_attr_map_create& a = attr->map_create;
    if (!capable(CAP_SYS_ADMIN))
        return ERR_PTR<bpf_map>(-EPERM);
    if (a.map_type != BPF_MAPTYPE_ARRAY && a.map_type != BPF_MAPTYPE_HASH)
        return ERR_PTR<bpf_map>(-EINVAL);
    auto* offmap = static_cast<bpf_offloaded_map*>(kzalloc(sizeof(bpf_offloaded_map), GFP_USER));
    if (!offmap)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map_fill_from_attr(&offmap->map, attr);

    // RTNL comes first by the lock order. __dev_get_by_index takes no reference on the device, and
    // the driver call asserts RTNL. The write lock makes the table lookup, the driver call and the
    // list insertion one step, so an unregister cannot slip in between and leave the map on a
    // freed ondev.
    rtnl_lock();
    down_write(devs_lock());
    int err;
    offmap->netdev = __dev_get_by_index(caller_net(), int(a.map_ifindex));
    if (!offmap->netdev) {
        err = -EINVAL;
    } else if (!offmap->netdev->ops || !offmap->netdev->ops->bpf) {
        err = -EOPNOTSUPP;
    } else if (bpf_offload_netdev* ondev = bpf_offload_find_netdev(offmap->netdev); !ondev) {
        err = -EINVAL;
    } else {
        // The map joins ondev->maps only after the driver accepts it, so migration does not meet a
        // map the driver refused.
        err = bpf_map_offload_ndo(offmap, BPF_OFFLOAD_MAP_ALLOC);
        if (!err)
            list_push_back(&offmap->offloads, &ondev->maps);
    }
    up_write(devs_lock());
    rtnl_unlock();
    if (err) {
        kfree(offmap);
        return ERR_PTR<bpf_map>(err);
    }
    return &offmap->map;
}

void bpf_map_offload_map_free(bpf_map* map)
{
    bpf_offloaded_map* offmap = map_to_offmap(map);
    rtnl_lock();
    down_write(devs_lock());
    if (offmap->netdev)
        __bpf_map_offload_destroy(offmap);
    up_write(devs_lock());
    rtnl_unlock();
    kfree(offmap);
}

// An element command through the driver's callback, or -ENODEV once unbound.
template <typename F>
int map_offload_call(bpf_map* map, F call)
{
    bpf_offloaded_map* offmap = map_to_offmap(map);
    // The read lock is held across the driver call, so element commands may run side by side while
    // unbinding waits for them to finish.
    rwsem_read_guard g(devs_lock());
    return offmap->netdev ? call(offmap) : -ENODEV;
}

// Moves what is bound to `ondev` over to a sibling of the same offload device, or unbinds
// it all when there is none.
void bpf_offload_dev_netdev_migrate(bpf_offload_dev* offdev, bpf_offload_netdev* ondev)
{
    bpf_offload_netdev* altdev = nullptr;
    for (bpf_offload_netdev* d : list_entries(&offdev->netdevs, &bpf_offload_netdev::offdev_netdevs))
        if (d != ondev) {
            altdev = d;
            break;
        }
    if (altdev) {
        // Each binding's netdev is repointed before the lists are joined, because afterwards the
        // moved entries can no longer be told from altdev's own. A program's offdev needs no
        // change, as siblings share it.
        for (bpf_prog_offload* offload : list_entries(&ondev->progs, &bpf_prog_offload::offloads))
            offload->netdev = altdev->netdev;
        list_join_back_init(&ondev->progs, &altdev->progs);
        for (bpf_offloaded_map* offmap : list_entries(&ondev->maps, &bpf_offloaded_map::offloads))
            offmap->netdev = altdev->netdev;
        list_join_back_init(&ondev->maps, &altdev->maps);
    } else {
        // The safe iteration is needed because each destroy call unlinks the current entry, and
        // for programs also frees it, while the loop is running.
        for (bpf_prog_offload* offload : list_entries_safe(&ondev->progs, &bpf_prog_offload::offloads))
            __bpf_prog_offload_destroy(offload->prog);
        for (bpf_offloaded_map* offmap : list_entries_safe(&ondev->maps, &bpf_offloaded_map::offloads))
            __bpf_map_offload_destroy(offmap);
    }
    WARN_ON(!list_empty(&ondev->progs));
    WARN_ON(!list_empty(&ondev->maps));
}

}  // namespace

// ---- offload devices ----

bpf_offload_dev* bpf_offload_dev_create(const bpf_prog_offload_ops* ops, void* priv)
{
    {
        rwsem_write_guard g(devs_lock());
        // The flag is set only after rhashtable_init succeeds, so a failed first create can be
        // retried by the next one. The table then stays for later creates; bpf_offload_dev_destroy
        // does not tear it down.
        if (!offdevs_inited) {
            if (int err = rhashtable_init(&offdevs, &offdevs_params))
                return ERR_PTR<bpf_offload_dev>(err);
            offdevs_inited = true;
        }
    }
    auto* offdev = static_cast<bpf_offload_dev*>(kzalloc(sizeof(bpf_offload_dev), GFP_KERNEL));
    if (!offdev)
        return ERR_PTR<bpf_offload_dev>(-ENOMEM);
    offdev->ops = ops;
    offdev->priv = priv;
    list_init(&offdev->netdevs);
    return offdev;
}

void bpf_offload_dev_destroy(bpf_offload_dev* offdev)
{
    // Its network devices must be unregistered first, since each one's offdev pointer still refers
    // to this memory.
    WARN_ON(!list_empty(&offdev->netdevs));
    kfree(offdev);
}

void* bpf_offload_dev_priv(bpf_offload_dev* offdev) { return offdev->priv; }

int bpf_offload_dev_netdev_register(bpf_offload_dev* offdev, net_device* netdev)
{
    auto* ondev = static_cast<bpf_offload_netdev*>(kzalloc(sizeof(bpf_offload_netdev), GFP_KERNEL));
    if (!ondev)
        return -ENOMEM;
    ondev->netdev = netdev;
    ondev->offdev = offdev;
    list_init(&ondev->progs);
    list_init(&ondev->maps);
    rwsem_write_guard g(devs_lock());
    // Gives -EINVAL if no bpf_offload_dev_create has built the table yet, and the insert's error
    // if this netdev is already registered.
    int err = offdevs_inited ? rhashtable_lookup_insert_fast(&offdevs, &ondev->l, offdevs_params) : -EINVAL;
    if (err) {
        netdev_warn(netdev, "failed to register for BPF offload\n");
        kfree(ondev);
        return err;
    }
    list_push_front(&ondev->offdev_netdevs, &offdev->netdevs);
    return 0;
}

// Caller holds RTNL because migration may unbind maps, which calls the driver through
// bpf_map_offload_ndo.
void bpf_offload_dev_netdev_unregister(bpf_offload_dev* offdev, net_device* netdev)
{
    ASSERT_RTNL();
    rwsem_write_guard g(devs_lock());
    bpf_offload_netdev* ondev = bpf_offload_find_netdev(netdev);
    if (WARN_ON(!ondev))
        return;
    // The entry leaves the table and the sibling list before migration, and the write lock is held
    // until it is freed, so no new binding can pick it.
    WARN_ON(rhashtable_remove_fast(&offdevs, &ondev->l, offdevs_params));
    list_unlink(&ondev->offdev_netdevs);
    bpf_offload_dev_netdev_migrate(offdev, ondev);
    kfree(ondev);
}

// True when the program is bound to netdev itself or to another device of the same offload device.
// With ports A and B registered under one offdev, a program bound to A also matches B.
bool bpf_offload_dev_match(bpf_prog* prog, net_device* netdev)
{
    rwsem_read_guard g(devs_lock());
    if (!bpf_prog_is_dev_bound(prog->aux))
        return false;
    bpf_prog_offload* offload = offload_of(prog);
    if (!offload)
        return false;
    if (offload->netdev == netdev)
        return true;
    bpf_offload_netdev* ondev1 = bpf_offload_find_netdev(offload->netdev);
    bpf_offload_netdev* ondev2 = bpf_offload_find_netdev(netdev);
    return ondev1 && ondev2 && ondev1->offdev == ondev2->offdev;
}

// ---- programs ----

int bpf_prog_offload_bind(bpf_prog* prog, const ::bpf_attr_prog_load* attr)
{
    if ((attr->prog_type != BPF_PROGTYPE_TC_CLASSIFIER && attr->prog_type != BPF_PROGTYPE_XDP) || attr->prog_flags)
        return -EINVAL;
    auto* offload = static_cast<bpf_prog_offload*>(kzalloc(sizeof(bpf_prog_offload), GFP_USER));
    if (!offload)
        return -ENOMEM;
    offload->prog = prog;
    // The reference taken here keeps the device alive until the binding is listed. It is dropped
    // after that, because unregistering the device finds the program through ondev->progs and
    // migrates or unbinds it.
    offload->netdev = dev_get_by_index(caller_net(), int(attr->prog_ifindex));
    int err = -EINVAL;
    if (!offload->netdev)
        goto free_offload;
    if (!offload->netdev->ops || !offload->netdev->ops->bpf) {
        err = -EOPNOTSUPP;
        goto put_netdev;
    }
    {
        rwsem_write_guard g(devs_lock());
        bpf_offload_netdev* ondev = bpf_offload_find_netdev(offload->netdev);
        if (!ondev)
            goto put_netdev;  // -EINVAL, the write lock dropped by its guard
        offload->offdev = ondev->offdev;
        prog->aux->offload = offload;
        list_push_back(&offload->offloads, &ondev->progs);
    }
    dev_ref_put(offload->netdev);
    return 0;

put_netdev:
    dev_ref_put(offload->netdev);
free_offload:
    kfree(offload);
    return err;
}

int bpf_offload_verify_begin(bpf_prog* prog)
{
    rwsem_read_guard g(devs_lock());
    bpf_prog_offload* offload = offload_of(prog);
    if (!offload)
        return -ENODEV;
    int ret = offload->offdev->ops->prepare(prog);
    offload->dev_state = !ret;
    return ret;
}

int bpf_offload_verify_insn(verifier_env* env, bpf_prog* prog, int insn_idx, int prev_insn_idx)
{
    rwsem_read_guard g(devs_lock());
    bpf_prog_offload* offload = offload_of(prog);
    return offload ? offload->offdev->ops->insn_hook(env, insn_idx, prev_insn_idx) : -ENODEV;
}

int bpf_offload_verify_finish(verifier_env* env, bpf_prog* prog)
{
    rwsem_read_guard g(devs_lock());
    bpf_prog_offload* offload = offload_of(prog);
    if (!offload)
        return -ENODEV;
    // finalize is optional, and a driver without it counts as success. prepare, insn_hook and
    // translate are called without a check, so a driver must supply them.
    return offload->offdev->ops->finalize ? offload->offdev->ops->finalize(env) : 0;
}

// opt_failed is sticky: one failed or unsupported rewrite keeps later replace and remove calls
// from reaching the driver, whose copy of the program no longer follows the verifier's. Nothing is
// returned, so the flag is the only trace of the failure.
void bpf_offload_replace_insn(verifier_env* env, bpf_prog* prog, u32 off, bpf_insn* insn)
{
    rwsem_read_guard g(devs_lock());
    bpf_prog_offload* offload = offload_of(prog);
    if (!offload || offload->opt_failed)
        return;
    const bpf_prog_offload_ops* ops = offload->offdev->ops;
    int ret = ops->replace_insn ? ops->replace_insn(env, off, insn) : -EOPNOTSUPP;
    offload->opt_failed |= ret != 0;
}

void bpf_offload_remove_insns(verifier_env* env, bpf_prog* prog, u32 off, u32 cnt)
{
    rwsem_read_guard g(devs_lock());
    bpf_prog_offload* offload = offload_of(prog);
    if (!offload || offload->opt_failed)
        return;
    const bpf_prog_offload_ops* ops = offload->offdev->ops;
    int ret = ops->remove_insns ? ops->remove_insns(env, off, cnt) : -EOPNOTSUPP;
    offload->opt_failed |= ret != 0;
}

void bpf_prog_offload_unbind(bpf_prog* prog)
{
    rwsem_write_guard g(devs_lock());
    if (prog->aux->offload)
        __bpf_prog_offload_destroy(prog);
}

u32 bpf_prog_warn_on_exec(const void*, const bpf_cell*)
{
    WARN(true, "attempt to execute device eBPF program on the host!");
    return 0;
}

int bpf_prog_offload_translate_image(bpf_prog* prog)
{
    // Whatever the driver makes of it, the host never runs the program.
    prog->run_fn = bpf_prog_warn_on_exec;
    rwsem_read_guard g(devs_lock());
    bpf_prog_offload* offload = offload_of(prog);
    return offload ? offload->offdev->ops->translate(prog) : -ENODEV;
}

int bpf_prog_offload_fill_info(::bpf_prog_info* info, bpf_prog* prog)
{
    u32 ifindex = 0;
    u64 netns_dev = 0, netns_ino = 0;
    int err = fill_ns_fields(prog_bound_netdev, prog, &ifindex, &netns_dev, &netns_ino);
    info->ifindex = ifindex;
    if (err)
        return err;

    {
        // fill_ns_fields has dropped its locks, so the binding may have gone since then and is
        // fetched and tested again.
        rwsem_read_guard g(devs_lock());
        bpf_prog_offload* offload = offload_of(prog);
        if (!offload)
            return -ENODEV;
        // jited_prog_len is both input and output. With a 64-byte buffer and a 100-byte image, 64
        // bytes are copied and 100 is written back, telling the caller the full size. A supplied
        // length of 0 asks for the size alone.
        const u32 supplied = info->jited_prog_len;
        info->jited_prog_len = offload->jited_len;
        if (supplied && offload->jited_len) {
            u32 n = min(offload->jited_len, supplied);
            if (user_copy_out(bpf_user_ptr(info->jited_prog_insns), offload->jited_image, n))
                return -EFAULT;
        }
    }
    info->netns_dev = netns_dev;
    info->netns_ino = netns_ino;
    return 0;
}

// ---- maps ----

int bpf_map_offload_lookup(bpf_map* map, void* key, void* value)
{
    return map_offload_call(map, [&](bpf_offloaded_map* m) { return m->dev_ops->map_lookup_elem(m, key, value); });
}

int bpf_map_offload_update(bpf_map* map, void* key, void* value, u64 flags)
{
    // Checked before the lock is taken, so flags above BPF_ELEM_EXIST give -EINVAL even on an
    // unbound map.
    if (unlikely(flags > BPF_ELEM_EXIST))
        return -EINVAL;
    return map_offload_call(map,
                            [&](bpf_offloaded_map* m) { return m->dev_ops->map_update_elem(m, key, value, flags); });
}

int bpf_map_offload_delete(bpf_map* map, void* key)
{
    return map_offload_call(map, [&](bpf_offloaded_map* m) { return m->dev_ops->map_delete_elem(m, key); });
}

int bpf_map_offload_next_key(bpf_map* map, void* key, void* next_key)
{
    return map_offload_call(map,
                            [&](bpf_offloaded_map* m) { return m->dev_ops->map_get_next_key(m, key, next_key); });
}

int bpf_map_offload_fill_info(::bpf_map_info* info, bpf_map* map)
{
    u32 ifindex = 0;
    u64 netns_dev = 0, netns_ino = 0;
    // The object passed is the bpf_offloaded_map, not the bpf_map, because map_bound_netdev casts
    // the void pointer straight back to that type.
    int err = fill_ns_fields(map_bound_netdev, map_to_offmap(map), &ifindex, &netns_dev, &netns_ino);
    info->ifindex = ifindex;
    if (err)
        return err;
    info->netns_dev = netns_dev;
    info->netns_ino = netns_ino;
    return 0;
}

bool bpf_offload_prog_map_compatible(bpf_prog* prog, bpf_map* map)
{
    if (!bpf_map_is_dev_bound(map))
        return map->map_type == BPF_MAPTYPE_PERF_EVENT_ARRAY;
    bpf_offloaded_map* offmap = map_to_offmap(map);
    net_device* netdev;
    {
        // The scope ends the read lock before bpf_offload_dev_match takes it again; nested read
        // locks could deadlock behind a waiting writer.
        rwsem_read_guard g(devs_lock());
        netdev = offmap->netdev;
    }
    return netdev && bpf_offload_dev_match(prog, netdev);
}

// No element operations are listed here: lookup, update, delete and next-key go through the
// bpf_map_offload functions above, which call the driver's dev_ops.
const bpf_map_ops bpf_map_offload_ops = {
    .alloc = bpf_map_offload_map_alloc,
    .free = bpf_map_offload_map_free,
    .check_btf = bpf_map_check_btf_refuse,
};

}  // namespace varnu
