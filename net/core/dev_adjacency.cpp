// Stacked devices: links between a device and the devices directly above and below it (a
// bridge over its ports, VLAN devices over an Ethernet port), their walks, stack depths and
// the mask of address bits in which the devices above differ.
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "dev_internal.h"

namespace varnu {

namespace {

using adjacency = netdev_adjacency;

adjacency* find_adj(net_device* adj_dev, list_head* list)
{
    for (adjacency* a : list_entries(list, &adjacency::list)) {
        if (a->dev == adj_dev)
            return a;
    }
    return nullptr;
}

using walk_fn = int (*)(net_device* dev, void* data);

// Depth-first walk of the devices above (or below) `start`, without recursion. Links marked
// `ignore` are skipped when asked.
int walk_all(net_device* start, bool up, bool skip_ignored, walk_fn fn, void* data)
{
    struct frame {
        net_device* dev;
        list_head* pos;
    };
    frame stack[MAX_NEST_DEV + 1];
    int top = 0;
    list_head net_device::*links = up ? &net_device::upper_links : &net_device::lower_links;
    stack[0] = {start, (start->*links).next};
    for (;;) {
        frame& f = stack[top];
        list_head* head = &(f.dev->*links);
        // The lists are circular, so meeting the head again means this device's links are used up.
        // The walk then returns to the device it came from, or ends with 0 at the start device.
        if (f.pos == head) {
            if (top == 0)
                return 0;
            top--;
            continue;
        }
        adjacency* a = list_entry(f.pos, &adjacency::list);
        // The position moves on before the callback runs and before a deeper frame is pushed, so
        // that on return to this frame the walk takes the next link instead of repeating this one.
        f.pos = f.pos->next;
        if (skip_ignored && a->ignore)
            continue;
        int ret = fn(a->dev, data);
        // A nonzero result ends the walk and is passed through, which lets match_dev turn the walk
        // into a search. A device reachable by two paths is visited once for each path, so
        // callbacks must bear repeated calls.
        if (ret)
            return ret;
        // A device at the depth limit is still given to fn, but its own links are not followed,
        // which keeps top inside the array.
        if (top + 1 <= int(MAX_NEST_DEV)) {
            top++;
            stack[top] = {a->dev, (a->dev->*links).next};
        }
    }
}

int match_dev(net_device* dev, void* data)
{
    return dev == data ? 1 : 0;
}

bool is_above(net_device* dev, net_device* upper, bool skip_ignored)
{
    return walk_all(dev, true, skip_ignored, match_dev, upper) != 0;
}

// One more than the greatest depth among the direct neighbours, so a device without any has depth
// 1, and one with uppers of depth 1 and 3 has depth 4. It reads the neighbours' stored depths, so
// those have to be current first.
u8 level_of(net_device* dev, bool up)
{
    u8 max = 0;
    list_head* head = up ? &dev->upper_links : &dev->lower_links;
    for (adjacency* a : list_entries(head, &adjacency::list)) {
        if (a->ignore)
            continue;
        u8 l = up ? a->dev->upper_depth : a->dev->lower_depth;
        if (l > max)
            max = l;
    }
    return u8(max + 1);
}

int update_upper_level(net_device* dev, void*)
{
    dev->upper_depth = level_of(dev, true);
    return 0;
}

int update_lower_level(net_device* dev, void*)
{
    dev->lower_depth = level_of(dev, false);
    return 0;
}

// The walks go path by path, so a device with several uppers is recomputed after each of them, and
// its last visit sees all their new depths. Ignored links neither count nor are followed.
void recompute_levels(net_device* dev, net_device* upper)
{
    // Levels grow from the ends of the stack: dev's upper level, then everything below dev;
    // upper's lower level, then everything above it.
    update_upper_level(dev, nullptr);
    walk_all(dev, false, true, update_upper_level, nullptr);
    update_lower_level(upper, nullptr);
    walk_all(upper, true, true, update_lower_level, nullptr);
}

// A repeated link only raises link_refs; priv and master of the later call are not stored. A new
// record holds a reference on adj_dev until remove_one drops it.
int insert_one(net_device* dev, net_device* adj_dev, list_head* list, void* priv, bool master)
{
    adjacency* a = find_adj(adj_dev, list);
    if (a) {
        a->link_refs++;
        return 0;
    }
    a = static_cast<adjacency*>(kzalloc(sizeof(*a), GFP_KERNEL));
    if (!a)
        return -ENOMEM;
    a->dev = adj_dev;
    a->master = master;
    a->link_refs = 1;
    a->private_ = priv;
    a->ignore = false;
    // The reference is taken and the fields are set before the record enters the list, because RCU
    // readers can reach it at once from there. A master goes to the front, the one place where
    // netdev_master_upper_dev_get looks.
    dev_ref_get(adj_dev);
    // The sysfs links "upper_%s", "lower_%s" and "master" come with the class devices.
    if (master)
        list_push_front_rcu(&a->list, list);
    else
        list_push_back_rcu(&a->list, list);
    return 0;
}

void remove_one(net_device* dev, net_device* adj_dev, u16 count, list_head* list)
{
    adjacency* a = find_adj(adj_dev, list);
    if (!a) {
        printk(KERN_ERR "Adjacency does not exist for device %s from %s\n", dev->name,
               adj_dev->name);
        WARN_ON(1);
        return;
    }
    // The record goes only when no reference would remain: with link_refs 2 and count 1 it stays,
    // with 1 left.
    if (a->link_refs > count) {
        a->link_refs = u16(a->link_refs - count);
        return;
    }
    // RCU readers may still stand on the record, so it is unlinked now and its memory is freed
    // after a grace period.
    list_unlink_rcu(&a->list);
    dev_ref_put(adj_dev);
    kfree_rcu(a, rcu);
}

// Both ends carry the same priv, but only the record on dev's side can be marked master. If the
// second insert fails the first is taken back, so no link is left on one side only.
int insert_pair(net_device* dev, net_device* upper, void* priv, bool master)
{
    int err = insert_one(dev, upper, &dev->upper_links, priv, master);
    if (err)
        return err;
    err = insert_one(upper, dev, &upper->lower_links, priv, false);
    if (err) {
        remove_one(dev, upper, 1, &dev->upper_links);
        return err;
    }
    return 0;
}

void remove_pair(net_device* dev, net_device* upper, u16 count)
{
    remove_one(dev, upper, count, &dev->upper_links);
    remove_one(upper, dev, count, &upper->lower_links);
}

struct mask_walk {
    net_device* dev;
    u8 mask[MAX_ADDR_LEN_DEV];
};

// XOR leaves the bits in which two addresses differ and OR gathers them over the devices above:
// 0x10 against 0x13 adds 0x03. A device without an address adds nothing, and returning 0 keeps the
// walk going.
int or_address_diff(net_device* upper, void* data)
{
    auto* m = static_cast<mask_walk*>(data);
    if (!upper->dev_addr || !m->dev->dev_addr)
        return 0;
    for (unsigned i = 0; i < m->dev->addr_len; i++)
        m->mask[i] |= u8(upper->dev_addr[i] ^ m->dev->dev_addr[i]);
    return 0;
}

void update_own_mask(net_device* dev)
{
    BUG_ON(dev->addr_len > MAX_ADDR_LEN_DEV);
    // The mask is built from zero each time, so bits owed to a device that is no longer above
    // disappear. Ignored links count here, unlike in the depths.
    mask_walk m = {dev, {}};
    walk_all(dev, true, false, or_address_diff, &m);
    memcpy(dev->own_addr_mask, m.mask, dev->addr_len);
}

int update_mask_below(net_device* dev, void*)
{
    update_own_mask(dev);
    return 0;
}

int netdev_adjacency_link(net_device* dev, net_device* upper, bool master, void* upper_priv, void* upper_info,
               nl_ext_ack* extack)
{
    ASSERT_RTNL();
    // Loops are refused: dev must be neither upper itself nor already above it. Links marked
    // `ignore` do not count in these checks, so a link about to be replaced does not stand in the
    // way.
    if (dev == upper)
        return -EBUSY;
    if (is_above(upper, dev, true))
        return -EBUSY;
    // Both depths include the device itself, so the sum is the length of the longest chain through
    // the new link: two levels below dev (3) and one above upper (2) make 5 devices.
    if (dev->lower_depth + upper->upper_depth > MAX_NEST_DEV)
        return -EMLINK;
    if (!master) {
        if (is_above(dev, upper, true))
            return -EEXIST;
    } else {
        net_device* cur = netdev_master_upper_dev_get(dev);
        if (cur)
            return cur == upper ? -EEXIST : -EBUSY;
    }

    netdev_changeupper_info info = {{dev, extack}, upper, master, true, upper_info};
    int err = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRECHANGEUPPER, &info.info));
    if (err)
        return err;
    err = insert_pair(dev, upper, upper_priv, master);
    if (err)
        return err;
    // The masks are brought up to date before NETDEV_CHANGEUPPER, and a refusal undoes the link
    // and then the masks. Depths are recomputed only after acceptance, so there is nothing to undo
    // in them.
    netdev_update_addr_mask(dev);
    err = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_CHANGEUPPER, &info.info));
    if (err) {
        remove_pair(dev, upper, 1);
        netdev_update_addr_mask(dev);
        return err;
    }
    recompute_levels(dev, upper);
    return 0;
}

}  // namespace

