// The writer of the tiny module objects and the loads through the system calls.
#include "tiny_object.h"
#include "../user_space.h"

#include <varnu/errno.h>
#include <varnu/mutex.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu::ktest::tiny {

namespace {

class writer {
public:
    explicit writer(image& img) : img_(img) { memset(&img_, 0, sizeof img_); }

    u32 put(const void* data, u32 size, u32 align)
    {
        img_.size = (img_.size + align - 1) & ~(align - 1);
        u32 off = img_.size;
        BUG_ON(off + size > IMAGE_MAX);
        if (data)
            memcpy(img_.bytes + off, data, size);
        img_.size += size;
        return off;
    }

    // A section (index returned) over the bytes at `off`.
    unsigned section(const char* name, u32 type, u32 flags, u32 off, u32 size, u32 align)
    {
        Elf32_Shdr& s = sh_[nsh_];
        s.sh_name = shname(name);
        s.sh_type = type;
        s.sh_flags = flags;
        s.sh_offset = off;
        s.sh_size = size;
        s.sh_addralign = align;
        return nsh_++;
    }

    Elf32_Shdr& sh(unsigned i) { return sh_[i]; }

    // The section headers and their name table last.
    void finish()
    {
        unsigned shstr = nsh_;
        u32 name = shname(".shstrtab");
        u32 off = put(shstr_, shstr_len_, 1);
        sh_[shstr] = {name, SHT_STRTAB, 0, 0, off, shstr_len_, 0, 0, 1, 0};
        nsh_++;
        u32 shoff = put(sh_, nsh_ * sizeof(Elf32_Shdr), 4);
        Elf32_Ehdr eh = {};
        memcpy(eh.e_ident, ELFMAG, SELFMAG);
        eh.e_ident[EI_CLASS] = ELFCLASS32;
        eh.e_ident[EI_DATA] = ELFDATA2MSB;
        eh.e_ident[EI_VERSION] = EV_CURRENT;
        eh.e_type = ET_REL;
        eh.e_machine = EM_PPC;
        eh.e_version = EV_CURRENT;
        eh.e_shoff = shoff;
        eh.e_ehsize = sizeof(Elf32_Ehdr);
        eh.e_shentsize = sizeof(Elf32_Shdr);
        eh.e_shnum = u16(nsh_);
        eh.e_shstrndx = u16(shstr);
        memcpy(img_.bytes, &eh, sizeof eh);
    }

private:
    u32 shname(const char* name)
    {
        u32 off = shstr_len_;
        u32 len = u32(strlen(name)) + 1;
        BUG_ON(off + len > sizeof shstr_);
        memcpy(shstr_ + off, name, len);
        shstr_len_ += len;
        return off;
    }

    image& img_;
    Elf32_Shdr sh_[20] = {};
    unsigned nsh_ = 1;
    char shstr_[320] = "";
    u32 shstr_len_ = 1;
};

// A string table grown one name at a time.
struct strings {
    char text[160] = "";
    u32 len = 1;
    u32 add(const char* s)
    {
        u32 off = len;
        u32 n = u32(strlen(s)) + 1;
        BUG_ON(off + n > sizeof text);
        memcpy(text + off, s, n);
        len += n;
        return off;
    }
};

}  // namespace

