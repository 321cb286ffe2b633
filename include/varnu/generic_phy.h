// Generic PHYs: transceiver blocks (USB, SATA, PCI Express lanes) that a controller driver
// initialises and powers around its own operation. PHY drivers create `phy` devices of the
// class "phy" and register a provider that turns device-tree references into PHYs; consumers
// look them up by "phys"/"phy-names" or, without a tree node, by a lookup table
// (drivers/phy/phy_core.cpp).
//
// Locking: phy_provider_mutex guards the provider list and the lookup table; each PHY's own
// mutex serialises its driver calls and its init and power-on counts, which let several
// consumers share one PHY (only the first init and the last exit reach the driver).
#pragma once

#include <varnu/compiler.h>
#include <varnu/device.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/types.h>

namespace varnu {

struct module;
struct of_node;
struct of_phandle_args;
struct phy;

// Every routine returns 0 or a negative error number unless said. `opts` points at the
// driver's own configuration record for the mode in use.
struct phy_ops {
    int (*init)(phy* phy);
    int (*exit)(phy* phy);
    int (*power_on)(phy* phy);
    int (*power_off)(phy* phy);
    int (*set_mode)(phy* phy, int mode, int submode);
    int (*configure)(phy* phy, void* opts);
    int (*validate)(phy* phy, int mode, int submode, void* opts);
    int (*reset)(phy* phy);
    int (*calibrate)(phy* phy);
    void (*release)(phy* phy);
    module* owner;
};

struct phy_attrs {
    u32 bus_width;
    int mode;  // the last mode set_mode accepted
};

struct regulator;

struct phy {
    device dev;  // class "phy"; its release frees the id and the record
    int id;
    const phy_ops* ops;
    varnu::mutex mutex;  // "&phy->mutex"
    int init_count;   // under mutex
    int power_count;  // under mutex
    phy_attrs attrs;
    regulator* pwr;  // no supplies in this system: always null

    NONCOPYABLE(phy);
};

inline phy* to_phy(device* dev) { return container_of(dev, &phy::dev); }

using phy_xlate_t = phy* (*)(device* dev, of_phandle_args* args);

struct phy_provider {
    device* dev;
    of_node* children;  // the node under which its PHYs are described
    module* owner;
    list_head list;  // in phy_provider_list, under phy_provider_mutex
    phy_xlate_t of_xlate;
};

// An entry of the table for consumers without a device-tree node.
struct phy_lookup {
    list_head node;  // in phy_lookup_list, under phy_provider_mutex
    const char* dev_id;
    const char* con_id;
    varnu::phy* phy;
};

extern device_class* phy_class;
extern list_head phy_provider_list;
extern list_head phy_lookup_list;
extern varnu::mutex phy_provider_mutex;

// Creating and destroying PHYs (drivers).
[[nodiscard]] phy* phy_create(device* dev, of_node* node, const phy_ops* ops);
[[nodiscard]] phy* devm_phy_create(device* dev, of_node* node, const phy_ops* ops);
void phy_destroy(phy* phy);
// Destroys the PHY now and forgets its managed record.
void devm_phy_destroy(device* dev, phy* phy);

[[nodiscard]] int phy_create_lookup(phy* phy, const char* con_id, const char* dev_id);
void phy_remove_lookup(phy* phy, const char* con_id, const char* dev_id);

// Providers. `children` null means the device's own node.
[[nodiscard]] phy_provider* __of_phy_provider_register(device* dev, of_node* children, module* owner,
                                                       phy_xlate_t of_xlate);
[[nodiscard]] phy_provider* __devm_of_phy_provider_register(device* dev, of_node* children, module* owner,
                                                            phy_xlate_t of_xlate);
void of_phy_provider_unregister(phy_provider* phy_provider);
// Unregisters the provider now and forgets its managed record.
void devm_of_phy_provider_unregister(device* dev, phy_provider* phy_provider);
// The PHY of the class whose tree node is the argument's node; -ENODEV when none.
[[nodiscard]] phy* of_phy_simple_xlate(device* dev, of_phandle_args* args);

[[nodiscard]] inline phy_provider* of_phy_provider_register(device* dev, phy_xlate_t of_xlate)
{
    return __of_phy_provider_register(dev, nullptr, nullptr, of_xlate);
}
[[nodiscard]] inline phy_provider* devm_of_phy_provider_register(device* dev, phy_xlate_t of_xlate)
{
    return __devm_of_phy_provider_register(dev, nullptr, nullptr, of_xlate);
}

// Consumers. A PHY got holds a reference on its device and on its driver's module until
// phy_put. -EPROBE_DEFER: the provider is not registered (yet), or its module is going.
[[nodiscard]] phy* phy_get(device* dev, const char* con_id);
[[nodiscard]] phy* phy_optional_get(device* dev, const char* con_id);  // null for -ENODEV
[[nodiscard]] phy* devm_phy_get(device* dev, const char* con_id);
[[nodiscard]] phy* devm_phy_optional_get(device* dev, const char* con_id);
[[nodiscard]] phy* of_phy_get(of_node* np, const char* con_id);
[[nodiscard]] phy* devm_of_phy_get(device* dev, of_node* np, const char* con_id);
[[nodiscard]] phy* devm_of_phy_get_by_index(device* dev, of_node* np, int index);
void phy_put(phy* phy);
// Puts the PHY now and forgets its managed record.
void devm_phy_put(device* dev, phy* phy);

// Operations: null PHYs are accepted (an optional PHY that is absent).
[[nodiscard]] int phy_init(phy* phy);
[[nodiscard]] int phy_exit(phy* phy);
[[nodiscard]] int phy_power_on(phy* phy);
[[nodiscard]] int phy_power_off(phy* phy);
[[nodiscard]] int phy_set_mode_ext(phy* phy, int mode, int submode);
[[nodiscard]] inline int phy_set_mode(phy* phy, int mode) { return phy_set_mode_ext(phy, mode, 0); }
[[nodiscard]] int phy_reset(phy* phy);
[[nodiscard]] int phy_calibrate(phy* phy);
[[nodiscard]] int phy_configure(phy* phy, void* opts);
[[nodiscard]] int phy_validate(phy* phy, int mode, int submode, void* opts);

// This system has no runtime power management: 0 for null, else -ENOTSUPP.
int phy_pm_runtime_get(phy* phy);
int phy_pm_runtime_get_sync(phy* phy);
int phy_pm_runtime_put(phy* phy);
int phy_pm_runtime_put_sync(phy* phy);
void phy_pm_runtime_allow(phy* phy);
void phy_pm_runtime_forbid(phy* phy);

}  // namespace varnu
