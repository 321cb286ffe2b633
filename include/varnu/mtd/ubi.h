// The UBI kernel interface: open-volume descriptors, LEB I/O on a volume, information records
// and the notifications that tell listeners about volumes appearing, changing and going away.
// The UBI file system, the UBI block devices and the volume nodes work through it.
#pragma once

#include <varnu/compiler.h>
#include <varnu/devnum.h>
#include <varnu/err.h>
#include <varnu/notifier.h>
#include <varnu/scatterlist.h>
#include <varnu/types.h>

// The volume types (UBI_DYNAMIC_VOLUME, UBI_STATIC_VOLUME), the name limit and the request
// records are the user ABI's.
#include <uapi/mtd/ubi-user.h>

namespace varnu {

using ::ubi_leb_change_req;
using ::ubi_mkvol_req;

struct ubi_volume;

// Open modes. A meta-only descriptor coexists with readers and one writer; an exclusive one
// with nobody.
constexpr int UBI_READONLY = 1;
constexpr int UBI_READWRITE = 2;
constexpr int UBI_EXCLUSIVE = 3;
constexpr int UBI_METAONLY = 4;

// One open of a volume; freed by ubi_close_volume.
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
    dev_t cdev;  // the device's own node, minor 0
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
    dev_t cdev;        // the volume's node: the device's major, minor vol_id + 1
};

// What a listener on the volume chain is handed.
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

// A cursor into a scatter list that successive LEB reads fill.
constexpr int UBI_MAX_SG_COUNT = 64;
struct ubi_sgl {
    int list_pos;  // entry being filled
    int page_pos;  // bytes of that entry already filled
    scatterlist sg[UBI_MAX_SG_COUNT];
};

inline void ubi_sgl_init(ubi_sgl* usgl)
{
    usgl->list_pos = 0;
    usgl->page_pos = 0;
}

[[nodiscard]] ubi_volume_desc* ubi_open_volume(int ubi_num, int vol_id, int mode);
[[nodiscard]] ubi_volume_desc* ubi_open_volume_nm(int ubi_num, const char* name, int mode);
[[nodiscard]] ubi_volume_desc* ubi_open_volume_path(const char* pathname, int mode);
void ubi_close_volume(ubi_volume_desc* desc);

[[nodiscard]] int ubi_get_device_info(int ubi_num, ubi_device_info* di);
void ubi_get_volume_info(ubi_volume_desc* desc, ubi_volume_info* vi);

[[nodiscard]] int ubi_leb_read(ubi_volume_desc* desc, int lnum, char* buf, int offset, int len, int check);
[[nodiscard]] int ubi_leb_read_sg(ubi_volume_desc* desc, int lnum, ubi_sgl* sgl, int offset, int len,
                                  int check);
[[nodiscard]] int ubi_leb_write(ubi_volume_desc* desc, int lnum, const void* buf, int offset, int len);
[[nodiscard]] int ubi_leb_change(ubi_volume_desc* desc, int lnum, const void* buf, int len);
[[nodiscard]] int ubi_leb_erase(ubi_volume_desc* desc, int lnum);
[[nodiscard]] int ubi_leb_unmap(ubi_volume_desc* desc, int lnum);
[[nodiscard]] int ubi_leb_map(ubi_volume_desc* desc, int lnum);
[[nodiscard]] int ubi_is_mapped(ubi_volume_desc* desc, int lnum);
[[nodiscard]] int ubi_sync(int ubi_num);
[[nodiscard]] int ubi_flush(int ubi_num, int vol_id, int lnum);

[[nodiscard]] int ubi_register_volume_notifier(notifier_block* nb, int ignore_existing);
int ubi_unregister_volume_notifier(notifier_block* nb);

}  // namespace varnu
