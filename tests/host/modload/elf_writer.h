// A small writer of ELF32 relocatable objects in host byte order, for the loader's tests:
// sections with their bytes, a symbol table with its strings, relocation sections with
// addends, and the module record and information section a module object carries.
#pragma once

#include <stddef.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <uapi/varnu/elf.h>
#include <varnu/module.h>

namespace modtest {

// What a test states about one section. These fields go unchanged into the section header, while
// build() works out the name offset, the file offset and, unless the type is SHT_NOBITS, the size
// from the bytes.
struct section {
    std::string name;
    Elf32_Word type = SHT_PROGBITS;
    Elf32_Word flags = 0;
    Elf32_Word align = 4;
    std::vector<unsigned char> bytes;
    Elf32_Word nobits_size = 0;  // size of a SHT_NOBITS section
    Elf32_Word link = 0, info = 0, entsize = 0;
};

// Tests fill this in and call build(), which works on copies, so an object can be changed and
// built again. The sections build() appends follow the added ones, so an index returned by add()
// holds in the image.
struct object {
    std::vector<section> sections;  // index 0 is the null section, added by the writer
    // Entry 0 is the null symbol, and the string table starts with a NUL, so name offset 0 is the
    // empty name.
    std::vector<Elf32_Sym> syms{Elf32_Sym{}};
    std::string strtab{std::string(1, '\0')};
    std::map<unsigned, std::vector<Elf32_Rela>> relas;  // by target section index
    bool rel_instead_of_rela = false;

    // Indices as they will be in the image (1-based; 0 is the null section).
    unsigned add(section s)
    {
        sections.push_back(std::move(s));
        return unsigned(sections.size());
    }
    unsigned add(const std::string& name, Elf32_Word flags, std::vector<unsigned char> bytes,
                 Elf32_Word align = 4, Elf32_Word type = SHT_PROGBITS)
    {
        section s;
        s.name = name;
        s.flags = flags;
        s.bytes = std::move(bytes);
        s.align = align;
        s.type = type;
        return add(std::move(s));
    }
    unsigned add_nobits(const std::string& name, Elf32_Word flags, Elf32_Word size, Elf32_Word align = 4)
    {
        section s;
        s.name = name;
        s.type = SHT_NOBITS;
        s.flags = flags;
        s.nobits_size = size;
        s.align = align;
        return add(std::move(s));
    }
    // The index is 1-based, so 0 has no section here. The reference holds until the next add(),
    // which may move the vector.
    section& at(unsigned index) { return sections[index - 1]; }
    unsigned find(const std::string& name) const
    {
        for (size_t i = 0; i < sections.size(); i++)
            if (sections[i].name == name)
                return unsigned(i + 1);
        return 0;
    }

    unsigned sym(const std::string& name, Elf32_Addr value, Elf32_Half shndx, unsigned char bind = STB_GLOBAL)
    {
        Elf32_Sym s{};
        // The offset is taken before the name is appended. An empty first name lands at 1, right
        // after the leading NUL, and the next name at 2.
        s.st_name = Elf32_Word(strtab.size());
        strtab += name;
        strtab += '\0';
        s.st_value = value;
        // The binding fills the high four bits and the type stays 0: STB_GLOBAL gives 0x10,
        // STB_LOCAL gives 0.
        s.st_info = (unsigned char)(bind << 4);
        s.st_shndx = shndx;
        syms.push_back(s);
        return unsigned(syms.size() - 1);
    }
    void rela(unsigned target, Elf32_Addr offset, unsigned symbol, unsigned type, Elf32_Sword addend = 0)
    {
        // The symbol index sits above the eight bits of the type: symbol 2 with type 1 gives
        // 0x201.
        relas[target].push_back(Elf32_Rela{offset, Elf32_Word(symbol << 8 | type), addend});
    }

