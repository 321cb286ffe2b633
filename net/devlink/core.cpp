// Devlink instances: allocation, registration and the global list, the family record with its
// command table and request policy, how a request names its instance (the pre- and
// post-request hooks), the reply, notification and multi-part helpers every kind uses, and
// the commands on the instance itself (get, reload, e-switch get and set).
#include "devl_internal.h"

#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/lock_guard.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// Keeps the devlink instances on one global list and answers generic netlink requests about them.
// A driver allocates an instance, registers it, later unregisters it and then frees it. For a
// request, devlink_request_prepare finds the instance by bus and device name, takes the locks and
// leaves the objects in user_ptr; the handler from devlink_nl_ops runs, and devlink_request_finish
// drops the locks. Messages begin in devlink_nl_msg_start, which writes the handle that names the
// instance. devlink_mutex guards the list and is taken before an instance's own lock.
DEFINE_MUTEX(devlink_mutex);
constinit list_head devlink_list = list_head_init(devlink_list);

// ---- instances ----

devlink* devlink_alloc(const devlink_driver_ops* ops, size_t priv_size)
{
    if (WARN_ON(!ops))
        return nullptr;
    // The driver's private area shares this allocation, starting at DEVLINK_PRIV_OFFSET. Zeroing
    // also means that a new instance has no device and that reload is disabled until
    // devlink_reload_enable.
    auto* dl = static_cast<devlink*>(kzalloc(DEVLINK_PRIV_OFFSET + priv_size, GFP_KERNEL));
    if (!dl)
        return nullptr;
    dl->ops = ops;
    // Requests find the instance only from its own namespace, which is the initial one at first.
    dl->net = &init_net;
    list_init(&dl->list);
    list_init(&dl->port_list);
    list_init(&dl->sb_list);
    list_init(&dl->dpipe_table_list);
    list_init(&dl->resource_list);
    list_init(&dl->param_list);
    list_init(&dl->region_list);
    list_init(&dl->reporter_list);
    list_init(&dl->trap_list);
    list_init(&dl->trap_group_list);
    __mutex_init(&dl->lock, "&devlink->lock", nullptr);
    __mutex_init(&dl->reporters_lock, "&devlink->reporters_lock", nullptr);
    return dl;
}

// From here on requests can find the instance. It is listed and announced under one hold of
// devlink_mutex, so no request handler runs between the two steps. A driver callback that runs
// inside a request must not call this, as that request already holds the mutex.
int devlink_register(devlink* dl, device* dev)
{
    mutex_guard g(&devlink_mutex);
    dl->dev = dev;
    list_push_back(&dl->list, &devlink_list);
    devlink_instance_notify(dl, DL_CMD_INSTANCE_NEW);
    return 0;
}

// Waits for a running request to finish, since requests hold devlink_mutex from prepare to finish.
// The memory stays valid until devlink_free.
void devlink_unregister(devlink* dl)
{
    mutex_guard g(&devlink_mutex);
    // A driver that supports reload has to call devlink_reload_disable before it unregisters.
    WARN_ON(dl->ops->unload_for_reload && dl->ops->load_after_reload && dl->reload_enabled);
    // Sent while the device is still set, because the message names the instance by its bus and
    // device.
    devlink_instance_notify(dl, DL_CMD_INSTANCE_DEL);
    list_unlink(&dl->list);
}

// The owner must have removed its ports, params, regions, traps and the rest before this. A list
// that still has entries only warns: the memory is freed either way, and the entries would then
// link into freed memory. The instance must be off the global list too.
void devlink_free(devlink* dl)
{
    WARN_ON(!list_empty(&dl->trap_group_list));
    WARN_ON(!list_empty(&dl->trap_list));
    WARN_ON(!list_empty(&dl->reporter_list));
    WARN_ON(!list_empty(&dl->region_list));
    WARN_ON(!list_empty(&dl->param_list));
    WARN_ON(!list_empty(&dl->resource_list));
    WARN_ON(!list_empty(&dl->dpipe_table_list));
    WARN_ON(!list_empty(&dl->sb_list));
    WARN_ON(!list_empty(&dl->port_list));
    kfree(dl);
}

