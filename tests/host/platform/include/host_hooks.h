// Hooks of the host tests into the kernel's private state: resets to the state start-up
// leaves, so that a case does not see what an earlier one left behind, and looks at what a
// subsystem holds. Each is defined after its kernel source, in the same translation unit, by
// the source's hook file in tests/host/platform/hooks (CMakeLists.txt); the kernel sources
// themselves hold nothing for the tests.
#pragma once

#include <varnu/types.h>
#include <varnu/ucount.h>

#include <host_alloc.h>

namespace varnu {

struct cpuhp_cpu_state;
struct in6_addr;
struct jffs2_fs_info;
struct jffs2_inode_cache;
struct kmem_cache;
struct qos_request;
struct user_namespace;

// ---- drivers ----
// The CMOS clock driver (drivers/rtc/rtc-cmos.cpp): its start-up step (the one-time probe of
// "rtc_cmos"), and forgetting it again (driver unregistered, no clock bound, state as at
// boot) so that the next case binds afresh; the alarm expiry it recorded last.
int rtc_cmos_host_init();
void rtc_cmos_host_reset();
s64 rtc_cmos_host_alarm_expires();
// The generic clock driver (drivers/rtc/rtc-generic.cpp): its start-up step and its undoing.
int rtc_generic_host_init();
void rtc_generic_host_reset();
// The switch framework's identifier counter (the last identifier handed out): read, and set
// so that a case can reach its end without four billion registrations.
int switch_host_counter();
void switch_host_set_counter(int value);
// The number the family "switch" was given at registration.
int switch_host_family_id();
// Device core dumps: the "disabled" switch cannot be cleared, so that the cases which turn it
// on can be run beside the others, the test clears it afterwards.
void devcoredump_host_enable();
// The 8250 core: forgets every registration, as after a fresh boot, so that each case starts
// from an empty table. The caller has removed what it registered.
void serial8250_reset_for_test();
// The programs' redirect state: nothing pending, and the unusable-verdict warning not yet
// printed (it is once per boot).
void filter_redirect_reset_for_test();
// The programs' shared tunnel route: freed, so that the next ask creates it again (a case
// that set a tunnel key calls it once its buffers are freed).
void filter_tunnel_reset_for_test();
// Forgets every machine hog of the GPIO library, as at boot.
void gpiolib_forget_hogs_for_test();
// PCI power states: the PME poll list emptied and its work cancelled, the "Refused to change
// power state" rate limit and pci_min_d3_delay as at boot.
void pci_pm_reset_for_test();
// The RAS consumer count: its start-up step (debugfs "ras/daemon_active"), the directory it
// made, and removing that directory again (the count is the open handles' own).
struct dentry;
int ras_host_init();
dentry* ras_host_dir();
void ras_host_reset();
// The thermal class: its governors and class registered once a process (without the event
// family, which needs generic netlink); whether the critical power-off was asked for, and
// forgetting that it was.
[[nodiscard]] int thermal_host_setup();
bool thermal_host_poweroff_requested();
void thermal_host_reset_poweroff();
// The SoC information helpers (drivers/soc/fsl/fsl_soc.cpp): every cache back to "not read".
void fsl_soc_host_reset();
// The QUICC Engine core: unmapped, its tree lookups and caches unread, the SNUM table and the
// firmware record as before start-up (the mapping itself is the test's). qe_host_start runs
// the start-up initcall.
void qe_host_reset();
[[nodiscard]] int qe_host_start();
// The multi-user RAM allocator: not set up, every block record freed, the pool destroyed (the
// mapping is the test's). cpm_muram_host_start runs the communication processors' initcall.
void cpm_muram_host_reset();
[[nodiscard]] int cpm_muram_host_start();
// What a QE user still holds: the MURAM blocks allocated and the SNUMs taken.
unsigned cpm_muram_host_blocks();
unsigned qe_host_snums_taken();

// ---- files ----
// Buffer heads: the rate limits of the lookup-failure and I/O-error messages start afresh;
// the lookup cache is emptied (its buffers released).
void buffer_host_reset();
// The count of bdflush's warnings starts afresh.
void bdflush_host_reset();
// The buffer in slot i (0 the most recent) of the lookup cache, or null.
struct buffer_head;
buffer_head* buffer_host_lru_slot(unsigned i);
// Lifts the silence that writing a value with bit 0x4 to drop_caches imposes.
void drop_caches_host_reset();
// Forgets the count at which the file-max message was last printed.
void file_table_host_reset_limit_report();
// Runs now the mount releases that the calling task and the cleanup worker have queued.
void flush_deferred_mount_cleanups();
// How many more times the old stat record's warning is printed.
void host_set_old_stat_warnings(int left);
// Forgets the "retain_initrd" option.
void initramfs_test_reset();
// Called between a new mark connector's set-up and its installation (asm/test_taps.h), so
// that a test can make another creator win the race.
extern void (*notify_conn_race_hook)(void** connp);

// ---- the kernel ----
// CPU hotplug: the boot processor's record, and every state freed again.
cpuhp_cpu_state* cpuhp_boot_state();
void cpuhp_test_reset();
// ISA DMA: the start-up table (channel 4 held by "cascade").
void isa_dma_test_reset();
// PM QoS: the class's constraints as a fresh boot leaves them; a request's timeout run now.
void pm_qos_test_reset();
void pm_qos_test_expire(qos_request* req);
// The log and console state of a fresh boot, with the static 128 KiB ring (the console,
// syslog and /dev/kmsg state included).
void printk_test_reset();
void console_test_reset();
void syslog_test_reset();
void devkmsg_test_reset();
// The count of `type` in the (namespace, uid) record, 0 when there is none.
int ucount_read(user_namespace* ns, kuid_t uid, ucount_type type);
// Workqueues, for the host tests of their callers, which run no worker threads:
// workqueue_host_setup() sets the system workqueues up once per process (before going online,
// so nothing wants a thread) and makes every flush and cancel first run
// workqueue_host_run_pending(), which runs each item queued on any pool in the caller's
// context as a worker would, until none is left. workqueue_host_reset(), for the workqueue's
// own tests, from a task that may sleep: destroys every workqueue, ends every worker and frees
// what start-up made, so that the next case starts from nothing.
void workqueue_host_setup();
void workqueue_host_reset();
void workqueue_host_run_pending();

// The timer wheel's softirq once, in softirq context as an interrupt's exit runs it: the
// timers due by jiffies run (timer_tick.cpp).
void timer_softirq_host_run();

// ---- LEDs ----
// The class "leds" made once per process (its start-up's result); the built-in triggers
// registered once, in start-up's order; the heartbeat trigger's panic forgotten; the beat's
// timer of an LED the heartbeat drives.
struct led_classdev;
struct wheel_timer;
int leds_host_setup();
void ledtrig_host_setup();
void heartbeat_host_reset_panic();
wheel_timer* heartbeat_host_timer(led_classdev* led);

// ---- memory ----
// Forgets that mremap's private-duplicate message was printed (it is printed once per boot).
void mremap_host_reset_report();
// The swap slot caches inactive and disabled, every cached slot given back to its area.
void swap_slots_host_reset();
// The per-CPU allocator: a first chunk over `unit` (32768 bytes, page aligned), every created
// chunk destroyed first; the warning budget restored; chunks on all the lists; the balance
// work run now.
void percpu_test_setup(void* unit);
void percpu_test_teardown();
int percpu_chunk_count();
void percpu_test_balance();
// The object allocator started afresh over a freshly booted page allocator (the real
// allocator's binaries only), and its sysfs aliases forgotten.
void slab_state_reset();
void slab_sysfs_state_reset();

// ---- TCP ----
// The host-wide challenge-ACK budget starts afresh: the next challenge draws a new one.
void tcp_challenge_budget_reset();

// ---- IPv6 neighbour discovery ----
// No warning about the deprecated neighbour time names printed yet.
void ndisc_host_reset_warnings();

// ---- IPv6 route exceptions ----
// The bucket of an exception's key (its source null when the entry has no source prefix).
unsigned fib6_exception_host_bucket(const in6_addr* dst, const in6_addr* src);

// ---- network scheduling ----
// The registry of discipline kinds and the shared rate tables as start-up leaves them (the
// built-in kinds registered again); the default discipline back to fq_codel and the transmit
// watchdog's once-only report not yet made.
void qdisc_registry_reset_for_test();
void qdisc_attach_reset_for_test();
// The automatic qdisc handles start again from their first value.
void tc_autohandle_reset_for_test();

// ---- fixed-link PHYs ----
// The software MDIO bus taken down (records, addresses, the bus and its platform device), as
// before start-up.
void fixed_mdio_bus_reset_for_test();
// The LXT and Realtek PHY driver arrays: unregistered as before start-up, and the records in
// their registration order (their count in *n).
void lxt_phy_drivers_unregister_for_test();
void realtek_phy_drivers_unregister_for_test();
struct phy_driver;
const phy_driver* lxt_phy_drivers_for_test(int* n);
const phy_driver* realtek_phy_drivers_for_test(int* n);

// ---- the PowerQUICC MDIO driver ----
// No QE MII master chosen yet, as before the first probe.
void fsl_pq_mdio_reset_for_test();

}  // namespace varnu

namespace varnu::host {

// The JFFS2 collector's walk to the next inode its checking phase takes, the walk's cursor
// moved past it; none once every bucket is passed.
jffs2_inode_cache* jffs2_gc_next_unchecked(jffs2_fs_info* c);
// Lets a test put the inode-number counter just below its wrap.
void set_next_ino(u32 value);
// Forgets which names the old numeric sysctl call has reported, as at boot.
void sysctl_binary_reset();
// Namespace inode numbers handed out and not yet given back.
int nsfs_inums_live();
// The cache of file lock records; with the allocator stand-in, the records allocated and not
// yet freed are its live objects.
const kmem_cache* file_lock_record_cache();
inline long file_locks_live() { return cache_objects_live(file_lock_record_cache()); }

}  // namespace varnu::host
