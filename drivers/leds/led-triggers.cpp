// The LED trigger core: the list of registered triggers, attaching at most one trigger to an
// LED (its default trigger, a write to its "trigger" file, or code), and firing every LED of
// a trigger at once.
//
// Lock order: led_access, then triggers_list_lock, then leds_list_lock, then the LED's
// trigger_lock. Registering a trigger lets go of triggers_list_lock before it walks the LEDs.
// A trigger's LED list is walked and changed with interrupts masked, so the firing
// functions may run from interrupt and timer context.
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/kobject.h>
#include <varnu/leds.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include "leds.h"

namespace varnu {

// Ties LEDs to triggers from both ends: an LED points at its current trigger and sits on that
// trigger's list, and led_trigger_set changes the two together. The sysfs store, the default
// lookup, registration and unregistration all end in that function, with the LED's trigger_lock
// held for writing. Because an LED and its default trigger can appear in either order, the name is
// matched from both sides: led_trigger_set_default searches the triggers for one LED,
// led_trigger_register the LEDs for one trigger. The event and blink calls take none of these
// locks and reach LEDs through the trigger's list alone.
DECLARE_RWSEM(triggers_list_lock);
constinit list_head registered_triggers = list_head_init(registered_triggers);

namespace {

device_attribute dev_attr_trigger = {{"trigger", 0644}, led_trigger_show, led_trigger_store};
attribute* led_trigger_attributes[] = {&dev_attr_trigger.attr, nullptr};

}  // namespace

const attribute_group led_trigger_attribute_group = {.attrs = led_trigger_attributes};

// The triggers list stays read-locked until led_trigger_set returns, which keeps the matched
// trigger registered during the attach. Writing the name of the trigger already attached detaches
// and attaches it again; an unknown name changes nothing and gives -EINVAL.
ssize_t led_trigger_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    led_classdev* led = trigger_device_led(dev);
    mutex_guard access(&led->led_access);
    if (led_sysfs_locked(led))
        return -EBUSY;
    // Tested ahead of the list, so a trigger registered as "none" could not be chosen by name.
    if (sysfs_streq(buf, "none")) {
        led_trigger_remove(led);
        return ssize_t(count);
    }
    rwsem_read_guard triggers(&triggers_list_lock);
    for (led_trigger* trig : list_entries(&registered_triggers, &led_trigger::next_trig)) {
        if (!sysfs_streq(buf, trig->name))
            continue;
        rwsem_write_guard attach(&led->trigger_lock);
        int ret = led_trigger_set(led, trig);
        return ret ? ret : ssize_t(count);
    }
    return -EINVAL;
}

// Brackets mark the current choice: with "timer" attached and "heartbeat" also registered, the
// file reads "none [timer] heartbeat ".
ssize_t led_trigger_show(device* dev, device_attribute*, char* buf)
{
    led_classdev* led = trigger_device_led(dev);
    rwsem_read_guard triggers(&triggers_list_lock);
    rwsem_read_guard attached(&led->trigger_lock);
    int len = sysfs_emit_at(buf, 0, led->trigger ? "none " : "[none] ");
    for (led_trigger* trig : list_entries(&registered_triggers, &led_trigger::next_trig))
        len += sysfs_emit_at(buf, len, trig == led->trigger ? "[%s] " : "%s ", trig->name);
    len += sysfs_emit_at(buf, len, "\n");
    return len;
}

