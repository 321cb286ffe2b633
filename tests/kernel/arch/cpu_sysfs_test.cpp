// The e500's processor files on the running board: CPU 0's hardware id and the caches the
// tree describes, the /proc/cpuinfo record, the performance-monitor claim, the counters'
// enable hook and the chip-id lookups.
#include <asm/cpuinfo.h>
#include <asm/cputable.h>
#include <asm/feature-fixups.h>
#include <asm/machdep.h>
#include <asm/misc.h>
#include <asm/time.h>

#include <varnu/cpu.h>
#include <varnu/errno.h>
#include <varnu/of.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include "../ktest.h"
#include "../sysfs_probe.h"

namespace varnu::ktest {

namespace {

void processor_device_and_id()
{
    KTEST_EXPECT(get_cpu_device(0) != nullptr);
    KTEST_EXPECT(get_cpu_device(1) == nullptr);
    KTEST_EXPECT(sysfs_reads("devices/system/cpu/cpu0/physical_id", "0\n"));
    KTEST_EXPECT(sysfs_reads("devices/system/cpu/online", "0\n"));
    KTEST_EXPECT(sysfs_reads("devices/system/cpu/cpu0/topology/core_cpus_list", "0\n"));
}

// The reports follow the mitigation state the boot left; with this build's feature word
// they name the barrier and the predictor flush when those are on, else "Vulnerable".
void speculation_reports_follow_the_mitigations()
{
    const bool barrier = nospec_barrier_active, flush = branch_flush_reported;
    const struct {
        bool barrier, flush;
        const char* v1;
        const char* v2;
    } cases[] = {
        {true, true, "Mitigation: __user pointer sanitization\n", "Mitigation: Branch predictor state flush\n"},
        {false, false, "Vulnerable\n", "Vulnerable\n"},
    };
    for (const auto& c : cases) {
        nospec_barrier_active = c.barrier;
        branch_flush_reported = c.flush;
        KTEST_EXPECT(sysfs_reads("devices/system/cpu/vulnerabilities/spectre_v1", c.v1));
        KTEST_EXPECT(sysfs_reads("devices/system/cpu/vulnerabilities/spectre_v2", c.v2));
    }
    nospec_barrier_active = barrier;
    branch_flush_reported = flush;
}

struct {
    int calls;
    unsigned long offset;
    cpu_table_entry* entry;
} setup_seen;

void note_setup(unsigned long offset, cpu_table_entry* entry)
{
    setup_seen = {setup_seen.calls + 1, offset, entry};
}

// The boot's set-up call finds the routine through the running record and hands it the
// offset and the record; a record without a routine calls nothing.
void cpu_setup_hook_of_the_running_record()
{
    setup_seen = {0, ~0ul, nullptr};
    cpu_table_entry* running = cur_cpu_spec;
    cpu_table_entry probe = *running;
    probe.cpu_setup = note_setup;
    cur_cpu_spec = &probe;
    call_cpu_setup_hook(0);
    probe.cpu_setup = nullptr;
    call_cpu_setup_hook(0);
    cur_cpu_spec = running;
    KTEST_EXPECT(setup_seen.calls == 1);
    KTEST_EXPECT(setup_seen.offset == 0);
    KTEST_EXPECT(setup_seen.entry == &probe);
}

// Without "nospectre_v1", "nospectre_v2" or "mitigations=off" the boot turned the barrier
// and the flush's report on; with the options the boot steps leave both alone.
void boot_sets_the_mitigations_unless_told_not_to()
{
    KTEST_EXPECT(nospec_barrier_active);
    KTEST_EXPECT(branch_flush_reported);
    const bool barrier = nospec_barrier_active, flush = branch_flush_reported;
    const bool v1_off = spectre_v1_off, v2_off = spectre_v2_off;
    nospec_barrier_active = branch_flush_reported = false;
    spectre_v1_off = spectre_v2_off = true;
    barrier_nospec_boot();
    spectre_v2_boot();
    KTEST_EXPECT(!nospec_barrier_active);
    KTEST_EXPECT(!branch_flush_reported);
    nospec_barrier_active = barrier;
    branch_flush_reported = flush;
    spectre_v1_off = v1_off;
    spectre_v2_off = v2_off;
}

// The board's processor node gives split 32 KiB level-1 caches with line sizes and no sets:
// data first, then instruction, with the optional files whose properties exist.
void tree_caches_as_index_directories()
{
    const char* const base = "devices/system/cpu/cpu0/cache/";
    struct expect_file {
        const char* file;
        const char* text;
    };
    const expect_file cases[] = {
        {"index0/type", "Data\n"},
        {"index0/level", "1\n"},
        {"index0/shared_cpu_map", "1\n"},
        {"index0/size", "32K\n"},
        {"index0/coherency_line_size", "32\n"},
        {"index1/type", "Instruction\n"},
        {"index1/level", "1\n"},
        {"index1/size", "32K\n"},
        {"index1/coherency_line_size", "32\n"},
    };
    char path[96];
    for (const expect_file& c : cases) {
        snprintf(path, sizeof(path), "%s%s", base, c.file);
        KTEST_EXPECT(sysfs_reads(path, c.text));
    }
    KTEST_EXPECT(!sysfs_exists("devices/system/cpu/cpu0/cache/index0/number_of_sets"));
    KTEST_EXPECT(!sysfs_exists("devices/system/cpu/cpu0/cache/index0/ways_of_associativity"));
    KTEST_EXPECT(!sysfs_exists("devices/system/cpu/cpu0/cache/index2"));
}

// A hand-made node: one property record per big-endian cell.
struct cell_prop {
    of_property prop;
    u32 value;
};

void set_prop(cell_prop* p, const char* name, u32 v, of_property* next)
{
    memset(p, 0, sizeof(*p));
    p->value = v;  // the image is big-endian: the cell as the tree stores it
    p->prop.name = const_cast<char*>(name);
    p->prop.length = 4;
    p->prop.value = &p->value;
    p->prop.next = next;
}

void one_set_cache_is_fully_associative()
{
    static of_node np;
    static cell_prop size, line, sets;
    memset(&np, 0, sizeof(np));
    set_prop(&sets, "d-cache-sets", 1, nullptr);
    set_prop(&line, "d-cache-line-size", 64, &sets.prop);
    set_prop(&size, "d-cache-size", 0x4000, &line.prop);
    np.name = "test-cache";
    np.full_name = "test-cache";
    np.properties = &size.prop;
    cache_record* c = cache_lookup_or_create(&np, 1);
    if (!KTEST_EXPECT(c != nullptr))
        return;
    KTEST_EXPECT(strcmp(cache_record_type(c), "Data") == 0);
    KTEST_EXPECT(cache_record_next(c) && strcmp(cache_record_type(cache_record_next(c)), "Instruction") == 0);
    // A second lookup of the node finds the same chain's first record.
    KTEST_EXPECT(cache_lookup_or_create(&np, 1) == c);
    char buf[32];
    ssize_t n = cache_record_show(c, "ways_of_associativity", buf);
    KTEST_EXPECT(n == 2 && !memcmp(buf, "0\n", 2));
    n = cache_record_show(c, "number_of_sets", buf);
    KTEST_EXPECT(n == 2 && !memcmp(buf, "1\n", 2));
    // The instruction side has none of these properties.
    KTEST_EXPECT(cache_record_show(cache_record_next(c), "size", buf) == -ENODEV);
}

int handler_calls;
void test_handler(exception_regs*) { handler_calls++; }

void performance_monitor_has_one_holder()
{
    KTEST_EXPECT(reserve_pmc_hardware(test_handler) == 0);
    KTEST_EXPECT(perf_irq_hook == test_handler);
    KTEST_EXPECT(reserve_pmc_hardware(nullptr) == -EBUSY);
    KTEST_EXPECT(perf_irq_hook == test_handler);
    release_pmc_hardware();
    KTEST_EXPECT(perf_irq_hook != test_handler);
    KTEST_EXPECT(reserve_pmc_hardware(nullptr) == 0);
    KTEST_EXPECT(perf_irq_hook != nullptr && perf_irq_hook != test_handler);
    release_pmc_hardware();
}

int enable_calls;
void test_enable() { enable_calls++; }

void counters_enabled_once()
{
    void (*saved)() = ppc_md.perf_counters_enable;
    ppc_md.perf_counters_enable = test_enable;
    ppc_enable_pmcs();
    ppc_enable_pmcs();
    ppc_enable_pmcs();
    ppc_md.perf_counters_enable = saved;
    KTEST_EXPECT(enable_calls == 1);
}

void chip_id_from_an_ancestor()
{
    static of_node grand, parent, child, lone;
    static cell_prop chip;
    memset(&grand, 0, sizeof(grand));
    memset(&parent, 0, sizeof(parent));
    memset(&child, 0, sizeof(child));
    memset(&lone, 0, sizeof(lone));
    set_prop(&chip, "ibm,chip-id", 7, nullptr);
    grand.properties = &chip.prop;
    parent.parent = &grand;
    child.parent = &parent;
    KTEST_EXPECT(of_get_ibm_chip_id(&child) == 7);
    KTEST_EXPECT(of_get_ibm_chip_id(&lone) == -1);
    KTEST_EXPECT(of_get_ibm_chip_id(nullptr) == -1);
    KTEST_EXPECT(cpu_to_chip_id(0) == -1);  // the board gives none
    KTEST_EXPECT(cpu_phys_id_matches(0, 0x100000000ull));  // only the low 32 bits count
    KTEST_EXPECT(!cpu_phys_id_matches(0, 1));
}

// The text of one record and summary for given facts.
bool cpuinfo_text_is(const cpuinfo_facts& f, const char* text)
{
    seq_file m{};
    m.size = 1024;
    m.buf = static_cast<char*>(kzalloc(m.size, GFP_KERNEL));
    if (!m.buf)
        return false;
    cpuinfo_show_cpu(&m, 0, f);
    cpuinfo_show_summary(&m, f);
    bool same = m.count == strlen(text) && !memcmp(m.buf, text, m.count);
    if (!same)
        printk(KERN_ERR "ktest: cpuinfo gave:\n%.*s", int(m.count), m.buf);
    kfree(m.buf);
    return same;
}

void cpuinfo_record_of_an_e500v2()
{
    cpu_table_entry known{};
    known.pvr_mask = 0xffff0000;
    known.cpu_name = "e500v2";
    cpuinfo_facts f{};
    f.entry = &known;
    f.pvr = 0x80211051;
    f.loops_per_jiffy = 500000;  // 250.00 bogomips at 250 Hz
    f.tb_freq = 125000000;
    f.board = "P1010 RDB";
    f.model = "fsl,P1010RDB";
    f.memory = 256ul << 20;
    // No frequency, no clock line; the board record adds nothing when its hooks are unset.
    void (*show)(seq_file*) = ppc_md.cpuinfo_show;
    void (*percpu)(seq_file*, int) = ppc_md.cpuinfo_show_percpu;
    ppc_md.cpuinfo_show = nullptr;
    ppc_md.cpuinfo_show_percpu = nullptr;
    KTEST_EXPECT(cpuinfo_text_is(f, "processor\t: 0\n"
                                    "cpu\t\t: e500v2\n"
                                    "revision\t: 5.1 (pvr 8021 1051)\n"
                                    "bogomips\t: 250.00\n"
                                    "\n"
                                    "timebase\t: 125000000\n"
                                    "platform\t: P1010 RDB\n"
                                    "model\t\t: fsl,P1010RDB\n"
                                    "Memory\t\t: 256 MB\n"));
    // A processor only the generic entry matched, with a clock.
    known.pvr_mask = 0;
    f.freq = 400000001;
    f.board = nullptr;
    f.model = nullptr;
    KTEST_EXPECT(cpuinfo_text_is(f, "processor\t: 0\n"
                                    "cpu\t\t: unknown (80211051)\n"
                                    "clock\t\t: 400.000001MHz\n"
                                    "revision\t: 5.1 (pvr 8021 1051)\n"
                                    "bogomips\t: 250.00\n"
                                    "\n"
                                    "timebase\t: 125000000\n"
                                    "Memory\t\t: 256 MB\n"));
    ppc_md.cpuinfo_show = show;
    ppc_md.cpuinfo_show_percpu = percpu;
}

void cpuinfo_revision_forms()
{
    const struct {
        u32 pvr;
        unsigned short major, minor;
    } cases[] = {
        {0x80211051, 5, 1},   // version 0x8021: major from bits 4-7
        {0x80040210, 2, 0},   // 0x8004: major from bits 8-11
        {0x004e1203, 2, 3},   // POWER9-style: minor a whole byte
        {0x10080305, 2, 5},   // major one less
        {0x00200012, 2, 2},   // major one more
        {0x00401234, 0x12, 0x34},
    };
    for (const auto& c : cases) {
        unsigned short major, minor;
        cpuinfo_revision(c.pvr, &major, &minor);
        KTEST_EXPECT(major == c.major && minor == c.minor);
    }
}

void cpuinfo_has_one_record_at_position_zero()
{
    seq_file m{};
    s64 pos = 0;
    KTEST_EXPECT(arch_cpuinfo_seq_ops.start(&m, &pos) == reinterpret_cast<void*>(1));
    KTEST_EXPECT(arch_cpuinfo_seq_ops.next(&m, reinterpret_cast<void*>(1), &pos) == nullptr && pos == 1);
    pos = 0x100000000ll;  // the upper half is cleared: position 0 again
    KTEST_EXPECT(arch_cpuinfo_seq_ops.start(&m, &pos) == reinterpret_cast<void*>(1) && pos == 0);
    pos = 3;
    KTEST_EXPECT(arch_cpuinfo_seq_ops.start(&m, &pos) == nullptr);
}

// The live record names the emulated core and its time base; the summary ends with memory.
void cpuinfo_of_the_running_core()
{
    seq_file m{};
    m.size = 1024;
    m.buf = static_cast<char*>(kzalloc(m.size, GFP_KERNEL));
    if (!KTEST_EXPECT(m.buf != nullptr))
        return;
    s64 pos = 0;
    void* v = arch_cpuinfo_seq_ops.start(&m, &pos);
    KTEST_EXPECT(v && arch_cpuinfo_seq_ops.show(&m, v) == 0);
    m.buf[min(m.count, m.size - 1)] = 0;
    const char head[] = "processor\t: 0\ncpu\t\t: e500v2\n";
    KTEST_EXPECT(!strncmp(m.buf, head, sizeof(head) - 1));
    char line[40];
    snprintf(line, sizeof(line), "timebase\t: %u\n", ppc_tb_freq);
    KTEST_EXPECT(strstr(m.buf, line) != nullptr);
    KTEST_EXPECT(strstr(m.buf, "Memory\t\t: 256 MB\n") != nullptr);
    kfree(m.buf);
}

}  // namespace

extern const test_case cpu_sysfs_cases[] = {
    {"processor_device_and_id", processor_device_and_id},
    {"speculation_reports_follow_the_mitigations", speculation_reports_follow_the_mitigations},
    {"boot_sets_the_mitigations_unless_told_not_to", boot_sets_the_mitigations_unless_told_not_to},
    {"cpu_setup_hook_of_the_running_record", cpu_setup_hook_of_the_running_record},
    {"tree_caches_as_index_directories", tree_caches_as_index_directories},
    {"one_set_cache_is_fully_associative", one_set_cache_is_fully_associative},
    {"performance_monitor_has_one_holder", performance_monitor_has_one_holder},
    {"counters_enabled_once", counters_enabled_once},
    {"chip_id_from_an_ancestor", chip_id_from_an_ancestor},
    {"cpuinfo_record_of_an_e500v2", cpuinfo_record_of_an_e500v2},
    {"cpuinfo_revision_forms", cpuinfo_revision_forms},
    {"cpuinfo_has_one_record_at_position_zero", cpuinfo_has_one_record_at_position_zero},
    {"cpuinfo_of_the_running_core", cpuinfo_of_the_running_core},
};
extern const unsigned cpu_sysfs_case_count = sizeof(cpu_sysfs_cases) / sizeof(cpu_sysfs_cases[0]);

}  // namespace varnu::ktest
