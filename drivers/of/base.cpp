// The live tree's queries: navigation, property lookup, tree-wide searches, paths and aliases,
// phandle lookup with its cache, match tables and CPU nodes.
//
// Lookups run with interrupts masked under devtree_lock and never sleep. The functions named
// with two leading underscores expect the caller to hold it, so that a locked walk never takes
// the lock a second time.
#include <asm/sections.h>
#include <varnu/bitmap.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/console.h>
#include <varnu/cpu.h>
#include <varnu/device.h>
#include <varnu/ctype.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/of.h>
#include <varnu/of_fdt.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// Starting point of every tree walk here. While it is null, a walk from the start ends at once, so
// searches return null instead of failing.
of_node* of_root;
of_node* of_chosen;
of_node* of_aliases;
of_node* of_stdout;
// Points into the path text that named the console, just behind its ':', and is not a copy.
const char* of_stdout_options;
// One entry per numbered alias, in the property order of the aliases node. Constant initialization
// links the head to itself before any code can walk the list.
constinit list_head aliases_lookup = list_head_init(aliases_lookup);
// Table indexed by the low bits of a phandle. A slot is a hint: several phandles can share it, so
// a reader compares the node's own phandle before using it. Null means that lookups walk the tree.
of_node** phandle_cache;
// Number of slots minus one. The slot count is a power of two, so an AND picks the slot; it is 0
// while there is no table.
u32 phandle_cache_mask;

spinlock devtree_lock = {0};
// Held by the readers of aliases_lookup. It is the outer lock: of_alias_get_alias_list takes
// devtree_lock inside it, so taking the two in the opposite order could deadlock.
DEFINE_MUTEX(of_mutex);

