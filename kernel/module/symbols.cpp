// Exported symbols and the links between modules, the lookups of a module by name and by
// address, and the text forms of the module list (/proc/modules, the report line).
//
// Lookups from any context walk module_list without module_mutex: a module is unlinked
// before a grace period and freed after it, so a walker never meets freed memory. Changes of
// the list and of the links between modules happen under module_mutex.
#include <varnu/bsearch.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/extable.h>
#include <varnu/init.h>
#include <varnu/module.h>
#include <varnu/mutex.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "internal.h"

namespace varnu {

// Empty until a module name is stored here; modules_print_loaded tests the first byte and leaves
// out its "last unloaded" note while it is zero.
char last_unloaded_module[MODULE_NAME_LEN];

namespace {

// ---- exports -----------------------------------------------------------------------------

const kernel_symbol* export_search(const kernel_symbol* table, unsigned n, const char* name)
{
    // A missing or empty table counts as a plain miss, so callers can pass any table without
    // checking it first.
    if (!table || !n)
        return nullptr;
    // The binary search needs the table sorted by name in strcmp order; in an unsorted table,
    // names that are present could be missed.
    return bsearch(name, table, n, [](const char* key, const kernel_symbol& sym) { return strcmp(key, sym.name); });
}

// The export in one of a module's three tables.
const kernel_symbol* module_export_search(const module* mod, const char* name)
{
    if (const kernel_symbol* sym = export_search(mod->exports, mod->num_exports, name))
        return sym;
    if (const kernel_symbol* sym = export_search(mod->exports_b, mod->num_exports_b, name))
        return sym;
    return export_search(mod->exports_c, mod->num_exports_c, name);
}

// Whether the loading object's information section imports `ns`.
bool imports_namespace(const module_load_info* info, const char* ns)
{
    // An object may import several namespaces: passing the previous value back makes
    // module_get_modinfo continue after it, until it returns null.
    for (const char* v = module_get_modinfo(info, "import_ns"); v; v = module_get_modinfo(info, "import_ns", v))
        if (!strcmp(v, ns))
            return true;
    return false;
}

// Records that `user` uses `owner` (module_mutex held): 0 when it does already or now does,
// -EBUSY while the owner is still coming, -ENOENT when it cannot be held, -ENOMEM.
int module_use(module* user, module* owner)
{
    // A null owner stands for the kernel itself, which needs no link and no reference.
    if (!owner)
        return 0;
    // One link per pair of modules, however many symbols are shared. If a module resolves three
    // symbols from one owner, the first call takes a reference and adds a link, and the other two
    // return here, so module_unuse_all has exactly one reference to drop.
    for (module_use_link* link : list_entries(&owner->users_list, &module_use_link::users_link))
        if (link->user_module == user)
            return 0;
    if (READ_ONCE(owner->state) == MODULE_STATE_COMING)
        return -EBUSY;
    // The reference comes before the allocation, so a failed kmalloc has to give it back.
    if (!try_module_get(owner))
        return -ENOENT;
    module_use_link* link = static_cast<module_use_link*>(kmalloc(sizeof(*link), GFP_ATOMIC));
    if (!link) {
        module_put(owner);
        return -ENOMEM;
    }
    link->user_module = user;
    link->used_module = owner;
    // The link sits on two lists at once: the owner's users_list, which modules_show prints, and
    // the user's uses_list, which module_unuse_all walks to undo it.
    list_push_front(&link->users_link, &owner->users_list);
    list_push_front(&link->uses_link, &user->uses_list);
    return 0;
}

// ---- addresses ---------------------------------------------------------------------------

bool area_holds(const module_area_layout* a, unsigned long addr)
{
    unsigned long base = reinterpret_cast<unsigned long>(a->base);
    // Comparing the offset avoids computing base + size, which could overflow; addr >= base must
    // come first, or the subtraction would wrap. With base 0x1000 and size 0x200, 0x11ff gives
    // 0x1ff and is inside, 0x1200 gives 0x200 and is outside. A null base means there is no area.
    return base && addr >= base && addr - base < a->size;
}

// Text lies at the start of an area, and text_end is an offset from the base, not an address.
bool area_text_holds(const module_area_layout* a, unsigned long addr)
{
    unsigned long base = reinterpret_cast<unsigned long>(a->base);
    return base && addr >= base && addr - base < a->text_end;
}

// ---- /proc/modules -----------------------------------------------------------------------

void* modules_start(seq_file* m, s64* pos)
{
    // Held until modules_stop, so neither the list nor the users_list of a module changes while
    // the lines are printed.
    mutex_lock(&module_mutex);
    return seq_list_start(&module_list, *pos);
}

void* modules_next(seq_file* m, void* v, s64* pos) { return seq_list_next(v, &module_list, pos); }

void modules_stop(seq_file* m, void* v) { mutex_unlock(&module_mutex); }

// One line per module. With an init area of 4096 bytes, a core area of 8192 and one user "b"
// holding one reference, live module "a" gives "a 12288 1 b, Live" and then the null address.
int modules_show(seq_file* m, void* v)
{
    module* mod = list_entry(static_cast<list_head*>(v), &module::list_link);
    if (mod->state == MODULE_STATE_UNFORMED)
        return 0;
    seq_printf(m, "%s %u", mod->name, mod->init_area.size + mod->core_area.size);
    seq_printf(m, " %i ", int(module_refcount(mod)));
    bool any = false;
    for (module_use_link* link : list_entries(&mod->users_list, &module_use_link::users_link)) {
        seq_printf(m, "%s,", link->user_module->name);
        any = true;
    }
    // A module with an init function but no exit function is listed as permanent, in the same
    // comma-ended form as a user's name.
    if (mod->init_fn && !mod->exit_fn) {
        seq_puts(m, "[permanent],");
        any = true;
    }
    // The dash keeps this column filled, so the columns after it stay in place for readers that
    // split on spaces.
    if (!any)
        seq_puts(m, "-");
    seq_printf(m, " %s",
               mod->state == MODULE_STATE_GOING    ? "Unloading"
               : mod->state == MODULE_STATE_COMING ? "Loading"
                                                   : "Live");
    // The file always hides kernel addresses.
    seq_printf(m, " 0x%px", static_cast<void*>(nullptr));
    // Only taint brings out the flag text here; a loading or unloading module without taint is
    // already described by the state word. The UNFORMED test at the top also keeps
    // module_flag_text from hitting its BUG_ON.
    if (mod->taint_bits) {
        char flags[MODULE_FLAG_TEXT_LEN];
        seq_printf(m, " %s", module_flag_text(mod, flags));
    }
    seq_puts(m, "\n");
    return 0;
}

}  // namespace

const seq_operations modules_seq_ops = {
    .start = modules_start,
    .stop = modules_stop,
    .next = modules_next,
    .show = modules_show,
};

// Fills in sym and owner only on a hit, and kernel exports win over a module's export of the same
// name. No reference is taken and the read section ends before the return, so a caller that uses
// the owner must hold module_mutex or be in a read section of its own. Modules still COMING are
// found too; callers decide what to do with them.
bool module_find_export(module_symbol_search* search)
{
    const kernel_symbol* begin = kernel_exports_begin();
    if (const kernel_symbol* sym = export_search(begin, unsigned(kernel_exports_end() - begin), search->name)) {
        search->sym = sym;
        search->owner = nullptr;
        return true;
    }
    rcu_read_lock();
    for (module* mod : list_entries_rcu(&module_list, &module::list_link)) {
        if (READ_ONCE(mod->state) == MODULE_STATE_UNFORMED)
            continue;
        if (const kernel_symbol* sym = module_export_search(mod, search->name)) {
            search->sym = sym;
            search->owner = mod;
            rcu_read_unlock();
            return true;
        }
    }
    rcu_read_unlock();
    return false;
}

// Returns null for an unknown name, an ERR_PTR when the symbol exists but may not be used, and
// otherwise the symbol with its owner held through module_use. ownername is written in the last
// two cases, so the owner can be named in an error too, and is left untouched for null.
const kernel_symbol* module_resolve_symbol(module* mod, const module_load_info* info, const char* name,
                                           char* ownername)
{
    module_symbol_search search = {name, nullptr, nullptr};
    // Covers both the search and module_use, so the owner found cannot leave the list before it is
    // linked.
    mutex_guard g(&module_mutex);
    if (!module_find_export(&search))
        return nullptr;
    const kernel_symbol* result = search.sym;
    // The namespace test runs before module_use, so a refused symbol leaves no link or reference
    // behind.
    if (const char* ns = search.sym->namespace_name; ns && !imports_namespace(info, ns)) {
        pr_err("%s: module uses symbol (%s) from namespace %s, but does not import it.\n", mod->name, name, ns);
        result = ERR_PTR<const kernel_symbol>(-EINVAL);
    } else if (int err = module_use(mod, search.owner)) {
        result = ERR_PTR<const kernel_symbol>(err);
    }
    (void)strscpy(ownername, search.owner ? search.owner->name : "kernel", MODULE_NAME_LEN);
    return result;
}

// Undoes every module_use made for this module. It takes module_mutex itself, so the caller must
// not hold it.
void module_unuse_all(module* mod)
{
    mutex_guard g(&module_mutex);
    // The safe form of the walk is needed because each link is freed inside the loop.
    for (module_use_link* link : list_entries_safe(&mod->uses_list, &module_use_link::uses_link)) {
        module_put(link->used_module);
        list_unlink(&link->users_link);
        list_unlink(&link->uses_link);
        kfree(link);
    }
}

// Writes one letter per set taint bit, lowest bit first, skipping flags not marked for modules.
// The returned length leaves out the terminator, so flag_text can go on writing at that point; buf
// needs room for TAINT_FLAGS_COUNT letters and the zero.
size_t module_taint_letters(const module* mod, char* buf)
{
    size_t n = 0;
    for (unsigned i = 0; i < TAINT_FLAGS_COUNT; i++)
        if (taint_flags[i].module && (mod->taint_bits >> i) & 1)
            buf[n++] = taint_flags[i].c_true;
    buf[n] = '\0';
    return n;
}

namespace {

// The flag text for the state the caller read (once: a crash report must not trip over a
// module that changes state while it is printed).
char* flag_text(const module* mod, module_state state, char* buf)
{
    // Letters X and Y on a loading module give "(XY+)", an untainted unloading one gives "(-)",
    // and an untainted live one gives an empty string.
    size_t n = 0;
    if (mod->taint_bits || state == MODULE_STATE_GOING || state == MODULE_STATE_COMING) {
        buf[n++] = '(';
        n += module_taint_letters(mod, buf + n);
        if (state == MODULE_STATE_GOING)
            buf[n++] = '-';
        if (state == MODULE_STATE_COMING)
            buf[n++] = '+';
        buf[n++] = ')';
    }
    buf[n] = '\0';
    return buf;
}

}  // namespace

char* module_flag_text(module* mod, char* buf)
{
    module_state state = READ_ONCE(mod->state);
    BUG_ON(state == MODULE_STATE_UNFORMED);
    return flag_text(mod, state, buf);
}

// Takes no lock and no reference: the caller must keep the list stable during the walk and the
// module alive while it uses the result.
module* find_module(const char* name)
{
    for (module* mod : list_entries(&module_list, &module::list_link))
        if (mod->state != MODULE_STATE_UNFORMED && !strcmp(mod->name, name))
            return mod;
    return nullptr;
}
EXPORT_SYMBOL(find_module);

void* __symbol_get(const char* name)
{
    module_symbol_search search = {name, nullptr, nullptr};
    // The grace period before a module is freed covers the time between finding the export
    // and holding its owner.
    rcu_read_lock();
    // The order matters: search.owner is meaningful only after a hit, and a COMING owner is
    // refused before a reference is tried.
    bool held = module_find_export(&search) &&
                !(search.owner && READ_ONCE(search.owner->state) == MODULE_STATE_COMING) &&
                try_module_get(search.owner);
    rcu_read_unlock();
    return held ? reinterpret_cast<void*>(search.sym->value) : nullptr;
}
EXPORT_SYMBOL(__symbol_get);

// Pairs with a successful __symbol_get. The owner is found again by name, and an unknown name is
// fatal.
void __symbol_put(const char* name)
{
    module_symbol_search search = {name, nullptr, nullptr};
    rcu_read_lock();
    BUG_ON(!module_find_export(&search));
    module_put(search.owner);
    rcu_read_unlock();
}
EXPORT_SYMBOL(__symbol_put);

void symbol_put_addr(void* addr)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    // Kernel text belongs to no module, so there is no reference to drop.
    if (core_kernel_text(a))
        return;
    rcu_read_lock();
    // Only text is matched, so a module's data address ends in the BUG_ON below.
    module* mod = module_of_text_address(a);
    BUG_ON(!mod);
    module_put(mod);
    rcu_read_unlock();
}
EXPORT_SYMBOL(symbol_put_addr);

