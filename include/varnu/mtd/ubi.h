// The UBI kernel interface: what a file system or another kernel user sees of a UBI volume —
// open descriptors, device and volume information, and volume notifications.
#pragma once

#include <varnu/scatterlist.h>
#include <varnu/types.h>

namespace varnu {

struct ubi_volume;
struct notifier_block;
struct scatterlist;

// Open modes of a volume.
constexpr int UBI_READONLY = 1;
constexpr int UBI_READWRITE = 2;
constexpr int UBI_EXCLUSIVE = 3;
constexpr int UBI_METAONLY = 4;

// Volume types as the interface reports them.
constexpr int UBI_DYNAMIC_VOLUME = 3;
constexpr int UBI_STATIC_VOLUME = 4;

// One open volume; allocated per open and freed by ubi_close_volume.
struct ubi_volume_desc {
    ubi_volume* vol;
    int mode;
};

struct ubi_device_info {
    int ubi_num;
    int leb_size;
    int leb_start;
    int min_io_size;
    int max_write_size;
    int ro_mode;
    dev_t cdev;  // the UBI device's own node, minor 0
};

struct ubi_volume_info {
    int ubi_num;
    int vol_id;
    int size;  // reserved PEBs
    s64 used_bytes;
    int vol_type;
    int corrupted;
    int upd_marker;
    int alignment;
    int usable_leb_size;
    int name_len;
    const char* name;  // the volume's own name, valid while the volume is open
    dev_t cdev;        // major of the UBI device, minor vol_id + 1
};

// A scatter list a LEB read fills piece by piece: entry is the list entry being filled and
// pos the position in it; both advance as data is read.
constexpr int UBI_MAX_SG_COUNT = 64;
struct ubi_sg_list {
    int entry;
    int pos;
    scatterlist sg[UBI_MAX_SG_COUNT];
};

// What a volume listener gets.
struct ubi_notification {
    ubi_device_info di;
    ubi_volume_info vi;
};

enum {
    UBI_VOLUME_ADDED = 0,
    UBI_VOLUME_REMOVED = 1,
    UBI_VOLUME_RESIZED = 2,
    UBI_VOLUME_RENAMED = 3,
    UBI_VOLUME_UPDATED = 4,
};

}  // namespace varnu