namespace {

// Nested alias values ("a" naming "b" naming ...) are followed this far; a cycle ends here.
constexpr int ALIAS_NESTING_MAX = 8;

// Returns a pointer into `path`: "/cpus/cpu@0" gives "cpu@0", a name without a slash comes back
// whole, and "/" gives an empty string.
const char* kbasename(const char* path)
{
    const char* tail = strrchr(path, '/');
    return tail ? tail + 1 : path;
}

// On a miss `*lenp` is left alone, which is why callers set their length to 0 beforehand.
of_property* __of_find_property(const of_node* np, const char* name, int* lenp)
{
    if (!np)
        return nullptr;
    for (of_property* pp = np->properties; pp; pp = pp->next) {
        if (!strcmp(pp->name, name)) {
            if (lenp)
                *lenp = pp->length;
            return pp;
        }
    }
    return nullptr;
}

const void* __of_get_property(const of_node* np, const char* name, int* lenp)
{
    of_property* pp = __of_find_property(np, name, lenp);
    return pp ? pp->value : nullptr;
}

// A property's value as a string: only when it holds a NUL within its length.
const char* __of_get_string(const of_node* np, const char* name)
{
    int len = 0;
    const char* v = static_cast<const char*>(__of_get_property(np, name, &len));
    // strnlen returning the full length means that no NUL was found. "cpu" stored with length 3 is
    // refused, with length 4 it is accepted.
    if (!v || len <= 0 || strnlen(v, size_t(len)) == size_t(len))
        return nullptr;
    return v;
}

// The first cell of a property, when it has a whole one.
bool __of_get_cell(const of_node* np, const char* name, u32* out)
{
    int len = 0;
    const void* v = __of_get_property(np, name, &len);
    if (!v || len < 4)
        return false;
    *out = of_read_cell(v, 0);
    return true;
}

bool __of_node_is_type(const of_node* np, const char* type)
{
    // Also covers a null `np`: the lookup then gives null and the test below fails.
    const char* match = __of_get_string(np, "device_type");
    return np && match && type && !strcmp(match, type);
}

// The next string of a string list after `cur`, bounded by the property's length.
const char* next_string(const char* value, int length, const char* cur)
{
    const char* end = value + (length > 0 ? length : 0);
    // Steps over the current string and its NUL. For "a,b\0c\0" with length 6 the strings start at
    // offsets 0 and 4; the next start is 6, which is the end, so the list stops.
    const char* s = cur ? cur + strlen(cur) + 1 : value;
    if (s >= end || strnlen(s, size_t(end - s)) == size_t(end - s))
        return nullptr;
    return s;
}

// With `prev` null this gives the first child, otherwise the node after `prev`; `node` must be
// non-null even when `prev` is given.
of_node* __of_get_next_child(const of_node* node, of_node* prev)
{
    if (!node)
        return nullptr;
    return prev ? prev->sibling : node->child;
}

// The child of `parent` whose own name (unit address included) is the first component of
// `path`, which runs to the next '/' or ':'.
of_node* __of_find_node_by_path(of_node* parent, const char* path)
{
    // An empty component finds nothing, so "/soc/" and "//soc" both fail instead of being read as
    // "/soc".
    size_t len = strcspn(path, "/:");
    if (!len)
        return nullptr;
    for (of_node* child = parent->child; child; child = child->sibling) {
        const char* name = kbasename(child->full_name);
        // The lengths must agree as well, because strncmp alone would let the component "cpu"
        // match a child called "cpu@0".
        if (strlen(name) == len && !strncmp(path, name, len))
            return child;
    }
    return nullptr;
}

// Each turn eats one '/' and one component, going down one level. A path that does not start with
// '/' returns `node` itself, which is how an alias with nothing but options behind it resolves.
of_node* __of_find_node_by_full_path(of_node* node, const char* path)
{
    const char* separator = strchr(path, ':');
    while (node && *path == '/') {
        path++;
        node = __of_find_node_by_path(node, path);
        path = strchrnul(path, '/');
        // Stops once the ':' has been passed, since options may contain slashes. In "/uart:a/b"
        // the next '/' lies in the options, and "b" must not be looked up as a child of uart.
        if (separator && separator < path)
            break;
    }
    return node;
}

// Declared ahead because alias_target and this function call each other; `nesting` counts how many
// alias values deep the lookup is.
of_node* find_node_by_path(const char* path, const char** opts, int nesting);

// The node an alias value names; the value must be a string within its length.
of_node* alias_target(const of_property* pp, int nesting)
{
    const char* v = static_cast<const char*>(pp->value);
    if (!v || pp->length <= 0 || strnlen(v, size_t(pp->length)) == size_t(pp->length))
        return nullptr;
    // No `opts` are passed on, so options written inside an alias value are dropped and the caller
    // sees just those of its own path.
    return find_node_by_path(v, nullptr, nesting + 1);
}

// An absolute path is walked from the root. Otherwise the leading name is looked up among the
// aliases and the rest of the path is walked from the node it names.
of_node* find_node_by_path(const char* path, const char** opts, int nesting)
{
    const char* separator = strchr(path, ':');
    // Set before the lookup, so the options are reported even when no node is found.
    if (opts)
        *opts = separator ? separator + 1 : nullptr;
    if (!strcmp(path, "/"))
        return of_root;

    of_node* np = nullptr;
    if (*path != '/') {
        // Only a value that is itself an alias name is refused at the limit; an absolute path is
        // still walked. Two aliases that name each other therefore end in null.
        if (!of_aliases || nesting >= ALIAS_NESTING_MAX)
            return nullptr;
        // The alias name ends at the first ':' or '/', whichever comes first.
        const char* p = strchrnul(path, '/');
        if (separator && separator < p)
            p = separator;
        // For "serial0:115200" the name is 7 characters long and ":115200" is left over; for
        // "serial0/port" the walk goes on with "/port".
        size_t len = size_t(p - path);
        for (of_property* pp = of_aliases->properties; pp; pp = pp->next) {
            if (strlen(pp->name) == len && !strncmp(pp->name, path, len)) {
                np = alias_target(pp, nesting);
                break;
            }
        }
        if (!np)
            return nullptr;
        path = p;
    }

    // Taken this late because alias_target comes back into this function, which takes the lock
    // itself; holding it across that call would deadlock.
    spin_lock_irqsave_guard g(&devtree_lock);
    if (!np)
        np = of_root;
    return __of_find_node_by_full_path(np, path);
}

// Hardware ids: this is a single-processor system whose one core has hardware id 0.
bool arch_match_cpu_phys_id(int cpu, u64 phys_id) { return u64(cpu) == phys_id; }

bool __of_find_n_match_cpu_property(of_node* cpun, const char* prop_name, int cpu, unsigned int* thread)
{
    // The count comes from the nearest ancestor that has one, since it describes the layout of a
    // parent's children.
    int ac = of_n_addr_cells(cpun);
    int prop_len = 0;
    const u32* cell = static_cast<const u32*>(of_get_property(cpun, prop_name, &prop_len));
    // A node without the property, under a parent with zero address cells, stands for hardware id
    // 0. `*thread` is not written on this path.
    if (!cell && !ac && arch_match_cpu_phys_id(cpu, 0))
        return true;
    if (!cell || prop_len <= 0)
        return false;
    // The count sizes the ids: bounded before it is multiplied, so that the entry size cannot
    // wrap to 0 in 32 bits (a count of 0x40000000 would otherwise divide by it).
    if (!of_addr_cells_valid(ac)) {
        pr_err("OF: Bad cell count for %pOF\n", cpun);
        return false;
    }
    // Whole entries only; trailing bytes are ignored. With one cell per id, 8 bytes hold two ids,
    // and a match on the second gives thread 1.
    size_t entries = size_t(prop_len) / (4 * size_t(ac));
    for (size_t tid = 0; tid < entries; tid++, cell += ac) {
        if (arch_match_cpu_phys_id(cpu, of_read_number(cell, ac))) {
            if (thread)
                *thread = unsigned(tid);
            return true;
        }
    }
    return false;
}

// The per-thread property is tried before "reg", so the thread number is an index into whichever
// of the two matched.
bool arch_find_n_match_cpu_physical_id(of_node* cpun, int cpu, unsigned int* thread)
{
    if (__of_find_n_match_cpu_property(cpun, "ibm,ppc-interrupt-server#s", cpu, thread))
        return true;
    return __of_find_n_match_cpu_property(cpun, "reg", cpu, thread);
}

}  // namespace