// The caller holds the LED's trigger_lock for writing. The old trigger is gone before the new one
// is tried, so a failure leaves the LED off with no trigger, not back on the old one, and sends no
// uevent. A null trig only detaches.
int led_trigger_set(led_classdev* led, led_trigger* trig)
{
    if (!led->trigger && !trig)
        return 0;

    // Without the text the attachment still happens; only the event is lost.
    char* event = kasprintf(GFP_KERNEL, "TRIGGER=%s", trig ? trig->name : "none");

    if (led->trigger) {
        {
            // Off the list first, so that led_trigger_event and the blink calls no longer reach
            // this LED while its queued brightness work and software blink are being stopped.
            irq_save_guard irq;
            list_unlink_init(&led->trig_list);
        }
        (void)cancel_work_sync(&led->set_brightness_work);
        led_stop_software_blink(led);
        if (led->trigger->deactivate)
            led->trigger->deactivate(led);
        device_remove_groups(led->dev, led->trigger->groups);
        led->trigger = nullptr;
        led->trigger_data = nullptr;
        led_set_brightness(led, LED_OFF);
    }
    if (trig) {
        {
            irq_save_guard irq;
            list_push_back(&led->trig_list, &trig->led_cdevs);
        }
        led->trigger = trig;
        // The LED is already on the list here, so an event may reach it before activate has
        // finished.
        int ret = trig->activate ? trig->activate(led) : 0;
        if (!ret) {
            // The groups come after activate because their files may use the state it allocates,
            // as those of the heartbeat and netdev triggers do.
            ret = device_add_groups(led->dev, trig->groups);
            if (ret) {
                dev_err(led->dev, "Failed to add trigger attributes\n");
                if (trig->deactivate)
                    trig->deactivate(led);
            }
        }
        // Reached when activate failed, in which case deactivate is not called and activate must
        // have undone its own work, or when adding the groups failed.
        if (ret) {
            {
                irq_save_guard irq;
                list_unlink_init(&led->trig_list);
            }
            led->trigger = nullptr;
            led->trigger_data = nullptr;
            led_set_brightness(led, LED_OFF);
            kfree(event);
            return ret;
        }
    }
    if (event) {
        char* envp[] = {event, nullptr};
        if (kobject_uevent_env(&led->dev->kobj, UEVENT_CHANGE, envp))
            dev_err(led->dev, "%s: Error sending uevent\n", "led_trigger_set");
        kfree(event);
    }
    return 0;
}

void led_trigger_remove(led_classdev* led)
{
    rwsem_write_guard attach(&led->trigger_lock);
    (void)led_trigger_set(led, nullptr);
}

// Finding no match is not an error: if the trigger registers later, led_trigger_register picks the
// LED up, provided it still has none.
void led_trigger_set_default(led_classdev* led)
{
    if (!led->default_trigger)
        return;
    rwsem_read_guard triggers(&triggers_list_lock);
    rwsem_write_guard attach(&led->trigger_lock);
    for (led_trigger* trig : list_entries(&registered_triggers, &led_trigger::next_trig)) {
        if (!strcmp(led->default_trigger, trig->name)) {
            // Set before the attach because activate runs inside it: the timer trigger tests this
            // flag to decide whether to load its delays pattern.
            led->flags |= LED_INIT_DEFAULT_TRIGGER;
            (void)led_trigger_set(led, trig);
            break;
        }
    }
}

// The sysfs files read names under the read lock, so the write lock keeps them from seeing a
// half-copied one. Attached LEDs stay attached, and defaults are not matched against the new name.
void led_trigger_rename_static(const char* name, led_trigger* trig)
{
    // The name buffer belongs to the trigger's owner, which sized it for every name it gives.
    rwsem_write_guard triggers(&triggers_list_lock);
    char* own = const_cast<char*>(trig->name);
    memcpy(own, name, strlen(name) + 1);
}

// Checking for a duplicate and inserting happen under one write lock, so two triggers of the same
// name cannot both get in. A return of 0 means registered; a failed attach to some LED is not
// reported.
int led_trigger_register(led_trigger* trig)
{
    list_init(&trig->led_cdevs);
    {
        rwsem_write_guard triggers(&triggers_list_lock);
        for (led_trigger* t : list_entries(&registered_triggers, &led_trigger::next_trig))
            if (!strcmp(t->name, trig->name))
                return -EEXIST;
        list_push_back(&trig->next_trig, &registered_triggers);
    }
    rwsem_read_guard leds(&leds_list_lock);
    for (led_classdev* led : list_entries(&leds_list, &led_classdev::node)) {
        rwsem_write_guard attach(&led->trigger_lock);
        // An LED that already has a trigger keeps it, even if its default name matches.
        if (!led->trigger && led->default_trigger && !strcmp(led->default_trigger, trig->name)) {
            led->flags |= LED_INIT_DEFAULT_TRIGGER;
            (void)led_trigger_set(led, trig);
        }
    }
    return 0;
}

