// The hardware random-number framework: registered sources ordered by quality, the current
// one behind /dev/hwrng, and the "hwrng" thread that feeds its output to the entropy pool.
//
// Locks: hwrng_lock orders registration, selection and the attributes (and every change of a
// source's reference count); hwrng_read_lock serialises reads from the sources. A source's
// reference count is 0 until it is initialised; the current source holds one reference, each
// reader another, and the last put runs the driver's cleanup and signals cleanup_done, which
// hwrng_unregister waits for.
#include <varnu/ctype.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/gfp.h>
#include <varnu/hw_random.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/miscdevice.h>
#include <varnu/moduleparam.h>
#include <varnu/mutex.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>
#include <varnu/timer.h>
#include <varnu/uaccess.h>
#include <uapi/varnu/fcntl.h>

namespace varnu {

u16 hwrng_current_quality;
u16 hwrng_default_quality;
component_param(rng_core, current_quality, hwrng_current_quality, ushort, 0644);
component_param(rng_core, default_quality, hwrng_default_quality, ushort, 0644);

namespace {

constexpr unsigned ENTROPY_BITS_PER_KBIT = 1024;
constexpr long NO_DATA_PAUSE = 10 * HZ;

DEFINE_MUTEX(hwrng_lock);
DEFINE_MUTEX(hwrng_read_lock);

constinit list_head hwrng_sources = list_head_init(hwrng_sources);
hwrng* current_rng;           // under hwrng_lock
int cur_rng_set_by_user;      // under hwrng_lock
task_struct* hwrng_fill;      // under hwrng_lock
u8* rng_buffer;               // under hwrng_read_lock
unsigned data_avail;          // unread bytes at the start of rng_buffer, under hwrng_read_lock
u8* rng_fillbuf;              // the fill thread's, under hwrng_read_lock

int hwrng_fill_thread(void*);

// The last reference of an initialised source has gone: let the driver release it.
void cleanup_rng(hwrng* rng)
{
    if (rng->cleanup)
        rng->cleanup(rng);
    complete(&rng->cleanup_done);
}

// With hwrng_lock held.
void put_rng_locked(hwrng* rng)
{
    if (rng && refcount_dec_and_test(&rng->ref))
        cleanup_rng(rng);
}

void put_rng(hwrng* rng)
{
    mutex_guard g(&hwrng_lock);
    put_rng_locked(rng);
}

// The fill thread drops its reference without blocking on hwrng_lock (see
// fill_thread_get_rng): only a reference that is not the last can go that way, and the
// current source's own reference keeps it so unless the source was just replaced.
void fill_thread_put_rng(hwrng* rng)
{
    while (!mutex_trylock(&hwrng_lock)) {
        if (refcount_read(&rng->ref) > 1 && refcount_dec_not_one(&rng->ref))
            return;
        (void)schedule_timeout_interruptible(1);
    }
    put_rng_locked(rng);
    mutex_unlock(&hwrng_lock);
}

// The current source with a reference, null when there is none, or ERR_PTR(-ERESTARTSYS).
hwrng* get_current_rng()
{
    if (mutex_lock_interruptible(&hwrng_lock))
        return static_cast<hwrng*>(ERR_PTR(-ERESTARTSYS));
    hwrng* rng = current_rng;
    if (rng)
        refcount_inc(&rng->ref);
    mutex_unlock(&hwrng_lock);
    return rng;
}

// With hwrng_read_lock held.
int rng_get_data(hwrng* rng, u8* buffer, size_t size, bool wait)
{
    if (rng->read)
        return rng->read(rng, buffer, size, wait);
    int present = rng->has_data ? rng->has_data(rng, wait) : 1;
    if (!present)
        return 0;
    u32 word;
    int n = rng->read_word(rng, &word);
    if (n > 4)
        n = 4;
    if (n > 0)
        memcpy(buffer, &word, size_t(n) < size ? size_t(n) : size);
    return n;
}

// A first taste of a new source for the device randomness.
void hwrng_seed_early(hwrng* rng)
{
    constexpr size_t SEED_BYTES = 16;
    mutex_guard g(&hwrng_read_lock);
    if (!rng_buffer)
        return;
    int n = rng_get_data(rng, rng_buffer, SEED_BYTES, false);
    if (n > 0)
        add_device_randomness(rng_buffer, size_t(n));
}

// With hwrng_lock held: initialise the source unless it already is.
int hwrng_init(hwrng* rng)
{
    if (refcount_inc_not_zero(&rng->ref))
        return 0;
    if (rng->init) {
        int ret = rng->init(rng);
        if (ret)
            return ret;
    }
    refcount_set(&rng->ref, 1);
    reinit_completion(&rng->cleanup_done);
    return 0;
}

// With hwrng_lock held.
void start_fill_thread()
{
    task_struct* t = kthread_run(hwrng_fill_thread, nullptr, "hwrng");
    if (IS_ERR(t)) {
        pr_err("hwrng_fill thread creation failed\n");
        return;
    }
    hwrng_fill = t;
}

// With hwrng_lock held.
void stop_fill_thread()
{
    task_struct* t = hwrng_fill;
    hwrng_fill = nullptr;
    if (t)
        (void)kthread_stop(t);
}

void drop_current_rng()
{
    hwrng* rng = current_rng;
    if (!rng)
        return;
    current_rng = nullptr;
    put_rng_locked(rng);
}

// With hwrng_lock held.
int hwrng_make_current(hwrng* rng)
{
    int ret = hwrng_init(rng);
    if (ret)
        return ret;
    hwrng_seed_early(rng);
    unsigned quality = rng->quality ? rng->quality : hwrng_default_quality;
    if (quality > ENTROPY_BITS_PER_KBIT)
        quality = ENTROPY_BITS_PER_KBIT;
    hwrng_current_quality = u16(quality);
    if (hwrng_current_quality == 0 && hwrng_fill)
        stop_fill_thread();
    else if (hwrng_current_quality > 0 && !hwrng_fill)
        start_fill_thread();
    drop_current_rng();
    current_rng = rng;
    return 0;
}

// With hwrng_lock held.
int hwrng_pick_best()
{
    if (list_empty(&hwrng_sources)) {
        drop_current_rng();
        cur_rng_set_by_user = 0;
        return 0;
    }
    hwrng* best = container_of(hwrng_sources.next, &hwrng::list);
    int ret = best == current_rng ? 0 : hwrng_make_current(best);
    if (!ret)
        cur_rng_set_by_user = 0;
    return ret;
}

hwrng* find_source(const char* name, size_t len)
{
    for (hwrng* rng : list_entries(&hwrng_sources, &hwrng::list)) {
        if (strlen(rng->name) == len && !strncmp(rng->name, name, len))
            return rng;
    }
    return nullptr;
}

// The fill thread's way to the current source. Whoever stops the thread may hold
// hwrng_lock while waiting for it to end, so the thread never blocks on that lock: it polls
// it and gives up once asked to stop.
hwrng* fill_thread_get_rng()
{
    while (!mutex_trylock(&hwrng_lock)) {
        if (kthread_should_stop())
            return nullptr;
        (void)schedule_timeout_interruptible(1);
    }
    hwrng* rng = current_rng;
    if (rng)
        refcount_inc(&rng->ref);
    mutex_unlock(&hwrng_lock);
    return rng;
}

int hwrng_fill_thread(void*)
{
    while (!kthread_should_stop()) {
        hwrng* rng = fill_thread_get_rng();
        if (!rng)
            break;
        int n;
        {
            mutex_guard g(&hwrng_read_lock);
            n = rng_get_data(rng, rng_fillbuf, HWRNG_BUFFER_SIZE, true);
        }
        fill_thread_put_rng(rng);
        if (n <= 0) {
            pr_warn("hwrng: no data available\n");
            (void)schedule_timeout_interruptible(NO_DATA_PAUSE);
            continue;
        }
        // The credit in bits: bytes x quality-per-1024-bits x 8 / 1024, in this order so
        // that small reads still earn their share.
        size_t entropy = size_t(n) * hwrng_current_quality * 8 / ENTROPY_BITS_PER_KBIT;
        add_hwgenerator_randomness(rng_fillbuf, size_t(n), entropy);
    }
    // Not under hwrng_lock (see above): clear the handle only if it is still this thread's.
    task_struct* self = current;
    (void)try_cmpxchg(&hwrng_fill, &self, nullptr);
    return 0;
}

int hwrng_dev_open(inode*, filp* file)
{
    // The device only gives data.
    if ((file->f_mode & FM_WRITE) || !(file->f_mode & FM_READ))
        return -EINVAL;
    return 0;
}

ssize_t hwrng_dev_read(filp* file, char __user* buf, size_t size, s64*)
{
    ssize_t done = 0;
    int err = 0;
    bool nonblock = file->f_flags & O_NONBLOCK;
    while (size) {
        hwrng* rng = get_current_rng();
        if (IS_ERR(rng)) {
            err = int(PTR_ERR(rng));
            break;
        }
        if (!rng) {
            err = -ENODEV;
            break;
        }
        if (mutex_lock_interruptible(&hwrng_read_lock)) {
            put_rng(rng);
            err = -ERESTARTSYS;
            break;
        }
        if (!data_avail) {
            int n = rng_get_data(rng, rng_buffer, HWRNG_BUFFER_SIZE, !nonblock);
            if (n < 0) {
                mutex_unlock(&hwrng_read_lock);
                put_rng(rng);
                err = n;
                break;
            }
            data_avail = unsigned(n);
        }
        if (!data_avail) {
            mutex_unlock(&hwrng_read_lock);
            put_rng(rng);
            if (nonblock) {
                err = -EAGAIN;
                break;
            }
        } else {
            size_t len = data_avail < size ? data_avail : size;
            data_avail -= unsigned(len);
            bool fault = user_copy_out(buf + done, rng_buffer + data_avail, len) != 0;
            mutex_unlock(&hwrng_read_lock);
            put_rng(rng);
            if (fault) {
                err = -EFAULT;
                break;
            }
            size -= len;
            done += ssize_t(len);
        }
        if (need_resched())
            (void)schedule_timeout_interruptible(1);
        if (signal_pending(current)) {
            err = -ERESTARTSYS;
            break;
        }
    }
    return done ? done : err;
}

const file_operations rng_chrdev_ops = {
    .llseek = noop_llseek,
    .read = hwrng_dev_read,
    .open = hwrng_dev_open,
};

ssize_t rng_current_show(device*, device_attribute*, char* buf) { return hwrng_attr_current_show(buf); }
ssize_t rng_current_store(device*, device_attribute*, const char* buf, size_t len)
{
    return hwrng_attr_current_store(buf, len);
}
ssize_t rng_available_show(device*, device_attribute*, char* buf) { return hwrng_attr_available_show(buf); }
ssize_t rng_selected_show(device*, device_attribute*, char* buf) { return hwrng_attr_selected_show(buf); }

device_attribute dev_attr_rng_current = {{"rng_current", 0644}, rng_current_show, rng_current_store};
device_attribute dev_attr_rng_available = {{"rng_available", 0444}, rng_available_show, nullptr};
device_attribute dev_attr_rng_selected = {{"rng_selected", 0444}, rng_selected_show, nullptr};

attribute* rng_dev_attrs[] = {&dev_attr_rng_current.attr, &dev_attr_rng_available.attr,
                              &dev_attr_rng_selected.attr, nullptr};
const attribute_group rng_dev_group = {.attrs = rng_dev_attrs};
const attribute_group* rng_dev_groups[] = {&rng_dev_group, nullptr};

misc_device rng_miscdev = {
    .minor = HWRNG_MINOR,
    .name = "hw_random",
    .file_ops = &rng_chrdev_ops,
    .link = list_head_init(rng_miscdev.link),
    .groups = rng_dev_groups,
    .node_name = "hwrng",
};

void devm_hwrng_release(device*, void* res) { hwrng_unregister(*static_cast<hwrng**>(res)); }

int devm_hwrng_match(device*, void* res, void* data)
{
    hwrng** r = static_cast<hwrng**>(res);
    if (WARN_ON(!r || !*r))
        return 0;
    return *r == data;
}

}  // namespace

ssize_t hwrng_attr_current_show(char* buf)
{
    mutex_guard g(&hwrng_lock);
    return snprintf(buf, PAGE_SIZE, "%s\n", current_rng ? current_rng->name : "none");
}

ssize_t hwrng_attr_current_store(const char* buf, size_t len)
{
    if (mutex_lock_interruptible(&hwrng_lock))
        return -ERESTARTSYS;
    // The name without its trailing newline (and blanks).
    size_t n = len;
    while (n && isspace(u8(buf[n - 1])))
        n--;
    int err = 0;
    if (n == 0) {
        err = hwrng_pick_best();
    } else if (hwrng* rng = find_source(buf, n)) {
        err = rng == current_rng ? 0 : hwrng_make_current(rng);
        if (!err)
            cur_rng_set_by_user = 1;
    }
    mutex_unlock(&hwrng_lock);
    return err ? err : ssize_t(len);
}

ssize_t hwrng_attr_available_show(char* buf)
{
    mutex_guard g(&hwrng_lock);
    size_t pos = 0;
    buf[0] = '\0';
    for (hwrng* rng : list_entries(&hwrng_sources, &hwrng::list)) {
        int n = snprintf(buf + pos, PAGE_SIZE - pos, "%s ", rng->name);
        if (n < 0 || pos + size_t(n) >= PAGE_SIZE - 1)
            break;
        pos += size_t(n);
    }
    buf[pos++] = '\n';
    buf[pos] = '\0';
    return ssize_t(pos);
}

ssize_t hwrng_attr_selected_show(char* buf)
{
    mutex_guard g(&hwrng_lock);
    return snprintf(buf, PAGE_SIZE, "%d\n", cur_rng_set_by_user);
}

int hwrng_register(hwrng* rng)
{
    if (!rng->name || (!rng->read_word && !rng->read))
        return -EINVAL;
    mutex_guard g(&hwrng_lock);
    for (hwrng* tmp : list_entries(&hwrng_sources, &hwrng::list)) {
        if (!strcmp(tmp->name, rng->name))
            return -EEXIST;
    }
    // Nothing to wait for until the source is initialised.
    init_completion(&rng->cleanup_done);
    complete(&rng->cleanup_done);
    refcount_set(&rng->ref, 0);

    // Before the first source of lower quality, after all of equal quality.
    list_head* pos = &hwrng_sources;
    for (hwrng* tmp : list_entries(&hwrng_sources, &hwrng::list)) {
        if (tmp->quality < rng->quality) {
            pos = &tmp->list;
            break;
        }
    }
    list_push_back(&rng->list, pos);

    hwrng* old_rng = current_rng;
    if (!old_rng || (!cur_rng_set_by_user && rng->quality > old_rng->quality)) {
        int err = hwrng_make_current(rng);
        if (err) {
            list_unlink(&rng->list);
            return err;
        }
    }
    // A source that needs no initialisation can contribute at once even when it is not current.
    if (old_rng && !rng->init)
        hwrng_seed_early(rng);
    return 0;
}

void hwrng_unregister(hwrng* rng)
{
    mutex_lock(&hwrng_lock);
    list_unlink(&rng->list);
    if (current_rng == rng) {
        if (hwrng_pick_best()) {
            drop_current_rng();
            cur_rng_set_by_user = 0;
        }
    }
    task_struct* fill = nullptr;
    if (list_empty(&hwrng_sources)) {
        fill = hwrng_fill;
        hwrng_fill = nullptr;
    }
    mutex_unlock(&hwrng_lock);
    // The thread takes hwrng_lock itself: stop it outside.
    if (fill)
        (void)kthread_stop(fill);
    wait_for_completion(&rng->cleanup_done);
}

int devm_hwrng_register(device* dev, hwrng* rng)
{
    hwrng** ptr = static_cast<hwrng**>(devres_alloc(devm_hwrng_release, sizeof(*ptr), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    int err = hwrng_register(rng);
    if (err) {
        devres_free(ptr);
        return err;
    }
    *ptr = rng;
    devres_add(dev, ptr);
    return 0;
}

void devm_hwrng_unregister(device* dev, hwrng* rng)
{
    (void)devres_release(dev, devm_hwrng_release, devm_hwrng_match, rng);
}

int hwrng_subsys_init()
{
    data_avail = 0;
    rng_buffer = static_cast<u8*>(kmalloc(HWRNG_BUFFER_SIZE, GFP_KERNEL));
    if (!rng_buffer)
        return -ENOMEM;
    rng_fillbuf = static_cast<u8*>(kmalloc(HWRNG_BUFFER_SIZE, GFP_KERNEL));
    if (!rng_fillbuf) {
        kfree(rng_buffer);
        rng_buffer = nullptr;
        return -ENOMEM;
    }
    int ret = misc_register(&rng_miscdev);
    if (ret) {
        kfree(rng_fillbuf);
        kfree(rng_buffer);
        rng_fillbuf = rng_buffer = nullptr;
    }
    return ret;
}
device_initcall(hwrng_subsys_init);

void hwrng_subsys_exit()
{
    {
        mutex_guard g(&hwrng_lock);
        BUG_ON(current_rng);
        kfree(rng_buffer);
        kfree(rng_fillbuf);
        rng_buffer = rng_fillbuf = nullptr;
    }
    misc_deregister(&rng_miscdev);
}

}  // namespace varnu
