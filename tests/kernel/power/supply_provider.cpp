// Test providers of the power-supply and extcon classes for the shell cases ("ktest.supply"):
// the boards have no such hardware, so a battery "TESTBAT" fed by a mains adapter "TESTAC"
// and an extcon device with the cables USB and USB-HOST (mutually exclusive) register through
// the classes' own interfaces. The battery reports its temperature and takes a charge limit
// of 0 to 3, so the class also makes it a thermal zone and a cooling device named TESTBAT.
// Debugfs "supply_test" lets the shell drive them:
//   ac_online        write 0 or 1: the adapter's "online" value, then power_supply_changed
//   bat_temp         write a temperature in tenths of a degree: the battery's "temp" value
//   extcon_usb       write 0 or 1: extcon_set_state_sync of USB (its error is the write's)
//   extcon_usb_host  the same for USB-HOST
//   counts           what the listeners heard: the power-supply chain's events for TESTAC,
//                    the battery's external_power_changed calls, the USB cable's chain and
//                    the all-cable chain of the extcon device
#include <varnu/debugfs.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/extcon.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/kstrtox.h>
#include <varnu/libfs.h>
#include <varnu/power_supply.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/start.h>
#include <varnu/string.h>

namespace varnu {

namespace {

struct battery_state {
    int status = POWER_SUPPLY_STATUS_DISCHARGING;
    int capacity = 76;
    int temp = 298;  // tenths of a degree
    int charge_limit = 0;
    int external_changes = 0;
} battery;

constexpr int BAT_CHARGE_LIMIT_MAX = 3;

int ac_online;
int ac_chain_events;
int extcon_usb_events;
int extcon_all_events;
power_supply* bat_psy;
power_supply* ac_psy;
extcon_dev* test_extcon;

const power_supply_property bat_props[] = {
    POWER_SUPPLY_PROP_STATUS,      POWER_SUPPLY_PROP_HEALTH,         POWER_SUPPLY_PROP_PRESENT,
    POWER_SUPPLY_PROP_TECHNOLOGY,  POWER_SUPPLY_PROP_VOLTAGE_NOW,    POWER_SUPPLY_PROP_CAPACITY,
    POWER_SUPPLY_PROP_CAPACITY_LEVEL, POWER_SUPPLY_PROP_MODEL_NAME, POWER_SUPPLY_PROP_MANUFACTURER,
    POWER_SUPPLY_PROP_TEMP,        POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT, POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX,
};
const power_supply_property ac_props[] = {POWER_SUPPLY_PROP_ONLINE};

int bat_get(power_supply*, power_supply_property psp, power_supply_value* val)
{
    switch (psp) {
    case POWER_SUPPLY_PROP_STATUS: val->intval = battery.status; return 0;
    case POWER_SUPPLY_PROP_HEALTH: val->intval = 1; return 0;  // Good
    case POWER_SUPPLY_PROP_PRESENT: val->intval = 1; return 0;
    case POWER_SUPPLY_PROP_TECHNOLOGY: val->intval = 2; return 0;  // Li-ion
    case POWER_SUPPLY_PROP_VOLTAGE_NOW: val->intval = 3861000; return 0;
    case POWER_SUPPLY_PROP_CAPACITY: val->intval = battery.capacity; return 0;
    case POWER_SUPPLY_PROP_CAPACITY_LEVEL: val->intval = battery.capacity < 10 ? 2 : 3; return 0;  // Low, Normal
    case POWER_SUPPLY_PROP_MODEL_NAME: val->strval = "VT-2600"; return 0;
    case POWER_SUPPLY_PROP_MANUFACTURER: val->strval = "Test Cells"; return 0;
    case POWER_SUPPLY_PROP_TEMP: val->intval = battery.temp; return 0;
    case POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT: val->intval = battery.charge_limit; return 0;
    case POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX: val->intval = BAT_CHARGE_LIMIT_MAX; return 0;
    default: return -EINVAL;
    }
}

// The driver's own limits: a status among the texts, a capacity in percent, a charge limit
// up to its maximum.
int bat_set(power_supply*, power_supply_property psp, const power_supply_value* val)
{
    switch (psp) {
    case POWER_SUPPLY_PROP_STATUS:
        if (val->intval < 0 || val->intval > POWER_SUPPLY_STATUS_FULL)
            return -EINVAL;
        battery.status = val->intval;
        return 0;
    case POWER_SUPPLY_PROP_CAPACITY:
        if (val->intval < 0 || val->intval > 100)
            return -ERANGE;
        battery.capacity = val->intval;
        return 0;
    case POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT:
        if (val->intval < 0 || val->intval > BAT_CHARGE_LIMIT_MAX)
            return -EINVAL;
        battery.charge_limit = val->intval;
        return 0;
    default:
        return -EINVAL;
    }
}

int bat_writeable(power_supply*, power_supply_property psp)
{
    return psp == POWER_SUPPLY_PROP_STATUS || psp == POWER_SUPPLY_PROP_CAPACITY ||
           psp == POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT;
}

void bat_external_changed(power_supply*) { battery.external_changes++; }

int ac_get(power_supply*, power_supply_property psp, power_supply_value* val)
{
    if (psp != POWER_SUPPLY_PROP_ONLINE)
        return -EINVAL;
    val->intval = ac_online;
    return 0;
}

const power_supply_descriptor bat_desc = {
    .name = "TESTBAT",
    .type = POWER_SUPPLY_TYPE_BATTERY,
    .properties = bat_props,
    .num_properties = ARRAY_SIZE(bat_props),
    .get_property = bat_get,
    .set_property = bat_set,
    .property_is_writeable = bat_writeable,
    .external_power_changed = bat_external_changed,
};

const power_supply_descriptor ac_desc = {
    .name = "TESTAC",
    .type = POWER_SUPPLY_TYPE_MAINS,
    .properties = ac_props,
    .num_properties = ARRAY_SIZE(ac_props),
    .get_property = ac_get,
};

char bat_name[] = "TESTBAT";
char* ac_supplied_to[] = {bat_name};

const unsigned extcon_cables[] = {EXTCON_USB, EXTCON_USB_HOST, EXTCON_NONE};
const u32 extcon_exclusive[] = {0x3, 0};

notifier_block psy_listener = {
    .notifier_call = [](notifier_block*, unsigned long event, void* data) {
        if (event == PSY_EVENT_PROP_CHANGED && data == ac_psy)
            ac_chain_events++;
        return NOTIFY_OK;
    },
};
notifier_block usb_listener = {
    .notifier_call = [](notifier_block*, unsigned long, void*) {
        extcon_usb_events++;
        return NOTIFY_OK;
    },
};
notifier_block all_listener = {
    .notifier_call = [](notifier_block*, unsigned long, void*) {
        extcon_all_events++;
        return NOTIFY_OK;
    },
};

// A written 0 or 1; the parse error otherwise.
int written_flag(const char __user* ubuf, size_t count, s64* ppos, bool* flag)
{
    char text[8] = {};
    ssize_t n = simple_write_to_buffer(text, sizeof(text) - 1, ppos, ubuf, count);
    if (n < 0)
        return int(n);
    return kstrtobool(text, flag);
}

ssize_t ac_online_write(filp*, const char __user* ubuf, size_t count, s64* ppos)
{
    bool on = false;
    int ret = written_flag(ubuf, count, ppos, &on);
    if (ret)
        return ret;
    ac_online = on;
    power_supply_changed(ac_psy);
    return ssize_t(count);
}

ssize_t bat_temp_write(filp*, const char __user* ubuf, size_t count, s64* ppos)
{
    char text[16] = {};
    ssize_t n = simple_write_to_buffer(text, sizeof(text) - 1, ppos, ubuf, count);
    if (n < 0)
        return n;
    int temp = 0;
    int ret = kstrtoint(text, 10, &temp);
    if (ret)
        return ret;
    battery.temp = temp;
    return ssize_t(count);
}

ssize_t cable_write(unsigned id, const char __user* ubuf, size_t count, s64* ppos)
{
    bool on = false;
    int ret = written_flag(ubuf, count, ppos, &on);
    if (ret)
        return ret;
    ret = extcon_set_state_sync(test_extcon, id, on);
    return ret ? ret : ssize_t(count);
}

ssize_t usb_write(filp*, const char __user* ubuf, size_t count, s64* ppos)
{
    return cable_write(EXTCON_USB, ubuf, count, ppos);
}

ssize_t usb_host_write(filp*, const char __user* ubuf, size_t count, s64* ppos)
{
    return cable_write(EXTCON_USB_HOST, ubuf, count, ppos);
}

ssize_t counts_read(filp*, char __user* ubuf, size_t count, s64* ppos)
{
    char text[128];
    int len = scnprintf(text, sizeof(text), "chain=%d external=%d extcon_usb=%d extcon_all=%d\n", ac_chain_events,
                        battery.external_changes, extcon_usb_events, extcon_all_events);
    return simple_read_from_buffer(ubuf, count, ppos, text, size_t(len));
}

const file_operations ac_online_fops = {.write = ac_online_write};
const file_operations bat_temp_fops = {.write = bat_temp_write};
const file_operations usb_fops = {.write = usb_write};
const file_operations usb_host_fops = {.write = usb_host_write};
const file_operations counts_fops = {.read = counts_read};

int register_supplies()
{
    device* parent = root_device_register("supply-test");
    if (IS_ERR(parent))
        return int(PTR_ERR(parent));
    bat_psy = power_supply_register(parent, &bat_desc, nullptr);
    if (IS_ERR(bat_psy))
        return int(PTR_ERR(bat_psy));
    power_supply_options cfg = {};
    cfg.supplied_to = ac_supplied_to;
    cfg.num_supplicants = ARRAY_SIZE(ac_supplied_to);
    ac_psy = power_supply_register_no_ws(parent, &ac_desc, &cfg);
    if (IS_ERR(ac_psy))
        return int(PTR_ERR(ac_psy));
    return power_supply_reg_notifier(&psy_listener);
}

int register_extcon()
{
    device* parent = root_device_register("extcon-test");
    if (IS_ERR(parent))
        return int(PTR_ERR(parent));
    test_extcon = extcon_dev_allocate(extcon_cables);
    if (IS_ERR(test_extcon))
        return int(PTR_ERR(test_extcon));
    test_extcon->mutually_exclusive = extcon_exclusive;
    test_extcon->dev.parent = parent;
    int ret = extcon_dev_register(test_extcon);
    if (ret)
        return ret;
    ret = extcon_register_notifier(test_extcon, EXTCON_USB, &usb_listener);
    if (ret)
        return ret;
    return extcon_register_notifier_all(test_extcon, &all_listener);
}

int supply_test_init()
{
    if (!strstr(boot_command_line, "ktest.supply"))
        return 0;
    int ret = register_supplies();
    if (!ret)
        ret = register_extcon();
    if (ret) {
        pr_err("supply_test: the test providers did not register: %d\n", ret);
        return ret;
    }
    dentry* dir = debugfs_create_dir("supply_test", nullptr);
    (void)debugfs_create_file("ac_online", 0200, dir, nullptr, &ac_online_fops);
    (void)debugfs_create_file("bat_temp", 0200, dir, nullptr, &bat_temp_fops);
    (void)debugfs_create_file("extcon_usb", 0200, dir, nullptr, &usb_fops);
    (void)debugfs_create_file("extcon_usb_host", 0200, dir, nullptr, &usb_host_fops);
    (void)debugfs_create_file("counts", 0400, dir, nullptr, &counts_fops);
    return 0;
}

}  // namespace

late_initcall(supply_test_init);

}  // namespace varnu
