// MDIO buses and the devices on them: the record a bus driver fills with its register
// access, registration with its address scan, locked access, and the devices and drivers of
// the "mdio_bus" bus type. A PHY (varnu/phy.h) begins with an mdio_device.
//
// Locking: bus->mdio_lock serialises every transaction of a bus. The double-underscore
// accessors expect it held, so that a multi-step sequence (read-modify-write, paged or
// indirect access) cannot interleave with other users; the others take it. Everything here
// runs in process context and may sleep.
#pragma once

#include <varnu/compiler.h>
#include <varnu/device.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/types.h>

namespace varnu {

struct gpio_desc;
struct mii_bus;
struct phy_device;
struct module;
struct reset_control;

constexpr int MDIO_ADDR_COUNT = 32;
constexpr int MDIO_BUS_ID_LEN = 61;
constexpr int MDIO_ALIAS_LEN = 32;

// Interrupt numbers of a bus slot that are no interrupt.
constexpr int PHY_IRQ_POLLED = -1;
constexpr int PHY_IRQ_BY_MAC = -2;

// A Clause-45 register in the 32-bit register-number argument.
constexpr u32 MDIO_C45_FLAG = 0x40000000;
constexpr u32 c45_regnum(u32 devad, u32 regnum) { return MDIO_C45_FLAG | (devad & 0x1f) << 16 | (regnum & 0xffff); }

enum class mii_bus_state : int {
    allocated = 1,
    registered = 2,
    unregistered = 3,
    released = 4,
};

struct mdio_device {
    varnu::device dev;
    mii_bus* bus;
    char modalias[MDIO_ALIAS_LEN];
    int (*match_fn)(device* dev, varnu::driver* drv);
    void (*free_fn)(mdio_device* mdiodev);
    void (*remove_fn)(mdio_device* mdiodev);
    int addr;
    int flags;
    gpio_desc* reset_line;
    reset_control* reset_ctl;  // always none: no reset controllers
    unsigned assert_delay_us;    // microseconds
    unsigned deassert_delay_us;  // microseconds

    mdio_device() = default;
    NONCOPYABLE(mdio_device);
};

constexpr int MDIODEV_IS_PHY = 1 << 0;

inline mdio_device* mdiodev_of(device* dev) { return container_of(dev, &mdio_device::dev); }

struct mdio_driver_base {
    varnu::driver driver;
    u32 flags;
};

constexpr u32 MDIODRV_IS_PHY = 0x80000000;

struct mdio_driver {
    mdio_driver_base base;
    int (*probe)(mdio_device* mdiodev);
    void (*remove)(mdio_device* mdiodev);
    void (*shutdown)(mdio_device* mdiodev);
};

inline mdio_driver_base* mdiodrv_base_of(varnu::driver* drv)
{
    return container_of(drv, &mdio_driver_base::driver);
}
inline mdio_driver* mdiodrv_of(varnu::driver* drv)
{
    return container_of(mdiodrv_base_of(drv), &mdio_driver::base);
}

struct mii_bus {
    module* owner;
    const char* name;
    char id[MDIO_BUS_ID_LEN];
    void* priv;
    int (*read)(mii_bus* bus, int addr, int regnum);
    int (*write)(mii_bus* bus, int addr, int regnum, u16 val);
    int (*reset)(mii_bus* bus);
    varnu::mutex mdio_lock;
    device* parent;
    mii_bus_state state;
    device dev;  // of class "mdio_bus"
    mdio_device* dev_map[MDIO_ADDR_COUNT];
    u32 skip_mask;          // bit n set: address n is not scanned
    u32 ta_ignore_mask;
    int irq[MDIO_ADDR_COUNT];
    unsigned reset_pulse_us;
    gpio_desc* reset_line;

    mii_bus() = default;
    NONCOPYABLE(mii_bus);
};

inline mii_bus* mii_bus_of(device* d) { return container_of(d, &mii_bus::dev); }

struct mdiobus_board_info {
    const char* bus_ident;
    char modalias[MDIO_ALIAS_LEN];
    int addr;
    const void* platform_data;
};

extern bus_type mdio_bus_type;

// Bus life cycle.
[[nodiscard]] mii_bus* mdiobus_alloc_size(size_t size);
void mdiobus_free(mii_bus* bus);
[[nodiscard]] mii_bus* devm_mdiobus_alloc_size(device* dev, size_t sizeof_priv);
void devm_mdiobus_free(device* dev, mii_bus* bus);
[[nodiscard]] int __mdiobus_register(mii_bus* bus, module* owner);
// The owner is the caller's module; built-in drivers have none.
[[nodiscard]] inline int mdiobus_add(mii_bus* bus) { return __mdiobus_register(bus, nullptr); }
void mdiobus_unregister(mii_bus* bus);
phy_device* mdiobus_scan(mii_bus* bus, int addr);
mii_bus* of_mdio_find_bus(of_node* mdio_bus_np);

// Register access: a value 0-0xffff or an error for reads, 0 or an error for writes.
int __mdiobus_read(mii_bus* bus, int addr, u32 regnum);
int __mdiobus_write(mii_bus* bus, int addr, u32 regnum, u16 val);
int mdiobus_read(mii_bus* bus, int addr, u32 regnum);
int mdiobus_write(mii_bus* bus, int addr, u32 regnum, u16 val);
int mdiobus_read_nested(mii_bus* bus, int addr, u32 regnum);
int mdiobus_write_nested(mii_bus* bus, int addr, u32 regnum, u16 val);

// Devices on the bus.
phy_device* mdiobus_get_phy(mii_bus* bus, int addr);
bool mdiobus_is_registered_device(mii_bus* bus, int addr);
[[nodiscard]] int mdiobus_register_device(mdio_device* mdiodev);
int mdiobus_unregister_device(mdio_device* mdiodev);
[[nodiscard]] mdio_device* mdio_device_create(mii_bus* bus, int addr);
[[nodiscard]] int mdio_device_register(mdio_device* mdiodev);
void mdio_device_remove(mdio_device* mdiodev);
void mdio_device_free(mdio_device* mdiodev);
void mdio_device_reset(mdio_device* mdiodev, int value);
[[nodiscard]] int mdio_driver_register(mdio_driver* drv);
void mdio_driver_unregister(mdio_driver* drv);
// Name matching of board-described devices: the module alias against the driver's name.
int mdio_name_match(device* dev, varnu::driver* drv);

[[nodiscard]] int mdiobus_register_board_info(const mdiobus_board_info* info, unsigned n);
int mdiobus_setup_mdiodev_from_board_info(mii_bus* bus, int (*cb)(mii_bus* bus, mdiobus_board_info* bi));

// Start-up: the class and the bus type "mdio_bus".
[[nodiscard]] int mdio_bus_init();
void mdio_bus_exit();

}  // namespace varnu
