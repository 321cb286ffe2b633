// Character-device regions and the character-device map.
//
// A region is a range of device numbers reserved under a name, within one major; the table of
// regions is what the character half of /proc/devices lists. A cdev covers numbers in the map
// (a devnum_map): opening a device node looks its number up there, caches the cdev in the
// inode and hands the open file to the driver's operations.
//
// Locks: chrdevs_lock (a mutex) guards the region table and is also the map's lock;
// cdev_lock guards every inode's i_cdev and every cdev's list of inodes. cdev_lock is dropped
// around the map lookup (which may sleep in a module request), so chrdev_open checks i_cdev
// again afterwards.
#include <varnu/cdev.h>
#include <varnu/device.h>
#include <varnu/devnum_map.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/kmod.h>
#include <varnu/kobject.h>
#include <varnu/module.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr unsigned MINOR_COUNT = MINORMASK + 1;

DEFINE_MUTEX(chrdevs_lock);
chrdev_region* chrdevs[CHRDEV_HASH_SIZE];  // guarded by chrdevs_lock
devnum_map* cdev_map;
DEFINE_SPINLOCK(cdev_lock);

constexpr unsigned major_to_index(unsigned major) { return major % CHRDEV_HASH_SIZE; }

// A dynamic major: the highest wholly empty slot of 254..234 (its major is the slot number),
// else the highest major of 511..384 that no region uses. Called under chrdevs_lock.
int find_dynamic_major()
{
    for (unsigned i = CHRDEV_HASH_SIZE - 1; i >= CHRDEV_MAJOR_DYN_END; i--)
        if (!chrdevs[i])
            return int(i);
    for (unsigned i = CHRDEV_MAJOR_DYN_EXT_START; i >= CHRDEV_MAJOR_DYN_EXT_END; i--) {
        bool used = false;
        for (chrdev_region* cd = chrdevs[major_to_index(i)]; cd; cd = cd->next)
            if (cd->major == i) {
                used = true;
                break;
            }
        if (!used)
            return int(i);
    }
    return -EBUSY;
}

// Reserves minors [baseminor, baseminor + minorct) of one major (0: a dynamic one).
chrdev_region* register_region(unsigned major, unsigned baseminor, unsigned minorct, const char* name)
{
    if (major >= CHRDEV_MAJOR_MAX) {
        pr_err("CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n", name, major,
               CHRDEV_MAJOR_MAX - 1);
        return ERR_PTR<chrdev_region>(-EINVAL);
    }
    if (baseminor > MINORMASK || minorct > MINOR_COUNT - baseminor) {
        pr_err("CHRDEV \"%s\" minor range requested (%u-%u) is out of range of maximum range (%u-%u) for a single major\n",
               name, baseminor, baseminor + minorct - 1, 0u, unsigned(MINORMASK));
        return ERR_PTR<chrdev_region>(-EINVAL);
    }

    auto* cd = static_cast<chrdev_region*>(kzalloc(sizeof(chrdev_region), GFP_KERNEL));
    if (!cd)
        return ERR_PTR<chrdev_region>(-ENOMEM);

    mutex_guard guard(&chrdevs_lock);
    if (major == 0) {
        int found = find_dynamic_major();
        if (found < 0) {
            pr_err("CHRDEV \"%s\" dynamic allocation region is full\n", name);
            kfree(cd);
            return ERR_PTR<chrdev_region>(-EBUSY);
        }
        major = unsigned(found);
    }

    chrdev_region** at = &chrdevs[major_to_index(major)];
    for (; *at; at = &(*at)->next) {
        chrdev_region* cur = *at;
        if (cur->major < major)
            continue;
        if (cur->major > major)
            break;
        if (cur->baseminor + unsigned(cur->minorct) <= baseminor)
            continue;
        if (cur->baseminor >= baseminor + minorct)
            break;
        kfree(cd);
        return ERR_PTR<chrdev_region>(-EBUSY);
    }

    cd->major = major;
    cd->baseminor = baseminor;
    cd->minorct = s32(minorct);
    (void)strscpy(cd->name, name, sizeof(cd->name));
    cd->next = *at;
    *at = cd;
    return cd;
}

// Takes the region that exactly matches out of the table; null when there is none.
chrdev_region* unregister_region(unsigned major, unsigned baseminor, unsigned minorct)
{
    mutex_guard guard(&chrdevs_lock);
    for (chrdev_region** at = &chrdevs[major_to_index(major)]; *at; at = &(*at)->next) {
        chrdev_region* cd = *at;
        if (cd->major == major && cd->baseminor == baseminor && unsigned(cd->minorct) == minorct) {
            *at = cd->next;
            return cd;
        }
    }
    return nullptr;
}