// What lies above dev also lies above the devices below it, so a change here reaches their masks
// too, and each of them is recomputed in full.
void netdev_update_addr_mask(net_device* dev)
{
    update_own_mask(dev);
    walk_all(dev, false, false, update_mask_below, nullptr);
}

int netdev_upper_dev_link(net_device* dev, net_device* upper, nl_ext_ack* extack)
{
    return netdev_adjacency_link(dev, upper, false, nullptr, nullptr, extack);
}

int netdev_master_upper_dev_link(net_device* dev, net_device* upper, void* upper_priv,
                                 void* upper_info, nl_ext_ack* extack)
{
    return netdev_adjacency_link(dev, upper, true, upper_priv, upper_info, extack);
}

void netdev_upper_dev_unlink(net_device* dev, net_device* upper)
{
    ASSERT_RTNL();
    // Whether upper is the master is read before the pair is removed, since the lookup would no
    // longer find it afterwards. The results of both notifications are dropped: listeners cannot
    // refuse an unlink.
    netdev_changeupper_info info = {{dev, nullptr}, upper,
                                    netdev_master_upper_dev_get(dev) == upper, false, nullptr};
    call_netdevice_notifiers_info(NETDEV_PRECHANGEUPPER, &info.info);
    remove_pair(dev, upper, 1);
    netdev_update_addr_mask(dev);
    call_netdevice_notifiers_info(NETDEV_CHANGEUPPER, &info.info);
    recompute_levels(dev, upper);
}

