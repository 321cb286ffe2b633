// Small static ELF programs for in-image cases that execute user programs: the big-endian
// field writers, a file made executable in the root, and a program of a few instruction words
// in one read-and-execute segment.
#pragma once

// The suite header first: its `current` is the case record, before the task macro.
#include "ktest.h"

#include <uapi/varnu/fcntl.h>
#include <varnu/elf.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu::ktest {

inline void put_be16(u8* b, u16 v)
{
    b[0] = u8(v >> 8);
    b[1] = u8(v);
}

inline void put_be32(u8* b, u32 v)
{
    for (int i = 0; i < 4; i++)
        b[i] = u8(v >> (24 - 8 * i));
}

// Writes `len` bytes as the file `name` (mode 0755): 0 or an error. The writer is gone when it
// returns: a file open for writing cannot be executed.
inline int write_executable(const char* name, const void* data, size_t len)
{
    filp* f = filp_open(name, O_CREAT | O_TRUNC | O_WRONLY, 0755);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    s64 pos = 0;
    ssize_t n = kernel_write(f, data, len, &pos);
    fput(f);
    flush_delayed_fput();
    return n == ssize_t(len) ? 0 : -EIO;
}

// One program header of such a program.
struct elf_segment {
    u32 type, offset, vaddr, filesz, memsz, flags;
};

// The ELF header of a big-endian PowerPC executable entered at `entry`, followed by the
// program headers of `segs`; loadable segments are 64 KiB aligned.
inline void put_elf_headers(u8* img, u32 entry, const elf_segment* segs, unsigned count)
{
    memcpy(img, "\x7f" "ELF\x01\x02\x01", 7);
    put_be16(img + 16, ET_EXEC);
    put_be16(img + 18, EM_PPC);
    put_be32(img + 20, 1);
    put_be32(img + 24, entry);
    put_be32(img + 28, 52);
    put_be16(img + 40, 52);
    put_be16(img + 42, 32);
    put_be16(img + 44, u16(count));
    for (unsigned i = 0; i < count; i++) {
        u8* ph = img + 52 + 32 * i;
        const elf_segment& seg = segs[i];
        put_be32(ph + 0, seg.type);
        put_be32(ph + 4, seg.offset);
        put_be32(ph + 8, seg.vaddr);
        put_be32(ph + 12, seg.vaddr);
        put_be32(ph + 16, seg.filesz);
        put_be32(ph + 20, seg.memsz);
        put_be32(ph + 24, seg.flags);
        put_be32(ph + 28, seg.type == PT_LOAD ? 0x10000 : 0);
    }
}

// The program's instructions start at this address, right after its headers.
constexpr u32 TINY_PROGRAM_ENTRY = 0x10000080;

// The image of a program whose text is `code` (at most 32 words) at TINY_PROGRAM_ENTRY, in
// one segment mapping the file's first bytes at 0x10000000.
constexpr unsigned TINY_PROGRAM_SIZE = 0x100;
inline bool build_tiny_program(u8 (&img)[TINY_PROGRAM_SIZE], const u32* code, unsigned words)
{
    constexpr unsigned SIZE = TINY_PROGRAM_SIZE;
    if (words > (SIZE - 0x80) / 4)
        return false;
    memset(img, 0, SIZE);
    const elf_segment text = {PT_LOAD, 0, 0x10000000, SIZE, SIZE, PF_R | PF_X};
    put_elf_headers(img, TINY_PROGRAM_ENTRY, &text, 1);
    for (unsigned i = 0; i < words; i++)
        put_be32(img + 0x80 + 4 * i, code[i]);
    return true;
}

// Such a program as the file `name`: 0 or an error.
inline int write_tiny_program(const char* name, const u32* code, unsigned words)
{
    u8 img[TINY_PROGRAM_SIZE];
    if (!build_tiny_program(img, code, words))
        return -EINVAL;
    return write_executable(name, img, TINY_PROGRAM_SIZE);
}

// Instruction words for such programs: addi rD, rA, value; li rD, value (addi rD, 0,
// value); lbz and stb rD, value(rA); sc.
constexpr u32 ppc_addi(unsigned reg, unsigned base, s16 value)
{
    return (14u << 26) | (reg << 21) | (base << 16) | u16(value);
}
constexpr u32 ppc_li(unsigned reg, s16 value) { return ppc_addi(reg, 0, value); }
constexpr u32 ppc_lbz(unsigned reg, unsigned base, s16 offset) { return (34u << 26) | (reg << 21) | (base << 16) | u16(offset); }
constexpr u32 ppc_stb(unsigned reg, unsigned base, s16 offset) { return (38u << 26) | (reg << 21) | (base << 16) | u16(offset); }
constexpr u32 PPC_SC = 0x44000002;

}  // namespace varnu::ktest
