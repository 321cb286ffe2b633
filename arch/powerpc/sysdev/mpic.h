// The SoC's OpenPIC-style interrupt controller (MPIC): one record per controller, its chips
// for ordinary sources and the global timers, its interrupt domain and the acknowledge hook
// the external-interrupt entry calls.
#pragma once

#include <varnu/irq.h>
#include <varnu/irqdomain.h>
#include <varnu/irqreturn.h>
#include <varnu/of.h>
#include <varnu/types.h>

namespace varnu {

constexpr u32 MPIC_OPT_SECONDARY = 0x1;
constexpr u32 MPIC_OPT_BIG_ENDIAN = 0x2;
constexpr u32 MPIC_OPT_BROKEN_IPI = 0x8;
constexpr u32 MPIC_OPT_SPV_EOI = 0x20;
constexpr u32 MPIC_OPT_NO_PTHROU_DIS = 0x40;
constexpr u32 MPIC_OPT_USES_DCR = 0x80;
constexpr u32 MPIC_OPT_LARGE_VECTORS = 0x100;
constexpr u32 MPIC_OPT_ENABLE_MCK = 0x200;
constexpr u32 MPIC_OPT_NO_BIAS = 0x400;
constexpr u32 MPIC_OPT_SINGLE_DEST_CPU = 0x1000;
constexpr u32 MPIC_OPT_ENABLE_COREINT = 0x2000;
constexpr u32 MPIC_OPT_NO_RESET = 0x4000;
constexpr u32 MPIC_OPT_FSL = 0x8000;
constexpr u32 MPIC_OPT_FSL_HAS_EIMR = 0x10000;

// Register offsets from the controller's base.
constexpr u32 MPIC_THISCPU_BASE = 0x00000;
constexpr u32 MPIC_GREG_BASE = 0x01000;
constexpr u32 MPIC_TIMER_BASE = 0x01100;
constexpr u32 MPIC_ERR_BASE = 0x03900;
constexpr u32 MPIC_IRQ_BASE = 0x10000;
constexpr u32 MPIC_CPU_BASE = 0x20000;
constexpr u32 MPIC_CPU_STRIDE = 0x1000;

constexpr u32 MPIC_BRR1 = 0x0;
constexpr u32 MPIC_GREG_FEATURE_0 = 0x00;
constexpr u32 MPIC_GREG_GLOBAL_CONF_0 = 0x20;
constexpr u32 MPIC_GREG_GCONF_RESET = 0x80000000;
constexpr u32 MPIC_GREG_GCONF_COREINT = 0x60000000;
constexpr u32 MPIC_GREG_GCONF_8259_PTHROU_DIS = 0x20000000;
constexpr u32 MPIC_GREG_GCONF_NO_BIAS = 0x10000000;
constexpr u32 MPIC_GREG_GCONF_MCK = 0x08000000;
constexpr u32 MPIC_GREG_IPI_VECTOR_PRI_0 = 0xa0;
constexpr u32 MPIC_GREG_IPI_STRIDE = 0x10;
constexpr u32 MPIC_GREG_SPURIOUS = 0xe0;
constexpr u32 MPIC_TIMER_CURRENT_CNT = 0x00;
constexpr u32 MPIC_TIMER_BASE_CNT = 0x10;
constexpr u32 MPIC_TIMER_VECTOR_PRI = 0x20;
constexpr u32 MPIC_TIMER_DESTINATION = 0x30;
constexpr u32 MPIC_INFO_IRQ_STRIDE = 0x20;
constexpr u32 MPIC_IRQ_VECTOR_PRI = 0x00;
constexpr u32 MPIC_IRQ_DESTINATION = 0x10;
constexpr u32 MPIC_CPU_CURRENT_TASK_PRI = 0x80;
constexpr u32 MPIC_CPU_INTACK = 0xa0;
constexpr u32 MPIC_CPU_EOI = 0xb0;
constexpr u32 MPIC_CPU_MCACK = 0xc0;

// Vector/priority register bits.
constexpr u32 MPIC_VECPRI_MASK = 0x80000000;
constexpr u32 MPIC_VECPRI_POLARITY_POSITIVE = 0x00800000;
constexpr u32 MPIC_VECPRI_SENSE_LEVEL = 0x00400000;
constexpr u32 MPIC_VECPRI_PRIORITY_MASK = 0x000f0000;
constexpr u32 MPIC_VECPRI_PRIORITY_SHIFT = 16;
constexpr u32 MPIC_VECPRI_VECTOR_MASK = 0x000007ff;

constexpr int MPIC_MAX_ISU = 32;
constexpr int MPIC_MAX_CPUS = 32;

enum mpic_reg_type { mpic_access_mmio_le = 0, mpic_access_mmio_be = 1 };

struct bus_type;
struct irq_desc;

struct mpic {
    of_node* node;
    irq_domain* irqhost;
    irq_chip source_chip;
    irq_chip timer_chip;
    irq_chip error_chip;
    const char* name;
    u32 flags;
    u32 isu_size;
    u32 isu_shift;
    u32 isu_mask;
    u32 num_sources;
    u32 ipi_vecs[4];
    u32 timer_vecs[8];
    u32 err_int_vecs[32];
    u32 spurious_vec;
    mpic_reg_type reg_type;
    phys_addr_t paddr;
    void* thiscpuregs;
    void* gregs;
    void* tmregs;
    void* cpuregs[MPIC_MAX_CPUS];
    void* isus[MPIC_MAX_ISU];
    void* err_regs;
    u32* protected_sources;
    mpic* next;
};

extern mpic* mpic_main;
extern mpic* mpic_list;

mpic* mpic_create(of_node* node, phys_addr_t phys_addr, u32 flags, unsigned isu_size, unsigned irq_count,
                  const char* name);
void mpic_map_isu(mpic* m, unsigned isu_num, phys_addr_t paddr);
void mpic_program(mpic* m);
unsigned mpic_fetch_irq();
// The same through the machine-check acknowledge register.
unsigned mpic_fetch_mcirq();
// The chained flow handler of a cascaded controller's parent interrupt.
void mpic_cascade_handler(irq_desc* desc);
// Takes this CPU out of every source's destination and stops delivery to it.
void mpic_cpu_detach();
extern bus_type mpic_subsys;
unsigned _mpic_get_one_irq(mpic* m, u32 reg);
void mpic_irq_set_vector_field(unsigned irq, unsigned vector);
void mpic_irq_set_prio(unsigned irq, unsigned pri);

// The error-interrupt cascade (fsl_mpic_err.cpp): set up by mpic_create on MPIC 4.1 and
// later, its vectors mapped by the domain, its handler installed on source 16 by
// mpic_program.
constexpr unsigned MPIC_FSL_ERR_INT = 16;
int mpic_err_setup(mpic* m, u32 highest_vector);
// 1 when hw is one of the error vectors and the interrupt now uses the error chip, else 0.
int mpic_err_map(mpic* m, unsigned virq, unsigned long hw);
void mpic_err_request(mpic* m, unsigned src);
void mpic_err_mask(irq_data* d);
void mpic_err_unmask(irq_data* d);
irqreturn_t mpic_err_cascade_handler(int irq, void* data);

// The register accesses and mappings of the driver: 32-bit, with a full barrier before each
// and reads completed before anything later runs. The host tests supply a simulated register
// block in their place.
void* mpic_io_map(phys_addr_t phys, u32 size);
void mpic_io_unmap(void* addr);
u32 mpic_io_read(const volatile void* addr, bool big_endian);
void mpic_io_write(volatile void* addr, u32 value, bool big_endian);

}  // namespace varnu
