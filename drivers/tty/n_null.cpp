// N_NULL: the discipline of last resort. It takes nothing and gives nothing: reads and writes
// fail, and since it never opens any receive room the flip-buffer feed passes it no characters,
// which stay in the port's buffers.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/tty_ldisc.h>

#include "pty.h"

namespace varnu {

namespace {

int n_null_open(tty_struct* tty) { return 0; }

void n_null_close(tty_struct* tty) {}

ssize_t n_null_read(tty_struct* tty, filp* file, unsigned char __user* buf, size_t nr)
{
    return -EOPNOTSUPP;
}

ssize_t n_null_write(tty_struct* tty, filp* file, const unsigned char* buf, size_t nr)
{
    return -EOPNOTSUPP;
}

void n_null_receive_buf(tty_struct* tty, const unsigned char* cp, const char* fp, int count) {}

ldisc_ops null_ldisc = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_null",
    .open = n_null_open,
    .close = n_null_close,
    .read = n_null_read,
    .write = n_null_write,
    .receive_buf = n_null_receive_buf,
};

}  // namespace

int n_null_init()
{
    BUG_ON(tty_register_ldisc(N_NULL, &null_ldisc));
    return 0;
}
device_initcall(n_null_init);

}  // namespace varnu
