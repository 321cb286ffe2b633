// The user-space fallback: when no firmware directory has the file, a device of class
// "firmware" named after it appears, announced by an "add" uevent carrying "FIRMWARE=",
// "TIMEOUT=" and "ASYNC="; a helper writes 1 to its "loading" file, the image to "data" and
// 0 to "loading" (or -1 to give up). The request waits for that up to the class's "timeout".
//
// Without a caller's buffer the image is written into pages that are mapped into one range
// when loading ends. Every handler runs under fw_loader_mutex; the request clears the
// device's image under it before removing the device, so a late write finds none.
#include "firmware_loader.h"

#include <uapi/varnu/capability.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/kobject.h>
#include <varnu/kstrtox.h>
#include <varnu/mm_types.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/reboot.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/sysfs.h>
#include <varnu/timer.h>
#include <varnu/umh.h>

namespace varnu {

firmware_fallback_config fw_fallback_config = {
    .force_sysfs_fallback = 1,
    .ignore_sysfs_fallback = 0,
    .old_timeout = 60,
    .loading_timeout = 60,
};
EXPORT_SYMBOL(fw_fallback_config);

namespace {

unsigned fw_sysctl_zero = 0;
unsigned fw_sysctl_one = 1;

struct fw_sysfs_request {
    bool nowait;
    device dev;
    fw_image* fw_img;  // under fw_loader_mutex; cleared when the request leaves
    firmware* fw;
};

fw_sysfs_request* to_fw_sysfs(device* dev) { return container_of(dev, &fw_sysfs_request::dev); }

long fw_loading_timeout()
{
    int t = READ_ONCE(fw_fallback_config.loading_timeout);
    return t > 0 ? long(t) * long(HZ) : long(MAX_JIFFY_OFFSET);
}

// ---- the class ----

ssize_t timeout_show(device_class*, class_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", READ_ONCE(fw_fallback_config.loading_timeout));
}

ssize_t timeout_store(device_class*, class_attribute*, const char* buf, size_t count)
{
    int t = int(simple_strtol(buf, nullptr, 10));
    WRITE_ONCE(fw_fallback_config.loading_timeout, t < 0 ? 0 : t);
    return ssize_t(count);
}

class_attribute class_attr_timeout = {
    .attr = {.name = "timeout", .mode = 0644},
    .show = timeout_show,
    .store = timeout_store,
};

attribute* firmware_class_attrs[] = {&class_attr_timeout.attr, nullptr};
const attribute_group firmware_class_group = {.attrs = firmware_class_attrs};
const attribute_group* firmware_class_groups[] = {&firmware_class_group, nullptr};

int firmware_uevent(device* dev, uevent_env* env)
{
    fw_sysfs_request* fw_sysfs = to_fw_sysfs(dev);
    mutex_guard g(&fw_loader_mutex);
    fw_image* img = fw_sysfs->fw_img;
    if (!img)
        return 0;
    if (add_uevent_var(env, "FIRMWARE=%s", img->fw_name))
        return -ENOMEM;
    if (add_uevent_var(env, "TIMEOUT=%i", READ_ONCE(fw_fallback_config.loading_timeout)))
        return -ENOMEM;
    if (add_uevent_var(env, "ASYNC=%d", fw_sysfs->nowait ? 1 : 0))
        return -ENOMEM;
    return 0;
}

void fw_dev_release(device* dev) { kfree(to_fw_sysfs(dev)); }

device_class firmware_class = {
    .name = "firmware",
    .owner = nullptr,
    .class_groups = firmware_class_groups,
    .dev_groups = nullptr,
    .dev_kobj = nullptr,
    .dev_uevent = firmware_uevent,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = fw_dev_release,
};

// ---- the device's files ----

ssize_t loading_show(device* dev, device_attribute*, char* buf)
{
    int loading = 0;
    {
        mutex_guard g(&fw_loader_mutex);
        fw_image* img = to_fw_sysfs(dev)->fw_img;
        if (img)
            loading = img->status == FW_IMG_LOADING;
    }
    return sysfs_emit(buf, "%d\n", loading);
}

ssize_t loading_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    int loading = int(simple_strtol(buf, nullptr, 10));
    mutex_guard g(&fw_loader_mutex);
    fw_image* img = to_fw_sysfs(dev)->fw_img;
    if (!img || fw_image_aborted(img))
        return ssize_t(count);
    switch (loading) {
    case 1:
        if (!fw_image_done(img)) {
            // A new load starts from nothing.
            fw_free_paged_buf(img);
            img->size = 0;
            img->status = FW_IMG_LOADING;
        }
        return ssize_t(count);
    case 0:
        if (img->status == FW_IMG_LOADING) {
            if (img->is_paged_buf) {
                int rc = fw_map_paged_buf(img);
                if (rc) {
                    pr_err("%s: map pages failed\n", "firmware_loading_store");
                    fw_image_abort(img);
                    return rc;
                }
            }
            fw_image_mark_done(img);
            return ssize_t(count);
        }
        [[fallthrough]];
    default:
        pr_err("%s: unexpected value (%d)\n", "firmware_loading_store", loading);
        [[fallthrough]];
    case -1:
        fw_image_abort(img);
        return ssize_t(count);
    }
}

device_attribute dev_attr_loading = {
    .attr = {.name = "loading", .mode = 0644},
    .show = loading_show,
    .store = loading_store,
};

void fw_copy_pages(fw_image* img, char* buf, size_t offset, size_t count, bool to_image)
{
    while (count) {
        size_t in_page = offset & (PAGE_SIZE - 1);
        size_t n = PAGE_SIZE - in_page;
        if (n > count)
            n = count;
        page* p = img->pages[offset >> PAGE_SHIFT];
        char* at = static_cast<char*>(kmap(p)) + in_page;
        if (to_image)
            memcpy(at, buf, n);
        else
            memcpy(buf, at, n);
        kunmap(p);
        buf += n;
        offset += n;
        count -= n;
    }
}

ssize_t firmware_data_read(filp*, kobject* kobj, bin_attribute*, char* buffer, s64 offset, size_t count)
{
    mutex_guard g(&fw_loader_mutex);
    fw_image* img = to_fw_sysfs(kobj_to_dev(kobj))->fw_img;
    if (!img || fw_image_done(img))
        return -ENODEV;
    if (offset < 0 || u64(offset) > img->size)
        return 0;
    if (count > img->size - size_t(offset))
        count = img->size - size_t(offset);
    if (img->data)
        memcpy(buffer, static_cast<char*>(img->data) + offset, count);
    else
        fw_copy_pages(img, buffer, size_t(offset), count, false);
    return ssize_t(count);
}

ssize_t firmware_data_write(filp*, kobject* kobj, bin_attribute*, char* buffer, s64 offset, size_t count)
{
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    mutex_guard g(&fw_loader_mutex);
    fw_image* img = to_fw_sysfs(kobj_to_dev(kobj))->fw_img;
    if (!img || fw_image_done(img))
        return -ENODEV;
    if (offset < 0)
        return -EINVAL;
    u64 end = u64(offset) + count;
    if (img->allocated_size) {
        if (end > img->allocated_size)
            return -ENOMEM;
        memcpy(static_cast<char*>(img->data) + offset, buffer, count);
    } else {
        // A page array of more than 2^31 bytes is past anything this machine could hold.
        u64 pages_needed = (end + PAGE_SIZE - 1) >> PAGE_SHIFT;
        if (pages_needed > u64(0x7fffffff >> PAGE_SHIFT) || fw_grow_paged_buf(img, int(pages_needed))) {
            fw_image_abort(img);
            return -ENOMEM;
        }
        fw_copy_pages(img, buffer, size_t(offset), count, true);
    }
    if (end > img->size)
        img->size = size_t(end);
    return ssize_t(count);
}

bin_attribute firmware_attr_data = {
    .attribute = {.name = "data", .mode = 0644},
    .size = 0,
    .private_ = nullptr,
    .read = firmware_data_read,
    .write = firmware_data_write,
    .mmap = nullptr,
};

attribute* fw_dev_attrs[] = {&dev_attr_loading.attr, nullptr};
bin_attribute* fw_dev_bin_attrs[] = {&firmware_attr_data, nullptr};
const attribute_group fw_dev_attr_group = {.attrs = fw_dev_attrs, .bin_attr_list = fw_dev_bin_attrs};
const attribute_group* fw_dev_attr_groups[] = {&fw_dev_attr_group, nullptr};

// ---- one fallback request ----

fw_sysfs_request* fw_create_instance(firmware* fw, const char* name, device* parent, fw_req_flags opt_flags)
{
    auto* fw_sysfs = static_cast<fw_sysfs_request*>(kzalloc(sizeof(fw_sysfs_request), GFP_KERNEL));
    if (!fw_sysfs)
        return nullptr;
    fw_sysfs->nowait = opt_flags & FW_REQ_NOWAIT;
    fw_sysfs->fw = fw;
    device* dev = &fw_sysfs->dev;
    device_initialize(dev);
    dev->class_ = &firmware_class;
    dev->parent = parent;
    dev->groups = fw_dev_attr_groups;
    // From here on the class's release frees the request.
    if (dev_set_name(dev, "%s", name)) {
        put_device(dev);
        return nullptr;
    }
    return fw_sysfs;
}

int fw_load_sysfs_fallback(fw_sysfs_request* fw_sysfs, fw_req_flags opt_flags, long timeout)
{
    fw_image* img = fw_sysfs->fw_img;
    device* dev = &fw_sysfs->dev;
    if (!img->data)
        img->is_paged_buf = true;
    dev->kobj.kobject_state.uevent_suppress = 1;
    int ret = device_add(dev);
    if (ret) {
        pr_err("%s: device_register failed\n", "fw_load_sysfs_fallback");
        put_device(dev);
        return ret;
    }
    {
        mutex_guard g(&fw_loader_mutex);
        if (fw_image_aborted(img))
            ret = -EINTR;
        else
            list_push_back(&img->pending_list, &fw_pending_list);
    }
    if (!ret) {
        if (opt_flags & FW_REQ_UEVENT) {
            img->need_uevent = true;
            dev->kobj.kobject_state.uevent_suppress = 0;
            (void)kobject_uevent(&dev->kobj, UEVENT_ADD);
        } else {
            timeout = long(MAX_JIFFY_OFFSET);
        }
        long left = wait_for_completion_killable_timeout(&img->done, timeout);
        mutex_guard g(&fw_loader_mutex);
        if (!left)
            ret = -ETIMEDOUT;
        else if (left < 0)
            ret = int(left);
        else if (fw_image_aborted(img))
            ret = -ENOENT;
        if (ret < 0 && ret != -ENOENT)
            fw_image_abort(img);
        if (fw_image_aborted(img)) {
            if (ret == -ERESTARTSYS)
                ret = -EINTR;
        } else if (img->is_paged_buf && !img->data) {
            ret = -ENOMEM;
        }
    }
    {
        // Handlers that come after this find no image.
        mutex_guard g(&fw_loader_mutex);
        fw_sysfs->fw_img = nullptr;
    }
    device_del(dev);
    put_device(dev);
    return ret;
}

bool fw_ignore_logged;

}  // namespace

