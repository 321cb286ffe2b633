// Facts about the SoC read once from the device tree and cached: the physical base of the
// internal register block, the system bus frequency, the console baud rate and the input clock
// of the baud-rate generators. Each returns all ones when the tree does not say.
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr u32 FSL_SOC_UNKNOWN = 0xffffffff;

phys_addr_t get_immrbase();
u32 fsl_get_sys_freq();
u32 get_baudrate();
u32 get_brgfreq();

}  // namespace varnu
