// Kernel objects and sets: naming, adding to sysfs, reference counting and release, paths,
// renaming and moving, and the namespace-type registry.
#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/kobject.h>
#include <varnu/rbtree.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

kobject* kernel_kobj;
kobject* firmware_kobj;

namespace {

const kobject_ns_ops* ns_ops_table[KOBJ_NS_TYPES];
DEFINE_SPINLOCK(ns_type_lock);


void kobj_kset_join(kobject* kobj)
{
    if (!kobj->kset)
        return;
    kset_get(kobj->kset);
    spin_lock_guard g(&kobj->kset->list_lock);
    list_push_back(&kobj->entry, &kobj->kset->list);
}

void kobj_kset_leave(kobject* kobj)
{
    if (!kobj->kset)
        return;
    {
        spin_lock_guard g(&kobj->kset->list_lock);
        list_unlink_init(&kobj->entry);
    }
    kset_put(kobj->kset);
}

void kobject_init_internal(kobject* kobj)
{
    atomic_set(&kobj->kref.refcount, 1);
    list_init(&kobj->entry);
    kobj->kobject_state.in_sysfs = 0;
    kobj->kobject_state.add_uevent_sent = 0;
    kobj->kobject_state.remove_uevent_sent = 0;
    kobj->kobject_state.initialized = 1;
}

int populate_dir(kobject* kobj)
{
    const ktype* t = kobj->ktype;
    for (int i = 0; t && t->default_attrs && t->default_attrs[i]; i++) {
        int err = sysfs_create_file(kobj, t->default_attrs[i]);
        if (err)
            return err;
    }
    return 0;
}

int create_dir(kobject* kobj)
{
    int err = sysfs_add_kobject_dir(kobj, kobject_namespace_tag(kobj));
    if (err)
        return err;
    err = populate_dir(kobj);
    if (!err && kobj->ktype->default_groups)
        err = sysfs_create_groups(kobj, kobj->ktype->default_groups);
    if (err) {
        sysfs_remove_kobject_dir(kobj);
        return err;
    }
    // The directory node stays referenced while the object is in sysfs.
    kernfs_get(kobj->sd);
    if (const kobject_ns_ops* ops = kobj_child_ns_ops(kobj)) {
        BUG_ON(ops->type != KOBJ_NS_TYPE_NET);
        BUG_ON(!kobj_ns_type_registered(ops->type));
        WARN_ON_ONCE(rb_first(&kobj->sd->dir.children) != nullptr);
        kernfs_enable_ns(kobj->sd);
    }
    return 0;
}

int kobject_add_internal(kobject* kobj)
{
    if (!kobj)
        return -ENOENT;
    if (!kobj->name || !kobj->name[0]) {
        WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
        return -EINVAL;
    }
    kobject* parent = kobject_get(kobj->parent);
    if (kobj->kset) {
        if (!parent)
            parent = kobject_get(&kobj->kset->kobj);
        kobj_kset_join(kobj);
        kobj->parent = parent;
    }
    int err = create_dir(kobj);
    if (err) {
        kobj_kset_leave(kobj);
        kobject_put(parent);
        kobj->parent = nullptr;
        if (err == -EEXIST)
            pr_err("%s failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
                   "kobject_add_internal", kobject_name(kobj));
        else
            pr_err("%s failed for %s (error: %d parent: %s)\n", "kobject_add_internal", kobject_name(kobj), err,
                   parent ? kobject_name(parent) : "'none'");
        return err;
    }
    kobj->kobject_state.in_sysfs = 1;
    return 0;
}

int kobject_add_varg(kobject* kobj, kobject* parent, const char* fmt, va_list args)
{
    int err = kobject_set_name_va(kobj, fmt, args);
    if (err) {
        pr_err("kobject: can not set name properly!\n");
        return err;
    }
    kobj->parent = parent;
    return kobject_add_internal(kobj);
}

void kobject_remove_from_sysfs(kobject* kobj)
{
    if (kobj->ktype && kobj->ktype->default_groups)
        sysfs_remove_groups(kobj, kobj->ktype->default_groups);
    kernfs_node* sd = kobj->sd;
    sysfs_remove_kobject_dir(kobj);
    kernfs_put(sd);
    kobj->kobject_state.in_sysfs = 0;
    kobj_kset_leave(kobj);
    kobj->parent = nullptr;
}

void kobject_release(kobject* kobj)
{
    kobject* parent = kobj->parent;
    const ktype* t = kobj->ktype;
    const char* name = kobj->name;

    if (kobj->kobject_state.add_uevent_sent && !kobj->kobject_state.remove_uevent_sent)
        kobject_uevent(kobj, UEVENT_REMOVE);
    if (kobj->kobject_state.in_sysfs)
        kobject_remove_from_sysfs(kobj);
    else
        parent = nullptr;  // an object never added holds no parent reference
    if (t && t->release)
        t->release(kobj);
    kfree_const(name);
    kobject_put(parent);
}

void dynamic_kobject_release(kobject* kobj) { kfree(kobj); }

void kset_release(kobject* kobj) { kfree(to_kset(kobj)); }

void kset_query_ownership(kobject* kobj, kuid_t* uid, kgid_t* gid)
{
    if (kobject* parent = to_kset(kobj)->kobj.parent)
        kobject_query_ownership(parent, uid, gid);
}

ssize_t kobject_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    kobject_attribute* ka = container_of(attr, &kobject_attribute::attr);
    return ka->show ? ka->show(kobj, ka, buf) : -EIO;
}

