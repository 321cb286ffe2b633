// The architecture's first C++ steps: identify the processor, then read the boot loader's
// flattened device tree for memory, the command line, the initial RAM disk, reserved ranges
// and the boot CPU, before the MMU set-up and the start routine run.
#include <libfdt.h>

#include <asm/cputable.h>
#include <asm/feature-fixups.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/reg.h>
#include <varnu/bug.h>
#include <varnu/cmdline.h>
#include <varnu/kernel.h>
#include <varnu/memblock.h>
#include <varnu/of_fdt.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
// The start routine owns the command line and the early option parse.
#include <varnu/string.h>

extern "C" char __bss_start[], __bss_stop[], _end[];

namespace varnu {

extern char boot_command_line[];
void early_options_parse();

u64 memory_limit_bytes;
u32 first_block_size;
unsigned long memstart_addr = ~0ul;
int boot_cpuid = -1;
int boot_cpuid_phys;

namespace {

constexpr u32 FOUR_K = 4096;
// Room the boot needs above the image: boot stacks, a moved tree and the early allocations.
constexpr u32 MIN_MEMORY_ABOVE_KERNEL = 4u << 20;
constexpr unsigned long STACK_BLOCK = 8192;
// BO = 4 (branch if false), BI = 2 (CR0[EQ]): "bne".
constexpr u32 BRANCH_IF_CR0_NE = 0x00820000;

// One rule of the "ibm,pa-features" translation: a bit of the firmware's descriptor turns
// feature bits on (or, inverted, off).
struct pa_feature_rule {
    u32 cpu_features;
    u32 mmu_features;
    u32 cpu_user_ftrs;
    u32 cpu_user_ftrs2;
    u8 pabyte;
    u8 pabit;
    u8 invert;
};

const pa_feature_rule pa_feature_rules[] = {
    {0, 0, 0x04000000, 0, 0, 0, 0},
    {0, 0, 0x08000000, 0, 0, 1, 0},
    {0, 0, 0, 0, 0, 3, 0},
    {0x00000100, 0, 0, 0, 0, 6, 0},
    {0, 0x20000000, 0, 0, 1, 2, 0},
    {0x00000020, 0, 0, 0, 1, 1, 1},
    {0, 0, 0x00000002, 0, 5, 0, 0},
    {0, 0, 0, 0, 22, 0, 0},
};

void apply_pa_features(const u8* ftrs, int tablelen)
{
    // Descriptors: byte 0 the length L, byte 1 the type, then L bytes.
    while (tablelen >= 3) {
        int len = ftrs[0];
        if (len + 2 > tablelen)
            return;
        if (ftrs[1] == 0) {
            for (const pa_feature_rule& r : pa_feature_rules) {
                if (r.pabyte >= len)
                    continue;
                int bit = (ftrs[2 + r.pabyte] >> (7 - r.pabit)) & 1;
                if (bit != r.invert) {
                    cur_cpu_spec->cpu_features |= r.cpu_features;
                    cur_cpu_spec->mmu_features |= r.mmu_features;
                    cur_cpu_spec->cpu_user_features |= r.cpu_user_ftrs;
                    cur_cpu_spec->cpu_user_features2 |= r.cpu_user_ftrs2;
                } else {
                    cur_cpu_spec->cpu_features &= ~r.cpu_features;
                    cur_cpu_spec->mmu_features &= ~r.mmu_features;
                    cur_cpu_spec->cpu_user_features &= ~r.cpu_user_ftrs;
                    cur_cpu_spec->cpu_user_features2 &= ~r.cpu_user_ftrs2;
                }
            }
            return;
        }
        tablelen -= len + 2;
        ftrs += len + 2;
    }
}

int dt_scan_boot_cpu(int node, const char* uname, int depth, void* data)
{
    int tlen;
    const char* type = static_cast<const char*>(flat_dt_get_property(node, "device_type", &tlen));
    if (!type || tlen <= 0 || strnlen(type, size_t(tlen)) == size_t(tlen) || strcmp(type, "cpu") != 0)
        return 0;

    int len;
    const u32* intserv = static_cast<const u32*>(flat_dt_get_property(node, "ibm,ppc-interrupt-server#s", &len));
    if (!intserv)
        intserv = static_cast<const u32*>(flat_dt_get_property(node, "reg", &len));
    if (!intserv || len < 4)
        return 0;
    int nthreads = len / 4;

    u32 boot_hw = fdt_boot_cpuid_phys(initial_boot_params);
    int found = -1;
    for (int i = 0; i < nthreads; i++) {
        if (of_read_cell(intserv, size_t(i)) == boot_hw)
            found = i;
    }
    if (found < 0)
        return 0;

    boot_cpuid = 0;

    const void* ver = flat_dt_get_property(node, "cpu-version", &len);
    if (ver && len >= 4) {
        u32 pvr = of_read_cell(ver, 0);
        if ((pvr >> 24) == 0x0f)
            cpu_table_identify(0, pvr);
    }

    const u8* pa = static_cast<const u8*>(flat_dt_get_property(node, "ibm,pa-features", &len));
    if (pa && len > 0)
        apply_pa_features(pa, len);

    boot_cpuid_phys = int(of_read_cell(intserv, size_t(found)));
    return 0;
}

int dt_scan_chosen_limit(int node, const char* uname, int depth, void* data)
{
    if (!flat_dt_scan_chosen(node, uname, depth, data))
        return 0;
    int len;
    const void* lim = flat_dt_get_property(node, "varnu,memory-limit", &len);
    if (lim && len >= 4)
        memory_limit_bytes = of_read_cell(lim, 0);
    return 1;
}

int dt_scan_memory(int node, const char* uname, int depth, void* data)
{
    return flat_dt_scan_memory(node, uname, depth, data);
}

phys_addr_t kernel_pa(const void* v) { return phys_addr_t(uintptr_t(v) - KERNELBASE); }

void reserve_early_ranges()
{
    flat_dt_reserve_own_blob();

    const void* blob = initial_boot_params;
    int len;
    const u8* rr = static_cast<const u8*>(fdt_getprop(blob, 0, "reserved-ranges", &len));
    if (rr && len > 0) {
        // 16-byte entries: 64-bit address, 64-bit size; this machine has 32-bit physical
        // addresses, so the low words are what count.
        for (int off = 0; off + 16 <= len; off += 16) {
            u32 base = of_read_cell(rr + off, 1);
            u32 size = of_read_cell(rr + off, 3);
            if (size && memblock_reserve(base, size))
                printk(KERN_ERR "failed to reserve range 0x%08x + 0x%08x\n", base, size);
        }
    }

    if (initrd_start && initrd_end > initrd_start) {
        phys_addr_t s = kernel_pa(reinterpret_cast<void*>(round_down<unsigned long>(initrd_start, FOUR_K)));
        phys_addr_t e = kernel_pa(reinterpret_cast<void*>(round_up<unsigned long>(initrd_end, FOUR_K)));
        if (memblock_reserve(s, e - s))
            printk(KERN_ERR "failed to reserve the initial RAM disk\n");
    }

    // Old boot loaders wrote the reservation map as 32-bit pairs; a nonzero high word in the
    // first 64-bit entry gives them away.
    const u8* map = static_cast<const u8*>(blob) + fdt_off_mem_rsvmap(blob);
    const u8* blob_end = static_cast<const u8*>(blob) + fdt_totalsize(blob);
    if (fdt_off_mem_rsvmap(blob) + 8 <= fdt_totalsize(blob) &&
        of_read_cell(map, 0) != 0) {
        for (const u8* p = map; p + 8 <= blob_end; p += 8) {
            u32 base = of_read_cell(p, 0);
            u32 size = of_read_cell(p, 1);
            if (!size)
                break;
            if (memblock_reserve(base, size))
                printk(KERN_ERR "failed to reserve range 0x%08x + 0x%08x\n", base, size);
        }
    }

    // Last: regions that give only a size are allocated here, clear of all the above.
    flat_dt_reserve_memory_regions();
}

// The tree must stay readable and untouched: move it when it lies beyond the memory limit,
// outside boot memory or over the initial RAM disk.
void move_device_tree()
{
    void* blob = initial_boot_params;
    u32 size = fdt_totalsize(blob);
    phys_addr_t start = kernel_pa(blob);
    u64 end = u64(start) + size;

    bool beyond_limit = memory_limit_bytes && memory_limit_bytes <= 0xffffffffu && end > memory_limit_bytes;
    bool outside = !memblock_is_memory(phys_addr_t(end - 1));
    bool over_initrd = false;
    if (initrd_start && initrd_end > initrd_start) {
        unsigned long vs = uintptr_t(blob), ve = vs + size;
        over_initrd = ve > round_down<unsigned long>(initrd_start, FOUR_K) &&
                      vs <= round_up<unsigned long>(initrd_end, FOUR_K);
    }
    if (!beyond_limit && !outside && !over_initrd)
        return;

    void* copy = memblock_alloc_try_nid(size, FOUR_K, 0, MEMBLOCK_ALLOC_ANYWHERE, NUMA_NO_NODE);
    if (!copy)
        panic("Failed to allocate %lu bytes to move device tree\n", static_cast<unsigned long>(size));
    memcpy(copy, blob, size);
    initial_boot_params = copy;
}

}  // namespace

__init_text extern "C" unsigned long early_boot_init()
{
    unsigned long offset = runtime_reloc_offset();

    // Clear the zero-initialised data. The first stack may itself lie there; its 8 KB block
    // is left alone, since this very function is running on it.
    char* start = reinterpret_cast<char*>(runtime_reloc_add(reinterpret_cast<unsigned long>(__bss_start)));
    char* stop = reinterpret_cast<char*>(runtime_reloc_add(reinterpret_cast<unsigned long>(__bss_stop)));
    char* sp = static_cast<char*>(__builtin_frame_address(0));
    char* stack_lo = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(sp) & ~(STACK_BLOCK - 1));
    char* stack_hi = stack_lo + STACK_BLOCK;
    if (sp >= start && sp < stop) {
        memset(start, 0, size_t(stack_lo - start));
        if (stack_hi < stop)
            memset(stack_hi, 0, size_t(stop - stack_hi));
    } else {
        memset(start, 0, size_t(stop - start));
    }