// Call this once the driver can take a reload; until then devlink_nl_cmd_reload answers
// -EOPNOTSUPP.
void devlink_reload_enable(devlink* dl)
{
    mutex_guard g(&devlink_mutex);
    dl->reload_enabled = 1;
}

// On return no reload is running and none can start, because the reload command holds
// devlink_mutex throughout. Calling this from a reload callback would deadlock for the same
// reason.
void devlink_reload_disable(devlink* dl)
{
    mutex_guard g(&devlink_mutex);
    dl->reload_enabled = 0;
}

// True from a failed load_after_reload until a later one succeeds. Read without a lock, so the
// answer may be out of date when the caller uses it.
bool devlink_is_reload_failed(const devlink* dl) { return dl->reload_failed; }

// ---- the handle ----

namespace {

// Falls back to an empty text rather than null, so that comparing and writing the handle need no
// checks of their own.
const char* devlink_bus_name(const devlink* dl)
{
    return dl->dev && dl->dev->bus && dl->dev->bus->name ? dl->dev->bus->name : "";
}

const char* devlink_dev_name(const devlink* dl) { return dl->dev ? dev_name(dl->dev) : ""; }

}  // namespace

// Hold devlink_mutex for the call and for as long as the result is used, as nothing else keeps the
// instance on the list. Bus name, device name and namespace must all match. Failure is an error
// pointer, not null: -EINVAL if either name is missing from the request, -ENODEV if nothing
// matches. Test it with IS_ERR.
devlink* devlink_get_from_attrs(net_namespace* net, nla_header** attrs)
{
    if (!attrs[DL_ATTR_BUS_NAME] || !attrs[DL_ATTR_DEV_NAME])
        return static_cast<devlink*>(ERR_PTR(-EINVAL));
    for (devlink* dl : list_entries(&devlink_list, &devlink::list)) {
        if (nla_strcmp(attrs[DL_ATTR_BUS_NAME], devlink_bus_name(dl)) == 0 &&
            nla_strcmp(attrs[DL_ATTR_DEV_NAME], devlink_dev_name(dl)) == 0 && net_eq(devlink_net(dl), net))
            return dl;
    }
    return static_cast<devlink*>(ERR_PTR(-ENODEV));
}

// May leave the bus name written when the device name does not fit; the caller has to cancel the
// message, as devlink_nl_msg_start does.
int devlink_nl_put_handle(skbuff* msg, const devlink* dl)
{
    if (nla_put_text(msg, DL_ATTR_BUS_NAME, devlink_bus_name(dl)) ||
        nla_put_text(msg, DL_ATTR_DEV_NAME, devlink_dev_name(dl)))
        return -EMSGSIZE;
    return 0;
}

// Returns null when the header or the handle does not fit, with nothing left in msg. Otherwise the
// caller must close the message with genlmsg_end or take it back with genlmsg_cancel.
void* devlink_nl_msg_start(skbuff* msg, const devlink* dl, u32 portid, u32 seq, int flags, u8 cmd)
{
    void* hdr = genlmsg_put(msg, portid, seq, &devlink_nl_family, flags, cmd);
    if (!hdr)
        return nullptr;
    if (devlink_nl_put_handle(msg, dl)) {
        genlmsg_cancel(msg, hdr);
        return nullptr;
    }
    return hdr;
}

int devlink_nl_reply(skbuff* msg, genl_request_info* info) { return genlmsg_reply(msg, info); }

// Takes over msg in every case: it is freed here or handed to the broadcast. The result is
// dropped, since a notification without listeners is no failure for the caller.
void devlink_nl_notify_send(const devlink* dl, skbuff* msg)
{
    // The family id is zero until devlink_start has registered the family. Notifications from
    // instances registered earlier are dropped here.
    sock* gsk = devlink_nl_family.id ? genl_socket_of(devlink_net(dl)) : nullptr;
    if (!gsk) {
        kfree_skb(msg);
        return;
    }
    // The offset alone names the config group, because it is the first entry of devlink_nl_mcgrps.
    u32 group = devlink_nl_family.mcgrp_offset;
    nl_skb_cb(msg)->dst_group = group;
    (void)netlink_broadcast(gsk, msg, 0, group, GFP_KERNEL);
}

