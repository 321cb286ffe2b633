// The network device record: allocation and release, names and indexes, registration in a
// namespace, unregistration in batches and the wait for a device's last reference.
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sch_generic.h>
#include <net/xdp.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/ctype.h>
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timer.h>

#include "dev_internal.h"

namespace varnu {

// A device record starts in alloc_netdev_mqs, gets its name, index and place in the namespace
// tables from register_netdevice, and moves through reg_state on its way to free_netdev.
// Unregistering has two halves: unregister_batch hides and dismantles devices under RTNL and
// queues them on net_todo_list, then netdev_finish_unregister_list drops RTNL, waits for
// references and releases them. The split is needed because the wait itself takes RTNL again to
// repeat the unregister event. Table changes are made under RTNL plus dev_base_lock, with RCU list
// operations so that lockless readers can walk the tables meanwhile.
bool netdev_core_ready;
// Taken with bottom halves off around the changes that list_netdevice and unlist_netdevice make to
// the device list and both hash tables.
DEFINE_SPINLOCK(dev_base_lock);

namespace {
// Devices unregistered under RTNL whose unregistration finishes after its release.
constinit list_head net_todo_list = list_head_init(net_todo_list);
// Bounds the units a template can hand out to 0..32767; 32768 bits fill 4096 bytes.
constexpr unsigned NAME_UNITS = 32768;  // one page of bits
}  // namespace

// ---- references ----

void dev_ref_get(net_device* dev)
{
    // The update reads, changes and writes this processor's slot. With interrupts off, a handler
    // on the same processor that also takes or drops a reference cannot come in between and lose a
    // count.
    unsigned long flags = local_irq_save();
    (*this_cpu_ptr(dev->ref_count))++;
    local_irq_restore(flags);
}

// Reaching zero frees nothing and wakes no one: netdev_wait_allrefs polls the count and sees the
// last put at its next look.
void dev_ref_put(net_device* dev)
{
    unsigned long flags = local_irq_save();
    (*this_cpu_ptr(dev->ref_count))--;
    local_irq_restore(flags);
}

// Reads the slot of processor 0 alone, so it is the full count as long as gets and puts run on
// that processor.
int netdev_refcnt_read(const net_device* dev)
{
    return *per_cpu_ptr(dev->ref_count, 0);
}

// ---- allocation and release ----

net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, u8 name_assign_type,
                             void (*setup)(net_device*), unsigned txqs, unsigned rxqs)
{
    // Only the length is checked here. The name may still be a template such as "eth%d", which
    // register_netdevice resolves through dev_get_valid_name.
    BUG_ON(strlen(name) >= IFNAMSIZ_DEV);
    if (txqs < 1) {
        printk(KERN_ERR "alloc_netdev: Unable to allocate device with zero queues\n");
        return nullptr;
    }
    if (rxqs < 1) {
        printk(KERN_ERR "alloc_netdev: Unable to allocate device with zero RX queues\n");
        return nullptr;
    }
    size_t size = sizeof(net_device);
    if (sizeof_priv) {
        // Rounds the record up so that the private area behind it starts at an aligned offset:
        // with an alignment of 32, a record of 2500 bytes would take 2528.
        size = (size + NETDEV_ALIGN - 1) & ~size_t(NETDEV_ALIGN - 1);
        size += size_t(sizeof_priv);
    }
    // Spare bytes that let the record be moved up to an aligned address inside the block.
    size += NETDEV_ALIGN - 1;
    char* block = static_cast<char*>(kvzalloc(size, GFP_KERNEL | __GFP_RETRY_MAYFAIL));
    if (!block)
        return nullptr;
    // With an alignment of 32, a block at 0x1008 puts the record at 0x1020 and stores a padding of
    // 24, which netdev_free_memory subtracts to find the block again.
    uintptr_t at = (reinterpret_cast<uintptr_t>(block) + NETDEV_ALIGN - 1) & ~uintptr_t(NETDEV_ALIGN - 1);
    auto* dev = reinterpret_cast<net_device*>(at);
    dev->alloc_padding = u16(at - reinterpret_cast<uintptr_t>(block));

    dev->ref_count = static_cast<int*>(__alloc_percpu(sizeof(int), alignof(int)));
    // This failure and the next are undone by hand: free_netdev walks napi_contexts, which is not
    // initialised until further down.
    if (!dev->ref_count) {
        kvfree(block);
        return nullptr;
    }
    if (dev_addr_init(dev)) {
        free_percpu(dev->ref_count);
        kvfree(block);
        return nullptr;
    }
    dev_mc_init(dev);
    dev_uc_init(dev);

    list_init(&dev->napi_contexts);
    list_init(&dev->unregister_link);
    list_init(&dev->close_link);
    list_init(&dev->link_watch_link);
    list_init(&dev->upper_links);
    list_init(&dev->lower_links);
    list_init(&dev->all_taps);
    list_init(&dev->type_handlers);
    list_init(&dev->namespace_link);
    list_init(&dev->todo_link);
    hlist_link_init(&dev->name_hash_link);
    hlist_link_init(&dev->index_hash_link);
    dev->gso_size_limit = GSO_MAX_SIZE_DEV;
    dev->gso_segs_limit = GSO_MAX_SEGS_DEV;
    dev->upper_depth = 1;
    dev->lower_depth = 1;
    // The starting namespace. Another one has to be set before register_netdevice, which names and
    // lists the device in whatever namespace it finds here.
    dev->namespace_ = &init_net;
    for (hlist_head& h : dev->qdisc_by_handle)
        hlist_init(&h);
    spin_lock_init(&dev->tx_global_lock);
    dev->private_flags = DEV_PRIV_XMIT_DST_RELEASE | DEV_PRIV_XMIT_DST_RELEASE_PERM;

    // Runs before the queue arrays exist and before the name is copied, so the callback can set
    // fields and flags but must not touch tx_queues or rx_queues.
    setup(dev);
    // A length still zero after setup marks the device as working without a queue. The length then
    // gets the default anyway, so the flag is what records the choice.
    if (!dev->tx_queue_len) {
        dev->private_flags |= DEV_PRIV_NO_QUEUE;
        dev->tx_queue_len = DEFAULT_TX_QUEUE_LEN;
    }

    dev->num_tx_queues = dev->real_num_tx_queues = txqs;
    dev->num_rx_queues = dev->real_num_rx_queues = rxqs;
    // 65535 transmit queues are accepted, 65536 are not. From here on failures can go through
    // free_netdev, since the lists are initialised.
    if (txqs > 65535)
        goto fail;
    dev->tx_queues = static_cast<netdev_tx_queue*>(
        kvzalloc(sizeof(netdev_tx_queue) * txqs, GFP_KERNEL | __GFP_RETRY_MAYFAIL));
    if (!dev->tx_queues)
        goto fail;
    for (unsigned i = 0; i < txqs; i++) {
        netdev_tx_queue* q = &dev->tx_queues[i];
        q->dev = dev;
        spin_lock_init(&q->xmit_lock);
        // No processor has the number -1, so the lock starts without an owner.
        q->lock_owner_cpu = -1;
        dql_init(&q->dql, TXQ_DQL_HOLD_TIME);
    }
    dev->rx_queues = static_cast<netdev_recv_queue*>(
        kvzalloc(sizeof(netdev_recv_queue) * rxqs, GFP_KERNEL | __GFP_RETRY_MAYFAIL));
    if (!dev->rx_queues)
        goto fail;
    for (unsigned i = 0; i < rxqs; i++)
        dev->rx_queues[i].dev = dev;

    (void)strscpy(dev->name, name, IFNAMSIZ_DEV);
    dev->name_assign_type = name_assign_type;
    dev->group = 0;
    dev->nf_ingress_hooks = nullptr;
    return dev;

fail:
    // Queue pointers not filled yet are null from the zeroed block, and kvfree accepts null, so
    // one path serves each of the failures above.
    free_netdev(dev);
    return nullptr;
}

