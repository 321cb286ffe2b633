// Aggregate devices: a master driver names, with a match list, the component devices it needs;
// each component registers on its own, and the master is brought up (its bind runs and binds
// the components in match order) once the last one it needs is there. Removing the master or
// any of its components takes the aggregate down again.
//
// component_mutex guards both lists and every record below. The master's bind and unbind run
// with it held; that is where component_bind_all and component_unbind_all are called.
#pragma once

#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/types.h>

namespace varnu {

struct dentry;
struct device;
struct component;

struct component_master_ops {
    // 0 when the aggregate is up, or a negative error.
    int (*bind)(device* master);
    void (*unbind)(device* master);
};

struct component_ops {
    // 0 or a negative error; what it acquires on `comp` through managed resources is undone
    // when it is unbound (or when it fails).
    int (*bind)(device* comp, device* master, void* data);
    void (*unbind)(device* comp, device* master, void* data);
};

using component_compare_t = int (*)(device* dev, void* data);
using component_compare_typed_t = int (*)(device* dev, int subcomponent, void* data);
using component_release_t = void (*)(device* master, void* data);

// One component a master needs.
struct component_match_entry {
    void* data;
    component_compare_t compare;              // non-zero: `dev` is this component; or null
    component_compare_typed_t compare_typed;  // the same for typed components; or null
    component_release_t release;              // run on `data` when the list is freed; or null
    struct component* component;              // the component found, or null
    bool duplicate;  // the component was already claimed (by an earlier entry) when found
};

// A match list: a managed resource of the master device, freed with its resources.
struct component_match {
    size_t alloc;  // entries the array holds
    size_t num;    // entries used
    component_match_entry* compare;
};

struct component_master {
    list_head node;  // on component_masters
    bool bound;
    const component_master_ops* ops;
    device* dev;
    component_match* match;
    dentry* debugfs;  // "device_component/<master>", or null/an error when there is none
};

struct component {
    list_head node;  // on component_list
    component_master* master;  // the master that claimed it, or null
    bool bound;
    const component_ops* ops;
    int subcomponent;  // 0 for untyped components
    device* dev;
};

// Components in registration order; masters newest first; the lock over both.
extern list_head component_list;
extern list_head component_masters;
extern mutex component_mutex;
// The debugfs directory "device_component", once start-up has made it.
extern dentry* component_debugfs_dir;
// Makes the directory (run at start-up); 0.
int component_debug_init();

// Building a match list: *matchptr starts null; the first addition allocates the list on
// `master`, later ones append. A failure leaves ERR_PTR(-ENOMEM) in *matchptr, and every
// addition after that does nothing; component_master_add_with_match then returns the error.
void component_match_add_release(device* master, component_match** matchptr,
                                 component_release_t release, component_compare_t compare,
                                 void* data);
inline void component_match_add(device* master, component_match** matchptr,
                                component_compare_t compare, void* data)
{
    component_match_add_release(master, matchptr, nullptr, compare, data);
}
void component_match_add_typed(device* master, component_match** matchptr,
                               component_compare_typed_t compare_typed, void* data);

// Registers a master and brings it up when its components are all there: 0, or a negative
// error (the master is then not registered).
[[nodiscard]] int component_master_add_with_match(device* master, const component_master_ops* ops,
                                                  component_match* match);
// Takes down and forgets the first master of `master` (with `ops`, unless null).
void component_master_del(device* master, const component_master_ops* ops);

// Registers a component (untyped, or with a non-zero subcomponent number): 0, or the error of
// a master that it completed and whose bind failed (the component is then not registered).
[[nodiscard]] int component_add(device* dev, const component_ops* ops);
[[nodiscard]] int component_add_typed(device* dev, const component_ops* ops, int subcomponent);
// Removes a component, taking its master down first when that is up.
void component_del(device* dev, const component_ops* ops);

// For the master's bind and unbind (component_mutex held): binds every component in match
// order, undoing the ones bound when one fails (0 or that error; -EINVAL for a device that is
// no master); unbinds them all, last first.
[[nodiscard]] int component_bind_all(device* master, void* data);
void component_unbind_all(device* master, void* data);

}  // namespace varnu
