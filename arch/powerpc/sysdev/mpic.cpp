// The MPIC driver: creation and programming of the controller, the source and timer chips,
// the domain that maps source numbers and decodes tree specifiers, and the acknowledge hook.
#include "mpic.h"

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/irq.h>
#include <varnu/of_irq.h>
#include <varnu/irqdesc.h>
#include <varnu/irqflags.h>
#include <varnu/of_address.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// Drives an MPIC interrupt controller from creation to acknowledge. mpic_create finds the tree
// node, maps the registers, lays out the vector numbers and registers the domain; mpic_map_isu
// adds blocks of sources when an ISU size was given; mpic_program comes last, since it writes
// vectors, priorities and destinations and then opens delivery. The domain turns a tree specifier
// into a hardware number and gives its virq a chip, with the controller as chip data. At run time
// the fetch functions read an acknowledge register of mpic_main and look the vector up in that
// same domain, and the chip's EOI ends the cycle.
mpic* mpic_main;
// Newest first, linked through `next`; a controller is pushed only once its creation can no longer
// fail.
mpic* mpic_list;

// A bus for the controller's devices, for modules: nothing here registers it.
bus_type mpic_subsys = {
    .name = "mpic",
    .dev_name = "mpic",
};
EXPORT_SYMBOL_GPL(mpic_subsys);