// ---- flags and firmware-node handles ----

void of_node_set_flag(of_node* np, unsigned flag) { set_bit(flag, &np->flags); }
void of_node_clear_flag(of_node* np, unsigned flag) { clear_bit(flag, &np->flags); }
bool of_node_check_flag(const of_node* np, unsigned flag) { return test_bit(flag, &np->flags); }

of_node* to_of_node(const fwnode* node)
{
    // Error pointers and handles of another kind give null. The container step below is valid only
    // for a handle embedded in an of_node.
    if (IS_ERR_OR_NULL(node) || !is_of_node(node))
        return nullptr;
    return const_cast<of_node*>(container_of(node, &of_node::fwnode));
}

// ---- aliases and the phandle cache ----

void of_alias_scan(of_tree_alloc_fn dt_alloc)
{
    // Set before the console lookup further down, whose path may begin with an alias name that is
    // resolved through this pointer.
    of_aliases = of_find_node_by_path("/aliases");
    of_chosen = of_find_node_by_path("/chosen");
    if (!of_chosen)
        of_chosen = of_find_node_by_path("/chosen@0");

    if (of_chosen) {
        const char* name = nullptr;
        // A read returns nonzero when it fails, so each source is tried only after the one before
        // it failed: "stdout-path", then "varnu,stdout-path", then "stdout" among the aliases.
        if (of_property_read_string(of_chosen, "stdout-path", &name) &&
            of_property_read_string(of_chosen, "varnu,stdout-path", &name))
            (void)of_property_read_string(of_aliases, "stdout", &name);
        if (name)
            of_stdout = of_find_node_opts_by_path(name, &of_stdout_options);
    }

    if (!of_aliases)
        return;

    for (of_property* pp = of_aliases->properties; pp; pp = pp->next) {
        const char* start = pp->name;
        // These describe the aliases node itself and name no other node.
        if (!strcmp(start, "name") || !strcmp(start, "phandle") || !strcmp(start, "varnu,phandle"))
            continue;
        of_node* np = alias_target(pp, 0);
        if (!np)
            continue;

        // Splits off the trailing digits: "serial10" becomes stem "serial" with id 10, and "i2c1"
        // becomes "i2c" with id 1, as digits inside the stem stay there.
        const char* end = start + strlen(start);
        while (end > start && isdigit(u8(end[-1])))
            end--;
        int id;
        // A name without trailing digits leaves an empty string here, which does not parse, so it
        // gets no entry. The same goes for a number too large for an int. Such a name still works
        // at the start of a path, where the properties are searched directly.
        if (kstrtoint(end, 10, &id) < 0)
            continue;

        size_t len = size_t(end - start);
        constexpr u64 ALIAS_ALIGN = alignof(alias_prop) > 4 ? alignof(alias_prop) : 4;
        // One block holds the entry and its stem, with one more byte for the terminator. If the
        // allocation fails, that alias alone is skipped.
        auto* ap = static_cast<alias_prop*>(dt_alloc(sizeof(alias_prop) + len + 1, ALIAS_ALIGN));
        if (!ap)
            continue;
        memset(ap, 0, sizeof(alias_prop) + len + 1);
        // Borrowed from the property, not copied, so the property has to outlive the entry. The
        // stem is copied because it needs a terminator where the digits began.
        ap->alias = start;
        ap->np = np;
        ap->id = id;
        memcpy(ap->stem, start, len);
        ap->stem[len] = '\0';
        list_push_back(&ap->link, &aliases_lookup);
    }
}

