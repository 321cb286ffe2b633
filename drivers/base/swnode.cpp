// Software nodes: firmware nodes described in memory by board or driver code, registered
// under /sys/kernel/software_nodes and read through the generic property interface.
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/idr.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/kobject.h>
#include <varnu/list.h>
#include <varnu/property.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

namespace varnu {

namespace {

// One registered software node. The kobject's count governs its lifetime, and the embedded fwnode
// is the handle given to the rest of the kernel; container_of leads from either member back to the
// entry.
struct swnode_entry {
    // Taken from the parent's child_ids, or from swnode_root_ids for a root, so it is unique among
    // siblings only.
    int id;
    kobject kobj;
    struct fwnode fwnode;
    // The description this entry was made from. Its address is the lookup key, so a caller's
    // description has to stay in place while it is registered.
    const software_node* node;
    ida child_ids;
    list_head entry;     // in the parent's children
    list_head children;  // in registration order
    swnode_entry* parent;
    // Set when the entry owns its description and properties; swnode_release then frees both.
    unsigned allocated : 1;
};

kset* swnode_kset;
ida swnode_root_ids;

swnode_entry* kobj_to_swnode(kobject* kobj) { return container_of(kobj, &swnode_entry::kobj); }

// Null, error pointers and nodes of other types all give null, so this doubles as a type check
// before container_of is applied.
swnode_entry* to_swnode(const fwnode* node)
{
    if (!is_software_node(node))
        return nullptr;
    return const_cast<swnode_entry*>(container_of(node, &swnode_entry::fwnode));
}

// The registered entry of a description; no reference is taken.
swnode_entry* software_node_to_swnode(const software_node* node)
{
    // Before software_node_init has made the kset there is no list to search, so nothing counts as
    // registered.
    if (!node || !swnode_kset)
        return nullptr;
    swnode_entry* found = nullptr;
    spin_lock(&swnode_kset->list_lock);
    // Entries join the kset whatever their depth, so this one flat list finds children as well as
    // roots. The match is by address, not by name.
    for (list_head* p = swnode_kset->list.next; p != &swnode_kset->list; p = p->next) {
        swnode_entry* swnode = kobj_to_swnode(container_of(p, &kobject::entry));
        if (swnode->node == node) {
            found = swnode;
            break;
        }
    }
    spin_unlock(&swnode_kset->list_lock);
    return found;
}

// The array ends at the entry with a null name. A null array is allowed and means no properties.
const property_entry* property_entry_get(const property_entry* prop, const char* name)
{
    if (!prop)
        return nullptr;
    for (; prop->name; prop++)
        if (!strcmp(name, prop->name))
            return prop;
    return nullptr;
}

// The error codes matter to the generic readers: -EINVAL for a missing property sends them to the
// secondary node, while -ENODATA and -EOVERFLOW stop them. Asking for three u32 values from an
// 8-byte property needs 12 bytes and gives -EOVERFLOW.
const void* property_entry_find(const property_entry* props, const char* propname, size_t length)
{
    const property_entry* prop = property_entry_get(props, propname);
    if (!prop)
        return ERR_PTR(-EINVAL);
    const void* pointer = property_value_address(prop);
    if (!pointer)
        return ERR_PTR(-ENODATA);
    if (length > prop->length)
        return ERR_PTR(-EOVERFLOW);
    return pointer;
}

// Counterpart of property_entry_copy_data. It frees what the copy allocated but not the entry
// itself, which sits inside a larger array. Use it on copied entries only, since static ones do
// not own heap memory.
void property_entry_free_data(const property_entry* p)
{
    if (p->is_array) {
        if (p->type == DEV_PROP_STRING && p->pointer) {
            const char* const* src_str = static_cast<const char* const*>(p->pointer);
            size_t nval = p->length / sizeof(const char*);
            for (size_t i = 0; i < nval; i++)
                kfree(src_str[i]);
        }
        kfree(p->pointer);
    } else if (p->type == DEV_PROP_STRING) {
        kfree(p->value.str);
    }
    kfree(p->name);
}

int property_copy_string_array(property_entry* dst, const property_entry* src)
{
    size_t nval = src->length / sizeof(const char*);
    const char* const* src_str = static_cast<const char* const*>(src->pointer);
    const char** d = static_cast<const char**>(kcalloc(nval, sizeof(const char*), GFP_KERNEL));
    if (!d)
        return -ENOMEM;
    for (size_t i = 0; i < nval; i++) {
        // A null string stays null in the copy because kcalloc cleared the array, so a null d[i]
        // below can only mean that kstrdup failed.
        if (!src_str[i])
            continue;
        d[i] = kstrdup(src_str[i], GFP_KERNEL);
        if (!d[i]) {
            // Frees the strings before index i; the failed slot holds nothing.
            while (i--)
                kfree(d[i]);
            kfree(d);
            return -ENOMEM;
        }
    }
    dst->pointer = d;
    return 0;
}

// Deep copy: afterwards dst shares no string or array memory with src. On failure it releases what
// it allocated itself, so the caller cleans up earlier entries only.
int property_entry_copy_data(property_entry* dst, const property_entry* src)
{
    if (src->is_array) {
        if (!src->length)
            return -ENODATA;
        // A string array whose length is not whole pointers would be read past its end.
        if (src->type == DEV_PROP_STRING && src->length % sizeof(const char*))
            return -EINVAL;
        if (!src->pointer)
            return -ENODATA;
        if (src->type == DEV_PROP_STRING) {
            int error = property_copy_string_array(dst, src);
            if (error)
                return error;
        } else {
            dst->pointer = kmemdup(src->pointer, src->length, GFP_KERNEL);
            if (!dst->pointer)
                return -ENOMEM;
        }
    } else if (src->type == DEV_PROP_STRING) {
        dst->value.str = src->value.str ? kstrdup(src->value.str, GFP_KERNEL) : nullptr;
        // The source is checked again because a null source string legitimately copies as null;
        // only a lost copy is an allocation failure.
        if (!dst->value.str && src->value.str)
            return -ENOMEM;
    } else {
        dst->value = src->value;
    }
    // These fields are set before the name is copied because the failure path below frees through
    // property_entry_free_data, which uses them to decide what to free.
    dst->length = src->length;
    dst->is_array = src->is_array;
    dst->type = src->type;
    dst->name = kstrdup(src->name, GFP_KERNEL);
    if (!dst->name) {
        // Works on a temporary with a cleared name, so the shared helper releases the value and
        // has no name to free.
        property_entry tmp = *dst;
        tmp.name = nullptr;
        property_entry_free_data(&tmp);
        dst->pointer = nullptr;
        return -ENOMEM;
    }
    return 0;
}

// ---- operations ----

fwnode* software_node_get(fwnode* node)
{
    // No null check on the result: the generic get and put reach these functions through the
    // node's own ops, which makes it a software node.
    swnode_entry* swnode = to_swnode(node);
    kobject_get(&swnode->kobj);
    return &swnode->fwnode;
}

void software_node_put(fwnode* node) { kobject_put(&to_swnode(node)->kobj); }

bool software_node_property_present(const fwnode* node, const char* propname)
{
    return property_entry_get(to_swnode(node)->node->properties, propname) != nullptr;
}

int software_node_read_int_array(const fwnode* node, const char* propname, unsigned int elem_size,
                                 void* val, size_t nval)
{
    const property_entry* props = to_swnode(node)->node->properties;
    // With no buffer the call returns how many whole elements fit. A property of 8 bytes is 2
    // elements of size 4; a remainder is dropped by the division.
    if (!val) {
        const property_entry* prop = property_entry_get(props, propname);
        if (!prop)
            return -EINVAL;
        if (elem_size != 1 && elem_size != 2 && elem_size != 4 && elem_size != 8)
            return -ENXIO;
        return int(prop->length / elem_size);
    }
    if (elem_size != 1 && elem_size != 2 && elem_size != 4 && elem_size != 8)
        return -ENXIO;
    // Keeps nval * elem_size from wrapping. A wrapped length would be small, pass the check in
    // property_entry_find and copy far less than the caller expects.
    if (nval > (~size_t(0)) / elem_size)
        return -EOVERFLOW;
    size_t length = nval * elem_size;
    const void* pointer = property_entry_find(props, propname, length);
    if (IS_ERR(pointer))
        return int(PTR_ERR(pointer));
    memcpy(val, pointer, length);
    return 0;
}

int software_node_read_string_array(const fwnode* node, const char* propname, const char** val,
                                    size_t nval)
{
    const property_entry* prop = property_entry_get(to_swnode(node)->node->properties, propname);
    if (!prop)
        return -EINVAL;
    // Only string properties hold string pointers; handing out a number as a pointer would
    // let a caller read arbitrary memory.
    if (prop->type != DEV_PROP_STRING)
        return -EILSEQ;
    // A single string counts as one, whatever its length field says.
    size_t count = prop->is_array ? prop->length / sizeof(const char*) : 1;
    if (!val)
        return int(count);
    // A short buffer is not an error: with 5 strings and room for 2, two pointers are copied and 2
    // is returned. The integer reader treats a size mismatch the other way and fails when asked
    // for too much.
    size_t n = count < nval ? count : nval;
    const void* pointer = property_entry_find(to_swnode(node)->node->properties, propname, n * sizeof(const char*));
    if (IS_ERR(pointer))
        return int(PTR_ERR(pointer));
    memcpy(val, pointer, n * sizeof(const char*));
    return int(n);
}

fwnode* software_node_get_parent(const fwnode* node)
{
    swnode_entry* swnode = to_swnode(node);
    if (!swnode || !swnode->parent)
        return nullptr;
    // The caller receives its own reference on the parent and has to put it.
    return fwnode_handle_get(&swnode->parent->fwnode);
}

fwnode* software_node_get_next_child(const fwnode* node, fwnode* child)
{
    swnode_entry* p = to_swnode(node);
    swnode_entry* c = to_swnode(child);
    swnode_entry* next = nullptr;
    // The successor is worked out while child is still held, since dropping the last reference to
    // child would unlink and free the entry it is reached through. A null child starts at the head
    // of the list.
    if (p && !list_empty(&p->children) && !(c && list_is_last(&c->entry, &p->children)))
        next = c ? container_of(c->entry.next, &swnode_entry::entry)
                 : container_of(p->children.next, &swnode_entry::entry);
    // The reference on the previous child is consumed whether or not there is a next one, so a
    // loop that runs to the end leaves none behind.
    fwnode_handle_put(child);
    return next ? fwnode_handle_get(&next->fwnode) : nullptr;
}

fwnode* software_node_get_named_child_node(const fwnode* node, const char* childname)
{
    swnode_entry* swnode = to_swnode(node);
    if (!swnode || !childname)
        return nullptr;
    for (list_head* p = swnode->children.next; p != &swnode->children; p = p->next) {
        swnode_entry* child = container_of(p, &swnode_entry::entry);
        // Compares the kobject name, so a node registered without a name can be found under its
        // generated one, such as "node0".
        if (!strcmp(childname, kobject_name(&child->kobj))) {
            kobject_get(&child->kobj);
            return &child->fwnode;
        }
    }
    return nullptr;
}

int software_node_get_reference_args(const fwnode* node, const char* propname, const char* nargs_prop,
                                     unsigned int nargs, unsigned int index, fwnode_ref_args* args)
{
    swnode_entry* swnode = to_swnode(node);
    if (!swnode || !swnode->node->references)
        return -ENOENT;
    const swnode_reference* ref = swnode->node->references;
    for (; ref->name; ref++)
        if (!strcmp(ref->name, propname))
            break;
    // The list ends at a null name, so that case means the reference is unknown; otherwise index
    // must lie below nrefs.
    if (!ref->name || index >= ref->nrefs)
        return -ENOENT;
    const swnode_ref_args* ref_args = &ref->refs[index];
    // References point at descriptions, not entries, so the target must be registered by the time
    // it is looked up. If it is not, the answer is -ENOENT.
    swnode_entry* refnode = software_node_to_swnode(ref_args->node);
    if (!refnode)
        return -ENOENT;
    if (nargs_prop) {
        // The count comes from the node holding the reference, not from the target, and replaces
        // the nargs passed in.
        const property_entry* prop = property_entry_get(swnode->node->properties, nargs_prop);
        if (!prop)
            return -EINVAL;
        // The count must be a u32 with a value; any other kind gives no count to trust.
        const void* v = property_value_address(prop);
        if (!v || prop->type != DEV_PROP_U32 || prop->length < sizeof(u32))
            return -EINVAL;
        nargs = *static_cast<const u32*>(v);
    }
    // Checked after both sources of nargs, because it bounds the copy into the fixed args array
    // below.
    if (nargs > NR_FWNODE_REFERENCE_ARGS)
        return -EINVAL;
    // The reference is taken after the last failing check, so no error path has to give it back.
    // The caller puts args->fwnode.
    args->fwnode = software_node_get(&refnode->fwnode);
    args->nargs = nargs;
    for (unsigned int i = 0; i < nargs; i++)
        args->args[i] = ref_args->args[i];
    return 0;
}

// ---- registration ----

void swnode_release(kobject* kobj)
{
    swnode_entry* swnode = kobj_to_swnode(kobj);
    // Runs when the last reference is gone. The id returns to the pool it was taken from, which
    // for a child lies inside the parent entry, so the parent has to outlive its children.
    if (swnode->parent) {
        ida_free(&swnode->parent->child_ids, unsigned(swnode->id));
        // Also reached when registration failed before the entry joined the parent's list;
        // list_init has linked it to itself, so unlinking is harmless then.
        list_unlink(&swnode->entry);
    } else {
        ida_free(&swnode_root_ids, unsigned(swnode->id));
    }
    // The description goes before the entry, because it is reached through swnode->node.
    if (swnode->allocated) {
        property_entries_free(swnode->node->properties);
        kfree(swnode->node);
    }
    ida_destroy(&swnode->child_ids);
    kfree(swnode);
}

const ktype software_node_ktype = {
    .release = swnode_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
    .get_ownership = nullptr,
};

void free_allocated(const software_node* node, bool allocated)
{
    if (allocated) {
        property_entries_free(node->properties);
        kfree(node);
    }
}

// Takes over an allocated description whatever the outcome: each failure path frees it, so the
// caller must not touch it after an error. The returned node carries the initial reference, which
// fwnode_remove_software_node drops.
fwnode* swnode_register(const software_node* node, swnode_entry* parent, bool allocated)
{
    swnode_entry* swnode = static_cast<swnode_entry*>(kzalloc(sizeof(swnode_entry), GFP_KERNEL));
    if (!swnode) {
        free_allocated(node, allocated);
        return static_cast<fwnode*>(ERR_PTR(-ENOMEM));
    }
    int ret = ida_alloc(parent ? &parent->child_ids : &swnode_root_ids, GFP_KERNEL);
    if (ret < 0) {
        kfree(swnode);
        free_allocated(node, allocated);
        return static_cast<fwnode*>(ERR_PTR(ret));
    }
    // Everything swnode_release reads is filled in before the kobject is initialized, because from
    // then on a failure is cleaned up through release.
    swnode->id = ret;
    swnode->node = node;
    swnode->parent = parent;
    swnode->allocated = allocated;
    swnode->kobj.kset = swnode_kset;
    swnode->fwnode.ops = &swnode_fwnode_ops;
    ida_init(&swnode->child_ids);
    list_init(&swnode->entry);
    list_init(&swnode->children);

    // A nameless description gets its name from the id: id 3 becomes "node3". The id is unique
    // only within its parent, and so is the directory.
    if (node->name)
        ret = kobject_init_and_add(&swnode->kobj, &software_node_ktype, parent ? &parent->kobj : nullptr, "%s",
                                   node->name);
    else
        ret = kobject_init_and_add(&swnode->kobj, &software_node_ktype, parent ? &parent->kobj : nullptr,
                                   "node%d", swnode->id);
    if (ret) {
        // Once the kobject is initialized, kfree would be wrong: the put runs swnode_release,
        // which returns the id and frees the entry and any allocated description.
        kobject_put(&swnode->kobj);
        return static_cast<fwnode*>(ERR_PTR(ret));
    }
    if (parent)
        list_push_back(&swnode->entry, &parent->children);
    kobject_uevent(&swnode->kobj, UEVENT_ADD);
    return &swnode->fwnode;
}

}  // namespace

const fwnode_ops swnode_fwnode_ops = {
    .get = software_node_get,
    .put = software_node_put,
    .device_is_available = nullptr,
    .device_get_match_data = nullptr,
    .property_present = software_node_property_present,
    .property_read_int_array = software_node_read_int_array,
    .property_read_string_array = software_node_read_string_array,
    .get_parent = software_node_get_parent,
    .get_next_child_node = software_node_get_next_child,
    .get_named_child_node = software_node_get_named_child_node,
    .get_reference_args = software_node_get_reference_args,
    .graph_get_next_endpoint = nullptr,
    .graph_get_remote_endpoint = nullptr,
    .graph_get_port_parent = nullptr,
    .graph_parse_endpoint = nullptr,
};

// For an array this is the separate buffer, otherwise the value stored inside the entry itself, so
// the result is valid only as long as prop is. Types beyond DEV_PROP_STRING have no value to point
// at.
const void* property_value_address(const property_entry* prop)
{
    if (prop->type > DEV_PROP_STRING)
        return nullptr;
    if (prop->is_array)
        return prop->pointer;
    return &prop->value;
}

// Returns null for null input and an error pointer on failure, so callers test with IS_ERR. The
// result is freed with property_entries_free.
property_entry* property_entries_dup(const property_entry* properties)
{
    if (!properties)
        return nullptr;
    size_t n = 0;
    while (properties[n].name)
        n++;
    // The extra zeroed entry provides the null name that ends the array.
    property_entry* p = static_cast<property_entry*>(kcalloc(n + 1, sizeof(property_entry), GFP_KERNEL));
    if (!p)
        return static_cast<property_entry*>(ERR_PTR(-ENOMEM));
    for (size_t i = 0; i < n; i++) {
        int ret = property_entry_copy_data(&p[i], &properties[i]);
        if (ret) {
            // Entry i has already cleaned up after itself, so the rollback starts with the one
            // before it.
            while (i--)
                property_entry_free_data(&p[i]);
            kfree(p);
            return static_cast<property_entry*>(ERR_PTR(ret));
        }
    }
    return p;
}

void property_entries_free(const property_entry* properties)
{
    if (!properties)
        return;
    for (const property_entry* p = properties; p->name; p++)
        property_entry_free_data(p);
    kfree(properties);
}

// The address of the ops table identifies the type, so a software node must always carry exactly
// this table.
bool is_software_node(const fwnode* node)
{
    return !IS_ERR_OR_NULL(node) && node->ops == &swnode_fwnode_ops;
}

const software_node* to_software_node(const fwnode* node)
{
    swnode_entry* swnode = to_swnode(node);
    return swnode ? swnode->node : nullptr;
}

// No reference is taken; a caller that keeps the node must get one itself.
fwnode* software_node_fwnode(const software_node* node)
{
    swnode_entry* swnode = software_node_to_swnode(node);
    return swnode ? &swnode->fwnode : nullptr;
}

const software_node* software_node_find_by_name(const software_node* parent, const char* name)
{
    if (!name || !swnode_kset)
        return nullptr;
    const software_node* found = nullptr;
    spin_lock(&swnode_kset->list_lock);
    for (list_head* p = swnode_kset->list.next; p != &swnode_kset->list; p = p->next) {
        swnode_entry* swnode = kobj_to_swnode(container_of(p, &kobject::entry));
        // Names are unique only below one parent, so both have to match. A null parent searches
        // the roots, and unnamed nodes are never found.
        if (swnode->node->parent == parent && swnode->node->name && !strcmp(swnode->node->name, name)) {
            // Taken under the list lock, before the entry can leave the list. The caller receives
            // the description but owes a put on the entry, reachable through software_node_fwnode.
            kobject_get(&swnode->kobj);
            found = swnode->node;
            break;
        }
    }
    spin_unlock(&swnode_kset->list_lock);
    return found;
}

int software_node_register(const software_node* node)
{
    // Duplicates are detected by the description's address, so two descriptions with the same name
    // pass this check.
    if (software_node_to_swnode(node))
        return -EEXIST;
    swnode_entry* parent = software_node_to_swnode(node->parent);
    // A parent that is named but not registered is an error, since treating the node as a root
    // would put it in the wrong place.
    if (node->parent && !parent)
        return -EINVAL;
    fwnode* handle = swnode_register(node, parent, false);
    return IS_ERR(handle) ? int(PTR_ERR(handle)) : 0;
}

// The array ends at a null name, and a parent has to come before its children or be registered
// already, or the child fails with -EINVAL.
int software_node_register_nodes(const software_node* nodes)
{
    for (const software_node* n = nodes; n->name; n++) {
        int ret = software_node_register(n);
        if (ret) {
            software_node_unregister_nodes(nodes);
            return ret;
        }
    }
    return 0;
}

void software_node_unregister_nodes(const software_node* nodes)
{
    // Children go before their parents: walk the array backwards.
    size_t n = 0;
    while (nodes[n].name)
        n++;
    while (n--) {
        // Descriptions that are not registered are skipped.
        swnode_entry* swnode = software_node_to_swnode(&nodes[n]);
        if (swnode)
            fwnode_remove_software_node(&swnode->fwnode);
    }
}

fwnode* fwnode_create_software_node(const property_entry* properties, const fwnode* parent)
{
    // An error pointer is passed straight back, so calls can be nested without a check in between.
    if (IS_ERR(parent))
        return const_cast<fwnode*>(parent);
    swnode_entry* p = nullptr;
    if (parent) {
        p = to_swnode(parent);
        if (!p)
            return static_cast<fwnode*>(ERR_PTR(-EINVAL));
    }
    software_node* node = static_cast<software_node*>(kzalloc(sizeof(software_node), GFP_KERNEL));
    if (!node)
        return static_cast<fwnode*>(ERR_PTR(-ENOMEM));
    property_entry* props = property_entries_dup(properties);
    // A null properties argument comes back as null, not as an error, and yields a node without
    // properties.
    if (IS_ERR(props)) {
        kfree(node);
        return static_cast<fwnode*>(static_cast<void*>(props));
    }
    node->properties = props;
    if (p)
        node->parent = p->node;
    // The description has no name, so the directory gets a generated one. From here on it belongs
    // to swnode_register, also on failure.
    return swnode_register(node, p, true);
}

void fwnode_remove_software_node(fwnode* node)
{
    swnode_entry* swnode = to_swnode(node);
    if (swnode)
        kobject_put(&swnode->kobj);
}

int device_add_properties(device* dev, const property_entry* properties)
{
    fwnode* node = fwnode_create_software_node(properties, nullptr);
    if (IS_ERR(node))
        return int(PTR_ERR(node));
    // The creation reference now rests with the device's secondary link; device_remove_properties
    // gives it back.
    device_set_secondary_fwnode(dev, node);
    return 0;
}

void device_remove_properties(device* dev)
{
    fwnode* node = dev_fwnode(dev);
    if (!node)
        return;
    // The node is detached before it is dropped: the last reference frees it.
    if (is_software_node(node->secondary)) {
        fwnode* secondary = node->secondary;
        device_set_secondary_fwnode(dev, nullptr);
        fwnode_remove_software_node(secondary);
    } else if (is_software_node(node) && PTR_ERR(node->secondary) == -ENODEV) {
        // Without a primary node the secondary sits in the device's own member; it goes too,
        // or every such device would leave its node behind.
        device_set_secondary_fwnode(dev, nullptr);
        fwnode_remove_software_node(node);
    }
}

int swnode_device_notify(device* dev, unsigned long action)
{
    fwnode* node = dev_fwnode(dev);
    if (!node)
        return 0;
    // The software node may be the device's own node or its secondary. If the secondary is null or
    // an error pointer, to_swnode turns it into null and the device is ignored.
    if (!is_software_node(node))
        node = node->secondary;
    swnode_entry* swnode = to_swnode(node);
    if (!swnode)
        return 0;
    const char* name = dev->init_name ? dev->init_name : kobject_name(&dev->kobj);
    if (action == UEVENT_ADD) {
        // A device without its own link still gets the one in the node's directory.
        (void)sysfs_create_link(&dev->kobj, &swnode->kobj, "software_node");
        int ret = sysfs_create_link(&swnode->kobj, &dev->kobj, name);
        if (ret) {
            sysfs_remove_link(&dev->kobj, "software_node");
            return 0;
        }
        // Each linked device keeps the node alive until its UEVENT_REMOVE.
        kobject_get(&swnode->kobj);
    } else if (action == UEVENT_REMOVE) {
        // The reference was taken only when the node's link was made; dropping one that was
        // never taken would free the node under its owner.
        kernfs_node* link = swnode->kobj.sd ? kernfs_find_and_get(swnode->kobj.sd, name) : nullptr;
        // The link must point at this very device, since another object could own an entry of the
        // same name. That makes it proof that the add step took a reference.
        bool linked = link && kernfs_type(link) == KERNFS_LINK && link->symlink.target_kn == dev->kobj.sd;
        // The lookup's own reference is dropped once the comparison is done; linked already holds
        // the result.
        kernfs_put(link);
        if (!linked)
            return 0;
        sysfs_remove_link(&swnode->kobj, name);
        sysfs_remove_link(&dev->kobj, "software_node");
        kobject_put(&swnode->kobj);
    }
    return 0;
}

int software_node_init()
{
    // A repeated call does nothing; running the setup again would reset the root id pool while ids
    // are in use.
    if (swnode_kset)
        return 0;
    ida_init(&swnode_root_ids);
    // /sys/kernel is made at the core level, before this postcore step.
    if (!kernel_kobj)
        return -ENOMEM;
    swnode_kset = kset_create_and_add("software_nodes", nullptr, kernel_kobj);
    if (!swnode_kset)
        return -ENOMEM;
    return 0;
}
postcore_initcall(software_node_init);

}  // namespace varnu
