// Devlink resources: a tree of a device's finite capacities with their sizes and limits. A new
// size asked for by user space takes effect when the driver next reads it (after a reload);
// before a reload devlink checks that every resource's children fit into it.
#include "devl_internal.h"

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/lock_guard.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

// Depth first in list order, each resource before its children.
devlink_resource* devlink_resource_find_in(list_head* list, u64 id)
{
    for (devlink_resource* r : list_entries(list, &devlink_resource::list)) {
        if (r->id == id)
            return r;
        if (devlink_resource* c = devlink_resource_find_in(&r->resource_list, id))
            return c;
    }
    return nullptr;
}

devlink_resource* devlink_resource_find(devlink* dl, u64 id) { return devlink_resource_find_in(&dl->resource_list, id); }

// Compares only the direct children with their parent, by the new sizes. Children of 300 and 200
// under a parent of 400 sum to 500 and mark it invalid; without children the sum is 0 and the
// parent is valid.
void devlink_resource_validate_children(devlink_resource* r)
{
    u64 sum = 0;
    bool valid = true;
    for (devlink_resource* c : list_entries(&r->resource_list, &devlink_resource::list)) {
        // A sum that wraps is larger than any size.
        if (__builtin_add_overflow(sum, c->size_new, &sum)) {
            valid = false;
            break;
        }
    }
    r->size_valid = valid && sum <= r->size_new;
}

// Frees whole subtrees, children before their parent, since the head of the child list lies inside
// the parent. The safe iterator is needed because the loop frees the current entry.
void devlink_resources_free(list_head* list)
{
    for (devlink_resource* r : list_entries_safe(list, &devlink_resource::list)) {
        devlink_resources_free(&r->resource_list);
        list_unlink(&r->list);
        kfree(r);
    }
}

// Reads the stored size_valid flags and computes no sums. One invalid resource at any depth is
// enough for false; an empty list is valid.
bool devlink_resources_valid(list_head* list)
{
    for (devlink_resource* r : list_entries(list, &devlink_resource::list))
        if (!r->size_valid || !devlink_resources_valid(&r->resource_list))
            return false;
    return true;
}

// Writes a resource and, by recursion, all that lies below it. Once ok is false the later steps
// are skipped, so that one exit handles every failure after the nest is opened.
int devlink_resource_put(skbuff* msg, devlink_resource* r)
{
    nla_header* nest = nla_nest_open_unmarked(msg, DL_ATTR_RESOURCE);
    if (!nest)
        return -EMSGSIZE;
    auto put64 = [&](int type, u64 v) { return nla_put_64bit(msg, type, sizeof(v), &v, DL_ATTR_PAD); };
    bool ok = !nla_put_text(msg, DL_ATTR_RESOURCE_NAME, r->name) && !put64(DL_ATTR_RESOURCE_SIZE, r->size) &&
              !put64(DL_ATTR_RESOURCE_ID, r->id);
    // Sent only while a new size is waiting for the driver; devlink_resource_size_get makes the
    // two equal again.
    if (ok && r->size_new != r->size)
        ok = !put64(DL_ATTR_RESOURCE_SIZE_NEW, r->size_new);
    // The occupancy is not stored but asked from the registered getter at each dump; without a
    // getter the attribute is left out.
    if (ok && r->occ_get)
        ok = !put64(DL_ATTR_RESOURCE_OCC, r->occ_get(r->occ_get_priv));
    ok = ok && !put64(DL_ATTR_RESOURCE_SIZE_GRAN, r->size_params.size_granularity) &&
         !put64(DL_ATTR_RESOURCE_SIZE_MAX, r->size_params.size_max) &&
         !put64(DL_ATTR_RESOURCE_SIZE_MIN, r->size_params.size_min) &&
         !nla_put_byte(msg, DL_ATTR_RESOURCE_UNIT, u8(r->size_params.unit));
    if (ok && !list_empty(&r->resource_list)) {
        ok = !nla_put_byte(msg, DL_ATTR_RESOURCE_SIZE_VALID, r->size_valid);
        nla_header* children = ok ? nla_nest_open_unmarked(msg, DL_ATTR_RESOURCE_LIST) : nullptr;
        ok = children != nullptr;
        for (devlink_resource* c : list_entries(&r->resource_list, &devlink_resource::list)) {
            if (!ok)
                break;
            ok = !devlink_resource_put(msg, c);
        }
        if (ok)
            nla_nest_close(msg, children);
    }
    // Dropping this nest also removes the children written into it, so no half-written resource
    // stays in the message.
    if (!ok) {
        nla_nest_drop(msg, nest);
        return -EMSGSIZE;
    }
    nla_nest_close(msg, nest);
    return 0;
}

}  // namespace

