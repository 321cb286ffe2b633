// External connectors: a provider publishes which of its cables (USB data and charger types,
// jacks, display links, docks) are attached, with per-cable properties; consumers subscribe
// to a cable's changes or to all of them. /sys/class/extcon/extconN shows each device.
#pragma once

#include <varnu/compiler.h>
#include <varnu/device.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/notifier.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

// Cable types (bits).
constexpr unsigned EXTCON_TYPE_USB = 0x1;
constexpr unsigned EXTCON_TYPE_CHG = 0x2;
constexpr unsigned EXTCON_TYPE_JACK = 0x4;
constexpr unsigned EXTCON_TYPE_DISP = 0x8;
constexpr unsigned EXTCON_TYPE_MISC = 0x10;

// Cable ids; 0 ends a supported-cable list.
constexpr unsigned EXTCON_NONE = 0;
constexpr unsigned EXTCON_USB = 1;
constexpr unsigned EXTCON_USB_HOST = 2;
constexpr unsigned EXTCON_CHG_USB_SDP = 5;
constexpr unsigned EXTCON_CHG_USB_DCP = 6;
constexpr unsigned EXTCON_CHG_USB_CDP = 7;
constexpr unsigned EXTCON_CHG_USB_ACA = 8;
constexpr unsigned EXTCON_CHG_USB_FAST = 9;
constexpr unsigned EXTCON_CHG_USB_SLOW = 10;
constexpr unsigned EXTCON_CHG_WPT = 11;
constexpr unsigned EXTCON_CHG_USB_PD = 12;
constexpr unsigned EXTCON_JACK_MICROPHONE = 20;
constexpr unsigned EXTCON_JACK_HEADPHONE = 21;
constexpr unsigned EXTCON_JACK_LINE_IN = 22;
constexpr unsigned EXTCON_JACK_LINE_OUT = 23;
constexpr unsigned EXTCON_JACK_VIDEO_IN = 24;
constexpr unsigned EXTCON_JACK_VIDEO_OUT = 25;
constexpr unsigned EXTCON_JACK_SPDIF_IN = 26;
constexpr unsigned EXTCON_JACK_SPDIF_OUT = 27;
constexpr unsigned EXTCON_DISP_HDMI = 40;
constexpr unsigned EXTCON_DISP_MHL = 41;
constexpr unsigned EXTCON_DISP_DVI = 42;
constexpr unsigned EXTCON_DISP_VGA = 43;
constexpr unsigned EXTCON_DISP_DP = 44;
constexpr unsigned EXTCON_DISP_HMD = 45;
constexpr unsigned EXTCON_DOCK = 60;
constexpr unsigned EXTCON_JIG = 61;
constexpr unsigned EXTCON_MECHANICAL = 62;
constexpr unsigned EXTCON_NUM = 63;

// Property numbers by the type they belong to.
constexpr unsigned EXTCON_PROP_USB_VBUS = 0;
constexpr unsigned EXTCON_PROP_USB_TYPEC_POLARITY = 1;
constexpr unsigned EXTCON_PROP_USB_SS = 2;
constexpr unsigned EXTCON_PROP_USB_MIN = 0;
constexpr unsigned EXTCON_PROP_USB_MAX = 2;
constexpr unsigned EXTCON_PROP_USB_CNT = 3;
constexpr unsigned EXTCON_PROP_CHG_MIN = 50;
constexpr unsigned EXTCON_PROP_CHG_MAX = 50;
constexpr unsigned EXTCON_PROP_CHG_CNT = 1;
constexpr unsigned EXTCON_PROP_JACK_MIN = 100;
constexpr unsigned EXTCON_PROP_JACK_MAX = 100;
constexpr unsigned EXTCON_PROP_JACK_CNT = 1;
constexpr unsigned EXTCON_PROP_DISP_HPD = 150;
constexpr unsigned EXTCON_PROP_DISP_ROTATION = 151;
constexpr unsigned EXTCON_PROP_DISP_MIN = 150;
constexpr unsigned EXTCON_PROP_DISP_MAX = 151;
constexpr unsigned EXTCON_PROP_DISP_CNT = 2;

union extcon_property_value {
    s32 intval;
};

struct extcon_dev;