// The record's address is not what the allocator returned; the padding has to come off first.
void netdev_free_memory(net_device* dev)
{
    kvfree(reinterpret_cast<char*>(dev) - dev->alloc_padding);
}

// Accepts a device that was never registered or one whose unregistration has finished; a
// registered one, or one still being unregistered, hits the BUG_ON. Queues, addresses and the
// reference counter go at once, but the record itself may outlive the call, held by the class
// device.
void free_netdev(net_device* dev)
{
    kvfree(dev->tx_queues);
    dev->tx_queues = nullptr;
    kvfree(dev->rx_queues);
    dev->rx_queues = nullptr;
    kfree(dev->ingress_queue);
    dev->ingress_queue = nullptr;
    dev_addr_flush(dev);
    // NAPI contexts still attached are the driver's to delete; unhook them here so that
    // nothing points into the freed record.
    while (!list_empty(&dev->napi_contexts)) {
        napi_context* napi = list_first_entry(&dev->napi_contexts, &napi_context::dev_link);
        list_unlink_init(&napi->dev_link);
    }
    free_percpu(dev->ref_count);
    dev->ref_count = nullptr;
    if (dev->alias) {
        kfree(dev->alias);
        dev->alias = nullptr;
    }
    // Without an initialised class device nobody else can hold the record, so it is freed
    // directly.
    if (dev->reg_state == DEV_REG_UNINITIALIZED && !dev->device.kobj.kobject_state.initialized) {
        netdev_free_memory(dev);
        return;
    }
    // A registration that failed once the class device was initialised leaves the record to
    // that device, whose name and last reference it holds: released like an unregistered one.
    if (dev->reg_state == DEV_REG_UNINITIALIZED)
        dev->reg_state = DEV_REG_UNREGISTERED;
    BUG_ON(dev->reg_state != DEV_REG_UNREGISTERED);
    // Set before the reference is dropped, because dropping it may free the record; dev must not
    // be used after that.
    dev->reg_state = DEV_REG_RELEASED;
    // The class device behind /sys/class/net frees the record with its last reference.
    put_device(&dev->device);
}

