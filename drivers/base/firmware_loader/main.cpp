// Firmware requests: the shared images, the direct load from the firmware directories, the
// asynchronous requests and the release of records.
//
// An image is looked up and created under fw_image_lock (hence the atomic allocations), so
// two requests for one name never both create it; the later request sleeps on the image's
// completion until the first one's load ends. Status changes, the assignment of an image to
// a record and the fallback's attribute handlers are serialised by fw_loader_mutex.
#include "firmware_loader.h"

#include <varnu/binfmts.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/mm_types.h>
#include <varnu/module.h>
#include <varnu/moduleparam.h>
#include <varnu/namei.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/utsname.h>
#include <varnu/vmalloc.h>
#include <varnu/workqueue.h>

namespace varnu {

DEFINE_MUTEX(fw_loader_mutex);
char fw_path_para[256];
constinit list_head fw_pending_list = list_head_init(fw_pending_list);

namespace {

constinit list_head fw_image_list = list_head_init(fw_image_list);
DEFINE_SPINLOCK(fw_image_lock);

param_string fw_path_string = {sizeof(fw_path_para), fw_path_para};

constexpr size_t FW_PATH_MAX = 4096;
constexpr s64 FW_READ_MAX = 0x7fffffff;

fw_image* fw_image_lookup(const char* name)
{
    for (fw_image* img : list_entries(&fw_image_list, &fw_image::list))
        if (!strcmp(img->fw_name, name))
            return img;
    return nullptr;
}

fw_image* fw_image_alloc(const char* name, void* buf, size_t size)
{
    auto* img = static_cast<fw_image*>(kzalloc(sizeof(fw_image), GFP_ATOMIC));
    if (!img)
        return nullptr;
    img->fw_name = kstrdup_const(name, GFP_ATOMIC);
    if (!img->fw_name) {
        kfree(img);
        return nullptr;
    }
    img->ref = 1;
    list_init(&img->list);
    list_init(&img->pending_list);
    init_completion(&img->done);
    img->data = buf;
    img->allocated_size = size;
    img->status = FW_IMG_UNKNOWN;
    return img;
}

// 1 when an existing image was found (referenced), 0 when a new one was made, -ENOMEM.
int fw_image_get(const char* name, fw_image** out, void* buf, size_t size, fw_req_flags opt_flags)
{
    spin_lock_guard g(&fw_image_lock);
    if (!(opt_flags & FW_REQ_NOCACHE)) {
        if (fw_image* img = fw_image_lookup(name)) {
            img->ref++;
            *out = img;
            return 1;
        }
    }
    fw_image* img = fw_image_alloc(name, buf, size);
    if (!img)
        return -ENOMEM;
    if (!(opt_flags & FW_REQ_NOCACHE))
        list_push_front(&img->list, &fw_image_list);
    *out = img;
    return 0;
}

void fw_image_put(fw_image* img)
{
    {
        spin_lock_guard g(&fw_image_lock);
        if (--img->ref)
            return;
        list_unlink_init(&img->list);
    }
    if (img->is_paged_buf)
        fw_free_paged_buf(img);
    else if (!img->allocated_size)
        vfree(img->data);
    kfree_const(img->fw_name);
    kfree(img);
}

void fw_copy_from_image(firmware* fw, fw_image* img)
{
    fw->priv = img;
    fw->pages = img->pages;
    fw->size = img->size;
    fw->data = static_cast<const u8*>(img->data);
}

// The directories in the order they are tried; empty entries are skipped.
const char* fw_search_path(int i, char* scratch, size_t len)
{
    switch (i) {
    case 0:
        return fw_path_para;
    case 1:
        (void)snprintf(scratch, len, "/lib/firmware/updates/%s", utsname()->release);
        return scratch;
    case 2:
        return "/lib/firmware/updates";
    case 3:
        (void)snprintf(scratch, len, "/lib/firmware/%s", utsname()->release);
        return scratch;
    case 4:
        return "/lib/firmware";
    default:
        return nullptr;
    }
}

int fw_read_from_paths(fw_image* img)
{
    char* path = static_cast<char*>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
    if (!path)
        return -ENOMEM;
    bool prealloc = img->data != nullptr;
    kernel_read_file_id id = prealloc ? READING_FIRMWARE_PREALLOC_BUFFER : READING_FIRMWARE;
    s64 max = prealloc ? s64(img->allocated_size) : FW_READ_MAX;
    char dir_buf[80];
    int ret = -ENOENT;
    for (int i = 0;; i++) {
        const char* dir = fw_search_path(i, dir_buf, sizeof(dir_buf));
        if (!dir)
            break;
        if (!*dir)
            continue;
        int len = snprintf(path, FW_PATH_MAX, "%s/%s%s", dir, img->fw_name, "");
        if (len >= int(FW_PATH_MAX)) {
            ret = -ENAMETOOLONG;
            break;
        }
        void* buf = img->data;
        s64 size = 0;
        img->size = 0;
        ret = kernel_read_file_from_path(path, &buf, &size, max, id);
        if (ret) {
            if (ret != -ENOENT)
                pr_warn("loading %s failed with error %d\n", path, ret);
            continue;
        }
        img->size = size_t(size);
        if (!prealloc)
            img->data = buf;
        mutex_guard g(&fw_loader_mutex);
        fw_image_mark_done(img);
        break;
    }
    kmem_cache_free(names_cachep, path);
    return ret;
}

// A failed request's image fails every request batched onto it.
void fw_abort_batch(firmware* fw)
{
    auto* img = static_cast<fw_image*>(fw->priv);
    if (!img)
        return;
    mutex_guard g(&fw_loader_mutex);
    fw_image_abort(img);
}

void fw_release_record(firmware* fw)
{
    if (fw->priv)
        fw_image_put(static_cast<fw_image*>(fw->priv));
    else
        vfree(fw->data);
    kfree(fw);
}

int fw_request_common(const firmware** out, const char* name, device* dev, void* buf, size_t size,
                      fw_req_flags opt_flags)
{
    if (!out)
        return -EINVAL;
    if (!name || !*name) {
        *out = nullptr;
        return -EINVAL;
    }
    auto* fw = static_cast<firmware*>(kzalloc(sizeof(firmware), GFP_KERNEL));
    if (!fw) {
        pr_err("%s: kmalloc(struct firmware) failed\n", "_request_firmware_prepare");
        *out = nullptr;
        return -ENOMEM;
    }
    fw_image* img = nullptr;
    int ret = fw_image_get(name, &img, buf, size, opt_flags);
    if (ret < 0)
        goto out;
    fw->priv = img;
    if (ret > 0) {
        // Another request is loading this name: its result is ours.
        long left = wait_for_completion_killable_timeout(&img->done, MAX_SCHEDULE_TIMEOUT);
        if (!left) {
            ret = -ETIMEDOUT;
        } else if (left < 0) {
            ret = int(left);
        } else {
            mutex_guard g(&fw_loader_mutex);
            if (fw_image_aborted(img)) {
                ret = -ENOENT;
            } else {
                fw_copy_from_image(fw, img);
                ret = 0;
            }
        }
        if (!ret) {
            *out = fw;
            return 0;
        }
        goto out;
    }

    ret = fw_read_from_paths(img);
    if (!ret) {
        ret = fw_assign_image(fw);
    } else {
        if (!(opt_flags & FW_REQ_NO_WARN))
            pr_warn("Direct firmware load for %s failed with error %d\n", name, ret);
        ret = fw_sysfs_fallback(fw, name, dev, opt_flags, ret);
    }
out:
    if (ret < 0) {
        fw_abort_batch(fw);
        fw_release_record(fw);
        *out = nullptr;
        return ret;
    }
    *out = fw;
    return ret;
}

struct fw_async_request {
    work_item work;
    module* owner;
    const char* name;
    device* dev;
    void* context;
    void (*cont)(const firmware* fw, void* context);
    fw_req_flags opt_flags;
};

void fw_async_work(work_item* work)
{
    fw_async_request* req = container_of(work, &fw_async_request::work);
    const firmware* fw = nullptr;
    (void)fw_request_common(&fw, req->name, req->dev, nullptr, 0, req->opt_flags);
    req->cont(fw, req->context);
    put_device(req->dev);
    module_put(req->owner);
    kfree_const(req->name);
    kfree(req);
}

}  // namespace

void fw_image_mark_done(fw_image* img)
{
    img->status = FW_IMG_DONE;
    list_unlink_init(&img->pending_list);
    complete_all(&img->done);
}

void fw_image_abort(fw_image* img)
{
    if (fw_image_done(img) || fw_image_aborted(img))
        return;
    img->status = FW_IMG_ABORTED;
    list_unlink_init(&img->pending_list);
    complete_all(&img->done);
}

int fw_assign_image(firmware* fw)
{
    auto* img = static_cast<fw_image*>(fw->priv);
    mutex_guard g(&fw_loader_mutex);
    if (!img->size || fw_image_aborted(img))
        return -ENOENT;
    fw_copy_from_image(fw, img);
    return 0;
}

void fw_free_paged_buf(fw_image* img)
{
    if (!img->pages)
        return;
    vunmap(img->data);
    for (int i = 0; i < img->nr_pages; i++)
        __free_page(img->pages[i]);
    kfree(img->pages);
    img->pages = nullptr;
    img->data = nullptr;
    img->nr_pages = 0;
    img->page_array_size = 0;
}

int fw_grow_paged_buf(fw_image* img, int pages_needed)
{
    if (pages_needed > img->page_array_size) {
        int capacity = img->page_array_size * 2;
        if (capacity < pages_needed)
            capacity = pages_needed;
        auto* array = static_cast<page**>(kmalloc(sizeof(page*) * size_t(capacity), GFP_KERNEL));
        if (!array)
            return -ENOMEM;
        if (img->nr_pages)
            memcpy(array, img->pages, sizeof(page*) * size_t(img->nr_pages));
        kfree(img->pages);
        img->pages = array;
        img->page_array_size = capacity;
    }
    while (img->nr_pages < pages_needed) {
        page* p = alloc_page(GFP_KERNEL | __GFP_HIGHMEM);
        if (!p)
            return -ENOMEM;
        img->pages[img->nr_pages++] = p;
    }
    return 0;
}

int fw_map_paged_buf(fw_image* img)
{
    if (!img->pages || !img->nr_pages)
        return -ENOMEM;
    vunmap(img->data);
    img->data = vmap(img->pages, unsigned(img->nr_pages), VMAREA_MAP, PAGE_KERNEL);
    return img->data ? 0 : -ENOMEM;
}

component_param_cb(firmware_class, path, &param_ops_string, &fw_path_string, 0644);

int request_firmware(const firmware** fw, const char* name, device* dev)
{
    return fw_request_common(fw, name, dev, nullptr, 0, FW_REQ_UEVENT);
}
EXPORT_SYMBOL(request_firmware);

int firmware_request_nowarn(const firmware** fw, const char* name, device* dev)
{
    return fw_request_common(fw, name, dev, nullptr, 0, FW_REQ_UEVENT | FW_REQ_NO_WARN);
}
EXPORT_SYMBOL(firmware_request_nowarn);

int request_firmware_direct(const firmware** fw, const char* name, device* dev)
{
    return fw_request_common(fw, name, dev, nullptr, 0, FW_REQ_UEVENT | FW_REQ_NO_WARN | FW_REQ_NOFALLBACK);
}
EXPORT_SYMBOL(request_firmware_direct);

int request_firmware_into_buf(const firmware** fw, const char* name, device* dev, void* buf, size_t size)
{
    return fw_request_common(fw, name, dev, buf, size, FW_REQ_UEVENT | FW_REQ_NOCACHE);
}
EXPORT_SYMBOL(request_firmware_into_buf);

int request_firmware_nowait(module* owner, bool uevent, const char* name, device* dev, gfp_t gfp,
                            void* context, void (*cont)(const firmware* fw, void* context))
{
    auto* req = static_cast<fw_async_request*>(kzalloc(sizeof(fw_async_request), gfp));
    if (!req)
        return -ENOMEM;
    req->name = kstrdup_const(name, gfp);
    if (!req->name) {
        kfree(req);
        return -ENOMEM;
    }
    req->owner = owner;
    req->dev = dev;
    req->context = context;
    req->cont = cont;
    req->opt_flags = FW_REQ_NOWAIT | (uevent ? FW_REQ_UEVENT : FW_REQ_USERHELPER);
    if (!try_module_get(owner)) {
        kfree_const(req->name);
        kfree(req);
        return -EFAULT;
    }
    (void)get_device(dev);
    INIT_WORK(&req->work, fw_async_work);
    (void)schedule_work(&req->work);
    return 0;
}
EXPORT_SYMBOL(request_firmware_nowait);

void release_firmware(const firmware* fw)
{
    if (fw)
        fw_release_record(const_cast<firmware*>(fw));
}
EXPORT_SYMBOL(release_firmware);

int firmware_request_cache(device*, const char*)
{
    mutex_guard g(&fw_loader_mutex);
    return 0;
}
EXPORT_SYMBOL(firmware_request_cache);

}  // namespace varnu