    cpu_table_identify(offset, u32(mfspr(SPRN_PVR)));
    boot_feature_fixups();
    return KERNELBASE + offset;
}

__init_text void early_devtree_init(void* tree)
{
    if (!flat_dt_verify_blob(tree))
        panic("BUG: Failed verifying flat device tree, bad version?");

    memblock_boot_state_restore();
    flat_dt_scan_nodes(dt_scan_chosen_limit, boot_command_line);
    flat_dt_scan_nodes(flat_dt_scan_root, nullptr);
    flat_dt_scan_nodes(dt_scan_memory, nullptr);

    early_options_parse();

    // A limit that cuts into the image (or leaves nothing above it for the boot stacks and
    // the tree) would unmap the running kernel when the linear map is rebuilt, with no console
    // to say why: refuse it.
    const u64 least_memory = u64(kernel_pa(_end)) + MIN_MEMORY_ABOVE_KERNEL;
    if (memory_limit_bytes && memory_limit_bytes < least_memory) {
        printk(KERN_WARNING "mem=%lluK leaves less than %luK above the kernel; ignored\n",
               (unsigned long long)(memory_limit_bytes >> 10), (unsigned long)(MIN_MEMORY_ABOVE_KERNEL >> 10));
        memory_limit_bytes = 0;
    }

    if (memory_limit_bytes && memory_limit_bytes <= 0xffffffffu)
        first_block_size = min<u32>(first_block_size, u32(memory_limit_bytes));
    set_initial_memory_limit(memstart_addr, first_block_size);

    if (memblock_reserve(0, kernel_pa(_end)))
        printk(KERN_ERR "failed to reserve the kernel image\n");

    reserve_early_ranges();

    u64 limit = memory_limit_bytes ? memory_limit_bytes : memblock_phys_mem_size();
    limit = round_up<u64>(limit, FOUR_K);
    if (limit <= 0xffffffffu)
        memblock_enforce_memory_limit(phys_addr_t(limit));
    memblock_resize_enable();
    if (memblock_debug_on)
        memblock_dump_lists();

    move_device_tree();

    flat_dt_scan_nodes(dt_scan_boot_cpu, nullptr);
    if (boot_cpuid < 0) {
        printk("Failed to identify boot CPU !\n");
        BUG();
    }
}