// Prepares storage supplied by the caller just far enough to host NAPI contexts. No per-CPU
// counter is allocated, so dev_ref_get and dev_ref_put must not be used on it, and its state makes
// free_netdev stop at the BUG_ON.
void init_dummy_netdev(net_device* dev)
{
    memset(dev, 0, sizeof(*dev));
    dev->reg_state = DEV_REG_DUMMY;
    list_init(&dev->napi_contexts);
    set_bit(DEV_STATE_PRESENT, &dev->state);
    set_bit(DEV_STATE_START, &dev->state);
    dev->namespace_ = &init_net;
}

// Creates the queue on first use and returns the same one afterwards, or null when memory runs
// out. The device owns it and free_netdev releases it.
netdev_tx_queue* dev_ingress_queue_make(net_device* dev)
{
    if (dev->ingress_queue)
        return dev->ingress_queue;
    auto* q = static_cast<netdev_tx_queue*>(kzalloc(sizeof(netdev_tx_queue), GFP_KERNEL));
    if (!q)
        return nullptr;
    q->dev = dev;
    spin_lock_init(&q->xmit_lock);
    q->lock_owner_cpu = -1;
    dql_init(&q->dql, TXQ_DQL_HOLD_TIME);
    // A placeholder discipline, so that both pointers are valid before the queue is published in
    // dev.
    q->qdisc = &noop_qdisc;
    q->qdisc_saved = &noop_qdisc;
    dev->ingress_queue = q;
    return q;
}

// Falls back to an empty string, so a device without a parent or a bound driver can still be
// printed.
const char* netdev_driver_name_of(const net_device* dev)
{
    const varnu::device* parent = dev->device.parent;
    if (!parent || !parent->driver)
        return "";
    return parent->driver->name;
}