// The end of the piece of [n, to) that lies in n's major.
u64 major_piece_end(u64 n, u64 to)
{
    u64 next = u64(MAJOR(dev_t(n)) + 1) << MINORBITS;
    return next < to ? next : to;
}

void cdev_purge(cdev* p)
{
    spin_lock_guard guard(&cdev_lock);
    while (!list_empty(&p->list)) {
        inode* in = container_of(p->list.next, &inode::i_devices);
        list_unlink_init(&in->i_devices);
        in->i_cdev = nullptr;
    }
}

// For a cdev embedded in its driver's record: the driver frees the memory.
void cdev_default_release(kobject* kobj)
{
    cdev* p = container_of(kobj, &cdev::kobj);
    kobject* parent = kobj->parent;
    cdev_purge(p);
    kobject_put(parent);
}

void cdev_dynamic_release(kobject* kobj)
{
    cdev* p = container_of(kobj, &cdev::kobj);
    kobject* parent = kobj->parent;
    cdev_purge(p);
    kfree(p);
    kobject_put(parent);
}

const ktype ktype_cdev_default = {.release = cdev_default_release};
const ktype ktype_cdev_dynamic = {.release = cdev_dynamic_release};

// A reference on the cdev and on its owner module; null when either is going away.
cdev* cdev_get(cdev* p)
{
    module* owner = p->owner;
    if (owner && !try_module_get(owner))
        return nullptr;
    if (!kobject_get_unless_zero(&p->kobj)) {
        module_put(owner);
        return nullptr;
    }
    return p;
}

kobject* cdev_match(dev_t, int*, void* data)
{
    return &static_cast<cdev*>(data)->kobj;
}

int cdev_lock_ref(dev_t, void* data)
{
    return cdev_get(static_cast<cdev*>(data)) ? 0 : -1;
}

kobject* base_probe(dev_t dev, int*, void*)
{
    if (request_module("char-major-%d-%d", int(MAJOR(dev)), int(MINOR(dev))) > 0)
        // The helper's status was not a success: try the major alone.
        (void)request_module("char-major-%d", int(MAJOR(dev)));
    return nullptr;
}

const file_operations* fops_get(const file_operations* fops)
{
    if (fops && !try_module_get(fops->owner))
        return nullptr;
    return fops;
}

void fops_put(const file_operations* fops)
{
    if (fops)
        module_put(fops->owner);
}

}  // namespace

const file_operations def_chr_fops = {
    .llseek = noop_llseek,
    .open = chrdev_open,
};

int register_chrdev_region(dev_t from, unsigned count, const char* name)
{
    u64 to = u64(from) + count;
    u64 n;
    for (n = from; n < to; n = major_piece_end(n, to)) {
        u64 end = major_piece_end(n, to);
        chrdev_region* cd = register_region(MAJOR(dev_t(n)), MINOR(dev_t(n)), unsigned(end - n), name);
        if (IS_ERR(cd)) {
            // Release every piece this call reserved before the one that failed.
            for (u64 m = from; m < n; m = major_piece_end(m, to))
                kfree(unregister_region(MAJOR(dev_t(m)), MINOR(dev_t(m)),
                                        unsigned(major_piece_end(m, to) - m)));
            return int(PTR_ERR(cd));
        }
    }
    return 0;
}

int alloc_chrdev_region(dev_t* dev, unsigned baseminor, unsigned count, const char* name)
{
    chrdev_region* cd = register_region(0, baseminor, count, name);
    if (IS_ERR(cd))
        return int(PTR_ERR(cd));
    *dev = MKDEV(cd->major, cd->baseminor);
    return 0;
}

void unregister_chrdev_region(dev_t from, unsigned count)
{
    u64 to = u64(from) + count;
    for (u64 n = from; n < to; n = major_piece_end(n, to))
        kfree(unregister_region(MAJOR(dev_t(n)), MINOR(dev_t(n)), unsigned(major_piece_end(n, to) - n)));
}

int __register_chrdev(unsigned major, unsigned baseminor, unsigned count, const char* name,
                      const file_operations* fops)
{
    chrdev_region* cd = register_region(major, baseminor, count, name);
    if (IS_ERR(cd))
        return int(PTR_ERR(cd));

    int err = -ENOMEM;
    cdev* p = cdev_alloc();
    if (!p)
        goto out_region;
    p->owner = fops->owner;
    p->ops = fops;
    err = kobject_set_name(&p->kobj, "%s", name);
    if (!err)
        err = cdev_add(p, MKDEV(cd->major, baseminor), count);
    if (err) {
        kobject_put(&p->kobj);
        goto out_region;
    }
    cd->cdev = p;
    return major ? 0 : int(cd->major);

out_region:
    kfree(unregister_region(cd->major, baseminor, count));
    return err;
}