namespace {

// The boot CPU is the only one; its hardware id is 0 on these SoCs.
constexpr unsigned BOOT_CPU = 0;
// The timer region covers both groups of four (the second at +0x1000).
constexpr u32 MPIC_TIMER_MAP_SIZE = 0x2000;

bool be(const mpic* m) { return m->reg_type == mpic_access_mmio_be; }

void* reg_at(void* base, u32 offset) { return static_cast<u8*>(base) + offset; }

u32 mpic_read(const mpic* m, void* base, u32 offset) { return mpic_io_read(reg_at(base, offset), be(m)); }
void mpic_write(const mpic* m, void* base, u32 offset, u32 value) { mpic_io_write(reg_at(base, offset), value, be(m)); }

void* mpic_map(phys_addr_t phys, u32 size)
{
    void* p = mpic_io_map(phys, size);
    // Without its registers the system has no interrupts at all.
    BUG_ON(!p);
    return p;
}

// The highest vector is also the spurious one, and the blocks of special vectors are counted down
// from it, so this choice moves all of them together.
u32 top_vector(const mpic* m) { return (m->flags & MPIC_OPT_LARGE_VECTORS) ? 2047 : 255; }

// A cascaded controller is read through bank 0 whatever CPU runs. BOOT_CPU is 0 here as well, so
// both cases reach the one bank that mpic_create maps.
unsigned cpu_bank(const mpic* m) { return (m->flags & MPIC_OPT_SECONDARY) ? 0 : BOOT_CPU; }

u32 cpu_read(const mpic* m, u32 reg) { return mpic_read(m, m->cpuregs[cpu_bank(m)], reg); }
void cpu_write(const mpic* m, u32 reg, u32 value) { mpic_write(m, m->cpuregs[cpu_bank(m)], reg, value); }

// Source s lives in ISU s >> shift at index s & mask.
void* src_base(const mpic* m, unsigned src)
{
    return reg_at(m->isus[src >> m->isu_shift], (src & m->isu_mask) * MPIC_INFO_IRQ_STRIDE);
}
u32 src_read(const mpic* m, unsigned src, u32 reg) { return mpic_io_read(reg_at(src_base(m, src), reg), be(m)); }
void src_write(const mpic* m, unsigned src, u32 reg, u32 v) { mpic_io_write(reg_at(src_base(m, src), reg), v, be(m)); }

// Timers sit 0x40 apart in groups of four, and the groups 0x1000 apart: timer 5 is the second of
// group 1, at 0x1000 + 0x40 = 0x1040.
u32 timer_offset(unsigned n) { return (n / 4) * 0x1000 + (n % 4) * 0x40; }

// The bitmap has top + 1 bits, so the bound on src keeps larger numbers from reading past its end.
// Without a "protected-sources" property there is no bitmap and nothing is protected.
bool is_protected(const mpic* m, unsigned src)
{
    return m->protected_sources && src <= top_vector(m) && test_bit(src, m->protected_sources);
}

bool is_ipi(const mpic* m, unsigned long hw) { return hw >= m->ipi_vecs[0] && hw <= m->ipi_vecs[3]; }
bool is_timer(const mpic* m, unsigned long hw) { return hw >= m->timer_vecs[0] && hw <= m->timer_vecs[7]; }

mpic* mpic_from_irq_data(irq_data* d) { return static_cast<mpic*>(d->chip_data); }

// ---- chip operations ----

void mpic_mask_bit(irq_data* d, bool masked, const char* fn)
{
    // The hardware number serves directly as the source index. That holds because mpic_domain_map
    // hands out the source chip only after checking the number against num_sources.
    mpic* m = mpic_from_irq_data(d);
    unsigned src = unsigned(d->hwirq);
    u32 v = src_read(m, src, MPIC_IRQ_VECTOR_PRI);
    src_write(m, src, MPIC_IRQ_VECTOR_PRI, masked ? v | MPIC_VECPRI_MASK : v & ~MPIC_VECPRI_MASK);
    // The controller takes the change in its own time: wait until it reads back.
    for (unsigned loops = 100000; loops; loops--) {
        if (bool(src_read(m, src, MPIC_IRQ_VECTOR_PRI) & MPIC_VECPRI_MASK) == masked)
            return;
    }
    // The virq layer gets no error back: after 100000 reads the change is only reported as not
    // having taken effect.
    printk(KERN_ERR "%s: timeout on hwirq %u\n", fn, src);
}

void mpic_mask_irq(irq_data* d) { mpic_mask_bit(d, true, "mpic_mask_irq"); }
void mpic_unmask_irq(irq_data* d) { mpic_mask_bit(d, false, "mpic_unmask_irq"); }

// The EOI register takes no source number: the write of 0 ends the highest-priority interrupt in
// service on this CPU, so nested interrupts have to be ended in reverse order of their
// acknowledge.
void mpic_eoi_irq(irq_data* d) { cpu_write(mpic_from_irq_data(d), MPIC_CPU_EOI, 0); }

// Timers need their own path because their hardware number is a vector near the top of the range,
// not a source index; subtracting timer_vecs[0] gives the timer number. The read at the end pushes
// the write out to the controller before returning.
void mpic_timer_mask_bit(irq_data* d, bool masked)
{
    mpic* m = mpic_from_irq_data(d);
    unsigned n = unsigned(d->hwirq - m->timer_vecs[0]);
    u32 off = timer_offset(n) + MPIC_TIMER_VECTOR_PRI;
    u32 v = mpic_read(m, m->tmregs, off);
    mpic_write(m, m->tmregs, off, masked ? v | MPIC_VECPRI_MASK : v & ~MPIC_VECPRI_MASK);
    (void)mpic_read(m, m->tmregs, off);
}

void mpic_timer_irq_mask(irq_data* d) { mpic_timer_mask_bit(d, true); }
void mpic_timer_irq_unmask(irq_data* d) { mpic_timer_mask_bit(d, false); }

// Reverse of vecpri_from_type, used to learn the sense a source already has. A clear sense bit
// means edge, a clear polarity bit means low or falling.
u32 type_from_vecpri(u32 v)
{
    bool pos = v & MPIC_VECPRI_POLARITY_POSITIVE;
    if (v & MPIC_VECPRI_SENSE_LEVEL)
        return pos ? IRQ_TYPE_LEVEL_HIGH : IRQ_TYPE_LEVEL_LOW;
    return pos ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING;
}

u32 vecpri_from_type(u32 type)
{
    switch (type) {
    case IRQ_TYPE_EDGE_RISING:
        return MPIC_VECPRI_POLARITY_POSITIVE;
    // One polarity bit cannot express both edges, so a request for both is programmed as falling
    // edge.
    case IRQ_TYPE_EDGE_FALLING:
    case IRQ_TYPE_EDGE_BOTH:
        return 0;
    case IRQ_TYPE_LEVEL_HIGH:
        return MPIC_VECPRI_SENSE_LEVEL | MPIC_VECPRI_POLARITY_POSITIVE;
    // Level-low lands here, together with any type not named above.
    default:
        return MPIC_VECPRI_SENSE_LEVEL;
    }
}

int mpic_irq_set_sense(irq_data* d, u32 flow_type)
{
    mpic* m = mpic_from_irq_data(d);
    unsigned src = unsigned(d->hwirq);
    if (src >= m->num_sources)
        return -EINVAL;
    u32 vold = src_read(m, src, MPIC_IRQ_VECTOR_PRI);
    // With no explicit type the source keeps the sense found in its register. mpic_domain_map
    // relies on this when it asks for the default type, as it does not know the wiring.
    if (flow_type == IRQ_TYPE_NONE || flow_type == IRQ_TYPE_DEFAULT)
        flow_type = type_from_vecpri(vold);
    irqd_set_trigger_type(d, flow_type);
    u32 vnew = (vold & ~(MPIC_VECPRI_POLARITY_POSITIVE | MPIC_VECPRI_SENSE_LEVEL)) | vecpri_from_type(flow_type);
    if (vnew != vold)
        src_write(m, src, MPIC_IRQ_VECTOR_PRI, vnew);
    // The trigger type was stored in the irq_data above, so the core is told not to store the
    // requested one over it; after a default request that would lose the type read from the
    // register.
    return IRQ_SET_MASK_OK_NOCOPY;
}

int mpic_irq_set_dest(irq_data* d, const cpumask* dest, bool force)
{
    mpic* m = mpic_from_irq_data(d);
    // One CPU: whatever the mask, the boot CPU takes the source.
    src_write(m, unsigned(d->hwirq), MPIC_IRQ_DESTINATION, 1u << BOOT_CPU);
    return 0;
}

constexpr irq_chip make_source_chip()
{
    irq_chip c{};
    c.irq_mask = mpic_mask_irq;
    c.irq_unmask = mpic_unmask_irq;
    c.irq_eoi = mpic_eoi_irq;
    c.irq_set_type = mpic_irq_set_sense;
    return c;
}

constexpr irq_chip make_timer_chip()
{
    irq_chip c{};
    c.irq_mask = mpic_timer_irq_mask;
    c.irq_unmask = mpic_timer_irq_unmask;
    c.irq_eoi = mpic_eoi_irq;
    return c;
}

const irq_chip mpic_source_chip_template = make_source_chip();
const irq_chip mpic_timer_chip_template = make_timer_chip();

// ---- domain operations ----

int mpic_domain_match(irq_domain* h, of_node* node, irq_domain_bus_token token)
{
    // A domain without a tree node of its own matches every node; otherwise only the controller's
    // own node does.
    of_node* own = is_of_node(h->fwnode) ? to_of_node(h->fwnode) : nullptr;
    return !own || own == node;
}

// The order of the checks matters. Timer vectors lie at the top of the range, normally above the
// number of sources, so they have to be recognised before the range check would refuse them, and
// so do the error interrupts that mpic_err_map claims.
int mpic_domain_map(irq_domain* h, unsigned virq, unsigned long hw)
{
    mpic* m = static_cast<mpic*>(h->controller_data);
    if (hw == m->spurious_vec)
        return -EINVAL;
    // Firmware or another user owns such a source, so the mapping is refused before any of its
    // registers is touched.
    if (is_protected(m, unsigned(hw))) {
        pr_warn("mpic: Mapping of source 0x%x failed, source protected by firmware !\n", unsigned(hw));
        return -EPERM;
    }
    if (is_timer(m, hw)) {
        WARN_ON(m->flags & MPIC_OPT_SECONDARY);
        irq_set_chip_data(virq, m);
        irq_set_chip_and_handler(virq, &m->timer_chip, handle_fasteoi_irq);
        return 0;
    }
    if (mpic_err_map(m, virq, hw))
        return 0;
    if (hw >= m->num_sources) {
        pr_warn("mpic: Mapping of source 0x%x failed, source out of range !\n", unsigned(hw));
        return -EINVAL;
    }
    irq_set_chip_data(virq, m);
    irq_set_chip_and_handler(virq, &m->source_chip, handle_fasteoi_irq);
    irq_set_irq_type(virq, IRQ_TYPE_DEFAULT);
    if ((m->flags & MPIC_OPT_NO_RESET) && !is_ipi(m, hw)) {
        // Firmware left the source as it was: give it its vector, this CPU and priority 8.
        u32 v = src_read(m, unsigned(hw), MPIC_IRQ_VECTOR_PRI);
        // Mask, sense and polarity stay as found. For hw 0x25 the vector becomes 0x25 and the
        // priority 8; the vector must equal the hardware number because the acknowledge looks it
        // up in the domain as such.
        v = (v & ~(MPIC_VECPRI_VECTOR_MASK | MPIC_VECPRI_PRIORITY_MASK)) | u32(hw) | (8u << MPIC_VECPRI_PRIORITY_SHIFT);
        src_write(m, unsigned(hw), MPIC_IRQ_VECTOR_PRI, v);
        src_write(m, unsigned(hw), MPIC_IRQ_DESTINATION, 1u << BOOT_CPU);
    }
    return 0;
}

// Cell 0 is the number and cell 1 the sense; on FSL controllers with four cells, cell 2 says what
// kind of number it is. With large vectors timer_vecs[0] is 2047 - 12 = 2035, so <5 2 3 0> gives
// timer vector 2040, level high. Shorter specifiers, or other controllers, take cell 0 as it
// stands.
int mpic_domain_xlate(irq_domain* h, of_node* ct, const u32* intspec, unsigned intsize, unsigned long* out_hwirq,
                      u32* out_flags)
{
    static const u32 map_mpic_senses[4] = {IRQ_TYPE_EDGE_RISING, IRQ_TYPE_LEVEL_LOW, IRQ_TYPE_LEVEL_HIGH,
                                           IRQ_TYPE_EDGE_FALLING};
    mpic* m = static_cast<mpic*>(h->controller_data);
    if (intsize < 1)
        return -EINVAL;
    *out_hwirq = intspec[0];
    if (intsize >= 4 && (m->flags & MPIC_OPT_FSL)) {
        switch (intspec[2]) {
        case 0:
            break;
        case 1:
            // Without separate error interrupts the source in cell 0, which the errors share, is
            // used.
            if (!(m->flags & MPIC_OPT_FSL_HAS_EIMR))
                break;
            // Cells come from the tree, so each index is checked against its table's size before
            // use: 32 error, 4 IPI and 8 timer vectors.
            if (intspec[3] >= 32)
                return -EINVAL;
            *out_hwirq = m->err_int_vecs[intspec[3]];
            break;
        case 2:
            if (intspec[0] >= 4)
                return -EINVAL;
            *out_hwirq = m->ipi_vecs[intspec[0]];
            break;
        case 3:
            if (intspec[0] >= 8)
                return -EINVAL;
            *out_hwirq = m->timer_vecs[intspec[0]];
            break;
        default:
            return -EINVAL;
        }
        *out_flags = map_mpic_senses[intspec[1] & 3];
    } else if (intsize > 1) {
        *out_flags = map_mpic_senses[intspec[1] & 3];
    } else {
        *out_flags = IRQ_TYPE_NONE;
    }
    return 0;
}

const domain_ops mpic_host_ops = {mpic_domain_match, nullptr, mpic_domain_map, nullptr, mpic_domain_xlate};

const char* version_text(u32 frr0)
{
    switch (frr0 & 0xff) {
    case 1:
        return "1.0";
    case 2:
        return "1.2";
    case 3:
        return "1.3";
    default:
        return "<unknown>";
    }
}

of_node* find_open_pic()
{
    for (of_node* np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np)) {
        // The tree's "device_type" need not be terminated: read it as a bounded string.
        const char* type = nullptr;
        if ((of_property_read_string(np, "device_type", &type) == 0 && strcmp(type, "open-pic") == 0) ||
            of_device_is_compatible(np, "open-pic"))
            return np;
    }
    return nullptr;
}

