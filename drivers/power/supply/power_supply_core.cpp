// The power-supply class's core: registration of a driver's supply, its property calls, which
// supply feeds which, the change notification that runs in process context, and battery data
// read from the device tree, and the supply's side of the thermal class: a supply that reports
// its temperature is a zone, one whose charge limit can be set is a cooling device.
//
// A supply is usable while its use count is positive: registration raises it last, each
// lookup by name or phandle raises it until power_supply_put, unregistration drops the
// registration's share first. The changed flag is the only state touched from interrupt
// context; it is set and cleared with interrupts disabled and the work does the rest.
#include <varnu/byteorder.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/kobject.h>
#include <varnu/math64.h>
#include <varnu/notifier.h>
#include <varnu/of.h>
#include <varnu/power_supply.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>
#include <varnu/thermal.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

#include "power_supply.h"

namespace varnu {

// Turns a driver's descriptor into a device of the power-supply class and answers for it until it
// is unregistered. Relations between supplies are held as names, so a question about who feeds
// whom walks the class and puts each pair to power_supply_feeds. A reported change sets a flag and
// queues a work item, which tells the supplies fed by this one, refreshes the LED triggers, calls
// the chain below and sends a uevent, in that order. The thermal callbacks reach the driver
// through the same checked property calls as other readers. Battery data stands apart: the caller
// fills an info structure, looks capacities up in it and hands its tables back.
notifier_head_atomic power_supply_notifier_chain = {nullptr};

namespace {

enum class wakeup_source { yes, no };

// The first notice comes a little after registration, so that the driver's probe has
// finished (3 jiffies, 12 ms).
constexpr unsigned long FIRST_CHANGE_DELAY = 3;

// Relies on registration storing the supply as driver data before device_add, so any device met in
// a class walk already has it.
power_supply* supply_of(device* dev) { return static_cast<power_supply*>(dev_get_drvdata(dev)); }

bool usable(power_supply* psy) { return atomic_read(&psy->use_cnt) > 0; }

// Called for each device of the class with the changed supply as data. It returns 0 in every case
// because a nonzero result would end the walk and leave later supplies untold.
int changed_work_one(device* dev, void* data)
{
    power_supply* psy = static_cast<power_supply*>(data);
    power_supply* pst = supply_of(dev);
    if (power_supply_feeds(psy, pst) && pst->desc->external_power_changed)
        pst->desc->external_power_changed(pst);
    return 0;
}

void power_supply_change_work(work_item* work)
{
    power_supply* psy = container_of(work, &power_supply::changed_work);
    // The flag is tested and cleared as one step against power_supply_changed. Several reports
    // made before the work runs therefore collapse into a single pass.
    irq_save_guard irq;
    if (!psy->changed)
        return;
    // Cleared before the notifications go out, not after: a change reported while they are running
    // sets the flag again and queues another pass, where a later clear would lose it.
    psy->changed = false;
    // Interrupts must be back on before the walk, since the drivers' callbacks and the property
    // reads behind the LED refresh may sleep.
    irq.unlock();
    (void)class_for_each_device(power_supply_device_class, nullptr, psy, changed_work_one);
    power_supply_leds_refresh(psy);
    (void)atomic_notifier_call_chain(&power_supply_notifier_chain, PSY_EVENT_PROP_CHANGED, psy);
    (void)kobject_uevent(&psy->dev.kobj, UEVENT_CHANGE);
}

// The parent's lock keeps the first notice from racing with the rest of the driver's probe;
// a supply removed meanwhile gives up.
void power_supply_first_change_work(work_item* work)
{
    power_supply* psy = container_of(to_delayed_work(work), &power_supply::deferred_register_work);
    device* parent = psy->dev.parent;
    if (parent) {
        // Polls instead of blocking on the lock. An unregistration made with the parent's lock
        // held waits for this work to end, so a plain lock here would deadlock; the removing flag
        // is looked at between attempts, 10 ms apart.
        while (!device_trylock(parent)) {
            if (READ_ONCE(psy->removing))
                return;
            msleep(10);
        }
    }
    // Takes the ordinary path, so the first notice reaches fed supplies, LEDs, notifiers and user
    // space just as a later one does.
    power_supply_changed(psy);
    if (parent)
        device_unlock(parent);
}

// Runs when the last reference to the embedded device is dropped, which may be well after
// unregistration if someone still holds the supply. The device lies inside the supply, so this one
// kfree releases both.
void power_supply_release(device* dev)
{
    power_supply* psy = container_of(dev, &power_supply::dev);
    kfree(psy);
}

int match_supply_node(device* dev, const void* np)
{
    return supply_of(dev)->of_node == np;
}

// Adapts match_supply_node to the callback type of class_for_each_device, which passes a non-const
// pointer. The match result of 1 ends the walk and becomes its return value.
int find_supply_by_node(device* dev, void* np) { return match_supply_node(dev, np); }

// Called once per registered supply. It goes through all phandles of the new supply's node and
// puts the registered supply's name in the slot of each phandle that points to it, so slot order
// follows the property, not the order of registration.
int populate_supplied_from(device* dev, void* data)
{
    power_supply* psy = static_cast<power_supply*>(data);
    power_supply* epsy = supply_of(dev);
    for (int i = 0;; i++) {
        device_node* np = of_parse_phandle(psy->of_node, "power-supplies", i);
        if (!np)
            break;
        if (np == epsy->of_node) {
            pr_info("%s: Found supply : %s\n", psy->desc->name, epsy->desc->name);
            // Only the pointer is stored, not a copy of the name. The cast drops const merely to
            // fit the field's type.
            psy->supplied_from[i] = const_cast<char*>(epsy->desc->name);
            psy->num_supplies++;
        }
    }
    return 0;
}

// Every supply named by the node's "power-supplies" must be registered already; the list of
// their names is kept with the device.
int check_suppliers(power_supply* psy)
{
    if (psy->supplied_from && psy->num_supplies > 0)
        return 0;
    if (!psy->of_node)
        return 0;
    // The first pass only counts the phandles and checks that each one has a registered supply;
    // names are filled in by a second walk once the array's size is known. With three phandles of
    // which the second is not yet registered, it stops at index 1 with -EPROBE_DEFER and allocates
    // nothing.
    int count = 0;
    for (;; count++) {
        device_node* np = of_parse_phandle(psy->of_node, "power-supplies", count);
        if (!np)
            break;
        int found = class_for_each_device(power_supply_device_class, nullptr, np, find_supply_by_node);
        if (found < 0)
            return found;
        if (!found)
            return -EPROBE_DEFER;
    }
    if (!count)
        return 0;
    // Managed memory tied to the supply's own device, so neither the failure path nor
    // unregistration frees it by hand. It starts zeroed, which lets power_supply_feeds skip a slot
    // without a name.
    psy->supplied_from = static_cast<char**>(devm_kcalloc(&psy->dev, size_t(count), sizeof(char*), GFP_KERNEL));
    if (!psy->supplied_from)
        return -ENOMEM;
    return class_for_each_device(power_supply_device_class, nullptr, psy, populate_supplied_from);
}

int power_supply_resolve_suppliers(power_supply* psy)
{
    int ret = check_suppliers(psy);
    if (ret)
        pr_info("Not all required supplies found, defer probe\n");
    return ret;
}

// Registration uses this to decide from the descriptor alone which extras a supply gets: a thermal
// zone, a cooling device, and the check of its USB types.
bool lists_property(const power_supply_descriptor* desc, power_supply_property psp)
{
    for (size_t i = 0; i < desc->num_properties; i++)
        if (desc->properties[i] == psp)
            return true;
    return false;
}

// The supply's zone has no trips and is not polled: it is a temperature source for readers of
// its files and for whatever looks it up by name. The core takes the table as non-const.
constinit thermal_zone_ops psy_tzd_ops = {.get_temp = power_supply_zone_get_temp};

const cooling_device_ops psy_tcd_ops = {
    .get_max_state = power_supply_cooler_get_max,
    .get_cur_state = power_supply_cooler_get_cur,
    .set_cur_state = power_supply_cooler_set_cur,
};

// Both run before the supply is usable: the zone's first update at registration reads -EAGAIN,
// which the thermal core passes over in silence.
[[nodiscard]] int psy_register_thermal(power_supply* psy)
{
    // A driver can opt out with no_thermal even though it reports a temperature. The field then
    // stays null from the zeroed allocation, and the unregister function passes over it.
    if (psy->desc->no_thermal || !lists_property(psy->desc, POWER_SUPPLY_PROP_TEMP))
        return 0;
    psy->tzd = thermal_zone_device_register(psy->desc->name, 0, 0, psy, &psy_tzd_ops, nullptr, 0, 0);
    return IS_ERR(psy->tzd) ? int(PTR_ERR(psy->tzd)) : 0;
}

[[nodiscard]] int psy_register_cooler(power_supply* psy)
{
    if (!lists_property(psy->desc, POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT))
        return 0;
    psy->tcd = thermal_cooling_device_register(psy->desc->name, psy, &psy_tcd_ops);
    return IS_ERR(psy->tcd) ? int(PTR_ERR(psy->tcd)) : 0;
}

// A failed registration leaves its error pointer in the field: only a real one is undone.
void psy_unregister_thermal(power_supply* psy)
{
    if (!IS_ERR_OR_NULL(psy->tzd))
        thermal_zone_device_unregister(psy->tzd);
    psy->tzd = nullptr;
}

void psy_unregister_cooler(power_supply* psy)
{
    if (!IS_ERR_OR_NULL(psy->tcd))
        thermal_cooling_device_unregister(psy->tcd);
    psy->tcd = nullptr;
}

power_supply* __power_supply_register(device* parent, const power_supply_descriptor* desc,
                                      const power_supply_options* cfg, wakeup_source ws)
{
    (void)ws;  // no supply can wake this system: there is no wake-up source to record it on
    // A missing parent draws a warning but does not stop registration. The first change work copes
    // with it by skipping the lock.
    if (!parent)
        pr_warn("%s: Expected proper parent device for '%s'\n", "__power_supply_register",
                desc && desc->name ? desc->name : "(null)");
    // The descriptor is kept by pointer and read for as long as the supply lives, so it must
    // outlive the supply. An empty property list is refused here, before anything is allocated.
    if (!desc || !desc->name || !desc->properties || !desc->num_properties)
        return ERR_PTR<power_supply>(-EINVAL);
    if (lists_property(desc, POWER_SUPPLY_PROP_USB_TYPE) && (!desc->usb_types || !desc->num_usb_types))
        return ERR_PTR<power_supply>(-EINVAL);

    auto* psy = static_cast<power_supply*>(kzalloc(sizeof(power_supply), GFP_KERNEL));
    if (!psy)
        return ERR_PTR<power_supply>(-ENOMEM);
    device* dev = &psy->dev;
    // From this call on the structure belongs to the device's reference count: every later failure
    // must end in put_device, which reaches power_supply_release, and never in a direct kfree.
    device_initialize(dev);
    dev->class_ = power_supply_device_class;
    dev->type = &power_supply_dev_type;
    dev->parent = parent;
    dev->release = power_supply_release;
    dev_set_drvdata(dev, psy);
    psy->desc = desc;
    if (cfg) {
        dev->groups = cfg->attr_grp;
        psy->drv_data = cfg->drv_data;
        // A firmware node, when given, takes precedence over the plain device-tree node, even if
        // it converts to no node at all.
        psy->of_node = cfg->fwnode ? to_of_node(cfg->fwnode) : cfg->of_node;
        psy->supplied_to = cfg->supplied_to;
        psy->num_supplicants = cfg->num_supplicants;
    }
    int rc = dev_set_name(dev, "%s", desc->name);
    if (rc)
        goto fail;
    INIT_WORK(&psy->changed_work, power_supply_change_work);
    INIT_DELAYED_WORK(&psy->deferred_register_work, power_supply_first_change_work);
    // Done before device_add, so a supply that has to be deferred never becomes visible, and the
    // class walks inside do not meet the supply itself. A node that names itself as its own
    // supplier would thus be deferred.
    rc = power_supply_resolve_suppliers(psy);
    if (rc)
        goto fail;
    // Makes the supply visible to class walks and to user space while its use count is still zero.
    // Property reads arriving in this window get -EAGAIN until the count is raised below.
    rc = device_add(dev);
    if (rc)
        goto fail;
    rc = psy_register_thermal(psy);
    if (rc)
        goto fail_added;
    rc = psy_register_cooler(psy);
    if (rc)
        goto fail_added;
    rc = power_supply_leds_create(psy);
    if (rc)
        goto fail_added;
    // Opens the property calls. Every step that can fail lies above this line, so the error paths
    // never have to take back a supply that was already usable.
    atomic_inc(&psy->use_cnt);
    psy->initialized = true;
    (void)queue_delayed_work(system_power_efficient_wq, &psy->deferred_register_work, FIRST_CHANGE_DELAY);
    return psy;

// Reached from any failure after device_add. Both unregister helpers accept a null or error
// pointer, so it does not matter how far registration got; the LED triggers are absent here
// because a failed create removes its own.
fail_added:
    psy_unregister_cooler(psy);
    psy_unregister_thermal(psy);
    device_del(dev);
fail:
    put_device(dev);
    return ERR_PTR<power_supply>(rc);
}

void devm_power_supply_release(device*, void* res) { power_supply_unregister(*static_cast<power_supply**>(res)); }

power_supply* devm_register(device* parent, const power_supply_descriptor* desc, const power_supply_options* cfg,
                            wakeup_source ws)
{
    // The record is allocated before registering, so that once the supply exists nothing further
    // can fail and no registration has to be undone. The record holds just the pointer, which the
    // release callback passes to power_supply_unregister.
    auto** ptr = static_cast<power_supply**>(devres_alloc(devm_power_supply_release, sizeof(power_supply*), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<power_supply>(-ENOMEM);
    power_supply* psy = __power_supply_register(parent, desc, cfg, ws);
    if (IS_ERR(psy)) {
        devres_free(ptr);
        return psy;
    }
    *ptr = psy;
    devres_add(parent, ptr);
    return psy;
}

void devm_power_supply_put(device*, void* res) { power_supply_put(*static_cast<power_supply**>(res)); }

// Carries the asking supply into the class walk and the number of its suppliers out. The count
// tells "no supplier at all" from "suppliers present, none online", which the walk's result of 0
// cannot.
struct supplied_count {
    power_supply* psy;
    unsigned count;
};

int am_i_supplied_one(device* dev, void* data)
{
    auto* d = static_cast<supplied_count*>(data);
    power_supply* epsy = supply_of(dev);
    if (!power_supply_feeds(epsy, d->psy))
        return 0;
    // Counted before the property is read: a supplier that cannot report its online state still
    // counts as a supplier, but the walk goes on to the next.
    d->count++;
    power_supply_value ret = {};
    if (!power_supply_get_property(epsy, POWER_SUPPLY_PROP_ONLINE, &ret))
        return ret.intval;
    return 0;
}

// A battery is counted but never asked, because running from one is not being supplied. With a
// battery and an unplugged charger the count is 2 and the walk gives 0; with a battery and a
// charger whose online value is 1 it gives 1.
int system_supplied_one(device* dev, void* data)
{
    unsigned* count = static_cast<unsigned*>(data);
    power_supply* psy = supply_of(dev);
    (*count)++;
    if (psy->desc->type == POWER_SUPPLY_TYPE_BATTERY)
        return 0;
    power_supply_value ret = {};
    if (!power_supply_get_property(psy, POWER_SUPPLY_PROP_ONLINE, &ret))
        return ret.intval;
    return 0;
}

int supplier_current_max(device* dev, void* data)
{
    power_supply* psy = static_cast<power_supply*>(data);
    power_supply* epsy = supply_of(dev);
    if (!power_supply_feeds(epsy, psy))
        return 0;
    power_supply_value ret = {};
    // A supplier that fails to report its maximum is passed over like one that reports 0, so the
    // search goes on to the next supplier.
    if (power_supply_get_property(epsy, POWER_SUPPLY_PROP_CURRENT_MAX, &ret))
        return 0;
    return ret.intval;
}

int match_name(device* dev, const void* name)
{
    return strcmp(supply_of(dev)->desc->name, static_cast<const char*>(name)) == 0;
}

// Completes a lookup by name or phandle. The device reference taken by class_find_device is kept
// and the use count is raised beside it; power_supply_put gives back both. Nothing found stays
// null.
power_supply* take_found(device* dev)
{
    if (!dev)
        return nullptr;
    power_supply* psy = supply_of(dev);
    atomic_inc(&psy->use_cnt);
    return psy;
}

}  // namespace

// ---- registration ----

power_supply* power_supply_register(device* parent, const power_supply_descriptor* desc,
                                    const power_supply_options* cfg)
{
    return __power_supply_register(parent, desc, cfg, wakeup_source::yes);
}

power_supply* power_supply_register_no_ws(device* parent, const power_supply_descriptor* desc,
                                          const power_supply_options* cfg)
{
    return __power_supply_register(parent, desc, cfg, wakeup_source::no);
}

power_supply* devm_power_supply_register(device* parent, const power_supply_descriptor* desc,
                                         const power_supply_options* cfg)
{
    return devm_register(parent, desc, cfg, wakeup_source::yes);
}

power_supply* devm_power_supply_register_no_ws(device* parent, const power_supply_descriptor* desc,
                                               const power_supply_options* cfg)
{
    return devm_register(parent, desc, cfg, wakeup_source::no);
}

void power_supply_unregister(power_supply* psy)
{
    // The registration's own share must be the last one. A nonzero result means that someone who
    // looked the supply up has not yet called power_supply_put, and it is reported, though removal
    // still goes ahead.
    WARN_ON(atomic_dec_return(&psy->use_cnt));
    // Set before the delayed work is cancelled, since cancelling waits for a running instance. If
    // the caller holds the parent's lock, that instance can never get it and leaves its loop only
    // on seeing this flag.
    WRITE_ONCE(psy->removing, true);
    (void)cancel_work_sync(&psy->changed_work);
    (void)cancel_delayed_work_sync(&psy->deferred_register_work);
    sysfs_remove_link(&psy->dev.kobj, "powers");
    power_supply_leds_remove(psy);
    psy_unregister_cooler(psy);
    psy_unregister_thermal(psy);
    device_unregister(&psy->dev);
}

// ---- properties and relations ----

int power_supply_get_property(power_supply* psy, power_supply_property psp, power_supply_value* val)
{
    // Before registration completes the answer is -EAGAIN, so the reader may try again; once the
    // supply has been usable and its count is back at zero it is -ENODEV, which is final.
    if (!usable(psy))
        return psy->initialized ? -ENODEV : -EAGAIN;
    return psy->desc->get_property(psy, psp, val);
}

int power_supply_set_property(power_supply* psy, power_supply_property psp, const power_supply_value* val)
{
    if (!usable(psy) || !psy->desc->set_property)
        return -ENODEV;
    return psy->desc->set_property(psy, psp, val);
}

int power_supply_property_is_writeable(power_supply* psy, power_supply_property psp)
{
    if (!usable(psy) || !psy->desc->property_is_writeable)
        return -ENODEV;
    return psy->desc->property_is_writeable(psy, psp);
}

void power_supply_external_power_changed(power_supply* psy)
{
    if (!usable(psy) || !psy->desc->external_power_changed)
        return;
    psy->desc->external_power_changed(psy);
}

int power_supply_set_battery_charged(power_supply* psy)
{
    if (atomic_read(&psy->use_cnt) >= 0 && psy->desc->type == POWER_SUPPLY_TYPE_BATTERY &&
        psy->desc->set_charged) {
        psy->desc->set_charged(psy);
        return 0;
    }
    return -EINVAL;
}

// The relation can be declared from either end, by the fed supply's list of suppliers or by the
// supplier's list of supplicants, and is matched by name. If the fed supply has a list, that list
// alone decides: a supplier missing from it does not feed the supply, even if its own supplied_to
// names it.
bool power_supply_feeds(power_supply* supplier, power_supply* supply)
{
    if (!supply->supplied_from && !supplier->supplied_to)
        return false;
    if (supply->supplied_from) {
        if (!supplier->desc->name)
            return false;
        for (size_t i = 0; i < supply->num_supplies; i++)
            if (supply->supplied_from[i] && !strcmp(supplier->desc->name, supply->supplied_from[i]))
                return true;
        return false;
    }
    if (!supply->desc->name)
        return false;
    for (size_t i = 0; i < supplier->num_supplicants; i++)
        if (!strcmp(supplier->supplied_to[i], supply->desc->name))
            return true;
    return false;
}

int power_supply_am_i_supplied(power_supply* psy)
{
    // The walk ends at the first supplier whose online value is nonzero, and that value is
    // returned as it stands. The result is 0 if no supplier is online and -ENODEV if the supply
    // has none.
    supplied_count data = {psy, 0};
    int ret = class_for_each_device(power_supply_device_class, nullptr, &data, am_i_supplied_one);
    if (!data.count)
        return -ENODEV;
    return ret;
}

int power_supply_is_system_supplied()
{
    unsigned count = 0;
    int ret = class_for_each_device(power_supply_device_class, nullptr, &count, system_supplied_one);
    // With no supply at all the system runs from mains power.
    if (!count)
        return 1;
    return ret;
}

int power_supply_set_input_current_limit_from_supplier(power_supply* psy)
{
    if (!psy->desc->set_property)
        return -EINVAL;
    // Takes the first nonzero maximum in walk order; limits are neither added nor compared. With
    // suppliers reporting 0, 1500000 and 2000000 in that order, 1500000 is set. A negative value
    // is returned as the error, and 0 means that no supplier offered a limit.
    int limit = class_for_each_device(power_supply_device_class, nullptr, psy, supplier_current_max);
    if (limit <= 0)
        return limit ? limit : -ENODEV;
    power_supply_value val = {};
    val.intval = limit;
    return psy->desc->set_property(psy, POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT, &val);
}

power_supply* power_supply_get_by_name(const char* name)
{
    return take_found(class_find_device(power_supply_device_class, nullptr, name, match_name));
}

// Has two kinds of failure: an error pointer if the property names no node, and null if the node
// is there but its supply is not registered. Callers must test for both.
power_supply* power_supply_get_by_phandle(device_node* np, const char* property)
{
    device_node* supply_np = of_parse_phandle(np, property, 0);
    if (!supply_np)
        return ERR_PTR<power_supply>(-ENODEV);
    return take_found(class_find_device(power_supply_device_class, nullptr, supply_np, match_supply_node));
}

power_supply* devm_power_supply_get_by_phandle(device* dev, const char* property)
{
    if (!dev->of_node)
        return ERR_PTR<power_supply>(-ENODEV);
    auto** ptr = static_cast<power_supply**>(devres_alloc(devm_power_supply_put, sizeof(power_supply*), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<power_supply>(-ENOMEM);
    power_supply* psy = power_supply_get_by_phandle(dev->of_node, property);
    // Null is passed on as well as an error pointer, so the caller can still tell an unregistered
    // supply from a missing property. In neither case is there anything to put back later, so the
    // record is freed.
    if (IS_ERR_OR_NULL(psy)) {
        devres_free(ptr);
        return psy;
    }
    *ptr = psy;
    devres_add(dev, ptr);
    return psy;
}

void power_supply_put(power_supply* psy)
{
    // The count goes down first, because dropping the device reference may free the supply that
    // holds it.
    atomic_dec(&psy->use_cnt);
    put_device(&psy->dev);
}

// The link has a fixed name, so a supply can have one at a time. Unregistration removes it.
int power_supply_powers(power_supply* psy, device* dev)
{
    return sysfs_create_link(&psy->dev.kobj, &dev->kobj, "powers");
}

void power_supply_changed(power_supply* psy)
{
    {
        // The guard's scope covers just the flag and closes before the work is queued. The flag
        // has to be set first, or the work could run, find it clear and do nothing.
        irq_save_guard irq;
        psy->changed = true;
    }
    (void)schedule_work(&psy->changed_work);
}

int power_supply_reg_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_register(&power_supply_notifier_chain, nb);
}

void power_supply_unreg_notifier(notifier_block* nb)
{
    (void)atomic_notifier_chain_unregister(&power_supply_notifier_chain, nb);
}

void* power_supply_get_drvdata(power_supply* psy) { return psy->drv_data; }

// ---- the thermal side ----

int power_supply_zone_get_temp(thermal_zone* tzd, int* temp)
{
    // The supply was given as the zone's private data at registration. As an example of the
    // conversion below, a reading of 253 (25.3 degrees) becomes 25300 millidegrees, while anything
    // above 21474836 is held at INT_MAX.
    auto* psy = static_cast<power_supply*>(tzd->devdata);
    power_supply_value val = {};
    int ret = power_supply_get_property(psy, POWER_SUPPLY_PROP_TEMP, &val);
    if (ret)
        return ret;
    // Tenths of a degree to millidegrees; a reading no battery could report saturates rather
    // than wrapping round to the other end of the scale.
    s64 milli = s64(val.intval) * 100;
    *temp = milli > INT_MAX ? INT_MAX : milli < INT_MIN ? INT_MIN : int(milli);
    return 0;
}

namespace {

[[nodiscard]] int cooler_read(cooling_device* tcd, power_supply_property psp, unsigned long* state)
{
    auto* psy = static_cast<power_supply*>(tcd->devdata);
    power_supply_value val = {};
    int ret = power_supply_get_property(psy, psp, &val);
    if (ret)
        return ret;
    *state = static_cast<unsigned long>(val.intval);
    return 0;
}

}  // namespace

int power_supply_cooler_get_max(cooling_device* tcd, unsigned long* state)
{
    return cooler_read(tcd, POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX, state);
}

int power_supply_cooler_get_cur(cooling_device* tcd, unsigned long* state)
{
    return cooler_read(tcd, POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT, state);
}

int power_supply_cooler_set_cur(cooling_device* tcd, unsigned long state)
{
    // A state written to cur_state may not fit the property's value.
    if (state > static_cast<unsigned long>(INT_MAX))
        return -EINVAL;
    power_supply_value val = {};
    val.intval = s32(state);
    return power_supply_set_property(static_cast<power_supply*>(tcd->devdata),
                                     POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT, &val);
}

// ---- battery information ----

int power_supply_get_battery_info(power_supply* psy, power_supply_battery_info* info)
{
    // This array and the next run in parallel: entry i here receives the property named by entry i
    // there. The assertion checks only that the lengths agree, so a new field must go at the same
    // position in both.
    s32* design[] = {
        &info->energy_full_design_uwh,         &info->charge_full_design_uah,
        &info->voltage_min_design_uv,          &info->voltage_max_design_uv,
        &info->precharge_current_ua,           &info->charge_term_current_ua,
        &info->constant_charge_current_max_ua, &info->constant_charge_voltage_max_uv,
        &info->factory_internal_resistance_uohm,
    };
    static constexpr const char* design_props[] = {
        "energy-full-design-microwatt-hours",   "charge-full-design-microamp-hours",
        "voltage-min-design-microvolt",         "voltage-max-design-microvolt",
        "precharge-current-microamp",           "charge-term-current-microamp",
        "constant-charge-current-max-microamp", "constant-charge-voltage-max-microvolt",
        "factory-internal-resistance-micro-ohms",
    };
    static_assert(ARRAY_SIZE(design) == ARRAY_SIZE(design_props));
    // Every field starts as -EINVAL, which callers read as "not given in the tree". All of it is
    // set before the first early return, so power_supply_put_battery_info may follow any failure.
    for (s32* v : design)
        *v = -EINVAL;
    for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX; i++) {
        info->ocv_temp[i] = -EINVAL;
        info->ocv_table[i] = nullptr;
        info->ocv_table_size[i] = -EINVAL;
    }

    if (!psy->of_node) {
        dev_warn(&psy->dev, "%s currently only supports devicetree\n", "power_supply_get_battery_info");
        return -ENXIO;
    }
    device_node* battery = of_parse_phandle(psy->of_node, "monitored-battery", 0);
    if (!battery)
        return -ENODEV;
    const char* compatible = nullptr;
    int err = of_property_read_string(battery, "compatible", &compatible);
    if (err)
        return err;
    if (strcmp(compatible, "simple-battery"))
        return -ENODEV;

    // Each property is optional. The result is dropped because a field that could not be read
    // keeps the -EINVAL set above.
    for (size_t i = 0; i < ARRAY_SIZE(design); i++)
        (void)of_property_read_s32(battery, design_props[i], design[i]);

    int len = of_property_count_u32_elems(battery, "ocv-capacity-celsius");
    // A count of -EINVAL stands for an absent property, which is allowed: the loop below then does
    // nothing and the call succeeds without tables.
    if (len < 0 && len != -EINVAL)
        return len;
    // Must come before the read, since the temperatures go straight into the fixed-size array in
    // the caller's structure.
    if (len > POWER_SUPPLY_OCV_TEMP_MAX) {
        dev_err(&psy->dev, "Too many temperature values\n");
        return -EINVAL;
    }
    if (len > 0)
        (void)of_property_read_u32_array(battery, "ocv-capacity-celsius", reinterpret_cast<u32*>(info->ocv_temp),
                                         size_t(len));
    // The temperature at position index belongs to the table property with the same number, so two
    // temperatures need ocv-capacity-table-0 and ocv-capacity-table-1. A missing one fails the
    // whole call, and the tables built so far are released.
    for (int index = 0; index < len; index++) {
        char* propname = kasprintf(GFP_KERNEL, "ocv-capacity-table-%d", index);
        if (!propname) {
            power_supply_put_battery_info(psy, info);
            return -ENOMEM;
        }
        int size = 0;
        const u32* list = static_cast<const u32*>(of_get_property(battery, propname, &size));
        if (!list || size <= 0) {
            dev_err(&psy->dev, "failed to get %s\n", propname);
            kfree(propname);
            power_supply_put_battery_info(psy, info);
            return -EINVAL;
        }
        kfree(propname);
        // A table is a list of pairs of 32-bit cells, voltage then capacity, so a pair takes 8
        // bytes and a trailing part is ignored: 20 bytes give 2 entries.
        int tab_len = size / int(2 * sizeof(u32));
        info->ocv_table_size[index] = tab_len;
        // A property shorter than one pair gives an empty table, which the lookups refuse;
        // it still gets a record so that "no table" keeps meaning "no property".
        auto* table = static_cast<power_supply_battery_ocv_table*>(
            devm_kcalloc(&psy->dev, size_t(tab_len ? tab_len : 1), sizeof(power_supply_battery_ocv_table), GFP_KERNEL));
        if (!table) {
            power_supply_put_battery_info(psy, info);
            return -ENOMEM;
        }
        // Recorded as soon as it exists, so a failure on a later index finds it and releases it.
        info->ocv_table[index] = table;
        for (int i = 0; i < tab_len; i++) {
            // Raw property data is big-endian and of_get_property does not convert it, unlike the
            // typed read helpers used above.
            table[i].ocv = s32(be32_to_cpu(list[2 * i]));
            table[i].capacity = s32(be32_to_cpu(list[2 * i + 1]));
        }
    }
    return 0;
}

// Clearing each pointer makes a second call harmless. The tables are also tied to the supply's
// device, so one that is never put back goes with that device.
void power_supply_put_battery_info(power_supply* psy, power_supply_battery_info* info)
{
    for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX; i++) {
        if (info->ocv_table[i])
            devm_kfree(&psy->dev, info->ocv_table[i]);
        info->ocv_table[i] = nullptr;
    }
}

power_supply_battery_ocv_table* power_supply_find_ocv2cap_table(power_supply_battery_info* info, int temp,
                                                                int* table_len)
{
    // Tables fill from index 0 without gaps, so an empty first slot means there are none. In that
    // case table_len is left untouched.
    if (!info->ocv_table[0])
        return nullptr;
    int best = 0;
    s64 best_diff = 0x7fffffffffffffffll;
    // Picks the table whose temperature is nearest, without interpolating between tables. For
    // temperatures 0 and 25 and a request of 20 the distances are 20 and 5, so the second is
    // taken; on a tie the earlier one stays. The distances are 64-bit so that extreme values from
    // the tree cannot overflow.
    for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX && info->ocv_table[i]; i++) {
        s64 diff = s64(info->ocv_temp[i]) - temp;
        if (diff < 0)
            diff = -diff;
        if (diff < best_diff) {
            best_diff = diff;
            best = i;
        }
    }
    *table_len = info->ocv_table_size[best];
    return info->ocv_table[best];
}

// Expects voltages in descending order and at least one record in the table. Voltages above the
// first entry or at or below the last give that entry's capacity; others are interpolated. With
// {4200000, 100} and {4100000, 80}, a voltage of 4150000 stops at i = 1: the span is 100000, the
// step 20 * 50000 = 1000000, and the result 80 + 10 = 90.
int power_supply_ocv2cap_simple(const power_supply_battery_ocv_table* table, int table_len, int ocv)
{
    int i = 0;
    while (i < table_len && ocv <= table[i].ocv)
        i++;
    if (i == 0)
        return table[0].capacity;
    if (i == table_len)
        return table[table_len - 1].capacity;
    // v(i) < ocv <= v(i-1): the divisor is positive. A tree's values may be anything, so the
    // product is formed in 64 bits.
    s64 span = s64(table[i - 1].ocv) - table[i].ocv;
    s64 step = (s64(table[i - 1].capacity) - table[i].capacity) * (s64(ocv) - table[i].ocv);
    return int(table[i].capacity + div64_s64(step, span));
}

int power_supply_batinfo_ocv2cap(power_supply_battery_info* info, int ocv, int temp)
{
    int table_len = 0;
    power_supply_battery_ocv_table* table = power_supply_find_ocv2cap_table(info, temp, &table_len);
    // The length has to be checked as well as the pointer: a property too short for one pair
    // leaves a non-null table of length 0, whose single zeroed record would otherwise be returned
    // as a capacity of 0.
    if (!table || table_len <= 0)
        return -EINVAL;
    return power_supply_ocv2cap_simple(table, table_len, ocv);
}

}  // namespace varnu
