// What the loader's files share: the image record, its states, the request options, the
// fallback settings and the calls between the direct loader (main.cpp) and the sysfs
// fallback (fallback.cpp).
#pragma once

#include <varnu/completion.h>
#include <varnu/compiler.h>
#include <varnu/firmware.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct notifier_block;
struct page;
struct sysctl_table;

// Request options.
using fw_req_flags = u32;
constexpr fw_req_flags FW_REQ_UEVENT = 1;       // announce the fallback device, wait with the timeout
constexpr fw_req_flags FW_REQ_NOWAIT = 2;       // asynchronous request
constexpr fw_req_flags FW_REQ_USERHELPER = 4;   // the fallback is allowed even when not forced
constexpr fw_req_flags FW_REQ_NO_WARN = 8;      // no warnings for a failed load
constexpr fw_req_flags FW_REQ_NOCACHE = 16;     // private image, not in fw_image_list
constexpr fw_req_flags FW_REQ_NOFALLBACK = 32;  // never the sysfs fallback

enum fw_img_status : int {
    FW_IMG_UNKNOWN = 0,
    FW_IMG_LOADING = 1,
    FW_IMG_DONE = 2,
    FW_IMG_ABORTED = 3,
};

// One loaded or loading image, shared by every record that points at it.
struct fw_image {
    int ref;            // under fw_image_lock
    list_head list;     // in fw_image_list; empty for private images
    completion done;    // completed for all on entering done or aborted
    int status;         // fw_img_status, changed under fw_loader_mutex
    void* data;         // the reader's buffer, the caller's buffer or the pages' mapping
    size_t size;
    size_t allocated_size;  // the caller's buffer size; 0 when data is the image's own
    bool is_paged_buf;
    page** pages;
    int nr_pages;
    int page_array_size;
    bool need_uevent;
    list_head pending_list;  // in fw_pending_list while the fallback waits for user space
    const char* fw_name;
    NONCOPYABLE(fw_image);
};

struct firmware_fallback_config {
    unsigned force_sysfs_fallback;
    unsigned ignore_sysfs_fallback;
    int old_timeout;
    int loading_timeout;  // seconds; 0 waits without a limit
};
extern firmware_fallback_config fw_fallback_config;
extern sysctl_table firmware_config_table[];

extern mutex fw_loader_mutex;
// "firmware_class.path": a directory searched before the built-in ones (empty: none).
extern char fw_path_para[256];
extern list_head fw_pending_list;

// Under fw_loader_mutex.
inline bool fw_image_done(const fw_image* img) { return img->status == FW_IMG_DONE; }
inline bool fw_image_aborted(const fw_image* img) { return img->status == FW_IMG_ABORTED; }
// Both enter a final state once: the image leaves fw_pending_list and every waiter wakes.
void fw_image_mark_done(fw_image* img);
// Does nothing to an image that is done or aborted already.
void fw_image_abort(fw_image* img);

// The record takes the image's bytes: -ENOENT for an empty or aborted image.
[[nodiscard]] int fw_assign_image(firmware* fw);

// Paged images: frees the pages and the mapping; grows the array to `pages_needed` pages;
// maps the pages into `data`. Under fw_loader_mutex.
void fw_free_paged_buf(fw_image* img);
[[nodiscard]] int fw_grow_paged_buf(fw_image* img, int pages_needed);
[[nodiscard]] int fw_map_paged_buf(fw_image* img);

// The user-space fallback for a failed direct load; returns `ret` when it does not run.
[[nodiscard]] int fw_sysfs_fallback(firmware* fw, const char* name, device* dev, fw_req_flags opt_flags,
                                    int ret);

// The class "firmware" with its "timeout" file and the reboot notifier (fs initcall).
[[nodiscard]] int firmware_class_init();
// The reboot notifier's call: aborts every image waiting for user space.
int fw_abort_pending(notifier_block* nb, unsigned long event, void* unused);

}  // namespace varnu