// Position of the highest set bit, counted from 1: 15 gives 4, 16 gives 5. Zero is handled apart
// because __builtin_clz is undefined for it.
u32 fls_u32(u32 v) { return v ? 32 - u32(__builtin_clz(v)) : 0; }

// Needs thiscpuregs, which mpic_create maps for "fsl,mpic" controllers only; callers test for
// these first.
u32 brr1_version(mpic* m) { return mpic_read(m, m->thiscpuregs, MPIC_BRR1) & 0xffff; }

// A controller finishes its reset within a few register reads; one whose reset bit never
// clears is broken (or not there), and waiting for it would stop the boot without a word.
constexpr unsigned MPIC_RESET_READS = 100000;

// Sets the reset bit and polls until the controller clears it. On false, mpic_create gives the
// controller up.
bool mpic_reset(mpic* m)
{
    pr_debug("mpic: Resetting\n");
    u32 gcr = mpic_read(m, m->gregs, MPIC_GREG_GLOBAL_CONF_0);
    mpic_write(m, m->gregs, MPIC_GREG_GLOBAL_CONF_0, gcr | MPIC_GREG_GCONF_RESET);
    for (unsigned reads = 0; reads < MPIC_RESET_READS; reads++) {
        gcr = mpic_read(m, m->gregs, MPIC_GREG_GLOBAL_CONF_0);
        if (!(gcr & MPIC_GREG_GCONF_RESET))
            return true;
        cpu_relax();
    }
    pr_err("mpic: reset of \"%s\" did not complete: GCR still 0x%08x after %u reads\n", m->name, gcr,
           MPIC_RESET_READS);
    return false;
}

}  // namespace