    // The image: the ELF header, each section's bytes at its alignment, the section headers.
    std::vector<unsigned char> build() const
    {
        std::vector<section> all = sections;
        // The index .symtab gets once it is appended. With the six sections of a plain
        // module_object it is 7, .strtab is 8, and the relocation sections start at 9.
        unsigned symtab = unsigned(all.size() + 1);
        section st;
        st.name = ".symtab";
        st.type = SHT_SYMTAB;
        st.entsize = sizeof(Elf32_Sym);
        st.link = symtab + 1;
        st.info = 1;
        st.bytes.resize(syms.size() * sizeof(Elf32_Sym));
        memcpy(st.bytes.data(), syms.data(), st.bytes.size());
        all.push_back(st);
        section str;
        str.name = ".strtab";
        str.type = SHT_STRTAB;
        str.align = 1;
        str.bytes.assign(strtab.begin(), strtab.end());
        all.push_back(str);
        for (const auto& [target, list] : relas) {
            section r;
            // The name comes from the target, so the target must be an added section: relocations
            // for .data go into .rela.data.
            r.name = (rel_instead_of_rela ? ".rel" : ".rela") + sections[target - 1].name;
            r.type = rel_instead_of_rela ? SHT_REL : SHT_RELA;
            r.flags = SHF_INFO_LINK;
            r.link = symtab;
            r.info = target;
            r.entsize = sizeof(Elf32_Rela);
            r.bytes.resize(list.size() * sizeof(Elf32_Rela));
            memcpy(r.bytes.data(), list.data(), r.bytes.size());
            // Without addends the entries are packed again in the shorter form, replacing the
            // bytes and entry size set above; the addends given to rela() are dropped.
            if (rel_instead_of_rela) {
                r.entsize = sizeof(Elf32_Rel);
                r.bytes.resize(list.size() * sizeof(Elf32_Rel));
                for (size_t i = 0; i < list.size(); i++) {
                    Elf32_Rel e{list[i].r_offset, list[i].r_info};
                    memcpy(r.bytes.data() + i * sizeof e, &e, sizeof e);
                }
            }
            all.push_back(r);
        }
        // The name table goes in last and empty, because its contents must include its own name.
        // Its bytes are filled in after the loop, and the ELF header finds it as the last section.
        section sh;
        sh.name = ".shstrtab";
        sh.type = SHT_STRTAB;
        sh.align = 1;
        all.push_back(sh);
        std::string names(1, '\0');
        std::vector<Elf32_Word> name_off;
        for (const section& s : all) {
            name_off.push_back(Elf32_Word(names.size()));
            names += s.name;
            names += '\0';
        }
        all.back().bytes.assign(names.begin(), names.end());

        std::vector<unsigned char> img(sizeof(Elf32_Ehdr));
        std::vector<Elf32_Shdr> shdrs(all.size() + 1);
        for (size_t i = 0; i < all.size(); i++) {
            const section& s = all[i];
            size_t align = s.align > 1 ? s.align : 1;
            // Rounds the end of the image up to the alignment. After the 52-byte ELF header, a
            // section aligned to 8 starts at (52 + 7) / 8 * 8 = 56.
            img.resize((img.size() + align - 1) / align * align);
            Elf32_Shdr& h = shdrs[i + 1];
            h.sh_name = name_off[i];
            h.sh_type = s.type;
            h.sh_flags = s.flags;
            h.sh_offset = Elf32_Off(img.size());
            // A SHT_NOBITS section states a size that takes up no room in the file.
            h.sh_size = s.type == SHT_NOBITS ? s.nobits_size : Elf32_Word(s.bytes.size());
            h.sh_link = s.link;
            h.sh_info = s.info;
            h.sh_addralign = s.align;
            h.sh_entsize = s.entsize;
            img.insert(img.end(), s.bytes.begin(), s.bytes.end());
        }
        img.resize((img.size() + 7) / 8 * 8);
        Elf32_Ehdr eh{};
        memcpy(eh.e_ident, ELFMAG, SELFMAG);
        eh.e_ident[EI_CLASS] = ELFCLASS32;
        // The header says big-endian while the structures are copied in host order, so the two
        // agree on a big-endian host.
        eh.e_ident[EI_DATA] = ELFDATA2MSB;
        eh.e_ident[EI_VERSION] = EV_CURRENT;
        eh.e_type = ET_REL;
        eh.e_machine = EM_PPC;
        eh.e_version = EV_CURRENT;
        eh.e_shoff = Elf32_Off(img.size());
        eh.e_ehsize = sizeof(Elf32_Ehdr);
        eh.e_shentsize = sizeof(Elf32_Shdr);
        eh.e_shnum = Elf32_Half(shdrs.size());
        eh.e_shstrndx = Elf32_Half(shdrs.size() - 1);
        memcpy(img.data(), &eh, sizeof eh);
        size_t at = img.size();
        img.resize(at + shdrs.size() * sizeof(Elf32_Shdr));
        memcpy(img.data() + at, shdrs.data(), shdrs.size() * sizeof(Elf32_Shdr));
        return img;
    }
};

// Accessors of a built image, for cases that damage one field.
inline Elf32_Ehdr* ehdr(std::vector<unsigned char>& img) { return reinterpret_cast<Elf32_Ehdr*>(img.data()); }
inline Elf32_Shdr* shdr(std::vector<unsigned char>& img, unsigned i)
{
    return reinterpret_cast<Elf32_Shdr*>(img.data() + ehdr(img)->e_shoff) + i;
}
// Looks the name up in the built image, so it needs an intact header and name table: find an index
// before damaging those. 0 means not found.
inline unsigned shdr_index(std::vector<unsigned char>& img, const char* name)
{
    Elf32_Ehdr* h = ehdr(img);
    const char* names = reinterpret_cast<const char*>(img.data()) + shdr(img, h->e_shstrndx)->sh_offset;
    for (unsigned i = 1; i < h->e_shnum; i++)
        if (strcmp(names + shdr(img, i)->sh_name, name) == 0)
            return i;
    return 0;
}

inline std::vector<unsigned char> record_bytes(const char* name, int (*init_fn)() = nullptr,
                                               void (*exit_fn)() = nullptr)
{
    varnu::module rec;
    // Clears padding as well as fields, so the bytes are the same for the same arguments and the
    // name, cut one short of its array, stays terminated.
    memset(static_cast<void*>(&rec), 0, sizeof rec);
    strncpy(rec.name, name, sizeof rec.name - 1);
    rec.init_fn = init_fn;
    rec.exit_fn = exit_fn;
    std::vector<unsigned char> b(sizeof rec);
    memcpy(b.data(), &rec, sizeof rec);
    return b;
}

inline std::vector<unsigned char> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The smallest module object: its record, ".modinfo" (the given texts, each ended by NUL),
// ".text", ".data" and the two stub sections.
struct module_object : object {
    // The order of the add() calls fixes these at 1 to 4, with the stub sections at 5 and 6. Tests
    // that name sections by number rely on it.
    unsigned record, modinfo, text, data;
    explicit module_object(const char* name, std::string info_texts = "", int (*init_fn)() = nullptr,
                           void (*exit_fn)() = nullptr)
    {
        record = add(".gnu.linkonce.this_module", SHF_ALLOC | SHF_WRITE, record_bytes(name, init_fn, exit_fn), 8);
        if (info_texts.empty())
            info_texts = std::string("name=") + name + '\0';
        modinfo = add(".modinfo", SHF_ALLOC, text_bytes(info_texts), 1);
        text = add(".text", SHF_ALLOC | SHF_EXECINSTR, std::vector<unsigned char>(32, 0x60), 4);
        data = add(".data", SHF_ALLOC | SHF_WRITE, std::vector<unsigned char>(16, 0), 4);
        add_nobits(".plt", SHF_ALLOC | SHF_EXECINSTR, 0, 16);
        add_nobits(".init.plt", SHF_ALLOC | SHF_EXECINSTR, 0, 16);
        // This takes symbol index 1, so the first symbol a test adds is number 2.
        sym("", 0, Elf32_Half(text));  // a section symbol, as objects carry
    }
};

}  // namespace modtest
