// Processor masks. With one processor each mask is one word and only bit 0 can be set; the
// masks are filled at boot (boot_cpu_mark_online) and never change afterwards.
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr unsigned NR_CPUS = 1;
constexpr unsigned nr_cpu_ids = 1;

extern unsigned long __cpu_possible_mask;
extern unsigned long __cpu_present_mask;
extern unsigned long __cpu_online_mask;
extern unsigned long __cpu_active_mask;
extern unsigned int __num_online_cpus;

inline bool cpu_online(unsigned cpu)
{
    return cpu < NR_CPUS && (__atomic_load_n(&__cpu_online_mask, __ATOMIC_RELAXED) >> cpu) & 1;
}
inline bool cpu_possible(unsigned cpu) { return cpu < NR_CPUS && (__cpu_possible_mask >> cpu) & 1; }
inline bool cpu_present(unsigned cpu) { return cpu < NR_CPUS && (__cpu_present_mask >> cpu) & 1; }
inline bool cpu_active(unsigned cpu) { return cpu < NR_CPUS && (__cpu_active_mask >> cpu) & 1; }
inline unsigned num_online_cpus() { return __atomic_load_n(&__num_online_cpus, __ATOMIC_RELAXED); }

// A processor mask as a record, for interfaces that hand masks around by pointer (the
// per-CPU interrupt lines' enabled and partition masks).
struct cpumask {
    unsigned long bits;
};

inline bool cpumask_test_cpu(unsigned cpu, const cpumask* m) { return cpu < NR_CPUS && (m->bits >> cpu) & 1; }
inline void cpumask_set_cpu(unsigned cpu, cpumask* m) { m->bits |= 1ul << cpu; }
inline void cpumask_clear_cpu(unsigned cpu, cpumask* m) { m->bits &= ~(1ul << cpu); }
inline bool cpumask_empty(const cpumask* m) { return !m->bits; }

}  // namespace varnu