// Ends a multi-part reply and takes over msg, which may be null. NLMSG_DONE goes behind the last
// part if it fits there; otherwise the full buffer is sent first and the end marker follows in a
// buffer of its own.
int devlink_nl_multi_done(skbuff* msg, genl_request_info* info)
{
    nlmsg_header* nlh = msg ? nlmsg_append(msg, info->snd_portid, info->snd_seq, NLMSG_DONE, 0, NLM_F_MULTI) : nullptr;
    if (!nlh) {
        if (msg) {
            // genlmsg_reply consumes the buffer even when it fails, so there is nothing to free on
            // this return.
            int err = genlmsg_reply(msg, info);
            if (err)
                return err;
        }
        msg = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
        if (!msg)
            return -ENOMEM;
        if (!nlmsg_append(msg, info->snd_portid, info->snd_seq, NLMSG_DONE, 0, NLM_F_MULTI)) {
            kfree_skb(msg);
            return -EMSGSIZE;
        }
    }
    return genlmsg_reply(msg, info);
}

// Parses the attributes of a dump request into tb, which needs DL_ATTR_MAX + 1 slots. Any parse
// error is reported as -EINVAL, with the detail in extack.
int devlink_nl_dump_parse(nl_callback* cb, nla_header** tb)
{
    u32 hdrlen = GENL_HEADER_SIZE + devlink_nl_family.hdrsize;
    // Checked first, as the attribute length below would otherwise come out negative.
    if (cb->nlh->msg_len < nlmsg_space(hdrlen)) {
        NL_SET_ERR_MSG(cb->extack, "Invalid header length");
        return -EINVAL;
    }
    auto* start = reinterpret_cast<const nla_header*>(static_cast<u8*>(nlmsg_payload(cb->nlh)) + nlmsg_round(hdrlen));
    // The family has no header of its own, so 16 bytes of netlink header and 4 of generic header
    // come off: a message of 36 bytes leaves 16 bytes of attributes.
    int len = int(cb->nlh->msg_len) - int(nlmsg_space(hdrlen));
    int err = __nla_parse(tb, DL_ATTR_MAX, start, len, devlink_nl_family.policy, NLV_DEPRECATED, cb->extack);
    return err ? -EINVAL : 0;
}

// ---- the instance message and its commands ----

