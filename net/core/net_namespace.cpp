// Network namespaces: creation (each registered per-namespace operation's init in order),
// the per-namespace data array, peer ids, the "net" namespace-file kind, and the cleanup that
// runs when the last active reference goes: every operation's exit in reverse order, batched
// over all namespaces released since the previous run.
#include <net/net_namespace.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/init.h>
#include <varnu/panic.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/key.h>
#include <varnu/mnt_namespace.h>
#include <varnu/netdevice.h>
#include <varnu/random.h>
#include <varnu/rcupdate.h>
#include <varnu/pid.h>
#include <varnu/nsproxy.h>
#include <varnu/file.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/ucount.h>
#include <varnu/user_namespace.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {
// The initial namespace's key domain; like the namespace, it is never freed.
key_domain_tag init_net_key_domain = {.rcu = {}, .usage = ATOMIC_INIT(1), .removed = false};
}  // namespace

net_namespace init_net = {
    .passive = {ATOMIC_INIT(1)},
    .count = {ATOMIC_INIT(1)},
    .dev_base_seq = 1,
    .ifindex = 0,
    .list = list_head_init(init_net.list),
    .exit_list = list_head_init(init_net.exit_list),
    .cleanup_link = {},
    .key_domain = &init_net_key_domain,
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .netns_ids = {},
    .nsid_lock = {},
    .ns = {.stashed = nullptr, .ops = &netns_operations, .inum = 0},
    .proc_net = nullptr,
    .proc_net_stat = nullptr,
    .sysctls = nullptr,
    .hash_mix = 0,
    .somaxconn = 4096,
    .ra_mutex = __MUTEX_INITIALIZER(init_net.ra_mutex),
    .gen = nullptr,
    .dev_base_head = list_head_init(init_net.dev_base_head),
    .dev_name_head = {},
    .dev_index_head = {},
    .loopback_dev = nullptr,
    .dev_unreg_count = ATOMIC_INIT(0),
};

constinit list_head net_namespace_list = list_head_init(net_namespace_list);
DECLARE_RWSEM(net_rwsem);
DECLARE_RWSEM(pernet_ops_rwsem);
constinit wait_queue_head netdev_unregistering_wq = wait_queue_head_init(netdev_unregistering_wq);