// Returns null when there is no node, no address, no memory or no domain, or when the reset or the
// error-interrupt set-up fails; registers that cannot be mapped stop the system. A null node means
// a search of the tree, and a zero phys_addr means the address is taken from the node.
mpic* mpic_create(of_node* node, phys_addr_t phys_addr, u32 flags, unsigned isu_size, unsigned irq_count,
                  const char* name)
{
    if (!node)
        node = find_open_pic();
    if (!node)
        return nullptr;
    if (!phys_addr) {
        // Such a node leaves phys_addr at 0, and the BUG_ON further down stops it before anything
        // is mapped.
        if (of_get_property(node, "dcr-reg", nullptr)) {
            flags |= MPIC_OPT_USES_DCR;
        } else {
            resource r;
            if (of_address_to_resource(node, 0, &r))
                return nullptr;
            phys_addr = phys_addr_t(r.start);
        }
    }
    if (of_property_read_bool(node, "big-endian"))
        flags |= MPIC_OPT_BIG_ENDIAN;
    if (of_property_read_bool(node, "pic-no-reset"))
        flags |= MPIC_OPT_NO_RESET;
    if (of_property_read_bool(node, "single-cpu-affinity"))
        flags |= MPIC_OPT_SINGLE_DEST_CPU;
    bool fsl = of_device_is_compatible(node, "fsl,mpic");
    if (fsl)
        flags |= MPIC_OPT_FSL | MPIC_OPT_LARGE_VECTORS;

    auto* m = static_cast<mpic*>(kzalloc(sizeof(mpic), GFP_KERNEL));
    if (!m)
        return nullptr;
    m->name = name;
    m->node = node;
    m->paddr = phys_addr;
    m->flags = flags;
    // Each controller gets its own copy of the chips, since the name, the flags and the affinity
    // hook differ between controllers.
    m->source_chip = mpic_source_chip_template;
    m->source_chip.name = name;
    m->timer_chip = mpic_timer_chip_template;
    m->timer_chip.name = name;
    if (fsl) {
        m->source_chip.flags |= CHIPF_NO_SET_WAKE;
        m->timer_chip.flags |= CHIPF_NO_SET_WAKE;
    }
    // A cascaded controller delivers to its parent and not to a CPU, so its sources offer no
    // affinity hook.
    if (!(flags & MPIC_OPT_SECONDARY))
        m->source_chip.irq_set_affinity = mpic_irq_set_dest;

    // The special vectors fill the top of the range without overlap. With top = 255: spurious 255,
    // IPIs 251 to 254, timers 243 to 250. is_ipi and is_timer depend on both blocks being
    // contiguous and ascending.
    u32 top = top_vector(m);
    m->spurious_vec = top;
    for (u32 i = 0; i < 4; i++)
        m->ipi_vecs[i] = top - 4 + i;
    for (u32 i = 0; i < 8; i++)
        m->timer_vecs[i] = top - 12 + i;

    int psize = 0;
    const u32* psrc = static_cast<const u32*>(of_get_property(node, "protected-sources", &psize));
    if (psrc && psize > 0) {
        m->protected_sources = static_cast<u32*>(kzalloc(BITS_TO_U32(top + 1) * sizeof(u32), GFP_KERNEL));
        // Going on without the bitmap would let mpic_program reprogram sources that belong to
        // someone else.
        BUG_ON(!m->protected_sources);
        for (int i = 0; i < psize / 4; i++) {
            // The property is an array of big-endian cells. Source 37 sets bit 5 of word 1;
            // numbers above the top vector have no bit and are dropped.
            u32 src = be32_to_cpu(psrc[i]);
            if (src <= top)
                m->protected_sources[src / 32] |= 1u << (src % 32);
        }
    }

    // Has to be set before the first register access below, because every read and write takes its
    // byte order from it.
    m->reg_type = (flags & MPIC_OPT_BIG_ENDIAN) ? mpic_access_mmio_be : mpic_access_mmio_le;
    // Registers behind the device control bus are not supported on these SoCs.
    BUG_ON(flags & MPIC_OPT_USES_DCR);

    m->gregs = mpic_map(phys_addr + MPIC_GREG_BASE, 0x1000);
    m->tmregs = mpic_map(phys_addr + MPIC_TIMER_BASE, MPIC_TIMER_MAP_SIZE);

    u32 version = 0;
    if (fsl) {
        m->thiscpuregs = mpic_map(phys_addr + MPIC_THISCPU_BASE, 0x1000);
        version = brr1_version(m);
        // The error vectors start right under the timers: top - 13 is 2034 when the timers begin
        // at 2035.
        if (version >= 0x401 && mpic_err_setup(m, top - 13)) {
            kfree(m->protected_sources);
            kfree(m);
            return nullptr;
        }
    }
    // Core-interrupt delivery (the vector from the core's external proxy) is not supported:
    // the acknowledge cycle through mpic_fetch_irq is what the boards use.
    if (version < 0x400 && (flags & MPIC_OPT_ENABLE_COREINT)) {
        pr_warn("mpic: core-interrupt delivery is not supported, using the acknowledge register\n");
        m->flags &= ~MPIC_OPT_ENABLE_COREINT;
        flags &= ~MPIC_OPT_ENABLE_COREINT;
    }

    // When the reset is skipped, firmware's source settings survive: mpic_program then leaves the
    // sources alone, and mpic_domain_map adjusts each one as it is mapped.
    if (!(flags & MPIC_OPT_NO_RESET) && !mpic_reset(m)) {
        kfree(m->protected_sources);
        kfree(m);
        return nullptr;
    }
    if (flags & MPIC_OPT_ENABLE_COREINT)
        mpic_write(m, m->gregs, MPIC_GREG_GLOBAL_CONF_0,
                   mpic_read(m, m->gregs, MPIC_GREG_GLOBAL_CONF_0) | MPIC_GREG_GCONF_COREINT);
    if (flags & MPIC_OPT_ENABLE_MCK)
        mpic_write(m, m->gregs, MPIC_GREG_GLOBAL_CONF_0,
                   mpic_read(m, m->gregs, MPIC_GREG_GLOBAL_CONF_0) | MPIC_GREG_GCONF_MCK);

    m->cpuregs[BOOT_CPU] = mpic_map(phys_addr + MPIC_CPU_BASE + BOOT_CPU * MPIC_CPU_STRIDE, 0x1000);

    u32 frr0 = mpic_read(m, m->gregs, MPIC_GREG_FEATURE_0);
    // The field holds the last source number, not a count: 0x4f means sources 0 to 79. The tree's
    // "last-interrupt-source" overrides it, and the caller's irq_count overrides both.
    u32 last_irq = (frr0 >> 16) & 0x7ff;
    if (isu_size)
        last_irq = isu_size * MPIC_MAX_ISU - 1;
    u32 prop;
    if (!of_property_read_u32(node, "last-interrupt-source", &prop))
        last_irq = prop;
    if (irq_count)
        last_irq = irq_count - 1;
    // Without an ISU size all sources form a single block at the standard offset, mapped here.
    // With one, num_sources stays 0 until mpic_map_isu supplies the blocks.
    if (isu_size == 0) {
        m->isu_size = last_irq + 1;
        m->num_sources = m->isu_size;
        m->isus[0] = mpic_map(phys_addr + MPIC_IRQ_BASE, m->isu_size * MPIC_INFO_IRQ_STRIDE);
    } else {
        m->isu_size = isu_size;
    }
    // Rounds up to a power of two so that src_base can split a number by shift and mask. Size 16
    // gives shift 4 and mask 15; a single block of 80 gives shift 7 and mask 127, which keeps
    // every source in ISU 0.
    m->isu_shift = fls_u32(m->isu_size - 1);
    m->isu_mask = (1u << m->isu_shift) - 1;

    // The size top covers hardware numbers 0 to top - 1, so the IPI and timer vectors fit in while
    // the spurious vector stays outside.
    m->irqhost = irq_domain_add_linear(node, top, &mpic_host_ops, m);
    if (!m->irqhost) {
        kfree(m->protected_sources);
        kfree(m);
        return nullptr;
    }

    pr_info("mpic: Setting up MPIC \"%s\" version %s at %llx, max %d CPUs\n", name, version_text(frr0),
            static_cast<unsigned long long>(phys_addr), 1);
    pr_info("mpic: ISU size: %d, shift: %d, mask: %x\n", int(m->isu_size), int(m->isu_shift), m->isu_mask);

    m->next = mpic_list;
    mpic_list = m;
    // A cascaded controller must not become mpic_main: the fetch functions acknowledge there, and
    // its own interrupts arrive through mpic_cascade_handler.
    if (!(flags & MPIC_OPT_SECONDARY)) {
        mpic_main = m;
        irq_set_default_host(m->irqhost);
    }
    return m;
}

