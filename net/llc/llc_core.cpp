// LLC service access points: the list of open SAPs, their lifetime, and the handler slots a
// connection-mode layer would fill.
#include <net/llc.h>

#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/init.h>
#include <varnu/netdev_path.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>

namespace varnu {

constinit list_head llc_sap_list = list_head_init(llc_sap_list);
// Taken by those who change the list; llc_sap_find walks it under RCU instead.
static DEFINE_SPINLOCK(llc_sap_list_lock);

// Read by the receive path under RCU.
llc_type_handler llc_type_handlers[2];
llc_station_handler llc_station_handler_fn;

// The caller holds llc_sap_list_lock.
static llc_sap* llc_sap_find_locked(u8 value)
{
    for (llc_sap* sap : list_entries(&llc_sap_list, &llc_sap::link))
        if (sap->value == value)
            return sap;
    return nullptr;
}

// Null means either that the value is already open or that memory ran out. The lock is held from
// the lookup to the insertion, so two callers cannot both add one value.
llc_sap* llc_sap_open(u8 value, llc_rcv_func func)
{
    llc_sap* sap = nullptr;
    spin_lock_bh(&llc_sap_list_lock);
    if (llc_sap_find_locked(value))
        goto out;
    // Atomic, because a spinlock is held and sleeping is not allowed.
    sap = static_cast<llc_sap*>(kzalloc(sizeof(*sap), GFP_ATOMIC));
    if (!sap)
        goto out;
    sap->state = LLC_SAP_STATE_ACTIVE;
    refcount_set(&sap->refs, 1);
    sap->value = value;
    sap->rcv_func = func;
    // An empty chain holds an odd end marker, which cannot be an aligned pointer and differs per
    // chain: chain 0 holds 1, chain 3 holds 7. llc_sap_has_sockets compares with the same values.
    for (unsigned i = 0; i < LLC_SK_CHAINS; i++)
        sap->sk_chains[i] = 2 * i + 1;
    // Linked last, so a reader never meets a half-filled SAP.
    list_push_back_rcu(&sap->link, &llc_sap_list);
out:
    spin_unlock_bh(&llc_sap_list_lock);
    return sap;
}

// The SAP comes back with a reference that the caller must drop with llc_sap_put.
llc_sap* llc_sap_find(u8 value)
{
    llc_sap* found = nullptr;
    rcu_read_lock();
    local_bh_disable();
    for (llc_sap* sap : list_entries_rcu(&llc_sap_list, &llc_sap::link)) {
        if (sap->value != value)
            continue;
        // A count already at zero means the SAP is going away, so it is treated as not found.
        // Values are unique, so the search ends either way.
        if (refcount_inc_not_zero(&sap->refs))
            found = sap;
        break;
    }
    local_bh_enable();
    rcu_read_unlock();
    return found;
}

static bool llc_sap_has_sockets(const llc_sap* sap)
{
    for (unsigned i = 0; i < LLC_SK_CHAINS; i++)
        if (sap->sk_chains[i] != 2 * i + 1)
            return true;
    return false;
}

void llc_sap_close(llc_sap* sap)
{
    WARN_ON(llc_sap_has_sockets(sap));
    spin_lock_bh(&llc_sap_list_lock);
    list_unlink_rcu(&sap->link);
    spin_unlock_bh(&llc_sap_list_lock);
    // Freed after a grace period, as llc_sap_find may still be standing on the unlinked entry.
    kfree_rcu_record(sap, &llc_sap::rcu);
}

void llc_add_pack(int type, llc_type_handler handler)
{
    if (type == LLC_DEST_SAP || type == LLC_DEST_CONN)
        WRITE_ONCE(llc_type_handlers[type - 1], handler);
}

void llc_remove_pack(int type)
{
    if (type == LLC_DEST_SAP || type == LLC_DEST_CONN)
        WRITE_ONCE(llc_type_handlers[type - 1], nullptr);
    // Waits for receivers that loaded the old handler, so its code may go away once this returns.
    synchronize_net();
}

void llc_set_station_handler(llc_station_handler handler)
{
    WRITE_ONCE(llc_station_handler_fn, handler);
    // Only clearing needs the wait; the caller of a null set may be about to unload the old
    // handler.
    if (!handler)
        synchronize_net();
}

static packet_handler llc_packet_handler = {
    .type = cpu_to_be16(ETH_TYPE_8022),
    .func = llc_receive,
};
static packet_handler llc_tr_packet_handler = {
    .type = cpu_to_be16(ETH_TYPE_TR_8022),
    .func = llc_receive,
};

int llc_start()
{
    dev_add_pack(&llc_packet_handler);
    dev_add_pack(&llc_tr_packet_handler);
    return 0;
}

}  // namespace varnu
