// Devlink device information and flash update: what a driver says about itself (its name,
// the serial number, fixed, stored and running versions) into one message, the flash-update
// command with the progress notices a driver sends while it works, and the two bridges
// through which the device-settings ioctl reaches both for a device with a devlink port.
//
// Locking: the commands run with devlink_mutex and the instance's lock held. The bridges are
// called with the RTNL lock, which comes after the instance's lock in the order: they drop
// it (holding a device reference) before they take the instance's lock.
#include "objects.h"

#include <varnu/errno.h>
#include <varnu/ethtool.h>
#include <varnu/netdevice.h>
#include <varnu/string.h>

namespace varnu {

namespace {

int put_version(devlink_info_req* req, int type, const char* name, const char* value)
{
    nla_header* nest = nla_nest_open_unmarked(req->skb, type);
    if (!nest)
        return -EMSGSIZE;
    if (nla_put_text(req->skb, DL_ATTR_INFO_VERSION_NAME, name) || nla_put_text(req->skb, DL_ATTR_INFO_VERSION_VALUE, value)) {
        nla_nest_drop(req->skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_close(req->skb, nest);
    return 0;
}

int info_fill(skbuff* skb, devlink* dl, u32 portid, u32 seq, int flags, nl_ext_ack* extack)
{
    void* hdr = devlink_nl_msg_start(skb, dl, portid, seq, flags, DL_CMD_INFO_GET);
    if (!hdr)
        return -EMSGSIZE;
    devlink_info_req req = {skb};
    return devlink_obj_msg_close(skb, hdr, dl->ops->get_info(dl, &req, extack));
}

void flash_notify(devlink* dl, u8 cmd, const char* status_msg, const char* component, u64 done, u64 total)
{
    devlink_nl_notify_with(dl, [&](skbuff* msg) {
        void* hdr = devlink_nl_msg_start(msg, dl, 0, 0, 0, cmd);
        if (!hdr)
            return -EMSGSIZE;
        int err = 0;
        if (cmd == DL_CMD_FLASH_STATUS &&
            ((status_msg && nla_put_text(msg, DL_ATTR_FLASH_STATUS_MSG, status_msg)) ||
             (component && nla_put_text(msg, DL_ATTR_FLASH_COMPONENT, component)) ||
             nla_put_64bit(msg, DL_ATTR_FLASH_DONE, 8, &done, DL_ATTR_PAD) ||
             nla_put_64bit(msg, DL_ATTR_FLASH_TOTAL, 8, &total, DL_ATTR_PAD)))
            err = -EMSGSIZE;
        return devlink_obj_msg_close(msg, hdr, err);
    });
}

// The instance behind a device's devlink port, or null.
devlink* devlink_of_netdev(net_device* dev)
{
    devlink_port* port = devlink_port_of_netdev(dev);
    return port ? port->dl : nullptr;
}

// Appends `len` bytes of `s` (not necessarily terminated) and a space, within `size`.
void append_version(char* buf, size_t size, const char* s, size_t len)
{
    size_t used = strnlen(buf, size);
    for (size_t i = 0; i <= len && used + 1 < size; i++)
        buf[used++] = i < len ? s[i] : ' ';
    if (used < size)
        buf[used] = 0;
}

// Copies the running versions of an information message into `buf`.
void collect_running_versions(const skbuff* msg, char* buf, size_t size)
{
    int rem = int(msg->len);
    for (auto* a = reinterpret_cast<const nla_header*>(msg->data); nla_fits(a, rem); a = nla_step(a, &rem)) {
        if (nla_type_of(a) != DL_ATTR_INFO_VERSION_RUNNING)
            continue;
        int inner = nla_payload_len(a);
        for (auto* v = static_cast<const nla_header*>(nla_payload(a)); nla_fits(v, inner); v = nla_step(v, &inner)) {
            if (nla_type_of(v) != DL_ATTR_INFO_VERSION_VALUE)
                continue;
            const char* s = static_cast<const char*>(nla_payload(v));
            append_version(buf, size, s, strnlen(s, size_t(nla_payload_len(v))));
        }
    }
}

}  // namespace

int devlink_info_driver_name_put(devlink_info_req* req, const char* name)
{
    return nla_put_text(req->skb, DL_ATTR_INFO_DRIVER_NAME, name);
}

int devlink_info_serial_number_put(devlink_info_req* req, const char* sn)
{
    return nla_put_text(req->skb, DL_ATTR_INFO_SERIAL, sn);
}

int devlink_info_version_fixed_put(devlink_info_req* req, const char* name, const char* value)
{
    return put_version(req, DL_ATTR_INFO_VERSION_FIXED, name, value);
}

int devlink_info_version_stored_put(devlink_info_req* req, const char* name, const char* value)
{
    return put_version(req, DL_ATTR_INFO_VERSION_STORED, name, value);
}

int devlink_info_version_running_put(devlink_info_req* req, const char* name, const char* value)
{
    return put_version(req, DL_ATTR_INFO_VERSION_RUNNING, name, value);
}

void devlink_flash_update_begin_notify(devlink* dl) { flash_notify(dl, DL_CMD_FLASH_UPDATE, nullptr, nullptr, 0, 0); }

void devlink_flash_update_end_notify(devlink* dl) { flash_notify(dl, DL_CMD_FLASH_END, nullptr, nullptr, 0, 0); }

void devlink_flash_update_status_notify(devlink* dl, const char* status_msg, const char* component,
                                        unsigned long done, unsigned long total)
{
    flash_notify(dl, DL_CMD_FLASH_STATUS, status_msg, component, done, total);
}

int devlink_nl_cmd_info_get_doit(skbuff*, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    if (!dl->ops->get_info)
        return -EOPNOTSUPP;
    return devlink_nl_reply_with(info, [&](skbuff* msg, u32 portid, u32 seq) {
        return info_fill(msg, dl, portid, seq, 0, info->extack);
    });
}

int devlink_nl_cmd_info_get_dumpit(skbuff* skb, nl_callback* cb)
{
    return devlink_nl_dump_each(skb, cb, [&](devlink* dl, devlink_dump_cursor& cur) {
        if (!dl->ops->get_info || !cur.take())
            return 0;
        mutex_guard g(&dl->lock);
        int err = info_fill(skb, dl, devlink_dump_portid(cb), devlink_dump_seq(cb), NLM_F_MULTI, nullptr);
        if (err && err != -EOPNOTSUPP) {
            cur.undo();
            return err;
        }
        return 0;
    });
}

int devlink_nl_cmd_flash_update(skbuff*, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    if (!dl->ops->update_flash)
        return -EOPNOTSUPP;
    const nla_header* file = info->attrs[DL_ATTR_FLASH_FILE_NAME];
    if (!file)
        return -EINVAL;
    const nla_header* component = info->attrs[DL_ATTR_FLASH_COMPONENT];
    return dl->ops->update_flash(dl, static_cast<const char*>(nla_payload(file)),
                                 component ? static_cast<const char*>(nla_payload(component)) : nullptr,
                                 info->extack);
}

void devlink_ethtool_fw_version(net_device* dev, char* buf, size_t len)
{
    dev_ref_get(dev);
    rtnl_unlock();
    devlink* dl = devlink_of_netdev(dev);
    if (dl && dl->ops->get_info) {
        mutex_guard g(&dl->lock);
        skbuff* msg = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
        if (msg) {
            devlink_info_req req = {msg};
            if (!dl->ops->get_info(dl, &req, nullptr))
                collect_running_versions(msg, buf, len);
            kfree_skb(msg);
        }
    }
    rtnl_lock();
    dev_ref_put(dev);
}

int devlink_ethtool_flash_update(net_device* dev, const char* file_name)
{
    dev_ref_get(dev);
    rtnl_unlock();
    int err = -EOPNOTSUPP;
    devlink* dl = devlink_of_netdev(dev);
    if (dl && dl->ops->update_flash) {
        mutex_guard g(&dl->lock);
        err = dl->ops->update_flash(dl, file_name, nullptr, nullptr);
    }
    rtnl_lock();
    dev_ref_put(dev);
    return err;
}

}  // namespace varnu