void mpic_map_isu(mpic* m, unsigned isu_num, phys_addr_t paddr)
{
    BUG_ON(isu_num >= MPIC_MAX_ISU);
    m->isus[isu_num] = mpic_map(paddr, m->isu_size * MPIC_INFO_IRQ_STRIDE);
    // The count follows the highest block mapped, whatever the order of calls: block 2 of size 16
    // makes it 48 even when blocks 0 and 1 are absent. The absent ones keep null pointers, which
    // the loops over all sources test for.
    if ((isu_num + 1) * m->isu_size > m->num_sources)
        m->num_sources = (isu_num + 1) * m->isu_size;
}

void mpic_program(mpic* m)
{
    // With an ISU size given, at least one mpic_map_isu call has to come before this one.
    BUG_ON(m->num_sources == 0);
    pr_info("mpic: Initializing for %d sources\n", int(m->num_sources));
    // Priority 15 holds back every interrupt while the vectors are being written; the write of 0
    // near the end opens delivery again.
    cpu_write(m, MPIC_CPU_CURRENT_TASK_PRI, 0xf);

    unsigned timers = ((m->flags & MPIC_OPT_FSL) && brr1_version(m) > 0x300) ? 8 : 4;
    for (unsigned n = 0; n < timers; n++) {
        // Timers start masked at priority 9, one above the ordinary sources' 8; unmasking is left
        // to the timer chip.
        mpic_write(m, m->tmregs, timer_offset(n) + MPIC_TIMER_DESTINATION, 1u << BOOT_CPU);
        mpic_write(m, m->tmregs, timer_offset(n) + MPIC_TIMER_VECTOR_PRI,
                   MPIC_VECPRI_MASK | (9u << MPIC_VECPRI_PRIORITY_SHIFT) | m->timer_vecs[n]);
    }

    mpic_write(m, m->gregs, MPIC_GREG_IPI_VECTOR_PRI_0, MPIC_VECPRI_MASK);
    // The mask bit written just before comes back at the other end of the word when these
    // registers have the opposite byte order. mpic_irq_set_prio consults the flag.
    if (mpic_read(m, m->gregs, MPIC_GREG_IPI_VECTOR_PRI_0) == 0x80) {
        pr_info("mpic: Detected reversed IPI registers\n");
        m->flags |= MPIC_OPT_BROKEN_IPI;
    }
    for (unsigned n = 0; n < 4; n++)
        mpic_write(m, m->gregs, MPIC_GREG_IPI_VECTOR_PRI_0 + n * MPIC_GREG_IPI_STRIDE,
                   MPIC_VECPRI_MASK | (10u << MPIC_VECPRI_PRIORITY_SHIFT) | m->ipi_vecs[n]);

    if (!(m->flags & MPIC_OPT_NO_RESET)) {
        for (unsigned s = 0; s < m->num_sources; s++) {
            if (is_protected(m, s) || !m->isus[s >> m->isu_shift])
                continue;
            // Each source gets its own number as its vector, which lets the acknowledge use the
            // vector as the domain's hardware number. It stays masked until its virq is unmasked.
            src_write(m, s, MPIC_IRQ_VECTOR_PRI, MPIC_VECPRI_MASK | (8u << MPIC_VECPRI_PRIORITY_SHIFT) | s);
            src_write(m, s, MPIC_IRQ_DESTINATION, 1u << BOOT_CPU);
        }
    }
    // Makes the controller answer an empty acknowledge with the very number that get_one_irq
    // compares against.
    mpic_write(m, m->gregs, MPIC_GREG_SPURIOUS, m->spurious_vec);

    u32 gcr = mpic_read(m, m->gregs, MPIC_GREG_GLOBAL_CONF_0);
    if (!(m->flags & MPIC_OPT_NO_PTHROU_DIS))
        gcr |= MPIC_GREG_GCONF_8259_PTHROU_DIS;
    if (m->flags & MPIC_OPT_NO_BIAS)
        gcr |= MPIC_GREG_GCONF_NO_BIAS;
    mpic_write(m, m->gregs, MPIC_GREG_GLOBAL_CONF_0, gcr);

    cpu_write(m, MPIC_CPU_CURRENT_TASK_PRI, 0);
    // A cascaded controller delivers through one interrupt of its parent.
    if (m->flags & MPIC_OPT_SECONDARY) {
        unsigned virq = irq_of_parse_and_map(m->node, 0);
        // A zero virq means that the node names no parent interrupt; the controller is then left
        // unhooked.
        if (virq) {
            pr_info("%pOF: hooking up to IRQ %d\n", m->node, int(virq));
            irq_set_chained_handler_and_data(virq, mpic_cascade_handler, m);
        }
    }
    if (m->flags & MPIC_OPT_FSL_HAS_EIMR)
        mpic_err_request(m, MPIC_FSL_ERR_INT);
}

