// Device offload on the running e500 with a driver of the case's own: an offloaded array map
// and a bound program report the device's interface index and the namespace file of its
// network namespace (the device number of the namespace file system, the initial network
// namespace's inode number), and both answer -ENODEV once the device was unregistered from
// its offload device.
#include "../ktest.h"

#include <net/net_namespace.h>
#include <varnu/bpf.h>
#include <varnu/bpf_offload.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/kernel.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>

namespace varnu::ktest {

namespace {

// Serves two callbacks, which have the same parameters; update and delete differ and get lambdas.
// All of them succeed, so an error seen by the case does not come from the driver.
int elem_ok(bpf_offloaded_map*, void*, void*) { return 0; }
const bpf_map_dev_ops case_map_ops = {
    .map_get_next_key = elem_ok,
    .map_lookup_elem = elem_ok,
    .map_update_elem = [](bpf_offloaded_map*, void*, void*, u64) { return 0; },
    .map_delete_elem = [](bpf_offloaded_map*, void*) { return 0; },
};

// The driver's single entry for offload commands. A map allocation must be answered with the
// operations for the map's elements; every other command is accepted without doing anything.
int case_bpf(net_device*, void* data)
{
    auto* cmd = static_cast<netdev_bpf*>(data);
    if (cmd->command == BPF_OFFLOAD_MAP_ALLOC)
        cmd->offmap->dev_ops = &case_map_ops;
    return 0;
}

const netdev_driver_ops case_dev_ops = {.bpf = case_bpf};

int ok_hook(verifier_env*, int, int) { return 0; }
int ok_prog(bpf_prog*) { return 0; }
void no_destroy(bpf_prog*) {}
// Initialized by position, so the order has to follow the struct's members.
const bpf_prog_offload_ops case_prog_ops = {ok_hook, nullptr, nullptr, nullptr, ok_prog, ok_prog, no_destroy};

void bound_objects_report_their_namespace()
{
    // The %d is replaced by a free number at registration, so the name cannot collide with an
    // existing device.
    net_device* dev = alloc_netdev(0, "offl%d", NAME_ASSIGN_ENUM, ether_setup);
    KTEST_EXPECT(dev != nullptr);
    if (!dev)
        return;
    // Set before registration, which makes the device visible to the rest of the kernel.
    dev->ops = &case_dev_ops;
    if (!KTEST_EXPECT(register_netdev(dev) == 0)) {
        free_netdev(dev);
        return;
    }
    bpf_offload_dev* offdev = bpf_offload_dev_create(&case_prog_ops, nullptr);
    KTEST_EXPECT(!IS_ERR(offdev));
    // The objects below live in a block of their own because C++ does not allow a goto to jump
    // past an initialization into the variable's scope.
    if (IS_ERR(offdev))
        goto out_dev;
    // Comes before the map and the program, which name the device by its index and are bound to it
    // through this registration.
    KTEST_EXPECT(bpf_offload_dev_netdev_register(offdev, dev) == 0);
    {
        ::bpf_attr attr{};
        attr.map_create.map_type = BPF_MAPTYPE_ARRAY;
        attr.map_create.key_size = 4;
        attr.map_create.value_size = 4;
        attr.map_create.max_entries = 2;
        attr.map_create.map_ifindex = u32(dev->ifindex);
        bpf_map* map = bpf_map_offload_ops.alloc(&attr);
        KTEST_EXPECT(!IS_ERR(map));
        // Has room for one instruction, which is never filled in: the program is only bound and
        // queried, not run.
        bpf_prog* prog = bpf_prog_alloc(bpf_prog_size(1), 0);
        KTEST_EXPECT(prog != nullptr);
        if (IS_ERR(map) || !prog) {
            if (prog)
                bpf_prog_free_memory(prog);
            rtnl_lock();
            bpf_offload_dev_netdev_unregister(offdev, dev);
            rtnl_unlock();
            bpf_offload_dev_destroy(offdev);
            goto out_dev;
        }
        // The map was allocated straight from the operations table, so the case sets the pointer
        // itself; the free at the end goes through it.
        map->ops = &bpf_map_offload_ops;
        prog->aux->offload_requested = 1;
        ::bpf_attr_prog_load load{};
        load.prog_type = BPF_PROGTYPE_XDP;
        load.prog_ifindex = u32(dev->ifindex);
        KTEST_EXPECT(bpf_prog_offload_bind(prog, &load) == 0);

        ::bpf_map_info minfo{};
        KTEST_EXPECT(bpf_map_offload_fill_info(&minfo, map) == 0);
        KTEST_EXPECT(minfo.ifindex == u32(dev->ifindex));
        KTEST_EXPECT(minfo.netns_ino == init_net.ns.inum);
        // There is no independent value to compare with, so the map's number must only be
        // non-zero, and the program must then report the same one.
        KTEST_EXPECT(minfo.netns_dev != 0);
        ::bpf_prog_info pinfo{};
        KTEST_EXPECT(bpf_prog_offload_fill_info(&pinfo, prog) == 0);
        KTEST_EXPECT(pinfo.ifindex == u32(dev->ifindex));
        KTEST_EXPECT(pinfo.netns_ino == init_net.ns.inum);
        KTEST_EXPECT(pinfo.netns_dev == minfo.netns_dev);
        KTEST_EXPECT(pinfo.jited_prog_len == 0);  // the driver made no image

        // Ends only the offload binding, under the rtnl lock. The network device stays registered
        // until out_dev, so the -ENODEV answers below come from the lost binding and not from a
        // missing interface.
        rtnl_lock();
        bpf_offload_dev_netdev_unregister(offdev, dev);
        rtnl_unlock();
        // Key 0 is within the map's two entries, so the lookup cannot fail because of its index.
        u32 key = 0, value = 0;
        KTEST_EXPECT(bpf_map_offload_lookup(map, &key, &value) == -ENODEV);
        pinfo = {};
        KTEST_EXPECT(bpf_prog_offload_fill_info(&pinfo, prog) == -ENODEV);
        // Cleared, as it still holds the first answer; otherwise the check for a zero index below
        // would see the old one.
        minfo = {};
        KTEST_EXPECT(bpf_map_offload_fill_info(&minfo, map) == -ENODEV);
        KTEST_EXPECT(minfo.ifindex == 0);

        bpf_map_charge mem;
        // The charge is stored inside the map, so it is moved out before the map is freed and
        // given back afterwards.
        bpf_map_charge_move(&mem, &map->memory);
        map->ops->free(map);
        bpf_map_uncharge_memlock(&mem);
        bpf_prog_free_memory(prog);
        // Comes last, after the device was unregistered from it and both bound objects are gone.
        bpf_offload_dev_destroy(offdev);
    }
out_dev:
    // Reached with the device registered, on success and on failure. unregister_netdev takes the
    // rtnl lock itself, so the lock must not be held here, and the memory may be freed only after
    // it returns.
    unregister_netdev(dev);
    free_netdev(dev);
}

}  // namespace

extern const test_case bpf_offload_cases[] = {
    {"bound objects report their device's namespace", bound_objects_report_their_namespace},
};
extern const unsigned bpf_offload_case_count = ARRAY_SIZE(bpf_offload_cases);

}  // namespace varnu::ktest
