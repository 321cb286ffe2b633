// UBI's "ubi.mtd" boot parameter: one value per MTD device to attach at start-up, in
// command-line order, "name[,vid_hdr_offs[,max_beb_per1024[,ubi_num]]]". Its errors go
// straight to the log with their own prefix: no UBI device exists yet to print them.
#include "params.h"

#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/printk.h>
#include <varnu/string.h>

namespace varnu {

ubi_mtd_param ubi_mtd_params[UBI_MTD_PARAM_MAX];
int ubi_mtd_param_count;

namespace {

constexpr int UBI_MTD_PARAM_FIELDS = 4;

// A byte count with an optional K, M or G suffix. Anything after the suffix letter is not
// looked at. A count that reaches the sign bit comes back negative and the caller returns it.
int bytes_str_to_int(const char* str)
{
    char* endp;
    u64 result = simple_strtoull(str, &endp, 0);
    if (endp == str || result >= 2147483647ULL) {
        pr_err("UBI error: incorrect bytes count: \"%s\"\n", str);
        return -EINVAL;
    }
    u32 bytes = static_cast<u32>(result);
    switch (*endp) {
    case 'G':
        bytes *= 1024;
        [[fallthrough]];
    case 'M':
        bytes *= 1024;
        [[fallthrough]];
    case 'K':
        bytes *= 1024;
        break;
    case '\0':
        break;
    default:
        pr_err("UBI error: incorrect bytes count: \"%s\"\n", str);
        return -EINVAL;
    }
    return static_cast<int>(bytes);
}

}  // namespace

int ubi_param_set_mtd(const char* val, const kernel_param* kp)
{
    if (!val)
        return -EINVAL;
    if (ubi_mtd_param_count == UBI_MTD_PARAM_MAX) {
        pr_err("UBI error: too many parameters, max. is %d\n", UBI_MTD_PARAM_MAX);
        return -EINVAL;
    }
    size_t len = strnlen(val, UBI_MTD_PARAM_LEN_MAX);
    if (len == UBI_MTD_PARAM_LEN_MAX) {
        pr_err("UBI error: parameter \"%s\" is too long, max. is %d\n", val, UBI_MTD_PARAM_LEN_MAX);
        return -EINVAL;
    }
    if (len == 0) {
        pr_warn("UBI warning: empty 'mtd=' parameter - ignored\n");
        return 0;
    }

    char buf[UBI_MTD_PARAM_LEN_MAX];
    memcpy(buf, val, len + 1);
    if (buf[len - 1] == '\n')
        buf[len - 1] = '\0';

    char* tokens[UBI_MTD_PARAM_FIELDS] = {};
    char* pbuf = buf;
    for (char*& t : tokens)
        t = strsep(&pbuf, ",");
    if (pbuf) {
        pr_err("UBI error: too many arguments at \"%s\"\n", val);
        return -EINVAL;
    }

    ubi_mtd_param* p = &ubi_mtd_params[ubi_mtd_param_count];
    strlcpy(p->name, tokens[0], sizeof(p->name));
    p->vid_hdr_offs = 0;
    if (tokens[1]) {
        p->vid_hdr_offs = bytes_str_to_int(tokens[1]);
        if (p->vid_hdr_offs < 0)
            return p->vid_hdr_offs;
    }
    p->max_beb_per1024 = 0;
    if (tokens[2] && kstrtoint(tokens[2], 10, &p->max_beb_per1024)) {
        pr_err("UBI error: bad value for max_beb_per1024 parameter: %s\n", tokens[2]);
        return -EINVAL;
    }
    p->ubi_num = -1;
    if (tokens[3] && kstrtoint(tokens[3], 10, &p->ubi_num)) {
        pr_err("UBI error: bad value for ubi_num parameter: %s\n", tokens[3]);
        return -EINVAL;
    }
    ubi_mtd_param_count++;
    return 0;
}

namespace {
const kernel_param_ops ubi_mtd_param_ops = {.set = ubi_param_set_mtd};
}  // namespace

component_param_cb(ubi, mtd, &ubi_mtd_param_ops, nullptr, 0400);

}  // namespace varnu
