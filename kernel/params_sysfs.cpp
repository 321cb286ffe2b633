// /sys/module: the "module" kset, a directory per component with parameters, and the
// parameter files that read and write through the parameter types.
//
// Directories of built-in components are made once at start-up and kept; their parameter
// group is rebuilt whole each time it gains a file (the files hold pointers into the
// group's arrays, which move when they grow). A loaded module's directory is its record's
// node (kernel/module/sysfs.cpp); its parameter group is made once, whole, here.
#include <varnu/bug.h>
#include <varnu/completion.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/module.h>
#include <varnu/module_sysfs.h>
#include <varnu/mutex.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// Set by module_sysfs_init. module_sysfs_node_find_or_add searches it and places new nodes in it,
// so that function depends on the set being there.
kset* modules_kset;

namespace {

bool module_sysfs_ready;

module_sysfs_node* to_node(kobject* kobj) { return container_of(kobj, &module_sysfs_node::kobj); }
module_attr_desc* to_desc(attribute* attr) { return container_of(attr, &module_attr_desc::attr); }

// The descriptor is found from the attribute embedded in it, so files in these directories must be
// made from a module_attr_desc. One without a show function, such as "uevent", reads as -EIO.
ssize_t module_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    module_attr_desc* desc = to_desc(attr);
    if (!desc->show)
        return -EIO;
    return desc->show(desc, to_node(kobj), buf);
}

ssize_t module_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    module_attr_desc* desc = to_desc(attr);
    if (!desc->store)
        return -EIO;
    return desc->store(desc, to_node(kobj), buf, count);
}

const sysfs_ops module_sysfs_ops = {.show = module_attr_show, .store = module_attr_store};

// The node is not freed here, because a module's node lies inside its module record. The
// completion, when there is one, tells a waiter that the last reference is gone.
void module_kobj_release(kobject* kobj)
{
    module_sysfs_node* node = to_node(kobj);
    if (node->kobj_completion)
        complete(node->kobj_completion);
}

int uevent_filter(kset*, kobject* kobj) { return kobj->ktype == &modules_ktype; }
const uevent_filter_ops module_uevent_ops = {.filter = uevent_filter, .name = nullptr, .uevent = nullptr};

module_attr_desc module_uevent = {{"uevent", 0200}, nullptr, module_uevent_store, nullptr, nullptr, nullptr};

// Holds just for descriptors embedded in a param_sysfs_attr; module_uevent stands alone and must
// not be passed.
const kernel_param* param_of(module_attr_desc* attr) { return container_of(attr, &param_sysfs_attr::mattr)->param; }

// Grows the group by one file for `kp` named `name`: 0 or -ENOMEM, the group unchanged then.
int param_attr_add(param_attr_group** mpp, const kernel_param* kp, const char* name)
{
    BUG_ON(!kp->perm);
    param_attr_group* mp = *mpp;
    if (!mp) {
        mp = static_cast<param_attr_group*>(kzalloc(sizeof(*mp), GFP_KERNEL));
        if (!mp)
            return -ENOMEM;
        mp->grp.name = "parameters";
        // One zeroed pointer is already a complete, empty list, so the new group stays valid if a
        // later allocation fails.
        mp->grp.attrs = static_cast<attribute**>(kzalloc(sizeof(attribute*), GFP_KERNEL));
        if (!mp->grp.attrs) {
            kfree(mp);
            return -ENOMEM;
        }
        *mpp = mp;
    }
    // Room for the new file and the closing null: going from two files to three takes four
    // pointers here and three attributes below.
    attribute** ptrs = static_cast<attribute**>(krealloc(mp->grp.attrs, sizeof(attribute*) * (mp->num + 2), GFP_KERNEL));
    if (!ptrs)
        return -ENOMEM;
    // Stored at once, because krealloc may have freed the old block and the next allocation can
    // still fail and return.
    mp->grp.attrs = ptrs;
    param_sysfs_attr* attrs =
        static_cast<param_sysfs_attr*>(krealloc(mp->attrs, sizeof(param_sysfs_attr) * (mp->num + 1), GFP_KERNEL));
    if (!attrs)
        return -ENOMEM;
    mp->attrs = attrs;
    param_sysfs_attr* a = &attrs[mp->num];
    memset(a, 0, sizeof(*a));
    // The name is kept by pointer and must outlive the file. The callers pass a parameter's own
    // name or its tail, not a local buffer.
    a->mattr.attr.name = name;
    a->mattr.attr.mode = kp->perm;
    a->mattr.show = param_sysfs_show;
    // Any write bit brings a store function: a mode of 0644 gets one, 0444 does not.
    a->mattr.store = (kp->perm & (0200 | 0020 | 0002)) ? param_sysfs_store : nullptr;
    a->param = kp;
    mp->num++;
    // The attribute array may have moved, so the pointers to the older files are set again along
    // with the new one.
    for (unsigned i = 0; i < mp->num; i++)
        ptrs[i] = &attrs[i].mattr.attr;
    ptrs[mp->num] = nullptr;
    return 0;
}

void free_module_param_attrs(param_attr_group* mp)
{
    if (!mp)
        return;
    kfree(mp->grp.attrs);
    kfree(mp->attrs);
    kfree(mp);
}

void kernel_add_sysfs_param(const char* component, const kernel_param* kp, const char* file)
{
    module_sysfs_node* node = module_sysfs_node_find_or_add(component);
    if (!node)
        return;
    // The group is made again with the new file; while it is out, its files are gone.
    if (node->mp)
        sysfs_remove_group(&node->kobj, &node->mp->grp);
    BUG_ON(param_attr_add(&node->mp, kp, file));
    BUG_ON(sysfs_create_group(&node->kobj, &node->mp->grp));
    kobject_uevent(&node->kobj, UEVENT_ADD);
    kobject_put(&node->kobj);
}

}  // namespace

