// Whole devlink requests as a user socket sends them: every message of the input is given the
// family's type and sent on a generic-netlink socket to an instance "fuzz/dl0" that carries
// a port, parameters of every type (device and port), a region with a snapshot, a health
// reporter with a dump and a diagnosis, and two traps in one group. The first byte picks the
// sender's options (extended acks, strict gets) and the receive size. Every answer must be
// framed inside what was received; the objects are made afresh for each input and removed
// after it, and nothing may stay allocated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <host_alloc.h>
#include <host_pages.h>
#include <host_skb.h>

#include "../host/fs_context/file_caches.h"
#include "../../fs/proc/internal.h"

#include <net/af_netlink.h>
#include <net/devlink.h>
#include <net/devlink_objects.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/net.h>
#include <varnu/percpu.h>
#include <varnu/proc_fs.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>

using namespace varnu;

namespace {

devlink_param_value values[4];

int value_get(devlink*, u32 id, devlink_param_ctx* ctx)
{
    ctx->val = values[id - 20];
    return 0;
}
int value_set(devlink*, u32 id, devlink_param_ctx* ctx)
{
    values[id - 20] = ctx->val;
    return 0;
}

constexpr u32 RT = dl_param_mode_bit(DL_PARAM_MODE_RUNTIME);
constexpr u32 DI = dl_param_mode_bit(DL_PARAM_MODE_DRIVERINIT);
constexpr u32 PM = dl_param_mode_bit(DL_PARAM_MODE_PERMANENT);

constexpr devlink_param params[] = {
    {20, "fz_u8", false, DL_PARAM_TYPE_U8, RT | PM, value_get, value_set},
    {21, "fz_u16", false, DL_PARAM_TYPE_U16, DI},
    {22, "fz_str", false, DL_PARAM_TYPE_STRING, RT, value_get, value_set},
    {23, "fz_bool", false, DL_PARAM_TYPE_BOOL, RT | DI, value_get, value_set},
};
constexpr devlink_param port_params[] = {{30, "fz_lanes", false, DL_PARAM_TYPE_U32, DI}};

int dump(devlink_health_reporter*, devlink_fmsg* f, void*)
{
    int err = devlink_fmsg_arr_pair_nest_start(f, "rows");
    for (u32 i = 0; !err && i < 60; i++)
        err = devlink_fmsg_u64_pair_put(f, "row", i);
    return err ? err : devlink_fmsg_arr_pair_nest_end(f);
}
int diagnose(devlink_health_reporter*, devlink_fmsg* f) { return devlink_fmsg_string_pair_put(f, "state", "ok"); }
int recover(devlink_health_reporter*, void*) { return 0; }
constexpr devlink_health_reporter_ops reporter_ops = {"fz", recover, dump, diagnose};

int init_trap(devlink*, const devlink_trap*, void*) { return 0; }
int set_trap_action(devlink*, const devlink_trap*, int) { return 0; }
int get_info(devlink*, devlink_info_req* req, nl_ext_ack*)
{
    int err = devlink_info_driver_name_put(req, "fuzz");
    return err ? err : devlink_info_version_running_put(req, "fw", "1.0");
}
int update_flash(devlink* dl, const char*, const char*, nl_ext_ack*)
{
    devlink_flash_update_status_notify(dl, "writing", nullptr, 1, 2);
    return 0;
}

constexpr devlink_trap_group group = {"l2_drops", 0, true};
constexpr devlink_trap traps[] = {
    {DL_TRAP_TYPE_DROP, DL_TRAP_ACTION_DROP, true, 0, "source_mac_is_multicast", group, DL_TRAP_META_IN_PORT},
    {DL_TRAP_TYPE_EXCEPTION, DL_TRAP_ACTION_TRAP, true, 7, "ttl_value_is_too_small", group, 0},
};

constexpr devlink_driver_ops ops = {
    .unload_for_reload = [](devlink*, nl_ext_ack*) { return 0; },
    .load_after_reload = [](devlink*, nl_ext_ack*) { return 0; },
    .get_info = get_info,
    .update_flash = update_flash,
    .init_trap = init_trap,
    .set_trap_action = set_trap_action,
};

bus_type bus = {.name = "fuzz"};
device dev;

struct objects {
    devlink* dl;
    devlink_port port;
    devlink_region* region;
    devlink_health_reporter* reporter;
};

void free_data(const void* p) { kfree(p); }

bool make(objects* o)
{
    *o = {};
    dev.bus = &bus;
    dev.init_name = "dl0";
    o->dl = devlink_alloc(&ops, 0);
    if (!o->dl || devlink_register(o->dl, &dev) || devlink_port_register(o->dl, &o->port, 1))
        return false;
    if (devlink_params_register(o->dl, params, 4) || devlink_port_params_register(&o->port, port_params, 1))
        return false;
    devlink_params_publish(o->dl);
    o->region = devlink_region_create(o->dl, "fz_region", 2, 300);
    if (IS_ERR(o->region))
        return false;
    auto* data = static_cast<u8*>(kzalloc(300, GFP_KERNEL));
    if (!data || devlink_region_snapshot_create(o->region, data, devlink_region_shapshot_id_get(o->dl), free_data))
        return false;
    o->reporter = devlink_health_reporter_create(o->dl, &reporter_ops, 1000, true, nullptr);
    if (IS_ERR(o->reporter))
        return false;
    return devlink_traps_register(o->dl, traps, 2, nullptr) == 0;
}

void remove(objects* o)
{
    devlink_traps_unregister(o->dl, traps, 2);
    devlink_health_reporter_destroy(o->reporter);
    devlink_region_destroy(o->region);
    devlink_params_unpublish(o->dl);
    devlink_port_params_unregister(&o->port, port_params, 1);
    devlink_params_unregister(o->dl, params, 4);
    devlink_port_unregister(&o->port);
    devlink_unregister(o->dl);
    devlink_free(o->dl);
}

void settle()
{
    for (int i = 0; i < 3; i++) {
        task_work_run_all();
        flush_delayed_fput();
        rcu_barrier();
        workqueue_host_run_pending();
    }
}

bool start()
{
    if (!ctx_test::fs_core_ready())
        return false;
    alignas(4096) static char percpu_unit[8 * 4096];
    percpu_test_setup(percpu_unit);
    fcntl_cache_init();
    host::pages_boot(host::ARENA_PAGES, true);
    skbuff_caches_init();
    host::skb_caches_reset(true);
    if (net_ns_init() || sock_inuse_start() || sock_fs_init())
        return false;
    proc_caches_init();
    return !proc_net_namespace_init(&init_net) && !netlink_start_up() && !genl_start_up() && !devlink_start();
}

// Sends the bytes on a fresh generic-netlink socket and reads every answer back.
void exchange(std::vector<u8>& bytes, u8 options)
{
    socket* so = nullptr;
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NL_PROTO_GENERIC, &so))
        abort();
    int on = 1;
    if (options & 1)
        (void)kernel_setsockopt(so, 270, 11, reinterpret_cast<char*>(&on), 4);  // extended acks
    if (options & 2)
        (void)kernel_setsockopt(so, 270, 12, reinterpret_cast<char*>(&on), 4);  // strict gets
    msg_header m = {};
    u8 to[12] = {};
    u16 fam = AF_NETLINK;
    memcpy(to, &fam, 2);
    m.msg_name = to;
    m.msg_namelen = 12;
    m.msg_flags = MSG_DONTWAIT;
    kernel_vec v = {bytes.data(), bytes.size()};
    (void)kernel_sendmsg(so, &m, &v, 1, bytes.size());
    const size_t size = (options & 4) ? 3840 : 32768;
    std::vector<u8> buf(size);
    for (int guard = 0; guard < 400; guard++) {
        msg_header r = {};
        kernel_vec rv = {buf.data(), size};
        int n = kernel_recvmsg(so, &r, &rv, 1, size, MSG_DONTWAIT);
        if (n <= 0)
            break;
        for (size_t at = 0; at + 16 <= size_t(n);) {
            nlmsg_header h;
            memcpy(&h, buf.data() + at, 16);
            if (h.msg_len < 16 || at + h.msg_len > size_t(n))
                abort();  // an answer framed outside what was received
            at += nlmsg_round(h.msg_len);
        }
    }
    sock_release(so);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    static const bool ready = start();
    if (!ready)
        abort();
    settle();
    long live = host::alloc_live;
    objects o;
    if (!make(&o))
        abort();
    std::vector<u8> bytes(data + 1, data + size);
    for (size_t at = 0; at + 16 <= bytes.size();) {
        u32 len;
        memcpy(&len, bytes.data() + at, 4);
        u16 type = u16(devlink_nl_family.id);
        memcpy(bytes.data() + at + 4, &type, 2);
        if (len < 16 || len > bytes.size() - at)
            break;
        at += nlmsg_round(len);
    }
    exchange(bytes, data[0]);
    remove(&o);
    settle();
    if (host::alloc_live != live)
        abort();  // a leak
    return 0;
}