int devlink_instance_fill(skbuff* msg, devlink* dl, u8 cmd, u32 portid, u32 seq, int flags)
{
    void* hdr = devlink_nl_msg_start(msg, dl, portid, seq, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (nla_put_byte(msg, DL_ATTR_RELOAD_FAILED, dl->reload_failed)) {
        // Takes the half-built message back out, so that parts already in a dump buffer stay
        // intact.
        genlmsg_cancel(msg, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(msg, hdr);
    return 0;
}

// Port id and sequence are 0 because the message answers no request. Takes no lock itself;
// register, unregister and reload call it with devlink_mutex held.
void devlink_instance_notify(devlink* dl, u8 cmd)
{
    WARN_ON(cmd != DL_CMD_INSTANCE_NEW && cmd != DL_CMD_INSTANCE_DEL);
    devlink_nl_notify_with(dl, [&](skbuff* msg) { return devlink_instance_fill(msg, dl, cmd, 0, 0, 0); });
}

int devlink_nl_cmd_get_doit(skbuff* skb, genl_request_info* info)
{
    // Put there by devlink_request_prepare, because the command's row carries I. It stays valid
    // while the handler runs, as devlink_mutex is held.
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    return devlink_nl_reply_with(info, [&](skbuff* msg, u32 portid, u32 seq) {
        return devlink_instance_fill(msg, dl, DL_CMD_INSTANCE_NEW, portid, seq, 0);
    });
}

int devlink_nl_cmd_get_dumpit(skbuff* skb, nl_callback* cb)
{
    return devlink_nl_dump_each(skb, cb, [&](devlink* dl, devlink_dump_cursor& cur) {
        if (!cur.take())
            return 0;
        int err = devlink_instance_fill(skb, dl, DL_CMD_INSTANCE_NEW, devlink_dump_portid(cb), devlink_dump_seq(cb),
                                        NLM_F_MULTI);
        // An instance that did not fit must not count as dumped, so take() is undone before the
        // error is returned.
        if (err)
            cur.undo();
        return err;
    });
}

// Runs with devlink_mutex held but not the instance's own lock, as its row carries N. The driver
// callbacks inherit that: they must not call functions here that take devlink_mutex, such as
// devlink_reload_enable.
int devlink_nl_cmd_reload(skbuff* skb, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    if (!dl->ops->unload_for_reload || !dl->ops->load_after_reload || !dl->reload_enabled)
        return -EOPNOTSUPP;
    // Done before the unload, so that a refused size leaves the driver loaded as it was.
    int err = devlink_resources_validate(dl);
    if (err) {
        NL_SET_ERR_MSG(info->extack, "devlink: resources size validation failed");
        return err;
    }
    // If the unload fails, the load is not tried and reload_failed keeps its old value.
    err = dl->ops->unload_for_reload(dl, info->extack);
    if (err)
        return err;
    err = dl->ops->load_after_reload(dl, info->extack);
    u8 failed = err ? 1 : 0;
    // Listeners hear about changes only: a first failed load is announced, a second in a row is
    // not, and the load that succeeds after them is.
    if (failed != dl->reload_failed) {
        dl->reload_failed = failed;
        devlink_instance_notify(dl, DL_CMD_INSTANCE_NEW);
    }
    return err;
}

namespace {

// Each getter is optional, and a missing one just leaves its attribute out. An error from a getter
// skips the later ones and drops the whole message, so the requester gets that error and not a
// partial answer.
int devlink_eswitch_fill(skbuff* msg, devlink* dl, u32 portid, u32 seq)
{
    const devlink_driver_ops* ops = dl->ops;
    void* hdr = devlink_nl_msg_start(msg, dl, portid, seq, 0, DL_CMD_ESWITCH_GET);
    if (!hdr)
        return -EMSGSIZE;
    int err = 0;
    if (ops->get_eswitch_mode) {
        u16 mode;
        err = ops->get_eswitch_mode(dl, &mode);
        if (!err && nla_put_half(msg, DL_ATTR_ESWITCH_MODE, mode))
            err = -EMSGSIZE;
    }
    if (!err && ops->get_inline_mode) {
        u8 mode;
        err = ops->get_inline_mode(dl, &mode);
        if (!err && nla_put_byte(msg, DL_ATTR_ESWITCH_INLINE_MODE, mode))
            err = -EMSGSIZE;
    }
    if (!err && ops->get_encap_mode) {
        u8 mode;
        err = ops->get_encap_mode(dl, &mode);
        if (!err && nla_put_byte(msg, DL_ATTR_ESWITCH_ENCAP_MODE, mode))
            err = -EMSGSIZE;
    }
    if (err) {
        genlmsg_cancel(msg, hdr);
        return err;
    }
    genlmsg_end(msg, hdr);
    return 0;
}

}  // namespace

int devlink_nl_cmd_eswitch_get_doit(skbuff* skb, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    return devlink_nl_reply_with(
        info, [&](skbuff* msg, u32 portid, u32 seq) { return devlink_eswitch_fill(msg, dl, portid, seq); });
}

// Applies the settings sent in a fixed order: mode, inline mode, encap mode. The first failure
// ends the request, and settings made before it stay in force. A missing setter matters only if
// its attribute was sent; a request with none of the three returns 0.
int devlink_nl_cmd_eswitch_set_doit(skbuff* skb, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    const devlink_driver_ops* ops = dl->ops;
    nla_header** a = info->attrs;
    if (a[DL_ATTR_ESWITCH_MODE]) {
        if (!ops->set_eswitch_mode)
            return -EOPNOTSUPP;
        int err = ops->set_eswitch_mode(dl, nla_read_u16(a[DL_ATTR_ESWITCH_MODE]), info->extack);
        if (err)
            return err;
    }
    if (a[DL_ATTR_ESWITCH_INLINE_MODE]) {
        if (!ops->set_inline_mode)
            return -EOPNOTSUPP;
        int err = ops->set_inline_mode(dl, nla_read_u8(a[DL_ATTR_ESWITCH_INLINE_MODE]), info->extack);
        if (err)
            return err;
    }
    if (a[DL_ATTR_ESWITCH_ENCAP_MODE]) {
        if (!ops->set_encap_mode)
            return -EOPNOTSUPP;
        int err = ops->set_encap_mode(dl, nla_read_u8(a[DL_ATTR_ESWITCH_ENCAP_MODE]), info->extack);
        if (err)
            return err;
    }
    return 0;
}

// ---- the request hooks ----

namespace {

// On success it returns with devlink_mutex held, plus the instance's lock unless the row carries
// N; devlink_request_finish releases both. On failure it must release everything itself, because
// neither the handler nor the finish hook runs then.
int devlink_request_prepare(const genl_op* op, skbuff* skb, genl_request_info* info)
{
    // Taken before the lookup and kept for the whole request, which pins the instance found.
    // Taking an instance's lock first and this one second could deadlock against a request.
    mutex_lock(&devlink_mutex);
    devlink* dl = devlink_get_from_attrs(info->net, info->attrs);
    if (IS_ERR(dl)) {
        mutex_unlock(&devlink_mutex);
        return int(PTR_ERR(dl));
    }
    const bool lock = !(op->internal_flags & DEVLINK_NL_FLAG_NO_LOCK);
    if (lock)
        mutex_lock(&dl->lock);
    int err = 0;
    if (op->internal_flags & DEVLINK_NL_FLAG_NEED_DEVLINK) {
        info->user_ptr[0] = dl;
    } else if (op->internal_flags & DEVLINK_NL_FLAG_NEED_PORT) {
        devlink_port* port = nullptr;
        // A missing index is -EINVAL and an index that names no port is -ENODEV; the shared buffer
        // below follows the same rule.
        if (!info->attrs[DL_ATTR_PORT_INDEX])
            err = -EINVAL;
        else if (!(port = devlink_port_find(dl, nla_read_u32(info->attrs[DL_ATTR_PORT_INDEX]))))
            err = -ENODEV;
        info->user_ptr[0] = port;
    }
    if (!err && (op->internal_flags & DEVLINK_NL_FLAG_NEED_SB)) {
        devlink_sb* sb = nullptr;
        if (!info->attrs[DL_ATTR_SB_INDEX])
            err = -EINVAL;
        else if (!(sb = devlink_sb_find(dl, nla_read_u32(info->attrs[DL_ATTR_SB_INDEX]))))
            err = -ENODEV;
        info->user_ptr[1] = sb;
    }
    if (err) {
        if (lock)
            mutex_unlock(&dl->lock);
        mutex_unlock(&devlink_mutex);
    }
    return err;
}

void devlink_request_finish(const genl_op* op, skbuff* skb, genl_request_info* info)
{
    // Looks the instance up again instead of having it passed on. devlink_mutex has been held
    // since prepare, so the list is unchanged. The flag test must mirror the one in prepare, or a
    // lock would be left held or released without being taken.
    devlink* dl = devlink_get_from_attrs(info->net, info->attrs);
    if (!IS_ERR(dl) && !(op->internal_flags & DEVLINK_NL_FLAG_NO_LOCK))
        mutex_unlock(&dl->lock);
    mutex_unlock(&devlink_mutex);
}

// ---- the family ----

struct devlink_policy_table {
    // Indexed by attribute number, hence one slot more than the highest number.
    nla_policy_entry e[DL_ATTR_MAX + 1];
};

// Built at compile time, so an attribute number outside the table fails the build. Attributes in
// none of the lists keep the zeroed entry. A new request attribute belongs in the list of its
// kind, which has to match how the handlers read it: nla_read_u16 for DL_ATTR_ESWITCH_MODE, for
// example.
constexpr devlink_policy_table devlink_make_policy()
{
    devlink_policy_table t{};
    const nla_policy_entry str = nla_policy_of(NLA_KIND_NUL_STRING);
    const nla_policy_entry u8k = nla_policy_of(NLA_KIND_U8);
    const nla_policy_entry u16k = nla_policy_of(NLA_KIND_U16);
    const nla_policy_entry u32k = nla_policy_of(NLA_KIND_U32);
    const nla_policy_entry u64k = nla_policy_of(NLA_KIND_U64);
    {
        const int list1[] = {DL_ATTR_BUS_NAME, DL_ATTR_DEV_NAME, DL_ATTR_DPIPE_TABLE_NAME, DL_ATTR_PARAM_NAME,
                  DL_ATTR_REGION_NAME, DL_ATTR_REPORTER_NAME, DL_ATTR_FLASH_FILE_NAME, DL_ATTR_FLASH_COMPONENT,
                  DL_ATTR_TRAP_NAME, DL_ATTR_TRAP_GROUP_NAME};
        for (int a : list1)
            t.e[a] = str;
    }
    {
        const int list2[] = {DL_ATTR_POOL_TYPE, DL_ATTR_POOL_THRESHOLD_TYPE, DL_ATTR_ESWITCH_INLINE_MODE,
                  DL_ATTR_DPIPE_TABLE_COUNTERS, DL_ATTR_ESWITCH_ENCAP_MODE, DL_ATTR_PARAM_TYPE,
                  DL_ATTR_PARAM_VALUE_MODE, DL_ATTR_REPORTER_AUTO_RECOVER, DL_ATTR_TRAP_ACTION};
        for (int a : list2)
            t.e[a] = u8k;
    }
    {
        const int list3[] = {DL_ATTR_PORT_TYPE, DL_ATTR_POOL_INDEX, DL_ATTR_TC_INDEX, DL_ATTR_ESWITCH_MODE};
        for (int a : list3)
            t.e[a] = u16k;
    }
    {
        const int list4[] = {DL_ATTR_PORT_INDEX, DL_ATTR_PORT_SPLIT_COUNT, DL_ATTR_SB_INDEX, DL_ATTR_POOL_SIZE,
                  DL_ATTR_THRESHOLD, DL_ATTR_REGION_SNAPSHOT_ID};
        for (int a : list4)
            t.e[a] = u32k;
    }
    {
        const int list5[] = {DL_ATTR_RESOURCE_ID, DL_ATTR_RESOURCE_SIZE, DL_ATTR_REGION_CHUNK_ADDR, DL_ATTR_REGION_CHUNK_LEN,
                  DL_ATTR_REPORTER_GRACE_PERIOD};
        for (int a : list5)
            t.e[a] = u64k;
    }
    return t;
}

constexpr devlink_policy_table devlink_nl_policy = devlink_make_policy();

// Short names to keep the rows below readable. P | S, for instance, gives a handler the port in
// user_ptr[0] and the shared buffer in user_ptr[1].
constexpr u8 I = DEVLINK_NL_FLAG_NEED_DEVLINK;
constexpr u8 P = DEVLINK_NL_FLAG_NEED_PORT;
constexpr u8 S = DEVLINK_NL_FLAG_NEED_SB;
// Leaves out the instance's own lock only; devlink_mutex is still held during the handler.
constexpr u8 N = DEVLINK_NL_FLAG_NO_LOCK;
constexpr u8 ADMIN = GENL_OP_ADMIN;
// Liberal parsing, dumps started unchecked; the trap commands are strict.
constexpr u8 OLD = GENL_OP_LIBERAL | GENL_OP_NO_DUMP_CHECK;
constexpr u8 STRICT = 0;

// A row gives the single-request handler, the dump handler, the command, the objects and locking
// for the hooks, the privilege and the parsing mode. The flags in the sixth column have to fit the
// handler: one that casts user_ptr[0] to a port needs P. Region read and reporter dump have a dump
// handler only.
constexpr genl_op devlink_nl_ops[] = {
    {devlink_nl_cmd_get_doit, nullptr, devlink_nl_cmd_get_dumpit, nullptr, DL_CMD_INSTANCE_GET, I, 0, OLD},
    {devlink_nl_cmd_port_get_doit, nullptr, devlink_nl_cmd_port_get_dumpit, nullptr, DL_CMD_PORT_GET, P, 0, OLD},
    {devlink_nl_cmd_port_set_doit, nullptr, nullptr, nullptr, DL_CMD_PORT_SET, P, ADMIN, OLD},
    {devlink_nl_cmd_port_split_doit, nullptr, nullptr, nullptr, DL_CMD_PORT_SPLIT, I | N, ADMIN, OLD},
    {devlink_nl_cmd_port_unsplit_doit, nullptr, nullptr, nullptr, DL_CMD_PORT_UNSPLIT, I | N, ADMIN, OLD},
    {devlink_nl_cmd_sb_get_doit, nullptr, devlink_nl_cmd_sb_get_dumpit, nullptr, DL_CMD_SB_GET, I | S, 0, OLD},
    {devlink_nl_cmd_sb_pool_get_doit, nullptr, devlink_nl_cmd_sb_pool_get_dumpit, nullptr, DL_CMD_POOL_GET, I | S, 0,
     OLD},
    {devlink_nl_cmd_sb_pool_set_doit, nullptr, nullptr, nullptr, DL_CMD_POOL_SET, I | S, ADMIN, OLD},
    {devlink_nl_cmd_sb_port_pool_get_doit, nullptr, devlink_nl_cmd_sb_port_pool_get_dumpit, nullptr,
     DL_CMD_PORT_POOL_GET, P | S, 0, OLD},
    {devlink_nl_cmd_sb_port_pool_set_doit, nullptr, nullptr, nullptr, DL_CMD_PORT_POOL_SET, P | S, ADMIN, OLD},
    {devlink_nl_cmd_sb_tc_pool_bind_get_doit, nullptr, devlink_nl_cmd_sb_tc_pool_bind_get_dumpit, nullptr,
     DL_CMD_TC_BIND_GET, P | S, 0, OLD},
    {devlink_nl_cmd_sb_tc_pool_bind_set_doit, nullptr, nullptr, nullptr, DL_CMD_TC_BIND_SET, P | S, ADMIN, OLD},
    {devlink_nl_cmd_sb_occ_snapshot_doit, nullptr, nullptr, nullptr, DL_CMD_OCC_SNAPSHOT, I | S, ADMIN, OLD},
    {devlink_nl_cmd_sb_occ_max_clear_doit, nullptr, nullptr, nullptr, DL_CMD_OCC_MAX_CLEAR, I | S, ADMIN, OLD},
    {devlink_nl_cmd_eswitch_get_doit, nullptr, nullptr, nullptr, DL_CMD_ESWITCH_GET, I, ADMIN, OLD},
    {devlink_nl_cmd_eswitch_set_doit, nullptr, nullptr, nullptr, DL_CMD_ESWITCH_SET, I | N, ADMIN, OLD},
    {devlink_nl_cmd_dpipe_table_get, nullptr, nullptr, nullptr, DL_CMD_DPIPE_TABLE_GET, I, 0, OLD},
    {devlink_nl_cmd_dpipe_entries_get, nullptr, nullptr, nullptr, DL_CMD_DPIPE_ENTRIES_GET, I, 0, OLD},
    {devlink_nl_cmd_dpipe_headers_get, nullptr, nullptr, nullptr, DL_CMD_DPIPE_HEADERS_GET, I, 0, OLD},
    {devlink_nl_cmd_dpipe_table_counters_set, nullptr, nullptr, nullptr, DL_CMD_DPIPE_COUNTERS_SET, I, ADMIN, OLD},
    {devlink_nl_cmd_resource_set, nullptr, nullptr, nullptr, DL_CMD_RESOURCE_SET, I, ADMIN, OLD},
    {devlink_nl_cmd_resource_dump, nullptr, nullptr, nullptr, DL_CMD_RESOURCE_DUMP, I, 0, OLD},
    {devlink_nl_cmd_reload, nullptr, nullptr, nullptr, DL_CMD_RELOAD, I | N, ADMIN, OLD},
    {devlink_nl_cmd_param_get_doit, nullptr, devlink_nl_cmd_param_get_dumpit, nullptr, DL_CMD_PARAM_GET, I, 0, OLD},
    {devlink_nl_cmd_param_set_doit, nullptr, nullptr, nullptr, DL_CMD_PARAM_SET, I, ADMIN, OLD},
    {devlink_nl_cmd_port_param_get_doit, nullptr, devlink_nl_cmd_port_param_get_dumpit, nullptr,
     DL_CMD_PORT_PARAM_GET, P, 0, OLD},
    {devlink_nl_cmd_port_param_set_doit, nullptr, nullptr, nullptr, DL_CMD_PORT_PARAM_SET, P, ADMIN, OLD},
    {devlink_nl_cmd_region_get_doit, nullptr, devlink_nl_cmd_region_get_dumpit, nullptr, DL_CMD_REGION_GET, I,
     ADMIN, OLD},
    {devlink_nl_cmd_region_del, nullptr, nullptr, nullptr, DL_CMD_REGION_DEL, I, ADMIN, OLD},
    {nullptr, nullptr, devlink_nl_cmd_region_read_dumpit, nullptr, DL_CMD_REGION_READ, I, ADMIN, OLD},
    {devlink_nl_cmd_info_get_doit, nullptr, devlink_nl_cmd_info_get_dumpit, nullptr, DL_CMD_INFO_GET, I, 0, OLD},
    {devlink_nl_cmd_health_reporter_get_doit, nullptr, devlink_nl_cmd_health_reporter_get_dumpit, nullptr,
     DL_CMD_REPORTER_GET, I | N, 0, OLD},
    {devlink_nl_cmd_health_reporter_set_doit, nullptr, nullptr, nullptr, DL_CMD_REPORTER_SET, I | N, ADMIN, OLD},
    {devlink_nl_cmd_health_reporter_recover_doit, nullptr, nullptr, nullptr, DL_CMD_REPORTER_RECOVER, I | N, ADMIN,
     OLD},
    {devlink_nl_cmd_health_reporter_diagnose_doit, nullptr, nullptr, nullptr, DL_CMD_REPORTER_DIAGNOSE, I | N, ADMIN,
     OLD},
    {nullptr, nullptr, devlink_nl_cmd_health_reporter_dump_get_dumpit, nullptr, DL_CMD_REPORTER_DUMP_GET, I | N,
     ADMIN, OLD},
    {devlink_nl_cmd_health_reporter_dump_clear_doit, nullptr, nullptr, nullptr, DL_CMD_REPORTER_DUMP_CLEAR, I | N,
     ADMIN, OLD},
    {devlink_nl_cmd_flash_update, nullptr, nullptr, nullptr, DL_CMD_FLASH_UPDATE, I, ADMIN, OLD},
    {devlink_nl_cmd_trap_get_doit, nullptr, devlink_nl_cmd_trap_get_dumpit, nullptr, DL_CMD_TRAP_GET, I, 0, STRICT},
    {devlink_nl_cmd_trap_set_doit, nullptr, nullptr, nullptr, DL_CMD_TRAP_SET, I, ADMIN, STRICT},
    {devlink_nl_cmd_trap_group_get_doit, nullptr, devlink_nl_cmd_trap_group_get_dumpit, nullptr,
     DL_CMD_TRAP_GROUP_GET, I, 0, STRICT},
    {devlink_nl_cmd_trap_group_set_doit, nullptr, nullptr, nullptr, DL_CMD_TRAP_GROUP_SET, I, ADMIN, STRICT},
};
// Catches a row lost or added by accident; change the number together with the table.
static_assert(ARRAY_SIZE(devlink_nl_ops) == 42);

// The config group must stay first, since devlink_nl_notify_send uses the family's group offset
// without adding an index.
constexpr genl_group devlink_nl_mcgrps[] = {{DL_GENL_MCGRP_CONFIG}};

}  // namespace

// Not const, unlike its tables, because registration fills in the id and the group offset. Both
// hooks apply to every single-request handler of the family, so a new command gets its locking
// from its row's flags.
constinit genl_family devlink_nl_family = {
    .name = DL_GENL_NAME,
    .version = DL_GENL_VERSION,
    .maxattr = DL_ATTR_MAX,
    .netnsok = true,
    .policy = devlink_nl_policy.e,
    .pre_doit = devlink_request_prepare,
    .post_doit = devlink_request_finish,
    .ops = devlink_nl_ops,
    .mcgrps = devlink_nl_mcgrps,
    .n_ops = ARRAY_SIZE(devlink_nl_ops),
    .n_mcgrps = ARRAY_SIZE(devlink_nl_mcgrps),
};

// Returns the registration's error, if any. Requests can arrive as soon as it succeeds.
int devlink_start() { return genl_register_family(&devlink_nl_family); }

}  // namespace varnu