namespace {

// The acknowledge's rare answers, out of line so that the common one keeps to a few
// registers: the spurious vector, with the EOI the controller may want for it, and a source
// that belongs to someone else.
__noinline unsigned spurious_ack(mpic* m)
{
    // A spurious answer puts nothing in service, so an EOI is written only for controllers flagged
    // as wanting one.
    if (m->flags & MPIC_OPT_SPV_EOI)
        cpu_write(m, MPIC_CPU_EOI, 0);
    return 0;
}

__noinline unsigned protected_ack(mpic* m, u32 src)
{
    static ratelimit_state rs = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if (__ratelimit(&rs))
        printk(KERN_WARNING "%s: Got protected source %d !\n", m->name, int(src));
    // No handler will run for this source, so the EOI has to be given here; otherwise the
    // interrupt would stay in service and hold back others of the same or lower priority.
    cpu_write(m, MPIC_CPU_EOI, 0);
    return 0;
}

// Reading the register is itself the acknowledge, so it is read exactly once per call. The result
// is a virq, or 0 when there is nothing to handle; for a virq, the EOI is left to the chip's
// irq_eoi.
__always_inline unsigned get_one_irq(mpic* m, u32 reg)
{
    u32 src = cpu_read(m, reg) & MPIC_VECPRI_VECTOR_MASK;
    if (unlikely(src == m->spurious_vec))
        return spurious_ack(m);
    if (unlikely(is_protected(m, src)))
        return protected_ack(m, src);
    return irq_find_mapping(m->irqhost, src);
}

}  // namespace