// The caller must be in an RCU read section or hold module_mutex, and the result is good only for
// that long unless a reference is taken.
module* module_find_by_address(unsigned long addr)
{
    // Rejects addresses outside the range of all module areas without walking the list.
    if (addr < READ_ONCE(module_addr_lowest) || addr > READ_ONCE(module_addr_highest))
        return nullptr;
    for (module* mod : list_entries_rcu(&module_list, &module::list_link))
        if (area_holds(&mod->init_area, addr) || area_holds(&mod->core_area, addr))
            return READ_ONCE(mod->state) == MODULE_STATE_UNFORMED ? nullptr : mod;
    return nullptr;
}

// Narrows the area match to code: with size 0x5000 and text_end 0x3000, offset 0x4000 belongs to
// the module but yields null here.
module* module_of_text_address(unsigned long addr)
{
    module* mod = module_find_by_address(addr);
    if (mod && (area_text_holds(&mod->init_area, addr) || area_text_holds(&mod->core_area, addr)))
        return mod;
    return nullptr;
}

bool module_is_text_address(unsigned long addr)
{
    rcu_read_lock();
    bool ret = module_of_text_address(addr) != nullptr;
    rcu_read_unlock();
    return ret;
}

// The entry points into the module's own table and is returned after the read section ends, so
// something else must keep the module loaded while it is used.
const exception_table_entry* module_search_exception_tables(unsigned long addr)
{
    rcu_read_lock();
    module* mod = module_find_by_address(addr);
    const exception_table_entry* e = nullptr;
    if (mod && mod->num_exception_entries)
        e = exception_table_search(mod->exception_table, mod->num_exception_entries, addr);
    rcu_read_unlock();
    return e;
}

void modules_print_loaded()
{
    char flags[MODULE_FLAG_TEXT_LEN];
    printk(KERN_DEFAULT "Modules linked in:");
    rcu_read_lock();
    for (module* mod : list_entries_rcu(&module_list, &module::list_link)) {
        // Read once and passed to flag_text; module_flag_text would read the state again and could
        // hit its BUG_ON in the middle of a report.
        module_state state = READ_ONCE(mod->state);
        if (state == MODULE_STATE_UNFORMED)
            continue;
        pr_cont(" %s%s", mod->name, flag_text(mod, state, flags));
    }
    rcu_read_unlock();
    if (last_unloaded_module[0])
        pr_cont(" [last unloaded: %s]", last_unloaded_module);
    pr_cont("\n");
}

namespace {

int proc_modules_init()
{
    (void)proc_create_seq("modules", 0, nullptr, &modules_seq_ops);
    return 0;
}
fs_initcall(proc_modules_init);

}  // namespace

}  // namespace varnu