// Phandle lookups keep working afterwards by walking the tree. Table and mask change under one
// hold of the lock, so no lookup sees one without the other.
void of_free_phandle_cache()
{
    spin_lock_irqsave_guard g(&devtree_lock);
    kfree(phandle_cache);
    phandle_cache = nullptr;
    phandle_cache_mask = 0;
}

// Counts the usable phandles, sizes the table and fills it, all under one hold of the lock so that
// the tree is the same in both walks. Calling it again rebuilds the table.
int of_populate_phandle_cache()
{
    spin_lock_irqsave_guard g(&devtree_lock);
    kfree(phandle_cache);
    phandle_cache = nullptr;
    phandle_cache_mask = 0;

    auto usable = [](const of_node* np) { return np->phandle && np->phandle != OF_PHANDLE_ILLEGAL; };
    u32 count = 0;
    for (of_node* np = __of_find_all_nodes(nullptr); np; np = __of_find_all_nodes(np))
        count += usable(np);
    // No phandles means no table, which is a success and not an error.
    if (!count)
        return 0;

    // Rounds up to a power of two: 5 nodes give fls(4) = 3 and 8 slots, and 8 nodes give fls(7) =
    // 3 and 8 slots too.
    u32 entries = count == 1 ? 1 : u32(1) << fls(count - 1);
    // An atomic allocation, because the spinlock is held and sleeping is not allowed.
    phandle_cache = static_cast<of_node**>(kcalloc(entries, sizeof(of_node*), GFP_ATOMIC));
    if (!phandle_cache)
        return -ENOMEM;
    phandle_cache_mask = entries - 1;
    // On a shared slot the later node in tree order stays. With 8 slots, phandles 1 and 9 both map
    // to slot 1; the one that lost is found by the walk in of_find_node_by_phandle.
    for (of_node* np = __of_find_all_nodes(nullptr); np; np = __of_find_all_nodes(np))
        if (usable(np))
            phandle_cache[np->phandle & phandle_cache_mask] = np;
    return 0;
}


// ---- navigation and properties ----

of_property* of_find_property(const of_node* np, const char* name, int* lenp)
{
    spin_lock_irqsave_guard g(&devtree_lock);
    return __of_find_property(np, name, lenp);
}

const void* of_get_property(const of_node* np, const char* name, int* lenp)
{
    of_property* pp = of_find_property(np, name, lenp);
    return pp ? pp->value : nullptr;
}

of_node* of_get_parent(const of_node* node)
{
    if (!node)
        return nullptr;
    spin_lock_irqsave_guard g(&devtree_lock);
    return node->parent;
}

// Nothing here counts references, so stepping upward is a plain parent lookup and `node` needs no
// release.
of_node* of_get_next_parent(of_node* node) { return of_get_parent(node); }

of_node* of_get_next_child(const of_node* node, of_node* prev)
{
    spin_lock_irqsave_guard g(&devtree_lock);
    return __of_get_next_child(node, prev);
}

// Pass null to start and the last result to go on. Unavailable siblings are skipped under the same
// hold of the lock, hence the unlocked availability check.
of_node* of_get_next_available_child(const of_node* node, of_node* prev)
{
    if (!node)
        return nullptr;
    spin_lock_irqsave_guard g(&devtree_lock);
    of_node* next = prev ? prev->sibling : node->child;
    while (next && !__of_device_is_available(next))
        next = next->sibling;
    return next;
}

