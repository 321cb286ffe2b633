// CPU set-up of the e500 and e500v2 descriptions, run once by the CPU identification before
// the MMU set-up: caches with parity, the vectors only this core family has, machine checks
// on read-data errors. Also the L1/L2 flushes used before power-down and nap.
#include <asm/cputable.h>
#include <asm/processor.h>
#include <asm/reg.h>

namespace varnu {

namespace {

void e500_icache_enable()
{
    unsigned long v = mfspr(SPRN_L1CSR1);
    if (v & L1CSR1_ICE)
        return;
    mtspr(SPRN_L1CSR1, v | L1CSR1_CPE | L1CSR1_ICLFR | L1CSR1_ICFI | L1CSR1_ICE);
    isync();
}

void e500_dcache_enable()
{
    if (mfspr(SPRN_L1CSR0) & L1CSR0_DCE)
        return;
    sync();
    isync();
    mtspr(SPRN_L1CSR0, 0);
    sync();
    isync();
    mtspr(SPRN_L1CSR0, L1CSR0_CLFC | L1CSR0_DCFI);
    isync();
    unsigned long v;
    while ((v = mfspr(SPRN_L1CSR0)) & L1CSR0_CLFC)
        ;
    sync();
    isync();
    mtspr(SPRN_L1CSR0, v | L1CSR0_CPE | L1CSR0_DCE);
    isync();
}

}  // namespace

extern "C" void e500_vector_setup()
{
    mtspr(SPRN_IVOR15, 0x1840);
    mtspr(SPRN_IVOR32, 0x1160);
    mtspr(SPRN_IVOR33, 0x1240);
    mtspr(SPRN_IVOR34, 0x1320);
    mtspr(SPRN_IVOR35, 0x1400);
    sync();
}

extern "C" void e500v2_cpu_setup(unsigned long offset, cpu_table_entry* entry)
{
    e500_icache_enable();
    e500_dcache_enable();
    e500_vector_setup();
    mtspr(SPRN_HID1, mfspr(SPRN_HID1) | HID1_RFXE);
}

extern "C" void l1_dcache_flush()
{
    unsigned long msr = mfmsr();
    __asm__ __volatile__("wrteei 0" ::: "memory");
    unsigned long cfg = mfspr(SPRN_L1CFG0);
    unsigned b = (cfg & 0x01800000) >> 23;
    if (b > 1)
        __builtin_trap();  // no known geometry: an oops is better than a partial flush
    unsigned long line = 32ul << b;
    unsigned long loads = ((cfg & 0xff) * 13) << (2 - b);
    unsigned long hid0 = mfspr(SPRN_HID0);
    mtspr(SPRN_HID0, hid0 | HID0_DCFA);
    isync();
    // Displacement loads push every dirty line out; the flush-assist bit makes the
    // replacement walk all ways.
    auto p = reinterpret_cast<volatile const u32*>(0xc0000000);
    for (unsigned long i = 0; i < loads; i++)
        (void)p[i * line / 4];
    sync();
    for (unsigned long i = 0; i < loads; i++)
        __asm__ __volatile__("dcbf 0, %0" ::"r"(0xc0000000 + i * line) : "memory");
    mtspr(SPRN_HID0, hid0);
    isync();
    if (msr & MSR_EE)
        __asm__ __volatile__("wrteei 1" ::: "memory");
}

extern "C" void cpu_down_flush_l1()
{
    l1_dcache_flush();
}

int l2_cache_present()
{
    return ((mfspr(SPRN_SVR) >> 8) & ~0x800ul) == 0x821000 ? 0 : 1;
}

void l2_backside_flush()
{
    if (!l2_cache_present())
        return;
    constexpr int SPRN_L2CSR0 = 1017;
    sync();
    isync();
    mtspr(SPRN_L2CSR0, mfspr(SPRN_L2CSR0) | 0x800);
    sync();
    isync();
    while (mfspr(SPRN_L2CSR0) & 0x800)
        ;
}

}  // namespace varnu