void build(const object_desc& sp, image& img)
{
    writer w(img);
    w.put(nullptr, sizeof(Elf32_Ehdr), 4);

    // The record: zero but for the name (the relocations below fill in init and exit).
    u32 record = w.put(nullptr, sizeof(module), 4);
    (void)strscpy(reinterpret_cast<char*>(img.bytes + record + offsetof(module, name)), sp.name, MODULE_NAME_LEN);
    unsigned s_record =
        w.section(".gnu.linkonce.this_module", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, record, sizeof(module), 4);
    char modinfo[MODULE_NAME_LEN + 8];
    u32 modinfo_len = u32(snprintf(modinfo, sizeof modinfo, "name=%s", sp.name)) + 1;
    w.section(".modinfo", SHT_PROGBITS, SHF_ALLOC, w.put(modinfo, modinfo_len, 1), modinfo_len, 1);
    u32 text_bytes = sp.words * 4;
    unsigned s_text = w.section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, w.put(sp.text, text_bytes, 4),
                                text_bytes, 4);
    w.section(".plt", SHT_NOBITS, SHF_ALLOC | SHF_EXECINSTR, 0, 0, 16);
    w.section(".init.plt", SHT_NOBITS, SHF_ALLOC | SHF_EXECINSTR, 0, 0, 16);

    unsigned s_ksymtab = 0, s_kstr = 0;
    if (sp.export_name) {
        kernel_symbol rec = {};
        s_ksymtab = w.section("__ksymtab", SHT_PROGBITS, SHF_ALLOC, w.put(&rec, sizeof rec, 4), sizeof rec, 4);
        u32 n = u32(strlen(sp.export_name)) + 1;
        s_kstr = w.section("__ksymtab_strings", SHT_PROGBITS, SHF_ALLOC, w.put(sp.export_name, n, 1), n, 1);
    }

    // Locals first: init, exit, the export's name string; then the export and the undefined.
    strings str;
    Elf32_Sym syms[8] = {};
    unsigned nsym = 1;
    unsigned sym_init = nsym++, sym_exit = nsym++, sym_kstr = 0, sym_export = 0;
    syms[sym_init] = {str.add("tiny_init"), 0, sp.exit_at, (STB_LOCAL << 4) | SYM_FUNC, 0, u16(s_text)};
    syms[sym_exit] = {str.add("tiny_exit"), sp.exit_at, 4, (STB_LOCAL << 4) | SYM_FUNC, 0, u16(s_text)};
    if (sp.export_name) {
        sym_kstr = nsym++;
        syms[sym_kstr] = {str.add("tiny_kstr"), 0, 0, (STB_LOCAL << 4) | SYM_OBJECT, 0, u16(s_kstr)};
    }
    unsigned first_global = nsym;
    if (sp.export_name) {
        sym_export = nsym++;
        syms[sym_export] = {str.add(sp.export_name), sp.export_at, 4, (STB_GLOBAL << 4) | SYM_FUNC, 0, u16(s_text)};
    }
    Elf32_Rela rela_text[2] = {};
    for (unsigned i = 0; i < sp.ncalls; i++) {
        unsigned s = nsym++;
        syms[s] = {str.add(sp.calls[i].target), 0, 0, (STB_GLOBAL << 4) | SYM_NOTYPE, 0, SHN_UNDEF};
        rela_text[i] = {sp.calls[i].at, (s << 8) | R_PPC_REL24, 0};
    }
    unsigned s_symtab =
        w.section(".symtab", SHT_SYMTAB, 0, w.put(syms, nsym * sizeof(Elf32_Sym), 4), nsym * sizeof(Elf32_Sym), 4);
    unsigned s_strtab = w.section(".strtab", SHT_STRTAB, 0, w.put(str.text, str.len, 1), str.len, 1);
    w.sh(s_symtab).sh_link = s_strtab;
    w.sh(s_symtab).sh_info = first_global;
    w.sh(s_symtab).sh_entsize = sizeof(Elf32_Sym);

    auto rela = [&](const char* name, unsigned target, const Elf32_Rela* r, unsigned n) {
        u32 bytes = n * sizeof(Elf32_Rela);
        unsigned s = w.section(name, SHT_RELA, SHF_INFO_LINK, w.put(r, bytes, 4), bytes, 4);
        w.sh(s).sh_link = s_symtab;
        w.sh(s).sh_info = target;
        w.sh(s).sh_entsize = sizeof(Elf32_Rela);
    };
    if (sp.ncalls)
        rela(".rela.text", s_text, rela_text, sp.ncalls);
    const Elf32_Rela rela_record[2] = {
        {u32(offsetof(module, init_fn)), (sym_init << 8) | R_PPC_ADDR32, 0},
        {u32(offsetof(module, exit_fn)), (sym_exit << 8) | R_PPC_ADDR32, 0},
    };
    rela(".rela.gnu.linkonce.this_module", s_record, rela_record, 2);
    if (sp.export_name) {
        const Elf32_Rela rela_ksymtab[2] = {
            {u32(offsetof(kernel_symbol, value)), (sym_export << 8) | R_PPC_ADDR32, 0},
            {u32(offsetof(kernel_symbol, name)), (sym_kstr << 8) | R_PPC_ADDR32, 0},
        };
        rela(".rela__ksymtab", s_ksymtab, rela_ksymtab, 2);
    }
    w.finish();
}

u8* section_bytes(image& img, const char* name)
{
    Elf32_Ehdr eh;
    memcpy(&eh, img.bytes, sizeof eh);
    auto* sh = reinterpret_cast<Elf32_Shdr*>(img.bytes + eh.e_shoff);
    const char* names = reinterpret_cast<const char*>(img.bytes + sh[eh.e_shstrndx].sh_offset);
    for (unsigned i = 1; i < eh.e_shnum; i++)
        if (strcmp(names + sh[i].sh_name, name) == 0)
            return img.bytes + sh[i].sh_offset;
    return nullptr;
}

module* listed(const char* name)
{
    mutex_guard g(&module_mutex);
    for (module* m : list_entries(&module_list, &module::list_link))
        if (strcmp(m->name, name) == 0)
            return m;
    return nullptr;
}

long load(const image& img)
{
    user_space us;
    if (!us.enter(USER, USER_BYTES) || img.size + 1 > USER_BYTES)
        return -ENOMEM;
    auto uimg = reinterpret_cast<void __user*>(USER);
    auto uargs = reinterpret_cast<char __user*>(USER + img.size);
    if (user_copy_out(uimg, img.bytes, img.size) != 0 || user_copy_out(uargs, "", 1) != 0)
        return -EFAULT;
    return module_syscall_load(uimg, img.size, uargs);
}

long unload(const char* name)
{
    user_space us;
    if (!us.enter(USER, USER_BYTES))
        return -ENOMEM;
    auto uname = reinterpret_cast<char __user*>(USER);
    if (user_copy_out(uname, name, strlen(name) + 1) != 0)
        return -EFAULT;
    return module_syscall_delete(uname, 0);
}

}  // namespace varnu::ktest::tiny