// A parent has to be registered before its children. An id must be unique in the whole tree, not
// just among siblings, because lookups go by id alone. The limits are copied, while the name is
// kept by pointer and must outlive the resource.
int devlink_resource_register(devlink* dl, const char* name, u64 size, u64 id, u64 parent_id,
                              const devlink_resource_size_params* params)
{
    // A granularity of 0 would make every later size check divide by zero.
    if (WARN_ON(!params->size_granularity))
        return -EINVAL;
    mutex_guard g(&dl->lock);
    if (devlink_resource_find(dl, id))
        return -EINVAL;
    list_head* siblings = &dl->resource_list;
    devlink_resource* parent = nullptr;
    if (parent_id != DEVLINK_RESOURCE_ID_PARENT_TOP) {
        parent = devlink_resource_find(dl, parent_id);
        if (!parent)
            return -EINVAL;
        siblings = &parent->resource_list;
    }
    auto* r = static_cast<devlink_resource*>(kzalloc(sizeof(devlink_resource), GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    r->name = name;
    r->id = id;
    r->size = size;
    r->size_new = size;
    r->size_valid = true;
    r->parent = parent;
    r->size_params = *params;
    list_init(&r->resource_list);
    list_push_back(&r->list, siblings);
    return 0;
}

// With a resource given, only what lies below it is freed and the resource itself stays; with
// nullptr the whole tree goes.
void devlink_resources_unregister(devlink* dl, devlink_resource* resource)
{
    if (resource) {
        devlink_resources_free(&resource->resource_list);
        return;
    }
    mutex_guard g(&dl->lock);
    devlink_resources_free(&dl->resource_list);
}

// More than a getter: this read puts the pending size into effect. With size 1000 and size_new
// 2000 it returns 2000 and size becomes 2000 as well. For an unknown id *size is left unwritten.
int devlink_resource_size_get(devlink* dl, u64 id, u64* size)
{
    mutex_guard g(&dl->lock);
    devlink_resource* r = devlink_resource_find(dl, id);
    if (!r)
        return -EINVAL;
    r->size = r->size_new;
    *size = r->size;
    return 0;
}

void devlink_resource_occ_get_register(devlink* dl, u64 id, devlink_resource_occ_get_t getter, void* priv)
{
    mutex_guard g(&dl->lock);
    devlink_resource* r = devlink_resource_find(dl, id);
    if (WARN_ON(!r))
        return;
    // A getter that is already present is warned about but still replaced.
    WARN_ON(r->occ_get);
    r->occ_get = getter;
    r->occ_get_priv = priv;
}

void devlink_resource_occ_get_unregister(devlink* dl, u64 id)
{
    mutex_guard g(&dl->lock);
    devlink_resource* r = devlink_resource_find(dl, id);
    if (WARN_ON(!r))
        return;
    WARN_ON(!r->occ_get);
    r->occ_get = nullptr;
    r->occ_get_priv = nullptr;
}

int devlink_dpipe_table_resource_set(devlink* dl, const char* table_name, u64 resource_id, u64 units)
{
    mutex_guard g(&dl->lock);
    devlink_dpipe_table* t = devlink_dpipe_table_find(&dl->dpipe_table_list, table_name);
    if (!t)
        return -EINVAL;
    t->resource_id = resource_id;
    t->resource_units = units;
    t->resource_valid = true;
    return 0;
}

int devlink_resources_validate(devlink* dl) { return devlink_resources_valid(&dl->resource_list) ? 0 : -EINVAL; }

// Records the wanted size and leaves r->size alone. A size that no longer fits the children or the
// parent is accepted and only flagged, so several resources can be changed one after another
// before devlink_resources_validate judges the result.
int devlink_nl_cmd_resource_set(skbuff* skb, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    if (!info->attrs[DL_ATTR_RESOURCE_ID] || !info->attrs[DL_ATTR_RESOURCE_SIZE])
        return -EINVAL;
    devlink_resource* r = devlink_resource_find(dl, nla_read_u64(info->attrs[DL_ATTR_RESOURCE_ID]));
    if (!r)
        return -EINVAL;
    u64 size = nla_read_u64(info->attrs[DL_ATTR_RESOURCE_SIZE]);
    const devlink_resource_size_params& p = r->size_params;
    bool bad = false;
    // All three checks run and each sets the message anew, so the last one to fail is reported.
    // With maximum 4096 and granularity 1024, a size of 5000 fails the first and third and is
    // reported as wrong granularity.
    if (size > p.size_max) {
        NL_SET_ERR_MSG(info->extack, "devlink: Size larger than maximum");
        bad = true;
    }
    if (size < p.size_min) {
        NL_SET_ERR_MSG(info->extack, "devlink: Size smaller than minimum");
        bad = true;
    }
    if (size % p.size_granularity) {
        NL_SET_ERR_MSG(info->extack, "devlink: Wrong granularity");
        bad = true;
    }
    if (bad)
        return -EINVAL;
    r->size_new = size;
    // The new size matters twice: as the limit for the resource's own children and as a part of
    // its parent's sum. Levels further up use the parent's size_new, which has not changed.
    devlink_resource_validate_children(r);
    if (r->parent)
        devlink_resource_validate_children(r->parent);
    return 0;
}

int devlink_nl_cmd_resource_dump(skbuff* skb, genl_request_info* info)
{
    auto* dl = static_cast<devlink*>(info->user_ptr[0]);
    if (list_empty(&dl->resource_list))
        return -EOPNOTSUPP;
    // Counts only the top-level resources, as each is one item for devlink_nl_multi_send and
    // brings its subtree along.
    size_t n = 0;
    for (devlink_resource* r : list_entries(&dl->resource_list, &devlink_resource::list)) {
        (void)r;
        n++;
    }
    return devlink_nl_multi_send(info, dl, DL_CMD_RESOURCE_DUMP, DL_ATTR_RESOURCE_LIST, n, [&](skbuff* msg, size_t i) {
        return devlink_resource_put(msg, devlink_list_nth(&dl->resource_list, &devlink_resource::list, i));
    });
}

}  // namespace varnu
