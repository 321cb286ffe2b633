// Simulated device windows (asm/mmio_sim.h). A mapping of a window is a vmalloc-space area
// with no page behind it; a driver's load or store there takes a data-storage fault at a
// kernel address, which comes with the whole register set (the vector saves it for kernel
// addresses), so the instruction can be decoded and carried out on the model's memory.
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

#include <asm/mmio_sim.h>
#include <asm/ptrace.h>
#include <asm/sstep.h>
#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/spinlock.h>

namespace varnu {

namespace {

constexpr int SIM_WINDOWS = 8;
constexpr int SIM_MAPPINGS = 16;

struct sim_window {
    mmio_window* w;
    unsigned long phys;
};

struct sim_mapping {
    vm_range* area;
    unsigned long virt;   // first byte the driver was given
    unsigned long size;   // bytes from virt the mapping covers
    sim_window* window;
    unsigned long offset;  // of virt's byte in the window
};

DEFINE_SPINLOCK(sim_lock);
sim_window windows[SIM_WINDOWS];
sim_mapping mappings[SIM_MAPPINGS];

bool overlaps(unsigned long a, unsigned long alen, unsigned long b, unsigned long blen)
{
    return a < b + blen && b < a + alen;
}

unsigned mapped_of(const sim_window* sw)
{
    unsigned n = 0;
    for (const sim_mapping& m : mappings)
        n += m.window == sw;
    return n;
}

u32 read_model(const volatile u8* p, unsigned size)
{
    u32 v = 0;
    for (unsigned i = 0; i < size; i++)
        v = (v << 8) | p[i];
    return v;
}

void write_model(volatile u8* p, unsigned size, u32 v)
{
    for (unsigned i = 0; i < size; i++)
        p[i] = u8(v >> (8 * (size - 1 - i)));
}

}  // namespace

int mmio_sim_attach(mmio_window* w, unsigned long phys)
{
    if (!w || !w->base || !w->size || phys + w->size - 1 < phys)
        return -EINVAL;
    spin_lock_irqsave_guard g(&sim_lock);
    sim_window* free_slot = nullptr;
    for (sim_window& sw : windows) {
        if (!sw.w) {
            free_slot = free_slot ? free_slot : &sw;
            continue;
        }
        if (sw.w == w)
            return -EINVAL;
        if (overlaps(sw.phys, sw.w->size, phys, w->size))
            return -EBUSY;
    }
    if (!free_slot)
        return -ENOSPC;
    *free_slot = {w, phys};
    return 0;
}

int mmio_sim_detach(mmio_window* w)
{
    spin_lock_irqsave_guard g(&sim_lock);
    for (sim_window& sw : windows) {
        if (sw.w != w)
            continue;
        if (mapped_of(&sw))
            return -EBUSY;
        sw = {};
        return 0;
    }
    return -EINVAL;
}

void* mmio_sim_ioremap(unsigned long phys, size_t size, const void* caller, bool* handled)
{
    *handled = false;
    sim_window* hit = nullptr;
    {
        spin_lock_irqsave_guard g(&sim_lock);
        for (sim_window& sw : windows) {
            if (sw.w && overlaps(sw.phys, sw.w->size, phys, size)) {
                hit = &sw;
                break;
            }
        }
        if (!hit)
            return nullptr;
        *handled = true;
        if (phys < hit->phys || phys + size > hit->phys + hit->w->size) {
            printk(KERN_WARNING "mmio_sim: 0x%lx+0x%zx straddles the window at 0x%lx+0x%zx\n", phys, size,
                   hit->phys, hit->w->size);
            return nullptr;
        }
    }
    unsigned long base = phys & ~0xffful;
    unsigned long span = ((phys + size - 1) | 0xfff) - base + 1;
    vm_range* area = vm_area_get_range_caller(span, VMAREA_IOREMAP, VMALLOC_WINDOW_START, ioremap_bot, caller);
    if (!area)
        return nullptr;
    area->phys_addr = u32(base);
    unsigned long virt = reinterpret_cast<unsigned long>(area->addr) + (phys & 0xfff);
    spin_lock_irqsave_guard g(&sim_lock);
    for (sim_mapping& m : mappings) {
        // A window detached while the space was reserved gets no mapping.
        if (!m.area && hit->w) {
            m = {area, virt, size, hit, phys - hit->phys};
            return reinterpret_cast<void*>(virt);
        }
    }
    g.unlock();
    printk(KERN_WARNING "mmio_sim: no mapping slot left for 0x%lx\n", phys);
    free_vm_area(area);
    return nullptr;
}

bool mmio_sim_iounmap(volatile void* addr)
{
    auto a = reinterpret_cast<unsigned long>(addr);
    vm_range* area = nullptr;
    {
        spin_lock_irqsave_guard g(&sim_lock);
        for (sim_mapping& m : mappings) {
            if (m.area && a >= reinterpret_cast<unsigned long>(m.area->addr) && a < m.virt + m.size) {
                area = m.area;
                m = {};
                break;
            }
        }
    }
    if (!area)
        return false;
    free_vm_area(area);
    return true;
}

bool mmio_sim_fault(exception_regs* regs, unsigned long address)
{
    if (user_mode(regs) || (regs->trap & ~0xful) != 0x300)
        return false;
    spin_lock_irqsave_guard g(&sim_lock);
    sim_mapping* hit = nullptr;
    for (sim_mapping& m : mappings) {
        if (m.area && address >= m.virt && address < m.virt + m.size) {
            hit = &m;
            break;
        }
    }
    if (!hit)
        return false;
    if (regs->trap & TRAP_PARTIAL) {
        printk(KERN_ERR "mmio_sim: access at 0x%lx without the whole register set\n", address);
        return false;
    }
    u32 word = *reinterpret_cast<const u32*>(regs->nip);
    insn_op op;
    unsigned size = 0;
    if (analyse_instr(&op, regs, word) >= 0 && (op_class(op.type) == OP_LOAD || op_class(op.type) == OP_STORE))
        size = op_size(op.type);
    if ((size != 1 && size != 2 && size != 4) || op.ea != address || address + size > hit->virt + hit->size) {
        printk(KERN_ERR "mmio_sim: cannot carry out instruction %08x at 0x%lx on 0x%lx\n", word, regs->nip, address);
        return false;
    }
    mmio_window* w = hit->window->w;
    size_t offset = hit->offset + (address - hit->virt);
    // The model may act on the bus cycle at length (deliver a frame, raise an interrupt):
    // not under the table's lock.
    g.unlock();
    auto* p = static_cast<volatile u8*>(const_cast<volatile void*>(w->base)) + offset;
    if (op_class(op.type) == OP_LOAD) {
        if (w->before_read)
            w->before_read(w->model, offset, size);
        u32 v = read_model(p, size);
        if (op.type & OP_BYTEREV)
            v = size == 4 ? sstep::byterev32(v) : sstep::byterev16(v);
        if ((op.type & OP_SIGNEXT) && size == 2)
            v = sign_half(v);
        regs->gpr[op.reg] = v;
    } else {
        u32 v = op.val;  // the analyser has byte-reversed it for the reversing forms
        write_model(p, size, v);
        if (w->after_write)
            w->after_write(w->model, offset, size);
    }
    if (op.type & OP_UPDATE)
        regs->gpr[op.base_reg] = address;
    regs->nip += 4;
    return true;
}

}  // namespace varnu
