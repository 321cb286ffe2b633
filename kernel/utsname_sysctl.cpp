// The "kernel" sysctl files of the UTS strings: each shows or changes the string of the
// caller's own namespace.
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/rwsem.h>
#include <varnu/string.h>
#include <varnu/utsname.h>

namespace varnu {

// The field of the current namespace that stands where the entry's data stands in the
// initial one; none for an entry that does not point into init_uts_ns's strings.
static char* uts_field(const sysctl_table* table)
{
    auto* base = reinterpret_cast<char*>(&init_uts_ns.name);
    auto* data = static_cast<char*>(table->data);
    if (data < base || data + table->maxlen > base + sizeof(uts_names))
        return nullptr;
    return reinterpret_cast<char*>(utsname()) + (data - base);
}

int uts_sysctl_string(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                      s64* ppos)
{
    char* field = uts_field(table);
    if (!field || table->maxlen != int(UTS_NAME_LEN + 1))
        return -EINVAL;
    char tmp[UTS_NAME_LEN + 1];
    sysctl_table copy = *table;
    copy.data = tmp;
    // The semaphore is never held across the user copies of proc_dostring.
    {
        rwsem_read_guard r(&uts_strings_lock);
        memcpy(tmp, field, sizeof(tmp));
    }
    int err = proc_dostring(&copy, write, buffer, lenp, ppos);
    if (err || !write)
        return err;
    {
        rwsem_write_guard w(&uts_strings_lock);
        memcpy(field, tmp, sizeof(tmp));
    }
    notify_sysctl_pollers(table->poll);
    return 0;
}

static constinit sysctl_poll hostname_poll = {ATOMIC_INIT(0), wait_queue_head_init(hostname_poll.wait)};
static constinit sysctl_poll domainname_poll = {ATOMIC_INIT(0), wait_queue_head_init(domainname_poll.wait)};

sysctl_table uts_kern_table[] = {
    {"ostype", init_uts_ns.name.sysname, sizeof(init_uts_ns.name.sysname), 0444, nullptr,
     uts_sysctl_string, nullptr, nullptr, nullptr},
    {"osrelease", init_uts_ns.name.release, sizeof(init_uts_ns.name.release), 0444, nullptr,
     uts_sysctl_string, nullptr, nullptr, nullptr},
    {"version", init_uts_ns.name.version, sizeof(init_uts_ns.name.version), 0444, nullptr,
     uts_sysctl_string, nullptr, nullptr, nullptr},
    {"hostname", init_uts_ns.name.nodename, sizeof(init_uts_ns.name.nodename), 0644, nullptr,
     uts_sysctl_string, &hostname_poll, nullptr, nullptr},
    {"domainname", init_uts_ns.name.domainname, sizeof(init_uts_ns.name.domainname), 0644, nullptr,
     uts_sysctl_string, &domainname_poll, nullptr, nullptr},
    {},
};

static sysctl_table uts_root_table[] = {
    {"kernel", nullptr, 0, 0555, uts_kern_table, nullptr, nullptr, nullptr, nullptr},
    {},
};

void uts_sysctl_notify(int proc)
{
    if (proc < UTS_PROC_OSTYPE || proc > UTS_PROC_DOMAINNAME)
        return;
    notify_sysctl_pollers(uts_kern_table[proc].poll);
}

void __init_text uts_sysctl_init()
{
    (void)register_sysctl_table(uts_root_table);
}

static int __init_text uts_sysctl_initcall()
{
    uts_sysctl_init();
    return 0;
}
device_initcall(uts_sysctl_initcall);

}  // namespace varnu