namespace {

constinit list_head pernet_registry = list_head_init(pernet_registry);
// The first device operation; the list head while there is none.
list_head* first_device = &pernet_registry;
ida net_generic_ids = IDA_INIT;
unsigned max_gen_ptrs = NET_GENERIC_FIRST_ID;
llist_anchor cleanup_list;
workqueue* netns_wq;
kmem_cache* net_cachep;
bool init_net_listed;

void net_cleanup_work_fn(work_item*);
work_item net_cleanup_work = WORK_INITIALIZER(net_cleanup_work, net_cleanup_work_fn);

net_generic* net_alloc_generic()
{
    size_t size = sizeof(net_generic) + sizeof(void*) * (max_gen_ptrs - NET_GENERIC_FIRST_ID);
    auto* ng = static_cast<net_generic*>(kzalloc(size, GFP_KERNEL));
    if (ng)
        ng->len = max_gen_ptrs;
    return ng;
}

// The slot array indexed by data id.
void** generic_slots(net_generic* ng)
{
    return ng->ptr - NET_GENERIC_FIRST_ID;
}

int net_assign_generic(net_namespace* n, unsigned id, void* data)
{
    BUG_ON(id < NET_GENERIC_FIRST_ID);
    net_generic* old = n->gen;
    if (old && old->len > id) {
        generic_slots(old)[id] = data;
        return 0;
    }
    net_generic* ng = net_alloc_generic();
    if (!ng)
        return -ENOMEM;
    if (old) {
        for (unsigned i = NET_GENERIC_FIRST_ID; i < old->len; i++)
            generic_slots(ng)[i] = generic_slots(old)[i];
    }
    generic_slots(ng)[id] = data;
    rcu_assign_pointer(n->gen, ng);
    if (old)
        kfree_rcu(old, rcu);
    return 0;
}

int pernet_ops_init_one(const pernet_ops* ops, net_namespace* n)
{
    void* data = nullptr;
    if (ops->id && ops->size) {
        data = kzalloc(ops->size, GFP_KERNEL);
        if (!data)
            return -ENOMEM;
        int err = net_assign_generic(n, *ops->id, data);
        if (err) {
            kfree(data);
            return err;
        }
    }
    int err = ops->init ? ops->init(n) : 0;
    if (err && data) {
        generic_slots(n->gen)[*ops->id] = nullptr;
        kfree(data);
    }
    return err;
}

void ops_free(const pernet_ops* ops, net_namespace* n)
{
    if (ops->id && ops->size && n->gen && *ops->id < n->gen->len) {
        kfree(generic_slots(n->gen)[*ops->id]);
        generic_slots(n->gen)[*ops->id] = nullptr;
    }
}

void ops_pre_exit_list(const pernet_ops* ops, list_head* net_list)
{
    if (!ops->pre_exit)
        return;
    for (net_namespace* n : list_entries(net_list, &net_namespace::exit_list))
        ops->pre_exit(n);
}

void ops_exit_list(const pernet_ops* ops, list_head* net_list)
{
    if (ops->exit) {
        for (net_namespace* n : list_entries(net_list, &net_namespace::exit_list)) {
            ops->exit(n);
            cond_resched();
        }
    }
    if (ops->exit_batch)
        ops->exit_batch(net_list);
}

void ops_free_list(const pernet_ops* ops, list_head* net_list)
{
    if (!ops->size || !ops->id)
        return;
    for (net_namespace* n : list_entries(net_list, &net_namespace::exit_list))
        ops_free(ops, n);
}

// Runs every operation's exits over the batch, from `last` back to the start.
void exit_ops_from(list_head* last, list_head* net_list)
{
    for (list_head* p = last; p != &pernet_registry; p = p->prev)
        ops_pre_exit_list(list_entry(p, &pernet_ops::list), net_list);
    synchronize_rcu();
    for (list_head* p = last; p != &pernet_registry; p = p->prev)
        ops_exit_list(list_entry(p, &pernet_ops::list), net_list);
    for (list_head* p = last; p != &pernet_registry; p = p->prev)
        ops_free_list(list_entry(p, &pernet_ops::list), net_list);
}

// Runs every registered operation's init on a namespace that is being made.
int net_setup(net_namespace* n, user_namespace* user_ns)
{
    refcount_set(&n->count, 1);
    refcount_set(&n->passive, 1);
    get_random_bytes(&n->hash_mix, sizeof(n->hash_mix));
    n->dev_base_seq = 1;
    n->user_ns = user_ns;
    idr_init(&n->netns_ids);
    spin_lock_init(&n->nsid_lock);
    mutex_init(&n->ra_mutex);
    list_init(&n->exit_list);
    list_init(&n->list);

    for (pernet_ops* ops : list_entries(&pernet_registry, &pernet_ops::list)) {
        int err = pernet_ops_init_one(ops, n);
        if (err) {
            list_head batch = list_head_init(batch);
            list_push_back(&n->exit_list, &batch);
            exit_ops_from(ops->list.prev, &batch);
            rcu_barrier();
            return err;
        }
    }
    down_write(&net_rwsem);
    list_push_back_rcu(&n->list, &net_namespace_list);
    up_write(&net_rwsem);
    return 0;
}

void net_free(net_namespace* n)
{
    kfree(n->gen);
    kmem_cache_free(net_cachep, n);
}

}  // namespace

void net_drop_passive(net_namespace* n)
{
    if (n && refcount_dec_and_test(&n->passive))
        net_free(n);
}

