// Aggregate devices built from independently probed components (see <varnu/component.h>).
//
// Bringing up a master first assigns a component to every entry of its match list that has
// none (a component claimed by another master is never taken), then runs the master's bind
// inside an anonymous resource group on the master device. Each component binds inside two
// groups: an anonymous one on the master device, whose resources are kept (handed to the
// master's group) once the component is bound, and one on the component device named by the
// component record, which unbinding the component releases.
#include <varnu/component.h>

#include <varnu/bug.h>
#include <varnu/debugfs.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/init.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

constinit list_head component_list = list_head_init(component_list);
constinit list_head component_masters = list_head_init(component_masters);
DEFINE_MUTEX(component_mutex);
dentry* component_debugfs_dir;

namespace {

constexpr size_t COMPONENT_MATCH_GROW = 16;

bool component_mutex_held() { return __mutex_owner(&component_mutex) == current; }

// ---- debugfs ----

const char dash_line[] = "-------------------------------------------------------------\n";
static_assert(sizeof(dash_line) == 61 + 2);

int component_devices_show(seq_file* s, void* data)
{
    component_master* m = static_cast<component_master*>(s->private_);
    component_match* match = m->match;

    mutex_lock(&component_mutex);
    seq_printf(s, "%-40s %20s\n", "master name", "status");
    seq_puts(s, dash_line);
    seq_printf(s, "%-40s %20s\n\n", dev_name(m->dev), m->bound ? "bound" : "not bound");

    seq_printf(s, "%-40s %20s\n", "device name", "status");
    seq_puts(s, dash_line);
    for (size_t i = 0; i < match->num; i++) {
        component* c = match->compare[i].component;
        if (c)
            seq_printf(s, "%-40s %20s\n", dev_name(c->dev), c->bound ? "bound" : "not bound");
        else
            seq_printf(s, "%-40s %20s\n", "(unknown)", "not registered");
    }
    mutex_unlock(&component_mutex);
    return 0;
}

int component_devices_open(inode* ino, filp* file)
{
    return single_open(file, component_devices_show, ino->i_private);
}

const file_operations component_devices_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = component_devices_open,
    .release = single_release,
};

// The file is for people: a master without it works the same.
void component_master_debugfs_add(component_master* m)
{
    if (IS_ERR_OR_NULL(component_debugfs_dir))
        return;
    m->debugfs = debugfs_create_file(dev_name(m->dev), 0444, component_debugfs_dir, m,
                                     &component_devices_fops);
}

// ---- finding components ----

component_master* master_find(device* dev, const component_master_ops* ops)
{
    for (component_master* m : list_entries(&component_masters, &component_master::node)) {
        if (m->dev == dev && (!ops || m->ops == ops))
            return m;
    }
    return nullptr;
}

component* find_component(component_master* master, component_match_entry* mc)
{
    for (component* c : list_entries(&component_list, &component::node)) {
        if (c->master && c->master != master)
            continue;
        if (mc->compare && mc->compare(c->dev, mc->data))
            return c;
        if (mc->compare_typed && mc->compare_typed(c->dev, c->subcomponent, mc->data))
            return c;
    }
    return nullptr;
}

// Gives every entry without a component one: 0 when some entry finds none, else 1.
int find_components(component_master* master)
{
    component_match* match = master->match;
    for (size_t i = 0; i < match->num; i++) {
        component_match_entry* mc = &match->compare[i];
        if (mc->component)
            continue;
        component* c = find_component(master, mc);
        if (!c)
            return 0;
        mc->duplicate = c->master != nullptr;
        mc->component = c;
        c->master = master;
    }
    return 1;
}

// Forgets `c` in the master's match list.
void remove_component(component_master* master, component* c)
{
    component_match* match = master->match;
    for (size_t i = 0; i < match->num; i++) {
        if (match->compare[i].component == c) {
            match->compare[i].component = nullptr;
            match->compare[i].duplicate = false;
        }
    }
}

// 1 when the master is now bound, 0 when it is not ready (or `c`, when given, is not its
// component), or its bind's negative error.
int try_to_bring_up_master(component_master* master, component* c)
{
    if (!find_components(master))
        return 0;
    if (c && c->master != master)
        return 0;

    void* group = devres_open_group(master->dev, nullptr, GFP_KERNEL);
    if (!group)
        return -ENOMEM;
    int ret = master->ops->bind(master->dev);
    if (ret < 0) {
        devres_release_group(master->dev, group);
        if (ret != -EPROBE_DEFER)
            dev_info(master->dev, "master bind failed: %d\n", ret);
        return ret;
    }
    master->bound = true;
    return 1;
}

