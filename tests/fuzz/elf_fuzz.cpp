// The format handlers' checks over untrusted file heads: the ELF header and program-header
// table rules, the span of the loadable segments, each segment's bounds against the user
// address limit under a chosen bias, the stack mode, and the "#!" line of scripts. The input
// is a file image; its first byte also picks the bias a position-independent program would
// get.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <varnu/binfmts.h>
#include <varnu/elf.h>
#include <varnu/errno.h>

#include "../../fs/exec_internal.h"

using namespace varnu;

namespace {

constexpr u64 LIMIT = 0xc0000000ull;

void check_script(const uint8_t* data, size_t size)
{
    char buf[BINPRM_BUF_SIZE] = {};
    memcpy(buf, data, size < sizeof(buf) ? size : sizeof(buf));
    const char* interp = nullptr;
    const char* arg = nullptr;
    if (script_parse_line(buf, sizeof(buf), &interp, &arg) != 0)
        return;
    // Both strings lie in the buffer and end inside it.
    auto inside = [&](const char* p) {
        return p >= buf && p < buf + sizeof(buf) && memchr(p, 0, size_t(buf + sizeof(buf) - p)) != nullptr;
    };
    if (!interp || !inside(interp) || !*interp)
        __builtin_trap();
    if (arg && (!inside(arg) || !*arg))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    check_script(data, size);
    if (size < sizeof(elf_hdr))
        return 0;
    elf_hdr h;
    elf_hdr_from_bytes(&h, data);
    if (elf_check_program_header(&h) != 0 || !elf_phdr_table_ok(&h))
        return 0;
    size_t table = size_t(h.e_phnum) * sizeof(elf_phdr);
    if (table < 32 || table > ELF_MAX_PHDR_BYTES)
        __builtin_trap();  // the table rule let through a size the loader cannot allocate
    if (h.e_phoff > size || size - h.e_phoff < table)
        return 0;  // a short read: the loader declines
    auto* ph = static_cast<elf_phdr*>(std::malloc(table));
    for (unsigned i = 0; i < h.e_phnum; i++)
        elf_phdr_from_bytes(&ph[i], data + h.e_phoff + i * sizeof(elf_phdr));

    unsigned long total = elf_total_size(ph, h.e_phnum);
    {
        // In file order the span reaches from the first loadable segment's page to the end of
        // the last one, so it holds the last one whole.
        const elf_phdr* first = nullptr;
        const elf_phdr* last = nullptr;
        for (unsigned i = 0; i < h.e_phnum; i++)
            if (ph[i].p_type == PT_LOAD) {
                if (!first)
                    first = &ph[i];
                last = &ph[i];
            }
        if (!first && total)
            __builtin_trap();
        if (total && first->p_vaddr <= last->p_vaddr && total < last->p_memsz)
            __builtin_trap();
    }
    int mode = elf_stack_mode(ph, h.e_phnum);
    if (mode != EXSTACK_DEFAULT && mode != EXSTACK_DISABLE_X && mode != EXSTACK_ENABLE_X)
        __builtin_trap();

    unsigned long bias = (unsigned long)(data[0] & 0x7f) << 22;
    for (unsigned i = 0; i < h.e_phnum; i++) {
        if (ph[i].p_type != PT_LOAD)
            continue;
        const unsigned long biases[] = {0ul, bias};
        for (unsigned long b : biases) {
            if (elf_check_segment(&ph[i], b) != 0)
                continue;
            // An accepted segment lies wholly below the user address limit.
            u64 start = u64(b) + ph[i].p_vaddr;
            if (start >= LIMIT || start + ph[i].p_memsz > LIMIT || ph[i].p_filesz > ph[i].p_memsz)
                __builtin_trap();
        }
    }
    std::free(ph);
    return 0;
}
