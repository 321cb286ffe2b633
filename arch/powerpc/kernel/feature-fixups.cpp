// Code patching at boot: CPU and MMU feature sections, lwsync and speculation-barrier sites,
// and the instruction writer with its branch helpers.
//
// Before the poke areas exist (they need the vmalloc area) every patch is a direct store:
// kernel text is still writable through the TLB1 linear map. From the late initcalls on,
// each CPU writes through a page of its own that maps the target frame writable only for the
// duration of one store.
#include <asm/cputable.h>
#include <asm/feature-fixups.h>
#include <asm/mmu.h>
#include <varnu/bug.h>
#include <varnu/cpuhotplug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/printk.h>
#include <varnu/smp.h>
#include <varnu/vmalloc.h>

extern "C" varnu::feature_fixup __start___ftr_fixup[], __stop___ftr_fixup[];
extern "C" varnu::feature_fixup __start___mmu_ftr_fixup[], __stop___mmu_ftr_fixup[];
extern "C" varnu::lwsync_site __start___lwsync_fixup[], __stop___lwsync_fixup[];
extern "C" varnu::barrier_site __start___barrier_nospec_fixup[], __stop___barrier_nospec_fixup[];
extern "C" varnu::btb_flush_site __start___btb_flush_fixup[], __stop___btb_flush_fixup[];
extern "C" char __init_begin[], __init_end[];

