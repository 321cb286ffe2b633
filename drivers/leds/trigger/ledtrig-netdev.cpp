// The "netdev" trigger: the LED shows the link of a named network device and blinks for its
// traffic. The device may come and go: the notifier watches for its name.
//
// Every path that changes the watched device or the mode first cancels the poll work and
// waits for it; the name and the device reference change only under the state's lock.
#include <varnu/bitops.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/kstrtox.h>
#include <varnu/leds.h>
#include <varnu/lock_guard.h>
#include <varnu/netdevice.h>
#include <varnu/notifier.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>
#include <varnu/workqueue.h>

#include <net/net_namespace.h>

#include "ledtrig.h"

namespace varnu {

namespace {

using bh_guard = lock_guard<spin_lock_bh, spin_unlock_bh>;

// Bit numbers within mode, not masks. The first three hold what was written to the link, tx and rx
// files; LINKUP follows the watched device's carrier and is changed only by device_name_store and
// the notifier.
enum : unsigned {
    NETDEV_LED_LINK = 0,
    NETDEV_LED_TX = 1,
    NETDEV_LED_RX = 2,
    NETDEV_LED_MODE_LINKUP = 3,
};

constexpr size_t DEVICE_NAME_SIZE = 16;

// One per attached LED. While net_dev is set it holds a reference, so a path that replaces or
// clears it puts the old device first. It is null while no device of the wanted name is known,
// even though device_name is set.
struct netdev_trigger_state {
    spinlock lock;  // device_name and net_dev, taken with bottom halves disabled
    delayed_work_item work;
    notifier_block notifier;
    led_classdev* led_cdev;
    net_device* net_dev;
    char device_name[DEVICE_NAME_SIZE];
    u32 interval;  // jiffies
    // Packet sum at the last blink, cut to 32 bits. It is only compared for being different, so a
    // wrapping counter does no harm.
    u32 last_activity;
    unsigned long mode;
};

netdev_trigger_state* data_of(device* dev)
{
    return static_cast<netdev_trigger_state*>(led_trigger_state_get(trigger_device_led(dev)));
}

// The last step of every change: the caller has cancelled the poll, and this puts the LED in its
// resting state and restarts the poll if there is traffic to watch. Without a link the poll stays
// stopped until a later change finds one.
void set_baseline_state(netdev_trigger_state* d)
{
    led_classdev* led = d->led_cdev;
    u32 current = led->brightness;
    // The brightness of a lit LED is remembered, so that the link light returns at the same level
    // after being off. The maximum serves only when nothing is remembered.
    if (current)
        led->blink_brightness = current;
    if (!led->blink_brightness)
        led->blink_brightness = led->max_brightness;
    if (!test_bit(NETDEV_LED_MODE_LINKUP, &d->mode)) {
        led_set_brightness(led, LED_OFF);
        return;
    }
    led_set_brightness(led, test_bit(NETDEV_LED_LINK, &d->mode) ? led->blink_brightness : LED_OFF);
    // The poll starts at once: activity since the last poll is shown without waiting.
    if (test_bit(NETDEV_LED_TX, &d->mode) || test_bit(NETDEV_LED_RX, &d->mode))
        (void)schedule_delayed_work(&d->work, 0);
}

void netdev_blink_work(work_item* work)
{
    netdev_trigger_state* d = container_of(to_delayed_work(work), &netdev_trigger_state::work);
    if (!d->net_dev) {
        led_set_brightness(d->led_cdev, LED_OFF);
        return;
    }
    bool tx = test_bit(NETDEV_LED_TX, &d->mode);
    bool rx = test_bit(NETDEV_LED_RX, &d->mode);
    // Returning without rescheduling ends the poll; writing the tx or rx file starts it again
    // through set_baseline_state.
    if (!tx && !rx)
        return;
    device_stats64 storage = {};
    const device_stats64* stats = dev_get_stats(d->net_dev, &storage);
    u32 activity = (tx ? u32(stats->tx_packets) : 0) + (rx ? u32(stats->rx_packets) : 0);
    // Any difference is traffic: going from 100 packets to 103 gives one blink, and so does going
    // from 100 to 3000.
    if (d->last_activity != activity) {
        led_stop_software_blink(d->led_cdev);
        // A blink lasts one interval in each state and the next poll comes after two, so with the
        // default 50 ms a blink of about 100 ms is over when the counters are read again.
        unsigned long interval = jiffies_to_msecs(d->interval);
        // A linked LED is on: its blink is a moment off.
        led_blink_set_oneshot(d->led_cdev, &interval, &interval, test_bit(NETDEV_LED_LINK, &d->mode));
        d->last_activity = activity;
    }
    (void)schedule_delayed_work(&d->work, d->interval * 2);
}

ssize_t device_name_show(device* dev, device_attribute*, char* buf)
{
    netdev_trigger_state* d = data_of(dev);
    bh_guard g(&d->lock);
    return sysfs_emit(buf, "%s\n", d->device_name);
}

// An empty name stops the watching. A name without a device is accepted too: the notifier takes
// the device up once it registers or is renamed to match.
ssize_t device_name_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    // Leaves room for the terminating null: at most 15 bytes are taken, a trailing newline
    // included.
    if (size >= DEVICE_NAME_SIZE)
        return -EINVAL;
    netdev_trigger_state* d = data_of(dev);
    (void)cancel_delayed_work_sync(&d->work);
    {
        bh_guard g(&d->lock);
        if (d->net_dev) {
            dev_ref_put(d->net_dev);
            d->net_dev = nullptr;
        }
        memcpy(d->device_name, buf, size);
        d->device_name[size] = 0;
        // For "eth0\n" the size is 5: the null went to index 5, and another now replaces the
        // newline at index 4.
        if (size > 0 && d->device_name[size - 1] == '\n')
            d->device_name[size - 1] = 0;
        // The lookup returns the device with a reference, which becomes the one net_dev holds.
        if (d->device_name[0])
            d->net_dev = dev_get_by_name(&init_net, d->device_name);
        clear_bit(NETDEV_LED_MODE_LINKUP, &d->mode);
        if (d->net_dev && netdev_has_carrier(d->net_dev))
            set_bit(NETDEV_LED_MODE_LINKUP, &d->mode);
        // Counts of another device mean nothing here. Starting from 0, a device that has already
        // carried packets blinks at its first poll.
        d->last_activity = 0;
    }
    set_baseline_state(d);
    return ssize_t(size);
}

ssize_t mode_show(device* dev, char* buf, unsigned bit)
{
    return sysfs_emit(buf, "%u\n", test_bit(bit, &data_of(dev)->mode) ? 1u : 0u);
}

// Shared by the link, tx and rx files; any nonzero number sets the bit. The poll is cancelled only
// once the number has parsed, so a bad write leaves it running.
ssize_t mode_store(device* dev, const char* buf, size_t size, unsigned bit)
{
    netdev_trigger_state* d = data_of(dev);
    unsigned long state = 0;
    int ret = _kstrtoul(buf, 0, &state);
    if (ret)
        return ret;
    (void)cancel_delayed_work_sync(&d->work);
    if (state)
        set_bit(bit, &d->mode);
    else
        clear_bit(bit, &d->mode);
    set_baseline_state(d);
    return ssize_t(size);
}

ssize_t link_show(device* dev, device_attribute*, char* buf) { return mode_show(dev, buf, NETDEV_LED_LINK); }
ssize_t tx_show(device* dev, device_attribute*, char* buf) { return mode_show(dev, buf, NETDEV_LED_TX); }
ssize_t rx_show(device* dev, device_attribute*, char* buf) { return mode_show(dev, buf, NETDEV_LED_RX); }
ssize_t link_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    return mode_store(dev, buf, size, NETDEV_LED_LINK);
}
ssize_t tx_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    return mode_store(dev, buf, size, NETDEV_LED_TX);
}
ssize_t rx_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    return mode_store(dev, buf, size, NETDEV_LED_RX);
}

