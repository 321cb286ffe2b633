// Read-only block devices on UBI volumes, "ubiblock%d_%d": made at boot from "ubi.block", by
// the volume node's ioctl, and for a volume named "rootfs" that holds no UBIFS.
#include "params.h"

#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/printk.h>
#include <varnu/string.h>

namespace varnu {

ubiblock_param ubiblock_params[UBIBLOCK_MAX_DEVICES];
int ubiblock_devs;

// "ubi.block": "dev,vol", "dev,name" or the path of a volume node; fields after the second
// are ignored.
int ubiblock_set_param(const char* val, const kernel_param* kp)
{
    if (!val)
        return -EINVAL;
    size_t len = strnlen(val, UBIBLOCK_PARAM_LEN);
    if (len == 0) {
        pr_warn("UBI: block: empty 'block=' parameter - ignored\n");
        return 0;
    }
    if (len == UBIBLOCK_PARAM_LEN) {
        pr_err("UBI: block: parameter \"%s\" is too long, max. is %d\n", val, UBIBLOCK_PARAM_LEN);
        return -EINVAL;
    }
    // The table has room for 32 values; a further one is refused, not written past it.
    if (ubiblock_devs == UBIBLOCK_MAX_DEVICES) {
        pr_err("UBI error: block: too many parameters, max. is %d\n", UBIBLOCK_MAX_DEVICES);
        return -EINVAL;
    }

    char buf[UBIBLOCK_PARAM_LEN + 1];
    memcpy(buf, val, len + 1);
    if (buf[len - 1] == '\n')
        buf[len - 1] = '\0';

    char* pbuf = buf;
    char* tokens[2];
    for (char*& t : tokens)
        t = strsep(&pbuf, ",");

    ubiblock_param* p = &ubiblock_params[ubiblock_devs];
    if (!tokens[1]) {
        p->ubi_num = -1;
        p->vol_id = -1;
        strlcpy(p->name, tokens[0], sizeof(p->name));
    } else {
        if (kstrtoint(tokens[0], 10, &p->ubi_num))
            return -EINVAL;
        if (kstrtoint(tokens[1], 10, &p->vol_id)) {
            p->vol_id = -1;
            strlcpy(p->name, tokens[1], sizeof(p->name));
        } else {
            p->name[0] = '\0';
        }
    }
    ubiblock_devs++;
    return 0;
}

namespace {
const kernel_param_ops ubiblock_param_ops = {.set = ubiblock_set_param};
}  // namespace

component_param_cb(ubi, block, &ubiblock_param_ops, nullptr, 0);

}  // namespace varnu
