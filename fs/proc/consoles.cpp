// /proc/consoles: the registered consoles in list order, walked under the console lock,
// with their operations, flags and terminal device.
#include <varnu/console.h>
#include <varnu/devnum.h>
#include <varnu/init.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/tty.h>

#include "sysfiles.h"

namespace varnu {

namespace {

int consoles_show(seq_file* m, void* v)
{
    struct flag_letter {
        u16 flag;
        char letter;
    };
    static constexpr flag_letter letters[] = {
        {CONSOLE_ENABLED, 'E'}, {CONSOLE_DEVICE, 'C'}, {CONSOLE_BOOT, 'B'},
        {CONSOLE_REPLAY, 'p'},  {0x20, 'b'},           {CONSOLE_ANYTIME, 'a'},
    };
    auto* con = static_cast<console*>(v);
    char flags[sizeof(letters) / sizeof(letters[0]) + 1];
    unsigned n = 0;
    for (const flag_letter& f : letters)
        flags[n++] = (con->flags & f.flag) ? f.letter : ' ';
    flags[n] = 0;
    dev_t dev = 0;
    if (con->device) {
        int index = 0;
        tty_driver* driver = con->device(con, &index);
        if (driver)
            dev = MKDEV(unsigned(driver->major), unsigned(driver->minor_start)) + unsigned(index);
    }
    seq_set_pad_width(m, 20);
    seq_printf(m, "%s%d", con->name, con->index);
    seq_pad(m, ' ');
    seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-', con->write ? 'W' : '-',
               con->unblank ? 'U' : '-', flags);
    if (dev)
        seq_printf(m, " %4d:%d", int(MAJOR(dev)), int(MINOR(dev)));
    seq_putc(m, '\n');
    return 0;
}

void* consoles_start(seq_file* m, s64* pos)
{
    console_lock();
    s64 off = 0;
    for (console* con = console_drivers; con; con = con->next)
        if (off++ == *pos)
            return con;
    return nullptr;
}

void* consoles_next(seq_file* m, void* v, s64* pos)
{
    ++*pos;
    return static_cast<console*>(v)->next;
}

void consoles_stop(seq_file* m, void* v)
{
    console_unlock();
}

__init_text int proc_consoles_init()
{
    (void)proc_create_seq("consoles", 0, nullptr, &consoles_seq_ops);
    return 0;
}

}  // namespace

const seq_operations consoles_seq_ops = {
    .start = consoles_start,
    .stop = consoles_stop,
    .next = consoles_next,
    .show = consoles_show,
};

fs_initcall(proc_consoles_init);

}  // namespace varnu
