// Messages of an attached device, the consistency-check report, buffer helpers and the
// accounting of the PEBs held back for replacing PEBs that go bad.
#include <stdarg.h>

#include <varnu/bug.h>
#include <varnu/sched.h>
#include <varnu/sprintf.h>

#include "ubi.h"

namespace varnu {

void ubi_msg(const ubi_device* ubi, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    printk(KERN_NOTICE "ubi%d: %pV\n", ubi->ubi_num, &vaf);
    va_end(args);
}

void ubi_warn_func(const ubi_device* ubi, const char* func, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    printk(KERN_WARNING "ubi%d warning: %s: %pV\n", ubi->ubi_num, func, &vaf);
    va_end(args);
}

void ubi_err_func(const ubi_device* ubi, const char* func, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    printk(KERN_ERR "ubi%d error: %s: %pV\n", ubi->ubi_num, func, &vaf);
    va_end(args);
}

void ubi_assert_failed(const char* func, unsigned line)
{
    printk(KERN_CRIT "UBI assert failed in %s at %u (pid %d)\n", func, line, current->pid);
    dump_stack();
}

int buffer_is_pattern(const void* buf, u8 patt, int size)
{
    const u8* p = static_cast<const u8*>(buf);
    for (int i = 0; i < size; i++)
        if (p[i] != patt)
            return 0;
    return 1;
}

void calculate_bad_block_reserve(ubi_device* ubi)
{
    ubi->reserved_for_bad_level = ubi->bad_peb_limit - ubi->bad_peb_count;
    if (ubi->reserved_for_bad_level < 0) {
        ubi->reserved_for_bad_level = 0;
        ubi_warn(ubi,
                 "number of bad PEBs (%d) is above the expected limit (%d), not reserving any "
                 "PEBs for bad PEB handling, will use available PEBs (if any)",
                 ubi->bad_peb_count, ubi->bad_peb_limit);
    }
}

void update_bad_block_reserve(ubi_device* ubi)
{
    int need = ubi->reserved_for_bad_level - ubi->reserved_for_bad;
    if (need <= 0 || !ubi->avail_pebs)
        return;
    if (need > ubi->avail_pebs)
        need = ubi->avail_pebs;
    ubi->avail_pebs -= need;
    ubi->rsvd_pebs += need;
    ubi->reserved_for_bad += need;
    ubi_msg(ubi, "reserved more %d PEBs for bad PEB handling", need);
}

}  // namespace varnu