struct extcon_cable {
    extcon_dev* edev;
    int cable_index;
    attribute_group attr_g;  // "cable.%d"
    device_attribute attr_name;
    device_attribute attr_state;
    attribute* attrs[3];
    extcon_property_value usb_propval[EXTCON_PROP_USB_CNT];
    extcon_property_value chg_propval[EXTCON_PROP_CHG_CNT];
    extcon_property_value jack_propval[EXTCON_PROP_JACK_CNT];
    extcon_property_value disp_propval[EXTCON_PROP_DISP_CNT];
    // Capability bits: usb bit p for property p, charger and jack bit 0, display bit p - 150.
    u32 usb_bits;
    u32 chg_bits;
    u32 jack_bits;
    u32 disp_bits;
};

struct extcon_dev {
    const char* name;  // the parent device's name, set at registration
    const unsigned* supported_cable;  // ended by EXTCON_NONE
    const u32* mutually_exclusive;  // masks over cable indexes, ended by 0, or null
    device dev;
    raw_notifier_head nh_all;
    raw_notifier_head* nh;  // one per cable index, managed by dev
    list_head entry;  // in extcon_dev_list
    int max_supported;
    spinlock lock;  // state, properties and chain membership; taken with interrupts off
    u32 state;  // bit i: the cable at index i is attached
    device_kind extcon_dev_type;
    extcon_cable* cables;
    attribute_group attr_g_muex;
    attribute** attrs_muex;
    device_attribute* d_attrs_muex;

    extcon_dev() = default;
    NONCOPYABLE(extcon_dev);
};

extern device_class* extcon_class;
extern list_head extcon_dev_list;
extern mutex extcon_dev_list_lock;

// ---- devices ----
[[nodiscard]] extcon_dev* extcon_dev_allocate(const unsigned* supported_cable);
void extcon_dev_free(extcon_dev* edev);
[[nodiscard]] extcon_dev* devm_extcon_dev_allocate(device* dev, const unsigned* supported_cable);
void devm_extcon_dev_free(device* dev, extcon_dev* edev);
[[nodiscard]] int extcon_dev_register(extcon_dev* edev);
void extcon_dev_unregister(extcon_dev* edev);
[[nodiscard]] int devm_extcon_dev_register(device* dev, extcon_dev* edev);
void devm_extcon_dev_unregister(device* dev, extcon_dev* edev);

// ---- state and properties ----
int extcon_get_state(extcon_dev* edev, unsigned id);
int extcon_set_state(extcon_dev* edev, unsigned id, bool state);
int extcon_sync(extcon_dev* edev, unsigned id);
int extcon_set_state_sync(extcon_dev* edev, unsigned id, bool state);
int extcon_get_property(extcon_dev* edev, unsigned id, unsigned prop, extcon_property_value* prop_val);
int extcon_set_property(extcon_dev* edev, unsigned id, unsigned prop, extcon_property_value prop_val);
int extcon_set_property_sync(extcon_dev* edev, unsigned id, unsigned prop, extcon_property_value prop_val);
int extcon_get_property_capability(extcon_dev* edev, unsigned id, unsigned prop);
int extcon_set_property_capability(extcon_dev* edev, unsigned id, unsigned prop);

// ---- notifiers: the event is the new state (0 or 1), the data the extcon_dev ----
int extcon_register_notifier(extcon_dev* edev, unsigned id, notifier_block* nb);
int extcon_unregister_notifier(extcon_dev* edev, unsigned id, notifier_block* nb);
int extcon_register_notifier_all(extcon_dev* edev, notifier_block* nb);
int extcon_unregister_notifier_all(extcon_dev* edev, notifier_block* nb);
int devm_extcon_register_notifier(device* dev, extcon_dev* edev, unsigned id, notifier_block* nb);
void devm_extcon_unregister_notifier(device* dev, extcon_dev* edev, unsigned id, notifier_block* nb);
int devm_extcon_register_notifier_all(device* dev, extcon_dev* edev, notifier_block* nb);
void devm_extcon_unregister_notifier_all(device* dev, extcon_dev* edev, notifier_block* nb);

// ---- lookup ----
extcon_dev* extcon_get_extcon_dev(const char* extcon_name);
extcon_dev* extcon_find_edev_by_node(device_node* node);
extcon_dev* extcon_get_edev_by_phandle(device* dev, int index);

// The class, made at the device start-up level or by the first registration.
[[nodiscard]] int extcon_class_setup();

}  // namespace varnu