namespace varnu {

u32 cpu_features_at_fixup;
u32 mmu_features_at_fixup;
// The speculation facts and needs of this build's processors (the high word is empty).
u64 security_features = 0x0000c3c0;
bool nospec_barrier_active;
bool branch_flush_reported;
bool spectre_v1_off;
bool spectre_v2_off;
bool feature_keys_initialised;
vm_range* text_poke_alias[NR_CPUS];

namespace {

// Kernel text and data outside the vmalloc area sit in the linear map of RAM from here.
constexpr unsigned long LINEAR_MAP_BASE = 0xc0000000ul;

template <typename T>
u32* site_addr(T* record, s32 offset)
{
    return reinterpret_cast<u32*>(reinterpret_cast<char*>(record) + offset);
}

long sign_extend(u32 v, u32 sign_bit)
{
    return long(s32((v ^ sign_bit) - sign_bit));
}

// Copies one replacement word to `dest`, re-aiming a relative branch whose target lies
// outside the replacement. 0, or 1 when the branch cannot reach from its new place.
int patch_alt_word(u32* src, u32* dest, u32* alt_start, u32* alt_end)
{
    u32 insn = *src;
    if (is_relative_branch(insn)) {
        auto target = reinterpret_cast<u32*>(branch_dest(src));
        if (target < alt_start || target > alt_end) {
            insn = branch_relocate(reinterpret_cast<unsigned long>(dest), src);
            if (!insn)
                return 1;
        }
    }
    (void)insn_patch_direct(dest, insn);
    return 0;
}

int patch_feature_section(u32 word, feature_fixup* f)
{
    u32* start = site_addr(f, f->start);
    u32* end = site_addr(f, f->end);
    u32* alt_start = site_addr(f, f->alt_start);
    u32* alt_end = site_addr(f, f->alt_end);
    if (alt_end - alt_start > end - start)
        return 1;
    if ((word & f->mask) == f->value)
        return 0;
    u32* dest = start;
    for (u32* src = alt_start; src < alt_end; src++, dest++)
        if (patch_alt_word(src, dest, alt_start, alt_end))
            return 1;
    for (; dest < end; dest++)
        (void)insn_patch_direct(dest, PPC_INST_NOP);
    return 0;
}

}  // namespace

void apply_cpu_feature_fixups(u32 word, feature_fixup* first, feature_fixup* end)
{
    for (feature_fixup* f = first; f < end; f++) {
        if (patch_feature_section(word, f)) {
            WARN_ON(1);
            printk("Unable to patch feature section at %p - %p with %p - %p\n",
                   static_cast<void*>(site_addr(f, f->start)), static_cast<void*>(site_addr(f, f->end)),
                   static_cast<void*>(site_addr(f, f->alt_start)),
                   static_cast<void*>(site_addr(f, f->alt_end)));
        }
    }
}

void patch_lwsync_sites(u32 cpu_features, lwsync_site* first, lwsync_site* end)
{
    if (!(cpu_features & CPU_FTR_LWSYNC))
        return;
    for (lwsync_site* s = first; s < end; s++)
        (void)insn_patch(site_addr(s, s->offset), PPC_INST_LWSYNC);
}

void boot_feature_fixups()
{
    cpu_features_at_fixup = cur_cpu_spec->cpu_features;
    mmu_features_at_fixup = cur_cpu_spec->mmu_features;
    apply_cpu_feature_fixups(cur_cpu_spec->cpu_features, __start___ftr_fixup, __stop___ftr_fixup);
    apply_cpu_feature_fixups(cur_cpu_spec->mmu_features, __start___mmu_ftr_fixup,
                             __stop___mmu_ftr_fixup);
    patch_lwsync_sites(cur_cpu_spec->cpu_features, __start___lwsync_fixup, __stop___lwsync_fixup);
}

void feature_keys_ready()
{
    // Feature tests read the feature words directly; this only lets static-key updates in.
    feature_keys_initialised = true;
}

void patch_speculation_barriers(bool enable, barrier_site* first, barrier_site* end)
{
    u32 a = PPC_INST_NOP, b = PPC_INST_NOP;
    if (enable) {
        printk(KERN_INFO "barrier-nospec: using isync; sync as speculation barrier\n");
        a = PPC_INST_ISYNC;
        b = PPC_INST_SYNC;
    }
    int n = 0;
    for (barrier_site* s = first; s < end; s++, n++) {
        u32* site = site_addr(s, s->offset);
        (void)insn_patch(site, a);
        (void)insn_patch(site + 1, b);
    }
    printk(KERN_DEBUG "barrier-nospec: patched %d locations\n", n);
}

void barrier_nospec_apply(bool enable)
{
    patch_speculation_barriers(enable, __start___barrier_nospec_fixup,
                               __stop___barrier_nospec_fixup);
}

int barrier_nospec_get(void* data, u64* val)
{
    *val = nospec_barrier_active;
    return 0;
}

int barrier_nospec_set(void* data, u64 val)
{
    if (val > 1)
        return -EINVAL;
    if (bool(val) != nospec_barrier_active) {
        nospec_barrier_active = val;
        barrier_nospec_apply(nospec_barrier_active);
    }
    return 0;
}

void btb_flush_apply()
{
    for (btb_flush_site* s = __start___btb_flush_fixup; s < __stop___btb_flush_fixup; s++)
        for (u32* p = site_addr(s, s->start); p < site_addr(s, s->end); p++)
            (void)insn_patch(p, PPC_INST_NOP);
}

__init_text void barrier_nospec_boot()
{
    if (spectre_v1_off || cpu_mitigations_off())
        return;
    constexpr u64 needs = SEC_FTR_BNDS_CHK_SPEC_BAR | SEC_FTR_FAVOUR_SECURITY;
    bool enable = (security_features & needs) == needs;
    nospec_barrier_active = enable;
    barrier_nospec_apply(enable);
}

__init_text void spectre_v2_boot()
{
    if (spectre_v2_off || cpu_mitigations_off())
        btb_flush_apply();
    else
        branch_flush_reported = true;
}

// ---- the instruction writer ----------------------------------------------------------------

int insn_patch_store(u32* exec_addr, u32 insn, u32* write_addr)
{
    // Kernel text and data are always mapped here; a faulting store would oops.
    *reinterpret_cast<volatile u32*>(write_addr) = insn;
    __asm__ __volatile__("dcbst 0, %0; sync; icbi 0, %1; sync; isync" ::"r"(write_addr),
                         "r"(exec_addr)
                         : "memory");
    return 0;
}

int insn_patch_direct(u32* addr, u32 insn)
{
    return insn_patch_store(addr, insn, addr);
}

int insn_patch(u32* addr, u32 insn)
{
    auto a = reinterpret_cast<unsigned long>(addr);
    if (init_sections_freed && a >= reinterpret_cast<unsigned long>(__init_begin) &&
        a + 4 <= reinterpret_cast<unsigned long>(__init_end))
        return 0;
    vm_range* area = text_poke_alias[smp_processor_id()];
    if (!area)
        return insn_patch_direct(addr, insn);

    // An interrupt handler must never find the poke page mapped (nor reuse it half-way).
    irq_save_guard irq;
    unsigned long poke = reinterpret_cast<unsigned long>(area->addr);
    unsigned long pfn = a >= VMALLOC_WINDOW_START && a < ioremap_bot ? vmalloc_to_pfn(addr)
                                                                     : (a - LINEAR_MAP_BASE) >> PAGE_SHIFT;
    if (kernel_map_page(poke, pfn << PAGE_SHIFT, KPROT_RW))
        return -1;
    int ret = 0;
    (void)insn_patch_store(addr, insn, reinterpret_cast<u32*>(poke + (a & 0xffc)));

    kpgd_t* pgd = kernel_pgd_entry(poke);
    if (!pgd || kpgd_none(*pgd) || kpgd_bad(*pgd)) {
        pr_warn("failed to unmap %lx\n", poke);
        ret = -EINVAL;
    } else {
        kernel_pte_set(poke, kpte_offset(*pgd, poke), 0);
        flush_tlb_kernel_range(poke, poke + PAGE_SIZE);
    }
    return ret;
}

namespace {

int text_poke_cpu_online(unsigned cpu)
{
    vm_range* area = vm_area_get(PAGE_SIZE, VMAREA_ALLOC);
    // The page table behind the area is made now: insn_patch maps into it with interrupts
    // off, where no table can be allocated.
    kpgd_t* pgd = area ? kernel_pgd_entry(reinterpret_cast<unsigned long>(area->addr)) : nullptr;
    if (area && kpgd_none(*pgd) && __pte_alloc_kernel(pgd)) {
        free_vm_area(area);
        area = nullptr;
    }
    if (!area) {
        WARN_ONCE(1, "Failed to create text area for cpu %d\n", int(cpu));
        return -1;
    }
    irq_save_guard irq;
    text_poke_alias[cpu] = area;
    return 0;
}

int text_poke_cpu_offline(unsigned cpu)
{
    vm_range* area;
    {
        irq_save_guard irq;
        area = text_poke_alias[cpu];
        text_poke_alias[cpu] = nullptr;
    }
    if (area)
        free_vm_area(area);
    return 0;
}

__init_text int text_poke_setup()
{
    BUG_ON(!cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "powerpc/text_poke:online", text_poke_cpu_online,
                              text_poke_cpu_offline));
    return 0;
}
late_initcall(text_poke_setup);

// The patched code fits the feature words it was patched for only while they stay the same.
__init_text int feature_words_check()
{
    WARN(cur_cpu_spec->cpu_features != cpu_features_at_fixup, "CPU features changed after feature patching!\n");
    WARN(cur_cpu_spec->mmu_features != mmu_features_at_fixup, "MMU features changed after feature patching!\n");
    return 0;
}
late_initcall(feature_words_check);

}  // namespace