unsigned _mpic_get_one_irq(mpic* m, u32 reg)
{
    return get_one_irq(m, reg);
}

unsigned mpic_fetch_irq()
{
    BUG_ON(!mpic_main);
    return get_one_irq(mpic_main, MPIC_CPU_INTACK);
}

// Same path as mpic_fetch_irq, but acknowledging through the machine-check register.
unsigned mpic_fetch_mcirq()
{
    BUG_ON(!mpic_main);
    return _mpic_get_one_irq(mpic_main, MPIC_CPU_MCACK);
}

void mpic_cascade_handler(irq_desc* desc)
{
    auto* m = static_cast<mpic*>(irq_desc_get_handler_data(desc));
    BUG_ON(!(m->flags & MPIC_OPT_SECONDARY));
    // Takes one source per call. The child's interrupt is handled before the parent's EOI, so the
    // parent's input stays in service meanwhile.
    unsigned virq = _mpic_get_one_irq(m, MPIC_CPU_INTACK);
    if (virq)
        (void)generic_handle_irq(virq);
    irq_chip* parent = irq_desc_get_chip(desc);
    parent->irq_eoi(irq_desc_get_irq_data(desc));
}

// Takes the boot CPU out of the destination of each source of the main controller, then raises the
// task priority to 15 to block delivery. The final EOI ends an interrupt that may still be in
// service. Protected sources and unmapped blocks are left untouched.
void mpic_cpu_detach()
{
    mpic* m = mpic_main;
    irq_save_guard g;
    for (unsigned s = 0; s < m->num_sources; s++) {
        if (is_protected(m, s) || !m->isus[s >> m->isu_shift])
            continue;
        src_write(m, s, MPIC_IRQ_DESTINATION, src_read(m, s, MPIC_IRQ_DESTINATION) & ~(1u << BOOT_CPU));
    }
    cpu_write(m, MPIC_CPU_CURRENT_TASK_PRI, 0xf);
    cpu_write(m, MPIC_CPU_EOI, 0);
}

