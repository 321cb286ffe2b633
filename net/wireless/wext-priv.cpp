// Private wireless commands (0x8BE0 to 0x8BFF): the driver describes each command's set and
// get arguments, and the core moves them in the request's union when they are fixed and fit,
// else through its user buffer. Runs under RTNL, from the ioctl entry.
#include "wext_internal.h"

#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// Element sizes of the argument types (bits 14..12 of an argument word).
constexpr unsigned char priv_type_size[8] = {0, 1, 1, 0, 4, 8, 16, 0};

unsigned priv_element_size(u16 args) { return priv_type_size[(args & WEXT_PRIV_TYPE_MASK) >> 12]; }
unsigned priv_count(u16 args) { return args & WEXT_PRIV_SIZE_MASK; }

// The bytes that travel through the user buffer; 0 when the arguments ride in the union.
unsigned priv_buffer_size(unsigned cmd, const wext_private_arg* descr)
{
    if (!descr)
        return 0;
    if (wext_is_set(cmd)) {
        unsigned size = priv_element_size(descr->set_args) * priv_count(descr->set_args);
        // An unnamed command keeps the first word of the union for its sub-command index.
        unsigned reserve = descr->name[0] ? 0 : 4;
        if ((descr->set_args & WEXT_PRIV_SIZE_FIXED) && size + reserve <= sizeof(wext_value))
            return 0;
        return size;
    }
    unsigned size = priv_element_size(descr->get_args) * priv_count(descr->get_args);
    if ((descr->get_args & WEXT_PRIV_SIZE_FIXED) && size <= sizeof(wext_value))
        return 0;
    return size;
}

}  // namespace

int wext_get_private_descr(net_device* dev, wext_request_info* info, wext_value* wrqu, char* extra)
{
    (void)info;
    const wext_handler_table* t = dev->wireless_ops;
    if (!t || !t->num_private_args || !t->private_args)
        return -EOPNOTSUPP;
    if (wrqu->data.length < t->num_private_args) {
        wrqu->data.length = t->num_private_args;
        return -E2BIG;
    }
    wrqu->data.length = t->num_private_args;
    memcpy(extra, t->private_args, size_t(t->num_private_args) * sizeof(wext_private_arg));
    return 0;
}

int wext_call_private(net_device* dev, wext_request* req, unsigned cmd, wext_request_info* info,
                      wext_handler handler)
{
    const wext_handler_table* t = dev->wireless_ops;
    const wext_private_arg* descr = nullptr;
    for (unsigned i = 0; t->private_args && i < t->num_private_args; i++)
        if (t->private_args[i].cmd == cmd) {
            descr = &t->private_args[i];
            break;
        }
    unsigned size = priv_buffer_size(cmd, descr);
    int err;
    if (!size) {
        err = handler(dev, info, &req->u, reinterpret_cast<char*>(&req->u));
        return wext_commit_result(dev, info, err);
    }
    wext_point* p = &req->u.data;
    if (wext_is_set(cmd)) {
        if (!p->pointer && p->length)
            return -EFAULT;
        if (p->length > priv_count(descr->set_args))
            return -E2BIG;
    } else if (!p->pointer) {
        return -EFAULT;
    }
    char* extra = static_cast<char*>(kzalloc(size, GFP_KERNEL));
    if (!extra)
        return -ENOMEM;
    if (wext_is_set(cmd) && p->length && user_copy_in(extra, p->pointer, size)) {
        kfree(extra);
        return -EFAULT;
    }
    err = handler(dev, info, &req->u, extra);
    if (!err && !wext_is_set(cmd)) {
        unsigned len = size;
        if (!(descr->get_args & WEXT_PRIV_SIZE_FIXED)) {
            unsigned count = priv_count(descr->get_args);
            len = (p->length < count ? p->length : count) * priv_element_size(descr->get_args);
        }
        if (user_copy_out(p->pointer, extra, len))
            err = -EFAULT;
    }
    kfree(extra);
    return wext_commit_result(dev, info, err);
}

}  // namespace varnu