// Made to follow a device name in a message: the texts begin with a space, and a registered device
// adds nothing.
const char* netdev_reg_state_text(const net_device* dev)
{
    switch (dev->reg_state) {
    case DEV_REG_UNINITIALIZED:
        return " (uninitialized)";
    case DEV_REG_REGISTERED:
        return "";
    case DEV_REG_UNREGISTERING:
        return " (unregistering)";
    case DEV_REG_UNREGISTERED:
        return " (unregistered)";
    case DEV_REG_RELEASED:
        return " (released)";
    case DEV_REG_DUMMY:
        return " (dummy)";
    }
    WARN_ONCE(true, "%s: unknown reg_state %d\n", dev->name, dev->reg_state);
    return " (unknown)";
}

// ---- names ----

bool dev_valid_name(const char* name)
{
    if (*name == '\0')
        return false;
    // A result equal to the limit means no terminator within that many bytes, so the longest
    // accepted name has IFNAMSIZ_DEV - 1 characters.
    if (strnlen(name, IFNAMSIZ_DEV) == IFNAMSIZ_DEV)
        return false;
    // Names turn into directory entries in sysfs, where these two, and a slash, already have a
    // meaning.
    if (!strcmp(name, ".") || !strcmp(name, ".."))
        return false;
    for (; *name; name++) {
        if (*name == '/' || *name == ':' || isspace(static_cast<unsigned char>(*name)))
            return false;
    }
    return true;
}

namespace {

// The unit a template gets in the namespace, the name formatted into `buf`; or an error.
int name_template_unit(net_namespace* n, const char* name, char* buf)
{
    if (!dev_valid_name(name))
        return -EINVAL;
    int unit = 0;
    const char* p = strchr(name, '%');
    if (p) {
        // The name is used below as a format string, so exactly one plain "%d" is allowed: "eth%d"
        // passes, while "eth%s", "eth%02d" and "p%ds%d" are refused.
        if (p[1] != 'd' || strchr(p + 2, '%'))
            return -EINVAL;
        auto* inuse = reinterpret_cast<u32*>(get_zeroed_page(GFP_ATOMIC));
        if (!inuse)
            return -ENOMEM;
        for (net_device* d : list_entries(&n->dev_base_head, &net_device::namespace_link)) {
            int i;
            if (sscanf(d->name, name, &i) != 1)
                continue;
            if (i < 0 || unsigned(i) >= NAME_UNITS)
                continue;
            char again[IFNAMSIZ_DEV];
            // Formatting the unit back rejects lookalikes. "eth01" and "eth1x" both scan as unit 1
            // under "eth%d", but neither equals "eth1", so they do not occupy it.
            snprintf(again, IFNAMSIZ_DEV, name, i);
            if (!strncmp(again, d->name, IFNAMSIZ_DEV))
                set_bit(unsigned(i), inuse);
        }
        // Gaps are reused: with eth0, eth1 and eth3 present the unit is 2. A full bitmap yields
        // NAME_UNITS and ends in -ENFILE.
        unit = int(find_first_zero_bit(inuse, NAME_UNITS));
        free_page(reinterpret_cast<unsigned long>(inuse));
        if (unsigned(unit) >= NAME_UNITS)
            return -ENFILE;
    }
    // The template holds at most one "%d" here, nothing else a format would read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(buf, IFNAMSIZ_DEV, name, unit);
#pragma GCC diagnostic pop
    // A name without "%d" arrives here directly with unit 0. The check also catches a long
    // template whose formatted name was cut to the buffer size and now equals an existing one.
    if (__dev_get_by_name(n, buf))
        return -ENFILE;
    return unit;
}

}  // namespace

// Returns the unit, zero or more, and writes dev->name only on success; the separate buffer keeps
// the old name intact on an error.
int dev_alloc_name(net_device* dev, const char* name)
{
    char buf[IFNAMSIZ_DEV];
    BUG_ON(!netdev_namespace(dev));
    int unit = name_template_unit(netdev_namespace(dev), name, buf);
    if (unit >= 0)
        memcpy(dev->name, buf, IFNAMSIZ_DEV);
    return unit;
}

