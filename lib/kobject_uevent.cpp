// Uevents: the environment of an event, the filters that decide whether it goes out, the
// sequence numbers, the datagram's text, and synthetic events written to "uevent" files.
#include <varnu/bug.h>
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/kobject.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/umh.h>
#include <varnu/uuid.h>

#include "uevent_placeholder.h"

#include <asm/test_taps.h>

namespace varnu {

u64 uevent_seqnum;
char uevent_helper[256] = "/sbin/hotplug";

namespace {

DEFINE_MUTEX(uevent_sock_mutex);

const char* const kobject_actions[] = {
    "add", "remove", "change", "move", "online", "offline", "bind", "unbind",
};

// Removes every "MODALIAS=" variable: an unbound device has nothing for a module to match.
void kobject_unset_modalias(uevent_env* env)
{
    for (int i = 0; i < env->envp_idx;) {
        if (!strstarts(env->envp[i], "MODALIAS=")) {
            i++;
            continue;
        }
        int len = int(strlen(env->envp[i])) + 1;
        if (i != env->envp_idx - 1) {
            char* at = env->envp[i];
            memmove(at, at + len, size_t(env->buf + env->buflen - (at + len)));
            for (int j = i; j < env->envp_idx - 1; j++)
                env->envp[j] = env->envp[j + 1] - len;
        }
        env->envp_idx--;
        env->buflen -= len;
    }
}

// The datagram: "action@devpath", its NUL, then every variable with its NUL.
int broadcast_event(uevent_env* env, const char* action, const char* devpath)
{
    size_t head = strlen(action) + strlen(devpath) + 2;
    char* msg = static_cast<char*>(kmalloc(head + size_t(env->buflen), GFP_KERNEL));
    if (!msg)
        return -ENOMEM;
    snprintf(msg, head, "%s@%s", action, devpath);
    memcpy(msg + head, env->buf, size_t(env->buflen));
    int ret = uevent_broadcast_placeholder(msg, head + size_t(env->buflen));
    kfree(msg);
    if (ret == -ENOBUFS || ret == -ESRCH)
        ret = 0;
    return ret;
}

int init_uevent_argv(uevent_env* env, const char* subsystem)
{
    int buffer_size = UEVENT_BUFFER_SIZE - env->buflen;
    int len = int(strlcpy(&env->buf[env->buflen], subsystem, size_t(buffer_size)));
    if (len >= buffer_size) {
        pr_warn("init_uevent_argv: buffer size of %d too small, needed %d\n", buffer_size, len);
        return -ENOMEM;
    }
    env->argv[0] = uevent_helper;
    env->argv[1] = &env->buf[env->buflen];
    env->argv[2] = nullptr;
    env->buflen += len + 1;
    return 0;
}

// The helper's request owns the environment from its set-up on.
void uevent_helper_cleanup(helper_request* info) { kfree(info->data); }

}  // namespace

const char* kobject_action_name(int action)
{
    return action >= 0 && action < int(ARRAY_SIZE(kobject_actions)) ? kobject_actions[action] : nullptr;
}

int add_uevent_var(uevent_env* env, const char* fmt, ...)
{
    if (env->envp_idx >= int(ARRAY_SIZE(env->envp))) {
        WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
        return -ENOMEM;
    }
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf(&env->buf[env->buflen], size_t(UEVENT_BUFFER_SIZE - env->buflen), fmt, args);
    va_end(args);
    if (len >= UEVENT_BUFFER_SIZE - env->buflen) {
        WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
        env->buf[env->buflen] = 0;
        return -ENOMEM;
    }
    env->envp[env->envp_idx++] = &env->buf[env->buflen];
    env->buflen += len + 1;
    return 0;
}

u64 uevent_next_seqnum()
{
    mutex_guard m(&uevent_sock_mutex);
    return ++uevent_seqnum;
}

int kobject_uevent_env(kobject* kobj, uevent_action action, char* envp_ext[])
{
    const char* action_string = kobject_action_name(action);
    if (!action_string)
        return -EINVAL;
    // Set first: an object whose removal was not announced must not announce it at release.
    if (action == UEVENT_REMOVE)
        kobj->state_remove_uevent_sent = 1;

    kobject* top = kobj;
    while (!top->kset && top->parent)
        top = top->parent;
    if (!top->kset)
        return -EINVAL;
    kset* k = top->kset;
    const uevent_filter_ops* ops = k->uevent_ops;

    if (kobj->uevent_suppress)
        return 0;
    if (ops && ops->filter && !ops->filter(k, kobj))
        return 0;
    const char* subsystem = ops && ops->name ? ops->name(k, kobj) : kobject_name(&k->kobj);
    if (!subsystem)
        return 0;

    uevent_env* env = static_cast<uevent_env*>(kzalloc(sizeof(*env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    int ret = -ENOENT;
    char* devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath)
        goto exit;

    ret = add_uevent_var(env, "ACTION=%s", action_string);
    if (!ret)
        ret = add_uevent_var(env, "DEVPATH=%s", devpath);
    if (!ret)
        ret = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
    for (int i = 0; !ret && envp_ext && envp_ext[i]; i++)
        ret = add_uevent_var(env, "%s", envp_ext[i]);
    if (!ret && ops && ops->uevent)
        ret = ops->uevent(k, kobj, env);
    if (ret)
        goto exit;

    if (action == UEVENT_ADD)
        kobj->state_add_uevent_sent = 1;
    else if (action == UEVENT_UNBIND)
        kobject_unset_modalias(env);

    {
        mutex_guard m(&uevent_sock_mutex);
        ret = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)++uevent_seqnum);
        if (ret)
            goto exit;
        ret = broadcast_event(env, action_string, devpath);
    }

    if (uevent_helper[0]) {
        const kobject_ns_ops* nsops = kobject_ns_ops_of(kobj);
        // Objects of another network namespace are not the helper's business.
        if (nsops && nsops->initial_ns && kobject_namespace_tag(kobj) != nsops->initial_ns())
            goto exit;
        ret = add_uevent_var(env, "HOME=/");
        if (!ret)
            ret = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
        if (!ret)
            ret = init_uevent_argv(env, subsystem);
        // The helper reads its environment up to a null entry: a full array has none.
        if (!ret && env->envp_idx >= UEVENT_NUM_ENVP)
            ret = -ENOMEM;
        if (!ret) {
            tap_uevent_helper(env->argv, env->envp);
            helper_request* info = call_usermodehelper_setup(env->argv[0], env->argv, env->envp, GFP_KERNEL,
                                                             nullptr, uevent_helper_cleanup, env);
            if (!info) {
                ret = -ENOMEM;
            } else {
                ret = call_usermodehelper_exec(info, UMH_NO_WAIT);
                env = nullptr;
            }
        }
    }

exit:
    kfree(devpath);
    kfree(env);
    return ret;
}

int kobject_uevent(kobject* kobj, uevent_action action) { return kobject_uevent_env(kobj, action, nullptr); }

namespace {

// "SYNTH_UUID=..." then one "SYNTH_ARG_key=value" per pair of letters and digits.
int kobject_synth_uevent_args(uevent_env* env, const char* buf, size_t count)
{
    constexpr size_t UUID_STRING_LEN = 36;
    if (count < UUID_STRING_LEN)
        return -EINVAL;
    char uuid[UUID_STRING_LEN + 1];
    memcpy(uuid, buf, UUID_STRING_LEN);
    uuid[UUID_STRING_LEN] = 0;
    if (!uuid_is_valid(uuid))
        return -EINVAL;
    if (add_uevent_var(env, "SYNTH_UUID=%.*s", int(UUID_STRING_LEN), buf))
        return -EINVAL;
    const char* p = buf + UUID_STRING_LEN;
    const char* end = buf + count;
    while (p < end) {
        if (*p != ' ' || ++p >= end)
            return -EINVAL;
        const char* key = p;
        while (p < end && isalnum(*p))
            p++;
        size_t key_len = size_t(p - key);
        if (!key_len || p >= end || *p != '=')
            return -EINVAL;
        const char* val = ++p;
        while (p < end && isalnum(*p))
            p++;
        size_t val_len = size_t(p - val);
        if (!val_len || (p < end && *p != ' '))
            return -EINVAL;
        if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", int(key_len), key, int(val_len), val))
            return -EINVAL;
    }
    return 0;
}

}  // namespace

int kobject_send_synthetic_uevent(kobject* kobj, const char* buf, size_t count)
{
    const char* msg = nullptr;
    int r = 0;
    size_t len = count;
    if (len && (buf[len - 1] == '\n' || buf[len - 1] == '\0'))
        len--;
    const char* space = static_cast<const char*>(memchr(buf, ' ', len));
    size_t action_len = space ? size_t(space - buf) : len;
    int action = -1;
    for (int i = 0; i < int(ARRAY_SIZE(kobject_actions)); i++) {
        if (strlen(kobject_actions[i]) == action_len && !strncmp(kobject_actions[i], buf, action_len)) {
            action = i;
            break;
        }
    }
    if (action < 0 || !action_len) {
        msg = "unknown uevent action string";
        r = -EINVAL;
        goto out;
    }
    if (!space) {
        char uuid0[] = "SYNTH_UUID=0";
        char* envp[] = {uuid0, nullptr};
        r = kobject_uevent_env(kobj, uevent_action(action), envp);
        if (r)
            msg = "failed to send uevent";
        goto out;
    }
    {
        const char* args = space + 1;
        size_t args_len = size_t(buf + len - args);
        if (!args_len) {
            msg = "incorrect uevent action arguments";
            r = -EINVAL;
            goto out;
        }
        uevent_env* env = static_cast<uevent_env*>(kzalloc(sizeof(*env), GFP_KERNEL));
        if (!env) {
            msg = "failed to send uevent";
            r = -ENOMEM;
            goto out;
        }
        if (kobject_synth_uevent_args(env, args, args_len)) {
            msg = "incorrect uevent action arguments";
            r = -EINVAL;
        } else {
            // The extra variables are the parsed environment's own list, null-terminated.
            char* extra[UEVENT_NUM_ENVP + 1];
            memcpy(extra, env->envp, sizeof(env->envp));
            extra[env->envp_idx] = nullptr;
            r = kobject_uevent_env(kobj, uevent_action(action), extra);
            if (r)
                msg = "failed to send uevent";
        }
        kfree(env);
    }
out:
    if (r) {
        char* path = kobject_get_path(kobj, GFP_KERNEL);
        pr_warn("synth uevent: %s: %s\n", path ? path : "unknown device", msg);
        kfree(path);
    }
    return r;
}

}  // namespace varnu
