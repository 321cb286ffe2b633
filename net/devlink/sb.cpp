// Devlink shared buffers: devlink keeps only each buffer's shape (index, size, pool and
// traffic-class counts); pool sizes, thresholds, bindings and occupancy live in the driver,
// which is asked for every read and change.
#include "devl_internal.h"

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/lock_guard.h>
#include <varnu/slab.h>

namespace varnu {

// The index is the number the driver registered the buffer under, not its place in the list.
devlink_sb* devlink_sb_find(devlink* dl, u32 index)
{
    for (devlink_sb* sb : list_entries(&dl->sb_list, &devlink_sb::list))
        if (sb->index == index)
            return sb;
    return nullptr;
}

// The counts stored here bound the pool and traffic-class indexes of later requests and the length
// of the dumps. Search and insertion share one hold of the lock, so two registrations cannot both
// pass the duplicate check.
int devlink_sb_register(devlink* dl, u32 index, u32 size, u16 ingress_pools, u16 egress_pools, u16 ingress_tcs,
                        u16 egress_tcs)
{
    mutex_guard g(&dl->lock);
    if (devlink_sb_find(dl, index))
        return -EEXIST;
    auto* sb = static_cast<devlink_sb*>(kzalloc(sizeof(devlink_sb), GFP_KERNEL));
    if (!sb)
        return -ENOMEM;
    sb->index = index;
    sb->size = size;
    sb->ingress_pools_count = ingress_pools;
    sb->egress_pools_count = egress_pools;
    sb->ingress_tc_count = ingress_tcs;
    sb->egress_tc_count = egress_tcs;
    list_push_back(&sb->list, &dl->sb_list);
    return 0;
}

// An index that was not registered is warned about and otherwise ignored.
void devlink_sb_unregister(devlink* dl, u32 index)
{
    mutex_guard g(&dl->lock);
    devlink_sb* sb = devlink_sb_find(dl, index);
    if (WARN_ON(!sb))
        return;
    list_unlink(&sb->list);
    kfree(sb);
}

namespace {

// Pools of both directions share one index range: 3 ingress and 5 egress pools give the indexes 0
// to 7. The result is u32 because the sum of two u16 counts can exceed 65535.
u32 devlink_sb_pool_count(const devlink_sb* sb) { return u32(sb->ingress_pools_count) + sb->egress_pools_count; }

// *pool_index is written before the range check, so it may be used only when 0 is returned. With 8
// pools, index 7 passes and 8 gives -EINVAL.
int devlink_sb_pool_index_get(const devlink_sb* sb, genl_request_info* info, u16* pool_index)
{
    nla_header* a = info->attrs[DL_ATTR_POOL_INDEX];
    if (!a)
        return -EINVAL;
    *pool_index = nla_read_u16(a);
    return *pool_index < devlink_sb_pool_count(sb) ? 0 : -EINVAL;
}

// Accepts just the two known types and leaves *type unwritten otherwise. devlink_sb_tc_index_get
// relies on this check, since it takes whatever is not ingress for egress.
int devlink_sb_pool_type_get(genl_request_info* info, int* type)
{
    nla_header* a = info->attrs[DL_ATTR_POOL_TYPE];
    if (!a)
        return -EINVAL;
    u8 v = nla_read_u8(a);
    if (v != DL_POOL_INGRESS && v != DL_POOL_EGRESS)
        return -EINVAL;
    *type = v;
    return 0;
}

int devlink_sb_th_type_get(genl_request_info* info, int* type)
{
    nla_header* a = info->attrs[DL_ATTR_POOL_THRESHOLD_TYPE];
    if (!a)
        return -EINVAL;
    u8 v = nla_read_u8(a);
    if (v != DL_THRESHOLD_STATIC && v != DL_THRESHOLD_DYNAMIC)
        return -EINVAL;
    *type = v;
    return 0;
}

// Needs a pool_type that is already validated, because each direction has its own number of
// classes. With 8 ingress and 16 egress classes, index 10 is refused for ingress and accepted for
// egress.
int devlink_sb_tc_index_get(const devlink_sb* sb, genl_request_info* info, int pool_type, u16* tc_index)
{
    nla_header* a = info->attrs[DL_ATTR_TC_INDEX];
    if (!a)
        return -EINVAL;
    *tc_index = nla_read_u16(a);
    u16 limit = pool_type == DL_POOL_INGRESS ? sb->ingress_tc_count : sb->egress_tc_count;
    return *tc_index < limit ? 0 : -EINVAL;
}

int devlink_sb_fill(skbuff* msg, devlink* dl, devlink_sb* sb, u32 portid, u32 seq, int flags)
{
    void* hdr = devlink_nl_msg_start(msg, dl, portid, seq, flags, DL_CMD_SB_NEW);
    if (!hdr)
        return -EMSGSIZE;
    if (nla_put_word(msg, DL_ATTR_SB_INDEX, sb->index) || nla_put_word(msg, DL_ATTR_SB_SIZE, sb->size) ||
        nla_put_half(msg, DL_ATTR_SB_INGRESS_POOLS, sb->ingress_pools_count) ||
        nla_put_half(msg, DL_ATTR_SB_EGRESS_POOLS, sb->egress_pools_count) ||
        nla_put_half(msg, DL_ATTR_SB_INGRESS_TCS, sb->ingress_tc_count) ||
        nla_put_half(msg, DL_ATTR_SB_EGRESS_TCS, sb->egress_tc_count)) {
        // Removes the half-filled message but leaves those before it in the buffer, so a dump can
        // still send them.
        genlmsg_cancel(msg, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(msg, hdr);
    return 0;
}

// Calls get_sb_pool without a null check, so callers test the op first. The driver is asked before
// the message is begun, so its error leaves nothing to cancel; an -EOPNOTSUPP from it reaches
// devlink_sb_dump_buffers unchanged.
int devlink_sb_pool_fill(skbuff* msg, devlink* dl, devlink_sb* sb, u16 pool_index, u32 portid, u32 seq, int flags)
{
    devlink_sb_pool_info pi = {};
    int err = dl->ops->get_sb_pool(dl, sb->index, pool_index, &pi);
    if (err)
        return err;
    void* hdr = devlink_nl_msg_start(msg, dl, portid, seq, flags, DL_CMD_POOL_NEW);
    if (!hdr)
        return -EMSGSIZE;
    if (nla_put_word(msg, DL_ATTR_SB_INDEX, sb->index) || nla_put_half(msg, DL_ATTR_POOL_INDEX, pool_index) ||
        nla_put_byte(msg, DL_ATTR_POOL_TYPE, u8(pi.pool_type)) || nla_put_word(msg, DL_ATTR_POOL_SIZE, pi.size) ||
        nla_put_byte(msg, DL_ATTR_POOL_THRESHOLD_TYPE, u8(pi.threshold_type)) ||
        nla_put_word(msg, DL_ATTR_POOL_CELL_SIZE, pi.cell_size)) {
        genlmsg_cancel(msg, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(msg, hdr);
    return 0;
}

// Attributes 23 and 24 from an occupancy getter, when the driver has one that answers.
template <typename Get>
int devlink_sb_occ_put(skbuff* msg, bool has, Get get)
{
    // Must come before get: the callers' lambdas call through the op pointer, which is null when
    // has is false.
    if (!has)
        return 0;
    u32 cur = 0, max = 0;
    int err = get(&cur, &max);
    // The item is then sent without its occupancy. Passed on, this value would make
    // devlink_sb_dump_buffers give up the rest of the buffer although the item itself is
    // supported.
    if (err == -EOPNOTSUPP)
        return 0;
    if (err)
        return err;
    if (nla_put_word(msg, DL_ATTR_OCC_CUR, cur) || nla_put_word(msg, DL_ATTR_OCC_MAX, max))
        return -EMSGSIZE;
    return 0;
}

// The threshold is fetched before the message is begun, but the occupancy only while it is being
// built, so an error from the occupancy getter has to cancel the header too.
int devlink_sb_port_pool_fill(skbuff* msg, devlink* dl, devlink_port* port, devlink_sb* sb, u16 pool_index,
                              u32 portid, u32 seq, int flags)
{
    const devlink_driver_ops* ops = dl->ops;
    u32 threshold = 0;
    int err = ops->get_sb_port_pool(port, sb->index, pool_index, &threshold);
    if (err)
        return err;
    void* hdr = devlink_nl_msg_start(msg, dl, portid, seq, flags, DL_CMD_PORT_POOL_NEW);
    if (!hdr)
        return -EMSGSIZE;
    // Stays in force if one of the puts below fails, as && then skips devlink_sb_occ_put;
    // otherwise the result of that call replaces it.
    err = -EMSGSIZE;
    if (!nla_put_word(msg, DL_ATTR_PORT_INDEX, port->index) && !nla_put_word(msg, DL_ATTR_SB_INDEX, sb->index) &&
        !nla_put_half(msg, DL_ATTR_POOL_INDEX, pool_index) && !nla_put_word(msg, DL_ATTR_THRESHOLD, threshold))
        err = devlink_sb_occ_put(msg, ops->get_port_pool_occupancy, [&](u32* cur, u32* max) {
            return ops->get_port_pool_occupancy(port, sb->index, pool_index, cur, max);
        });
    if (err) {
        genlmsg_cancel(msg, hdr);
        return err;
    }
    genlmsg_end(msg, hdr);
    return 0;
}

// The pool index is an answer here, not a key: port, buffer, traffic class and pool type identify
// the binding, and the driver returns the pool and threshold that belong to it.
int devlink_sb_tc_bind_fill(skbuff* msg, devlink* dl, devlink_port* port, devlink_sb* sb, u16 tc_index,
                            int pool_type, u32 portid, u32 seq, int flags)
{
    const devlink_driver_ops* ops = dl->ops;
    u16 pool_index = 0;
    u32 threshold = 0;
    int err = ops->get_sb_tc_binding(port, sb->index, tc_index, pool_type, &pool_index, &threshold);
    if (err)
        return err;
    void* hdr = devlink_nl_msg_start(msg, dl, portid, seq, flags, DL_CMD_TC_BIND_NEW);
    if (!hdr)
        return -EMSGSIZE;
    err = -EMSGSIZE;
    if (!nla_put_word(msg, DL_ATTR_PORT_INDEX, port->index) && !nla_put_word(msg, DL_ATTR_SB_INDEX, sb->index) &&
        !nla_put_half(msg, DL_ATTR_TC_INDEX, tc_index) && !nla_put_byte(msg, DL_ATTR_POOL_TYPE, u8(pool_type)) &&
        !nla_put_half(msg, DL_ATTR_POOL_INDEX, pool_index) && !nla_put_word(msg, DL_ATTR_THRESHOLD, threshold))
        err = devlink_sb_occ_put(msg, ops->get_tc_binding_occupancy, [&](u32* cur, u32* max) {
            return ops->get_tc_binding_occupancy(port, sb->index, tc_index, pool_type, cur, max);
        });
    if (err) {
        genlmsg_cancel(msg, hdr);
        return err;
    }
    genlmsg_end(msg, hdr);
    return 0;
}

// One dump item: skipped before the saved position, else filled; an item that does not fit
// is the next pass's first.
template <typename Fill>
int devlink_sb_dump_item(devlink_dump_cursor& cur, Fill fill)
{
    // Returning 0 for a skipped item lets the caller's loop go on to the next one without asking
    // the driver again.
    if (!cur.take())
        return 0;
    int err = fill();
    // Also done for -EOPNOTSUPP, in which case devlink_sb_dump_buffers then sets the position
    // itself.
    if (err)
        cur.undo();
    return err;
}

// The pool, port pool and binding dumps: a driver that does not support an item ends that
// shared buffer's walk quietly; any other error ends the pass. The position then moves past
// the buffer's last item, as a later pass that skips the buffer counts all of its `count(sb)`
// items: otherwise that pass would resume inside the next buffer at an item already sent
// and, with the unsupported item met again, never get past it.
template <typename Count, typename Items>
int devlink_sb_dump_buffers(devlink* dl, devlink_dump_cursor& cur, Count count, Items items)
{
    // One hold of the lock covers the walk and the count, so both see the same ports and buffers.
    mutex_guard g(&dl->lock);
    for (devlink_sb* sb : list_entries(&dl->sb_list, &devlink_sb::list)) {
        long first = cur.idx;
        int err = items(sb);
        if (err == -EOPNOTSUPP) {
            // With first at 10, 8 items in the buffer and the third one unsupported, the position
            // stands at 12 after the undo and is set to 18. count(sb) therefore has to equal the
            // number of items that a full walk by items(sb) offers to the cursor.
            cur.idx = first + long(count(sb));
            continue;
        }
        if (err)
            return err;
    }
    return 0;
}

// Called through count, while devlink_sb_dump_buffers holds the instance's lock, so the port list
// cannot change under the loop.
u32 devlink_port_count(devlink* dl)
{
    u32 n = 0;
    for (devlink_port* p : list_entries(&dl->port_list, &devlink_port::list)) {
        (void)p;
        n++;
    }
    return n;
}

}  // namespace

// Does no lookup of its own: user_ptr[0] must hold the instance and user_ptr[1] the buffer before
// the handler runs.
int devlink_nl_cmd_sb_get_doit(skbuff* skb, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    auto* sb = static_cast<devlink_sb*>(info->user_ptr[1]);
    return devlink_nl_reply_with(
        info, [&](skbuff* msg, u32 portid, u32 seq) { return devlink_sb_fill(msg, dl, sb, portid, seq, 0); });
}

// Does without devlink_sb_dump_buffers: devlink_sb_fill asks no driver and its only error is
// -EMSGSIZE, so there is no unsupported item to step over.
int devlink_nl_cmd_sb_get_dumpit(skbuff* skb, nl_callback* cb)
{
    return devlink_nl_dump_each(skb, cb, [&](devlink* dl, devlink_dump_cursor& cur) {
        mutex_guard g(&dl->lock);
        for (devlink_sb* sb : list_entries(&dl->sb_list, &devlink_sb::list)) {
            int err = devlink_sb_dump_item(cur, [&] {
                return devlink_sb_fill(skb, dl, sb, devlink_dump_portid(cb), devlink_dump_seq(cb), NLM_F_MULTI);
            });
            if (err)
                return err;
        }
        return 0;
    });
}

// The request is checked before the op, so a bad index gives -EINVAL even where the driver has no
// get_sb_pool.
int devlink_nl_cmd_sb_pool_get_doit(skbuff* skb, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    auto* sb = static_cast<devlink_sb*>(info->user_ptr[1]);
    u16 pool_index;
    int err = devlink_sb_pool_index_get(sb, info, &pool_index);
    if (err)
        return err;
    if (!dl->ops->get_sb_pool)
        return -EOPNOTSUPP;
    return devlink_nl_reply_with(info, [&](skbuff* msg, u32 portid, u32 seq) {
        return devlink_sb_pool_fill(msg, dl, sb, pool_index, portid, seq, 0);
    });
}

int devlink_nl_cmd_sb_pool_get_dumpit(skbuff* skb, nl_callback* cb)
{
    u32 portid = devlink_dump_portid(cb), seq = devlink_dump_seq(cb);
    return devlink_nl_dump_each(skb, cb, [&](devlink* dl, devlink_dump_cursor& cur) {
        // An instance whose driver lacks the op adds no items and is no error here, while the
        // single get answers -EOPNOTSUPP.
        if (!dl->ops->get_sb_pool)
            return 0;
        return devlink_sb_dump_buffers(dl, cur, devlink_sb_pool_count, [&](devlink_sb* sb) {
            for (u32 p = 0; p < devlink_sb_pool_count(sb); p++) {
                int err = devlink_sb_dump_item(
                    cur, [&] { return devlink_sb_pool_fill(skb, dl, sb, u16(p), portid, seq, NLM_F_MULTI); });
                if (err)
                    return err;
            }
            return 0;
        });
    });
}

// Pool index and threshold type are checked against known limits, but the size only for being
// present. The driver receives it as sent, with extack for a message of its own, and its return
// value is the command's result.
int devlink_nl_cmd_sb_pool_set_doit(skbuff* skb, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    auto* sb = static_cast<devlink_sb*>(info->user_ptr[1]);
    u16 pool_index;
    int th_type;
    int err = devlink_sb_pool_index_get(sb, info, &pool_index);
    if (!err)
        err = devlink_sb_th_type_get(info, &th_type);
    if (err)
        return err;
    if (!info->attrs[DL_ATTR_POOL_SIZE])
        return -EINVAL;
    if (!dl->ops->set_sb_pool)
        return -EOPNOTSUPP;
    return dl->ops->set_sb_pool(dl, sb->index, pool_index, nla_read_u32(info->attrs[DL_ATTR_POOL_SIZE]), th_type,
                                info->extack);
}

// user_ptr[0] is a port here, not an instance as in the pool commands; the instance is reached
// through port->dl.
int devlink_nl_cmd_sb_port_pool_get_doit(skbuff* skb, genl_request_info* info)
{
    auto* port = static_cast<devlink_port*>(info->user_ptr[0]);
    auto* sb = static_cast<devlink_sb*>(info->user_ptr[1]);
    devlink* dl = port->dl;
    u16 pool_index;
    int err = devlink_sb_pool_index_get(sb, info, &pool_index);
    if (err)
        return err;
    if (!dl->ops->get_sb_port_pool)
        return -EOPNOTSUPP;
    return devlink_nl_reply_with(info, [&](skbuff* msg, u32 portid, u32 seq) {
        return devlink_sb_port_pool_fill(msg, dl, port, sb, pool_index, portid, seq, 0);
    });
}

int devlink_nl_cmd_sb_port_pool_get_dumpit(skbuff* skb, nl_callback* cb)
{
    u32 portid = devlink_dump_portid(cb), seq = devlink_dump_seq(cb);
    return devlink_nl_dump_each(skb, cb, [&](devlink* dl, devlink_dump_cursor& cur) {
        if (!dl->ops->get_sb_port_pool)
            return 0;
        // Must match the loops below: 4 ports and 8 pools give 32 items. As the position moves
        // past all of them, one unsupported item also skips the ports that follow in this buffer.
        auto count = [&](devlink_sb* sb) { return devlink_port_count(dl) * devlink_sb_pool_count(sb); };
        return devlink_sb_dump_buffers(dl, cur, count, [&](devlink_sb* sb) {
            for (devlink_port* port : list_entries(&dl->port_list, &devlink_port::list))
                for (u32 p = 0; p < devlink_sb_pool_count(sb); p++) {
                    int err = devlink_sb_dump_item(cur, [&] {
                        return devlink_sb_port_pool_fill(skb, dl, port, sb, u16(p), portid, seq, NLM_F_MULTI);
                    });
                    if (err)
                        return err;
                }
            return 0;
        });
    });
}

// Takes a port in user_ptr[0] like the matching get. The threshold has to be present, but its
// value goes to the driver unchecked.
int devlink_nl_cmd_sb_port_pool_set_doit(skbuff* skb, genl_request_info* info)
{
    auto* port = static_cast<devlink_port*>(info->user_ptr[0]);
    auto* sb = static_cast<devlink_sb*>(info->user_ptr[1]);
    devlink* dl = port->dl;
    u16 pool_index;
    int err = devlink_sb_pool_index_get(sb, info, &pool_index);
    if (err)
        return err;
    if (!info->attrs[DL_ATTR_THRESHOLD])
        return -EINVAL;
    if (!dl->ops->set_sb_port_pool)
        return -EOPNOTSUPP;
    return dl->ops->set_sb_port_pool(port, sb->index, pool_index, nla_read_u32(info->attrs[DL_ATTR_THRESHOLD]),
                                     info->extack);
}

// The type is read first because it selects the limit for the traffic-class index.
int devlink_nl_cmd_sb_tc_pool_bind_get_doit(skbuff* skb, genl_request_info* info)
{
    auto* port = static_cast<devlink_port*>(info->user_ptr[0]);
    auto* sb = static_cast<devlink_sb*>(info->user_ptr[1]);
    devlink* dl = port->dl;
    int pool_type;
    u16 tc_index;
    int err = devlink_sb_pool_type_get(info, &pool_type);
    if (!err)
        err = devlink_sb_tc_index_get(sb, info, pool_type, &tc_index);
    if (err)
        return err;
    if (!dl->ops->get_sb_tc_binding)
        return -EOPNOTSUPP;
    return devlink_nl_reply_with(info, [&](skbuff* msg, u32 portid, u32 seq) {
        return devlink_sb_tc_bind_fill(msg, dl, port, sb, tc_index, pool_type, portid, seq, 0);
    });
}

int devlink_nl_cmd_sb_tc_pool_bind_get_dumpit(skbuff* skb, nl_callback* cb)
{
    u32 portid = devlink_dump_portid(cb), seq = devlink_dump_seq(cb);
    return devlink_nl_dump_each(skb, cb, [&](devlink* dl, devlink_dump_cursor& cur) {
        if (!dl->ops->get_sb_tc_binding)
            return 0;
        // Each port has one item per traffic class of either direction: 2 ports with 8 ingress and
        // 16 egress classes give 48.
        auto count = [&](devlink_sb* sb) {
            return devlink_port_count(dl) * (u32(sb->ingress_tc_count) + sb->egress_tc_count);
        };
        return devlink_sb_dump_buffers(dl, cur, count, [&](devlink_sb* sb) {
            for (devlink_port* port : list_entries(&dl->port_list, &devlink_port::list))
                for (int type = DL_POOL_INGRESS; type <= DL_POOL_EGRESS; type++) {
                    // The enclosing loop depends on the two pool types being consecutive values
                    // with ingress first. A direction without classes yields no items.
                    u16 n = type == DL_POOL_INGRESS ? sb->ingress_tc_count : sb->egress_tc_count;
                    for (u16 tc = 0; tc < n; tc++) {
                        int err = devlink_sb_dump_item(cur, [&] {
                            return devlink_sb_tc_bind_fill(skb, dl, port, sb, tc, type, portid, seq, NLM_F_MULTI);
                        });
                        if (err)
                            return err;
                    }
                }
            return 0;
        });
    });
}

// The local variables start unset and are used only after their check returned 0: pool_type is
// needed to bound tc_index, and the first error skips the checks after it.
int devlink_nl_cmd_sb_tc_pool_bind_set_doit(skbuff* skb, genl_request_info* info)
{
    auto* port = static_cast<devlink_port*>(info->user_ptr[0]);
    auto* sb = static_cast<devlink_sb*>(info->user_ptr[1]);
    devlink* dl = port->dl;
    int pool_type;
    u16 tc_index, pool_index;
    int err = devlink_sb_pool_type_get(info, &pool_type);
    if (!err)
        err = devlink_sb_tc_index_get(sb, info, pool_type, &tc_index);
    if (!err)
        err = devlink_sb_pool_index_get(sb, info, &pool_index);
    if (err)
        return err;
    if (!info->attrs[DL_ATTR_THRESHOLD])
        return -EINVAL;
    if (!dl->ops->set_sb_tc_binding)
        return -EOPNOTSUPP;
    return dl->ops->set_sb_tc_binding(port, sb->index, tc_index, pool_type, pool_index,
                                      nla_read_u32(info->attrs[DL_ATTR_THRESHOLD]), info->extack);
}

// Reports no occupancy itself; that is done by the port pool and binding gets, through the
// driver's occupancy getters.
int devlink_nl_cmd_sb_occ_snapshot_doit(skbuff* skb, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    auto* sb = static_cast<devlink_sb*>(info->user_ptr[1]);
    if (!dl->ops->take_occupancy_snapshot)
        return -EOPNOTSUPP;
    return dl->ops->take_occupancy_snapshot(dl, sb->index);
}

// Works on a whole buffer: the driver is given the buffer's index, but no port, pool or traffic
// class.
int devlink_nl_cmd_sb_occ_max_clear_doit(skbuff* skb, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    auto* sb = static_cast<devlink_sb*>(info->user_ptr[1]);
    if (!dl->ops->clear_occupancy_max)
        return -EOPNOTSUPP;
    return dl->ops->clear_occupancy_max(dl, sb->index);
}

}  // namespace varnu
