// A loaded module's directory in /sys/module: "holders", the parameter files, the
// information files and the links from the modules it uses into their "holders".
//
// The directory is the kobject inside the module record; its release only signals, and the
// teardown waits for that before the record (in the core area) may go.
#include <varnu/bug.h>
#include <varnu/completion.h>
#include <varnu/errno.h>
#include <varnu/kobject.h>
#include <varnu/module.h>
#include <varnu/module_sysfs.h>
#include <varnu/mutex.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include "internal.h"

namespace varnu {

namespace {

// ---- the information files ---------------------------------------------------------------

ssize_t show_version(module_attr_desc*, module_sysfs_node* node, char* buf)
{
    return sprintf(buf, "%s\n", node->mod->version);
}
// A null string or a failed kstrdup leaves the version null; test_version then returns 0 and
// add_info_files makes no file for it, which keeps show_version from formatting a null pointer.
void setup_version(module* mod, const char* s) { mod->version = s ? kstrdup(s, GFP_KERNEL) : nullptr; }
int test_version(module* mod) { return mod->version != nullptr; }
void free_version(module* mod)
{
    kfree(mod->version);
    mod->version = nullptr;
}

ssize_t show_srcversion(module_attr_desc*, module_sysfs_node* node, char* buf)
{
    return sprintf(buf, "%s\n", node->mod->srcversion);
}
void setup_srcversion(module* mod, const char* s) { mod->srcversion = s ? kstrdup(s, GFP_KERNEL) : nullptr; }
int test_srcversion(module* mod) { return mod->srcversion != nullptr; }
void free_srcversion(module* mod)
{
    kfree(mod->srcversion);
    mod->srcversion = nullptr;
}

ssize_t show_initstate(module_attr_desc*, module_sysfs_node* node, char* buf)
{
    const char* state = nullptr;
    // Read once, since the state can change while the file is being read. A state other than these
    // three ends in BUG(), so the file must not be reachable while the module is still unformed.
    switch (READ_ONCE(node->mod->state)) {
    case MODULE_STATE_LIVE:
        state = "live";
        break;
    case MODULE_STATE_COMING:
        state = "coming";
        break;
    case MODULE_STATE_GOING:
        state = "going";
        break;
    default:
        BUG();
    }
    return sprintf(buf, "%s\n", state);
}

ssize_t show_coresize(module_attr_desc*, module_sysfs_node* node, char* buf)
{
    return sprintf(buf, "%u\n", node->mod->core_area.size);
}

ssize_t show_initsize(module_attr_desc*, module_sysfs_node* node, char* buf)
{
    return sprintf(buf, "%u\n", node->mod->init_area.size);
}

ssize_t show_taint(module_attr_desc*, module_sysfs_node* node, char* buf)
{
    // The newline goes right after the n letters and is counted in the result: two letters give 3,
    // none gives 1. No terminating zero is added here; the returned length bounds the text.
    size_t n = module_taint_letters(node->mod, buf);
    buf[n++] = '\n';
    return ssize_t(n);
}

ssize_t show_refcnt(module_attr_desc*, module_sysfs_node* node, char* buf)
{
    return sprintf(buf, "%i\n", int(module_refcount(node->mod)));
}

// Each row holds the name and mode, then show, store, setup, test and free. A null test means the
// file is made for every module; setup and free are set only where the module owns a string that
// the file shows.
const module_attr_desc info_kinds[] = {
    {{"uevent", 0200}, nullptr, module_uevent_store, nullptr, nullptr, nullptr},
    {{"version", 0444}, show_version, nullptr, setup_version, test_version, free_version},
    {{"srcversion", 0444}, show_srcversion, nullptr, setup_srcversion, test_srcversion, free_srcversion},
    {{"initstate", 0444}, show_initstate, nullptr, nullptr, nullptr, nullptr},
    {{"coresize", 0444}, show_coresize, nullptr, nullptr, nullptr, nullptr},
    {{"initsize", 0444}, show_initsize, nullptr, nullptr, nullptr, nullptr},
    {{"taint", 0444}, show_taint, nullptr, nullptr, nullptr, nullptr},
    {{"refcnt", 0444}, show_refcnt, nullptr, nullptr, nullptr, nullptr},
};

// The copies of mod->info_attrs end at the first without a name.
void remove_info_files(module* mod)
{
    // Null when the files were never added or are already gone; clearing the pointer below makes a
    // repeated call harmless.
    if (!mod->info_attrs)
        return;
    for (module_attr_desc* a = mod->info_attrs; a->attr.name; a++)
        sysfs_remove_file(&mod->sysfs_node.kobj, &a->attr);
    kfree(mod->info_attrs);
    mod->info_attrs = nullptr;
}

int add_info_files(module* mod)
{
    // One zeroed slot more than the eight kinds, so a nameless entry ends the array even when all
    // are copied. A module with neither version string fills six slots and leaves three empty.
    mod->info_attrs = static_cast<module_attr_desc*>(kzalloc(sizeof(info_kinds) + sizeof(module_attr_desc), GFP_KERNEL));
    if (!mod->info_attrs)
        return -ENOMEM;
    module_attr_desc* copy = mod->info_attrs;
    for (const module_attr_desc& kind : info_kinds) {
        if (kind.test && !kind.test(mod))
            continue;
        *copy = kind;
        if (int err = sysfs_create_file(&mod->sysfs_node.kobj, &copy->attr)) {
            // The failed slot already has its name, so it is wiped to become the end marker. If
            // the third file fails, remove_info_files removes the first two and frees the array.
            memset(copy, 0, sizeof(*copy));
            remove_info_files(mod);
            return err;
        }
        copy++;
    }
    return 0;
}

// ---- holder links ------------------------------------------------------------------------

// Removes this module's link from the "holders" of each module it uses, up to `stop`
// (module_mutex held).
void remove_holder_links(module* mod, const module_use_link* stop)
{
    // The link equal to `stop` is itself left alone, because its creation is what failed. A null
    // `stop` matches no entry, so the whole list is walked.
    for (module_use_link* link : list_entries(&mod->uses_list, &module_use_link::uses_link)) {
        if (link == stop)
            break;
        sysfs_remove_link(link->used_module->holders_dir, mod->name);
    }
}

int add_holder_links(module* mod)
{
    // Held across the rollback too, as remove_holder_links expects its caller to own the mutex.
    mutex_guard g(&module_mutex);
    for (module_use_link* link : list_entries(&mod->uses_list, &module_use_link::uses_link)) {
        if (int err = sysfs_create_link(link->used_module->holders_dir, &mod->sysfs_node.kobj, mod->name)) {
            remove_holder_links(mod, link);
            return err;
        }
    }
    return 0;
}

// Drops the directory's own reference and waits until its release has run.
void put_kobject_and_wait(module_sysfs_node* node)
{
    completion done;
    init_completion(&done);
    // Must be set before the put, which may drop the last reference and run the release at once.
    // The completion lives on this stack, so returning before it is signalled would leave the
    // release a dead pointer.
    node->kobj_completion = &done;
    kobject_put(&node->kobj);
    wait_for_completion(&done);
    // Released: nothing of it may be used again.
    memset(&node->kobj, 0, sizeof(node->kobj));
    node->kobj_completion = nullptr;
}

}  // namespace

// Has to run before module_sysfs_setup: add_info_files decides by these strings whether the
// version files exist.
void module_info_attrs_setup(module* mod, const module_load_info* info)
{
    for (const module_attr_desc& kind : info_kinds)
        if (kind.setup)
            kind.setup(mod, module_get_modinfo(info, kind.attr.name));
}

void module_info_attrs_free(module* mod)
{
    for (const module_attr_desc& kind : info_kinds)
        if (kind.free)
            kind.free(mod);
}

// Builds the directory first, then what lives in it. On failure the labels undo the finished steps
// in reverse; add_info_files and add_holder_links have already undone their own partial work. The
// final wait also zeroes the kobject, so a later teardown finds it uninitialized and does not wait
// again.
int module_sysfs_setup(module* mod, const module_load_info* info)
{
    module_sysfs_node* node = &mod->sysfs_node;
    memset(node, 0, sizeof(*node));
    node->mod = mod;
    node->kobj.kset = modules_kset;
    // A failed add still goes through the put, since the kobject was initialized and holds a
    // reference. The name is passed as an argument to "%s" so that a percent sign in it is not
    // taken as a format.
    int err = kobject_init_and_add(&node->kobj, &modules_ktype, nullptr, "%s", mod->name);
    if (err)
        goto put_kobj;
    mod->holders_dir = kobject_create_and_add("holders", &node->kobj);
    if (!mod->holders_dir) {
        err = -ENOMEM;
        goto put_kobj;
    }
    err = module_params_sysfs_add(mod, mod->params, mod->num_params);
    if (err)
        goto put_holders;
    err = add_info_files(mod);
    if (err)
        goto remove_params;
    err = add_holder_links(mod);
    if (err)
        goto remove_info;
    return 0;

remove_info:
    remove_info_files(mod);
remove_params:
    module_params_sysfs_remove(mod);
put_holders:
    kobject_put(mod->holders_dir);
    mod->holders_dir = nullptr;
put_kobj:
    put_kobject_and_wait(node);
    return err;
}

void module_sysfs_teardown(module* mod)
{
    module_sysfs_node* node = &mod->sysfs_node;
    {
        mutex_guard g(&module_mutex);
        remove_holder_links(mod, nullptr);
    }
    remove_info_files(mod);
    // Only after the files are gone, because show_version and show_srcversion read these strings.
    module_info_attrs_free(mod);
    module_params_sysfs_remove(mod);
    kobject_put(node->drivers_dir);
    node->drivers_dir = nullptr;
    kobject_put(mod->holders_dir);
    mod->holders_dir = nullptr;
    // A directory never made has no release to wait for.
    if (node->kobj.kobject_state.initialized)
        put_kobject_and_wait(node);
}

}  // namespace varnu