// The name is compared without the unit address, so the first of several children such as "cpu@0"
// and "cpu@1" is returned for "cpu".
of_node* of_get_child_by_name(const of_node* node, const char* name)
{
    spin_lock_irqsave_guard g(&devtree_lock);
    for (of_node* child = __of_get_next_child(node, nullptr); child; child = child->sibling)
        if (of_node_name_eq(child, name))
            return child;
    return nullptr;
}

of_node* of_get_compatible_child(const of_node* parent, const char* compatible)
{
    spin_lock_irqsave_guard g(&devtree_lock);
    for (of_node* child = __of_get_next_child(parent, nullptr); child; child = child->sibling)
        if (__of_device_is_compatible(child, compatible, nullptr, nullptr) > 0)
            return child;
    return nullptr;
}

bool of_node_name_eq(const of_node* np, const char* name)
{
    if (!np || !name)
        return false;
    const char* node_name = kbasename(np->full_name);
    // Measures the name up to the '@'. For "uart@1000" it is 4, so "uart" matches while
    // "uart@1000" does not.
    size_t len = size_t(strchrnul(node_name, '@') - node_name);
    return strlen(name) == len && !strncmp(node_name, name, len);
}

bool of_node_name_prefix(const of_node* np, const char* prefix)
{
    if (!np || !prefix)
        return false;
    // The unit address takes part here: "uart@1" is a prefix of "uart@1000". An empty prefix
    // matches every node.
    return !strncmp(kbasename(np->full_name), prefix, strlen(prefix));
}

namespace {

// The value is returned as stored, without a range check, so a caller that multiplies by it must
// bound it first.
int n_cells(const of_node* np, const char* name)
{
    if (!np)
        return 1;
    spin_lock_irqsave_guard g(&devtree_lock);
    // Moves to the parent before the first read, because a node's own count describes its
    // children. For /soc/uart it reads soc, then the root, then falls back to 1. The root has no
    // parent and so reads its own value.
    do {
        if (np->parent)
            np = np->parent;
        u32 v;
        if (__of_get_cell(np, name, &v))
            return int(v);
    } while (np->parent);
    return 1;
}

}  // namespace

int of_n_addr_cells(const of_node* np) { return n_cells(np, "#address-cells"); }
int of_n_size_cells(const of_node* np) { return n_cells(np, "#size-cells"); }

bool of_device_is_big_endian(const of_node* np)
{
    if (of_property_read_bool(np, "big-endian"))
        return true;
    return cpu_is_big_endian && of_property_read_bool(np, "native-endian");
}

// Gives the match score, not just 0 or 1, so test it for nonzero.
int of_machine_is_compatible(const char* compat)
{
    if (!of_root)
        return 0;
    return of_device_is_compatible(of_root, compat);
}

int of_modalias_node(of_node* node, char* modalias, int len)
{
    int cplen = 0;
    const char* compatible = static_cast<const char*>(of_get_property(node, "compatible", &cplen));
    if (!compatible || cplen <= 0 || strnlen(compatible, size_t(cplen)) == size_t(cplen))
        return -ENODEV;
    if (len <= 0)
        return 0;
    // Drops the vendor part: "acme,uart" gives "uart". The search ends at the first NUL, so later
    // strings in the list play no part.
    const char* p = strchr(compatible, ',');
    // A bounded copy: a name longer than the buffer is cut, as the caller asked.
    (void)strscpy(modalias, p ? p + 1 : compatible, size_t(len));
    return 0;
}

namespace {

// The copy of the stdout options handed to the preferred-console table. The table keeps the
// pointer for good, and keeps the options it has when a console is named again, so a fresh
// copy per check would be lost each time the console is already the preferred one: one copy
// serves every check of the same text.
char* stdout_options_copy;

}  // namespace

// True when `dn` is the console the tree chose and the command line has not set one. It can sleep
// in the allocation below. If the copy fails the console is still registered, without options.
bool of_console_check(of_node* dn, char* name, int index)
{
    if (!dn || dn != of_stdout || console_set_on_cmdline)
        return false;
    char* options = nullptr;
    if (of_stdout_options) {
        // A different text (a new tree) needs its own copy; the old one may be in the table.
        if (!stdout_options_copy || strcmp(stdout_options_copy, of_stdout_options))
            stdout_options_copy = kstrdup(of_stdout_options, GFP_KERNEL);
        options = stdout_options_copy;
    }
    (void)console_add_preferred(name, index, options);
    return true;
}