net_device* netdev_master_upper_dev_get(net_device* dev)
{
    if (list_empty(&dev->upper_links))
        return nullptr;
    adjacency* a = list_first_entry(&dev->upper_links, &adjacency::list);
    return a->master ? a->dev : nullptr;
}

bool netdev_has_upper_dev(net_device* dev, net_device* upper)
{
    ASSERT_RTNL();
    return walk_all(dev, true, false, match_dev, upper) != 0;
}

bool netdev_has_any_upper_dev(net_device* dev)
{
    return !list_empty(&dev->upper_links);
}

bool netdev_has_any_lower_dev(net_device* dev)
{
    return !list_empty(&dev->lower_links);
}

int netdev_walk_all_upper_dev_rcu(net_device* dev, int (*fn)(net_device*, void*), void* data)
{
    return walk_all(dev, true, false, fn, data);
}

int netdev_walk_all_lower_dev(net_device* dev, int (*fn)(net_device*, void*), void* data)
{
    return walk_all(dev, false, false, fn, data);
}

int netdev_walk_all_lower_dev_rcu(net_device* dev, int (*fn)(net_device*, void*), void* data)
{
    return walk_all(dev, false, false, fn, data);
}

bool netdev_has_upper_dev_all_rcu(net_device* dev, net_device* upper)
{
    return walk_all(dev, true, false, match_dev, upper) != 0;
}

net_device* netdev_master_upper_dev_get_rcu(net_device* dev)
{
    // The first pointer is read once and compared with the head. Testing for an empty list and
    // then reading again could see two different states of it.
    list_head* first = rcu_dereference(dev->upper_links.next);
    if (first == &dev->upper_links)
        return nullptr;
    adjacency* a = list_entry(first, &adjacency::list);
    return a->master ? a->dev : nullptr;
}