net_namespace* netns_create_or_share(unsigned long flags, user_namespace* user_ns,
                                     net_namespace* old)
{
    if (!(flags & CLONE_NEWNET))
        return get_net(old);
    ucounts* uc = ucount_inc(user_ns, current_euid(), UCOUNT_NET_NAMESPACES);
    if (!uc)
        return ERR_PTR<net_namespace>(-ENOSPC);
    auto* n = static_cast<net_namespace*>(kmem_cache_zalloc(net_cachep, GFP_KERNEL));
    auto* tag = static_cast<key_domain_tag*>(kzalloc(sizeof(key_domain_tag), GFP_KERNEL));
    net_generic* ng = net_alloc_generic();
    if (!n || !tag || !ng) {
        kfree(ng);
        kfree(tag);
        if (n)
            kmem_cache_free(net_cachep, n);
        ucount_dec(uc, UCOUNT_NET_NAMESPACES);
        return ERR_PTR<net_namespace>(-ENOMEM);
    }
    n->gen = ng;
    atomic_set(&tag->usage, 1);
    n->key_domain = tag;
    refcount_set(&n->passive, 1);
    n->ucounts = uc;
    get_user_ns(user_ns);

    int err = down_read_killable(&pernet_ops_rwsem);
    if (!err) {
        err = net_setup(n, user_ns);
        up_read(&pernet_ops_rwsem);
    }
    if (err) {
        key_domain_tag_remove(n->key_domain);
        put_user_ns(user_ns);
        net_drop_passive(n);
        ucount_dec(uc, UCOUNT_NET_NAMESPACES);
        return ERR_PTR<net_namespace>(err);
    }
    return n;
}

void __put_net(net_namespace* n)
{
    // The initial namespace lives for the whole run.
    if (WARN_ON(n == &init_net))
        return;
    if (llist_push(&n->cleanup_link, &cleanup_list) && netns_wq)
        queue_work(netns_wq, &net_cleanup_work);
}

void net_cleanup_batch()
{
    llist_link* first = llist_take_all(&cleanup_list);
    if (!first)
        return;
    down_read(&pernet_ops_rwsem);
    list_head batch = list_head_init(batch);
    down_write(&net_rwsem);
    for (net_namespace* n : llist_entries(first, &net_namespace::cleanup_link)) {
        list_unlink_rcu(&n->list);
        list_push_back(&n->exit_list, &batch);
    }
    up_write(&net_rwsem);

    // Forget the ids the surviving namespaces gave the dying ones, and tell their listeners.
    down_read(&net_rwsem);
    for (net_namespace* dying : list_entries(&batch, &net_namespace::exit_list)) {
        for_each_net(peer) {
            spin_lock_bh(&peer->nsid_lock);
            bool alloc = false;
            int id = netns_peer_id_lookup(peer, dying, &alloc);
            if (id >= 0)
                idr_remove(&peer->netns_ids, unsigned(id));
            spin_unlock_bh(&peer->nsid_lock);
            if (id >= 0)
                nsid_notify(peer, NSID_MSG_DEL, id, 0, nullptr, GFP_KERNEL);
        }
        idr_destroy(&dying->netns_ids);
    }
    up_read(&net_rwsem);

    exit_ops_from(pernet_registry.prev, &batch);
    up_read(&pernet_ops_rwsem);
    rcu_barrier();

    for (net_namespace* n : list_entries_safe(&batch, &net_namespace::exit_list)) {
        list_unlink_init(&n->exit_list);
        ucount_dec(n->ucounts, UCOUNT_NET_NAMESPACES);
        key_domain_tag_remove(n->key_domain);
        put_user_ns(n->user_ns);
        net_drop_passive(n);
    }
}

namespace {

void net_cleanup_work_fn(work_item*)
{
    net_cleanup_batch();
}

}  // namespace

void net_ns_barrier()
{
    if (netns_wq)
        flush_workqueue(netns_wq);
    down_write(&pernet_ops_rwsem);
    up_write(&pernet_ops_rwsem);
}

// ---- peer ids ----

int netns_peer_id_lookup(net_namespace* n, net_namespace* peer, bool* alloc)
{
    int id = 0;
    while (void* p = idr_get_next(&n->netns_ids, &id)) {
        if (p == peer) {
            *alloc = false;
            return id;
        }
        id++;
    }
    if (*alloc) {
        int got = idr_alloc(&n->netns_ids, peer, 0, 0, GFP_ATOMIC);
        if (got < 0) {
            *alloc = false;
            return -1;
        }
        return got;
    }
    return -1;
}