void led_trigger_unregister(led_trigger* trig)
{
    {
        rwsem_write_guard triggers(&triggers_list_lock);
        // Nothing to do for a trigger that is not listed: next is null in a zeroed one that was
        // never registered, and the entry is empty after list_unlink_init, so a second call ends
        // here.
        if (list_empty(&trig->next_trig) || !trig->next_trig.next)
            return;
        list_unlink_init(&trig->next_trig);
    }
    rwsem_read_guard leds(&leds_list_lock);
    for (led_classdev* led : list_entries(&leds_list, &led_classdev::node)) {
        rwsem_write_guard attach(&led->trigger_lock);
        if (led->trigger == trig)
            (void)led_trigger_set(led, nullptr);
    }
}

namespace {

void managed_trigger_release(device*, void* res) { led_trigger_unregister(*static_cast<led_trigger**>(res)); }

}  // namespace

// The record is allocated before registering, so nothing can fail once the trigger is listed.
// Release unregisters the trigger but does not free it, so it must outlive the device's managed
// resources.
int devm_led_trigger_register(device* dev, led_trigger* trig)
{
    auto** dr = static_cast<led_trigger**>(devres_alloc(managed_trigger_release, sizeof(led_trigger*), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    *dr = trig;
    int ret = led_trigger_register(trig);
    if (ret)
        devres_free(dr);
    else
        devres_add(dev, dr);
    return ret;
}

// Null is accepted, so an owner whose led_trigger_register_simple failed can go on firing the null
// pointer it was left with.
void led_trigger_event(led_trigger* trig, u32 brightness)
{
    if (!trig)
        return;
    irq_save_guard irq;
    for (led_classdev* led : list_entries(&trig->led_cdevs, &led_classdev::trig_list))
        led_set_brightness(led, brightness);
}

namespace {

enum class blink_kind { repeating, oneshot };

// Only a one-shot blink uses invert; the repeating wrapper passes 0.
void trigger_blink(led_trigger* trig, unsigned long delay_on, unsigned long delay_off, blink_kind kind, int invert)
{
    if (!trig)
        return;
    irq_save_guard irq;
    for (led_classdev* led : list_entries(&trig->led_cdevs, &led_classdev::trig_list)) {
        // Each LED gets its own copy: a driver may adjust the delays it was offered.
        unsigned long on = delay_on;
        unsigned long off = delay_off;
        if (kind == blink_kind::oneshot)
            led_blink_set_oneshot(led, &on, &off, invert);
        else
            led_blink_set(led, &on, &off);
    }
}

}  // namespace

void led_trigger_blink(led_trigger* trig, unsigned long delay_on, unsigned long delay_off)
{
    trigger_blink(trig, delay_on, delay_off, blink_kind::repeating, 0);
}

void led_trigger_blink_oneshot(led_trigger* trig, unsigned long delay_on, unsigned long delay_off, int invert)
{
    trigger_blink(trig, delay_on, delay_off, blink_kind::oneshot, invert);
}

// The outcome shows only in *tp, which is null after either failure. The name is not copied, so it
// must stay valid as long as the trigger does.
void led_trigger_register_simple(const char* name, led_trigger** tp)
{
    auto* trig = static_cast<led_trigger*>(kzalloc(sizeof(led_trigger), GFP_KERNEL));
    if (!trig) {
        pr_warn("LED trigger %s failed to register (no memory)\n", name);
        *tp = nullptr;
        return;
    }
    trig->name = name;
    int ret = led_trigger_register(trig);
    if (ret) {
        kfree(trig);
        trig = nullptr;
        pr_warn("LED trigger %s failed to register (%d)\n", name, ret);
    }
    *tp = trig;
}

void led_trigger_unregister_simple(led_trigger* trig)
{
    if (trig)
        led_trigger_unregister(trig);
    kfree(trig);
}

}  // namespace varnu
