// Devlink ports: registration with the one-hour warning for a port left without a type, the
// type setters, the attributes that describe a port (flavour, numbers, switch id), the names
// and switch ids the device core asks for, the port message and its commands (get, set,
// split, unsplit).
//
// A port message is filled under the instance `lock`, then RTNL, then the port's type lock.
#include "devl_internal.h"

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/lock_guard.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// CPU and DSA ports carry no traffic device of their own.
bool devlink_port_type_should_warn(const devlink_port* port)
{
    // Schedule and cancel both ask this and must get the same answer. They do, as the attribute
    // setters refuse a registered port and its flavour stays fixed.
    return port->flavour != DL_PORT_FLAVOUR_CPU && port->flavour != DL_PORT_FLAVOUR_DSA;
}

void devlink_port_type_warn(work_item* work)
{
    WARN(true, "Type was not set for devlink port.");
}

void devlink_port_type_warn_schedule(devlink_port* port)
{
    if (devlink_port_type_should_warn(port))
        schedule_delayed_work(&port->type_warn_dw, DEVLINK_PORT_TYPE_WARN_TICKS);
}

// Waits for a handler that is already running, so it may sleep and must not be called with the
// type lock held.
void devlink_port_type_warn_cancel(devlink_port* port)
{
    if (devlink_port_type_should_warn(port))
        cancel_delayed_work_sync(&port->type_warn_dw);
}

