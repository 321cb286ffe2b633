// /proc/tty: the line disciplines, the registered terminal drivers with their device ranges,
// and one entry per driver that has its own text in "tty/driver".
#include <varnu/devnum.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/stat.h>
#include <varnu/tty.h>
#include <varnu/tty_ldisc.h>

#include "internal.h"
#include "sysfiles.h"

namespace varnu {

namespace {

proc_dir_entry* proc_tty_driver;

void show_tty_range(seq_file* m, tty_driver* p, dev_t from, unsigned num)
{
    seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
    seq_printf(m, "/dev/%-8s ", p->name);
    if (p->num > 1)
        seq_printf(m, "%3d %d-%d ", int(MAJOR(from)), int(MINOR(from)),
                   int(MINOR(from) + num - 1));
    else
        seq_printf(m, "%3d %7d ", int(MAJOR(from)), int(MINOR(from)));
    switch (p->type) {
    case TTY_DRV_TYPE_SYSTEM:
        seq_puts(m, "system");
        if (p->subtype == 1)
            seq_puts(m, ":/dev/tty");
        else if (p->subtype == 2)
            seq_puts(m, ":vtmaster");
        else if (p->subtype == 3)
            seq_puts(m, ":console");
        break;
    case TTY_DRV_TYPE_CONSOLE:
        seq_puts(m, "console");
        break;
    case TTY_DRV_TYPE_SERIAL:
        seq_puts(m, "serial");
        break;
    case TTY_DRV_TYPE_PTY:
        if (p->subtype == PTY_SUBTYPE_MASTER)
            seq_puts(m, "pty:master");
        else if (p->subtype == PTY_SUBTYPE_SLAVE)
            seq_puts(m, "pty:slave");
        else
            seq_puts(m, "pty");
        break;
    default:
        seq_printf(m, "type:%d.%d", int(p->type), int(p->subtype));
    }
    seq_putc(m, '\n');
}

void show_pseudo_driver(seq_file* m, const char* path, const char* name, int minor,
                        const char* kind)
{
    seq_printf(m, "%-20s /dev/%-8s ", path, name);
    seq_printf(m, "%3d %7d ", 5, minor);
    seq_puts(m, kind);
}

int tty_drivers_show(seq_file* m, void* v)
{
    tty_driver* p = container_of(static_cast<list_head*>(v), &tty_driver::tty_drivers);
    if (&p->tty_drivers == tty_driver_list.next) {
        show_pseudo_driver(m, "/dev/tty", "tty", 0, "system:/dev/tty\n");
        show_pseudo_driver(m, "/dev/console", "console", 1, "system:console\n");
        show_pseudo_driver(m, "/dev/ptmx", "ptmx", 2, "system\n");
    }
    dev_t from = MKDEV(unsigned(p->major), unsigned(p->minor_start));
    dev_t to = from + p->num;
    while (MAJOR(from) < MAJOR(to)) {
        dev_t next = MKDEV(MAJOR(from) + 1, 0);
        show_tty_range(m, p, from, next - from);
        from = next;
    }
    if (from != to)
        show_tty_range(m, p, from, to - from);
    return 0;
}

void* tty_drivers_start(seq_file* m, s64* pos)
{
    mutex_lock(&tty_table_mutex);
    return seq_list_start(&tty_driver_list, *pos);
}

void* tty_drivers_next(seq_file* m, void* v, s64* pos)
{
    return seq_list_next(v, &tty_driver_list, pos);
}

void tty_drivers_stop(seq_file* m, void* v)
{
    mutex_unlock(&tty_table_mutex);
}

int tty_ldiscs_show(seq_file* m, void* v)
{
    tty_ldiscs_seq_show(m);
    return 0;
}

// The driver's own show takes the driver in place of the record.
int tty_driver_entry_show(seq_file* m, void* v)
{
    auto* driver = static_cast<tty_driver*>(m->private_);
    return driver->ops->proc_show(m, driver);
}

}  // namespace

const seq_operations tty_drivers_seq_ops = {
    .start = tty_drivers_start,
    .stop = tty_drivers_stop,
    .next = tty_drivers_next,
    .show = tty_drivers_show,
};

void tty_driver_proc_add(tty_driver* driver)
{
    // Before proc start-up there is no directory yet: proc_tty_init adds the entry later.
    if (!proc_tty_driver || !driver->driver_name || driver->proc_entry || !driver->ops ||
        !driver->ops->proc_show)
        return;
    driver->proc_entry = proc_create_single_data(driver->driver_name, 0, proc_tty_driver,
                                                 tty_driver_entry_show, driver);
}

void tty_driver_proc_remove(tty_driver* driver)
{
    if (!driver->proc_entry)
        return;
    remove_proc_entry(driver->driver_name, proc_tty_driver);
    driver->proc_entry = nullptr;
}

void proc_tty_init()
{
    if (!proc_mkdir("tty", nullptr))
        return;
    (void)proc_mkdir("tty/ldisc", nullptr);
    proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
    (void)proc_create_single("tty/ldiscs", 0, nullptr, tty_ldiscs_show);
    (void)proc_create_seq("tty/drivers", 0, nullptr, &tty_drivers_seq_ops);
    // Drivers registered before /proc existed get their entries now.
    mutex_guard g(&tty_table_mutex);
    for (tty_driver* p : list_entries(&tty_driver_list, &tty_driver::tty_drivers))
        tty_driver_proc_add(p);
}

}  // namespace varnu