void* netdev_adjacent_get_private(list_head* adj_list)
{
    return list_entry(adj_list, &adjacency::list)->private_;
}

void* netdev_lower_get_first_private_rcu(net_device* dev)
{
    list_head* first = rcu_dereference(dev->lower_links.next);
    return first == &dev->lower_links ? nullptr : list_entry(first, &adjacency::list)->private_;
}

namespace {

// The adjacency after the cursor in `head`, moving the cursor to it; null at the end.
adjacency* step(list_head* head, list_head** iter)
{
    // The cursor starts as the address of the list head itself, as in for_each_lower, and moves
    // one link with each call. At the end it stays on the last record.
    list_head* next = rcu_dereference((*iter)->next);
    if (next == head)
        return nullptr;
    *iter = next;
    return list_entry(next, &adjacency::list);
}

}  // namespace

net_device* netdev_upper_get_next_dev_rcu(net_device* dev, list_head** iter)
{
    adjacency* a = step(&dev->upper_links, iter);
    return a ? a->dev : nullptr;
}

net_device* netdev_lower_get_next(net_device* dev, list_head** iter)
{
    adjacency* a = step(&dev->lower_links, iter);
    return a ? a->dev : nullptr;
}

net_device* netdev_next_lower_dev_rcu(net_device* dev, list_head** iter)
{
    return netdev_lower_get_next(dev, iter);
}

void* netdev_lower_get_next_private(net_device* dev, list_head** iter)
{
    adjacency* a = step(&dev->lower_links, iter);
    return a ? a->private_ : nullptr;
}

void* netdev_lower_get_next_private_rcu(net_device* dev, list_head** iter)
{
    return netdev_lower_get_next_private(dev, iter);
}

void* netdev_lower_dev_get_private(net_device* dev, net_device* lower)
{
    adjacency* a = find_adj(lower, &dev->lower_links);
    return a ? a->private_ : nullptr;
}

// First step of replacing old_dev by new_dev above dev; netdev_adjacent_change_commit or
// netdev_adjacent_change_abort finishes it. In between both links exist, with the old one marked
// ignored on both sides.
int netdev_adjacent_change_prepare(net_device* old_dev, net_device* new_dev, net_device* dev,
                                   nl_ext_ack* extack)
{
    if (!new_dev)
        return 0;
    if (!old_dev || old_dev == new_dev)
        return netdev_upper_dev_link(dev, new_dev, extack);
    adjacency* up = find_adj(old_dev, &dev->upper_links);
    adjacency* down = find_adj(dev, &old_dev->lower_links);
    if (up)
        up->ignore = true;
    if (down)
        down->ignore = true;
    // With the marks set, new_dev may already be above old_dev, because the duplicate check does
    // not look through the old link. On failure the marks are taken off again here.
    int err = netdev_upper_dev_link(dev, new_dev, extack);
    if (err) {
        if (up)
            up->ignore = false;
        if (down)
            down->ignore = false;
    }
    return err;
}

namespace {

void clear_ignore(net_device* old_dev, net_device* dev)
{
    if (adjacency* a = find_adj(old_dev, &dev->upper_links))
        a->ignore = false;
    if (adjacency* a = find_adj(dev, &old_dev->lower_links))
        a->ignore = false;
}

}  // namespace

void netdev_adjacent_change_commit(net_device* old_dev, net_device* new_dev, net_device* dev)
{
    if (!new_dev || !old_dev || old_dev == new_dev)
        return;
    clear_ignore(old_dev, dev);
    netdev_upper_dev_unlink(dev, old_dev);
}

void netdev_adjacent_change_abort(net_device* old_dev, net_device* new_dev, net_device* dev)
{
    if (!new_dev)
        return;
    // The marks have to go first: the unlink recomputes the depths, and old_dev's link must count
    // in them again.
    if (old_dev && old_dev != new_dev)
        clear_ignore(old_dev, dev);
    netdev_upper_dev_unlink(dev, new_dev);
}

}  // namespace varnu