// Writes one complete port message or cancels it and returns -EMSGSIZE. It takes RTNL itself, so
// callers must not hold it. The ok flag replaces early returns, so both locks are released on the
// same path whichever attribute fails to fit.
int devlink_port_fill(skbuff* msg, devlink* dl, devlink_port* port, u8 cmd, u32 portid, u32 seq, int flags)
{
    void* hdr = devlink_nl_msg_start(msg, dl, portid, seq, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    bool ok = !nla_put_word(msg, DL_ATTR_PORT_INDEX, port->index);
    if (ok) {
        // RTNL keeps the network device's name and index steady while they are copied. It can
        // sleep, so it has to come before the spinlock.
        rtnl_lock();
        // Keeps type and type_dev a matching pair: the casts below rely on the type telling what
        // the pointer refers to.
        spin_lock_bh(&port->type_lock);
        ok = !nla_put_half(msg, DL_ATTR_PORT_TYPE, u16(port->type));
        if (ok && port->desired_type != DL_PORT_TYPE_NOTSET)
            ok = !nla_put_half(msg, DL_ATTR_PORT_DESIRED_TYPE, u16(port->desired_type));
        if (ok && port->type == DL_PORT_TYPE_ETH && port->type_dev) {
            auto* netdev = static_cast<net_device*>(port->type_dev);
            ok = !nla_put_word(msg, DL_ATTR_PORT_NETDEV_IFINDEX, u32(netdev->ifindex)) &&
                 !nla_put_text(msg, DL_ATTR_PORT_NETDEV_NAME, netdev->name);
        }
        if (ok && port->type == DL_PORT_TYPE_IB && port->type_dev) {
            auto* ibdev = static_cast<devlink_ib_device*>(port->type_dev);
            ok = !nla_put_text(msg, DL_ATTR_PORT_IBDEV_NAME, ibdev->name);
        }
        spin_unlock_bh(&port->type_lock);
        rtnl_unlock();
    }
    // A port whose driver set no attributes is reported without a flavour or numbers.
    if (ok && (port->attr_flags & DEVLINK_PORT_ATTRS_SET)) {
        ok = !nla_put_half(msg, DL_ATTR_PORT_FLAVOUR, u16(port->flavour));
        switch (port->flavour) {
        case DL_PORT_FLAVOUR_PCI_PF:
            ok = ok && !nla_put_half(msg, DL_ATTR_PORT_PF_NUMBER, port->pci_pf.pf);
            break;
        case DL_PORT_FLAVOUR_PCI_VF:
            ok = ok && !nla_put_half(msg, DL_ATTR_PORT_PF_NUMBER, port->pci_vf.pf) &&
                 !nla_put_half(msg, DL_ATTR_PORT_VF_NUMBER, port->pci_vf.vf);
            break;
        case DL_PORT_FLAVOUR_PHYSICAL:
        case DL_PORT_FLAVOUR_CPU:
        case DL_PORT_FLAVOUR_DSA:
            ok = ok && !nla_put_word(msg, DL_ATTR_PORT_NUMBER, port->phys.number);
            // The port number doubles as the split group, so the parts of one split port share it.
            // Number 5 with subport 2 gives port number 5, group 5 and subport 2.
            if (ok && (port->attr_flags & DEVLINK_PORT_ATTRS_SPLIT))
                ok = !nla_put_word(msg, DL_ATTR_PORT_SPLIT_GROUP, port->phys.number) &&
                     !nla_put_word(msg, DL_ATTR_PORT_SPLIT_SUBPORT, port->phys.split_subport_number);
            break;
        default:
            break;
        }
    }
    if (!ok) {
        genlmsg_cancel(msg, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(msg, hdr);
    return 0;
}

// Common to the eth, ib and clear calls. The port must be registered, since registration is what
// initialises the type lock and the delayed work used here.
void devlink_port_type_set(devlink_port* port, int type, void* type_dev)
{
    if (WARN_ON(!port->registered))
        return;
    // Comes before the lock because it may sleep.
    devlink_port_type_warn_cancel(port);
    spin_lock_bh(&port->type_lock);
    port->type = type;
    port->type_dev = type_dev;
    spin_unlock_bh(&port->type_lock);
    // Sent after the unlock: devlink_port_fill takes RTNL and this same type lock, so notifying
    // inside would deadlock.
    devlink_port_notify(port, DL_CMD_PORT_NEW);
}

// The step every attribute setter starts with: false when the port is already registered.
bool devlink_port_attrs_common(devlink_port* port, int flavour, const u8* switch_id, u8 switch_id_len)
{
    if (WARN_ON(port->registered))
        return false;
    port->attr_flags |= DEVLINK_PORT_ATTRS_SET;
    port->flavour = flavour;
    if (switch_id) {
        port->attr_flags |= DEVLINK_PORT_ATTRS_SWITCH;
        // Too long an id warns and is cut, which keeps the copy within the fixed array and id_len
        // within its bounds.
        if (WARN_ON(switch_id_len > DL_SWITCH_ID_LEN))
            switch_id_len = DL_SWITCH_ID_LEN;
        memcpy(port->switch_id.id, switch_id, switch_id_len);
        port->switch_id.id_len = switch_id_len;
    } else {
        // The setters may be called again before registration, so a switch id from an earlier call
        // must not linger.
        port->attr_flags &= u8(~DEVLINK_PORT_ATTRS_SWITCH);
    }
    return true;
}

}  // namespace

// Walks the list without locking; the caller holds the instance's lock, as devlink_port_register
// does. Null means the index is free.
devlink_port* devlink_port_find(devlink* dl, u32 index)
{
    for (devlink_port* p : list_entries(&dl->port_list, &devlink_port::list))
        if (p->index == index)
            return p;
    return nullptr;
}

void devlink_port_notify(devlink_port* port, u8 cmd)
{
    // An unexpected command only warns; the message is still sent with it.
    WARN_ON(cmd != DL_CMD_PORT_NEW && cmd != DL_CMD_PORT_DEL);
    if (!port->registered)
        return;
    devlink* dl = port->dl;
    devlink_nl_notify_with(dl, [&](skbuff* msg) { return devlink_port_fill(msg, dl, port, cmd, 0, 0, 0); });
}

// The attributes have to be set before this call: the setters refuse a registered port, and the
// flavour decides whether the warning timer is started.
int devlink_port_register(devlink* dl, devlink_port* port, u32 index)
{
    {
        mutex_guard g(&dl->lock);
        // Checked under the same lock as the insertion, so two callers cannot both take one index.
        // On -EEXIST the port has not been touched.
        if (devlink_port_find(dl, index))
            return -EEXIST;
        port->dl = dl;
        port->index = index;
        port->registered = true;
        spin_lock_init(&port->type_lock);
        list_push_back(&port->list, &dl->port_list);
        list_init(&port->param_list);
    }
    // The work must be initialised before it is scheduled, and before any type setter tries to
    // cancel it.
    INIT_DELAYED_WORK(&port->type_warn_dw, devlink_port_type_warn);
    devlink_port_type_warn_schedule(port);
    devlink_port_notify(port, DL_CMD_PORT_NEW);
    return 0;
}

void devlink_port_unregister(devlink_port* port)
{
    devlink* dl = port->dl;
    devlink_port_type_warn_cancel(port);
    // Sent while the port is still linked and its data intact, with the warning work already
    // stopped. The port's memory is not freed here and stays with the caller.
    devlink_port_notify(port, DL_CMD_PORT_DEL);
    mutex_guard g(&dl->lock);
    list_unlink(&port->list);
}

void devlink_port_type_eth_set(devlink_port* port, net_device* dev)
{
    const netdev_driver_ops* ops = dev->ops;
    // A device that names its port or its switch itself would contradict the port's.
    if (ops->get_phys_port_name) {
        char name[IFNAMSIZ_DEV];
        // Anything other than -EOPNOTSUPP means the device supplies a name of its own. That warns,
        // but the type is set all the same.
        WARN_ON(ops->get_phys_port_name(dev, name, sizeof(name)) != -EOPNOTSUPP);
    }
    if (ops->get_port_parent_id) {
        netdev_phys_item_id id = {};
        WARN_ON(ops->get_port_parent_id(dev, &id) != -EOPNOTSUPP);
    }
    devlink_port_type_set(port, DL_PORT_TYPE_ETH, dev);
}

void devlink_port_type_ib_set(devlink_port* port, devlink_ib_device* ibdev)
{
    devlink_port_type_set(port, DL_PORT_TYPE_IB, ibdev);
}

void devlink_port_type_clear(devlink_port* port)
{
    devlink_port_type_set(port, DL_PORT_TYPE_NOTSET, nullptr);
    // Has to follow the type change, which cancels the pending warning. Rearming gives the driver
    // a fresh full period to set a type again.
    devlink_port_type_warn_schedule(port);
}

// Serves the flavours that are described by a port number: physical, CPU and DSA.
void devlink_port_attrs_set(devlink_port* port, int flavour, u32 number, bool split, u32 split_subport_number,
                            const u8* switch_id, u8 switch_id_len)
{
    if (!devlink_port_attrs_common(port, flavour, switch_id, switch_id_len))
        return;
    if (split)
        port->attr_flags |= DEVLINK_PORT_ATTRS_SPLIT;
    else
        port->attr_flags &= u8(~DEVLINK_PORT_ATTRS_SPLIT);
    port->phys.number = number;
    // Stored even if split is false, but the message and the port name use it only when the split
    // flag is set.
    port->phys.split_subport_number = split_subport_number;
}

void devlink_port_attrs_pci_pf_set(devlink_port* port, const u8* switch_id, u8 switch_id_len, u16 pf)
{
    if (!devlink_port_attrs_common(port, DL_PORT_FLAVOUR_PCI_PF, switch_id, switch_id_len))
        return;
    port->pci_pf.pf = pf;
}

void devlink_port_attrs_pci_vf_set(devlink_port* port, const u8* switch_id, u8 switch_id_len, u16 pf, u16 vf)
{
    if (!devlink_port_attrs_common(port, DL_PORT_FLAVOUR_PCI_VF, switch_id, switch_id_len))
        return;
    port->pci_vf.pf = pf;
    port->pci_vf.vf = vf;
}

// Null tells the callers that the device has no link to a devlink port, and they turn it into
// -EOPNOTSUPP.
devlink_port* devlink_port_of_netdev(net_device* dev)
{
    if (!dev->ops || !dev->ops->get_devlink_port)
        return nullptr;
    return static_cast<devlink_port*>(dev->ops->get_devlink_port(dev));
}

int devlink_port_switch_id_copy(net_device* dev, netdev_phys_item_id* out)
{
    devlink_port* port = devlink_port_of_netdev(dev);
    if (!port || !(port->attr_flags & DEVLINK_PORT_ATTRS_SWITCH))
        return -EOPNOTSUPP;
    memcpy(out, &port->switch_id, sizeof(*out));
    return 0;
}

// Builds the name from the flavour: physical port 3 gives "p3", its split subport 1 "p3s1", and PF
// 0 with VF 2 "pf0vf2". RTNL must be held.
int devlink_port_phys_name_get(net_device* dev, char* buf, size_t len)
{
    ASSERT_RTNL();
    devlink_port* port = devlink_port_of_netdev(dev);
    if (!port || !(port->attr_flags & DEVLINK_PORT_ATTRS_SET))
        return -EOPNOTSUPP;
    int n = 0;
    switch (port->flavour) {
    case DL_PORT_FLAVOUR_PHYSICAL:
        if (port->attr_flags & DEVLINK_PORT_ATTRS_SPLIT)
            n = snprintf(buf, len, "p%us%u", port->phys.number, port->phys.split_subport_number);
        else
            n = snprintf(buf, len, "p%u", port->phys.number);
        break;
    case DL_PORT_FLAVOUR_CPU:
    case DL_PORT_FLAVOUR_DSA:
        // CPU and DSA ports are not supposed to have a network device of their own.
        WARN_ON(1);
        return -EINVAL;
    case DL_PORT_FLAVOUR_PCI_PF:
        n = snprintf(buf, len, "pf%u", unsigned(port->pci_pf.pf));
        break;
    case DL_PORT_FLAVOUR_PCI_VF:
        n = snprintf(buf, len, "pf%uvf%u", unsigned(port->pci_vf.pf), unsigned(port->pci_vf.vf));
        break;
    default:
        return 0;
    }
    // snprintf returns the length the full text needs, so a cut name is caught here. "p3s1" with
    // len 4 gives n 4 and is refused, as the NUL needs a fifth byte.
    if (n < 0 || size_t(n) >= len)
        return -EINVAL;
    return 0;
}

// ---- commands ----

int devlink_nl_cmd_port_get_doit(skbuff* skb, genl_request_info* info)
{
    // user_ptr[0] is read as a port here and in the set command, but as the instance in split and
    // unsplit; whatever fills it must match each command.
    auto* port = static_cast<devlink_port*>(info->user_ptr[0]);
    return devlink_nl_reply_with(info, [&](skbuff* msg, u32 portid, u32 seq) {
        return devlink_port_fill(msg, port->dl, port, DL_CMD_PORT_NEW, portid, seq, 0);
    });
}

int devlink_nl_cmd_port_get_dumpit(skbuff* skb, nl_callback* cb)
{
    return devlink_nl_dump_each(skb, cb, [&](devlink* dl, devlink_dump_cursor& cur) {
        // Keeps the port list fixed during the walk and follows the order of instance lock, RTNL,
        // type lock.
        mutex_guard g(&dl->lock);
        for (devlink_port* port : list_entries(&dl->port_list, &devlink_port::list)) {
            if (!cur.take())
                continue;
            int err = devlink_port_fill(skb, dl, port, DL_CMD_INSTANCE_NEW, devlink_dump_portid(cb),
                                        devlink_dump_seq(cb), NLM_F_MULTI);
            if (err) {
                // The fill has cancelled its partial message, so the port is given back to the
                // cursor for the next pass.
                cur.undo();
                return err;
            }
        }
        return 0;
    });
}

int devlink_nl_cmd_port_set_doit(skbuff* skb, genl_request_info* info)
{
    auto* port = static_cast<devlink_port*>(info->user_ptr[0]);
    // A request without a type asks for no change and succeeds.
    if (!info->attrs[DL_ATTR_PORT_TYPE])
        return 0;
    devlink* dl = port->dl;
    if (!dl->ops->set_port_type)
        return -EOPNOTSUPP;
    int type = nla_read_u16(info->attrs[DL_ATTR_PORT_TYPE]);
    if (type == DL_PORT_TYPE_NOTSET)
        return -EINVAL;
    // Success without calling the driver; desired_type keeps its earlier value and no notification
    // goes out.
    if (type == port->type)
        return 0;
    int err = dl->ops->set_port_type(port, type);
    if (err)
        return err;
    // Recorded only once the driver has accepted. This is the requested type; port->type itself
    // changes when the driver calls one of the type setters.
    port->desired_type = type;
    devlink_port_notify(port, DL_CMD_PORT_NEW);
    return 0;
}

int devlink_nl_cmd_port_split_doit(skbuff* skb, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    if (!info->attrs[DL_ATTR_PORT_INDEX] || !info->attrs[DL_ATTR_PORT_SPLIT_COUNT])
        return -EINVAL;
    if (!dl->ops->split_port)
        return -EOPNOTSUPP;
    // The index is passed on without a lookup, so judging it and the count is up to the driver,
    // which can explain a refusal through extack.
    return dl->ops->split_port(dl, nla_read_u32(info->attrs[DL_ATTR_PORT_INDEX]),
                               nla_read_u32(info->attrs[DL_ATTR_PORT_SPLIT_COUNT]), info->extack);
}

int devlink_nl_cmd_port_unsplit_doit(skbuff* skb, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    if (!info->attrs[DL_ATTR_PORT_INDEX])
        return -EINVAL;
    if (!dl->ops->unsplit_port)
        return -EOPNOTSUPP;
    // As with split, the driver receives the bare index and its result is returned unchanged.
    return dl->ops->unsplit_port(dl, nla_read_u32(info->attrs[DL_ATTR_PORT_INDEX]), info->extack);
}

}  // namespace varnu