ssize_t interval_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u\n", jiffies_to_msecs(data_of(dev)->interval));
}

// Takes milliseconds, with 5 and 10000 both accepted. An ignored value still returns the full
// size, so the writer sees no error, and the poll is not disturbed.
ssize_t interval_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    netdev_trigger_state* d = data_of(dev);
    unsigned long value = 0;
    int ret = _kstrtoul(buf, 0, &value);
    if (ret)
        return ret;
    // Out of range is ignored, as the file has always done.
    if (value >= 5 && value <= 10000) {
        (void)cancel_delayed_work_sync(&d->work);
        d->interval = u32(__msecs_to_jiffies(unsigned(value)));
        set_baseline_state(d);
    }
    return ssize_t(size);
}

device_attribute dev_attr_device_name = {{"device_name", 0644}, device_name_show, device_name_store};
device_attribute dev_attr_link = {{"link", 0644}, link_show, link_store};
device_attribute dev_attr_tx = {{"tx", 0644}, tx_show, tx_store};
device_attribute dev_attr_rx = {{"rx", 0644}, rx_show, rx_store};
device_attribute dev_attr_interval = {{"interval", 0644}, interval_show, interval_store};
attribute* netdev_attributes[] = {&dev_attr_device_name.attr, &dev_attr_link.attr, &dev_attr_rx.attr,
                                  &dev_attr_tx.attr, &dev_attr_interval.attr, nullptr};