int fw_sysfs_fallback(firmware* fw, const char* name, device* dev, fw_req_flags opt_flags, int ret)
{
    if (READ_ONCE(fw_fallback_config.ignore_sysfs_fallback)) {
        if (!fw_ignore_logged) {
            fw_ignore_logged = true;
            pr_info("Ignoring firmware sysfs fallback due to sysctl knob\n");
        }
        return ret;
    }
    if (opt_flags & FW_REQ_NOFALLBACK)
        return ret;
    if (!READ_ONCE(fw_fallback_config.force_sysfs_fallback) && !(opt_flags & FW_REQ_USERHELPER))
        return ret;
    if (!(opt_flags & FW_REQ_NO_WARN))
        pr_warn("Falling back to sysfs fallback for: %s\n", name);

    long timeout = fw_loading_timeout();
    if (opt_flags & FW_REQ_NOWAIT) {
        timeout = usermodehelper_read_lock_wait(timeout);
        if (timeout <= 0)
            return -EBUSY;
    } else {
        ret = usermodehelper_read_trylock();
        if (WARN_ON(ret)) {
            pr_err("firmware: %s will not be loaded\n", name);
            return ret;
        }
    }

    fw_sysfs_request* fw_sysfs = fw_create_instance(fw, name, dev, opt_flags);
    if (!fw_sysfs) {
        ret = -ENOMEM;
    } else {
        fw_sysfs->fw_img = static_cast<fw_image*>(fw->priv);
        ret = fw_load_sysfs_fallback(fw_sysfs, opt_flags, timeout);
        if (!ret)
            ret = fw_assign_image(fw);
    }
    usermodehelper_read_unlock();
    return ret;
}

