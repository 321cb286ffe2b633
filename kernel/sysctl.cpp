// The sysctl string handler and the poll notification of an entry. See varnu/sysctl.h: the
// registration here is a PLACEHOLDER until the /proc/sys tree exists.
#include <varnu/errno.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>

namespace varnu {

void sysctl_poll_notify(sysctl_poll* poll)
{
    if (!poll)
        return;
    atomic_inc(&poll->event);
    wake_up_interruptible(&poll->wait);
}

int proc_dostring(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    char* data = static_cast<char*>(table->data);
    if (!data || table->maxlen <= 0 || *ppos < 0) {
        *lenp = 0;
        return -EINVAL;
    }
    size_t maxlen = size_t(table->maxlen);
    size_t cur = strnlen(data, maxlen - 1);

    if (!write) {
        if (*lenp == 0 || u64(*ppos) >= cur) {
            *lenp = 0;
            return 0;
        }
        size_t pos = size_t(*ppos);
        size_t n = cur - pos < *lenp ? cur - pos : *lenp;
        if (user_copy_out(buffer, data + pos, n))
            return -EFAULT;
        if (n < *lenp) {
            char nl = '\n';
            if (user_copy_out(static_cast<char __user*>(buffer) + n, &nl, 1))
                return -EFAULT;
            n++;
        }
        *lenp = n;
        *ppos += s64(n);
        return 0;
    }

    // A write that starts beyond the end would leave a hole of undefined characters.
    if (u64(*ppos) > cur)
        return -EINVAL;
    size_t pos = size_t(*ppos);
    size_t room = maxlen - 1 - pos;
    size_t n = *lenp < room ? *lenp : room;
    // Staged, so that a faulting user buffer leaves the old value whole.
    char stage[256];
    char* tmp = stage;
    if (n > sizeof(stage))
        return -EINVAL;  // no string entry is this long
    if (user_copy_in(tmp, buffer, n))
        return -EFAULT;
    size_t k = 0;
    while (k < n && tmp[k] != '\0' && tmp[k] != '\n')
        k++;
    memcpy(data + pos, tmp, k);
    data[pos + k] = '\0';
    // The whole write is taken: what does not fit is dropped, not left for a retry.
    *ppos += s64(*lenp);
    return 0;
}

sysctl_header* register_sysctl_table(sysctl_table* table)
{
    return nullptr;
}

}  // namespace varnu
