// A flattened tree as a boot loader could hand it over, unflattened as at boot with every
// property value then moved into a heap block of exactly its length, and the drivers' readers
// of their own nodes run over it: the switch framework's port map (each node with a
// "kestrune,port" child becomes a switch of four ports for the time of the input), the NVMEM
// cells of every node named "eeprom" (a provider of 64 bytes over it) and the cells that
// "nvmem-cells" names, the zones of "thermal-zones" (registered, then removed), the batteries
// and "power-supplies" of the nodes that name them (each a supply while the input runs), the
// child nodes of each "mdio" bus (scanned over PHYs at two addresses, then registered as
// the node lists them), the QE's "pio-map" of every node with a "pio-handle" (over registers
// of two ports), the network readers of every node (PHY mode and identifier, MAC address,
// fixed links registered on the software bus and removed), the PowerQUICC MDIO driver
// probed on every node it matches (over zeroed registers), and the GPIO binding: each
// node with "gpio-controller" (four at most) a chip of 32 lines over memory, its reserved
// ranges, line names and hogs read as it registers, then every "NAME-gpios" and "NAME-gpio"
// property of every node looked up line by line and as an array, and the SPI core: each
// node named "spi" (eight at most) an unregistered-then-removed controller whose children
// become devices (modes, widths, chip selects, frequencies, "cs-gpios"). Each reader must
// refuse what is bad with an error, read no byte past a value and write none past the
// registers, and nothing may stay allocated.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <libfdt.h>

#include <host_alloc.h>
#include <host_hooks.h>
#include <host_io.h>
#include <host_sysfs.h>

#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/fsl_pq_mdio.h>
#include <varnu/gpio/consumer.h>
#include <varnu/gpio/driver.h>
#include <varnu/kestrune.h>
#include <varnu/kmod.h>
#include <varnu/ksysfs.h>
#include <varnu/mdio.h>
#include <varnu/nvmem-consumer.h>
#include <varnu/nvmem-provider.h>
#include <varnu/of.h>
#include <varnu/of_fdt.h>
#include <varnu/of_mdio.h>
#include <varnu/of_net.h>
#include <varnu/phy_fixed.h>
#include <varnu/platform_device.h>
#include <varnu/rcupdate.h>
#include <varnu/power_supply.h>
#include <varnu/qe/qe_ports.h>
#include <varnu/slab.h>
#include <varnu/spi.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/cdev.h>
#include <varnu/thermal.h>
#include <varnu/timer.h>

#include "../../drivers/spi/spi_internal.h"
#include "../../drivers/i2c/busses/i2c-mpc.h"
#include "../../drivers/thermal/thermal_core.h"
#include "fdt_fuzz_tree.h"

using namespace varnu;

