// The ELF format: 32-bit PowerPC executables (ET_EXEC) and position-independent programs
// and loaders (ET_DYN), with an optional program interpreter. Maps the segments into the
// address space exec built, sets up the break, builds the initial stack with the argument,
// environment and auxiliary vectors, and starts the program.
//
// Every check that can decline the file (-ENOEXEC, -ELIBBAD, read errors) runs before
// flush_old_exec; what fails after it kills the process (the search loop's SIGSEGV).
#include <asm/cputable.h>
#include <asm/switch_to.h>
#include <asm/syscall.h>
#include <asm/vdso.h>
#include <uapi/varnu/mman.h>
#include <varnu/binfmts.h>
#include <varnu/coredump.h>
#include <varnu/cred.h>
#include <varnu/elf.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/mm.h>
#include <varnu/mm_unmap.h>
#include <varnu/mmap_create.h>
#include <varnu/random.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

#include "exec_internal.h"

namespace varnu {

namespace {

constexpr unsigned long PAGE = ELF_MIN_ALIGN;
constexpr unsigned long page_down(unsigned long v) { return v & ~(PAGE - 1); }
constexpr unsigned long page_off(unsigned long v) { return v & (PAGE - 1); }
constexpr unsigned long page_up(unsigned long v) { return (v + PAGE - 1) & ~(PAGE - 1); }
inline bool bad_addr(unsigned long v) { return v >= ELF_TASK_SIZE; }

unsigned long randomize_stack_top(unsigned long top)
{
    unsigned long r = 0;
    if (current->flags & PF_RANDOMIZE)
        r = (static_cast<unsigned long>(get_random_u32()) & 0x7ff) << 12;
    return page_up(top) - r;
}

struct elf_headers {
    elf_hdr prog;
    elf_hdr interp;
};

// The program-header table of a file, decoded; none when the table is out of rule or short.
elf_phdr* elf_read_phdrs(const elf_hdr* hdr, filp* file)
{
    if (!elf_phdr_table_ok(hdr))
        return nullptr;
    unsigned size = unsigned(hdr->e_phnum) * sizeof(elf_phdr);
    auto* raw = static_cast<u8*>(kmalloc(size, GFP_KERNEL));
    if (!raw)
        return nullptr;
    auto* phdrs = static_cast<elf_phdr*>(kmalloc(size, GFP_KERNEL));
    s64 pos = hdr->e_phoff;
    ssize_t n = phdrs ? kernel_read(file, raw, size, &pos) : -ENOMEM;
    if (n != ssize_t(size)) {
        kfree(raw);
        kfree(phdrs);
        return nullptr;
    }
    for (unsigned i = 0; i < hdr->e_phnum; i++)
        elf_phdr_from_bytes(&phdrs[i], raw + i * sizeof(elf_phdr));
    kfree(raw);
    return phdrs;
}

unsigned long prot_of(u32 p_flags)
{
    unsigned long prot = 0;
    if (p_flags & PF_R)
        prot |= PROT_READ;
    if (p_flags & PF_W)
        prot |= PROT_WRITE;
    if (p_flags & PF_X)
        prot |= PROT_EXEC;
    return prot;
}

unsigned long elf_map_segment(filp* file, unsigned long addr, const elf_phdr* ph, unsigned long prot,
                              unsigned long flags, unsigned long total_size)
{
    unsigned long size = ph->p_filesz + page_off(ph->p_vaddr);
    unsigned long off = ph->p_offset - page_off(ph->p_vaddr);
    addr = page_down(addr);
    size = page_up(size);
    if (!size)
        return addr;
    if (page_off(ph->p_offset) != page_off(ph->p_vaddr))
        return static_cast<unsigned long>(long(-EINVAL));  // a misaligned segment cannot be mapped
    unsigned long map_addr;
    if (total_size) {
        total_size = page_up(total_size);
        map_addr = vm_mmap(file, addr, total_size, prot, flags, off);
        if (!IS_ERR_VALUE(map_addr) && total_size > size)
            (void)vm_munmap(map_addr + size, total_size - size);
    } else {
        map_addr = vm_mmap(file, addr, size, prot, flags, off);
    }
    return map_addr;
}

int elf_set_brk(unsigned long start, unsigned long end, unsigned long prot)
{
    start = page_up(start);
    end = page_up(end);
    if (end > start) {
        int err = vm_brk_flags(start, end - start, (prot & PROT_EXEC) ? VM_EXEC : 0);
        if (err)
            return err;
    }
    current->mm->start_brk = current->mm->brk = end;
    return 0;
}

int elf_pad_zero(unsigned long addr)
{
    unsigned long n = page_off(addr);
    if (n) {
        n = PAGE - n;
        if (clear_user(reinterpret_cast<void __user*>(addr), n))
            return -EFAULT;
    }
    return 0;
}

// Loads the interpreter; its load address, or an error value.
unsigned long elf_load_interp(const elf_hdr* ih, filp* file, unsigned long no_base, const elf_phdr* phdrs)
{
    unsigned long load_addr = 0;
    bool base_known = false;
    unsigned long mem_end = 0, file_end = 0;
    unsigned long tail_prot = 0;
    unsigned long error = ~0ul;

    if (ih->e_type != ET_EXEC && ih->e_type != ET_DYN)
        return error;
    if (ih->e_machine != EM_PPC || !file->f_op || !file->f_op->mmap)
        return error;

    unsigned long total_size = elf_total_size(phdrs, ih->e_phnum);
    if (!total_size)
        return static_cast<unsigned long>(long(-EINVAL));

    for (unsigned i = 0; i < ih->e_phnum; i++) {
        const elf_phdr* ph = &phdrs[i];
        if (ph->p_type != PT_LOAD)
            continue;
        unsigned long prot = prot_of(ph->p_flags);
        unsigned long flags = MAP_PRIVATE | MAP_DENYWRITE;
        unsigned long vaddr = ph->p_vaddr;
        if (ih->e_type == ET_EXEC || base_known)
            flags |= MAP_FIXED;
        else if (no_base && ih->e_type == ET_DYN)
            load_addr = -vaddr;

        unsigned long map_addr = elf_map_segment(file, load_addr + vaddr, ph, prot, flags, total_size);
        total_size = 0;
        error = map_addr;
        if (bad_addr(map_addr))
            return error;

        if (!base_known && ih->e_type == ET_DYN) {
            load_addr = map_addr - page_down(vaddr);
            base_known = true;
        }
        if (elf_check_segment(ph, load_addr))
            return static_cast<unsigned long>(long(-ENOMEM));

        unsigned long k = load_addr + ph->p_vaddr + ph->p_filesz;
        if (k > file_end)
            file_end = k;
        k = load_addr + ph->p_memsz + ph->p_vaddr;
        if (k > mem_end) {
            mem_end = k;
            tail_prot = prot;
        }
    }

    if (elf_pad_zero(file_end))
        return static_cast<unsigned long>(long(-EFAULT));
    file_end = page_up(file_end);
    mem_end = page_up(mem_end);
    if (mem_end > file_end) {
        int err = vm_brk_flags(file_end, mem_end - file_end, (tail_prot & PROT_EXEC) ? VM_EXEC : 0);
        if (err)
            return static_cast<unsigned long>(long(err));
    }
    return load_addr;
}

// Copies a kernel string onto the stack below p; its user address.
unsigned long stack_put_string(unsigned long* p, const char* s)
{
    size_t len = strlen(s) + 1;
    *p -= len;
    if (user_copy_out(reinterpret_cast<void __user*>(*p), s, len))
        return 0;
    return *p;
}

int elf_create_tables(binprm* bprm, const elf_hdr* exec, unsigned long image_base, unsigned long interp_load_addr,
                      unsigned long e_entry)
{
    mm_struct* mm = current->mm;
    unsigned long p = arch_randomize_stack_top(bprm->arg_top);

    unsigned long u_platform = 0, u_base_platform = 0;
    const char* platform = cur_cpu_spec ? cur_cpu_spec->platform : nullptr;
    if (platform) {
        u_platform = stack_put_string(&p, platform);
        if (!u_platform)
            return -EFAULT;
    }
    if (base_platform_name) {
        u_base_platform = stack_put_string(&p, base_platform_name);
        if (!u_base_platform)
            return -EFAULT;
    }
    // Two values of the 64-bit batch: one generator block serves four programs' bytes, where
    // get_random_bytes would run a block (and the key's renewal) for every exec.
    u64 random[2] = {get_random_u64(), get_random_u64()};
    p -= sizeof(random);
    unsigned long u_rand = p;
    if (user_copy_out(reinterpret_cast<void __user*>(p), random, sizeof(random)))
        return -EFAULT;

    unsigned long* aux = mm->auxv_copy;
    unsigned n = 0;
    auto put = [&](unsigned long type, unsigned long val) {
        aux[n++] = type;
        aux[n++] = val;
    };
    const struct cred* c = current_cred();
    user_namespace* ns = c->user_ns;
    put(AT_IGNOREPPC, AT_IGNOREPPC);
    put(AT_IGNOREPPC, AT_IGNOREPPC);
    put(AT_DCACHEBSIZE, cur_cpu_spec ? cur_cpu_spec->dcache_bsize : 32);
    put(AT_ICACHEBSIZE, cur_cpu_spec ? cur_cpu_spec->icache_bsize : 32);
    put(AT_UCACHEBSIZE, 0);
    put(AT_SYSINFO_EHDR, mm->vdso_base_addr);
    put(AT_HWCAP, cur_cpu_spec ? cur_cpu_spec->cpu_user_features : 0);
    put(AT_PAGESZ, PAGE);
    put(AT_CLKTCK, 100);
    put(AT_PHDR, image_base + exec->e_phoff);
    put(AT_PHENT, sizeof(elf_phdr));
    put(AT_PHNUM, exec->e_phnum);
    put(AT_BASE, interp_load_addr);
    put(AT_FLAGS, 0);
    put(AT_ENTRY, e_entry);
    put(AT_UID, from_kuid_munged(ns, c->uid));
    put(AT_EUID, from_kuid_munged(ns, c->euid));
    put(AT_GID, from_kgid_munged(ns, c->gid));
    put(AT_EGID, from_kgid_munged(ns, c->egid));
    put(AT_SECURE, bprm->secure_exec);
    put(AT_RANDOM, u_rand);
    put(AT_HWCAP2, cur_cpu_spec ? cur_cpu_spec->cpu_user_features2 : 0);
    put(AT_EXECFN, bprm->exec_addr);
    if (u_platform)
        put(AT_PLATFORM, u_platform);
    if (u_base_platform)
        put(AT_BASE_PLATFORM, u_base_platform);
    if (bprm->interp_flags & BINPRM_FLAGS_EXECFD)
        put(AT_EXECFD, bprm->interp_data);
    put(AT_NULL, 0);
    for (unsigned i = n; i < AT_VECTOR_WORDS; i++)
        aux[i] = 0;

    unsigned items = unsigned(bprm->argc + bprm->envc + 3);
    unsigned long sp = (p - n * sizeof(u32) - items * sizeof(u32)) & ~0xful;
    bprm->arg_top = sp;
    vm_area_struct* vma = find_extend_vma(mm, sp);
    if (!vma)
        return -EFAULT;

    auto put_word = [](unsigned long addr, unsigned long v) {
        return put_user(static_cast<u32>(v), reinterpret_cast<u32 __user*>(addr));
    };
    unsigned long w = sp;
    if (put_word(w, unsigned(bprm->argc)))
        return -EFAULT;
    w += 4;
    // The argument pointers and then the environment's, each list ended by a zero word.
    unsigned long str = mm->arg_start;
    for (int list = 0; list < 2; list++) {
        for (int i = 0, count = list ? bprm->envc : bprm->argc; i < count; i++) {
            if (put_word(w, str))
                return -EFAULT;
            w += 4;
            long len = strnlen_user(reinterpret_cast<const char __user*>(str), long(MAX_ARG_STRLEN));
            if (!len || len > long(MAX_ARG_STRLEN))
                return -EINVAL;
            str += len;
        }
        if (put_word(w, 0))
            return -EFAULT;
        w += 4;
        if (!list)
            mm->arg_end = mm->env_start = str;
    }
    mm->env_end = str;
    // The vector in one copy where its words are the stack's words (this machine's); a wider
    // host's words go one at a time.
    if constexpr (sizeof(*aux) == sizeof(u32)) {
        if (user_copy_out(reinterpret_cast<void __user*>(w), aux, n * sizeof(u32)))
            return -EFAULT;
    } else {
        for (unsigned i = 0; i < n; i++, w += 4)
            if (put_word(w, aux[i]))
                return -EFAULT;
    }
    return 0;
}

// The program's interpreter, when it names one (PT_INTERP): its name read and checked, the
// file opened and its ELF header read into h->interp. 0 or the error; what was taken is left
// in *name and *file for the caller to release.
int elf_open_interpreter(binprm* bprm, const elf_phdr* phdrs, elf_headers* h, char** name, filp** file)
{
    for (unsigned i = 0; i < h->prog.e_phnum; i++) {
        const elf_phdr* ph = &phdrs[i];
        if (ph->p_type != PT_INTERP)
            continue;
        if (ph->p_filesz > ELF_INTERP_MAX || ph->p_filesz < ELF_INTERP_MIN)
            return -ENOEXEC;
        char* interp_name = static_cast<char*>(kmalloc(ph->p_filesz, GFP_KERNEL));
        if (!interp_name)
            return -ENOMEM;
        *name = interp_name;
        s64 pos = ph->p_offset;
        ssize_t n = kernel_read(bprm->file, interp_name, ph->p_filesz, &pos);
        if (n != ssize_t(ph->p_filesz))
            return n < 0 ? int(n) : -EIO;
        if (interp_name[ph->p_filesz - 1] != '\0')
            return -ENOEXEC;
        filp* interpreter = open_exec(interp_name);
        if (IS_ERR(interpreter))
            return int(PTR_ERR(interpreter));
        *file = interpreter;
        would_dump(bprm, interpreter);
        u8 head[ELF_INTERP_HEAD] = {};
        pos = 0;
        n = kernel_read(interpreter, head, sizeof(head), &pos);
        if (n != ssize_t(sizeof(head)))
            return n < 0 ? int(n) : -EIO;
        elf_hdr_from_bytes(&h->interp, head);
        return 0;
    }
    return 0;
}

}  // namespace

int elf_load_program(binprm* bprm)
{
    auto* h = static_cast<elf_headers*>(kzalloc(sizeof(elf_headers), GFP_KERNEL));
    if (!h)
        return -ENOMEM;
    elf_hdr_from_bytes(&h->prog, reinterpret_cast<const u8*>(bprm->buf));
    const elf_hdr* eh = &h->prog;
    elf_phdr* phdrs = nullptr;
    elf_phdr* interp_phdrs = nullptr;
    filp* interpreter = nullptr;
    char* interp_name = nullptr;
    int retval = -ENOEXEC;

    if (elf_check_program_header(eh))
        goto out;
    if (!bprm->file->f_op || !bprm->file->f_op->mmap)
        goto out;
    phdrs = elf_read_phdrs(eh, bprm->file);
    if (!phdrs)
        goto out;

    retval = elf_open_interpreter(bprm, phdrs, h, &interp_name, &interpreter);
    if (retval)
        goto out;

    {
        int stack_mode = elf_stack_mode(phdrs, eh->e_phnum);

        if (interpreter) {
            retval = -ELIBBAD;
            if (memcmp(h->interp.e_ident, ELFMAG, SELFMAG) != 0 || h->interp.e_machine != EM_PPC)
                goto out;
            interp_phdrs = elf_read_phdrs(&h->interp, interpreter);
            if (!interp_phdrs)
                goto out;
        }

        retval = flush_old_exec(bprm);
        if (retval)
            goto out;

        // Past the point of no return: failures from here on kill the process.
        current->personality = (current->personality & ~PER_MASK) | PER_VARNU;
        if (stack_mode == EXSTACK_DEFAULT)
            current->personality |= READ_IMPLIES_EXEC;
        if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
            current->flags |= PF_RANDOMIZE;

        setup_new_exec(bprm);
        install_exec_creds(bprm);

        retval = setup_arg_pages(bprm, randomize_stack_top(STACK_TOP), stack_mode);
        if (retval)
            goto out;

        unsigned long file_end = 0, mem_end = 0;
        unsigned long code_start = ~0ul, code_end = 0, data_start = 0, data_end = 0;
        unsigned long image_base = 0, reloc_offset = 0;
        bool base_known = false;
        unsigned long tail_prot = 0;

        for (unsigned i = 0; i < eh->e_phnum; i++) {
            const elf_phdr* ph = &phdrs[i];
            if (ph->p_type != PT_LOAD)
                continue;

            if (mem_end > file_end) {
                // An earlier segment had memory past its file data: give it its bss now,
                // before this segment can map over it.
                retval = elf_set_brk(file_end + reloc_offset, mem_end + reloc_offset, tail_prot);
                if (retval)
                    goto out;
                unsigned long nbyte = page_off(file_end);
                if (nbyte) {
                    nbyte = PAGE - nbyte;
                    if (nbyte > mem_end - file_end)
                        nbyte = mem_end - file_end;
                    (void)clear_user(reinterpret_cast<void __user*>(file_end + reloc_offset), nbyte);
                }
            }

            unsigned long prot = prot_of(ph->p_flags);
            unsigned long flags = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
            unsigned long vaddr = ph->p_vaddr;
            unsigned long total_size = 0;
            if (eh->e_type == ET_EXEC || base_known) {
                flags |= MAP_FIXED;
            } else if (eh->e_type == ET_DYN) {
                if (interpreter) {
                    reloc_offset = ELF_ET_DYN_BASE;
                    if (current->flags & PF_RANDOMIZE)
                        reloc_offset += mmap_random_offset();
                    flags |= MAP_FIXED;
                } else {
                    reloc_offset = 0;
                }
                reloc_offset = page_down(reloc_offset - vaddr);
                total_size = elf_total_size(phdrs, eh->e_phnum);
                if (!total_size) {
                    retval = -EINVAL;
                    goto out;
                }
            }

            unsigned long error = elf_map_segment(bprm->file, reloc_offset + vaddr, ph, prot, flags, total_size);
            if (bad_addr(error)) {
                retval = IS_ERR_VALUE(error) ? int(long(error)) : -EINVAL;
                goto out;
            }

            if (!base_known) {
                base_known = true;
                image_base = ph->p_vaddr - ph->p_offset;
                if (eh->e_type == ET_DYN) {
                    reloc_offset += error - page_down(reloc_offset + vaddr);
                    image_base += reloc_offset;
                }
            }
            unsigned long k = ph->p_vaddr;
            if (k < code_start)
                code_start = k;
            if (data_start < k)
                data_start = k;
            if (elf_check_segment(ph, 0)) {
                retval = -EINVAL;
                goto out;
            }
            k = ph->p_vaddr + ph->p_filesz;
            if (k > file_end)
                file_end = k;
            if ((ph->p_flags & PF_X) && code_end < k)
                code_end = k;
            if (data_end < k)
                data_end = k;
            k = ph->p_vaddr + ph->p_memsz;
            if (k > mem_end) {
                tail_prot = prot;
                mem_end = k;
            }
        }

        unsigned long e_entry = eh->e_entry + reloc_offset;
        file_end += reloc_offset;
        mem_end += reloc_offset;
        code_start += reloc_offset;
        code_end += reloc_offset;
        data_start += reloc_offset;
        data_end += reloc_offset;

        retval = elf_set_brk(file_end, mem_end, tail_prot);
        if (retval)
            goto out;
        if (file_end != mem_end && elf_pad_zero(file_end)) {
            retval = -EFAULT;
            goto out;
        }

        unsigned long elf_entry;
        unsigned long interp_load_addr = 0;
        if (interpreter) {
            unsigned long r = elf_load_interp(&h->interp, interpreter, reloc_offset, interp_phdrs);
            if (IS_ERR_VALUE(r)) {
                retval = int(long(r));
                goto out;
            }
            interp_load_addr = r;
            elf_entry = r + h->interp.e_entry;
            if (bad_addr(elf_entry)) {
                retval = -EINVAL;
                goto out;
            }
            allow_write_access(interpreter);
            fput(interpreter);
            interpreter = nullptr;
        } else {
            elf_entry = e_entry;
            if (bad_addr(elf_entry)) {
                retval = -EINVAL;
                goto out;
            }
        }

        kfree(interp_phdrs);
        interp_phdrs = nullptr;
        set_binfmt(&elf_format);
        retval = vdso_map_into_process(bprm, interp_name != nullptr);
        if (retval < 0)
            goto out;

        retval = elf_create_tables(bprm, eh, image_base, interp_load_addr, e_entry);
        if (retval < 0)
            goto out;

        mm_struct* mm = current->mm;
        mm->end_code = code_end;
        mm->start_code = code_start;
        mm->start_data = data_start;
        mm->end_data = data_end;
        mm->start_stack = bprm->arg_top;

        if ((current->flags & PF_RANDOMIZE) && randomize_va_space > 1) {
            if (eh->e_type == ET_DYN && !interp_name)
                mm->brk = mm->start_brk = ELF_ET_DYN_BASE;
            mm->brk = mm->start_brk = arch_randomize_heap_start(mm);
        }
        if (current->personality & MMAP_PAGE_ZERO)
            (void)vm_mmap(nullptr, 0, PAGE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);

        finalize_exec(bprm);
        start_thread(task_user_regs(current), elf_entry, bprm->arg_top);
        retval = 0;
    }
out:
    kfree(interp_phdrs);
    if (interpreter) {
        allow_write_access(interpreter);
        fput(interpreter);
    }
    kfree(interp_name);
    kfree(phdrs);
    kfree(h);
    return retval;
}

binfmt elf_format = {
    .lh = {},
    .owner = nullptr,
    .load_program = elf_load_program,
    .load_library = nullptr,
    .write_core = elf_write_core,
    .core_min_size = ELF_EXEC_PAGESIZE,
};

namespace {

int __init_text init_elf_binfmt()
{
    register_binfmt(&elf_format);
    return 0;
}
core_initcall(init_elf_binfmt);

}  // namespace

}  // namespace varnu
