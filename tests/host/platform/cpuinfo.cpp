// Host twin of the processor seam (asm/cpuinfo.h): a one-record /proc/cpuinfo iterator,
// fixed speculation texts, and cache-information hooks that tests set.
#include <asm/cpuinfo.h>
#include <host_cpuinfo.h>

#include <varnu/cacheinfo.h>
#include <varnu/errno.h>
#include <varnu/seq_file.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Serves one fixed processor record through the seq_file iterator, whose position alone tells
// whether a record is left, and answers the cache hooks from host_cacheinfo, which tests fill in
// beforehand. The pointer value 1 only marks a record as present; show ignores it.
void* host_cpuinfo_start(seq_file*, s64* pos) { return *pos == 0 ? reinterpret_cast<void*>(1) : nullptr; }
void* host_cpuinfo_next(seq_file* m, void* v, s64* pos)
{
    // Position 0 becomes 1, for which start returns null, ending the walk after one record.
    ++*pos;
    return host_cpuinfo_start(m, pos);
}
void host_cpuinfo_stop(seq_file*, void*) {}
int host_cpuinfo_show(seq_file* m, void*)
{
    seq_puts(m, "processor\t: 0\nhost\n\n");
    return 0;
}

}  // namespace

const seq_operations arch_cpuinfo_seq_ops = {
    .start = host_cpuinfo_start,
    .stop = host_cpuinfo_stop,
    .next = host_cpuinfo_next,
    .show = host_cpuinfo_show,
};

ssize_t arch_spectre_v1_show(char* buf) { return sprintf(buf, "%s", host_spectre_v1_text); }
ssize_t arch_spectre_v2_show(char* buf) { return sprintf(buf, "%s", host_spectre_v2_text); }

host_cacheinfo_knob host_cacheinfo;
void host_cacheinfo_reset() { host_cacheinfo = host_cacheinfo_knob{}; }

int cacheinfo_count_leaves(unsigned) { return host_cacheinfo.count; }

int cacheinfo_fill_leaves(unsigned cpu)
{
    if (host_cacheinfo.fill_error)
        return host_cacheinfo.fill_error;
    cpu_cacheinfo* ci = get_cpu_cacheinfo(cpu);
    // The length comes from num_leaves, not the knob's count, so leaves must hold at least that
    // many entries.
    if (host_cacheinfo.leaves)
        memcpy(ci->info_list, host_cacheinfo.leaves, sizeof(cache_leaf) * ci->num_leaves);
    ci->cpu_map_populated = host_cacheinfo.populated;
    return 0;
}

}  // namespace varnu