const attribute_group netdev_attribute_group = {.attrs = netdev_attributes};
const attribute_group* netdev_attribute_groups[] = {&netdev_attribute_group, nullptr};

int netdev_event_notify(notifier_block* nb, unsigned long evt, void* ptr)
{
    net_device* dev = netdev_event_dev(ptr);
    netdev_trigger_state* d = container_of(nb, &netdev_trigger_state::notifier);
    if (evt != NETDEV_UP && evt != NETDEV_DOWN && evt != NETDEV_CHANGE && evt != NETDEV_REGISTER &&
        evt != NETDEV_UNREGISTER && evt != NETDEV_CHANGENAME)
        return NOTIFY_DONE;
    // Only registering or renaming can bring a new device under the wanted name; other events
    // matter just for the device already held.
    bool named = (evt == NETDEV_REGISTER || evt == NETDEV_CHANGENAME) && !strcmp(dev->name, d->device_name);
    if (dev != d->net_dev && !named)
        return NOTIFY_DONE;

    (void)cancel_delayed_work_sync(&d->work);
    {
        bh_guard g(&d->lock);
        // The link counts as lost unless a case below sets the bit again. NETDEV_DOWN falls to the
        // default case, so set_baseline_state then switches the LED off.
        clear_bit(NETDEV_LED_MODE_LINKUP, &d->mode);
        switch (evt) {
        case NETDEV_CHANGENAME:
        case NETDEV_REGISTER:
            if (d->net_dev)
                dev_ref_put(d->net_dev);
            dev_ref_get(dev);
            d->net_dev = dev;
            break;
        case NETDEV_UNREGISTER:
            // net_dev is not null here: this event never sets named, so the test above let it
            // through only for the watched device. The reference has to go, or the device could
            // not finish unregistering.
            dev_ref_put(d->net_dev);
            d->net_dev = nullptr;
            break;
        case NETDEV_UP:
        case NETDEV_CHANGE:
            if (netdev_has_carrier(dev))
                set_bit(NETDEV_LED_MODE_LINKUP, &d->mode);
            break;
        default:
            break;
        }
    }
    set_baseline_state(d);
    return NOTIFY_DONE;
}

int netdev_activate(led_classdev* led)
{
    auto* d = static_cast<netdev_trigger_state*>(kzalloc(sizeof(netdev_trigger_state), GFP_KERNEL));
    if (!d)
        return -ENOMEM;
    spin_lock_init(&d->lock);
    INIT_DELAYED_WORK(&d->work, netdev_blink_work);
    d->notifier.notifier_call = netdev_event_notify;
    d->notifier.priority = 10;
    d->led_cdev = led;
    d->interval = u32(__msecs_to_jiffies(50));
    led_trigger_state_set(led, d);
    // Registered last, because events may arrive from here on and the callback needs the lock, the
    // work and led_cdev. A failure is undone on the spot, since led_trigger_set does not call
    // deactivate after a failed activate.
    int ret = register_netdevice_notifier(&d->notifier);
    if (ret) {
        led_trigger_state_set(led, nullptr);
        kfree(d);
    }
    return ret;
}

void netdev_deactivate(led_classdev* led)
{
    // The notifier goes before the work, because its callback can queue the poll again; in the
    // other order an event could leave work queued on freed state.
    auto* d = static_cast<netdev_trigger_state*>(led_trigger_state_get(led));
    (void)unregister_netdevice_notifier(&d->notifier);
    (void)cancel_delayed_work_sync(&d->work);
    if (d->net_dev)
        dev_ref_put(d->net_dev);
    kfree(d);
}

}  // namespace

led_trigger netdev_trigger = {
    .name = "netdev",
    .activate = netdev_activate,
    .deactivate = netdev_deactivate,
    .groups = netdev_attribute_groups,
};

}  // namespace varnu
