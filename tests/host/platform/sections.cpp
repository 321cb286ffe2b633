// The host's read-only data stands in for the image's: the loaded data of the test program and
// of the kernel library (their file-backed segments that hold no code), the same range the
// allocator stand-in's kstrdup_const uses, so that a string it kept is one this reports.
// The memory report's section sizes are zero: there is no linked image to measure.
#include <link.h>
#include <stdint.h>

#include <varnu/moduleparam.h>
#include <varnu/sections.h>

#include "../../../mm/internal.h"

namespace varnu {

namespace {

struct data_range {
    uintptr_t start, end;
};

// The program and the kernel library are loaded before the first case runs and nothing is
// opened later, so their ranges are read once.
struct data_ranges {
    static constexpr int max = 16;
    data_range range[max];
    int count = 0;

    data_ranges() { dl_iterate_phdr(note, this); }

    static bool holds(const dl_phdr_info* info, uintptr_t addr)
    {
        for (int i = 0; i < info->dlpi_phnum; i++) {
            const auto& ph = info->dlpi_phdr[i];
            uintptr_t start = info->dlpi_addr + ph.p_vaddr;
            if (ph.p_type == PT_LOAD && addr >= start && addr < start + ph.p_memsz)
                return true;
        }
        return false;
    }

    static int note(dl_phdr_info* info, size_t, void* arg)
    {
        auto* self = static_cast<data_ranges*>(arg);
        bool program = !info->dlpi_name || !info->dlpi_name[0];
        if (!program && !holds(info, reinterpret_cast<uintptr_t>(&is_kernel_rodata)))
            return 0;  // the C library, the sanitizers' runtime
        for (int i = 0; i < info->dlpi_phnum; i++) {
            const auto& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) || !ph.p_filesz || self->count == max)
                continue;
            uintptr_t start = info->dlpi_addr + ph.p_vaddr;
            self->range[self->count++] = {start, start + ph.p_filesz};
        }
        return 0;
    }
};

}  // namespace

bool is_kernel_rodata(unsigned long addr)
{
    static const data_ranges loaded;
    for (int i = 0; i < loaded.count; i++)
        if (addr >= loaded.range[i].start && addr < loaded.range[i].end)
            return true;
    return false;
}

kernel_sections kernel_sections_measure()
{
    return {};
}

}  // namespace varnu

// The built-in parameter table is the linker's in the image; the host binary has none (tests
// build their own tables), so its bounds are one empty range.
extern "C" const varnu::kernel_param __start___param[1] = {};
extern "C" const varnu::kernel_param __stop___param[1] __attribute__((alias("__start___param")));
