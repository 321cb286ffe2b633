// Module requests: the loader is run through the user-mode helper with a fixed argument list
// and environment. Requests are throttled: a slot of kmod_concurrent_max is taken for each,
// and a requester without a slot sleeps (killably, at most five seconds) for one.
#include <varnu/kmod.h>

#include <stdarg.h>

#include <varnu/async.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/module.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/umh.h>
#include <varnu/wait.h>

#include <asm/test_taps.h>

namespace varnu {

char modprobe_path[256] = "/sbin/modprobe";
atomic_t kmod_concurrent_max = ATOMIC_INIT(MAX_KMOD_CONCURRENT);

namespace {

constexpr long KMOD_WAIT_JIFFIES = long(5 * HZ);
constexpr int KMOD_RATELIMIT_INTERVAL = int(5 * HZ);
constexpr int KMOD_RATELIMIT_BURST = 10;

constinit wait_queue_head kmod_wq = wait_queue_head_init(kmod_wq);
ratelimit_state kmod_throttle_rs = ratelimit_state_of(KMOD_RATELIMIT_INTERVAL, KMOD_RATELIMIT_BURST);
ratelimit_state kmod_busy_rs = ratelimit_state_of(KMOD_RATELIMIT_INTERVAL, KMOD_RATELIMIT_BURST);
ratelimit_state kmod_kill_rs = ratelimit_state_of(KMOD_RATELIMIT_INTERVAL, KMOD_RATELIMIT_BURST);

bool take_slot()
{
    int v = atomic_read(&kmod_concurrent_max);
    while (v > 0) {
        if (atomic_try_cmpxchg(&kmod_concurrent_max, &v, v - 1))
            return true;
    }
    return false;
}

void free_modprobe_argv(helper_request* info)
{
    kfree(info->argv[3]);  // the module name's copy
    kfree(info->argv);
}

int call_modprobe(char* module_name, int wait)
{
    static char home[] = "HOME=/";
    static char term[] = "TERM=varnu";
    static char path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
    static char quiet[] = "-q";
    static char dashes[] = "--";
    static char* envp[] = {home, term, path, nullptr};

    auto** argv = static_cast<char**>(kmalloc_array(5, sizeof(char*), GFP_KERNEL));
    if (!argv)
        return -ENOMEM;
    char* name = kstrdup(module_name, GFP_KERNEL);
    if (!name) {
        kfree(argv);
        return -ENOMEM;
    }
    argv[0] = modprobe_path;
    argv[1] = quiet;
    argv[2] = dashes;
    argv[3] = name;
    argv[4] = nullptr;

    helper_request* info = call_usermodehelper_setup(modprobe_path, argv, envp, GFP_KERNEL, nullptr,
                                                     free_modprobe_argv, nullptr);
    if (!info) {
        kfree(name);
        kfree(argv);
        return -ENOMEM;
    }
    return call_usermodehelper_exec(info, wait | UMH_KILLABLE);
}

int request_module_va(bool wait, const char* fmt, va_list args)
{
    // An asynchronous call that waits for the loader can deadlock with a loader that waits
    // for asynchronous calls; it goes on, but is reported.
    WARN_ON_ONCE(wait && current_is_async());

    if (!modprobe_path[0])
        return -ENOENT;

    char module_name[MODULE_NAME_LEN];
    int n = vsnprintf(module_name, sizeof(module_name), fmt, args);
    if (n >= int(MODULE_NAME_LEN))
        return -ENAMETOOLONG;

    if (!take_slot()) {
        if (__ratelimit(&kmod_throttle_rs))
            pr_warn("request_module: kmod_concurrent_max (%u) close to 0 (max_modprobes: %u), for module %s, throttling...\n",
                    unsigned(atomic_read(&kmod_concurrent_max)), unsigned(MAX_KMOD_CONCURRENT),
                    module_name);
        auto cond = [] { return take_slot(); };
        long ret = wait_detail::wait_event_loop(&kmod_wq, TASK_KILLABLE, false, KMOD_WAIT_JIFFIES,
                                                cond, wait_detail::sleep_timed);
        if (ret == 0) {
            if (__ratelimit(&kmod_busy_rs))
                pr_warn("request_module: modprobe %s cannot be processed, kmod busy with %d threads for more than %d seconds now\n",
                        module_name, MAX_KMOD_CONCURRENT, int(KMOD_WAIT_JIFFIES / long(HZ)));
            return -ETIME;
        }
        if (ret < 0) {
            if (__ratelimit(&kmod_kill_rs))
                pr_warn("request_module: sigkill sent for modprobe %s, giving up\n", module_name);
            return int(ret);
        }
    }

    tap_module_request(module_name);
    int ret = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);

    atomic_inc(&kmod_concurrent_max);
    wake_up(&kmod_wq);
    return ret;
}

sysctl_table kmod_kern_table[] = {
    {"modprobe", modprobe_path, sizeof(modprobe_path), 0644, nullptr, proc_dostring, nullptr,
     nullptr, nullptr},
    {},
};

sysctl_table kmod_root_table[] = {
    {"kernel", nullptr, 0, 0555, kmod_kern_table, nullptr, nullptr, nullptr, nullptr},
    {},
};

__init_text int kmod_sysctl_init()
{
    (void)register_sysctl_table(kmod_root_table);
    return 0;
}
device_initcall(kmod_sysctl_init);

}  // namespace

int __request_module(bool wait, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int ret = request_module_va(wait, fmt, args);
    va_end(args);
    return ret;
}

int request_module(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int ret = request_module_va(true, fmt, args);
    va_end(args);
    return ret;
}

int request_module_nowait(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int ret = request_module_va(false, fmt, args);
    va_end(args);
    return ret;
}

}  // namespace varnu