int fw_abort_pending(notifier_block*, unsigned long, void*)
{
    mutex_guard g(&fw_loader_mutex);
    for (fw_image* img : list_entries_safe(&fw_pending_list, &fw_image::pending_list))
        fw_image_abort(img);
    return NOTIFY_DONE;
}

namespace {

notifier_block fw_shutdown_nb = {.notifier_call = fw_abort_pending, .next = nullptr, .priority = 0};

sysctl_table fw_kern_table[] = {
    {"firmware_config", nullptr, 0, 0555, firmware_config_table, nullptr, nullptr, nullptr, nullptr},
    {},
};

sysctl_table fw_root_table[] = {
    {"kernel", nullptr, 0, 0555, fw_kern_table, nullptr, nullptr, nullptr, nullptr},
    {},
};

__init_text int firmware_config_sysctl_init()
{
    (void)register_sysctl_table(fw_root_table);
    return 0;
}
device_initcall(firmware_config_sysctl_init);

}  // namespace

sysctl_table firmware_config_table[] = {
    {"force_sysfs_fallback", &fw_fallback_config.force_sysfs_fallback, sizeof(unsigned), 0644, nullptr,
     proc_douintvec_minmax, nullptr, &fw_sysctl_zero, &fw_sysctl_one},
    {"ignore_sysfs_fallback", &fw_fallback_config.ignore_sysfs_fallback, sizeof(unsigned), 0644, nullptr,
     proc_douintvec_minmax, nullptr, &fw_sysctl_zero, &fw_sysctl_one},
    {},
};
EXPORT_SYMBOL(firmware_config_table);

int firmware_class_init()
{
    int ret = register_reboot_notifier(&fw_shutdown_nb);
    if (ret)
        return ret;
    ret = class_register(&firmware_class);
    if (ret)
        (void)unregister_reboot_notifier(&fw_shutdown_nb);
    return ret;
}
fs_initcall(firmware_class_init);

}  // namespace varnu
