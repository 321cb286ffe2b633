// What the portable processor files take from the e500: the /proc/cpuinfo iterator, the
// speculation reports of the "vulnerabilities" directory, and the cache-information hooks.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct seq_operations;

// The iterator of /proc/cpuinfo: one record for CPU 0, then the machine summary.
extern const seq_operations arch_cpuinfo_seq_ops;
// Run before /proc/cpuinfo opens: nothing to prepare on this processor.
inline void arch_cpuinfo_prepare() {}

// The "spectre_v1" and "spectre_v2" texts into a page: their length.
ssize_t arch_spectre_v1_show(char* buf);
ssize_t arch_spectre_v2_show(char* buf);

// The generic cache-information layer's platform hooks: the number of cache leaves of a
// processor, or -ENOENT (the e500 describes its caches through its own directories), and
// filling them.
int cacheinfo_count_leaves(unsigned cpu);
int cacheinfo_fill_leaves(unsigned cpu);

}  // namespace varnu

namespace varnu {

struct seq_file;
struct cpu_table_entry;

// What one /proc/cpuinfo record and the summary show, gathered from the running machine by
// the iterator (and given directly by tests).
struct cpuinfo_facts {
    const cpu_table_entry* entry;  // the active processor entry
    u32 pvr;
    unsigned long freq;  // processor clock in Hz, 0 when unknown
    u32 loops_per_jiffy;
    u32 tb_freq;
    const char* board;  // the board description's name, or null
    const char* model;  // the tree root's "model", or null
    unsigned long memory;  // bytes
};
void cpuinfo_show_cpu(seq_file* m, unsigned cpu, const cpuinfo_facts& f);
void cpuinfo_show_summary(seq_file* m, const cpuinfo_facts& f);
// The revision pair of a processor version register: major in the high half, minor low.
void cpuinfo_revision(u32 pvr, unsigned short* major, unsigned short* minor);

}  // namespace varnu

namespace varnu {

struct exception_regs;
struct of_node;

// The performance-monitor counters have one user at a time: 0, or -EBUSY naming the holder.
using perf_irq_fn = void (*)(exception_regs* regs);
[[nodiscard]] int reserve_pmc_hardware(perf_irq_fn handler);
void release_pmc_hardware();
// What the performance-monitor exception calls (the default one silences the counters).
extern perf_irq_fn perf_irq_hook;
// Enables the counters through the board's hook, once.
void ppc_enable_pmcs();

// The "ibm,chip-id" of the node or its nearest ancestor that has one; -1 when none does.
int of_get_ibm_chip_id(of_node* np);
int cpu_to_chip_id(int cpu);
bool cpu_phys_id_matches(int cpu, u64 phys_id);

// The cache records the device tree gives one processor's chain, lowest level first: for
// tests, the first record of the chain of `np` at `level` (made on first use), its type
// name, level and the next record.
struct cache_record;
cache_record* cache_lookup_or_create(of_node* np, int level);
const char* cache_record_type(const cache_record* c);
int cache_record_level(const cache_record* c);
cache_record* cache_record_next(const cache_record* c);
// The text of an index directory's file for a cache (its length or a negative error: -ENODEV
// when the property behind it is absent).
ssize_t cache_record_show(const cache_record* c, const char* file, char* buf);

}  // namespace varnu
