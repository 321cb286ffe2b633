// Host stand-in for task_cmdline_read (see host_cmdline_path.h).
#include <string.h>

#include <varnu/fs.h>
#include <varnu/mm.h>

#include <host_cmdline_path.h>

namespace varnu::host {
// Whatever bytes a test points these at are what task_cmdline_read copies out, for any task.
const char* task_cmdline;
size_t task_cmdline_len;
}  // namespace varnu::host

namespace varnu {

int task_cmdline_read(task_struct* task, char* buffer, int buflen)
{
    if (!host::task_cmdline || buflen <= 0)
        return 0;
    // Cut to fit, no terminator added: 10 bytes with buflen 4 return 4.
    size_t n = host::task_cmdline_len < size_t(buflen) ? host::task_cmdline_len : size_t(buflen);
    memcpy(buffer, host::task_cmdline, n);
    return int(n);
}

}  // namespace varnu
