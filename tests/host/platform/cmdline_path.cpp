// Host stand-ins for task_cmdline_read and file_path (see host_cmdline_path.h).
#include <string.h>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/mm.h>

#include <host_cmdline_path.h>

namespace varnu::host {
const char* task_cmdline;
size_t task_cmdline_len;
const char* file_path_text;
}  // namespace varnu::host

namespace varnu {

int task_cmdline_read(task_struct* task, char* buffer, int buflen)
{
    if (!host::task_cmdline || buflen <= 0)
        return 0;
    size_t n = host::task_cmdline_len < size_t(buflen) ? host::task_cmdline_len : size_t(buflen);
    memcpy(buffer, host::task_cmdline, n);
    return int(n);
}

char* file_path(filp* file, char* buf, int buflen)
{
    if (!host::file_path_text)
        return ERR_PTR<char>(-ENAMETOOLONG);
    size_t n = strlen(host::file_path_text) + 1;
    if (n > size_t(buflen))
        return ERR_PTR<char>(-ENAMETOOLONG);
    char* p = buf + buflen - n;
    memcpy(p, host::file_path_text, n);
    return p;
}

}  // namespace varnu