void dt_add_memory_range(u64 base, u64 size)
{
    if (base >= (u64(1) << 32))
        return;
    // This machine has 32-bit physical addresses: what lies above 4 GB is not reachable.
    u64 end = min<u64>(base + size, u64(1) << 32);
    size = end - base;
    if (base < memstart_addr) {
        memstart_addr = static_cast<unsigned long>(base);
        first_block_size = u32(min<u64>(size, 0xffffffffu));
    }
    if (memblock_add(phys_addr_t(base), phys_addr_t(min<u64>(size, 0xffffffffu))))
        printk(KERN_ERR "failed to add memory 0x%08llx\n", static_cast<unsigned long long>(base));
}

__init_text extern "C" void early_machine_init(u64 dt_phys)
{
    feature_keys_ready();
    early_debug_init();

    // The caches are on from here: the copy routine's cache-line site is no longer needed,
    // other fills may store eight registers at once, and zero fills may take the cache-block
    // zeroing path (taken when CR0 says not-equal).
    if (insn_patch(memcpy_cacheline_site, PPC_INST_NOP))
        printk(KERN_ERR "cannot patch the memory copy routine\n");
    if (insn_patch(memset_fill_site, PPC_INST_NOP))
        printk(KERN_ERR "cannot patch the memory fill routine\n");
    unsigned long fill_target = branch_dest(memset_zero_site);
    u32 bne = fill_target ? encode_cond_branch(reinterpret_cast<unsigned long>(memset_zero_site), fill_target,
                                               BRANCH_IF_CR0_NE)
                          : 0;
    if (!bne || insn_patch(memset_zero_site, bne))
        printk(KERN_ERR "cannot patch the memory fill routine\n");

    // The boot entry passes the tree's physical address; the low word is what counts on a
    // 32-bit physical machine.
    u32 dt = u32(dt_phys);
    of_match_tables_build();
    early_devtree_init(reinterpret_cast<void*>(uintptr_t(dt) + KERNELBASE));
    // The early MMU hook has nothing to do on this core.
}


}  // namespace varnu