ssize_t kobject_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    kobject_attribute* ka = container_of(attr, &kobject_attribute::attr);
    return ka->store ? ka->store(kobj, ka, buf, count) : -EIO;
}

// Fills `path` (length `len` with its NUL) from the end, object last.
bool fill_kobj_path(kobject* kobj, char* path, size_t len)
{
    size_t end = len - 1;
    for (kobject* p = kobj; p; p = p->parent) {
        size_t n = strlen(kobject_name(p));
        end -= n;
        memcpy(path + end, kobject_name(p), n);
        path[--end] = '/';
    }
    return true;
}

}  // namespace

const sysfs_ops kobj_sysfs_ops = {
    .show = kobject_attr_show,
    .store = kobject_attr_store,
};

const ktype dynamic_kobject_ktype = {
    .release = dynamic_kobject_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
    .get_ownership = nullptr,
};

const ktype kset_ktype = {
    .release = kset_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
    .get_ownership = kset_query_ownership,
};

void kobject_init(kobject* kobj, const ktype* t)
{
    const char* error;
    if (!kobj) {
        error = "invalid kobject pointer!";
        goto fail;
    }
    if (!t) {
        error = "must have a ktype to be initialized properly!";
        goto fail;
    }
    if (kobj->kobject_state.initialized) {
        pr_err("kobject (%p): tried to init an initialized object, something is seriously wrong.\n", kobj);
        dump_stack();
    }
    kobject_init_internal(kobj);
    kobj->ktype = t;
    return;
fail:
    pr_err("kobject (%p): %s\n", kobj, error);
    dump_stack();
}

int kobject_set_name_va(kobject* kobj, const char* fmt, va_list args)
{
    if (kobj->name && !fmt)
        return 0;
    const char* s = kvasprintf_const(GFP_KERNEL, fmt, args);
    if (!s)
        return -ENOMEM;
    // A '/' would make the name a path in sysfs.
    if (strchr(s, '/')) {
        char* t = kstrdup(s, GFP_KERNEL);
        kfree_const(s);
        if (!t)
            return -ENOMEM;
        strreplace(t, '/', '!');
        s = t;
    }
    kfree_const(kobj->name);
    kobj->name = s;
    return 0;
}

int kobject_set_name(kobject* kobj, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int err = kobject_set_name_va(kobj, fmt, args);
    va_end(args);
    return err;
}

int kobject_add(kobject* kobj, kobject* parent, const char* fmt, ...)
{
    if (!kobj)
        return -EINVAL;
    if (!kobj->kobject_state.initialized) {
        pr_err("kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
               kobject_name(kobj), kobj);
        dump_stack();
        return -EINVAL;
    }
    va_list args;
    va_start(args, fmt);
    int err = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return err;
}

int kobject_init_and_add(kobject* kobj, const ktype* t, kobject* parent, const char* fmt, ...)
{
    kobject_init(kobj, t);
    if (!kobj || !t)
        return -EINVAL;
    va_list args;
    va_start(args, fmt);
    int err = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return err;
}

