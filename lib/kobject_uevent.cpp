// Uevents: the environment of an event, the filters that decide whether it goes out, the
// sequence numbers, the datagram's text, and synthetic events written to "uevent" files.
#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <varnu/bug.h>
#include <uapi/varnu/capability.h>
#include <varnu/capability.h>
#include <varnu/init.h>
#include <varnu/uidgid.h>
#include <varnu/user_namespace.h>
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

#include <asm/test_taps.h>

namespace varnu {

u64 uevent_seqnum;
char uevent_helper[256] = "/sbin/hotplug";

namespace {

DEFINE_MUTEX(uevent_socket_mutex);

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

// ---- the uevent sockets ----

// One network namespace's kernel socket of the kobject-uevent protocol.
struct uevent_socket_entry {
    list_head list;
    sock* sk;
};

// The sockets of the namespaces owned by the initial user namespace (under uevent_socket_mutex).
constinit list_head uevent_socket_list = list_head_init(uevent_socket_list);
unsigned uevent_net_id;

uevent_socket_entry* uevent_entry_of(net_namespace* net)
{
    return uevent_net_id ? *static_cast<uevent_socket_entry**>(net_generic_data(net, uevent_net_id)) : nullptr;
}

skbuff* uevent_alloc_message(const char* msg, size_t len)
{
    skbuff* skb = alloc_skb(unsigned(len), GFP_KERNEL);
    if (!skb)
        return nullptr;
    memcpy(skb_put(skb, unsigned(len)), msg, len);
    nl_skb_parms* cb = nl_skb_cb(skb);
    cb->portid = 0;
    cb->dst_group = 1;
    return skb;
}

int uevent_send_one(sock* sk, skbuff* skb)
{
    int ret = netlink_broadcast(sk, skb, 0, 1, GFP_KERNEL);
    return ret == -ENOBUFS || ret == -ESRCH ? 0 : ret;
}

// The network namespace an object's event belongs to, or null for every namespace.
const void* uevent_tag_of(kobject* kobj)
{
    const kobject_ns_ops* ops = kobject_ns_ops_of(kobj);
    if (!ops && kobj->kset) {
        kobject* ksobj = &kobj->kset->kobj;
        if (ksobj->parent)
            ops = kobject_ns_ops_of(ksobj);
    }
    if (ops && ops->netlink_ns && ops->type == KOBJ_NS_TYPE_NET && kobj->ktype && kobj->ktype->namespace_)
        return kobj->ktype->namespace_(kobj);
    return nullptr;
}

// The datagram: "action@devpath", its NUL, then every variable with its NUL. Goes to group 1
// of the object's namespace, or of every namespace of the initial user namespace.
int broadcast_event(kobject* kobj, uevent_env* env, const char* action, const char* devpath)
{
    // The datagram is made when the first socket is there to take it (or the test build
    // watches): until user space listens, each of the boot's events would make it for none.
    char* msg = nullptr;
    size_t len = 0;
    auto datagram = [&]() -> char* {
        if (msg)
            return msg;
        size_t head = strlen(action) + strlen(devpath) + 2;
        len = head + size_t(env->buflen);
        msg = static_cast<char*>(kmalloc(len, GFP_KERNEL));
        if (msg) {
            snprintf(msg, head, "%s@%s", action, devpath);
            memcpy(msg + head, env->buf, size_t(env->buflen));
        }
        return msg;
    };
    if (tap_uevent_broadcast_wanted()) {
        if (!datagram())
            return -ENOMEM;
        tap_uevent_broadcast(msg, len);
    }

    int ret = 0;
    if (const void* tag = uevent_tag_of(kobj)) {
        auto* net = static_cast<net_namespace*>(const_cast<void*>(tag));
        uevent_socket_entry* e = uevent_entry_of(net);
        if (e) {
            skbuff* skb = datagram() ? uevent_alloc_message(msg, len) : nullptr;
            if (!skb) {
                ret = -ENOMEM;
            } else {
                if (net->user_ns != &init_user_ns) {
                    kuid_t root_uid = make_kuid(net->user_ns, 0);
                    kgid_t root_gid = make_kgid(net->user_ns, 0);
                    if (uid_valid(root_uid))
                        nl_skb_cb(skb)->creds.uid = root_uid;
                    if (gid_valid(root_gid))
                        nl_skb_cb(skb)->creds.gid = root_gid;
                }
                ret = uevent_send_one(e->sk, skb);
            }
        }
    } else {
        skbuff* skb = nullptr;
        for (uevent_socket_entry* e : list_entries(&uevent_socket_list, &uevent_socket_entry::list)) {
            if (!netlink_has_listeners(e->sk, 1))
                continue;
            if (!skb) {
                skb = datagram() ? uevent_alloc_message(msg, len) : nullptr;
                if (!skb) {
                    ret = -ENOMEM;
                    continue;
                }
            }
            ret = uevent_send_one(e->sk, skb_get(skb));
        }
        consume_skb(skb);
    }
    kfree(msg);
    return ret;
}

// Whether an event can reach anybody: a socket listening in the object's namespace (in any
// namespace, for an object of none), a helper that can start now, or the test build's taps.
// Until user space runs (every event of the boot) it reaches nobody.
bool uevent_has_audience(kobject* kobj)
{
    if (tap_uevent_broadcast_wanted() || tap_uevent_helper_wanted())
        return true;
    if (uevent_helper[0] && !usermodehelper_cannot_start(uevent_helper))
        return true;
    mutex_guard m(&uevent_socket_mutex);
    if (const void* tag = uevent_tag_of(kobj)) {
        uevent_socket_entry* e = uevent_entry_of(static_cast<net_namespace*>(const_cast<void*>(tag)));
        return e && netlink_has_listeners(e->sk, 1);
    }
    for (uevent_socket_entry* e : list_entries(&uevent_socket_list, &uevent_socket_entry::list))
        if (netlink_has_listeners(e->sk, 1))
            return true;
    return false;
}

// A datagram from user space: stamped with the next sequence number and sent again to group 1
// of the same namespace.
int uevent_socket_rebroadcast(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    if (!netlink_ns_capable(skb, sock_net(skb->sk)->user_ns, CAP_SYS_ADMIN)) {
        NL_SET_ERR_MSG(extack, "missing CAP_SYS_ADMIN capability");
        return -EPERM;
    }
    mutex_guard m(&uevent_socket_mutex);
    char seq[29];
    int n = snprintf(seq, sizeof(seq), "SEQNUM=%llu", (unsigned long long)++uevent_seqnum) + 1;
    if (size_t(n) + nlh->msg_len > UEVENT_BUFFER_SIZE) {
        NL_SET_ERR_MSG(extack, "uevent message too big");
        return -EINVAL;
    }
    int payload = nlmsg_payload_len(nlh);
    skbuff* out = alloc_skb(unsigned(payload + n), GFP_KERNEL);
    if (!out)
        return -ENOMEM;
    memcpy(skb_put(out, unsigned(payload)), nlmsg_payload(nlh), size_t(payload));
    memcpy(skb_put(out, unsigned(n)), seq, size_t(n));
    nl_skb_cb(out)->portid = 0;
    nl_skb_cb(out)->dst_group = 1;
    return uevent_send_one(skb->sk, out);
}

void uevent_socket_input(skbuff* skb) { netlink_rcv_skb(skb, uevent_socket_rebroadcast); }

int uevent_ns_init(net_namespace* net)
{
    auto* e = static_cast<uevent_socket_entry*>(kzalloc(sizeof(uevent_socket_entry), GFP_KERNEL));
    if (!e)
        return -ENOMEM;
    nl_kernel_cfg cfg = {};
    cfg.groups = 1;
    cfg.input = uevent_socket_input;
    cfg.flags = NL_TABLE_ANYONE_JOINS;
    e->sk = netlink_kernel_create(net, NL_PROTO_KOBJECT_UEVENT, &cfg);
    if (!e->sk) {
        pr_err("kobject_uevent: unable to create netlink socket!\n");
        kfree(e);
        return -ENODEV;
    }
    *static_cast<uevent_socket_entry**>(net_generic_data(net, uevent_net_id)) = e;
    list_init(&e->list);
    if (net->user_ns == &init_user_ns) {
        mutex_guard m(&uevent_socket_mutex);
        list_push_back(&e->list, &uevent_socket_list);
    }
    return 0;
}

void uevent_ns_exit(net_namespace* net)
{
    auto** slot = static_cast<uevent_socket_entry**>(net_generic_data(net, uevent_net_id));
    uevent_socket_entry* e = *slot;
    if (!e)
        return;
    if (net->user_ns == &init_user_ns) {
        mutex_guard m(&uevent_socket_mutex);
        list_unlink(&e->list);
    }
    netlink_kernel_release(e->sk);
    kfree(e);
    *slot = nullptr;
}

constinit pernet_ops uevent_ns_ops = {
    .init = uevent_ns_init,
    .exit = uevent_ns_exit,
    .id = &uevent_net_id,
    .size = sizeof(uevent_socket_entry*),
};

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

namespace {

bool uevent_keys_full(const uevent_env* env)
{
    if (env->envp_idx < int(ARRAY_SIZE(env->envp)))
        return false;
    WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
    return true;
}

// The variable of `len` bytes written at the end of the text area becomes the next one, if
// it fitted with its NUL.
int uevent_var_written(uevent_env* env, size_t len)
{
    if (len >= size_t(UEVENT_BUFFER_SIZE - env->buflen)) {
        WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
        // A buffer filled to its last byte already ends in the last variable's terminator.
        if (env->buflen < UEVENT_BUFFER_SIZE)
            env->buf[env->buflen] = 0;
        return -ENOMEM;
    }
    env->envp[env->envp_idx++] = &env->buf[env->buflen];
    env->buflen += int(len) + 1;
    return 0;
}

// A fixed variable, copied rather than formatted: the helper's two are added to every event.
int add_uevent_text(uevent_env* env, const char* text)
{
    if (uevent_keys_full(env))
        return -ENOMEM;
    size_t len = strlen(text);
    if (len < size_t(UEVENT_BUFFER_SIZE - env->buflen))
        memcpy(&env->buf[env->buflen], text, len + 1);
    return uevent_var_written(env, len);
}

}  // namespace

int add_uevent_var(uevent_env* env, const char* fmt, ...)
{
    if (uevent_keys_full(env))
        return -ENOMEM;
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf(&env->buf[env->buflen], size_t(UEVENT_BUFFER_SIZE - env->buflen), fmt, args);
    va_end(args);
    return uevent_var_written(env, size_t(len));
}

u64 uevent_next_seqnum()
{
    mutex_guard m(&uevent_socket_mutex);
    return ++uevent_seqnum;
}

int kobject_uevent_env(kobject* kobj, uevent_action action, char* envp_ext[])
{
    const char* action_string = kobject_action_name(action);
    if (!action_string)
        return -EINVAL;
    // Set first: an object whose removal was not announced must not announce it at release.
    if (action == UEVENT_REMOVE)
        kobj->kobject_state.remove_uevent_sent = 1;

    kobject* top = kobj;
    while (!top->kset && top->parent)
        top = top->parent;
    if (!top->kset)
        return -EINVAL;
    kset* k = top->kset;
    const uevent_filter_ops* ops = k->uevent_ops;

    if (kobj->kobject_state.uevent_suppress)
        return 0;
    if (ops && ops->filter && !ops->filter(k, kobj))
        return 0;
    const char* subsystem = ops && ops->name ? ops->name(k, kobj) : kobject_name(&k->kobj);
    if (!subsystem)
        return 0;
    if (!uevent_has_audience(kobj)) {
        // Nobody to take it: the event keeps its place in the sequence, but its text is never put together.
        if (action == UEVENT_ADD)
            kobj->kobject_state.add_uevent_sent = 1;
        (void)uevent_next_seqnum();
        return 0;
    }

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
        kobj->kobject_state.add_uevent_sent = 1;
    else if (action == UEVENT_UNBIND)
        kobject_unset_modalias(env);

    {
        mutex_guard m(&uevent_socket_mutex);
        ret = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)++uevent_seqnum);
        if (ret)
            goto exit;
        ret = broadcast_event(kobj, env, action_string, devpath);
    }

    if (uevent_helper[0]) {
        const kobject_ns_ops* nsops = kobject_ns_ops_of(kobj);
        // Objects of another network namespace are not the helper's business.
        if (nsops && nsops->initial_ns && kobject_namespace_tag(kobj) != nsops->initial_ns())
            goto exit;
        ret = add_uevent_text(env, "HOME=/");
        if (!ret)
            ret = add_uevent_text(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
        if (!ret)
            ret = init_uevent_argv(env, subsystem);
        // The helper reads its environment up to a null entry: a full array has none.
        if (!ret && env->envp_idx >= UEVENT_NUM_ENVP)
            ret = -ENOMEM;
        if (!ret) {
            tap_uevent_helper(env->argv, env->envp);
            // Events come from callers that may sleep: a program that is not there is not
            // worth a request, a worker and its look-up.
            if (usermodehelper_program_missing(env->argv[0]))
                goto exit;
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

// The uevent sockets come after the netlink core (which starts at the postcore level).
int uevent_net_start() { return register_pernet_subsys(&uevent_ns_ops); }
arch_initcall(uevent_net_start);

}  // namespace varnu