int __of_add_property(of_node* np, of_property* prop)
{
    of_property** next = &np->properties;
    // Cleared before the duplicate check, so `prop` must not be linked into a list when it is
    // passed in.
    prop->next = nullptr;
    // `next` is the address of the link to fill, so an empty list needs no special case and the
    // new property lands at the end. A duplicate name leaves the list as it was.
    for (; *next; next = &(*next)->next)
        if (!strcmp(prop->name, (*next)->name))
            return -EEXIST;
    *next = prop;
    return 0;
}

// ---- tree-wide searches ----

of_node* __of_find_all_nodes(of_node* prev)
{
    if (!prev)
        return of_root;
    if (prev->child)
        return prev->child;
    of_node* np = prev;
    // Climbs until an ancestor has a sibling. With root children A (child A1) and B the order is
    // root, A, A1, B. From B the climb reaches the root, whose null sibling ends the walk.
    while (np->parent && !np->sibling)
        np = np->parent;
    return np->sibling;
}

namespace {

// Depth first from after `from` (or from the root) to the first node that `hit` accepts.
template <typename Hit>
of_node* find_from(of_node* from, Hit hit)
{
    // `hit` runs with the lock held and interrupts masked, so it must neither sleep nor call a
    // function that takes the lock. `from` itself is not tested, which lets a caller pass the last
    // result to get the next one.
    spin_lock_irqsave_guard g(&devtree_lock);
    for (of_node* np = from ? __of_find_all_nodes(from) : of_root; np; np = __of_find_all_nodes(np))
        if (hit(np))
            return np;
    return nullptr;
}

}  // namespace

of_node* of_find_all_nodes(of_node* prev)
{
    spin_lock_irqsave_guard g(&devtree_lock);
    return __of_find_all_nodes(prev);
}

of_node* of_find_node_by_name(of_node* from, const char* name)
{
    return find_from(from, [name](of_node* np) { return of_node_name_eq(np, name); });
}

of_node* of_find_node_by_type(of_node* from, const char* type)
{
    return find_from(from, [type](of_node* np) { return __of_node_is_type(np, type); });
}

of_node* of_find_compatible_node(of_node* from, const char* type, const char* compatible)
{
    return find_from(from, [=](of_node* np) { return __of_device_is_compatible(np, compatible, type, nullptr) > 0; });
}

of_node* of_find_node_with_property(of_node* from, const char* prop_name)
{
    return find_from(from, [prop_name](of_node* np) { return __of_find_property(np, prop_name, nullptr) != nullptr; });
}

of_node* of_find_matching_node_and_match(of_node* from, const of_device_id* matches,
                                         const of_device_id** match)
{
    // Cleared first, so that the caller reads null after a search without a hit.
    if (match)
        *match = nullptr;
    if (!matches)
        return nullptr;
    return find_from(from, [=](of_node* np) {
        // The unlocked form, since find_from already holds the lock. Its best entry is handed out
        // along with the node.
        const of_device_id* m = __of_match_node(matches, np);
        if (m && match)
            *match = m;
        return m != nullptr;
    });
}

// ---- paths and aliases ----

of_node* of_find_node_opts_by_path(const char* path, const char** opts)
{
    if (!path) {
        if (opts)
            *opts = nullptr;
        return nullptr;
    }
    return find_node_by_path(path, opts, 0);
}

// `stem` is the alias name without its number, such as "serial". If a node has several aliases
// with that stem, the first one listed decides.
int of_alias_get_id(of_node* np, const char* stem)
{
    mutex_guard m(&of_mutex);
    for (alias_prop* app : list_entries(&aliases_lookup, &alias_prop::link))
        if (!strcmp(app->stem, stem) && app->np == np)
            return app->id;
    return -ENODEV;
}

int of_alias_get_highest_id(const char* stem)
{
    mutex_guard m(&of_mutex);
    // Ids come from digits and are at least 0, so any alias with this stem beats the negative
    // start value, which otherwise remains as the error.
    int id = -ENODEV;
    for (alias_prop* app : list_entries(&aliases_lookup, &alias_prop::link))
        if (!strcmp(app->stem, stem) && app->id > id)
            id = app->id;
    return id;
}