// Unlike dev_alloc_name it returns plain 0 on success, and -EEXIST for a literal name already
// taken.
int dev_get_valid_name(net_namespace* n, net_device* dev, const char* name)
{
    if (!dev_valid_name(name))
        return -EINVAL;
    if (strchr(name, '%')) {
        char buf[IFNAMSIZ_DEV];
        int unit = name_template_unit(n, name, buf);
        if (unit < 0)
            return unit;
        memcpy(dev->name, buf, IFNAMSIZ_DEV);
        return 0;
    }
    if (__dev_get_by_name(n, name))
        return -EEXIST;
    // register_netdevice passes dev->name itself, and copying a string onto itself is avoided.
    if (dev->name != name)
        (void)strscpy(dev->name, name, IFNAMSIZ_DEV);
    return 0;
}

// ---- namespace tables ----

hlist_head* dev_name_hash(net_namespace* n, const char* name)
{
    u32 hash = full_name_hash(n, name, u32(strnlen(name, IFNAMSIZ_DEV)));
    // The top bits of the hash choose the chain: with 8 hash bits, 0xAB123456 lands in chain 0xAB.
    return &n->dev_name_head[hash >> (32 - NETDEV_HASHBITS)];
}

// The mask works because the table size is a power of two; with 256 chains, index 300 falls in
// chain 44.
hlist_head* dev_index_hash(net_namespace* n, int ifindex)
{
    return &n->dev_index_head[unsigned(ifindex) & (NETDEV_HASHENTRIES - 1)];
}

namespace {

// Steps over zero when the counter wraps, so zero stays free to mean that no sequence has been
// recorded.
void dev_base_seq_inc(net_namespace* n)
{
    while (++n->dev_base_seq == 0) {
    }
}

// Searches upwards from the last index given, so a freed index is not reused at once. Values of
// zero or below are replaced by 1, which keeps 0 as the mark of a device without an index. It
// loops until it finds a free one.
int dev_new_index(net_namespace* n)
{
    int ifindex = n->ifindex;
    for (;;) {
        if (++ifindex <= 0)
            ifindex = 1;
        if (!__dev_get_by_index(n, ifindex)) {
            n->ifindex = ifindex;
            return ifindex;
        }
    }
}

}  // namespace

// Name and index must be final by now, because they choose the hash chains; the reference for
// being listed is taken by the caller.
void list_netdevice(net_device* dev)
{
    net_namespace* n = netdev_namespace(dev);
    ASSERT_RTNL();
    spin_lock_bh(&dev_base_lock);
    list_push_back_rcu(&dev->namespace_link, &n->dev_base_head);
    hlist_push_front_rcu(&dev->name_hash_link, dev_name_hash(n, dev->name));
    hlist_push_front_rcu(&dev->index_hash_link, dev_index_hash(n, dev->ifindex));
    spin_unlock_bh(&dev_base_lock);
    dev_base_seq_inc(n);
}

// RCU readers may still stand on the record after this, so the caller must wait for a grace period
// before tearing down what they can reach.
void unlist_netdevice(net_device* dev)
{
    ASSERT_RTNL();
    spin_lock_bh(&dev_base_lock);
    list_unlink_rcu(&dev->namespace_link);
    hlist_unlink_rcu(&dev->name_hash_link);
    hlist_unlink_rcu(&dev->index_hash_link);
    spin_unlock_bh(&dev_base_lock);
    dev_base_seq_inc(netdev_namespace(dev));
}

// ---- registration ----

