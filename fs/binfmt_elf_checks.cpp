// The ELF loader's rules that stand on the file's bytes alone: decoding the big-endian
// headers, the header and program-header table checks, the span of the loadable segments,
// the bounds of one segment and the stack mode. The loader (binfmt_elf.cpp), its fuzz
// harness and the host tests share them.
#include <varnu/elf.h>
#include <varnu/errno.h>
#include <varnu/string.h>

namespace varnu {

namespace {

u16 be16_at(const u8* p) { return u16((p[0] << 8) | p[1]); }
u32 be32_at(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }

constexpr unsigned long page_down(unsigned long v) { return v & ~(ELF_MIN_ALIGN - 1); }

}  // namespace

void elf_hdr_from_bytes(elf_hdr* h, const u8* b)
{
    memcpy(h->e_ident, b, EI_NIDENT);
    h->e_type = be16_at(b + 16);
    h->e_machine = be16_at(b + 18);
    h->e_version = be32_at(b + 20);
    h->e_entry = be32_at(b + 24);
    h->e_phoff = be32_at(b + 28);
    h->e_shoff = be32_at(b + 32);
    h->e_flags = be32_at(b + 36);
    h->e_ehsize = be16_at(b + 40);
    h->e_phentsize = be16_at(b + 42);
    h->e_phnum = be16_at(b + 44);
    h->e_shentsize = be16_at(b + 46);
    h->e_shnum = be16_at(b + 48);
    h->e_shstrndx = be16_at(b + 50);
}

void elf_phdr_from_bytes(elf_phdr* ph, const u8* b)
{
    ph->p_type = be32_at(b);
    ph->p_offset = be32_at(b + 4);
    ph->p_vaddr = be32_at(b + 8);
    ph->p_paddr = be32_at(b + 12);
    ph->p_filesz = be32_at(b + 16);
    ph->p_memsz = be32_at(b + 20);
    ph->p_flags = be32_at(b + 24);
    ph->p_align = be32_at(b + 28);
}

int elf_check_program_header(const elf_hdr* hdr)
{
    // Class and data encoding are not looked at: the machine number decides.
    if (memcmp(hdr->e_ident, ELFMAG, SELFMAG) != 0)
        return -ENOEXEC;
    if (hdr->e_type != ET_EXEC && hdr->e_type != ET_DYN)
        return -ENOEXEC;
    if (hdr->e_machine != EM_PPC)
        return -ENOEXEC;
    return 0;
}

bool elf_phdr_table_ok(const elf_hdr* hdr)
{
    if (hdr->e_phentsize != sizeof(elf_phdr))
        return false;
    unsigned long size = static_cast<unsigned long>(hdr->e_phnum) * sizeof(elf_phdr);
    return size >= 1 && size <= ELF_MAX_PHDR_BYTES;
}

unsigned long elf_total_size(const elf_phdr* phdrs, unsigned count)
{
    int first = -1, last = -1;
    for (unsigned i = 0; i < count; i++) {
        if (phdrs[i].p_type != PT_LOAD)
            continue;
        if (first < 0)
            first = int(i);
        last = int(i);
    }
    if (first < 0)
        return 0;
    // Computed in 64 bits: a hostile table can make the span wrap.
    u64 end = u64(phdrs[last].p_vaddr) + phdrs[last].p_memsz;
    u64 start = page_down(phdrs[first].p_vaddr);
    if (end <= start)
        return 0;
    u64 span = end - start;
    return span > 0xffffffffull ? 0 : static_cast<unsigned long>(span);
}

int elf_check_segment(const elf_phdr* ph, unsigned long bias)
{
    u64 vaddr = u64(bias) + ph->p_vaddr;
    if (vaddr >= ELF_TASK_SIZE || ph->p_filesz > ph->p_memsz || ph->p_memsz > ELF_TASK_SIZE ||
        ELF_TASK_SIZE - ph->p_memsz < vaddr)
        return -EINVAL;
    return 0;
}

int elf_stack_mode(const elf_phdr* phdrs, unsigned count)
{
    int mode = EXSTACK_DEFAULT;
    for (unsigned i = 0; i < count; i++)
        if (phdrs[i].p_type == PT_GNU_STACK)
            mode = (phdrs[i].p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
    return mode;
}

}  // namespace varnu