int peernet2id(net_namespace* n, net_namespace* peer)
{
    bool alloc = false;
    spin_lock_bh(&n->nsid_lock);
    int id = netns_peer_id_lookup(n, peer, &alloc);
    spin_unlock_bh(&n->nsid_lock);
    return id;
}

int peernet2id_alloc(net_namespace* n, net_namespace* peer, gfp_t gfp)
{
    if (!check_net(n))
        return -1;
    spin_lock_bh(&n->nsid_lock);
    // A peer that is already going gets no new id.
    bool alloc = maybe_get_net(peer) != nullptr;
    const bool held = alloc;
    int id = netns_peer_id_lookup(n, peer, &alloc);
    spin_unlock_bh(&n->nsid_lock);
    if (alloc && id >= 0)
        nsid_notify(n, NSID_MSG_NEW, id, 0, nullptr, gfp);
    if (held)
        put_net(peer);
    return id;
}

bool netns_peer_has_id(net_namespace* n, net_namespace* peer)
{
    return peernet2id(n, peer) >= 0;
}

net_namespace* netns_find_by_id(net_namespace* n, int id)
{
    if (id < 0)
        return nullptr;
    rcu_read_lock();
    auto* peer = static_cast<net_namespace*>(idr_find(&n->netns_ids, unsigned(id)));
    if (peer)
        peer = maybe_get_net(peer);
    rcu_read_unlock();
    return peer;
}

// ---- namespaces named by a process or a namespace file ----


net_namespace* get_net_ns_by_pid(int nr)
{
    net_namespace* n = ERR_PTR<net_namespace>(-ESRCH);
    rcu_read_lock();
    task_struct* t = get_pid_task(find_vpid(nr), PIDTYPE_PID);
    rcu_read_unlock();
    if (t) {
        task_lock(t);
        if (t->nsproxy)
            n = get_net(t->nsproxy->net_ns);
        task_unlock(t);
        put_task_struct(t);
    }
    return n;
}

net_namespace* get_net_ns_by_fd(int fd)
{
    filp* f = get_ns_file(fd);
    if (IS_ERR(f))
        return ERR_PTR<net_namespace>(PTR_ERR(f));
    ns_header* ns = ns_of_file(f);
    net_namespace* n = ns->ops == &netns_operations ? get_net(container_of(ns, &net_namespace::ns))
                                                    : ERR_PTR<net_namespace>(-EINVAL);
    fput(f);
    return n;
}


// ---- registration of per-namespace operations ----

namespace {

// Takes an unlinked operation off the namespaces of `batch` (linked through exit_list, which
// is emptied) and gives its data id back.
void retire_ops(pernet_ops* ops, list_head* batch)
{
    ops_pre_exit_list(ops, batch);
    synchronize_rcu();
    ops_exit_list(ops, batch);
    ops_free_list(ops, batch);
    for (net_namespace* d : list_entries_safe(batch, &net_namespace::exit_list))
        list_unlink_init(&d->exit_list);
    rcu_barrier();
    if (ops->id)
        ida_free(&net_generic_ids, *ops->id);
}

int pernet_register_locked(list_head* before, pernet_ops* ops)
{
    if (ops->id) {
        int id = ida_alloc_min(&net_generic_ids, NET_GENERIC_FIRST_ID, GFP_KERNEL);
        if (id < 0)
            return id;
        *ops->id = unsigned(id);
        if (unsigned(id) + 1 > max_gen_ptrs)
            max_gen_ptrs = unsigned(id) + 1;
    }
    list_push_back(&ops->list, before);
    if (ops->init || (ops->id && ops->size)) {
        list_head done = list_head_init(done);
        for_each_net(n) {
            int err = pernet_ops_init_one(ops, n);
            if (err) {
                list_unlink(&ops->list);
                retire_ops(ops, &done);
                return err;
            }
            list_push_back(&n->exit_list, &done);
        }
        for (net_namespace* d : list_entries_safe(&done, &net_namespace::exit_list))
            list_unlink_init(&d->exit_list);
    }
    return 0;
}

void pernet_unregister_locked(pernet_ops* ops)
{
    if (first_device == &ops->list)
        first_device = ops->list.next;
    list_unlink(&ops->list);
    list_head batch = list_head_init(batch);
    for_each_net(n)
        list_push_back(&n->exit_list, &batch);
    retire_ops(ops, &batch);
}

void list_init_net()
{
    if (!init_net_listed) {
        list_push_back(&init_net.list, &net_namespace_list);
        init_net_listed = true;
    }
}

}  // namespace