// Changes only the vector field. The acknowledge looks the vector up as a hardware number, so a
// vector other than the source's own number resolves to whatever is mapped at that number. Unknown
// virqs and numbers beyond the sources are ignored.
void mpic_irq_set_vector_field(unsigned irq, unsigned vector)
{
    irq_data* d = irq_get_irq_data(irq);
    if (!d || !d->chip_data)
        return;
    mpic* m = mpic_from_irq_data(d);
    unsigned src = unsigned(d->hwirq);
    if (src >= m->num_sources)
        return;
    u32 v = src_read(m, src, MPIC_IRQ_VECTOR_PRI);
    src_write(m, src, MPIC_IRQ_VECTOR_PRI, (v & ~MPIC_VECPRI_VECTOR_MASK) | (vector & MPIC_VECPRI_VECTOR_MASK));
}

void mpic_irq_set_prio(unsigned irq, unsigned pri)
{
    // Numbers below 16 are the legacy ISA interrupts, which are not this controller's.
    if (irq < 16)
        return;
    irq_data* d = irq_get_irq_data(irq);
    if (!d || !d->chip_data)
        return;
    mpic* m = mpic_from_irq_data(d);
    unsigned long hw = d->hwirq;
    // The priority shares its register with the mask bit, so an interrupt on this CPU must not
    // change the register between the read and the write.
    irq_save_guard g;
    // Replaces the priority field alone and cuts off bits of pri that do not fit. The byte order
    // is a parameter because the IPI registers may differ from the rest.
    auto repri = [&](void* base, u32 off, bool big) {
        u32 v = mpic_io_read(reg_at(base, off), big);
        v = (v & ~MPIC_VECPRI_PRIORITY_MASK) | ((pri << MPIC_VECPRI_PRIORITY_SHIFT) & MPIC_VECPRI_PRIORITY_MASK);
        mpic_io_write(reg_at(base, off), v, big);
    };
    // The special vectors are tested first: their registers lie in other regions and are found by
    // the distance from the first vector of their block. A number that fits no case changes
    // nothing.
    if (is_ipi(m, hw)) {
        bool big = be(m) || (m->flags & MPIC_OPT_BROKEN_IPI);
        repri(m->gregs, MPIC_GREG_IPI_VECTOR_PRI_0 + u32(hw - m->ipi_vecs[0]) * MPIC_GREG_IPI_STRIDE, big);
    } else if (is_timer(m, hw)) {
        repri(m->tmregs, timer_offset(unsigned(hw - m->timer_vecs[0])) + MPIC_TIMER_VECTOR_PRI, be(m));
    } else if (hw < m->num_sources) {
        repri(src_base(m, unsigned(hw)), MPIC_IRQ_VECTOR_PRI, be(m));
    }
}

}  // namespace varnu