int try_to_bring_up_masters(component* c)
{
    int ret = 0;
    for (component_master* m : list_entries(&component_masters, &component_master::node)) {
        if (m->bound)
            continue;
        ret = try_to_bring_up_master(m, c);
        if (ret != 0)
            break;
    }
    return ret;
}

void take_down_master(component_master* master)
{
    if (!master->bound)
        return;
    master->ops->unbind(master->dev);
    devres_release_group(master->dev, nullptr);
    master->bound = false;
}

// Takes the master off the list and gives up its claims: afterwards nothing reaches it but
// its debugfs file, which component_master_free removes (outside component_mutex: a reader
// of the file waits for the lock while holding the file, so removing it under the lock could
// wait forever). Its match entries are emptied too, so that such a reader never follows an
// entry to a component deleted meanwhile.
void component_master_unlink(component_master* master)
{
    list_unlink(&master->node);
    component_match* match = master->match;
    for (size_t i = 0; i < match->num; i++) {
        component* c = match->compare[i].component;
        if (c && c->master == master)
            c->master = nullptr;
        match->compare[i].component = nullptr;
        match->compare[i].duplicate = false;
    }
}

void component_master_free(component_master* master)
{
    debugfs_remove(master->debugfs);
    kfree(master);
}

// ---- match lists ----

void devm_component_match_release(device* master, void* res)
{
    component_match* match = static_cast<component_match*>(res);
    for (size_t i = 0; i < match->num; i++) {
        component_match_entry* mc = &match->compare[i];
        if (mc->release)
            mc->release(master, mc->data);
    }
    kfree(match->compare);
}

// Moves the entries into an array of `num` entries: 0 or -ENOMEM (the list unchanged).
int component_match_realloc(component_match* match, size_t num)
{
    if (match->alloc == num)
        return 0;
    component_match_entry* entries =
        static_cast<component_match_entry*>(kmalloc_array(num, sizeof(*entries), GFP_KERNEL));
    if (!entries)
        return -ENOMEM;
    size_t keep = match->num < num ? match->num : num;
    if (match->compare) {
        memcpy(entries, match->compare, keep * sizeof(*entries));
        kfree(match->compare);
    }
    match->compare = entries;
    match->alloc = num;
    return 0;
}

void component_match_add_entry(device* master, component_match** matchptr,
                               component_release_t release, component_compare_t compare,
                               component_compare_typed_t compare_typed, void* data)
{
    component_match* match = *matchptr;
    if (IS_ERR(match))
        return;

    if (!match) {
        match = static_cast<component_match*>(
            devres_alloc(devm_component_match_release, sizeof(*match), GFP_KERNEL));
        if (!match) {
            *matchptr = static_cast<component_match*>(ERR_PTR(-ENOMEM));
            return;
        }
        devres_add(master, match);
        *matchptr = match;
    }

    if (match->num == match->alloc) {
        size_t grown;
        if (__builtin_add_overflow(match->alloc, COMPONENT_MATCH_GROW, &grown) ||
            component_match_realloc(match, grown)) {
            *matchptr = static_cast<component_match*>(ERR_PTR(-ENOMEM));
            return;
        }
    }

    component_match_entry* mc = &match->compare[match->num];
    mc->data = data;
    mc->compare = compare;
    mc->compare_typed = compare_typed;
    mc->release = release;
    mc->component = nullptr;
    mc->duplicate = false;
    match->num++;
}

// ---- binding components ----

int component_bind(component* c, component_master* master, void* data)
{
    // The master's group gathers what the component's bind acquires on the master device;
    // the component's own group, what it acquires on its device.
    if (!devres_open_group(master->dev, nullptr, GFP_KERNEL))
        return -ENOMEM;
    if (!devres_open_group(c->dev, c, GFP_KERNEL)) {
        devres_release_group(master->dev, nullptr);
        return -ENOMEM;
    }

    int ret = c->ops->bind(c->dev, master->dev, data);
    if (!ret) {
        c->bound = true;
        devres_close_group(c->dev, nullptr);
        devres_remove_group(master->dev, nullptr);
        dev_info(master->dev, "bound %s (ops %ps)\n", dev_name(c->dev), c->ops);
    } else {
        devres_release_group(c->dev, nullptr);
        devres_release_group(master->dev, nullptr);
        if (ret != -EPROBE_DEFER)
            dev_err(master->dev, "failed to bind %s (ops %ps): %d\n", dev_name(c->dev), c->ops, ret);
    }
    return ret;
}

void component_unbind(component* c, component_master* master, void* data)
{
    WARN_ON(!c->bound);
    if (c->ops && c->ops->unbind)
        c->ops->unbind(c->dev, master->dev, data);
    c->bound = false;
    // Frees everything the component acquired while binding.
    devres_release_group(c->dev, c);
}

