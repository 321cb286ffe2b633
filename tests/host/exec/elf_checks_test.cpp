// The ELF loader's checks on the file's bytes: which headers are taken, which program-header
// tables may be read, the span of the loadable segments, the bounds of one segment against
// the user address limit (0xc0000000 out, everything below in) and the stack mode.
#include <gtest/gtest.h>

#include <cstring>

#include <varnu/elf.h>
#include <varnu/errno.h>

namespace varnu {
namespace {

// A big-endian header as it lies in a file.
struct raw_header {
    // Zero-filled, so header fields the constructor leaves alone, such as the entry point, decode
    // as 0.
    u8 b[52] = {};
    raw_header(u16 type, u16 machine, u16 phentsize, u16 phnum)
    {
        // The literal is split because a hex escape takes in following hex digits: unsplit, the E
        // of "ELF" would become part of the \x7f escape.
        memcpy(b, "\x7f" "ELF\x01\x02\x01", 7);
        put16(16, type);
        put16(18, machine);
        put16(42, phentsize);
        put16(44, phnum);
    }
    // Shifts store the high byte first whatever the host's byte order: put16(42, 32) writes 0x00
    // at 42 and 0x20 at 43.
    void put16(int at, u16 v)
    {
        b[at] = u8(v >> 8);
        b[at + 1] = u8(v);
    }
    elf_hdr decoded() const
    {
        elf_hdr h;
        elf_hdr_from_bytes(&h, b);
        return h;
    }
};

TEST(elf_header, big_endian_fields_decode_on_any_host)
{
    u8 b[52] = {};
    memcpy(b, "\x7f" "ELF", 4);
    // Laid from offset 16: type 0x0002, machine 0x0014, version 1, entry 0x10000100,
    // program-header offset 0x34. A plain copy on a little-endian host would read the type as
    // 0x0200, so the expectations below catch a missing byte swap.
    const u8 tail[] = {0x00, 0x02, 0x00, 0x14, 0x00, 0x00, 0x00, 0x01, 0x10, 0x00, 0x01, 0x00,
                       0x00, 0x00, 0x00, 0x34};
    memcpy(b + 16, tail, sizeof(tail));
    elf_hdr h;
    elf_hdr_from_bytes(&h, b);
    EXPECT_EQ(h.e_type, ET_EXEC);
    EXPECT_EQ(h.e_machine, EM_PPC);
    EXPECT_EQ(h.e_entry, 0x10000100u);
    EXPECT_EQ(h.e_phoff, 0x34u);
}

TEST(elf_header, only_powerpc_executables_and_shared_objects_are_taken)
{
    struct {
        const char* what;
        u16 type, machine;
        bool magic_ok;
        int want;
    } cases[] = {
        {"static executable", ET_EXEC, EM_PPC, true, 0},
        {"position-independent", ET_DYN, EM_PPC, true, 0},
        {"relocatable object", ET_REL, EM_PPC, true, -ENOEXEC},
        {"core file", ET_CORE, EM_PPC, true, -ENOEXEC},
        {"other machine", ET_EXEC, 62, true, -ENOEXEC},
        {"bad magic", ET_EXEC, EM_PPC, false, -ENOEXEC},
    };
    for (const auto& c : cases) {
        // The table shape stays at one 32-byte entry, so a refusal comes from the type, the
        // machine or the magic.
        raw_header r(c.type, c.machine, 32, 1);
        if (!c.magic_ok)
            r.b[1] = 'X';
        elf_hdr h = r.decoded();
        EXPECT_EQ(elf_check_program_header(&h), c.want) << c.what;
    }
}

TEST(elf_header, class_and_encoding_bytes_are_not_examined)
{
    raw_header r(ET_EXEC, EM_PPC, 32, 1);
    // Both bytes are the reverse of what the constructor wrote (1 and 2). The header still passes,
    // so the encoding byte does not switch the decoder away from big-endian.
    r.b[EI_CLASS] = 2;
    r.b[EI_DATA] = 1;
    elf_hdr h = r.decoded();
    EXPECT_EQ(elf_check_program_header(&h), 0);
}

TEST(elf_phdrs, table_rule_is_32_byte_entries_from_1_to_128)
{
    // The largest accepted table is 128 entries of 32 bytes, 4096 bytes in all; the neighbours 0,
    // 129 and 31 pin the edges.
    struct {
        u16 phentsize, phnum;
        bool ok;
    } cases[] = {
        {32, 1, true}, {32, 128, true}, {32, 0, false}, {32, 129, false}, {56, 4, false}, {31, 4, false},
        {32, 0xffff, false},
    };
    for (const auto& c : cases) {
        elf_hdr h = raw_header(ET_EXEC, EM_PPC, c.phentsize, c.phnum).decoded();
        EXPECT_EQ(elf_phdr_table_ok(&h), c.ok) << c.phentsize << " x " << c.phnum;
    }
}

elf_phdr load(u32 vaddr, u32 filesz, u32 memsz, u32 flags = PF_R)
{
    elf_phdr p = {};
    p.p_type = PT_LOAD;
    p.p_vaddr = vaddr;
    // Keeps the file offset and the address equal modulo 4096, as page mapping needs: 0x10000100
    // gives offset 0x100.
    p.p_offset = vaddr & 0xfff;
    p.p_filesz = filesz;
    p.p_memsz = memsz;
    p.p_flags = flags;
    return p;
}

TEST(elf_phdrs, total_size_spans_first_page_to_last_segment_end)
{
    elf_phdr note = {};
    note.p_type = PT_NOTE;
    // The leading note must be skipped. The start 0x10000100 rounds down to its page, and the end
    // uses the memory size, not the file size: 0x10011000 + 0x2000 = 0x10013000.
    elf_phdr t[] = {note, load(0x10000100, 0x500, 0x500), load(0x10011000, 0x100, 0x2000)};
    EXPECT_EQ(elf_total_size(t, 3), 0x10013000ul - 0x10000000ul);
    EXPECT_EQ(elf_total_size(t, 1), 0ul) << "no loadable segment";
    // A last segment that ends below the first page (a hostile order) spans nothing.
    elf_phdr backwards[] = {load(0x20000000, 0x10, 0x10), load(0x10000000, 0x10, 0x10)};
    // The end, 0x10000010, lies below the start, 0x20000000; a bare unsigned subtraction would
    // give a huge span instead of 0.
    EXPECT_EQ(elf_total_size(backwards, 2), 0ul);
}

TEST(elf_segment, bounds_stop_at_the_user_address_limit)
{
    // The end is exclusive: 0xbffffff0 + 0x10 = 0xc0000000 is accepted, while one byte more is
    // refused. A start at the limit is refused even for an empty segment, and the bias counts
    // towards it: 0x10000000 + 0xb0000000 is exactly 0xc0000000.
    struct {
        const char* what;
        elf_phdr ph;
        unsigned long bias;
        int want;
    } cases[] = {
        {"ordinary", load(0x10000000, 0x1000, 0x2000), 0, 0},
        {"last user page", load(0xbffff000, 0x1000, 0x1000), 0, 0},
        {"ends on the last user byte", load(0xbffffff0, 0x10, 0x10), 0, 0},
        {"one byte beyond", load(0xbffffff0, 0x10, 0x11), 0, -EINVAL},
        {"starts at the limit", load(0xc0000000, 0, 0), 0, -EINVAL},
        {"file larger than memory", load(0x10000000, 0x2000, 0x1000), 0, -EINVAL},
        {"memory size beyond user space", load(0x1000, 0, 0xc0000001), 0, -EINVAL},
        {"wraps with the bias", load(0x10000000, 0x10, 0x10), 0xb0000000ul, -EINVAL},
        {"biased but inside", load(0x0, 0x1000, 0x1000), 0x400000ul, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(elf_check_segment(&c.ph, c.bias), c.want) << c.what;
}

TEST(elf_stack, last_gnu_stack_header_decides)
{
    elf_phdr x = {}, nx = {};
    x.p_type = nx.p_type = PT_GNU_STACK;
    x.p_flags = PF_R | PF_W | PF_X;
    nx.p_flags = PF_R | PF_W;
    elf_phdr both[] = {x, nx};
    EXPECT_EQ(elf_stack_mode(both, 2), EXSTACK_DISABLE_X);
    // The same two headers reversed: the result flips, so position decides and neither flag
    // setting takes precedence.
    elf_phdr rev[] = {nx, x};
    EXPECT_EQ(elf_stack_mode(rev, 2), EXSTACK_ENABLE_X);
    elf_phdr none[] = {load(0x10000000, 1, 1)};
    EXPECT_EQ(elf_stack_mode(none, 1), EXSTACK_DEFAULT);
}

}  // namespace
}  // namespace varnu
