// Start-up of the network hardware: the devices and drivers of this subsystem, registered at
// the device level one step after the other in the order below. Each is its own initcall, so
// a step that fails leaves the later ones to run; keeping them in this one file keeps their
// order independent of how the image is linked.
//
// The order, with the steps still to come in their places:
//   the blackhole device; the switch framework; the AR8xxx switch driver; the fixed MDIO
//   bus; the LXT PHY drivers; the Realtek PHY drivers; the "fsl-pq_mdio" MDIO driver; the
//   eTSEC Ethernet driver; the QUICC Engine Ethernet driver.
// The pass that probed legacy (non-tree) Ethernet drivers for the "ethN" units of the boot
// options would come first; this kernel builds no such driver, so there is nothing to run.
#include <varnu/ar8xxx.h>
#include <varnu/fsl_pq_mdio.h>
#include <varnu/gianfar.h>
#include <varnu/init.h>
#include <varnu/kestrune.h>
#include <varnu/netdevice.h>
#include <varnu/phy.h>
#include <varnu/phy_fixed.h>
#include <varnu/platform_device.h>
#include <varnu/ucc_geth.h>

namespace varnu {

namespace {

int blackhole_start() { return blackhole_netdev_init(); }

int fsl_pq_mdio_start() { return platform_driver_register(&fsl_pq_mdio_driver); }

}  // namespace

device_initcall(blackhole_start);
device_initcall(switch_framework_start);
device_initcall(ar8xxx_drivers_register);
device_initcall(fixed_mdio_bus_init);
device_initcall(lxt_phy_drivers_init);
device_initcall(realtek_phy_drivers_init);
device_initcall(fsl_pq_mdio_start);
device_initcall(etsec_driver_register);
device_initcall(ucc_geth_driver_start);

}  // namespace varnu
