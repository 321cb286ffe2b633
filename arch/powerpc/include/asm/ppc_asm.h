// Helpers for the architecture's assembly files.
#pragma once

#ifdef __ASSEMBLY__
// Load a 32-bit constant or address.
#define LOAD_REG_IMM(r, v) \
    lis r, (v)@h;          \
    ori r, r, (v)@l

#define _GLOBAL(name) \
    .globl name;      \
    .type name, @function; \
    name:
#endif