const ktype modules_ktype = {
    .release = module_kobj_release,
    .sysfs_ops = &module_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
    .get_ownership = nullptr,
};

ssize_t module_uevent_store(module_attr_desc*, module_sysfs_node* node, const char* buf, size_t count)
{
    int rc = kobject_send_synthetic_uevent(&node->kobj, buf, count);
    return rc ? rc : ssize_t(count);
}

ssize_t param_sysfs_show(module_attr_desc* attr, module_sysfs_node*, char* buf)
{
    const kernel_param* kp = param_of(attr);
    if (!kp->ops->get)
        return -EPERM;
    // Keeps a write from changing the value during the read; param_set_charp, for one, frees the
    // old string before it stores the new one.
    kernel_param_lock(kp->mod);
    int count = kp->ops->get(buf, kp);
    kernel_param_unlock(kp->mod);
    return count;
}

ssize_t param_sysfs_store(module_attr_desc* attr, module_sysfs_node*, const char* buf, size_t len)
{
    const kernel_param* kp = param_of(attr);
    if (!kp->ops->set)
        return -EPERM;
    kernel_param_lock(kp->mod);
    if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
        pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
        add_taint(TAINT_USER, LOCKDEP_STILL_OK);
    }
    int err = kp->ops->set(buf, kp);
    kernel_param_unlock(kp->mod);
    // Success reports the whole length as consumed, so the writer has nothing left to send again.
    return err ? err : ssize_t(len);
}

module_sysfs_node* module_sysfs_node_find_or_add(const char* name)
{
    if (kobject* kobj = kset_find_obj(modules_kset, name))
        return to_node(kobj);
    module_sysfs_node* node = static_cast<module_sysfs_node*>(kzalloc(sizeof(*node), GFP_KERNEL));
    if (!node)
        return nullptr;
    node->kobj.kset = modules_kset;
    int err = kobject_init_and_add(&node->kobj, &modules_ktype, nullptr, "%s", name);
    if (!err)
        err = sysfs_create_file(&node->kobj, &module_uevent.attr);
    if (err) {
        kobject_put(&node->kobj);
        // The release only signals: a built-in component's node is freed here.
        kfree(node);
        pr_crit("Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
        return nullptr;
    }
    // The caller gets a reference of its own, as it does for a node that was found, and must drop
    // it. The first reference stays, so the directory outlives that put.
    kobject_get(&node->kobj);
    return node;
}

void module_builtin_params_add(const kernel_param* params, unsigned count)
{
    constexpr size_t MAX_COMPONENT = 60;  // 59 characters and the terminator
    for (unsigned i = 0; i < count; i++) {
        const kernel_param* kp = &params[i];
        // A mode of 0 means no file, and param_attr_add would stop the kernel on such an entry.
        if (!kp->perm)
            continue;
        // The split is at the first dot: "a.b.c" gives directory "a" and file "b.c", while a name
        // without a dot becomes a file under "kernel".
        const char* dot = strchr(kp->name, '.');
        char component[MAX_COMPONENT];
        const char* file;
        if (!dot) {
            (void)strscpy(component, "kernel", sizeof(component));
            file = kp->name;
        } else {
            // A longer component is cut to 59 characters, which leaves room for the terminator;
            // the file name is not affected.
            size_t len = min(size_t(dot - kp->name), MAX_COMPONENT - 1);
            memcpy(component, kp->name, len);
            component[len] = 0;
            file = dot + 1;
        }
        kernel_add_sysfs_param(component, kp, file);
    }
}

int module_params_sysfs_add(module* mod, const kernel_param* params, unsigned count)
{
    module_sysfs_node* node = &mod->sysfs_node;
    for (unsigned i = 0; i < count; i++) {
        if (!params[i].perm)
            continue;
        // The whole group is built before sysfs sees it, so a failure needs no files removed.
        // Clearing `mp` keeps a later removal from freeing the group again.
        if (int err = param_attr_add(&node->mp, &params[i], params[i].name)) {
            free_module_param_attrs(node->mp);
            node->mp = nullptr;
            return err;
        }
    }
    // None of the parameters has a mode, so there is no group and no directory for it.
    if (!node->mp)
        return 0;
    if (int err = sysfs_create_group(&node->kobj, &node->mp->grp)) {
        free_module_param_attrs(node->mp);
        node->mp = nullptr;
        return err;
    }
    return 0;
}

void module_params_sysfs_remove(module* mod) { module_sysfs_node_params_remove(&mod->sysfs_node); }

void module_sysfs_node_params_remove(module_sysfs_node* node)
{
    if (!node->mp)
        return;
    // The files go first, because they refer to the arrays freed next. Clearing `mp` afterwards
    // turns a second call into a no-op.
    sysfs_remove_group(&node->kobj, &node->mp->grp);
    free_module_param_attrs(node->mp);
    node->mp = nullptr;
}

bool module_sysfs_initialized() { return module_sysfs_ready; }

int module_sysfs_init()
{
    modules_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
    if (!modules_kset) {
        printk(KERN_WARNING "%s (%d): error creating kset\n", __FILE__, __LINE__);
        return -ENOMEM;
    }
    module_sysfs_ready = true;
    // The two symbols bound the table of built-in parameters, and their difference counts entries,
    // not bytes. The kset has to exist by now, since each entry looks up or adds its directory
    // there.
    module_builtin_params_add(__start___param, unsigned(__stop___param - __start___param));
    return 0;
}
subsys_initcall(module_sysfs_init);

}  // namespace varnu