int of_alias_get_alias_list(const of_device_id* matches, const char* stem, u32* bitmap,
                            unsigned int nbits)
{
    int ret = 0;
    // Clears whole words, so the caller's bitmap must be sized in u32 units: 33 bits take two
    // words.
    memset(bitmap, 0, BITS_TO_U32(nbits) * sizeof(u32));
    mutex_guard m(&of_mutex);
    for (alias_prop* app : list_entries(&aliases_lookup, &alias_prop::link)) {
        if (strcmp(app->stem, stem))
            continue;
        // The sign is tested before the cast. With `nbits` 8 the ids 0 to 7 fit and 8 is refused;
        // the loop goes on, so the bitmap is still filled with the ids that fit when -EOVERFLOW is
        // returned.
        if (app->id < 0 || unsigned(app->id) >= nbits) {
            pr_warn("OF: %s: ID %d >= than bitmap field %d\n", __func__, app->id, int(nbits));
            ret = -EOVERFLOW;
        } else if (of_match_node(matches, app->np)) {
            set_bit(unsigned(app->id), bitmap);
        }
    }
    return ret;
}

// ---- phandles ----

of_node* of_find_node_by_phandle(varnu::phandle handle)
{
    // 0 marks a node without a phandle, so searching for it would return an arbitrary node.
    if (!handle)
        return nullptr;
    spin_lock_irqsave_guard g(&devtree_lock);
    u32 masked = handle & phandle_cache_mask;
    if (phandle_cache) {
        of_node* np = phandle_cache[masked];
        if (np && np->phandle == handle) {
            // Every stale slot warns: it is cleared right here, so each is reported once.
            if (!WARN_ON(of_node_check_flag(np, OF_DETACHED)))
                return np;
            phandle_cache[masked] = nullptr;
        }
    }
    // Reached without a table, on a slot held by another phandle, or after a stale one. The node
    // found takes over the slot, so the next lookup of this phandle is direct.
    for (of_node* np = __of_find_all_nodes(nullptr); np; np = __of_find_all_nodes(np)) {
        if (np->phandle == handle && !of_node_check_flag(np, OF_DETACHED)) {
            if (phandle_cache)
                phandle_cache[masked] = np;
            return np;
        }
    }
    return nullptr;
}

// ---- matching ----

int __of_device_is_compatible(const of_node* device, const char* compat, const char* type,
                              const char* name)
{
    int score = 0;
    if (!device)
        return 0;
    if (compat && compat[0]) {
        int len = 0;
        of_property* prop = __of_find_property(device, "compatible", &len);
        int index = 0;
        const char* cp = prop ? next_string(static_cast<const char*>(prop->value), prop->length, nullptr) : nullptr;
        for (; cp; cp = next_string(static_cast<const char*>(prop->value), prop->length, cp), index++) {
            if (!strcasecmp(cp, compat)) {
                // Each place further down the list costs 4, while type and name together add at
                // most 3. So a bare match on the first string, 0x3fffffff, still beats one on the
                // second with both extras, 0x3ffffffe.
                score = 0x3fffffff - (index << 2);
                break;
            }
        }
        // A requested string that is absent rules the device out, whatever its type and name.
        if (!score)
            return 0;
    }
    if (type && type[0]) {
        if (!__of_node_is_type(device, type))
            return 0;
        score += 2;
    }
    if (name && name[0]) {
        if (!of_node_name_eq(device, name))
            return 0;
        score++;
    }
    // With no criterion given the score is 0, which callers take as no match.
    return score;
}

int of_device_is_compatible(const of_node* device, const char* compat)
{
    spin_lock_irqsave_guard g(&devtree_lock);
    return __of_device_is_compatible(device, compat, nullptr, nullptr);
}

namespace {

// One field of the table form: the string and its terminator, or the fault and as much as fits.
__init_text void of_match_field(char* field, size_t size, const char* s, const char* compatible)
{
    if (!s)
        return;
    size_t n = strlen(s);
    // `n` must stay below `size` to leave room for the terminator; a longer string is reported and
    // cut to `size - 1` characters.
    if (WARN(n >= size, "of: match string \"%s\" (entry \"%s\") longer than its %zu-byte field\n", s,
             compatible ? compatible : "", size))
        n = size - 1;
    memcpy(field, s, n);
    field[n] = '\0';
}

}  // namespace