int register_pernet_subsys(pernet_ops* ops)
{
    list_init_net();
    down_write(&pernet_ops_rwsem);
    int err = pernet_register_locked(first_device, ops);
    up_write(&pernet_ops_rwsem);
    return err;
}

void unregister_pernet_subsys(pernet_ops* ops)
{
    down_write(&pernet_ops_rwsem);
    pernet_unregister_locked(ops);
    up_write(&pernet_ops_rwsem);
}

int register_pernet_device(pernet_ops* ops)
{
    list_init_net();
    down_write(&pernet_ops_rwsem);
    int err = pernet_register_locked(&pernet_registry, ops);
    if (!err && first_device == &pernet_registry)
        first_device = &ops->list;
    up_write(&pernet_ops_rwsem);
    return err;
}

void unregister_pernet_device(pernet_ops* ops)
{
    unregister_pernet_subsys(ops);
}

// ---- the "net" namespace-file kind ----

namespace {

net_namespace* to_net_ns(ns_header* ns)
{
    return container_of(ns, &net_namespace::ns);
}

ns_header* netns_proc_get(task_struct* task)
{
    net_namespace* n = nullptr;
    task_lock(task);
    if (task->nsproxy)
        n = get_net(task->nsproxy->net_ns);
    task_unlock(task);
    return n ? &n->ns : nullptr;
}

void netns_proc_put(ns_header* ns)
{
    put_net(to_net_ns(ns));
}

int netns_proc_install(nsproxy* set, ns_header* ns)
{
    net_namespace* n = to_net_ns(ns);
    if (!ns_capable(n->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
        return -EPERM;
    put_net(set->net_ns);
    set->net_ns = get_net(n);
    return 0;
}

user_namespace* netns_proc_owner(ns_header* ns)
{
    return to_net_ns(ns)->user_ns;
}

int netns_inum_init(net_namespace* n)
{
    n->ns.ops = &netns_operations;
    return ns_alloc_inum(&n->ns);
}

void netns_inum_exit(net_namespace* n)
{
    ns_free_inum(&n->ns);
}

pernet_ops netns_inum_ops = {
    .list = {},
    .init = netns_inum_init,
    .pre_exit = nullptr,
    .exit = netns_inum_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace

const ns_file_operations netns_operations = {
    .name = "net",
    .real_ns_name = nullptr,
    .kind = int(CLONE_NEWNET),
    .get = netns_proc_get,
    .put = netns_proc_put,
    .install = netns_proc_install,
    .owner = netns_proc_owner,
    .parent = nullptr,
};

int net_ns_init()
{
    net_cachep = kmem_cache_create("net_namespace", sizeof(net_namespace), 32, SLAB_PANIC, nullptr);
    idr_init(&init_net.netns_ids);
    spin_lock_init(&init_net.nsid_lock);
    if (!init_net.gen)
        init_net.gen = net_alloc_generic();
    list_init_net();
    return register_pernet_subsys(&netns_inum_ops);
}

// Every namespace starts with the default listen backlog limit.
static int net_defaults_ns_init(net_namespace* n)
{
    n->somaxconn = 4096;
    return 0;
}

static pernet_ops net_defaults_ops = {.init = net_defaults_ns_init};

int net_defaults_start()
{
    if (register_pernet_subsys(&net_defaults_ops))
        panic("Cannot initialize net default settings");
    return 0;
}

int net_ns_workqueue_init()
{
    netns_wq = alloc_workqueue_ordered("netns", 0);
    return netns_wq ? 0 : -ENOMEM;
}

}  // namespace varnu