kobject* kobject_get(kobject* kobj)
{
    if (!kobj)
        return nullptr;
    if (!kobj->kobject_state.initialized)
        WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
             kobject_name(kobj), kobj);
    atomic_inc(&kobj->kref.refcount);
    return kobj;
}

kobject* kobject_get_unless_zero(kobject* kobj)
{
    if (!kobj)
        return nullptr;
    return atomic_inc_not_zero(&kobj->kref.refcount) ? kobj : nullptr;
}

void kobject_put(kobject* kobj)
{
    if (!kobj)
        return;
    if (!kobj->kobject_state.initialized)
        WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
             kobject_name(kobj), kobj);
    if (atomic_dec_and_test(&kobj->kref.refcount))
        kobject_release(kobj);
}

void kobject_del(kobject* kobj)
{
    if (!kobj)
        return;
    kobject* parent = kobj->parent;
    kobject_remove_from_sysfs(kobj);
    kobject_put(parent);
}

char* kobject_get_path(kobject* kobj, gfp_t gfp)
{
    size_t len = 1;
    for (kobject* p = kobj; p; p = p->parent) {
        if (!kobject_name(p))
            return nullptr;
        len += strlen(kobject_name(p)) + 1;
    }
    char* path = static_cast<char*>(kzalloc(len, gfp));
    if (!path)
        return nullptr;
    fill_kobj_path(kobj, path, len);
    return path;
}

namespace {
// "DEVPATH_OLD=" and the object's current path, for the "move" event.
char* old_path_var(kobject* kobj)
{
    char* path = kobject_get_path(kobj, GFP_KERNEL);
    if (!path)
        return nullptr;
    char* var = kasprintf(GFP_KERNEL, "DEVPATH_OLD=%s", path);
    kfree(path);
    return var;
}
}  // namespace

int kobject_rename(kobject* kobj, const char* new_name)
{
    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    int err = -EINVAL;
    char* devpath_var = nullptr;
    const char* dup = nullptr;
    if (!kobj->parent)
        goto out;
    err = -ENOMEM;
    devpath_var = old_path_var(kobj);
    if (!devpath_var)
        goto out;
    dup = kstrdup_const(new_name, GFP_KERNEL);
    if (!dup)
        goto out;
    err = sysfs_rename_kobject_dir(kobj, new_name, kobject_namespace_tag(kobj));
    if (err)
        goto out;
    {
        const char* old = kobj->name;
        kobj->name = dup;
        dup = old;  // freed below
        char* envp[] = {devpath_var, nullptr};
        kobject_uevent_env(kobj, UEVENT_MOVE, envp);
    }
out:
    kfree_const(dup);
    kfree(devpath_var);
    kobject_put(kobj);
    return err;
}

int kobject_move(kobject* kobj, kobject* new_parent)
{
    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    new_parent = kobject_get(new_parent);
    if (!new_parent && kobj->kset)
        new_parent = kobject_get(&kobj->kset->kobj);
    int err = -ENOMEM;
    char* devpath_var = old_path_var(kobj);
    if (devpath_var) {
        err = sysfs_move_kobject_dir(kobj, new_parent, kobject_namespace_tag(kobj));
        if (!err) {
            kobject* old_parent = kobj->parent;
            kobj->parent = new_parent;
            new_parent = old_parent;  // its reference is dropped below
            char* envp[] = {devpath_var, nullptr};
            kobject_uevent_env(kobj, UEVENT_MOVE, envp);
        }
    }
    kobject_put(new_parent);
    kfree(devpath_var);
    kobject_put(kobj);
    return err;
}

kobject* kobject_create_and_add(const char* name, kobject* parent)
{
    kobject* kobj = static_cast<kobject*>(kzalloc(sizeof(*kobj), GFP_KERNEL));
    if (!kobj)
        return nullptr;
    kobject_init(kobj, &dynamic_kobject_ktype);
    int err = kobject_add(kobj, parent, "%s", name);
    if (err) {
        pr_warn("%s: kobject_add error: %d\n", "kobject_create_and_add", err);
        kobject_put(kobj);
        return nullptr;
    }
    return kobj;
}

void kobject_query_ownership(kobject* kobj, kuid_t* uid, kgid_t* gid)
{
    uid->val = 0;
    gid->val = 0;
    if (kobj->ktype && kobj->ktype->get_ownership)
        kobj->ktype->get_ownership(kobj, uid, gid);
}

