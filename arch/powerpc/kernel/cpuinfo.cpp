// /proc/cpuinfo: one record for the one processor, then the machine summary.
#include <asm/cpuinfo.h>
#include <asm/cputable.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/reg.h>
#include <asm/time.h>

#include <varnu/of.h>
#include <varnu/seq_file.h>

namespace varnu {

// Formats the processor information text through the seq_file iterator. Start and next hand out
// one token, for position 0, and show turns it back into a processor index. Show then takes one
// snapshot of the running system's facts and passes it to the two printing functions, which read
// the processor and the machine only through that snapshot and the optional ppc_md hooks. Revision
// decoding works on the PVR value alone.
void cpuinfo_revision(u32 pvr, unsigned short* major, unsigned short* minor)
{
    u32 version = pvr >> 16;
    unsigned maj, min;
    if (version & 0x8000) {
        switch (version - 0x8000) {
        case 0: case 1: case 2: case 3: case 4: case 12:
            maj = (pvr >> 8) & 0xF;
            break;
        // The e500 family lands here: PVR 0x80210030 gives version 0x8021, so major is bits 4-7
        // (3) and minor the low four bits (0), shown as 3.0.
        default:
            maj = (pvr >> 4) & 0xF;
            break;
        }
        min = pvr & 0xF;
    } else if (version == 0x004e) {
        maj = (pvr >> 8) & 0xF;
        min = pvr & 0xFF;
    } else if (version == 0x1008) {
        maj = ((pvr >> 8) & 0xFF) - 1;
        min = pvr & 0xFF;
    } else if (version == 0x0020) {
        maj = ((pvr >> 4) & 0xF) + 1;
        min = pvr & 0xF;
    } else {
        maj = (pvr >> 8) & 0xFF;
        min = pvr & 0xFF;
    }
    *major = (unsigned short)maj;
    *minor = (unsigned short)min;
}

void cpuinfo_show_cpu(seq_file* m, unsigned cpu, const cpuinfo_facts& f)
{
    seq_printf(m, "processor\t: %lu\n", (unsigned long)cpu);
    seq_puts(m, "cpu\t\t: ");
    // The catch-all CPU table entry has a zero mask, so its generic name is not printed; the raw
    // PVR is shown instead.
    if (f.entry && f.entry->pvr_mask && f.entry->cpu_name)
        seq_printf(m, "%s", f.entry->cpu_name);
    else
        seq_printf(m, "unknown (%08x)", f.pvr);
    seq_puts(m, "\n");
    // A zero frequency means unknown and drops the line. The remainder is padded to six digits, so
    // 1333000005 Hz prints as 1333.000005MHz.
    if (f.freq)
        seq_printf(m, "clock\t\t: %lu.%06luMHz\n", f.freq / 1000000, f.freq % 1000000);
    if (ppc_md.cpuinfo_show_percpu)
        ppc_md.cpuinfo_show_percpu(m, int(cpu));
    unsigned short maj, min;
    cpuinfo_revision(f.pvr, &maj, &min);
    seq_printf(m, "revision\t: %hd.%hd (pvr %04x %04x)\n", maj, min, f.pvr >> 16, f.pvr & 0xFFFF);
    // The tick is 250 Hz: loops per jiffy / (500000 / 250) whole, hundredths from / 20.
    seq_printf(m, "bogomips\t: %lu.%02lu\n", (unsigned long)(f.loops_per_jiffy / 2000),
               (unsigned long)((f.loops_per_jiffy / 20) % 100));
    seq_puts(m, "\n");
}

void cpuinfo_show_summary(seq_file* m, const cpuinfo_facts& f)
{
    seq_printf(m, "timebase\t: %lu\n", (unsigned long)f.tb_freq);
    if (f.board)
        seq_printf(m, "platform\t: %s\n", f.board);
    if (f.model)
        seq_printf(m, "model\t\t: %s\n", f.model);
    if (ppc_md.cpuinfo_show)
        ppc_md.cpuinfo_show(m);
    seq_printf(m, "Memory\t\t: %d MB\n", int(f.memory >> 20));
}

namespace {

cpuinfo_facts running_facts(unsigned cpu)
{
    cpuinfo_facts f{};
    f.entry = cur_cpu_spec;
    f.pvr = u32(mfspr(SPRN_PVR));
    // A board hook takes precedence over the frequency set at boot.
    f.freq = ppc_md.cpu_freq_get ? ppc_md.cpu_freq_get(cpu) : ppc_proc_freq;
    f.loops_per_jiffy = loops_per_jiffy;
    f.tb_freq = ppc_tb_freq;
    f.board = ppc_md.name;
    f.model = nullptr;
    // Without a root node or a model property, the model stays null and the summary omits its
    // line.
    if (of_node* root = of_find_node_by_path("/")) {
        f.model = static_cast<const char*>(of_get_property(root, "model", nullptr));
        of_node_put(root);
    }
    f.memory = ram_in_use;
    return f;
}

// Tokens are the processor index plus one; only position 0 has one.
void* cpuinfo_start(seq_file*, s64* pos)
{
    *pos &= 0xffffffffULL;
    // Token 1 stands for processor 0 because a null token ends the sequence.
    return *pos == 0 ? reinterpret_cast<void*>(1) : nullptr;
}

void* cpuinfo_next(seq_file* m, void*, s64* pos)
{
    ++*pos;
    return cpuinfo_start(m, pos);
}

void cpuinfo_stop(seq_file*, void*) {}

int cpuinfo_show(seq_file* m, void* v)
{
    unsigned cpu = unsigned(reinterpret_cast<uintptr_t>(v) - 1);
    cpuinfo_facts f = running_facts(cpu);
    cpuinfo_show_cpu(m, cpu, f);
    // The summary follows the last processor, which is always this one.
    cpuinfo_show_summary(m, f);
    return 0;
}

}  // namespace

const seq_operations arch_cpuinfo_seq_ops = {
    .start = cpuinfo_start,
    .stop = cpuinfo_stop,
    .next = cpuinfo_next,
    .show = cpuinfo_show,
};

}  // namespace varnu