// `table` needs room for `count` entries. No end marker is added here, yet __of_match_node stops
// only at an entry whose three strings are empty.
__init_text bool of_match_table_fill(of_device_id* table, const of_match_entry* entries, unsigned count)
{
    for (unsigned i = 0; i < count; i++) {
        const of_match_entry& e = entries[i];
        of_device_id& id = table[i];
        of_match_field(id.name, sizeof(id.name), e.name, e.compatible);
        of_match_field(id.type, sizeof(id.type), e.type, e.compatible);
        of_match_field(id.compatible, sizeof(id.compatible), e.compatible, e.compatible);
        id.data = e.data;
    }
    return true;
}

// Walks the half-open range of build records and fills the table each one points to; an empty
// range does nothing.
__init_text void of_match_tables_build()
{
    const auto* b = static_cast<const of_match_build*>(of_match_records_begin());
    const auto* end = static_cast<const of_match_build*>(of_match_records_end());
    for (; b < end; b++)
        of_match_table_fill(b->table, b->entries, b->count);
}

const of_device_id* __of_match_node(const of_device_id* matches, const of_node* node)
{
    if (!matches)
        return nullptr;
    const of_device_id* best_match = nullptr;
    int best_score = 0;
    for (; matches->name[0] || matches->type[0] || matches->compatible[0]; matches++) {
        int score = __of_device_is_compatible(node, matches->compatible, matches->type, matches->name);
        // Strictly greater, so among equal scores the earlier entry stays, and an entry scoring 0
        // is not chosen.
        if (score > best_score) {
            best_match = matches;
            best_score = score;
        }
    }
    return best_match;
}

const of_device_id* of_match_node(const of_device_id* matches, const of_node* node)
{
    spin_lock_irqsave_guard g(&devtree_lock);
    return __of_match_node(matches, node);
}

bool __of_device_is_available(const of_node* device)
{
    if (!device)
        return false;
    int statlen = 0;
    const char* status = static_cast<const char*>(__of_get_property(device, "status", &statlen));
    // A node without "status" counts as available; one whose "status" is empty does not.
    if (!status)
        return true;
    if (statlen <= 0)
        return false;
    // The value's text: up to its NUL, never past its length.
    size_t len = strnlen(status, size_t(statlen));
    // The length is compared too, so "okay-ish" is refused, and an unterminated "okay" of length 4
    // is accepted.
    return (len == 4 && !memcmp(status, "okay", 4)) || (len == 2 && !memcmp(status, "ok", 2));
}

bool of_device_is_available(const of_node* device)
{
    spin_lock_irqsave_guard g(&devtree_lock);
    return __of_device_is_available(device);
}

// ---- CPU and cache nodes ----

of_node* of_get_next_cpu_node(of_node* prev)
{
    // Looked up before the lock is taken, because the path lookup takes it as well.
    of_node* cpus = prev ? nullptr : of_find_node_by_path("/cpus");
    spin_lock_irqsave_guard g(&devtree_lock);
    of_node* next = prev ? prev->sibling : (cpus ? cpus->child : nullptr);
    // Other children of /cpus are passed over; a CPU is known by its node name or by its
    // "device_type".
    for (; next; next = next->sibling)
        if (of_node_name_eq(next, "cpu") || __of_node_is_type(next, "cpu"))
            return next;
    return nullptr;
}

of_node* of_get_cpu_node(int cpu, unsigned int* thread)
{
    // The lock is released between steps, as the matching helpers read properties through
    // functions that take it.
    for (of_node* cpun = of_get_next_cpu_node(nullptr); cpun; cpun = of_get_next_cpu_node(cpun))
        if (arch_find_n_match_cpu_physical_id(cpun, cpu, thread))
            return cpun;
    return nullptr;
}

int of_cpu_node_to_id(of_node* np)
{
    // CPU 0's device names its node; before the device exists, its hardware id selects it.
    device* dev = get_cpu_device(0);
    of_node* cpu0 = dev && dev->of_node ? dev->of_node : of_get_cpu_node(0, nullptr);
    // The test of `np` keeps a null argument from matching when no CPU node was found either.
    return np && cpu0 == np ? 0 : -ENODEV;
}

of_node* of_next_cache_level_node(const of_node* np)
{
    of_node* child = of_parse_phandle(np, "l2-cache", 0);
    if (!child)
        child = of_parse_phandle(np, "next-level-cache", 0);
    return child;
}

}  // namespace varnu
