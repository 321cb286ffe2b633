// The Unix-domain family's start-up and its per-namespace parts: the transport record, the
// family record, the setting "max_dgram_qlen" (table "net/unix") and /proc/net/unix.
#include <net/af_unix.h>
#include <net/net_sysctl.h>
#include <net/net_namespace.h>
#include <varnu/init.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/user_namespace.h>
#include <varnu/user_namespace.h>

#include "unix_internal.h"

namespace varnu {

proto unix_proto = {.obj_size = sizeof(unix_sock), .name = "UNIX"};

namespace {

constexpr int DEFAULT_MAX_DGRAM_QLEN = 10;
constexpr unsigned BUCKET_SHIFT = 22;  // the iterator position: bucket above, 1-based index below
constexpr s64 OFFSET_MASK = (s64(1) << BUCKET_SHIFT) - 1;

unsigned unix_net_id;

const proto_family unix_family_ops = {AF_UNIX, unix_create, nullptr};

void* const header_token = reinterpret_cast<void*>(1);

sock* sock_at(seq_file* seq, s64* pos)
{
    net_namespace* net = seq_file_net_namespace(seq);
    for (unsigned bucket = unsigned(*pos >> BUCKET_SHIFT); bucket < UNIX_TABLE_SIZE; bucket++) {
        s64 offset = bucket == unsigned(*pos >> BUCKET_SHIFT) ? (*pos & OFFSET_MASK) : 1;
        s64 count = 0;
        for (sock* s : hlist_entries(&unix_socket_table[bucket], &sock::sk_node)) {
            if (!net_eq(sock_net(s), net))
                continue;
            if (++count == offset) {
                *pos = (s64(bucket) << BUCKET_SHIFT) | offset;
                return s;
            }
        }
    }
    return nullptr;
}

void* unix_seq_start(seq_file* seq, s64* pos)
{
    spin_lock(&unix_table_lock);
    if (!*pos)
        return header_token;
    return sock_at(seq, pos);
}

void* unix_seq_next(seq_file* seq, void* v, s64* pos)
{
    if (v == header_token)
        *pos = 1;  // bucket 0, first entry
    else
        ++*pos;
    return sock_at(seq, pos);
}

void unix_seq_stop(seq_file*, void*) { spin_unlock(&unix_table_lock); }

int unix_seq_show(seq_file* seq, void* v)
{
    if (v == header_token) {
        seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
        return 0;
    }
    sock* s = static_cast<sock*>(v);
    unix_sock* u = unix_sk(s);
    unsigned state;
    if (s->sk_socket)
        state = s->sk_state == TCP_ESTABLISHED ? 3 : 1;
    else
        state = s->sk_state == TCP_ESTABLISHED ? 2 : 4;
    seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5lu", static_cast<void*>(s), refcount_read(&s->sk_refcnt), 0u,
               s->sk_state == TCP_LISTEN ? 0x00010000u : 0u, unsigned(s->sk_type), state, sock_i_ino(s));
    unix_addr_record* addr = u->bound_name;
    if (addr) {
        seq_putc(seq, ' ');
        int len = addr->len - int(sizeof(u16));
        const u8* name = addr->name + sizeof(u16);
        int i = 0;
        if (unix_name_is_abstract(addr)) {
            seq_putc(seq, '@');
            i = 1;  // the leading NUL
        } else {
            len--;  // the terminating NUL
        }
        for (; i < len; i++)
            seq_putc(seq, name[i] ? char(name[i]) : '@');
    }
    seq_putc(seq, '\n');
    return 0;
}

}  // namespace

const seq_operations unix_seq_ops = {
    .start = unix_seq_start,
    .stop = unix_seq_stop,
    .next = unix_seq_next,
    .show = unix_seq_show,
};

namespace {

const sysctl_table unix_table_template[] = {
    {.procname = "max_dgram_qlen", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
     .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {},
};

// Every namespace's own table; one owned by another user namespace gets it empty.
int unix_sysctl_register(net_namespace* net, unix_net* un)
{
    un->sysctl = nullptr;
    auto* table = static_cast<sysctl_table*>(kmemdup(unix_table_template, sizeof(unix_table_template), GFP_KERNEL));
    if (!table)
        return -ENOMEM;
    table[0].data = &un->max_dgram_qlen;
    if (net->user_ns != &init_user_ns)
        table[0].procname = nullptr;
    un->sysctl = register_net_sysctl(net, "net/unix", table);
    if (!un->sysctl) {
        kfree(table);
        return -ENOMEM;
    }
    return 0;
}

void unix_sysctl_unregister(unix_net* un)
{
    sysctl_table* table = un->sysctl->ctl_table_arg;
    unregister_net_sysctl_table(un->sysctl);
    kfree(table);
}

int unix_net_init(net_namespace* net)
{
    unix_net* un = unix_net_of(net);
    un->max_dgram_qlen = DEFAULT_MAX_DGRAM_QLEN;
    int err = unix_sysctl_register(net, un);
    if (err)
        return err;
    if (net->proc_net && !proc_create_net_data("unix", 0444, net->proc_net, &unix_seq_ops, sizeof(void*), nullptr)) {
        if (un->sysctl)
            unix_sysctl_unregister(un);
        un->sysctl = nullptr;
        return -ENOMEM;
    }
    return 0;
}

void unix_net_exit(net_namespace* net)
{
    unix_net* un = unix_net_of(net);
    if (net->proc_net)
        remove_proc_entry("unix", net->proc_net);
    if (un->sysctl)
        unix_sysctl_unregister(un);
    un->sysctl = nullptr;
}

pernet_ops unix_net_ops = {
    .list = {},
    .init = unix_net_init,
    .pre_exit = nullptr,
    .exit = unix_net_exit,
    .exit_batch = nullptr,
    .id = &unix_net_id,
    .size = sizeof(unix_net),
};

}  // namespace

unix_net* unix_net_of(const net_namespace* net) { return static_cast<unix_net*>(net_generic_data(net, unix_net_id)); }

int af_unix_init()
{
    int err = proto_register(&unix_proto, 1);
    if (err) {
        pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", __func__);
        return err;
    }
    err = sock_register(&unix_family_ops);
    if (!err)
        err = register_pernet_subsys(&unix_net_ops);
    return err;
}

namespace {

int af_unix_start() { return af_unix_init(); }

}  // namespace

fs_initcall(af_unix_start);

}  // namespace varnu
