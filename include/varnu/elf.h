// The ELF records of the program loader: the user ABI's 32-bit records and auxiliary-vector
// types, and the constants of this kernel's loader (fs/binfmt_elf.cpp).
#pragma once

#include <uapi/varnu/elf.h>
#include <varnu/types.h>

namespace varnu {

using elf_hdr = Elf32_Ehdr;
using elf_phdr = Elf32_Phdr;
static_assert(sizeof(elf_hdr) == 52);
static_assert(sizeof(elf_phdr) == 32);

constexpr unsigned long ELF_MIN_ALIGN = 4096;
// Every user address the loader may hand out lies below this.
constexpr unsigned long ELF_TASK_SIZE = 0xc0000000ul;
// Where a position-independent program that has an interpreter is placed.
constexpr unsigned long ELF_ET_DYN_BASE = 0x400000ul;
// Program headers: 1..ELF_MAX_PHDR_BYTES bytes of table, 32 bytes each.
constexpr unsigned long ELF_MAX_PHDR_BYTES = 4096;
// An interpreter path with its NUL.
constexpr unsigned long ELF_INTERP_MIN = 2;
constexpr unsigned long ELF_INTERP_MAX = 4096;
// The bytes of the interpreter's ELF header the loader reads.
constexpr unsigned ELF_INTERP_HEAD = 52;
// The core-size limit below which the ELF format writes no dump.
constexpr unsigned long ELF_EXEC_PAGESIZE = 4096;

// Stack mode of PT_GNU_STACK, as setup_arg_pages takes it.
constexpr int EXSTACK_DEFAULT = 0;
constexpr int EXSTACK_DISABLE_X = 1;
constexpr int EXSTACK_ENABLE_X = 2;

// The loader's checks that stand before anything is mapped, shared with the fuzz harness
// and the host tests. Each answers 0 or a negative error number.

// The program's header: magic, type (ET_EXEC or ET_DYN) and machine. -ENOEXEC otherwise.
[[nodiscard]] int elf_check_program_header(const elf_hdr* hdr);
// The size rule of a program-header table: entries of 32 bytes, 1..128 of them. True when
// the table may be read.
[[nodiscard]] bool elf_phdr_table_ok(const elf_hdr* hdr);
// The page-aligned span of the PT_LOAD headers, 0 when there is none.
[[nodiscard]] unsigned long elf_total_size(const elf_phdr* phdrs, unsigned count);
// A loadable segment of the program placed at p_vaddr + bias: -EINVAL when it leaves user
// space or holds more file data than memory.
[[nodiscard]] int elf_check_segment(const elf_phdr* ph, unsigned long bias);
// The stack mode the PT_GNU_STACK headers ask for (the last one counts).
[[nodiscard]] int elf_stack_mode(const elf_phdr* phdrs, unsigned count);
// Decodes a header (52 big-endian bytes) and its table (count × 32 big-endian bytes) into
// host order.
void elf_hdr_from_bytes(elf_hdr* hdr, const u8* bytes);
void elf_phdr_from_bytes(elf_phdr* ph, const u8* bytes);

}  // namespace varnu
