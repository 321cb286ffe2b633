// The MDIO controller of the SoC's eTSEC and QUICC Engine Ethernet blocks: its MII management
// registers and the platform driver "fsl-pq_mdio" that turns it into an MDIO bus.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct platform_driver;

// The MII management block; every register is 32 bits, big-endian.
struct fsl_pq_mii {
    u32 miimcfg;   // configuration: reset, management clock
    u32 miimcom;   // command: read cycle
    u32 miimadd;   // address: PHY address << 8 | register
    u32 miimcon;   // control: the value a write cycle sends (writing starts it)
    u32 miimstat;  // status: the value a read cycle got
    u32 miimind;   // indicators: busy, not valid
};
static_assert(offsetof(fsl_pq_mii, miimind) == 0x14);
static_assert(sizeof(fsl_pq_mii) == 0x18);

constexpr u32 MIIMCFG_RESET = 0x80000000;
constexpr u32 MIIMCFG_INIT_VALUE = 0x00000007;  // the management clock selection
constexpr u32 MIIMCOM_READ_CYCLE = 0x00000001;
constexpr u32 MIIMIND_BUSY = 0x00000001;
constexpr u32 MIIMIND_NOTVALID = 0x00000004;
constexpr int MIIM_TIMEOUT_POLLS = 1000;

extern platform_driver fsl_pq_mdio_driver;

}  // namespace varnu
