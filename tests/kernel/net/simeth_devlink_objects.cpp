// simeth's devlink parameter, health reporter and region: see simeth_devlink_objects.h.
#include "simeth_devlink_objects.h"

#include "simeth_devlink.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Two 6-byte addresses take bytes 0 to 11 and filler the other 52. The filler is each byte's index
// cut to a u8, so it stays unique up to a size of 256.
constexpr u64 SIMETH_REGION_SIZE = 64;

// The instance's private area starts with its simeth_devlink (simeth_devlink.cpp), which
// holds the objects.
simeth_devlink_objects* objects_of(devlink* dl) { return &(*static_cast<simeth_devlink**>(devlink_priv(dl)))->objects; }

int max_macs_get(devlink* dl, u32, devlink_param_ctx* ctx)
{
    ctx->val.as_u32 = objects_of(dl)->max_macs;
    return 0;
}

int max_macs_set(devlink* dl, u32, devlink_param_ctx* ctx)
{
    // No range check here; the limits are in max_macs_validate.
    objects_of(dl)->max_macs = ctx->val.as_u32;
    return 0;
}

int max_macs_validate(devlink*, u32, devlink_param_value val, nl_ext_ack* extack)
{
    // Values 1 and 64 pass, 0 and 65 are refused with -ERANGE.
    if (!val.as_u32 || val.as_u32 > 64) {
        NL_SET_ERR_MSG(extack, "simeth: max_macs is 1 to 64");
        return -ERANGE;
    }
    return 0;
}

// The register and unregister calls pass a count of 1, which has to follow if this table grows.
constexpr devlink_param simeth_params[] = {
    {DL_PARAM_ID_MAX_MACS, "max_macs", true, DL_PARAM_TYPE_U32,
     dl_param_mode_bit(DL_PARAM_MODE_RUNTIME) | dl_param_mode_bit(DL_PARAM_MODE_DRIVERINIT), max_macs_get,
     max_macs_set, max_macs_validate},
};

// The reporter's private pointer is the objects record that simeth_devlink_objects_add hands to
// devlink_health_reporter_create.
simeth_pair* pair_of(devlink_health_reporter* r)
{
    return static_cast<simeth_devlink_objects*>(devlink_health_reporter_priv(r))->pair;
}

// Writes one end as an object under the given name. The first call to fail leaves its code in err,
// which skips the calls after it and is returned, so the nests are closed only if all went well.
int put_end(devlink_fmsg* f, const char* name, net_device* dev)
{
    const simeth_stats& st = simeth_of(dev)->stats;
    int err = devlink_fmsg_pair_nest_start(f, name);
    if (!err)
        err = devlink_fmsg_obj_nest_start(f);
    if (!err)
        err = devlink_fmsg_string_pair_put(f, "device", dev->name);
    if (!err)
        err = devlink_fmsg_u32_pair_put(f, "tx_frames", st.tx_frames);
    if (!err)
        err = devlink_fmsg_u32_pair_put(f, "rx_frames", st.rx_frames);
    if (!err)
        err = devlink_fmsg_u32_pair_put(f, "wire_drops", st.wire_drops);
    if (!err)
        err = devlink_fmsg_obj_nest_end(f);
    return err ? err : devlink_fmsg_pair_nest_end(f);
}

int wire_dump(devlink_health_reporter* r, devlink_fmsg* f, void*)
{
    int err = put_end(f, "a", pair_of(r)->a);
    return err ? err : put_end(f, "b", pair_of(r)->b);
}

// Diagnosis tells whether each end's device is started; the frame counters are in the dump.
int wire_diagnose(devlink_health_reporter* r, devlink_fmsg* f)
{
    simeth_pair* p = pair_of(r);
    int err = devlink_fmsg_bool_pair_put(f, "a_started", netdev_started(p->a));
    return err ? err : devlink_fmsg_bool_pair_put(f, "b_started", netdev_started(p->b));
}

// Clears the drop counters of both ends and leaves the other counters and the knobs alone, so a
// knob that drops frames goes on doing so.
int wire_recover(devlink_health_reporter* r, void*)
{
    simeth_of(pair_of(r)->a)->stats.wire_drops = 0;
    simeth_of(pair_of(r)->b)->stats.wire_drops = 0;
    return 0;
}

constexpr devlink_health_reporter_ops wire_ops = {"wire", wire_recover, wire_dump, wire_diagnose};

// Given to the region along with the snapshot, whose memory comes from kzalloc.
void free_snapshot(const void* data) { kfree(data); }

// A snapshot of the two ends' addresses, padded with their indexes.
int take_snapshot(simeth_devlink_objects* o)
{
    auto* data = static_cast<u8*>(kzalloc(SIMETH_REGION_SIZE, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    // Bytes 0 to 5 are the first end's address and 6 to 11 the second's; from there byte 12 holds
    // 12, and so on to byte 63. Later address changes do not reach this copy.
    memcpy(data, o->pair->a->dev_addr, 6);
    memcpy(data + 6, o->pair->b->dev_addr, 6);
    for (u64 i = 12; i < SIMETH_REGION_SIZE; i++)
        data[i] = u8(i);
    int err = devlink_region_snapshot_create(o->region, data, devlink_region_shapshot_id_get(o->dl), free_snapshot);
    // The region takes over the buffer only on success, so on failure it is still freed here.
    if (err)
        kfree(data);
    return err;
}

}  // namespace

int simeth_devlink_objects_add(simeth_devlink_objects* o, devlink* dl, simeth_pair* pair)
{
    *o = {};
    o->dl = dl;
    o->pair = pair;
    o->max_macs = 16;
    int err = devlink_params_register(dl, simeth_params, 1);
    if (err)
        return err;
    // The value the next initialisation starts from; without one the parameter's messages
    // cannot be built.
    devlink_param_value init = {};
    init.as_u32 = o->max_macs;
    err = devlink_param_driverinit_value_set(dl, DL_PARAM_ID_MAX_MACS, init);
    if (err) {
        simeth_devlink_objects_remove(o);
        return err;
    }
    devlink_params_publish(dl);
    o->reporter = devlink_health_reporter_create(dl, &wire_ops, 0, false, o);
    if (IS_ERR(o->reporter)) {
        err = int(PTR_ERR(o->reporter));
        // The error pointer must become null before the clean-up, which tests for null alone and
        // would otherwise destroy an error code as if it were a reporter. The region below needs
        // the same.
        o->reporter = nullptr;
        simeth_devlink_objects_remove(o);
        return err;
    }
    o->region = devlink_region_create(dl, "wire-config", 4, SIMETH_REGION_SIZE);
    if (IS_ERR(o->region)) {
        err = int(PTR_ERR(o->region));
        o->region = nullptr;
        simeth_devlink_objects_remove(o);
        return err;
    }
    // Taken last, as it needs the region, the instance and the pair in the record.
    err = take_snapshot(o);
    if (err)
        simeth_devlink_objects_remove(o);
    return err;
}

// Removes the objects in reverse order of creation. Clearing the record at the end makes a second
// call return at the dl test, as happens when a failed snapshot has already been undone here and
// simeth_devlink_destroy follows.
void simeth_devlink_objects_remove(simeth_devlink_objects* o)
{
    if (!o->dl)
        return;
    if (o->region)
        devlink_region_destroy(o->region);
    if (o->reporter)
        devlink_health_reporter_destroy(o->reporter);
    devlink_params_unpublish(o->dl);
    devlink_params_unregister(o->dl, simeth_params, 1);
    *o = {};
}

}  // namespace varnu
