// External connectors: the extcon devices, their cable state and properties, the notifier
// chains and the "change" uevents that carry "NAME=" and "STATE=".
//
// Locks: a device's state, property values and chain membership change under its spinlock
// with interrupts disabled, so that a provider may report from its interrupt handler; the
// chains are raw and run without the lock. extcon_dev_list_lock (a mutex) guards the list of
// registered devices and is never taken under a device's lock.
#include <varnu/bitops.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/extcon.h>
#include <varnu/gfp.h>
#include <varnu/hweight.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/kobject.h>
#include <varnu/of.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

namespace varnu {

// Tracks which cables are plugged into each connector device and tells kernel listeners and user
// space about changes. A provider allocates a record with a list of cable ids ended by EXTCON_NONE
// and registers it, which builds the sysfs files and the notifier chains. It then records changes
// with extcon_set_state and announces them with extcon_sync, or does both with
// extcon_set_state_sync. A cable's place in the id list is its index everywhere: its bit in state,
// its entry in cables and its chain in nh.
device_class* extcon_class;
constinit list_head extcon_dev_list = list_head_init(extcon_dev_list);
DEFINE_MUTEX(extcon_dev_list_lock);

namespace {

// The state is a 32-bit word with one bit per cable, so an index of 32 would shift past its end.
constexpr int SUPPORTED_CABLE_MAX = 32;
// Each uevent variable, its terminator included.
constexpr size_t CABLE_NAME_MAX = 120;

struct cable_info {
    const char* name;
    unsigned type;
};

// The type is a set of flags that decides which property groups a cable accepts. SDP, for example,
// is both a charger and a USB cable and takes properties of both groups. Ids without a case get a
// null name and type 0, which accepts none.
constexpr cable_info make_info(unsigned id)
{
    switch (id) {
    case EXTCON_NONE: return {"NONE", EXTCON_TYPE_MISC};
    case EXTCON_USB: return {"USB", EXTCON_TYPE_USB};
    case EXTCON_USB_HOST: return {"USB-HOST", EXTCON_TYPE_USB};
    case EXTCON_CHG_USB_SDP: return {"SDP", EXTCON_TYPE_CHG | EXTCON_TYPE_USB};
    case EXTCON_CHG_USB_DCP: return {"DCP", EXTCON_TYPE_CHG | EXTCON_TYPE_USB};
    case EXTCON_CHG_USB_CDP: return {"CDP", EXTCON_TYPE_CHG | EXTCON_TYPE_USB};
    case EXTCON_CHG_USB_ACA: return {"ACA", EXTCON_TYPE_CHG | EXTCON_TYPE_USB};
    case EXTCON_CHG_USB_FAST: return {"FAST-CHARGER", EXTCON_TYPE_CHG | EXTCON_TYPE_USB};
    case EXTCON_CHG_USB_SLOW: return {"SLOW-CHARGER", EXTCON_TYPE_CHG | EXTCON_TYPE_USB};
    case EXTCON_CHG_WPT: return {"WPT", EXTCON_TYPE_CHG};
    case EXTCON_CHG_USB_PD: return {"PD", EXTCON_TYPE_CHG | EXTCON_TYPE_USB};
    case EXTCON_JACK_MICROPHONE: return {"MICROPHONE", EXTCON_TYPE_JACK};
    case EXTCON_JACK_HEADPHONE: return {"HEADPHONE", EXTCON_TYPE_JACK};
    case EXTCON_JACK_LINE_IN: return {"LINE-IN", EXTCON_TYPE_JACK};
    case EXTCON_JACK_LINE_OUT: return {"LINE-OUT", EXTCON_TYPE_JACK};
    case EXTCON_JACK_VIDEO_IN: return {"VIDEO-IN", EXTCON_TYPE_JACK};
    case EXTCON_JACK_VIDEO_OUT: return {"VIDEO-OUT", EXTCON_TYPE_JACK};
    case EXTCON_JACK_SPDIF_IN: return {"SPDIF-IN", EXTCON_TYPE_JACK};
    case EXTCON_JACK_SPDIF_OUT: return {"SPDIF-OUT", EXTCON_TYPE_JACK};
    case EXTCON_DISP_HDMI: return {"HDMI", EXTCON_TYPE_DISP};
    case EXTCON_DISP_MHL: return {"MHL", EXTCON_TYPE_DISP};
    case EXTCON_DISP_DVI: return {"DVI", EXTCON_TYPE_DISP};
    case EXTCON_DISP_VGA: return {"VGA", EXTCON_TYPE_DISP};
    case EXTCON_DISP_DP: return {"DP", EXTCON_TYPE_DISP | EXTCON_TYPE_USB};
    case EXTCON_DISP_HMD: return {"HMD", EXTCON_TYPE_DISP | EXTCON_TYPE_USB};
    case EXTCON_DOCK: return {"DOCK", EXTCON_TYPE_MISC};
    case EXTCON_JIG: return {"JIG", EXTCON_TYPE_MISC};
    case EXTCON_MECHANICAL: return {"MECHANICAL", EXTCON_TYPE_MISC};
    default: return {nullptr, 0};
    }
}

// Filled by a constexpr constructor, so the table is complete at compile time and can be indexed
// by id before any start-up code has run.
struct cable_table {
    cable_info entry[EXTCON_NUM];
    constexpr cable_table() : entry{}
    {
        for (unsigned id = 0; id < EXTCON_NUM; id++)
            entry[id] = make_info(id);
    }
};

constexpr cable_table extcon_info;

// An id out of range yields an empty entry instead of reading past the table, so callers may test
// the type without checking the id first.
const cable_info& info_of(unsigned id)
{
    static constexpr cable_info none = {nullptr, 0};
    return id < EXTCON_NUM ? extcon_info.entry[id] : none;
}

using lock_irq_guard = spin_lock_irqsave_guard;

// The index of a cable the device supports; -EINVAL for no device or a cable it lacks.
int find_cable_index_by_id(extcon_dev* edev, unsigned id)
{
    if (!edev)
        return -EINVAL;
    // max_supported stays 0 until registration counts the list, so before that each id fails here
    // and the cable and chain arrays, which do not exist yet, are not touched. If an id is listed
    // twice, the first index wins.
    for (int i = 0; i < edev->max_supported; i++)
        if (edev->supported_cable[i] == id)
            return i;
    return -EINVAL;
}

// The type a property belongs to, or 0 for a number outside every group.
unsigned extcon_type_of(unsigned prop)
{
    // Only the upper end is tested, so every number up to EXTCON_PROP_USB_MAX counts as USB.
    if (prop <= EXTCON_PROP_USB_MAX)
        return EXTCON_TYPE_USB;
    if (prop >= EXTCON_PROP_CHG_MIN && prop <= EXTCON_PROP_CHG_MAX)
        return EXTCON_TYPE_CHG;
    if (prop >= EXTCON_PROP_JACK_MIN && prop <= EXTCON_PROP_JACK_MAX)
        return EXTCON_TYPE_JACK;
    if (prop >= EXTCON_PROP_DISP_MIN && prop <= EXTCON_PROP_DISP_MAX)
        return EXTCON_TYPE_DISP;
    return 0;
}

bool property_applies(unsigned id, unsigned prop)
{
    if (id >= EXTCON_NUM)
        return false;
    unsigned type = extcon_type_of(prop);
    // One shared flag is enough. A jack property is refused for HDMI, which has only the display
    // flag, while DP takes both display and USB properties.
    return type && (info_of(id).type & type);
}

bool attached(extcon_dev* edev, int index) { return edev->state & (1u << index); }

bool changed(extcon_dev* edev, int index, bool state) { return attached(edev, index) != state; }

// Which mask, counted from 1, the new state would break; 0 when none.
int check_mutually_exclusive(extcon_dev* edev, u32 new_state)
{
    if (!edev->mutually_exclusive)
        return 0;
    // The masks are made of index bits, not cable ids, and a 0 ends the list. With a first mask of
    // 0x7, a new state of 0x3 has two bits inside it, so the result is 1; a state of 0x1 passes.
    for (int i = 0; edev->mutually_exclusive[i]; i++)
        if (hweight32(edev->mutually_exclusive[i] & new_state) > 1)
            return i + 1;
    return 0;
}

// The value slot and the capability word of a property of a cable.
struct prop_slot {
    // Points into the cable itself, so writing through it changes the device; for the values,
    // extcon_get_property and extcon_set_property hold the device's lock while they use it.
    extcon_property_value* value;
    u32* bits;
    unsigned bit;
};

prop_slot slot_of(extcon_cable* cable, unsigned prop)
{
    switch (extcon_type_of(prop)) {
    case EXTCON_TYPE_USB:
        return {&cable->usb_propval[prop - EXTCON_PROP_USB_MIN], &cable->usb_bits, prop - EXTCON_PROP_USB_MIN};
    case EXTCON_TYPE_CHG:
        return {&cable->chg_propval[prop - EXTCON_PROP_CHG_MIN], &cable->chg_bits, prop - EXTCON_PROP_CHG_MIN};
    case EXTCON_TYPE_JACK:
        return {&cable->jack_propval[prop - EXTCON_PROP_JACK_MIN], &cable->jack_bits, prop - EXTCON_PROP_JACK_MIN};
    // Anything that is not USB, charger or jack lands here, including a number of no group, which
    // would index outside the array. Callers must therefore pass property_index first.
    default:
        return {&cable->disp_propval[prop - EXTCON_PROP_DISP_MIN], &cable->disp_bits, prop - EXTCON_PROP_DISP_MIN};
    }
}

bool has_capability(extcon_cable* cable, unsigned prop)
{
    prop_slot s = slot_of(cable, prop);
    return *s.bits & (1u << s.bit);
}

// A detached cable's properties read 0: each group its type includes is reset.
void reset_properties(extcon_dev* edev, unsigned id, int index)
{
    // Clears the values but keeps the capability bits, so the provider need not declare them again
    // after a replug. An SDP cable clears both its USB and its charger values. extcon_set_state
    // calls this with the lock held.
    extcon_cable* cable = &edev->cables[index];
    unsigned type = info_of(id).type;
    if (type & EXTCON_TYPE_USB)
        memset(cable->usb_propval, 0, sizeof(cable->usb_propval));
    if (type & EXTCON_TYPE_CHG)
        memset(cable->chg_propval, 0, sizeof(cable->chg_propval));
    if (type & EXTCON_TYPE_JACK)
        memset(cable->jack_propval, 0, sizeof(cable->jack_propval));
    if (type & EXTCON_TYPE_DISP)
        memset(cable->disp_propval, 0, sizeof(cable->disp_propval));
}

// A property call's checks: its number fits the cable's type and the device supports the
// cable. The cable's index, or the error.
int property_index(extcon_dev* edev, unsigned id, unsigned prop)
{
    if (!property_applies(id, prop))
        return -EINVAL;
    return find_cable_index_by_id(edev, id);
}

extcon_dev* dev_to_extcon(device* dev) { return static_cast<extcon_dev*>(dev_get_drvdata(dev)); }

ssize_t state_show(device* dev, device_attribute*, char* buf)
{
    // Does not take the device's lock, because extcon_sync calls this function while holding it.
    // The attribute argument is unused, which lets that caller pass null.
    extcon_dev* edev = dev_to_extcon(dev);
    if (edev->max_supported == 0)
        return sysfs_emit(buf, "%u\n", edev->state);
    int count = 0;
    // Prints one line per cable in index order, such as USB=1 and then USB-HOST=0; count is the
    // offset at which the next line starts.
    for (int i = 0; i < edev->max_supported; i++)
        count += sysfs_emit_at(buf, count, "%s=%d\n", info_of(edev->supported_cable[i]).name,
                               attached(edev, i) ? 1 : 0);
    return count;
}

ssize_t name_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%s\n", dev_to_extcon(dev)->name);
}

extcon_cable* cable_of(device_attribute* attr, device_attribute extcon_cable::*member)
{
    // The attribute is embedded in its cable, so the cable is found by stepping back from the
    // member's address, without any lookup.
    return container_of(attr, member);
}

ssize_t cable_name_show(device*, device_attribute* attr, char* buf)
{
    extcon_cable* cable = cable_of(attr, &extcon_cable::attr_name);
    return sysfs_emit(buf, "%s\n", info_of(cable->edev->supported_cable[cable->cable_index]).name);
}

ssize_t cable_state_show(device*, device_attribute* attr, char* buf)
{
    extcon_cable* cable = cable_of(attr, &extcon_cable::attr_state);
    // Unlike state_show, this goes through extcon_get_state and so takes the lock; it must not be
    // called with the lock held.
    return sysfs_emit(buf, "%d\n", extcon_get_state(cable->edev, cable->edev->supported_cable[cable->cable_index]));
}

device_attribute dev_attr_state = {{"state", 0444}, state_show, nullptr};
device_attribute dev_attr_name = {{"name", 0444}, name_show, nullptr};
attribute* extcon_attrs[] = {&dev_attr_state.attr, &dev_attr_name.attr, nullptr};
attribute_group extcon_group = {.attrs = extcon_attrs};
const attribute_group* extcon_groups[] = {&extcon_group, nullptr};

// The kind and the device need no release of their own: the provider owns the record.
void dummy_sysfs_dev_release(device*) {}

void free_cable_names(extcon_dev* edev, int count)
{
    // The count lets a half-finished build free just the names it made.
    for (int i = 0; i < count; i++)
        kfree(edev->cables[i].attr_g.name);
}

void free_mutually_exclusive(extcon_dev* edev, int count)
{
    for (int i = 0; i < count; i++)
        kfree(edev->d_attrs_muex[i].attr.name);
    kfree(edev->d_attrs_muex);
    kfree(edev->attrs_muex);
    // Cleared so that a later free_built sees that the masks are already gone and does not walk
    // them again.
    edev->d_attrs_muex = nullptr;
    edev->attrs_muex = nullptr;
}

int mask_count(extcon_dev* edev)
{
    int n = 0;
    while (edev->mutually_exclusive[n])
        n++;
    return n;
}

int build_cables(extcon_dev* edev)
{
    // Zeroed memory means that every property starts at 0 and that no capability is declared.
    edev->cables = static_cast<extcon_cable*>(kcalloc(size_t(edev->max_supported), sizeof(extcon_cable), GFP_KERNEL));
    if (!edev->cables)
        return -ENOMEM;
    for (int index = 0; index < edev->max_supported; index++) {
        extcon_cable* cable = &edev->cables[index];
        char* name = kasprintf(GFP_KERNEL, "cable.%d", index);
        if (!name) {
            // Only the names before index exist at this point. Clearing the pointer afterwards
            // keeps it from being freed twice.
            free_cable_names(edev, index);
            kfree(edev->cables);
            edev->cables = nullptr;
            return -ENOMEM;
        }
        cable->edev = edev;
        cable->cable_index = index;
        cable->attr_g.name = name;
        // The group points at attributes inside the same cable record, so the cables array must
        // stay where it is for as long as the sysfs files exist.
        cable->attrs[0] = &cable->attr_name.attr;
        cable->attrs[1] = &cable->attr_state.attr;
        cable->attrs[2] = nullptr;
        cable->attr_g.attrs = cable->attrs;
        cable->attr_name = {{"name", 0444}, cable_name_show, nullptr};
        cable->attr_state = {{"state", 0444}, cable_state_show, nullptr};
    }
    return 0;
}

// One attribute per mask, named after it, that exists but cannot be read.
int build_mutually_exclusive(extcon_dev* edev)
{
    int n = mask_count(edev);
    // The extra zeroed slot is the null that ends the attribute list.
    edev->attrs_muex = static_cast<attribute**>(kcalloc(size_t(n) + 1, sizeof(attribute*), GFP_KERNEL));
    edev->d_attrs_muex = static_cast<device_attribute*>(kcalloc(size_t(n), sizeof(device_attribute), GFP_KERNEL));
    if (!edev->attrs_muex || !edev->d_attrs_muex) {
        // No names have been made yet, hence the count of 0. Either array may be null here, which
        // kfree accepts.
        free_mutually_exclusive(edev, 0);
        return -ENOMEM;
    }
    for (int i = 0; i < n; i++) {
        char* name = kasprintf(GFP_KERNEL, "0x%x", edev->mutually_exclusive[i]);
        if (!name) {
            free_mutually_exclusive(edev, i);
            return -ENOMEM;
        }
        edev->d_attrs_muex[i].attr.name = name;
        edev->d_attrs_muex[i].attr.mode = 0000;
        edev->attrs_muex[i] = &edev->d_attrs_muex[i].attr;
    }
    edev->attr_g_muex.name = "mutually_exclusive";
    edev->attr_g_muex.attrs = edev->attrs_muex;
    return 0;
}

// What registration built beside the device itself.
void free_built(extcon_dev* edev)
{
    // attrs_muex is null when building the masks failed and cleaned up after itself, so this test
    // keeps the error path of extcon_dev_register from freeing them twice.
    if (edev->mutually_exclusive && edev->max_supported && edev->attrs_muex)
        free_mutually_exclusive(edev, mask_count(edev));
    // The names are reached through the cables array, so they go before the array itself.
    if (edev->cables)
        free_cable_names(edev, edev->max_supported);
    kfree(edev->extcon_dev_type.groups);
    edev->extcon_dev_type.groups = nullptr;
    kfree(edev->cables);
    edev->cables = nullptr;
}

// ---- managed records ----

void devm_extcon_dev_release(device*, void* res) { extcon_dev_free(*static_cast<extcon_dev**>(res)); }
// Allocation and registration are separate managed records. Managed records are released newest
// first, so a device set up with both is unregistered before its memory is freed.
void devm_extcon_dev_unreg(device*, void* res) { extcon_dev_unregister(*static_cast<extcon_dev**>(res)); }

int devm_extcon_dev_match(device*, void* res, void* data)
{
    // Reads the start of the record as an extcon_dev pointer. This fits the allocation and
    // registration records, which hold nothing else, and the notifier records, which begin with
    // that pointer.
    extcon_dev** r = static_cast<extcon_dev**>(res);
    if (WARN_ON(!r || !*r))
        return 0;
    return *r == data;
}

struct extcon_dev_notifier_devres {
    // Must stay the first member, because devm_extcon_dev_match reads the record through a pointer
    // to its start.
    extcon_dev* edev;
    unsigned id;
    notifier_block* nb;
};

void devm_extcon_dev_notifier_unreg(device*, void* res)
{
    auto* d = static_cast<extcon_dev_notifier_devres*>(res);
    (void)extcon_unregister_notifier(d->edev, d->id, d->nb);
}

void devm_extcon_dev_notifier_all_unreg(device*, void* res)
{
    auto* d = static_cast<extcon_dev_notifier_devres*>(res);
    (void)extcon_unregister_notifier_all(d->edev, d->nb);
}

}  // namespace

