// The vDSO's kernel side: preparing the embedded image at boot (its data-page offset word,
// the signal trampolines' offsets), mapping it with the data page into each new program, and
// keeping the data page's time fields current for the readers in user space.
//
// The data page has one writer, timekeeping with interrupts disabled on the only processor,
// and readers that retry while the update count is odd or has changed; both run on the same
// core, so the count needs no barriers.
#include <asm/cacheflush.h>
#include <asm/switch_to.h>
#include <asm/syscall.h>
#include <asm/time.h>
#include <asm/vdso.h>
#include <varnu/clocksource.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/init.h>
#include <varnu/math64.h>
#include <varnu/mm.h>
#include <varnu/mm_region.h>
#include <varnu/mm_unmap.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>


namespace varnu {

static_assert((VDSO_SYSCALL_COUNT + 31) / 32 == 14);

namespace {

vdso_data_page& data_page()
{
    return vdso32_data_page;
}

constexpr unsigned long VDSO_VM_FLAGS = VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
static_assert(VDSO_VM_FLAGS == 0x75);

u8* vdso_image_base;
page** vdso_page_list;

// The image's ELF records, read with explicit byte order (the image is big-endian).
struct image_view {
    const u8* base;
    unsigned long size;
};

u32 rd32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u16 rd16(const u8* p) { return u16(p[0] << 8 | p[1]); }

// The section named `name`: its address in the image and size, or none.
const u8* find_section(const image_view& im, const char* name, unsigned long* size)
{
    if (size)
        *size = 0;
    if (im.size < 52)
        return nullptr;
    u32 shoff = rd32(im.base + 32);
    u16 shentsize = rd16(im.base + 46);
    u16 shnum = rd16(im.base + 48);
    u16 shstrndx = rd16(im.base + 50);
    if (shentsize < 40 || shstrndx >= shnum || shoff > im.size || u64(shnum) * shentsize > im.size - shoff)
        return nullptr;
    const u8* strtab_hdr = im.base + shoff + unsigned(shstrndx) * shentsize;
    u32 stroff = rd32(strtab_hdr + 16);
    u32 strsize = rd32(strtab_hdr + 20);
    if (stroff > im.size || strsize > im.size - stroff)
        return nullptr;
    for (unsigned i = 1; i < shnum; i++) {
        const u8* sh = im.base + shoff + i * shentsize;
        u32 nameoff = rd32(sh);
        if (nameoff >= strsize)
            continue;
        const char* n = reinterpret_cast<const char*>(im.base + stroff + nameoff);
        if (strncmp(n, name, strsize - nameoff) != 0)
            continue;
        u32 off = rd32(sh + 16);
        u32 sz = rd32(sh + 20);
        if (off > im.size || sz > im.size - off)
            return nullptr;
        if (size)
            *size = sz;
        return im.base + off;
    }
    return nullptr;
}

// The value of the dynamic symbol `name` (without its version), or -1.
long find_symbol(const u8* dynsym, unsigned long dynsym_size, const u8* dynstr, unsigned long dynstr_size,
                 const char* name)
{
    for (unsigned long i = 0; i < dynsym_size / 16; i++) {
        const u8* sym = dynsym + 16 * i;
        u32 nameoff = rd32(sym);
        if (!nameoff || nameoff >= dynstr_size)
            continue;
        char buf[64];
        unsigned long n = 0;
        while (n < 63 && nameoff + n < dynstr_size && dynstr[nameoff + n]) {
            buf[n] = char(dynstr[nameoff + n]);
            n++;
        }
        buf[n] = 0;
        if (char* at = strchr(buf, '@'))
            *at = 0;
        if (!strcmp(buf, name))
            return long(rd32(sym + 4));
    }
    return -1;
}

// The lowest free range of len bytes at or above hint that ends at or below the user top.
unsigned long vdso_free_range(mm_struct* mm, unsigned long hint, unsigned long len)
{
    constexpr unsigned long top = USER_ADDR_LIMIT + 1;
    unsigned long addr = hint;
    while (addr <= top - len) {
        vm_area_struct* vma = find_vma(mm, addr);
        if (!vma || vma->vm_start >= addr + len)
            return addr;
        addr = vma->vm_end;
    }
    return static_cast<unsigned long>(-ENOMEM);
}

}  // namespace

long vdso_find_symbol(const char* name)
{
    image_view im{vdso_image_base, vdso_text_pages * 4096ul};
    unsigned long dynsym_size, dynstr_size;
    const u8* dynsym = find_section(im, ".dynsym", &dynsym_size);
    const u8* dynstr = find_section(im, ".dynstr", &dynstr_size);
    if (!vdso_image_base || !dynsym || !dynstr)
        return -1;
    return find_symbol(dynsym, dynsym_size, dynstr, dynstr_size, name);
}

bool vdso_enabled_flag;
unsigned vdso_text_pages;
unsigned long vdso_sigreturn_offset;
unsigned long vdso_rt_sigreturn_offset;

int vdso_image_init()
{
    vdso_data_page& d = data_page();
    vdso_image_base = reinterpret_cast<u8*>(vdso32_image_start);
    unsigned long len = static_cast<unsigned long>(vdso32_image_end - vdso32_image_start);
    vdso_text_pages = unsigned(len / 4096);

    d.dcache_block_size = 32;
    d.icache_block_size = 32;
    d.dcache_log_block_size = 5;
    d.icache_log_block_size = 5;
    d.tb_ticks_per_sec = tb_ticks_per_sec;
    for (unsigned n = 0; n < NR_syscalls; n++)
        if (syscall_table.entry[n] != &syscall_ni)
            d.syscall_map[n / 32] |= 0x80000000u >> (n % 32);

    image_view im{vdso_image_base, len};
    unsigned long dynsym_size, dynstr_size;
    const u8* dynsym = find_section(im, ".dynsym", &dynsym_size);
    const u8* dynstr = find_section(im, ".dynstr", &dynstr_size);
    long off;
    if (!dynsym || !dynstr) {
        printk(KERN_ERR "vDSO32: required symbol section not found\n");
        goto fail;
    }
    if (!find_section(im, ".text", nullptr)) {
        printk(KERN_ERR "vDSO32: the .text section was not found\n");
        goto fail;
    }
    off = find_symbol(dynsym, dynsym_size, dynstr, dynstr_size, "__kernel_datapage_offset");
    if (off < 0 || static_cast<unsigned long>(off) + 4 > len) {
        printk(KERN_ERR "vDSO32: Can't find symbol __kernel_datapage_offset !\n");
        goto fail;
    }
    {
        // The data page follows the image pages.
        u32 v = u32(vdso_text_pages * 4096 - static_cast<unsigned long>(off));
        u8* w = vdso_image_base + off;
        w[0] = u8(v >> 24);
        w[1] = u8(v >> 16);
        w[2] = u8(v >> 8);
        w[3] = u8(v);
        flush_icache_range(reinterpret_cast<unsigned long>(w), reinterpret_cast<unsigned long>(w) + 4);
    }
    // The built image has no feature-fixup sections: nothing to patch.

    {
        static const struct {
            const char* name;
            unsigned long* slot;
        } tramps[] = {
            {"__kernel_sigtramp32", &vdso_sigreturn_offset},
            {"__kernel_sigtramp_rt32", &vdso_rt_sigreturn_offset},
        };
        for (const auto& t : tramps) {
            long v = find_symbol(dynsym, dynsym_size, dynstr, dynstr_size, t.name);
            if (v < 0) {
                printk(KERN_WARNING "vDSO32: function %s not found !\n", t.name);
                v = 0;
            }
            *t.slot = static_cast<unsigned long>(v);
        }
    }

    vdso_page_list = static_cast<page**>(kcalloc(vdso_text_pages + 2, sizeof(page*), GFP_KERNEL));
    if (!vdso_page_list)
        panic("vDSO: no memory for the page list");
    for (unsigned i = 0; i < vdso_text_pages; i++) {
        page* p = virt_to_page(vdso_image_base + i * 4096);
        get_page(p);
        vdso_page_list[i] = p;
    }
    vdso_page_list[vdso_text_pages] = virt_to_page(&vdso32_data_page);
    get_page(vdso_page_list[vdso_text_pages]);
    vdso_page_list[vdso_text_pages + 1] = nullptr;
    vdso_enabled_flag = true;
    return 0;

fail:
    printk(KERN_ERR "vDSO setup failure, not enabled !\n");
    vdso_text_pages = 0;
    return 0;
}
arch_initcall(vdso_image_init);

int vdso_map_into_process(binprm* bprm, int uses_interp)
{
    mm_struct* mm = current->mm;
    if (!vdso_enabled_flag)
        return 0;
    mm->vdso_base_addr = 0;
    if (!vdso_text_pages)
        return 0;
    unsigned long pages = vdso_text_pages + 1;
    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;
    // Room for a 64 KB-aligned start.
    unsigned long addr = vdso_free_range(mm, VDSO_MAP_HINT, pages * 4096 + VDSO_ALIGN - 4096);
    int ret = 0;
    if (IS_ERR_VALUE(addr)) {
        ret = int(long(addr));
    } else {
        addr = (addr + VDSO_ALIGN - 1) & ~(VDSO_ALIGN - 1);
        mm->vdso_base_addr = addr;
        ret = install_special_mapping(mm, addr, pages * 4096, VDSO_VM_FLAGS, vdso_page_list);
        if (ret)
            mm->vdso_base_addr = 0;
    }
    up_write(&mm->mmap_sem);
    return ret;
}

const char* vdso_vma_name(const vm_area_struct* vma)
{
    if (vma->vm_mm && vma->vm_start == vma->vm_mm->vdso_base_addr)
        return "[vdso]";
    return nullptr;
}

void vdso_update_time_data(const timekeeper_state* tk)
{
    if (tk->mono.clock != &timebase_clocksource)
        return;
    vdso_data_page& d = data_page();
    d.update_count++;
    __asm__ __volatile__("" ::: "memory");

    u64 mult = tk->mono.mult;
    u32 shift = tk->mono.clock->shift;
    u64 factor;
    if (mult <= 62500000 && shift >= 16)
        factor = (mult * 295147905179ull) >> (shift - 16);
    else
        factor = mult * (19342813113834067ull >> shift);
    u64 frac = div_u64(tk->mono.nsec_shifted << (32 - tk->mono.shift), 1000000000u);

    d.tb_stamp = tk->mono.last_cycles;
    d.stamp_xsec = (frac >> 12) + (u64(tk->wall_sec) << 20);
    d.tb_to_xs = factor;
    d.wtom_sec = s32(tk->wall_to_mono.tv_sec);
    d.wtom_nsec = s32(tk->wall_to_mono.tv_nsec);
    d.stamp_sec = u32(tk->wall_sec);
    d.stamp_nsec = u32(tk->mono.nsec_shifted >> tk->mono.shift);
    d.stamp_sec_fraction = u32(frac);
    d.hrtimer_res = hrtimer_resolution;

    __asm__ __volatile__("" ::: "memory");
    d.update_count++;
}

void vdso_update_timezone()
{
    data_page().tz_minuteswest = u32(sys_tz.tz_minuteswest);
    data_page().tz_dsttime = u32(sys_tz.tz_dsttime);
}

}  // namespace varnu
