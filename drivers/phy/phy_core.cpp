// The generic PHY framework: PHY devices of the class "phy", the providers that translate
// device-tree references into them, the lookup table for consumers without a tree node, and
// the counted operations that let several consumers share one PHY.
//
// Lock order: phy_provider_mutex, then a PHY's mutex (the provider's translate routine runs
// under the former and may look at PHYs). A lookup takes its module reference on the
// provider's owner while holding phy_provider_mutex, so the provider cannot be unloaded
// between being found and translating.
//
// The managed "destroy", "put" and "unregister" calls release what their record holds
// before forgetting it: a driver that drops a PHY early must not leave the PHY registered,
// or its device and module references held, until its own device unbinds.
#include <varnu/bug.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/generic_phy.h>
#include <varnu/idr.h>
#include <varnu/init.h>
#include <varnu/lock_guard.h>
#include <varnu/module.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

device_class* phy_class;
constinit list_head phy_provider_list = list_head_init(phy_provider_list);
constinit list_head phy_lookup_list = list_head_init(phy_lookup_list);
DEFINE_MUTEX(phy_provider_mutex);

namespace {

constinit ida phy_ida = IDA_INIT;

// The kinds of managed record; each payload is the one pointer it manages.
void devm_phy_release(device*, void* res) { phy_put(*static_cast<phy**>(res)); }
void devm_phy_consume(device*, void* res) { phy_destroy(*static_cast<phy**>(res)); }
void devm_phy_provider_release(device*, void* res)
{
    of_phy_provider_unregister(*static_cast<phy_provider**>(res));
}

int devm_phy_match(device*, void* res, void* match_data) { return *static_cast<void**>(res) == match_data; }

// Records a managed pointer made by `make`, which runs only once the record exists.
template <typename T, typename Make>
T* devm_record(device* dev, dr_release_t release, Make make)
{
    auto** ptr = static_cast<T**>(devres_alloc(release, sizeof(T*), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<T>(-ENOMEM);
    T* made = make();
    if (IS_ERR_OR_NULL(made)) {
        devres_free(ptr);
        return made;
    }
    *ptr = made;
    devres_add(dev, ptr);
    return made;
}

// Releases the managed record of `what`, warning once per call site when there is none.
#define PHY_DEVRES_RELEASE(dev, release, what, message)                                      \
    do {                                                                                     \
        int r_ = devres_release(dev, release, devm_phy_match, what);                         \
        WARN_ONCE(r_, "%s %s: " message "\n", dev_driver_string(dev), dev_name(dev));        \
    } while (0)

void phy_release(device* dev)
{
    phy* p = to_phy(dev);
    ida_free(&phy_ida, unsigned(p->id));
    kfree(p);
}

// Under phy_provider_mutex: the provider of `node`, by its device's node or as a direct
// child of its children node.
phy_provider* of_phy_provider_lookup(const of_node* node)
{
    for (phy_provider* provider : list_entries(&phy_provider_list, &phy_provider::list)) {
        if (provider->dev->of_node == node)
            return provider;
        for (of_node* child = of_get_next_child(provider->children, nullptr); child;
             child = of_get_next_child(provider->children, child)) {
            if (child == node)
                return provider;
        }
    }
    return ERR_PTR<phy_provider>(-EPROBE_DEFER);
}

// Entry `index` of `np`'s "phys", translated by its provider. A missing provider defers;
// a disabled PHY node or a USB transceiver (another registry's) is no PHY here.
phy* _of_phy_get(of_node* np, int index)
{
    of_phandle_args args;
    if (of_parse_phandle_with_args(np, "phys", "#phy-cells", index, &args))
        return ERR_PTR<phy>(-ENODEV);
    if (of_device_is_compatible(args.np, "usb-nop-xceiv")) {
        of_node_put(args.np);
        return ERR_PTR<phy>(-ENODEV);
    }
    phy* found;
    {
        mutex_guard g(&phy_provider_mutex);
        phy_provider* provider = of_phy_provider_lookup(args.np);
        if (IS_ERR(provider) || !try_module_get(provider->owner)) {
            found = ERR_PTR<phy>(-EPROBE_DEFER);
        } else {
            if (!of_device_is_available(args.np)) {
                dev_warn(provider->dev, "Requested PHY is disabled\n");
                found = ERR_PTR<phy>(-ENODEV);
            } else {
                found = provider->of_xlate(provider->dev, &args);
            }
            module_put(provider->owner);
        }
    }
    of_node_put(args.np);
    return found;
}

// The references a consumer holds on a PHY it got: its driver's module, then its device.
phy* phy_hold(phy* p)
{
    if (IS_ERR(p))
        return p;
    if (!try_module_get(p->ops->owner))
        return ERR_PTR<phy>(-EPROBE_DEFER);
    (void)get_device(&p->dev);
    return p;
}

phy* phy_find(device* dev, const char* con_id)
{
    const char* dev_id = dev_name(dev);
    mutex_guard g(&phy_provider_mutex);
    for (phy_lookup* pl : list_entries(&phy_lookup_list, &phy_lookup::node)) {
        if (!strcmp(pl->dev_id, dev_id) && !strcmp(pl->con_id, con_id))
            return pl->phy;
    }
    return ERR_PTR<phy>(-ENODEV);
}

// One counted step (init/exit, power on/off): the driver is called only on the edge of the
// count (`edge`), and a failure leaves the count as it was, so that a retry calls it again.
int phy_counted_step(phy* p, int* count, int edge, int delta, int (*op)(phy*), const char* failure)
{
    mutex_guard g(&p->mutex);
    if (*count == edge && op) {
        int ret = op(p);
        if (ret < 0) {
            dev_err(&p->dev, failure, ret);
            return ret;
        }
    }
    *count += delta;
    return 0;
}

int phy_core_init()
{
    device_class* cls = class_create(THIS_MODULE, "phy");
    if (IS_ERR(cls)) {
        pr_err("failed to create phy class --> %ld\n", PTR_ERR(cls));
        return int(PTR_ERR(cls));
    }
    cls->dev_release = phy_release;
    phy_class = cls;
    return 0;
}

}  // namespace

// ---- lookup table ----

int phy_create_lookup(phy* phy, const char* con_id, const char* dev_id)
{
    if (!phy || !dev_id || !con_id)
        return -EINVAL;
    auto* pl = static_cast<phy_lookup*>(kzalloc(sizeof(phy_lookup), GFP_KERNEL));
    if (!pl)
        return -ENOMEM;
    pl->dev_id = dev_id;
    pl->con_id = con_id;
    pl->phy = phy;
    mutex_guard g(&phy_provider_mutex);
    list_push_back(&pl->node, &phy_lookup_list);
    return 0;
}
EXPORT_SYMBOL_GPL(phy_create_lookup);

void phy_remove_lookup(phy* phy, const char* con_id, const char* dev_id)
{
    if (!phy || !dev_id || !con_id)
        return;
    mutex_guard g(&phy_provider_mutex);
    for (phy_lookup* pl : list_entries(&phy_lookup_list, &phy_lookup::node)) {
        if (pl->phy == phy && !strcmp(pl->dev_id, dev_id) && !strcmp(pl->con_id, con_id)) {
            list_unlink(&pl->node);
            kfree(pl);
            return;
        }
    }
}
EXPORT_SYMBOL_GPL(phy_remove_lookup);

// ---- operations ----

int phy_pm_runtime_get(phy* phy) { return phy ? -ENOTSUPP : 0; }
EXPORT_SYMBOL_GPL(phy_pm_runtime_get);
int phy_pm_runtime_get_sync(phy* phy) { return phy ? -ENOTSUPP : 0; }
EXPORT_SYMBOL_GPL(phy_pm_runtime_get_sync);
int phy_pm_runtime_put(phy* phy) { return phy ? -ENOTSUPP : 0; }
EXPORT_SYMBOL_GPL(phy_pm_runtime_put);
int phy_pm_runtime_put_sync(phy* phy) { return phy ? -ENOTSUPP : 0; }
EXPORT_SYMBOL_GPL(phy_pm_runtime_put_sync);
void phy_pm_runtime_allow(phy*) {}
EXPORT_SYMBOL_GPL(phy_pm_runtime_allow);
void phy_pm_runtime_forbid(phy*) {}
EXPORT_SYMBOL_GPL(phy_pm_runtime_forbid);

int phy_init(phy* phy)
{
    if (!phy)
        return 0;
    return phy_counted_step(phy, &phy->init_count, 0, 1, phy->ops->init, "phy init failed --> %d\n");
}
EXPORT_SYMBOL_GPL(phy_init);

int phy_exit(phy* phy)
{
    if (!phy)
        return 0;
    return phy_counted_step(phy, &phy->init_count, 1, -1, phy->ops->exit, "phy exit failed --> %d\n");
}
EXPORT_SYMBOL_GPL(phy_exit);

int phy_power_on(phy* phy)
{
    if (!phy)
        return 0;
    return phy_counted_step(phy, &phy->power_count, 0, 1, phy->ops->power_on, "phy poweron failed --> %d\n");
}
EXPORT_SYMBOL_GPL(phy_power_on);

int phy_power_off(phy* phy)
{
    if (!phy)
        return 0;
    return phy_counted_step(phy, &phy->power_count, 1, -1, phy->ops->power_off, "phy poweroff failed --> %d\n");
}
EXPORT_SYMBOL_GPL(phy_power_off);

int phy_set_mode_ext(phy* phy, int mode, int submode)
{
    if (!phy || !phy->ops->set_mode)
        return 0;
    mutex_guard g(&phy->mutex);
    int ret = phy->ops->set_mode(phy, mode, submode);
    if (!ret)
        phy->attrs.mode = mode;
    return ret;
}
EXPORT_SYMBOL_GPL(phy_set_mode_ext);

int phy_reset(phy* phy)
{
    if (!phy || !phy->ops->reset)
        return 0;
    mutex_guard g(&phy->mutex);
    return phy->ops->reset(phy);
}
EXPORT_SYMBOL_GPL(phy_reset);

int phy_calibrate(phy* phy)
{
    if (!phy || !phy->ops->calibrate)
        return 0;
    mutex_guard g(&phy->mutex);
    return phy->ops->calibrate(phy);
}
EXPORT_SYMBOL_GPL(phy_calibrate);

int phy_configure(phy* phy, void* opts)
{
    if (!phy)
        return -EINVAL;
    if (!phy->ops->configure)
        return -EOPNOTSUPP;
    mutex_guard g(&phy->mutex);
    return phy->ops->configure(phy, opts);
}
EXPORT_SYMBOL_GPL(phy_configure);

int phy_validate(phy* phy, int mode, int submode, void* opts)
{
    if (!phy)
        return -EINVAL;
    if (!phy->ops->validate)
        return -EOPNOTSUPP;
    mutex_guard g(&phy->mutex);
    return phy->ops->validate(phy, mode, submode, opts);
}
EXPORT_SYMBOL_GPL(phy_validate);

// ---- consumers ----

phy* of_phy_get(of_node* np, const char* con_id)
{
    int index = con_id ? of_property_match_string(np, "phy-names", con_id) : 0;
    return phy_hold(_of_phy_get(np, index));
}
EXPORT_SYMBOL_GPL(of_phy_get);

phy* phy_get(device* dev, const char* con_id)
{
    if (!con_id) {
        WARN(1, "%s %s: missing string\n", dev_driver_string(dev), dev_name(dev));
        return ERR_PTR<phy>(-EINVAL);
    }
    phy* found;
    if (dev->of_node) {
        // A name missing from "phy-names" gives a negative index, which the phandle lookup
        // refuses.
        found = _of_phy_get(dev->of_node, of_property_match_string(dev->of_node, "phy-names", con_id));
    } else {
        found = phy_find(dev, con_id);
    }
    return phy_hold(found);
}
EXPORT_SYMBOL_GPL(phy_get);

phy* phy_optional_get(device* dev, const char* con_id)
{
    phy* p = phy_get(dev, con_id);
    return PTR_ERR(p) == -ENODEV ? nullptr : p;
}
EXPORT_SYMBOL_GPL(phy_optional_get);

phy* devm_phy_get(device* dev, const char* con_id)
{
    return devm_record<phy>(dev, devm_phy_release, [&] { return phy_get(dev, con_id); });
}
EXPORT_SYMBOL_GPL(devm_phy_get);

phy* devm_phy_optional_get(device* dev, const char* con_id)
{
    phy* p = devm_phy_get(dev, con_id);
    return PTR_ERR(p) == -ENODEV ? nullptr : p;
}
EXPORT_SYMBOL_GPL(devm_phy_optional_get);

phy* devm_of_phy_get(device* dev, of_node* np, const char* con_id)
{
    return devm_record<phy>(dev, devm_phy_release, [&] { return of_phy_get(np, con_id); });
}
EXPORT_SYMBOL_GPL(devm_of_phy_get);

phy* devm_of_phy_get_by_index(device* dev, of_node* np, int index)
{
    return devm_record<phy>(dev, devm_phy_release, [&] { return phy_hold(_of_phy_get(np, index)); });
}
EXPORT_SYMBOL_GPL(devm_of_phy_get_by_index);

void phy_put(phy* phy)
{
    if (IS_ERR_OR_NULL(phy))
        return;
    {
        mutex_guard g(&phy->mutex);
        if (phy->ops->release)
            phy->ops->release(phy);
    }
    module_put(phy->ops->owner);
    put_device(&phy->dev);
}
EXPORT_SYMBOL_GPL(phy_put);

void devm_phy_put(device* dev, phy* phy)
{
    if (!phy)
        return;
    PHY_DEVRES_RELEASE(dev, devm_phy_release, phy, "couldn't find PHY resource");
}
EXPORT_SYMBOL_GPL(devm_phy_put);

// ---- drivers ----

phy* phy_create(device* dev, of_node* node, const phy_ops* ops)
{
    if (WARN_ON(!dev))
        return ERR_PTR<phy>(-EINVAL);
    auto* p = static_cast<phy*>(kzalloc(sizeof(phy), GFP_KERNEL));
    if (!p)
        return ERR_PTR<phy>(-ENOMEM);
    int id = ida_alloc(&phy_ida, GFP_KERNEL);
    if (id < 0) {
        dev_err(dev, "unable to get id\n");
        kfree(p);
        return ERR_PTR<phy>(id);
    }
    device_initialize(&p->dev);
    __mutex_init(&p->mutex, "&phy->mutex", nullptr);
    p->dev.class_ = phy_class;
    p->dev.parent = dev;
    p->dev.of_node = node ? node : dev->of_node;
    p->id = id;
    p->ops = ops;
    int ret = dev_set_name(&p->dev, "phy-%s.%d", dev_name(dev), id);
    if (!ret)
        ret = device_add(&p->dev);
    if (ret) {
        // The class's release frees the id and the record.
        put_device(&p->dev);
        return ERR_PTR<phy>(ret);
    }
    return p;
}
EXPORT_SYMBOL_GPL(phy_create);

phy* devm_phy_create(device* dev, of_node* node, const phy_ops* ops)
{
    return devm_record<phy>(dev, devm_phy_consume, [&] { return phy_create(dev, node, ops); });
}
EXPORT_SYMBOL_GPL(devm_phy_create);

void phy_destroy(phy* phy) { device_unregister(&phy->dev); }
EXPORT_SYMBOL_GPL(phy_destroy);

void devm_phy_destroy(device* dev, phy* phy)
{
    PHY_DEVRES_RELEASE(dev, devm_phy_consume, phy, "couldn't find PHY resource");
}
EXPORT_SYMBOL_GPL(devm_phy_destroy);

// ---- providers ----

phy_provider* __of_phy_provider_register(device* dev, of_node* children, module* owner, phy_xlate_t of_xlate)
{
    if (children) {
        // The PHYs' node must be the device's own or lie beneath it.
        of_node* parent = children;
        while (parent && parent != dev->of_node)
            parent = of_get_parent(parent);
        if (!parent) {
            dev_err(dev, "PHY node %pOF lies outside %pOF\n", children, dev->of_node);
            return ERR_PTR<phy_provider>(-EINVAL);
        }
    } else {
        children = dev->of_node;
    }
    auto* provider = static_cast<phy_provider*>(kzalloc(sizeof(phy_provider), GFP_KERNEL));
    if (!provider)
        return ERR_PTR<phy_provider>(-ENOMEM);
    provider->dev = dev;
    provider->children = of_node_get(children);
    provider->owner = owner;
    provider->of_xlate = of_xlate;
    mutex_guard g(&phy_provider_mutex);
    list_push_back(&provider->list, &phy_provider_list);
    return provider;
}
EXPORT_SYMBOL_GPL(__of_phy_provider_register);

phy_provider* __devm_of_phy_provider_register(device* dev, of_node* children, module* owner, phy_xlate_t of_xlate)
{
    return devm_record<phy_provider>(dev, devm_phy_provider_release,
                                     [&] { return __of_phy_provider_register(dev, children, owner, of_xlate); });
}
EXPORT_SYMBOL_GPL(__devm_of_phy_provider_register);

void of_phy_provider_unregister(phy_provider* phy_provider)
{
    if (IS_ERR(phy_provider))
        return;
    mutex_guard g(&phy_provider_mutex);
    list_unlink(&phy_provider->list);
    of_node_put(phy_provider->children);
    kfree(phy_provider);
}
EXPORT_SYMBOL_GPL(of_phy_provider_unregister);

void devm_of_phy_provider_unregister(device* dev, phy_provider* phy_provider)
{
    PHY_DEVRES_RELEASE(dev, devm_phy_provider_release, phy_provider, "couldn't find PHY provider device resource");
}
EXPORT_SYMBOL_GPL(devm_of_phy_provider_unregister);

phy* of_phy_simple_xlate(device*, of_phandle_args* args)
{
    class_dev_iter iter;
    class_dev_iter_init(&iter, phy_class, nullptr, nullptr);
    phy* found = ERR_PTR<phy>(-ENODEV);
    while (device* d = class_dev_iter_next(&iter)) {
        if (d->of_node == args->np) {
            found = to_phy(d);
            break;
        }
    }
    class_dev_iter_exit(&iter);
    return found;
}
EXPORT_SYMBOL_GPL(of_phy_simple_xlate);

device_initcall(phy_core_init);

}  // namespace varnu