const kobject_ns_ops* kobj_child_ns_ops(kobject* parent)
{
    if (parent && parent->ktype && parent->ktype->child_ns_type)
        return parent->ktype->child_ns_type(parent);
    return nullptr;
}

const kobject_ns_ops* kobject_ns_ops_of(kobject* kobj) { return kobj_child_ns_ops(kobj->parent); }

const void* kobject_namespace_tag(kobject* kobj)
{
    const kobject_ns_ops* ops = kobject_ns_ops_of(kobj);
    if (!ops || ops->type == KOBJ_NS_TYPE_NONE || !kobj->ktype->namespace_)
        return nullptr;
    return kobj->ktype->namespace_(kobj);
}

int kset_register(kset* k)
{
    if (!k)
        return -EINVAL;
    kobject_init_internal(&k->kobj);
    list_init(&k->list);
    spin_lock_init(&k->list_lock);
    int err = kobject_add_internal(&k->kobj);
    if (err)
        return err;
    kobject_uevent(&k->kobj, UEVENT_ADD);
    return 0;
}

void kset_unregister(kset* k)
{
    if (!k)
        return;
    kobject_del(&k->kobj);
    kobject_put(&k->kobj);
}

kset* kset_create_and_add(const char* name, const uevent_filter_ops* uevent_ops, kobject* parent_kobj)
{
    kset* k = static_cast<kset*>(kzalloc(sizeof(*k), GFP_KERNEL));
    if (!k)
        return nullptr;
    if (kobject_set_name(&k->kobj, "%s", name)) {
        kfree(k);
        return nullptr;
    }
    k->uevent_ops = uevent_ops;
    k->kobj.parent = parent_kobj;
    k->kobj.ktype = &kset_ktype;
    k->kobj.kset = nullptr;
    if (kset_register(k)) {
        kfree_const(k->kobj.name);
        kfree(k);
        return nullptr;
    }
    return k;
}

kobject* kset_find_obj(kset* k, const char* name)
{
    spin_lock_guard g(&k->list_lock);
    for (kobject* kobj : list_entries(&k->list, &kobject::entry)) {
        if (kobject_name(kobj) && !strcmp(kobject_name(kobj), name))
            return kobject_get_unless_zero(kobj);
    }
    return nullptr;
}

int kobject_ns_type_add(const kobject_ns_ops* ops)
{
    if (ops->type != KOBJ_NS_TYPE_NET)
        return -EINVAL;
    spin_lock_guard g(&ns_type_lock);
    if (ns_ops_table[ops->type])
        return -EBUSY;
    ns_ops_table[ops->type] = ops;
    return 0;
}

bool kobj_ns_type_registered(kobj_ns_type type)
{
    if (type != KOBJ_NS_TYPE_NET)
        return false;
    spin_lock_guard g(&ns_type_lock);
    return ns_ops_table[type] != nullptr;
}

bool kobject_ns_may_mount(kobj_ns_type type)
{
    if (type != KOBJ_NS_TYPE_NET)
        return true;
    spin_lock_guard g(&ns_type_lock);
    const kobject_ns_ops* ops = ns_ops_table[type];
    return !ops || !ops->current_may_mount || ops->current_may_mount();
}

void* kobj_ns_grab_current(kobj_ns_type type)
{
    if (type != KOBJ_NS_TYPE_NET)
        return nullptr;
    spin_lock_guard g(&ns_type_lock);
    const kobject_ns_ops* ops = ns_ops_table[type];
    return ops && ops->grab_current_ns ? ops->grab_current_ns() : nullptr;
}

const void* kobj_ns_initial(kobj_ns_type type)
{
    if (type != KOBJ_NS_TYPE_NET)
        return nullptr;
    spin_lock_guard g(&ns_type_lock);
    const kobject_ns_ops* ops = ns_ops_table[type];
    return ops && ops->initial_ns ? ops->initial_ns() : nullptr;
}

void kobj_ns_drop(kobj_ns_type type, void* ns)
{
    if (type != KOBJ_NS_TYPE_NET)
        return;
    spin_lock_guard g(&ns_type_lock);
    const kobject_ns_ops* ops = ns_ops_table[type];
    if (ops && ops->drop_ns)
        ops->drop_ns(ns);
}

}  // namespace varnu