void __unregister_chrdev(unsigned major, unsigned baseminor, unsigned count, const char* name)
{
    chrdev_region* cd = unregister_region(major, baseminor, count);
    if (cd && cd->cdev)
        cdev_del(cd->cdev);
    kfree(cd);
}

cdev* cdev_alloc()
{
    auto* p = static_cast<cdev*>(kzalloc(sizeof(cdev), GFP_KERNEL));
    if (p) {
        list_init(&p->list);
        kobject_init(&p->kobj, &ktype_cdev_dynamic);
    }
    return p;
}

void cdev_init(cdev* p, const file_operations* fops)
{
    memset(static_cast<void*>(p), 0, sizeof(*p));
    list_init(&p->list);
    kobject_init(&p->kobj, &ktype_cdev_default);
    p->ops = fops;
}

int cdev_add(cdev* p, dev_t dev, unsigned count)
{
    p->dev = dev;
    p->count = count;
    int err = devnum_map_add(cdev_map, dev, count, nullptr, cdev_match, cdev_lock_ref, p);
    if (err)
        return err;
    kobject_get(p->kobj.parent);
    return 0;
}

void cdev_set_parent(cdev* p, kobject* kobj)
{
    WARN_ON(!kobj->kobject_state.initialized);
    p->kobj.parent = kobj;
}

void cdev_del(cdev* p)
{
    devnum_map_remove(cdev_map, p->dev, p->count);
    kobject_put(&p->kobj);
}

void cdev_put(cdev* p)
{
    if (p) {
        module* owner = p->owner;
        kobject_put(&p->kobj);
        module_put(owner);
    }
}

int cdev_device_add(cdev* p, device* dev)
{
    if (dev->devt) {
        cdev_set_parent(p, &dev->kobj);
        int rc = cdev_add(p, dev->devt, 1);
        if (rc)
            return rc;
    }
    int rc = device_add(dev);
    if (rc)
        cdev_del(p);
    return rc;
}

void cdev_device_del(cdev* p, device* dev)
{
    device_del(dev);
    if (dev->devt)
        cdev_del(p);
}

int chrdev_open(inode* in, filp* file)
{
    cdev* p;
    cdev* found = nullptr;
    int ret = 0;

    spin_lock(&cdev_lock);
    p = in->i_cdev;
    if (!p) {
        spin_unlock(&cdev_lock);
        int idx;
        kobject* kobj = devnum_map_lookup(cdev_map, in->i_rdev, &idx);
        if (!kobj)
            return -ENXIO;
        found = container_of(kobj, &cdev::kobj);
        spin_lock(&cdev_lock);
        // Another open may have cached a cdev while the lock was dropped.
        p = in->i_cdev;
        if (!p) {
            in->i_cdev = p = found;
            list_push_front(&in->i_devices, &p->list);
            found = nullptr;
        } else if (!cdev_get(p)) {
            ret = -ENXIO;
        }
    } else if (!cdev_get(p)) {
        ret = -ENXIO;
    }
    spin_unlock(&cdev_lock);
    cdev_put(found);
    if (ret)
        return ret;

    const file_operations* fops = fops_get(p->ops);
    if (!fops) {
        cdev_put(p);
        return -ENXIO;
    }
    fops_put(file->f_op);
    file->f_op = fops;
    if (fops->open) {
        ret = fops->open(in, file);
        if (ret) {
            cdev_put(p);
            return ret;
        }
    }
    return 0;
}

void cd_forget(inode* in)
{
    spin_lock_guard guard(&cdev_lock);
    list_unlink_init(&in->i_devices);
    in->i_cdev = nullptr;
    in->i_mapping = &in->i_data;
}

void show_chrdev_majors(seq_file* f, int major)
{
    if (major < 0 || unsigned(major) >= CHRDEV_MAJOR_MAX)
        return;
    mutex_guard guard(&chrdevs_lock);
    for (chrdev_region* cd = chrdevs[major_to_index(unsigned(major))]; cd; cd = cd->next)
        if (cd->major == unsigned(major))
            seq_printf(f, "%3d %s\n", int(cd->major), cd->name);
}

void chrdev_init()
{
    if (!cdev_map)
        cdev_map = devnum_map_create(base_probe, &chrdevs_lock);
}

}  // namespace varnu
