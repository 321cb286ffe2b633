// The USB PHY registry: transceivers registered in one list, found by type or by device-tree
// node with references on their device and their driver's module, and each PHY's charger
// state (port type, allowed current) reported to its listeners and as "change" uevents.
//
// usb_phy_lock (interrupts off) guards usb_phy_list; lookups take their references while
// holding it, so a PHY found is never one that is being removed. Charger reports run on the
// system workqueue.
#include <varnu/devres.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/extcon.h>
#include <varnu/kobject.h>
#include <varnu/module.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/usb/phy.h>

namespace varnu {

// Entries link through usb_phy::head in the order they were added. usb_add_phy refuses a type that
// is already listed, but usb_add_phy_dev does no such check, so several PHYs may share a type; a
// lookup by type then returns the one added first.
constinit list_head usb_phy_list = list_head_init(usb_phy_list);
DEFINE_SPINLOCK(usb_phy_lock);

namespace {

// Copied whole into each PHY's chg_cur, so a later change of a limit touches that PHY alone. All
// values are in mA.
constexpr usb_charger_current default_current = {
    .sdp_min = 2,     // 2 mA unconfigured, suspended
    .sdp_max = 500,   // the high-power limit of a standard port
    .dcp_min = 500,
    .dcp_max = 5000,
    .cdp_min = 1500,
    .cdp_max = 5000,
    .aca_min = 1500,
    .aca_max = 5000,
};

constexpr unsigned sdp_limit = 900;  // the most a standard port grants
constexpr unsigned charger_limit = 5000;

// The position of a string is its usb_phy_interface value: of_usb_get_phy_mode casts the matching
// index, so "ulpi" gives usb_phy_interface(3). Keep the order in step with the enum.
constexpr const char* phy_modes[] = {"", "utmi", "utmi_wide", "ulpi", "serial", "hsic"};

// The devres record of a lookup by node. phy must stay the first member, because
// devm_usb_phy_match reads the record as a plain usb_phy pointer. nb is null when the caller asked
// for no notifications.
struct phy_devm {
    usb_phy* phy;
    notifier_block* nb;
};

const char* usb_phy_type_string(usb_phy_type type)
{
    switch (type) {
    case USB_PHY_TYPE_USB2:
        return "USB2 PHY";
    case USB_PHY_TYPE_USB3:
        return "USB3 PHY";
    default:
        return "UNKNOWN PHY TYPE";
    }
}

// Null when the PHY has no device or its device has no driver bound.
module* phy_owner(const usb_phy* phy) { return phy->dev && phy->dev->driver ? phy->dev->driver->owner : nullptr; }

// The caller holds usb_phy_lock and must take its references before dropping it, since the pointer
// returned carries none.
usb_phy* __usb_find_phy(usb_phy_type type)
{
    for (usb_phy* phy : list_entries(&usb_phy_list, &usb_phy::head)) {
        if (phy->type == type)
            return phy;
    }
    return ERR_PTR<usb_phy>(-ENODEV);
}

// Needs usb_phy_lock held, like the lookup by type. The two errors differ on purpose: a disabled
// node will not get a PHY, so -ENODEV is final, while an available node with no PHY listed gives
// -EPROBE_DEFER so that the consumer's probe is tried again later.
usb_phy* __of_usb_find_phy(const of_node* node)
{
    if (!of_device_is_available(node))
        return ERR_PTR<usb_phy>(-ENODEV);
    for (usb_phy* phy : list_entries(&usb_phy_list, &usb_phy::head)) {
        if (phy->dev && phy->dev->of_node == node)
            return phy;
    }
    return ERR_PTR<usb_phy>(-EPROBE_DEFER);
}

void usb_phy_set_default_current(usb_phy* phy) { phy->chg_cur = default_current; }

// Reads the state when it runs, not when it was queued, so several changes made while the work is
// still pending end in one report of the latest state. Listeners get the maximum current in mA as
// the event value, 0 when the charger is gone: with the default limits a DCP charger is reported
// as 5000. The uevent follows after the listeners have run.
void usb_phy_notify_charger_work(work_item* work)
{
    usb_phy* phy = container_of(work, &usb_phy::chg_work);
    const char* state;
    switch (phy->chg_state) {
    case USB_CHARGER_PRESENT: {
        unsigned min, max;
        usb_phy_get_charger_current(phy, &min, &max);
        (void)atomic_notifier_call_chain(&phy->notifier, max, phy);
        state = "USB_CHARGER_PRESENT";
        break;
    }
    case USB_CHARGER_ABSENT:
        // Limits set through usb_phy_set_charger_current last only as long as the charger is
        // present; the next one starts from the defaults again.
        usb_phy_set_default_current(phy);
        (void)atomic_notifier_call_chain(&phy->notifier, 0, phy);
        state = "USB_CHARGER_ABSENT";
        break;
    // USB_CHARGER_DEFAULT, the state before any detection, also lands here: neither listeners nor
    // user space are told.
    default:
        dev_warn(phy->dev, "Unknown USB charger state: %d\n", phy->chg_state);
        return;
    }
    // The longest text, "USB_CHARGER_STATE=USB_CHARGER_PRESENT", takes 38 bytes with its
    // terminator.
    char variable[50];
    snprintf(variable, sizeof(variable), "USB_CHARGER_STATE=%s", state);
    char* envp[] = {variable, nullptr};
    (void)kobject_uevent_env(&phy->dev->kobj, UEVENT_CHANGE, envp);
}

// The first attached charger cable gives the port type.
void __usb_phy_get_charger_type(usb_phy* phy)
{
    struct {
        unsigned cable;
        usb_charger_type type;
    } const cables[] = {
        {EXTCON_CHG_USB_SDP, SDP_TYPE},
        {EXTCON_CHG_USB_CDP, CDP_TYPE},
        {EXTCON_CHG_USB_DCP, DCP_TYPE},
        {EXTCON_CHG_USB_ACA, ACA_TYPE},
    };
    // Start from "nothing attached", so that the state is right when no cable in the table
    // matches.
    phy->chg_type = UNKNOWN_TYPE;
    phy->chg_state = USB_CHARGER_ABSENT;
    for (const auto& c : cables) {
        // Table order decides when more than one cable reads as attached: SDP and CDP together
        // give SDP_TYPE. A negative error from extcon counts as not attached.
        if (extcon_get_state(phy->edev, c.cable) > 0) {
            phy->chg_type = c.type;
            phy->chg_state = USB_CHARGER_PRESENT;
            break;
        }
    }
    schedule_work(&phy->chg_work);
}

// The four charger cables share this one notifier block, so the event does not say which of them
// changed. Its arguments are ignored and all cable states are read afresh.
int usb_phy_get_charger_type(notifier_block* nb, unsigned long, void*)
{
    __usb_phy_get_charger_type(container_of(nb, &usb_phy::type_nb));
    return NOTIFY_OK;
}

void usb_charger_init(usb_phy* phy)
{
    phy->chg_type = UNKNOWN_TYPE;
    phy->chg_state = USB_CHARGER_DEFAULT;
    usb_phy_set_default_current(phy);
    INIT_WORK(&phy->chg_work, usb_phy_notify_charger_work);
}

// Returns 0 without doing anything when the PHY has no device or its node has no "extcon"
// property. The first extcon phandle is then required and its error fails the registration; the
// second, for the ID pin, is optional.
int usb_add_extcon(usb_phy* x)
{
    if (!x->dev || !of_property_read_bool(x->dev->of_node, "extcon"))
        return 0;
    x->edev = extcon_get_edev_by_phandle(x->dev, 0);
    if (IS_ERR(x->edev))
        return int(PTR_ERR(x->edev));
    x->id_edev = extcon_get_edev_by_phandle(x->dev, 1);
    if (IS_ERR(x->id_edev)) {
        // Null rather than an error pointer, because the ID notifier below falls back to edev when
        // this is null.
        x->id_edev = nullptr;
        dev_info(x->dev, "No separate ID extcon device\n");
    }
    int ret;
    // A driver that brings its own VBUS handler gets the EXTCON_USB events itself. Charger type
    // detection is installed only for drivers without one.
    if (x->vbus_nb.notifier_call) {
        ret = devm_extcon_register_notifier(x->dev, x->edev, EXTCON_USB, &x->vbus_nb);
        if (ret < 0) {
            dev_err(x->dev, "register VBUS notifier failed\n");
            return ret;
        }
    } else {
        x->type_nb.notifier_call = usb_phy_get_charger_type;
        struct {
            unsigned cable;
            const char* failure;
        } const chargers[] = {
            {EXTCON_CHG_USB_SDP, "register extcon USB SDP failed.\n"},
            {EXTCON_CHG_USB_CDP, "register extcon USB CDP failed.\n"},
            {EXTCON_CHG_USB_DCP, "register extcon USB DCP failed.\n"},
            {EXTCON_CHG_USB_ACA, "register extcon USB ACA failed.\n"},
        };
        for (const auto& c : chargers) {
            // Device-managed, so an early return needs no unwinding here: notifiers already
            // registered are dropped with the resources of x->dev.
            ret = devm_extcon_register_notifier(x->dev, x->edev, c.cable, &x->type_nb);
            if (ret) {
                dev_err(x->dev, "%s", c.failure);
                return ret;
            }
        }
    }
    if (x->id_nb.notifier_call) {
        ret = devm_extcon_register_notifier(x->dev, x->id_edev ? x->id_edev : x->edev, EXTCON_USB_HOST, &x->id_nb);
        if (ret < 0) {
            dev_err(x->dev, "register ID notifier failed\n");
            return ret;
        }
    }
    // Notifiers fire only on changes, so a charger plugged in before this point has to be read
    // once by hand.
    if (x->type_nb.notifier_call)
        __usb_phy_get_charger_type(x);
    return 0;
}

void devm_usb_phy_release(device*, void* res) { usb_put_phy(*static_cast<usb_phy**>(res)); }

// The listener goes first, while the reference still keeps the PHY, and the chain inside it,
// alive.
void devm_usb_phy_release2(device*, void* res)
{
    auto* record = static_cast<phy_devm*>(res);
    if (record->nb)
        usb_unregister_notifier(record->phy, record->nb);
    usb_put_phy(record->phy);
}

// Both kinds of record start with the PHY pointer.
int devm_usb_phy_match(device*, void* res, void* match_data)
{
    return *static_cast<usb_phy**>(res) == match_data;
}

// The set-up every registration shares: charger defaults, an empty listener chain, extcon.
int usb_phy_prepare(usb_phy* x)
{
    // Must come before usb_add_extcon, which may already queue chg_work; the work item and the
    // listener chain have to be initialised by then.
    usb_charger_init(x);
    atomic_notifier_head_init(&x->notifier);
    return usb_add_extcon(x);
}

}  // namespace

// For PHYs that are unique by type. x->type must still be USB_PHY_TYPE_UNDEFINED, which also
// rejects a PHY already added here. It is set only once the duplicate check has passed, under the
// same lock as the insertion, so two callers cannot both claim a type.
int usb_add_phy(usb_phy* x, usb_phy_type type)
{
    if (x->type != USB_PHY_TYPE_UNDEFINED) {
        dev_err(x->dev, "not accepting initialized PHY %s\n", x->label);
        return -EINVAL;
    }
    int ret = usb_phy_prepare(x);
    if (ret)
        return ret;
    spin_lock_irqsave_guard g(&usb_phy_lock);
    for (usb_phy* phy : list_entries(&usb_phy_list, &usb_phy::head)) {
        if (phy->type == type) {
            dev_err(x->dev, "transceiver type %s already exists\n", usb_phy_type_string(type));
            return -EBUSY;
        }
    }
    x->type = type;
    list_push_back(&x->head, &usb_phy_list);
    return 0;
}
EXPORT_SYMBOL_GPL(usb_add_phy);

// For PHYs found by device-tree node: a device is required, and x->type is left as the driver set
// it.
int usb_add_phy_dev(usb_phy* x)
{
    if (!x->dev) {
        dev_err(x->dev, "no device provided for PHY\n");
        return -EINVAL;
    }
    int ret = usb_phy_prepare(x);
    if (ret)
        return ret;
    spin_lock_irqsave_guard g(&usb_phy_lock);
    list_push_back(&x->head, &usb_phy_list);
    return 0;
}
EXPORT_SYMBOL_GPL(usb_add_phy_dev);

// Once this returns, no lookup can find x. References handed out earlier are not touched; their
// holders still give them back through usb_put_phy.
void usb_remove_phy(usb_phy* x)
{
    if (!x)
        return;
    spin_lock_irqsave_guard g(&usb_phy_lock);
    list_unlink(&x->head);
}
EXPORT_SYMBOL_GPL(usb_remove_phy);

usb_phy* usb_get_phy(usb_phy_type type)
{
    spin_lock_irqsave_guard g(&usb_phy_lock);
    usb_phy* phy = __usb_find_phy(type);
    // The error test must come first, as phy_owner would dereference an error pointer. A module
    // that is already unloading refuses the reference and is reported as -ENODEV too.
    if (IS_ERR(phy) || !try_module_get(phy_owner(phy))) {
        pr_debug("PHY: unable to find transceiver of type %s\n", usb_phy_type_string(type));
        return ERR_PTR<usb_phy>(-ENODEV);
    }
    (void)get_device(phy->dev);
    return phy;
}
EXPORT_SYMBOL_GPL(usb_get_phy);

usb_phy* devm_usb_get_phy(device* dev, usb_phy_type type)
{
    // Allocated before the lookup, so running out of memory leaves no reference to undo.
    auto** ptr = static_cast<usb_phy**>(devres_alloc(devm_usb_phy_release, sizeof(usb_phy*), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<usb_phy>(-ENOMEM);
    usb_phy* phy = usb_get_phy(type);
    if (IS_ERR(phy)) {
        devres_free(ptr);
        return phy;
    }
    *ptr = phy;
    devres_add(dev, ptr);
    return phy;
}
EXPORT_SYMBOL_GPL(devm_usb_get_phy);

usb_phy* devm_usb_get_phy_by_node(device* dev, of_node* node, notifier_block* nb)
{
    // The GFP_KERNEL allocation may sleep, so it has to happen before the spinlock is taken.
    auto* ptr = static_cast<phy_devm*>(devres_alloc(devm_usb_phy_release2, sizeof(phy_devm), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<usb_phy>(-ENOMEM);
    // Held to the end of the function, so the PHY cannot be unlinked between being found and
    // having both references taken.
    spin_lock_irqsave_guard g(&usb_phy_lock);
    usb_phy* phy = __of_usb_find_phy(node);
    if (IS_ERR(phy)) {
        devres_free(ptr);
        return phy;
    }
    if (!try_module_get(phy_owner(phy))) {
        devres_free(ptr);
        return ERR_PTR<usb_phy>(-ENODEV);
    }
    if (nb)
        (void)usb_register_notifier(phy, nb);
    ptr->phy = phy;
    ptr->nb = nb;
    devres_add(dev, ptr);
    (void)get_device(phy->dev);
    return phy;
}
EXPORT_SYMBOL_GPL(devm_usb_get_phy_by_node);

usb_phy* devm_usb_get_phy_by_phandle(device* dev, const char* phandle, u8 index)
{
    if (!dev->of_node) {
        dev_dbg(dev, "device does not have a device node entry\n");
        return ERR_PTR<usb_phy>(-EINVAL);
    }
    // Returns the node with a reference, which is needed only while the list is compared against
    // it and is dropped below whether or not a PHY was found.
    of_node* node = of_parse_phandle(dev->of_node, phandle, index);
    if (!node) {
        dev_dbg(dev, "failed to get %s phandle in %pOF node\n", phandle, dev->of_node);
        return ERR_PTR<usb_phy>(-ENODEV);
    }
    usb_phy* phy = devm_usb_get_phy_by_node(dev, node, nullptr);
    of_node_put(node);
    return phy;
}
EXPORT_SYMBOL_GPL(devm_usb_get_phy_by_phandle);

void usb_put_phy(usb_phy* x)
{
    if (!x)
        return;
    // Read before put_device, which may drop the last reference to the device that the owner is
    // reached through.
    module* owner = phy_owner(x);
    put_device(x->dev);
    module_put(owner);
}
EXPORT_SYMBOL_GPL(usb_put_phy);

// The managed reference is given back, not only forgotten: a caller that puts its PHY early
// must not keep the device and module references until its own driver goes.
void devm_usb_put_phy(device* dev, usb_phy* x)
{
    // devres_release runs the record's release callback, which puts the PHY, so the caller must
    // not call usb_put_phy as well. A non-zero result means no such record; the second try covers
    // PHYs obtained by node or phandle.
    int r = devres_release(dev, devm_usb_phy_release, devm_usb_phy_match, x);
    if (r)
        r = devres_release(dev, devm_usb_phy_release2, devm_usb_phy_match, x);
    WARN_ONCE(r, "%s %s: couldn't find PHY resource\n", dev_driver_string(dev), dev_name(dev));
}
EXPORT_SYMBOL_GPL(devm_usb_put_phy);

void usb_phy_set_event(usb_phy* x, unsigned long event) { x->last_event = usb_phy_events(event); }
EXPORT_SYMBOL_GPL(usb_phy_set_event);

void usb_phy_get_charger_current(usb_phy* x, unsigned* min, unsigned* max)
{
    switch (x->chg_type) {
    case SDP_TYPE:
        *min = x->chg_cur.sdp_min;
        *max = x->chg_cur.sdp_max;
        break;
    case DCP_TYPE:
        *min = x->chg_cur.dcp_min;
        *max = x->chg_cur.dcp_max;
        break;
    case CDP_TYPE:
        *min = x->chg_cur.cdp_min;
        *max = x->chg_cur.cdp_max;
        break;
    case ACA_TYPE:
        *min = x->chg_cur.aca_min;
        *max = x->chg_cur.aca_max;
        break;
    // With no known charger, no current may be drawn.
    default:
        *min = 0;
        *max = 0;
        break;
    }
}
EXPORT_SYMBOL_GPL(usb_phy_get_charger_current);

// Changes only the maximum for the charger type detected now; the minimum stays. With no known
// type the call has no effect, so it is useful only after detection.
void usb_phy_set_charger_current(usb_phy* x, unsigned mA)
{
    u32* max;
    unsigned limit;
    switch (x->chg_type) {
    case SDP_TYPE:
        max = &x->chg_cur.sdp_max;
        limit = sdp_limit;
        break;
    case DCP_TYPE:
        max = &x->chg_cur.dcp_max;
        limit = charger_limit;
        break;
    case CDP_TYPE:
        max = &x->chg_cur.cdp_max;
        limit = charger_limit;
        break;
    case ACA_TYPE:
        max = &x->chg_cur.aca_max;
        limit = charger_limit;
        break;
    default:
        return;
    }
    // A request equal to the stored maximum queues no report. Others are capped: on a standard
    // port at the default 500, a request for 1200 is stored as 900.
    if (*max == mA)
        return;
    *max = mA < limit ? mA : limit;
    schedule_work(&x->chg_work);
}
EXPORT_SYMBOL_GPL(usb_phy_set_charger_current);

// For PHYs that detect chargers through their own charger_detect callback; without one, or when
// the state is unchanged, nothing happens.
void usb_phy_set_charger_state(usb_phy* x, usb_charger_state state)
{
    if (x->chg_state == state || !x->charger_detect)
        return;
    x->chg_state = state;
    // The type is settled before the work is queued, since the report picks its current limit by
    // type.
    x->chg_type = state == USB_CHARGER_PRESENT ? x->charger_detect(x) : UNKNOWN_TYPE;
    schedule_work(&x->chg_work);
}
EXPORT_SYMBOL_GPL(usb_phy_set_charger_state);

// A missing property and an unlisted string both give USBPHY_INTERFACE_MODE_UNKNOWN.
usb_phy_interface of_usb_get_phy_mode(of_node* np)
{
    const char* phy_type;
    if (of_property_read_string(np, "phy_type", &phy_type) < 0)
        return USBPHY_INTERFACE_MODE_UNKNOWN;
    for (unsigned i = 0; i < sizeof(phy_modes) / sizeof(phy_modes[0]); i++) {
        if (!strcmp(phy_type, phy_modes[i]))
            return usb_phy_interface(i);
    }
    return USBPHY_INTERFACE_MODE_UNKNOWN;
}
EXPORT_SYMBOL_GPL(of_usb_get_phy_mode);

}  // namespace varnu
