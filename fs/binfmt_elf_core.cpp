// The ELF core writer: the write_core operation of the ELF format. It writes the header, one
// PT_NOTE program header and one PT_LOAD header per region, the notes (each thread's status
// and register sets, the process's psinfo, siginfo, auxiliary vector and mapped files), then
// the contents of the regions the dump filter selects. Every multi-byte field is big-endian,
// whatever the byte order of the machine that writes it.
#include <asm/vdso.h>
#include <uapi/varnu/elf.h>
#include <varnu/byteorder.h>
#include <varnu/coredump.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/gup.h>
#include <varnu/mm_types.h>
#include <varnu/inode.h>
#include <varnu/kernel.h>
#include <varnu/mm.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/regset.h>
#include <varnu/sched.h>
#include <varnu/sched_clock.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/time.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

namespace varnu {

namespace {

constexpr unsigned EHDR_SIZE = 52;
constexpr unsigned PHDR_SIZE = 32;
constexpr unsigned SHDR_SIZE = 40;
constexpr unsigned long CORE_PAGE = 4096;
constexpr unsigned PRSTATUS_SIZE = 268;
constexpr unsigned PRSTATUS_REGS = 72;
constexpr unsigned PRSTATUS_REGS_SIZE = 192;
constexpr unsigned PRSTATUS_FPVALID = 264;
constexpr unsigned PRPSINFO_SIZE = 128;
constexpr unsigned PRPSINFO_ARGS = 80;
constexpr unsigned SIGINFO_SIZE = 128;
constexpr unsigned long FILES_NOTE_MAX = 4u << 20;
constexpr unsigned long MAX_FILE_NOTE_REGIONS = 0x3ffffff;
constexpr u32 ELF_MAGIC_WORD = 0x7f454c46;

inline unsigned round4(unsigned n) { return (n + 3) & ~3u; }

void put32(u8* buf, unsigned off, u32 v) { put_unaligned_be32(v, buf + off); }
void put16(u8* buf, unsigned off, u16 v) { put_unaligned_be16(v, buf + off); }

struct memelfnote {
    const char* name;
    unsigned type;
    unsigned datasz;
    void* data;
};

unsigned notesize(const memelfnote* en)
{
    return 12 + round4(unsigned(strlen(en->name)) + 1) + round4(en->datasz);
}

bool writenote(const memelfnote* men, dump_request* req)
{
    u8 hdr[12];
    unsigned namesz = unsigned(strlen(men->name)) + 1;
    put32(hdr, 0, namesz);
    put32(hdr, 4, men->datasz);
    put32(hdr, 8, men->type);
    return dump_emit(req, hdr, sizeof(hdr)) && dump_emit(req, men->name, namesz) && dump_align(req, 4) &&
           dump_emit(req, men->data, men->datasz) && dump_align(req, 4);
}

// One thread's notes: its status, then its other register sets.
struct thread_record {
    thread_record* next;
    task_struct* task;
    unsigned num_notes;
    memelfnote notes[];
};

struct note_info {
    thread_record* thread;  // the dumper first
    memelfnote psinfo, signote, auxv, files;
    bool have_files;
    u8 siginfo[SIGINFO_SIZE];
    u8 auxv_words[AT_VECTOR_WORDS * 4];
    unsigned thread_notes;
    unsigned size;
};

void timeval_put(u8* buf, unsigned off, u64 ns)
{
    kernel_old_timeval tv = ns_to_kernel_old_timeval(s64(ns));
    put32(buf, off, u32(tv.tv_sec));
    put32(buf, off + 4, u32(tv.tv_usec));
}

// The status descriptor without its registers.
void fill_prstatus(u8* st, task_struct* p, int signr)
{
    pid_namespace* ns = task_active_pid_ns(current);
    put32(st, 0, u32(signr));
    put16(st, 12, u16(signr));
    put32(st, 16, p->pending.signal.sig[0]);
    put32(st, 20, p->blocked.sig[0]);
    rcu_read_lock();
    put32(st, 28, u32(task_tgid_nr_ns(p->real_parent, ns)));
    rcu_read_unlock();
    put32(st, 24, u32(task_pid_nr_ns(p, ns)));
    put32(st, 32, u32(task_pgrp_nr_ns(p, ns)));
    put32(st, 36, u32(task_session_nr_ns(p, ns)));
    u64 ut, stime;
    if (thread_group_leader(p))
        group_cputime_adjusted(p, &ut, &stime);
    else
        task_cputime_adjusted(p, &ut, &stime);
    timeval_put(st, 40, ut);
    timeval_put(st, 48, stime);
    timeval_put(st, 56, p->signal->cutime);
    timeval_put(st, 64, p->signal->cstime);
}

// The psinfo descriptor of the group leader; all zero when the argument area is unreadable.
void fill_psinfo(u8* ps, task_struct* p, mm_struct* mm)
{
    memset(ps, 0, PRPSINFO_SIZE);
    char args[PRPSINFO_ARGS] = {};
    unsigned len = 0;
    if (mm->arg_end > mm->arg_start) {
        len = unsigned(mm->arg_end - mm->arg_start);
        if (len >= PRPSINFO_ARGS)
            len = PRPSINFO_ARGS - 1;
        if (user_copy_in(args, reinterpret_cast<const void __user*>(mm->arg_start), len))
            return;
        for (unsigned i = 0; i < len; i++)
            if (!args[i])
                args[i] = ' ';
        args[len] = '\0';
    }
    memcpy(ps + 48, args, PRPSINFO_ARGS);

    pid_namespace* ns = task_active_pid_ns(current);
    rcu_read_lock();
    put32(ps, 20, u32(task_tgid_nr_ns(p->real_parent, ns)));
    rcu_read_unlock();
    put32(ps, 16, u32(task_pid_nr_ns(p, ns)));
    put32(ps, 24, u32(task_pgrp_nr_ns(p, ns)));
    put32(ps, 28, u32(task_session_nr_ns(p, ns)));

    long state = READ_ONCE(p->state);
    unsigned i = state ? unsigned(__builtin_ctzl(static_cast<unsigned long>(state))) + 1 : 0;
    ps[0] = u8(i);
    ps[1] = i > 5 ? '.' : "RSDTZW"[i];
    ps[2] = ps[1] == 'Z';
    ps[3] = u8(s8(p->static_prio - 120));
    put32(ps, 4, p->flags);
    rcu_read_lock();
    const cred* c = __task_cred(p);
    put32(ps, 8, from_kuid_munged(c->user_ns, c->uid));
    put32(ps, 12, from_kgid_munged(c->user_ns, c->gid));
    rcu_read_unlock();
    memcpy(ps + 32, p->comm, 16);
}

// The files note: the regions that map a file, each with its path. False when there is none.
bool elf_files_note(memelfnote* note, mm_struct* mm)
{
    unsigned count = unsigned(mm->map_count);
    if (count > MAX_FILE_NOTE_REGIONS)
        return false;
    unsigned long size = count * 64ul;
    for (;;) {
        if (size >= FILES_NOTE_MAX)
            return false;
        size = (size + CORE_PAGE - 1) & ~(CORE_PAGE - 1);
        if (!size)
            return false;
        u8* data = static_cast<u8*>(kvmalloc(size, GFP_KERNEL));
        if (!data)
            return false;
        unsigned header = 2 * 4 + 3 * 4 * count;
        if (header > size) {
            kvfree(data);
            size = size * 5 / 4;
            continue;
        }
        // Names are produced at the end of the free space and moved down behind the last one.
        char* name_base = reinterpret_cast<char*>(data) + header;
        char* name_curpos = name_base;
        unsigned remaining = unsigned(size - header);
        unsigned n = 0;
        bool too_long = false;
        for (vm_area_struct* v = mm->mmap; v; v = v->vm_next) {
            if (!v->vm_file)
                continue;
            char* path = file_path(v->vm_file, name_curpos, int(remaining));
            if (IS_ERR(path)) {
                if (PTR_ERR(path) == -ENAMETOOLONG) {
                    too_long = true;
                    break;
                }
                continue;
            }
            unsigned len = unsigned(strlen(path)) + 1;
            memmove(name_curpos, path, len);
            name_curpos += len;
            remaining -= len;
            put32(data, 8 + n * 12, u32(v->vm_start));
            put32(data, 8 + n * 12 + 4, u32(v->vm_end));
            put32(data, 8 + n * 12 + 8, u32(v->vm_pgoff));
            n++;
        }
        if (too_long) {
            kvfree(data);
            size = size * 5 / 4;
            continue;
        }
        put32(data, 0, n);
        put32(data, 4, CORE_PAGE);
        // Fewer regions had files than were counted: the names follow the last triple.
        unsigned shift = (count - n) * 3 * 4;
        if (shift)
            memmove(name_base - shift, name_base, unsigned(name_curpos - name_base));
        note->name = "CORE";
        note->type = NT_FILE;
        note->datasz = unsigned(name_curpos - reinterpret_cast<char*>(data)) - shift;
        note->data = data;
        return true;
    }
}

// The status note and the other register notes of one thread.
bool fill_thread_core_info(thread_record* t, const user_regset_view* view, int signr, unsigned* total)
{
    u8* status = static_cast<u8*>(kzalloc(PRSTATUS_SIZE, GFP_KERNEL));
    if (!status)
        return false;
    fill_prstatus(status, t->task, signr);
    const user_regset* gen = &view->regsets[0];
    unsigned gen_size = gen->n * gen->size;
    if (gen_size > PRSTATUS_REGS_SIZE)
        gen_size = PRSTATUS_REGS_SIZE;
    // A task without saved user registers keeps zeros there.
    (void)gen->get(t->task, gen, 0, gen_size, status + PRSTATUS_REGS, nullptr);
    t->notes[0] = {"CORE", NT_PRSTATUS, PRSTATUS_SIZE, status};
    *total += notesize(&t->notes[0]);

    bool fpvalid = false;
    for (unsigned i = 1; i < view->n; i++) {
        const user_regset* set = &view->regsets[i];
        if (!set->core_note_type || !set->get)
            continue;
        if (set->active && set->active(t->task, set) <= 0)
            continue;
        unsigned size = set->n * set->size;
        void* data = kzalloc(size, GFP_KERNEL);
        if (!data)
            return false;
        if (set->get(t->task, set, 0, size, data, nullptr)) {
            kfree(data);
            continue;
        }
        memelfnote* note = &t->notes[t->num_notes++];
        *note = {set->core_note_type == NT_PRFPREG ? "CORE" : "VARNU", set->core_note_type, size, data};
        *total += notesize(note);
        if (set->core_note_type == NT_PRFPREG)
            fpvalid = true;
    }
    put32(status, PRSTATUS_FPVALID, fpvalid ? 1 : 0);
    return true;
}

void free_note_info(note_info* info)
{
    thread_record* t = info->thread;
    while (t) {
        thread_record* next = t->next;
        for (unsigned i = 0; i < t->num_notes; i++)
            kfree(t->notes[i].data);
        kfree(t);
        t = next;
    }
    kfree(info->psinfo.data);
    kvfree(info->files.data);
}

bool fill_note_info(u8* elf, unsigned segs, note_info* info, const dump_request* req)
{
    task_struct* dumper = current;
    mm_struct* mm = dumper->mm;
    const user_regset_view* view = task_user_regset_view(dumper);
    info->psinfo.data = kzalloc(PRPSINFO_SIZE, GFP_KERNEL);
    if (!info->psinfo.data)
        return false;

    info->thread_notes = 0;
    for (unsigned i = 0; i < view->n; i++)
        if (view->regsets[i].core_note_type)
            info->thread_notes++;
    if (!info->thread_notes || view->regsets[0].core_note_type != NT_PRSTATUS) {
        WARN_ON_ONCE(1);
        return false;
    }

    // The ELF header.
    memset(elf, 0, EHDR_SIZE);
    memcpy(elf, ELFMAG, SELFMAG);
    elf[EI_CLASS] = ELFCLASS32;
    elf[EI_DATA] = ELFDATA2MSB;
    elf[EI_VERSION] = EV_CURRENT;
    elf[7] = view->ei_osabi;
    put16(elf, 16, ET_CORE);
    put16(elf, 18, view->e_machine);
    put32(elf, 20, EV_CURRENT);
    put32(elf, 28, EHDR_SIZE);
    put16(elf, 40, EHDR_SIZE);
    put16(elf, 42, PHDR_SIZE);
    put16(elf, 44, u16(segs >= PN_XNUM ? PN_XNUM : segs));

    // The dumper first; every other stopped thread goes directly after it.
    int signr = req->siginfo ? req->siginfo->si_signo : 0;
    size_t rec_size = sizeof(thread_record) + info->thread_notes * sizeof(memelfnote);
    auto* first = static_cast<thread_record*>(kzalloc(rec_size, GFP_KERNEL));
    if (!first)
        return false;
    first->task = dumper;
    first->num_notes = 1;
    info->thread = first;
    core_state* cs = mm->core_state;
    for (core_thread* ct = cs ? cs->dumper.next : nullptr; ct; ct = ct->next) {
        auto* t = static_cast<thread_record*>(kzalloc(rec_size, GFP_KERNEL));
        if (!t)
            return false;
        t->task = ct->task;
        t->num_notes = 1;
        t->next = first->next;
        first->next = t;
    }
    for (thread_record* t = info->thread; t; t = t->next)
        if (!fill_thread_core_info(t, view, signr, &info->size))
            return false;

    fill_psinfo(static_cast<u8*>(info->psinfo.data), dumper->group_leader, mm);
    info->psinfo = {"CORE", NT_PRPSINFO, PRPSINFO_SIZE, info->psinfo.data};
    info->size += notesize(&info->psinfo);

    // The user layout is the kernel record padded with zeros.
    memset(info->siginfo, 0, sizeof(info->siginfo));
    if (req->siginfo)
        memcpy(info->siginfo, req->siginfo, sizeof(*req->siginfo));
    info->signote = {"CORE", NT_SIGINFO, SIGINFO_SIZE, info->siginfo};
    info->size += notesize(&info->signote);

    // Up to and including the AT_NULL pair, as 32-bit words.
    unsigned words = 0;
    while (words + 2 <= AT_VECTOR_WORDS) {
        put32(info->auxv_words, words * 4, u32(mm->auxv_copy[words]));
        put32(info->auxv_words, words * 4 + 4, u32(mm->auxv_copy[words + 1]));
        words += 2;
        if (mm->auxv_copy[words - 2] == AT_NULL)
            break;
    }
    info->auxv = {"CORE", NT_AUXV, words * 4, info->auxv_words};
    info->size += notesize(&info->auxv);

    info->have_files = elf_files_note(&info->files, mm);
    if (info->have_files)
        info->size += notesize(&info->files);
    return true;
}

bool write_note_info(note_info* info, dump_request* req)
{
    bool first = true;
    for (thread_record* t = info->thread; t; t = t->next, first = false) {
        if (!writenote(&t->notes[0], req))
            return false;
        if (first) {
            if (!writenote(&info->psinfo, req) || !writenote(&info->signote, req) ||
                !writenote(&info->auxv, req))
                return false;
            if (info->have_files && !writenote(&info->files, req))
                return false;
        }
        for (unsigned i = 1; i < t->num_notes; i++)
            if (!writenote(&t->notes[i], req))
                return false;
    }
    return true;
}

bool filter_bit(unsigned long mm_flags, unsigned bit) { return mm_flags & (1ul << (bit + MMF_DUMP_FILTER_SHIFT)); }

// How much of a region the filter dumps.
unsigned long vma_dump_size(vm_area_struct* vma, unsigned long mm_flags)
{
    unsigned long whole = vma->vm_end - vma->vm_start;
    bool named = (vma->vm_ops && vma->vm_ops->name && vma->vm_ops->name(vma)) || vdso_vma_name(vma);
    if (named)
        return whole;
    if (vma->vm_flags & VM_DONTDUMP)
        return 0;
    if (vma->vm_flags & VM_HUGETLB) {
        bool shared = vma->vm_flags & VM_SHARED;
        return filter_bit(mm_flags, shared ? MMF_DUMP_HUGETLB_SHARED : MMF_DUMP_HUGETLB_PRIVATE) ? whole : 0;
    }
    if (vma->vm_flags & VM_IO)
        return 0;
    if (vma->vm_flags & VM_SHARED) {
        bool anon_shared = vma->vm_file && vma->vm_file->f_inode->i_nlink == 0;
        return filter_bit(mm_flags, anon_shared ? MMF_DUMP_ANON_SHARED : MMF_DUMP_MAPPED_SHARED) ? whole : 0;
    }
    if (vma->anon_vma && filter_bit(mm_flags, MMF_DUMP_ANON_PRIVATE))
        return whole;
    if (!vma->vm_file)
        return 0;
    if (filter_bit(mm_flags, MMF_DUMP_MAPPED_PRIVATE))
        return whole;
    // Only the first page of a mapped ELF file: enough to identify the build.
    if (filter_bit(mm_flags, MMF_DUMP_ELF_HEADERS) && vma->vm_pgoff == 0 && (vma->vm_flags & VM_READ)) {
        u32 word = 0;
        if (user_copy_in(&word, reinterpret_cast<const void __user*>(vma->vm_start), sizeof(word)))
            word = 0;
        if (be32_to_cpu(word) == ELF_MAGIC_WORD)
            return CORE_PAGE;
    }
    return 0;
}

void fill_phdr(u8* ph, u32 type, u32 offset, u32 vaddr, u32 filesz, u32 memsz, u32 flags, u32 align)
{
    memset(ph, 0, PHDR_SIZE);
    put32(ph, 0, type);
    put32(ph, 4, offset);
    put32(ph, 8, vaddr);
    put32(ph, 16, filesz);
    put32(ph, 20, memsz);
    put32(ph, 24, flags);
    put32(ph, 28, align);
}

}  // namespace

int elf_write_core(void* cprm)
{
    auto* req = static_cast<dump_request*>(cprm);
    mm_struct* mm = current->mm;
    unsigned regions = unsigned(mm->map_count);
    unsigned segs = regions + 1;
    bool extended = segs >= PN_XNUM;

    u8* elf = static_cast<u8*>(kmalloc(EHDR_SIZE, GFP_KERNEL));
    if (!elf)
        return 0;
    note_info info = {};
    if (!fill_note_info(elf, segs, &info, req)) {
        free_note_info(&info);
        kfree(elf);
        return 0;
    }

    // From here the dump counts as done, whatever happens to the writes.
    unsigned long* sizes = nullptr;
    u8 shdr[SHDR_SIZE] = {};
    u8 phdr[PHDR_SIZE];
    unsigned long offset = EHDR_SIZE + static_cast<unsigned long>(segs) * PHDR_SIZE;
    unsigned long data_offset = (offset + info.size + CORE_PAGE - 1) & ~(CORE_PAGE - 1);
    unsigned long total = 0;
    unsigned i = 0;

    sizes = static_cast<unsigned long*>(kvmalloc((regions ? regions : 1) * sizeof(unsigned long), GFP_KERNEL));
    if (!sizes)
        goto end;
    for (vm_area_struct* v = mm->mmap; v && i < regions; v = v->vm_next, i++) {
        sizes[i] = vma_dump_size(v, req->mm_flags);
        total += sizes[i];
    }
    if (extended) {
        // The real count lives in the first section header.
        put32(elf, 32, u32(data_offset + total));
        put16(elf, 46, SHDR_SIZE);
        put16(elf, 48, 1);
        put32(shdr, 20, 1);
        put32(shdr, 28, segs);
    }

    if (!dump_emit(req, elf, EHDR_SIZE))
        goto end;
    fill_phdr(phdr, PT_NOTE, u32(offset), 0, info.size, 0, 0, 0);
    if (!dump_emit(req, phdr, PHDR_SIZE))
        goto end;
    {
        unsigned long file_off = data_offset;
        i = 0;
        for (vm_area_struct* v = mm->mmap; v && i < regions; v = v->vm_next, i++) {
            u32 flags = ((v->vm_flags & VM_READ) ? PF_R : 0) | ((v->vm_flags & VM_WRITE) ? PF_W : 0) |
                        ((v->vm_flags & VM_EXEC) ? PF_X : 0);
            fill_phdr(phdr, PT_LOAD, u32(file_off), u32(v->vm_start), u32(sizes[i]),
                      u32(v->vm_end - v->vm_start), flags, CORE_PAGE);
            file_off += sizes[i];
            if (!dump_emit(req, phdr, PHDR_SIZE))
                goto end;
        }
    }
    if (!write_note_info(&info, req))
        goto end;
    if (!dump_skip(req, data_offset - static_cast<unsigned long>(req->pos)))
        goto end;

    i = 0;
    for (vm_area_struct* v = mm->mmap; v && i < regions; v = v->vm_next, i++) {
        unsigned long end = v->vm_start + sizes[i];
        for (unsigned long addr = v->vm_start; addr < end; addr += CORE_PAGE) {
            page* p = get_dump_page(addr);
            bool ok;
            if (p) {
                ok = dump_emit(req, page_address(p), CORE_PAGE);
                put_page(p);
            } else {
                ok = dump_skip(req, CORE_PAGE);
            }
            if (!ok)
                goto end;
        }
    }
    dump_truncate(req);
    if (extended)
        (void)dump_emit(req, shdr, SHDR_SIZE);

end:
    free_note_info(&info);
    kvfree(sizes);
    kfree(elf);
    return 1;
}

}  // namespace varnu
