// The boot parameters of UBI: "ubi.mtd" (the MTD devices attached at start-up) and "ubi.block"
// (the volumes offered as block devices once they are attached). Both are parsed before any
// UBI device exists and read once, by ubi_init and ubiblock_init.
#pragma once

#include <varnu/moduleparam.h>
#include <varnu/types.h>

namespace varnu {

constexpr int UBI_MTD_PARAM_LEN_MAX = 64;  // the name field, terminator included
constexpr int UBI_MTD_PARAM_MAX = 32;  // one per UBI device

// One "ubi.mtd" value: name, VID header offset, max_beb_per1024, device number.
struct ubi_mtd_param {
    char name[UBI_MTD_PARAM_LEN_MAX];  // MTD name, number or character-node path
    int ubi_num;                       // -1: automatic
    int vid_hdr_offs;                  // 0: the flash's default
    int max_beb_per1024;               // 0: the default
};

extern ubi_mtd_param ubi_mtd_params[UBI_MTD_PARAM_MAX];
extern int ubi_mtd_param_count;

[[nodiscard]] int ubi_param_set_mtd(const char* val, const kernel_param* kp);

constexpr int UBIBLOCK_PARAM_LEN = 63;  // longest accepted value is one shorter
constexpr int UBIBLOCK_MAX_DEVICES = 32;

// One "ubi.block" value: by path (ubi_num -1), by device and name (vol_id -1) or by numbers.
struct ubiblock_param {
    int ubi_num;
    int vol_id;
    char name[UBIBLOCK_PARAM_LEN + 1];
};

extern ubiblock_param ubiblock_params[UBIBLOCK_MAX_DEVICES];
extern int ubiblock_devs;

[[nodiscard]] int ubiblock_set_param(const char* val, const kernel_param* kp);

}  // namespace varnu
