// USB PHYs (transceivers): a registry keyed by PHY type or device-tree node from which USB
// controller drivers get their PHY, and the charger state of each PHY, learnt from an extcon
// device or the PHY's own detection and reported to listeners and as uevents
// (drivers/usb/phy/phy.cpp).
#pragma once

#include <varnu/list.h>
#include <varnu/notifier.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct device;
struct extcon_dev;
struct of_node;

enum usb_phy_type : int {
    USB_PHY_TYPE_UNDEFINED = 0,
    USB_PHY_TYPE_USB2 = 1,
    USB_PHY_TYPE_USB3 = 2,
};

enum usb_phy_events : int {
    USB_EVENT_NONE = 0,
    USB_EVENT_VBUS = 1,
    USB_EVENT_ID = 2,
    USB_EVENT_CHARGER = 3,
    USB_EVENT_ENUMERATED = 4,
};

enum usb_charger_type : int {
    UNKNOWN_TYPE = 0,
    SDP_TYPE = 1,
    DCP_TYPE = 2,
    CDP_TYPE = 3,
    ACA_TYPE = 4,
};

enum usb_charger_state : int {
    USB_CHARGER_DEFAULT = 0,
    USB_CHARGER_PRESENT = 1,
    USB_CHARGER_ABSENT = 2,
};

// The interface modes of the "phy_type" property, by their index in its table.
enum usb_phy_interface : int {
    USBPHY_INTERFACE_MODE_UNKNOWN = 0,
    USBPHY_INTERFACE_MODE_UTMI = 1,
    USBPHY_INTERFACE_MODE_UTMIW = 2,
    USBPHY_INTERFACE_MODE_ULPI = 3,
    USBPHY_INTERFACE_MODE_SERIAL = 4,
    USBPHY_INTERFACE_MODE_HSIC = 5,
};

// Currents in mA.
struct usb_charger_current {
    u32 sdp_min;
    u32 sdp_max;
    u32 dcp_min;
    u32 dcp_max;
    u32 cdp_min;
    u32 cdp_max;
    u32 aca_min;
    u32 aca_max;
};

struct usb_otg;
struct usb_phy_io_ops;

struct usb_phy {
    device* dev;
    const char* label;
    unsigned flags;
    usb_phy_type type;
    usb_phy_events last_event;
    usb_otg* otg;
    device* io_dev;
    usb_phy_io_ops* io_ops;
    void* io_priv;
    // The registry's: the extcon devices for cable and charger state and for the ID pin.
    extcon_dev* edev;
    extcon_dev* id_edev;
    // Supplied by the driver when their callback is set; type_nb is the registry's.
    notifier_block vbus_nb;
    notifier_block id_nb;
    notifier_block type_nb;
    usb_charger_type chg_type;
    usb_charger_state chg_state;
    usb_charger_current chg_cur;
    work_item chg_work;
    // Listeners: the event is the current the port allows (0 when the charger went), the
    // data the PHY.
    atomic_notifier_head notifier;
    u16 port_status;
    u16 port_change;
    list_head head;  // in usb_phy_list, under usb_phy_lock
    int (*init)(usb_phy* x);
    void (*shutdown)(usb_phy* x);
    int (*set_vbus)(usb_phy* x, int on);
    int (*set_power)(usb_phy* x, unsigned mA);
    int (*set_suspend)(usb_phy* x, int suspend);
    int (*set_wakeup)(usb_phy* x, bool enabled);
    int (*notify_connect)(usb_phy* x, int speed);
    int (*notify_disconnect)(usb_phy* x, int speed);
    usb_charger_type (*charger_detect)(usb_phy* x);
};

[[nodiscard]] int usb_add_phy(usb_phy* x, usb_phy_type type);
[[nodiscard]] int usb_add_phy_dev(usb_phy* x);
void usb_remove_phy(usb_phy* x);

// The PHY with a reference on its device and on its driver's module, or an error.
[[nodiscard]] usb_phy* usb_get_phy(usb_phy_type type);
[[nodiscard]] usb_phy* devm_usb_get_phy(device* dev, usb_phy_type type);
[[nodiscard]] usb_phy* devm_usb_get_phy_by_node(device* dev, of_node* node, notifier_block* nb);
[[nodiscard]] usb_phy* devm_usb_get_phy_by_phandle(device* dev, const char* phandle, u8 index);
void usb_put_phy(usb_phy* x);
// Releases the managed reference that devm_usb_get_phy or devm_usb_get_phy_by_node took:
// the PHY is put (and a listener given to the latter unregistered).
void devm_usb_put_phy(device* dev, usb_phy* x);

void usb_phy_set_event(usb_phy* x, unsigned long event);
void usb_phy_get_charger_current(usb_phy* x, unsigned* min, unsigned* max);
void usb_phy_set_charger_current(usb_phy* x, unsigned mA);
void usb_phy_set_charger_state(usb_phy* x, usb_charger_state state);

usb_phy_interface of_usb_get_phy_mode(of_node* np);

inline int usb_register_notifier(usb_phy* x, notifier_block* nb)
{
    return atomic_notifier_chain_register(&x->notifier, nb);
}
inline void usb_unregister_notifier(usb_phy* x, notifier_block* nb)
{
    (void)atomic_notifier_chain_unregister(&x->notifier, nb);
}

}  // namespace varnu