namespace {

void registration_fixups(net_device* dev)
{
    dev->changeable_features |= DEV_FEAT_GSO | DEV_FEAT_GRO;
    dev->features |= DEV_FEAT_GSO | DEV_FEAT_GRO;
    if (dev->ops->udp_tunnel_add) {
        dev->features |= DEV_FEAT_RX_UDP_TUNNEL_PORT;
        dev->changeable_features |= DEV_FEAT_RX_UDP_TUNNEL_PORT;
    }
    // Worked out before NOCACHE_COPY is added below, so that feature is offered to the user but
    // not switched on by this step.
    dev->requested_features = dev->features & dev->changeable_features;
    if (!(dev->flags & IFACE_LOOPBACK))
        dev->changeable_features |= DEV_FEAT_NOCACHE_COPY;
    u64* const sets[] = {&dev->changeable_features, &dev->vlan_inherited_features,
                         &dev->encap_features, &dev->mpls_offload_features};
    // A set that offers TCP segmentation also offers the variant that may alter IP identifiers.
    for (u64* f : sets) {
        if (*f & DEV_FEAT_TSO)
            *f |= DEV_FEAT_TSO_MANGLEID;
    }
    dev->vlan_inherited_features |= DEV_FEAT_HIGHDMA;
    dev->encap_features |= DEV_FEAT_SG | DEV_FEAT_GSO_PARTIAL;
    dev->mpls_offload_features |= DEV_FEAT_SG;
}

// Unregisters a list of devices linked through their unregister_link; RTNL held.
void unregister_batch(list_head* head);

}  // namespace

// Needs RTNL and an unregistered record. On an error the caller still owns the record and must
// free it with free_netdev.
int register_netdevice(net_device* dev)
{
    net_namespace* n = netdev_namespace(dev);
    ASSERT_RTNL();
    BUG_ON(!netdev_core_ready);
    BUG_ON(dev->reg_state != DEV_REG_UNINITIALIZED);
    BUG_ON(!n);

    int ret = dev_get_valid_name(n, dev, dev->name);
    if (ret < 0)
        return ret;
    // A "netdev=" preset for this name gives the device its resources.
    (void)netdev_boot_setup_check(dev);

    // A failing init has to clean up after itself: neither uninit nor private_release runs for it.
    // A positive result becomes -EIO, so callers can rely on errors being negative.
    if (dev->ops->init) {
        ret = dev->ops->init(dev);
        if (ret) {
            if (ret > 0)
                ret = -EIO;
            return ret;
        }
    }

    if ((dev->features | dev->changeable_features) & DEV_FEAT_HW_VLAN_CTAG_FILTER &&
        (!dev->ops->vlan_rx_add_vid || !dev->ops->vlan_rx_kill_vid)) {
        netdev_warn(dev, "Buggy VLAN acceleration in driver!\n");
        ret = -EINVAL;
        goto err_uninit;
    }

    // Zero asks for a new index. A preset one must be free, and one above the last given moves
    // that mark up: with the mark at 4 and a preset of 9, the next automatic index is tried from
    // 10.
    if (!dev->ifindex) {
        dev->ifindex = dev_new_index(n);
    } else if (__dev_get_by_index(n, dev->ifindex)) {
        ret = -EBUSY;
        goto err_uninit;
    } else if (dev->ifindex > n->ifindex) {
        n->ifindex = dev->ifindex;
    }

    registration_fixups(dev);

    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_POST_INIT, dev));
    if (ret)
        goto err_uninit;
    ret = netdev_sysfs_add(dev);
    if (ret)
        goto err_uninit;

    dev->reg_state = DEV_REG_REGISTERED;
    netdev_update_features(dev);
    set_bit(DEV_STATE_PRESENT, &dev->state);
    linkwatch_init_dev(dev);
    netdev_init_qdiscs(dev);
    // The reference of the registration itself, dropped at the end of unregister_batch. It is
    // taken before listing, since lookups can find the device right after.
    dev_ref_get(dev);
    list_netdevice(dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    // A random or user-set address is not recorded as the permanent one.
    if (dev->addr_assign_type == ADDR_ASSIGN_PERM)
        memcpy(dev->permanent_addr, dev->dev_addr, dev->addr_len);

    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
    if (ret) {
        // A listener refused the device: take it out again as a batch of one.
        list_head single = list_head_init(single);
        list_push_back(&dev->unregister_link, &single);
        unregister_batch(&single);
        // Waits for RCU callbacks queued during the teardown, so none of them runs after the
        // caller frees the record.
        rcu_barrier();
        dev->reg_state = DEV_REG_UNREGISTERED;
        // The device never reached the finishing list: drop what the batch queued.
        list_unlink_init(&dev->todo_link);
        atomic_dec(&n->dev_unreg_count);
    }
    // A device that link netlink is still creating is announced when its creation completes.
    if (!ret && dev->link_setup_state == 0)
        rtnl_link_msg_notify(RTM_NEWLINK, dev, ~0u, GFP_KERNEL);
    return ret;

// Reached only before listing, so no table has to be undone.
err_uninit:
    if (dev->ops->uninit)
        dev->ops->uninit(dev);
    if (dev->private_release)
        dev->private_release(dev);
    return ret;
}