namespace {

constexpr int WALK_LIMIT = 64;

void switch_port_map()
{
    static const switch_dev_ops ops = {};
    int n = 0;
    for (of_node* np = of_find_all_nodes(nullptr); np && n < WALK_LIMIT; np = of_find_all_nodes(np)) {
        bool ports = false;
        for (of_node* c = of_get_next_child(np, nullptr); c; c = of_get_next_child(np, c))
            ports = ports || of_device_is_compatible(c, "kestrune,port") > 0;
        if (!ports)
            continue;
        n++;
        switch_dev dev = {};
        dev.ops = &ops;
        dev.alias = "fuzz";
        dev.node = np;
        dev.port_count = 4;
        if (register_switch(&dev, nullptr))
            continue;
        for (u32 i = 0; i < dev.port_count; i++)
            if (dev.port_map[i].segment)
                (void)varnu::strlen(dev.port_map[i].segment);
        unregister_switch(&dev);
    }
}

u8 nvmem_bytes[64];

int nvmem_read(void*, unsigned offset, void* val, size_t bytes)
{
    if (offset > sizeof(nvmem_bytes) || bytes > sizeof(nvmem_bytes) - offset)
        abort();  // past the provider's size
    memcpy(val, nvmem_bytes + offset, bytes);
    return 0;
}

device* nvmem_parent;

void nvmem_cells()
{
    for (size_t i = 0; i < sizeof(nvmem_bytes); i++)
        nvmem_bytes[i] = u8(i * 37);
    std::vector<nvmem_device*> providers;
    int n = 0;
    for (of_node* np = of_find_node_by_name(nullptr, "eeprom"); np && n < 4; np = of_find_node_by_name(np, "eeprom")) {
        n++;
        nvmem_config c = {};
        c.dev = nvmem_parent;
        c.name = "fuzz";
        c.id = n;
        c.reg_read = nvmem_read;
        c.size = int(sizeof(nvmem_bytes));
        nvmem_parent->of_node = np;
        nvmem_device* nvmem = nvmem_register(&c);
        if (!IS_ERR(nvmem))
            providers.push_back(nvmem);
    }
    nvmem_parent->of_node = nullptr;
    n = 0;
    for (of_node* np = of_find_node_with_property(nullptr, "nvmem-cells"); np && n < WALK_LIMIT;
         np = of_find_node_with_property(np, "nvmem-cells")) {
        n++;
        nvmem_cell* cell = of_nvmem_cell_get(np, nullptr);
        if (IS_ERR(cell))
            continue;
        size_t len = 0;
        void* value = nvmem_cell_read(cell, &len);
        if (!IS_ERR(value))
            kfree(value);
        nvmem_cell_put(cell);
    }
    for (nvmem_device* nvmem : providers)
        nvmem_unregister(nvmem);
}

// The zones "thermal-zones" describes are registered, then removed again.
void thermal_zones()
{
    if (of_thermal_zones_parse())
        return;
    of_thermal_zones_destroy();
}

int supply_get(power_supply*, power_supply_property, power_supply_value* val)
{
    val->intval = 1;
    return 0;
}

device supply_parent;

// Every node with "monitored-battery" or "power-supplies" (eight at most) becomes a battery,
// in the order of the tree, and its battery information is read.
void power_supplies()
{
    static const power_supply_property props[] = {POWER_SUPPLY_PROP_ONLINE};
    static const char* const names[] = {"fz0", "fz1", "fz2", "fz3", "fz4", "fz5", "fz6", "fz7"};
    static power_supply_descriptor descs[8];
    std::vector<power_supply*> supplies;
    for (of_node* np = of_find_all_nodes(nullptr); np && supplies.size() < 8; np = of_find_all_nodes(np)) {
        if (!of_find_property(np, "monitored-battery", nullptr) && !of_find_property(np, "power-supplies", nullptr))
            continue;
        power_supply_descriptor& d = descs[supplies.size()];
        d = {};
        d.name = names[supplies.size()];
        d.type = POWER_SUPPLY_TYPE_BATTERY;
        d.properties = props;
        d.num_properties = 1;
        d.get_property = supply_get;
        power_supply_options cfg = {};
        cfg.of_node = np;
        power_supply* psy = power_supply_register(&supply_parent, &d, &cfg);
        if (IS_ERR(psy))
            continue;
        supplies.push_back(psy);
        (void)flush_delayed_work(&psy->deferred_register_work);
        workqueue_host_run_pending();
        power_supply_battery_info info;
        if (!power_supply_get_battery_info(psy, &info)) {
            int len = 0;
            (void)power_supply_find_ocv2cap_table(&info, 20, &len);
            power_supply_put_battery_info(psy, &info);
        }
    }
    for (auto it = supplies.rbegin(); it != supplies.rend(); ++it)
        power_supply_unregister(*it);
}

// PHYs answer at addresses 1 and 5 of each bus; every other address reads as nothing there.
int mdio_read(mii_bus*, int addr, int regnum)
{
    if (addr != 1 && addr != 5)
        return 0xffff;
    return regnum == 2 ? 0x0141 : regnum == 3 ? 0x0c20 : 0;
}
int mdio_write(mii_bus*, int, int, u16) { return 0; }

// Every node named "mdio" (two at most) is a bus whose scan links each PHY to its child.
void mdio_buses()
{
    int n = 0;
    for (of_node* np = of_find_node_by_name(nullptr, "mdio"); np && n < 2; np = of_find_node_by_name(np, "mdio")) {
        mii_bus* bus = mdiobus_alloc_size(0);
        if (!bus)
            return;
        bus->name = "fuzz MDIO bus";
        varnu::snprintf(bus->id, sizeof(bus->id), "fuzz-%d", n++);
        bus->read = mdio_read;
        bus->write = mdio_write;
        bus->dev.of_node = np;
        if (!mdiobus_add(bus))
            mdiobus_unregister(bus);
        mdiobus_free(bus);

        bus = mdiobus_alloc_size(0);
        if (!bus)
            return;
        bus->name = "fuzz MDIO bus";
        varnu::snprintf(bus->id, sizeof(bus->id), "fuzz-of-%d", n);
        bus->read = mdio_read;
        bus->write = mdio_write;
        if (!of_mdiobus_register(bus, np))
            mdiobus_unregister(bus);
        mdiobus_free(bus);
    }
}

// What an Ethernet driver reads from its node, on every node.
void net_readers()
{
    int n = 0;
    for (of_node* np = of_find_all_nodes(nullptr); np && n < WALK_LIMIT; np = of_find_all_nodes(np)) {
        n++;
        (void)of_get_phy_mode(np);
        u32 id;
        (void)of_get_phy_id(np, &id);
        (void)of_mdiobus_child_is_phy(np);
        const void* mac = of_get_mac_address(np);
        if (!IS_ERR(mac)) {
            u8 copy[6];
            memcpy(copy, mac, sizeof(copy));  // all six bytes must be there
        }
        if (of_phy_is_fixed_link(np) && !of_phy_register_fixed_link(np))
            of_phy_deregister_fixed_link(np);
    }
}

// Register windows of the PowerQUICC MDIO driver: zeroed memory (an idle controller whose
// cycles end at once), refused above 64 KiB as an unmappable range would be.
void* map_zeroed(unsigned long, size_t size) { return size <= 0x10000 ? calloc(1, size) : nullptr; }
void unmap_zeroed(volatile void* addr) { free(const_cast<void*>(addr)); }

// Probes and removes `drv` on (at most four of) the nodes it matches, over zeroed registers.
void probe_matching(platform_driver& drv, const char* name)
{
    host::ioremap_hook = map_zeroed;
    host::iounmap_hook = unmap_zeroed;
    int n = 0;
    for (of_node* np = of_find_matching_node(nullptr, drv.driver.of_match_table); np && n < 4;
         np = of_find_matching_node(np, drv.driver.of_match_table)) {
        n++;
        platform_device* pdev = platform_device_alloc(name, n);
        if (!pdev)
            break;
        pdev->dev.of_node = np;
        if (platform_device_add(pdev)) {
            platform_device_put(pdev);
            continue;
        }
        if (!drv.probe(pdev))
            (void)drv.remove(pdev);
        platform_device_unregister(pdev);
    }
    host::ioremap_hook = nullptr;
    host::iounmap_hook = nullptr;
}

void pq_mdio_probes() { probe_matching(fsl_pq_mdio_driver, "fuzz-mdio"); }

// The SoC I2C controller driver: what its probe reads of a node (the clock, "dfsrr",
// "fsl,timeout", the erratum flag, the register region) and the unwinding of a failed probe.
void mpc_i2c_probes() { probe_matching(mpc_i2c_driver, "fuzz-i2c"); }

void pio_maps()
{
    static u32 regs[2 * QE_PORT_STRIDE / 4];
    par_io_base = regs;
    par_io_port_count = 2;
    int n = 0;
    for (of_node* np = of_find_node_with_property(nullptr, "pio-handle"); np && n < WALK_LIMIT;
         np = of_find_node_with_property(np, "pio-handle")) {
        n++;
        (void)par_io_of_config(np);
    }
    par_io_base = nullptr;
    par_io_port_count = 0;
}

// A chip's lines over memory: levels and directions of 32 lines.
struct fuzz_gpio {
    gpiochip chip;
    u32 level;
    u32 out;
};
fuzz_gpio* fuzz_gpio_of(gpiochip* c) { return reinterpret_cast<fuzz_gpio*>(c); }
int fuzz_gpio_check(unsigned offset)
{
    if (offset >= 32)
        abort();  // past the chip's lines
    return 0;
}

void fuzz_gpio_init(fuzz_gpio* g, of_node* np)
{
    *g = {};
    g->chip.label = "fuzz-gpio";
    g->chip.base = -1;
    g->chip.ngpio = 32;
    g->chip.of_node = np;
    g->chip.get_direction = [](gpiochip* c, unsigned o) { return fuzz_gpio_check(o) + int(!((fuzz_gpio_of(c)->out >> (o & 31)) & 1)); };
    g->chip.direction_input = [](gpiochip* c, unsigned o) {
        fuzz_gpio_of(c)->out &= ~(1u << (o & 31));
        return fuzz_gpio_check(o);
    };
    g->chip.direction_output = [](gpiochip* c, unsigned o, int v) {
        fuzz_gpio_of(c)->out |= 1u << (o & 31);
        fuzz_gpio_of(c)->level = (fuzz_gpio_of(c)->level & ~(1u << (o & 31))) | (u32(v != 0) << (o & 31));
        return fuzz_gpio_check(o);
    };
    g->chip.get = [](gpiochip* c, unsigned o) { return fuzz_gpio_check(o) + int((fuzz_gpio_of(c)->level >> (o & 31)) & 1); };
    g->chip.set = [](gpiochip* c, unsigned o, int v) {
        (void)fuzz_gpio_check(o);
        fuzz_gpio_of(c)->level = (fuzz_gpio_of(c)->level & ~(1u << o)) | (u32(v != 0) << o);
    };
}

device gpio_consumer;

// The function name of a GPIO property: "reset" for "reset-gpios", none for "gpios".
bool gpio_con_id(const char* name, char* con_id, size_t size)
{
    size_t n = varnu::strlen(name);
    for (const char* suffix : {"gpios", "gpio"}) {
        size_t k = varnu::strlen(suffix);
        if (n == k && !memcmp(name, suffix, k)) {
            con_id[0] = 0;
            return true;
        }
        if (n > k + 1 && n - k - 1 < size && name[n - k - 1] == '-' && !memcmp(name + n - k, suffix, k)) {
            memcpy(con_id, name, n - k - 1);
            con_id[n - k - 1] = 0;
            return true;
        }
    }
    return false;
}

void gpio_lines()
{
    static fuzz_gpio chips[4];
    int registered = 0;
    for (of_node* np = of_find_node_with_property(nullptr, "gpio-controller"); np && registered < 4;
         np = of_find_node_with_property(np, "gpio-controller")) {
        fuzz_gpio_init(&chips[registered], np);
        if (!gpiochip_register(&chips[registered].chip, nullptr))
            registered++;
    }
    int n = 0;
    for (of_node* np = of_find_all_nodes(nullptr); np && n < WALK_LIMIT; np = of_find_all_nodes(np)) {
        n++;
        gpio_consumer.of_node = np;
        for (of_property* pp = np->properties; pp; pp = pp->next) {
            char con_id[32];
            if (!pp->name || !gpio_con_id(pp->name, con_id, sizeof(con_id)))
                continue;
            const char* id = con_id[0] ? con_id : nullptr;
            for (unsigned i = 0; i < 4; i++) {
                gpio_desc* d = gpiod_get_index(&gpio_consumer, id, i, gpio_init::out_high);
                if (IS_ERR_OR_NULL(d))
                    continue;
                gpiod_set_value_cansleep(d, 0);
                (void)gpiod_get_value_cansleep(d);
                gpiod_put(d);
            }
            gpiod_descs* descs = gpiod_get_array(&gpio_consumer, id, gpio_init::in);
            if (!IS_ERR_OR_NULL(descs)) {
                u32 bits[2] = {};
                if (descs->desc_count <= 64) {
                    (void)gpiod_get_array_value_cansleep(descs->desc_count, descs->desc, descs->info, bits);
                    (void)gpiod_set_array_value_cansleep(descs->desc_count, descs->desc, descs->info, bits);
                }
                gpiod_put_array(descs);
            }
        }
    }
    gpio_consumer.of_node = nullptr;
    while (registered--)
        gpiochip_remove(&chips[registered].chip);
}

// --- SPI controllers over "spi" nodes (spi_core) ---
device* spi_parent;

int spi_refuse(spi_device*, spi_message*) { return -EIO; }

void spi_buses()
{
    int n = 0;
    for (of_node* np = of_find_all_nodes(nullptr); np && n < 8; np = of_find_all_nodes(np)) {
        if (!of_node_name_eq(np, "spi"))
            continue;
        n++;
        spi_controller* ctlr = spi_alloc_master(spi_parent, 0);
        if (!ctlr)
            abort();
        ctlr->dev.of_node = np;
        ctlr->num_chipselect = 4;
        ctlr->mode_bits = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_RX_DUAL;
        // Unqueued: no pump thread in the harness.
        ctlr->transfer = spi_refuse;
        if (spi_register_controller(ctlr)) {
            spi_controller_put(ctlr);
            continue;
        }
        spi_unregister_controller(ctlr);
    }
}
// --- end of spi_core's block ---

bool start()
{
    host_sysfs_setup();
    device_model_init();
    workqueue_host_setup();
    timer_wheel_boot_init();
    if (kernel_sysfs_init() || bus_register(&nvmem_bus_type) || thermal_host_setup() || power_supply_class_setup())
        return false;
    // No module loader: a PHY's request for its driver module finds nothing.
    modprobe_path[0] = 0;
    chrdev_init();  // the device-number map the GPIO chips' character devices go into
    if (mdio_bus_init() || fixed_mdio_bus_init() || gpiolib_dev_init())
        return false;
    gpio_consumer.init_name = "fuzz-gpio-consumer";
    gpio_consumer.release = [](device*) {};
    if (device_register(&gpio_consumer))
        return false;
    supply_parent.init_name = "fuzz-charger";
    supply_parent.release = [](device*) {};
    if (device_register(&supply_parent))
        return false;
    // --- spi_core ---
    if (spi_core_init())
        return false;
    spi_parent = root_device_register("fuzz-spi");
    if (IS_ERR(spi_parent))
        return false;
    // --- end of spi_core's lines ---
    nvmem_parent = root_device_register("fuzz-nvmem");
    if (IS_ERR(nvmem_parent))
        return false;
    // The thermal class keeps what its first zone sets up: not an input's leak.
    static thermal_zone_ops ops = {};
    thermal_zone* tz = thermal_zone_device_register("fuzz", 0, 0, nullptr, &ops, nullptr, 0, 0);
    if (IS_ERR(tz))
        return false;
    thermal_zone_device_unregister(tz);
    rcu_barrier();
    workqueue_host_run_pending();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < sizeof(fdt_header) || fdt_totalsize(data) > size)
        return 0;
    static const bool ready = start();
    if (!ready)
        abort();
    size = std::max<size_t>(fdt_totalsize(data), sizeof(fdt_header));
    long live = host::alloc_live;
    if (fuzz_tree::unflatten(data, size)) {
        switch_port_map();
        nvmem_cells();
        thermal_zones();
        power_supplies();
        mdio_buses();
        pio_maps();
        net_readers();
        pq_mdio_probes();
        mpc_i2c_probes();
        gpio_lines();
        spi_buses();  // spi_core
    }
    fuzz_tree::forget();
    // Device removal finishes in queued work.
    rcu_barrier();
    workqueue_host_run_pending();
    if (host::alloc_live != live)
        abort();  // a leak
    return 0;
}
