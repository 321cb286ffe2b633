// The architecture side of the TLB gather: the flush it calls when a gather's range must go
// (tlb_gather_flush, asm/tlbflush.h) and the gather record itself (varnu/mmu_gather.h).
#pragma once

#include <asm/tlbflush.h>
#include <varnu/mmu_gather.h>