int __component_add(device* dev, const component_ops* ops, int subcomponent)
{
    component* c = static_cast<component*>(kzalloc(sizeof(*c), GFP_KERNEL));
    if (!c)
        return -ENOMEM;
    c->ops = ops;
    c->dev = dev;
    c->subcomponent = subcomponent;

    mutex_lock(&component_mutex);
    list_push_back(&c->node, &component_list);
    int ret = try_to_bring_up_masters(c);
    if (ret < 0) {
        if (c->master)
            remove_component(c->master, c);
        list_unlink(&c->node);
        kfree(c);
    }
    mutex_unlock(&component_mutex);
    return ret < 0 ? ret : 0;
}

int component_debug_init_call() { return component_debug_init(); }

}  // namespace

int component_debug_init()
{
    component_debugfs_dir = debugfs_create_dir("device_component", nullptr);
    return 0;
}
// debugfs is registered at the fs level.
device_initcall(component_debug_init_call);

void component_match_add_release(device* master, component_match** matchptr,
                                 component_release_t release, component_compare_t compare,
                                 void* data)
{
    component_match_add_entry(master, matchptr, release, compare, nullptr, data);
}

void component_match_add_typed(device* master, component_match** matchptr,
                               component_compare_typed_t compare_typed, void* data)
{
    component_match_add_entry(master, matchptr, nullptr, nullptr, compare_typed, data);
}

int component_master_add_with_match(device* dev, const component_master_ops* ops,
                                    component_match* match)
{
    // A list whose building failed carries its error; a master without one has nothing to
    // wait for and nothing to bind.
    if (IS_ERR(match))
        return int(PTR_ERR(match));
    if (!match)
        return -EINVAL;

    int ret = component_match_realloc(match, match->num);
    if (ret)
        return ret;

    component_master* master = static_cast<component_master*>(kzalloc(sizeof(*master), GFP_KERNEL));
    if (!master)
        return -ENOMEM;
    master->dev = dev;
    master->ops = ops;
    master->match = match;
    component_master_debugfs_add(master);

    mutex_lock(&component_mutex);
    list_push_front(&master->node, &component_masters);
    ret = try_to_bring_up_master(master, nullptr);
    if (ret < 0)
        component_master_unlink(master);
    mutex_unlock(&component_mutex);

    if (ret < 0) {
        component_master_free(master);
        return ret;
    }
    return 0;
}

void component_master_del(device* dev, const component_master_ops* ops)
{
    mutex_lock(&component_mutex);
    component_master* master = master_find(dev, ops);
    if (master) {
        take_down_master(master);
        component_master_unlink(master);
    }
    mutex_unlock(&component_mutex);
    if (master)
        component_master_free(master);
}

int component_add(device* dev, const component_ops* ops) { return __component_add(dev, ops, 0); }

int component_add_typed(device* dev, const component_ops* ops, int subcomponent)
{
    if (WARN_ON(subcomponent == 0))
        return -EINVAL;
    return __component_add(dev, ops, subcomponent);
}

void component_del(device* dev, const component_ops* ops)
{
    component* found = nullptr;
    mutex_lock(&component_mutex);
    for (component* c : list_entries(&component_list, &component::node)) {
        if (c->dev == dev && c->ops == ops) {
            found = c;
            break;
        }
    }
    if (found) {
        if (found->master) {
            take_down_master(found->master);
            remove_component(found->master, found);
        }
        list_unlink(&found->node);
    }
    mutex_unlock(&component_mutex);

    WARN_ON(!found);
    kfree(found);
}

int component_bind_all(device* dev, void* data)
{
    WARN_ON(!component_mutex_held());

    component_master* master = master_find(dev, nullptr);
    if (!master)
        return -EINVAL;

    component_match* match = master->match;
    size_t i;
    int ret = 0;
    for (i = 0; i < match->num; i++) {
        component_match_entry* mc = &match->compare[i];
        if (!mc->duplicate && mc->component) {
            ret = component_bind(mc->component, master, data);
            if (ret)
                break;
        }
    }
    if (ret) {
        while (i-- > 0) {
            component_match_entry* mc = &match->compare[i];
            if (!mc->duplicate && mc->component)
                component_unbind(mc->component, master, data);
        }
    }
    return ret;
}

void component_unbind_all(device* dev, void* data)
{
    WARN_ON(!component_mutex_held());

    component_master* master = master_find(dev, nullptr);
    if (!master)
        return;

    component_match* match = master->match;
    for (size_t i = match->num; i-- > 0;) {
        component_match_entry* mc = &match->compare[i];
        if (!mc->duplicate && mc->component)
            component_unbind(mc->component, master, data);
    }
}

}  // namespace varnu