int extcon_class_setup()
{
    // Both the initcall and each registration call this, so whichever comes first creates the
    // class. After a failure extcon_class stays null and the next call tries again.
    if (extcon_class)
        return 0;
    device_class* cls = class_create(nullptr, "extcon");
    if (IS_ERR(cls))
        return int(PTR_ERR(cls));
    // Set before any device uses the class, so each one gets the common state and name files.
    cls->dev_groups = extcon_groups;
    extcon_class = cls;
    return 0;
}

// ---- devices ----

extcon_dev* extcon_dev_allocate(const unsigned* supported_cable)
{
    if (!supported_cable)
        return ERR_PTR<extcon_dev>(-EINVAL);
    auto* edev = static_cast<extcon_dev*>(kzalloc(sizeof(extcon_dev), GFP_KERNEL));
    if (!edev)
        return ERR_PTR<extcon_dev>(-ENOMEM);
    edev->max_supported = 0;
    // The list is borrowed, not copied, and must outlive the device. The zeroed record has no
    // mutually_exclusive list; a provider that wants one sets it before registering.
    edev->supported_cable = supported_cable;
    return edev;
}

void extcon_dev_free(extcon_dev* edev) { kfree(edev); }

extcon_dev* devm_extcon_dev_allocate(device* dev, const unsigned* supported_cable)
{
    // The record is allocated first, so that once the device exists no remaining step can fail.
    auto** ptr = static_cast<extcon_dev**>(devres_alloc(devm_extcon_dev_release, sizeof(extcon_dev*), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<extcon_dev>(-ENOMEM);
    extcon_dev* edev = extcon_dev_allocate(supported_cable);
    if (IS_ERR(edev)) {
        devres_free(ptr);
        return edev;
    }
    // Registration takes the device's name from its parent. Those who use extcon_dev_allocate
    // directly must set the parent themselves.
    edev->dev.parent = dev;
    *ptr = edev;
    devres_add(dev, ptr);
    return edev;
}

void devm_extcon_dev_free(device* dev, extcon_dev* edev)
{
    WARN_ON(devres_release(dev, devm_extcon_dev_release, devm_extcon_dev_match, edev));
}

namespace {

// The last number a device was named with; the first device is extcon0.
atomic_t extcon_dev_number = ATOMIC_INIT(-1);

}  // namespace

int extcon_dev_register(extcon_dev* edev)
{
    // Makes sure the class exists even when a provider registers before the initcall has run. On
    // failure the record itself still belongs to the caller; only what registration built is taken
    // down.
    int ret = extcon_class_setup();
    if (ret < 0)
        return ret;
    if (!edev || !edev->supported_cable)
        return -EINVAL;
    int count = 0;
    // The end marker is not counted: a list of USB, USB_HOST and NONE gives 2. A list without the
    // marker would be read past its end.
    while (edev->supported_cable[count] != EXTCON_NONE)
        count++;
    edev->max_supported = count;
    if (count > SUPPORTED_CABLE_MAX) {
        dev_err(&edev->dev, "exceed the maximum number of supported cables\n");
        return -EINVAL;
    }
    edev->dev.class_ = extcon_class;
    edev->dev.release = dummy_sysfs_dev_release;
    // This name is the parent's and is what extcon_get_extcon_dev compares; the device's own name
    // in sysfs is the numbered one set below. The string is shared with the parent, not copied.
    edev->name = edev->dev.parent ? dev_name(edev->dev.parent) : nullptr;
    if (!edev->name) {
        dev_err(&edev->dev, "extcon device name is null\n");
        return -EINVAL;
    }
    // The counter starts at -1, so the first device gets 0. Numbers are not reused, and a
    // registration that fails after this step leaves a gap.
    ret = dev_set_name(&edev->dev, "extcon%lu", static_cast<unsigned long>(atomic_inc_return(&extcon_dev_number)));
    if (ret)
        return ret;

    if (edev->max_supported) {
        ret = build_cables(edev);
        if (ret)
            goto err_name;
    }
    if (edev->max_supported && edev->mutually_exclusive) {
        ret = build_mutually_exclusive(edev);
        if (ret)
            goto err_built;
    }
    if (edev->max_supported) {
        // Two slots beyond the cables hold the optional exclusion group and the null that ends the
        // list. With three cables, slots 0 to 2 are theirs, slot 3 is the exclusion group or null,
        // and slot 4 is null.
        auto** groups = static_cast<const attribute_group**>(
            kcalloc(size_t(edev->max_supported) + 2, sizeof(attribute_group*), GFP_KERNEL));
        if (!groups) {
            ret = -ENOMEM;
            goto err_built;
        }
        int index = 0;
        for (; index < edev->max_supported; index++)
            groups[index] = &edev->cables[index].attr_g;
        if (edev->mutually_exclusive)
            groups[index] = &edev->attr_g_muex;
        // The groups hang on a device type kept inside the record, because each device has its own
        // set of cables; the class groups are common to all.
        edev->extcon_dev_type.groups = groups;
        edev->extcon_dev_type.name = dev_name(&edev->dev);
        edev->extcon_dev_type.release = dummy_sysfs_dev_release;
        edev->dev.type = &edev->extcon_dev_type;
    }

    // The lock, the driver data and the state must be ready before device_register, which makes
    // the sysfs files visible; a read may then call the show functions at once.
    spin_lock_init(&edev->lock);
    dev_set_drvdata(&edev->dev, edev);
    edev->state = 0;
    ret = device_register(&edev->dev);
    if (ret) {
        // A failed device_register still leaves a reference that has to be dropped with
        // put_device. The release function does nothing, so the record is still there for
        // free_built.
        put_device(&edev->dev);
        free_built(edev);
        return ret;
    }
    if (edev->max_supported) {
        // Owned by the new device as managed memory, so it goes with the device, and free_built
        // does not touch it.
        edev->nh = static_cast<raw_notifier_head*>(
            devm_kcalloc(&edev->dev, size_t(edev->max_supported), sizeof(raw_notifier_head), GFP_KERNEL));
        if (!edev->nh) {
            device_unregister(&edev->dev);
            free_built(edev);
            return -ENOMEM;
        }
        for (int i = 0; i < edev->max_supported; i++)
            raw_notifier_head_init(&edev->nh[i]);
    }
    raw_notifier_head_init(&edev->nh_all);
    {
        // Listed last, so that a lookup by name or node finds only devices whose chains are ready.
        mutex_guard g(&extcon_dev_list_lock);
        list_push_front(&edev->entry, &extcon_dev_list);
    }
    return 0;

err_built:
    // Runs on into the next label, since a failure after the cables were built must also give back
    // the name.
    free_built(edev);
err_name:
    // Registration never added the device: its name is the one thing it holds.
    kfree_const(edev->dev.kobj.name);
    edev->dev.kobj.name = nullptr;
    return ret;
}

void extcon_dev_unregister(extcon_dev* edev)
{
    if (!edev)
        return;
    {
        // Taken off the list first, so that no new lookup can find a device that is being taken
        // down.
        mutex_guard g(&extcon_dev_list_lock);
        list_unlink(&edev->entry);
    }
    // The extra reference keeps the device valid across device_unregister. free_built must wait
    // until then, because removing the sysfs files still needs the groups and names it frees. The
    // record itself stays for extcon_dev_free.
    if (!get_device(&edev->dev)) {
        dev_err(&edev->dev, "Failed to unregister extcon_dev (%s)\n", dev_name(&edev->dev));
        return;
    }
    device_unregister(&edev->dev);
    free_built(edev);
    put_device(&edev->dev);
}

int devm_extcon_dev_register(device* dev, extcon_dev* edev)
{
    auto** ptr = static_cast<extcon_dev**>(devres_alloc(devm_extcon_dev_unreg, sizeof(extcon_dev*), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    int ret = extcon_dev_register(edev);
    if (ret) {
        // The record was not added to the device yet, so freeing it does not trigger an unregister
        // of something that was never registered.
        devres_free(ptr);
        return ret;
    }
    *ptr = edev;
    devres_add(dev, ptr);
    return 0;
}

void devm_extcon_dev_unregister(device* dev, extcon_dev* edev)
{
    WARN_ON(devres_release(dev, devm_extcon_dev_unreg, devm_extcon_dev_match, edev));
}

// ---- state ----

int extcon_get_state(extcon_dev* edev, unsigned id)
{
    // The id list and its count are fixed once the device is registered, so the search needs no
    // lock. It also rejects a null device before the lock inside it is touched.
    int index = find_cable_index_by_id(edev, id);
    if (index < 0)
        return index;
    lock_irq_guard g(&edev->lock);
    return attached(edev, index) ? 1 : 0;
}

int extcon_set_state(extcon_dev* edev, unsigned id, bool state)
{
    int index = find_cable_index_by_id(edev, id);
    if (index < 0)
        return index;
    lock_irq_guard g(&edev->lock);
    // An unchanged state is a success, the same result as a real change. Nobody is notified from
    // here in either case; that is the work of extcon_sync.
    if (!changed(edev, index, state))
        return 0;
    u32 bit = 1u << index;
    // Tests the state as it would become and leaves everything untouched on refusal. With mask 0x3
    // and cable 0 attached, attaching cable 1 would give 0x3 and fails with -EPERM, so the
    // provider has to detach cable 0 first.
    if (check_mutually_exclusive(edev, (edev->state & ~bit) | (state ? bit : 0)))
        return -EPERM;
    // Without this, the values of the last plug-in would show up again when the cable is next
    // attached.
    if (!state)
        reset_properties(edev, id, index);
    if (state)
        edev->state |= bit;
    else
        edev->state &= ~bit;
    return 0;
}

int extcon_sync(extcon_dev* edev, unsigned id)
{
    int index = find_cable_index_by_id(edev, id);
    if (index < 0)
        return index;
    unsigned long state;
    {
        // The state is sampled under the lock, which is dropped before the chains run, so a
        // callback may call back into functions that take it, such as extcon_get_property.
        lock_irq_guard g(&edev->lock);
        state = attached(edev, index) ? 1 : 0;
    }
    (void)raw_notifier_call_chain(&edev->nh[index], state, edev);
    (void)raw_notifier_call_chain(&edev->nh_all, state, edev);

    // Locked again so that the text below is one consistent picture of all cables. It may already
    // be newer than the state passed to the chains.
    lock_irq_guard g(&edev->lock);
    // GFP_ATOMIC because the spinlock is held and the allocation must not sleep. A whole page is
    // what sysfs show functions expect to write into.
    char* prop_buf = reinterpret_cast<char*>(get_zeroed_page(GFP_ATOMIC));
    if (!prop_buf) {
        // Sending a uevent may sleep, so the lock goes first. Listeners still get a bare change
        // event without the variables, and the chains have already run by the time -ENOMEM is
        // returned.
        g.unlock();
        dev_err(&edev->dev, "out of memory in extcon_set_state\n");
        (void)kobject_uevent(&edev->dev.kobj, UEVENT_CHANGE);
        return -ENOMEM;
    }
    char name_buf[CABLE_NAME_MAX];
    char state_buf[CABLE_NAME_MAX];
    ssize_t length = name_show(&edev->dev, nullptr, prop_buf);
    if (length > 0 && prop_buf[length - 1] == '\n')
        prop_buf[length - 1] = 0;
    snprintf(name_buf, sizeof(name_buf), "NAME=%s", prop_buf);
    length = state_show(&edev->dev, nullptr, prop_buf);
    // Only the last newline is removed; with several cables the ones between them stay inside the
    // variable, as in STATE=USB=1, a newline, USB-HOST=0.
    if (length > 0 && prop_buf[length - 1] == '\n')
        prop_buf[length - 1] = 0;
    snprintf(state_buf, sizeof(state_buf), "STATE=%s", prop_buf);
    char* envp[] = {name_buf, state_buf, nullptr};
    // The texts are in local buffers by now, so the event can be sent without the lock.
    g.unlock();
    (void)kobject_uevent_env(&edev->dev.kobj, UEVENT_CHANGE, envp);
    free_page(reinterpret_cast<unsigned long>(prop_buf));
    return 0;
}

int extcon_set_state_sync(extcon_dev* edev, unsigned id, bool state)
{
    int index = find_cable_index_by_id(edev, id);
    if (index < 0)
        return index;
    {
        lock_irq_guard g(&edev->lock);
        // extcon_set_state returns 0 whether or not anything changed, so the check is made here as
        // well; otherwise reporting the same state again would send another round of
        // notifications.
        if (!changed(edev, index, state))
            return 0;
    }
    int ret = extcon_set_state(edev, id, state);
    if (ret < 0)
        return ret;
    return extcon_sync(edev, id);
}

// ---- properties ----

int extcon_get_property(extcon_dev* edev, unsigned id, unsigned prop, extcon_property_value* prop_val)
{
    if (!prop_val)
        return -EINVAL;
    // Cleared first, so that the caller reads 0 rather than stale data after any later error.
    prop_val->intval = 0;
    int index = property_index(edev, id, prop);
    if (index < 0)
        return index;
    lock_irq_guard g(&edev->lock);
    extcon_cable* cable = &edev->cables[index];
    if (!has_capability(cable, prop))
        return -EPERM;
    // A supported property of a detached cable is a success with value 0, not an error.
    if (!attached(edev, index))
        return 0;
    *prop_val = *slot_of(cable, prop).value;
    return 0;
}

int extcon_set_property(extcon_dev* edev, unsigned id, unsigned prop, extcon_property_value prop_val)
{
    int index = property_index(edev, id, prop);
    if (index < 0)
        return index;
    lock_irq_guard g(&edev->lock);
    extcon_cable* cable = &edev->cables[index];
    // The provider must have declared the property with extcon_set_property_capability. The cable
    // need not be attached: a value set before plug-in is stored and becomes readable once the
    // cable attaches.
    if (!has_capability(cable, prop))
        return -EPERM;
    *slot_of(cable, prop).value = prop_val;
    return 0;
}

int extcon_set_property_sync(extcon_dev* edev, unsigned id, unsigned prop, extcon_property_value prop_val)
{
    int ret = extcon_set_property(edev, id, prop, prop_val);
    if (ret < 0)
        return ret;
    // Notifies even if the value is the same as before; listeners receive the cable's state and
    // must read the property themselves.
    return extcon_sync(edev, id);
}

int extcon_get_property_capability(extcon_dev* edev, unsigned id, unsigned prop)
{
    int index = property_index(edev, id, prop);
    if (index < 0)
        return index;
    return has_capability(&edev->cables[index], prop) ? 1 : 0;
}

int extcon_set_property_capability(extcon_dev* edev, unsigned id, unsigned prop)
{
    // Works only after registration, because the cables that hold the capability words are created
    // there. Nothing here withdraws a capability once it is declared.
    int index = property_index(edev, id, prop);
    if (index < 0)
        return index;
    prop_slot s = slot_of(&edev->cables[index], prop);
    *s.bits |= 1u << s.bit;
    return 0;
}

// ---- notifiers ----

int extcon_register_notifier(extcon_dev* edev, unsigned id, notifier_block* nb)
{
    if (!nb)
        return -EINVAL;
    int index = find_cable_index_by_id(edev, id);
    if (index < 0)
        return index;
    // Keeps the chain from being changed by two callers at once. The block is linked in, not
    // copied, so it must stay valid until it is unregistered.
    lock_irq_guard g(&edev->lock);
    return raw_notifier_chain_register(&edev->nh[index], nb);
}

int extcon_unregister_notifier(extcon_dev* edev, unsigned id, notifier_block* nb)
{
    if (!nb)
        return -EINVAL;
    int index = find_cable_index_by_id(edev, id);
    if (index < 0)
        return index;
    lock_irq_guard g(&edev->lock);
    return raw_notifier_chain_unregister(&edev->nh[index], nb);
}

int extcon_register_notifier_all(extcon_dev* edev, notifier_block* nb)
{
    if (!edev || !nb)
        return -EINVAL;
    lock_irq_guard g(&edev->lock);
    // This chain lives in the record itself and not in nh, so it works even for a device without
    // any cables.
    return raw_notifier_chain_register(&edev->nh_all, nb);
}

int extcon_unregister_notifier_all(extcon_dev* edev, notifier_block* nb)
{
    if (!edev || !nb)
        return -EINVAL;
    lock_irq_guard g(&edev->lock);
    return raw_notifier_chain_unregister(&edev->nh_all, nb);
}

int devm_extcon_register_notifier(device* dev, extcon_dev* edev, unsigned id, notifier_block* nb)
{
    auto* ptr = static_cast<extcon_dev_notifier_devres*>(
        devres_alloc(devm_extcon_dev_notifier_unreg, sizeof(extcon_dev_notifier_devres), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    int ret = extcon_register_notifier(edev, id, nb);
    if (ret) {
        // Registering failed, so the record is dropped unused and no unregister will run for a
        // block that is not on the chain.
        devres_free(ptr);
        return ret;
    }
    *ptr = {edev, id, nb};
    devres_add(dev, ptr);
    return 0;
}

// The newest record of this extcon device goes, whichever block it holds.
void devm_extcon_unregister_notifier(device* dev, extcon_dev* edev, unsigned, notifier_block*)
{
    WARN_ON(devres_release(dev, devm_extcon_dev_notifier_unreg, devm_extcon_dev_match, edev));
}

int devm_extcon_register_notifier_all(device* dev, extcon_dev* edev, notifier_block* nb)
{
    auto* ptr = static_cast<extcon_dev_notifier_devres*>(
        devres_alloc(devm_extcon_dev_notifier_all_unreg, sizeof(extcon_dev_notifier_devres), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    int ret = extcon_register_notifier_all(edev, nb);
    if (ret) {
        devres_free(ptr);
        return ret;
    }
    *ptr = {edev, EXTCON_NONE, nb};
    devres_add(dev, ptr);
    return 0;
}

void devm_extcon_unregister_notifier_all(device* dev, extcon_dev* edev, notifier_block*)
{
    WARN_ON(devres_release(dev, devm_extcon_dev_notifier_all_unreg, devm_extcon_dev_match, edev));
}

// ---- lookup ----

extcon_dev* extcon_get_extcon_dev(const char* extcon_name)
{
    // There are three results to tell apart: an error pointer for a null name, null when no device
    // matches, and the device. The name is that of the provider's parent device, not extcon0.
    if (!extcon_name)
        return ERR_PTR<extcon_dev>(-EINVAL);
    mutex_guard g(&extcon_dev_list_lock);
    for (extcon_dev* sd : list_entries(&extcon_dev_list, &extcon_dev::entry))
        if (!strcmp(sd->name, extcon_name))
            return sd;
    return nullptr;
}

extcon_dev* extcon_find_edev_by_node(device_node* node)
{
    mutex_guard g(&extcon_dev_list_lock);
    for (extcon_dev* edev : list_entries(&extcon_dev_list, &extcon_dev::entry))
        if (edev->dev.parent && edev->dev.parent->of_node == node)
            return edev;
    // A missing device may just not be registered yet, so the consumer is told to retry its probe
    // later.
    return ERR_PTR<extcon_dev>(-EPROBE_DEFER);
}

extcon_dev* extcon_get_edev_by_phandle(device* dev, int index)
{
    if (!dev || !dev->of_node)
        return ERR_PTR<extcon_dev>(-EINVAL);
    device_node* node = of_parse_phandle(dev->of_node, "extcon", index);
    // No phandle at this index is final, unlike the -EPROBE_DEFER for a node whose device has not
    // appeared.
    if (!node)
        return ERR_PTR<extcon_dev>(-ENODEV);
    return extcon_find_edev_by_node(node);
}

namespace {

// The class at the device start-up level, unless a provider's registration came first.
int extcon_class_init() { return extcon_class_setup(); }

}  // namespace

device_initcall(extcon_class_init);

}  // namespace varnu