// ---- branches ------------------------------------------------------------------------------

int branch_offset_in_range(long offset)
{
    return offset >= -0x2000000 && offset <= 0x1fffffc && !(offset & 3);
}

int cond_branch_offset_in_range(long offset)
{
    return offset >= -0x8000 && offset <= 0x7fff && !(offset & 3);
}

u32 encode_cond_branch(unsigned long addr, unsigned long target, u32 flags)
{
    long offset = long(target);
    if (!(flags & 2))
        offset = long(target - addr);
    if (!cond_branch_offset_in_range(offset))
        return 0;
    return 0x40000000 | (flags & 0x03ff0003) | (u32(offset) & 0xfffc);
}

int is_relative_branch(u32 insn)
{
    u32 op = insn >> 26;
    return (op == 18 || op == 16) && !(insn & 2);
}

unsigned long branch_dest(const u32* insn)
{
    u32 w = *insn;
    long offset;
    switch (w >> 26) {
    case 18:
        offset = sign_extend(w & 0x03fffffc, 0x02000000);
        break;
    case 16:
        offset = sign_extend(w & 0xfffc, 0x8000);
        break;
    default:
        return 0;
    }
    if (w & 2)
        return static_cast<unsigned long>(offset);
    return reinterpret_cast<unsigned long>(insn) + static_cast<unsigned long>(offset);
}

u32 branch_relocate(unsigned long new_addr, const u32* src)
{
    u32 w = *src;
    unsigned long target = branch_dest(src);
    switch (w >> 26) {
    case 18: {
        long offset = long(target - new_addr);
        if (!branch_offset_in_range(offset))
            return 0;
        return 0x48000000 | (u32(offset) & 0x03fffffc) | (w & 3);
    }
    case 16:
        return encode_cond_branch(new_addr, target, w & 0x03ff0003);
    default:
        return 0;
    }
}

}  // namespace varnu
