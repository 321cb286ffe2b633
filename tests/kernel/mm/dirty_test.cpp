// The dirty-limit settings on the running board: /proc/sys/vm serves them, a byte setting
// clears its ratio (and the other way round), a refused write changes nothing, and
// /proc/vmstat shows the thresholds they make.
// The suite header first: its `current` is the case record, before the task macro.
#include "../ktest.h"
#include "../kfile.h"

#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/dirty_limits.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/kstrtox.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/string.h>
#include <uapi/varnu/fcntl.h>

namespace varnu::ktest {

namespace {

bool reads(const char* name, const char* want)
{
    char got[32];
    return read_file(name, got, sizeof(got)) >= 0 && strcmp(got, want) == 0;
}

// The value of one "name value" line of /proc/vmstat, or -1.
long vmstat_value(const char* name)
{
    static char text[4096];
    if (read_file("/ktdirty/vmstat", text, sizeof(text)) <= 0)
        return -1;
    size_t len = strlen(name);
    for (const char* line = text; *line;) {
        if (!strncmp(line, name, len) && line[len] == ' ')
            return long(simple_strtoul(line + len + 1, nullptr, 10));
        const char* nl = strchr(line, '\n');
        if (!nl)
            break;
        line = nl + 1;
    }
    return -1;
}

void settings_through_proc()
{
    KTEST_EXPECT(make_dir("/ktdirty") == 0);
    path dir;
    if (!KTEST_EXPECT(kern_path("/ktdirty", WALK_DIRECTORY, &dir) == 0))
        return;
    KTEST_EXPECT(mount_from_user_strings("proc", &dir, "proc", 0, nullptr) == 0);
    path_put(&dir);

    const int saved_ratio = vm_dirty_ratio;
    const unsigned long saved_bytes = vm_dirty_bytes;
    const int saved_bg_ratio = dirty_background_ratio;
    const unsigned long saved_bg_bytes = dirty_background_bytes;
    vm_dirty_ratio = 20;
    vm_dirty_bytes = 0;
    dirty_background_ratio = 10;
    dirty_background_bytes = 0;

    KTEST_EXPECT(reads("/ktdirty/sys/vm/dirty_ratio", "20\n"));
    KTEST_EXPECT(reads("/ktdirty/sys/vm/dirty_background_ratio", "10\n"));
    KTEST_EXPECT(reads("/ktdirty/sys/vm/dirty_expire_centisecs", "3000\n"));
    KTEST_EXPECT(reads("/ktdirty/sys/vm/dirty_writeback_centisecs", "500\n"));
    KTEST_EXPECT(reads("/ktdirty/sys/vm/laptop_mode", "0\n"));

    // Less than two pages is refused and changes nothing.
    KTEST_EXPECT(write_file("/ktdirty/sys/vm/dirty_bytes", "4096") == -EINVAL);
    KTEST_EXPECT(reads("/ktdirty/sys/vm/dirty_ratio", "20\n"));
    KTEST_EXPECT(write_file("/ktdirty/sys/vm/dirty_bytes", "8192") == 4);
    KTEST_EXPECT(reads("/ktdirty/sys/vm/dirty_ratio", "0\n"));
    KTEST_EXPECT(write_file("/ktdirty/sys/vm/dirty_background_bytes", "4096") == 4);
    KTEST_EXPECT(reads("/ktdirty/sys/vm/dirty_background_ratio", "0\n"));
    KTEST_EXPECT(vmstat_value("nr_dirty_threshold") == 2);
    KTEST_EXPECT(vmstat_value("nr_dirty_background_threshold") == 1);

    KTEST_EXPECT(write_file("/ktdirty/sys/vm/dirty_ratio", "20") == 2);
    KTEST_EXPECT(reads("/ktdirty/sys/vm/dirty_bytes", "0\n"));
    KTEST_EXPECT(write_file("/ktdirty/sys/vm/dirty_background_ratio", "10") == 2);
    KTEST_EXPECT(reads("/ktdirty/sys/vm/dirty_background_bytes", "0\n"));
    KTEST_EXPECT(vmstat_value("nr_dirty_threshold") > 2);

    vm_dirty_bytes = saved_bytes;
    vm_dirty_ratio = saved_ratio;
    dirty_background_bytes = saved_bg_bytes;
    dirty_background_ratio = saved_bg_ratio;
    writeback_set_ratelimit();

    // The closes above may have left their final releases to the delayed list.
    flush_delayed_fput();
    path mp;
    if (KTEST_EXPECT(kern_path("/ktdirty", WALK_DIRECTORY, &mp) == 0))
        KTEST_EXPECT(mount_umount_path(&mp, 0) == 0);
    KTEST_EXPECT(remove_top_dir("ktdirty") == 0);
}

}  // namespace

extern const test_case dirty_cases[] = {
    {"dirty limits: /proc/sys/vm settings pair, refuse and show in /proc/vmstat", settings_through_proc},
};
extern const unsigned dirty_case_count = sizeof(dirty_cases) / sizeof(dirty_cases[0]);

}  // namespace varnu::ktest