int register_netdev(net_device* dev)
{
    // A fatal signal during the wait for the lock gives up with nothing registered.
    if (rtnl_lock_killable())
        return -EINTR;
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}

// ---- unregistration ----

namespace {

// Works in passes over the whole list rather than device by device, so that closing and the two
// grace periods are paid once per batch.
void unregister_batch(list_head* head)
{
    BUG_ON(!netdev_core_ready);
    // Devices that were never registered leave the list first, so the later passes see registered
    // ones only. Unregistering a device twice stops at the BUG_ON.
    for (net_device* dev : list_entries_safe(head, &net_device::unregister_link)) {
        if (dev->reg_state == DEV_REG_UNINITIALIZED) {
            printk(KERN_DEBUG "unregister_netdevice: device %s/%p never was registered\n",
                   dev->name, static_cast<void*>(dev));
            WARN_ON(1);
            list_unlink_init(&dev->unregister_link);
            continue;
        }
        dev->teardown_started = true;
        BUG_ON(dev->reg_state != DEV_REG_REGISTERED);
    }

    // Close them all at once.
    list_head close_head = list_head_init(close_head);
    // A second link is used because the device must stay on the unregister list meanwhile.
    for (net_device* dev : list_entries(head, &net_device::unregister_link))
        list_push_back(&dev->close_link, &close_head);
    dev_close_many(&close_head, true);

    for (net_device* dev : list_entries(head, &net_device::unregister_link)) {
        unlist_netdevice(dev);
        dev->reg_state = DEV_REG_UNREGISTERING;
    }
    // Frames of these devices still waiting in the receive backlog go (one processor: at once).
    flush_backlog_of_unregistering();
    // Readers that found a device before it was unlisted finish here, ahead of the teardown below.
    synchronize_rcu();

    for (net_device* dev : list_entries(head, &net_device::unregister_link)) {
        // The link message is built while the device can still be described and sent once it
        // is gone.
        skbuff* gone = nullptr;
        if (dev->link_setup_state == 0 && rtnl_socket_of(netdev_namespace(dev)))
            gone = rtnl_link_msg_build(RTM_DELLINK, dev, ~0u, 0, GFP_KERNEL, nullptr, 0);
        netdev_release_qdiscs(dev);
        dev_xdp_uninstall(dev);
        // The result is ignored: listeners can refuse a registration but not a removal.
        call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
        dev_uc_flush(dev);
        dev_mc_flush(dev);
        if (dev->ops->uninit)
            dev->ops->uninit(dev);
        netdev_sysfs_remove(dev);
        if (gone)
            rtnl_link_msg_send(gone, dev, GFP_KERNEL);
        WARN_ON(netdev_has_any_upper_dev(dev));
        WARN_ON(netdev_has_any_lower_dev(dev));
    }

    // Covers readers that picked up the device through listeners' structures during the teardown,
    // before the registration's reference goes.
    synchronize_rcu();
    for (net_device* dev : list_entries(head, &net_device::unregister_link)) {
        dev_ref_put(dev);
        list_push_back(&dev->todo_link, &net_todo_list);
        // Lets a namespace see that devices are still on their way out;
        // netdev_finish_unregister_list lowers it after release.
        atomic_inc(&netdev_namespace(dev)->dev_unreg_count);
    }
}

}  // namespace

// With a list the device is only queued, and nothing happens to it until unregister_netdevice_many
// gets that list. Without one it is unregistered now as a batch of one.
void unregister_netdevice_queue(net_device* dev, list_head* head)
{
    ASSERT_RTNL();
    if (head) {
        list_move_back(&dev->unregister_link, head);
        return;
    }
    list_head single = list_head_init(single);
    list_push_back(&dev->unregister_link, &single);
    unregister_batch(&single);
    // The list head lives on this stack frame, so the device must not stay linked to it.
    list_unlink_init(&dev->unregister_link);
}

void unregister_netdevice_many(list_head* head)
{
    if (list_empty(head))
        return;
    unregister_batch(head);
    // Leaves the caller's list empty and the devices' links pointing at themselves.
    while (!list_empty(head))
        list_unlink_init(head->next);
}

void unregister_netdev(net_device* dev)
{
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();
}

namespace {

// Waits until nothing but the waiter refers to the device, rebroadcasting the unregister
// event every second so that holders let go, and complaining every ten seconds.
void netdev_wait_allrefs(net_device* dev)
{
    linkwatch_drop_dev(dev);
    unsigned long rebroadcast = jiffies;
    unsigned long warning = jiffies;
    int refcnt = netdev_refcnt_read(dev);
    while (refcnt != 0) {
        // RTNL is held for the event and released before rcu_barrier, so callbacks are not waited
        // for under it. The lock is then retaken to drop a link event that came in meanwhile and
        // may hold a reference.
        if (time_after(jiffies, rebroadcast + HZ)) {
            rtnl_lock();
            call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
            rtnl_unlock_free_deferred();
            rcu_barrier();
            rtnl_lock();
            if (test_bit(DEV_STATE_LINKWATCH_PENDING, &dev->state))
                linkwatch_drop_dev(dev);
            rtnl_unlock_free_deferred();
            rebroadcast = jiffies;
        }
        msleep(250);
        refcnt = netdev_refcnt_read(dev);
        if (refcnt && time_after(jiffies, warning + 10 * HZ)) {
            printk(KERN_EMERG "unregister_netdevice: waiting for %s to become free. Usage count = %d\n",
                   dev->name, refcnt);
            warning = jiffies;
        }
    }
}

}  // namespace

// Entered with RTNL held and returns without it.
void netdev_finish_unregister_list()
{
    list_head list = list_head_init(list);
    // Taking the whole list while RTNL is still held gives each caller its own devices, so no two
    // callers finish the same one.
    list_join_back_init(&net_todo_list, &list);
    rtnl_unlock_free_deferred();
    if (!list_empty(&list))
        rcu_barrier();

    while (!list_empty(&list)) {
        net_device* dev = list_first_entry(&list, &net_device::todo_link);
        list_unlink_init(&dev->todo_link);
        if (dev->reg_state != DEV_REG_UNREGISTERING) {
            printk(KERN_ERR "network todo '%s' but state %d\n", dev->name, dev->reg_state);
            dump_stack();
            continue;
        }
        dev->reg_state = DEV_REG_UNREGISTERED;
        netdev_wait_allrefs(dev);

        // Taps and protocol handlers hang on the record, so one left behind would point into freed
        // memory.
        BUG_ON(netdev_refcnt_read(dev));
        BUG_ON(!list_empty(&dev->all_taps));
        BUG_ON(!list_empty(&dev->type_handlers));
        WARN_ON(dev->ip_state);
        WARN_ON(dev->ip6_state);

        // Read now, because the record may be gone when the counter is lowered.
        net_namespace* n = netdev_namespace(dev);
        if (dev->private_release)
            dev->private_release(dev);
        // Read after private_release, which therefore must not free the record. Without the flag
        // the owner calls free_netdev later, and the state set above permits it.
        bool free_it = dev->free_on_unregister;
        if (free_it)
            free_netdev(dev);

        rtnl_lock();
        atomic_dec(&n->dev_unreg_count);
        rtnl_unlock_free_deferred();
        wake_up(&netdev_unregistering_wq);
    }
}

}  // namespace varnu
