// The tree of registered sysctl tables: directories shared by every table registered under
// them, reference counts, per-set tables shown in the global set through links, and
// unregistration that waits for the handlers still running. The /proc/sys files over this
// tree are in proc_sysctl_files.cpp.
//
// Locking: sysctl_tree_lock guards every directory's tree and every header's used, count,
// nreg and unregistering fields. Allocation (directory blocks, link tables) and waiting for
// users happen with the lock released, after which the tree is searched again.
#include <varnu/bug.h>
#include <varnu/completion.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <uapi/varnu/stat.h>

#include "proc_sysctl.h"

namespace varnu {

DEFINE_SPINLOCK(sysctl_tree_lock);

sysctl_table sysctl_empty_dir_marker[1] = {};

namespace {

// The top directory's own entry, shared by every set: an empty name, a directory.
sysctl_table root_table[] = {
    {"", nullptr, 0, S_IFDIR | 0555, nullptr, nullptr, nullptr, nullptr, nullptr},
    {},
};

// Stands in the unregistering field when nobody had to be waited for.
completion* const UNREGISTERING_NO_WAIT = reinterpret_cast<completion*>(uintptr_t(-1));

constexpr size_t SYSCTL_PATH_MAX = 4096;

}  // namespace

sysctl_root sysctl_global_root = {
    .default_set =
        {
            .is_seen = nullptr,
            .dir =
                {
                    .header = {{{root_table, 0, 1, 1}},
                               nullptr,
                               root_table,
                               &sysctl_global_root,
                               &sysctl_global_root.default_set,
                               nullptr,
                               nullptr,
                               {nullptr}},
                    .root = RB_ROOT,
                },
        },
    .lookup = nullptr,
    .set_ownership = nullptr,
    .permissions = nullptr,
};

namespace {

sysctl_set* root_set() { return &sysctl_global_root.default_set; }

size_t entry_count(const sysctl_table* table)
{
    size_t n = 0;
    for (const sysctl_table* e = table; e->procname; e++)
        n++;
    return n;
}

bool is_empty_dir(const sysctl_header* head) { return head->table[0].child == sysctl_empty_dir_marker; }
void set_empty_dir(sysctl_dir* dir) { dir->header.table[0].child = sysctl_empty_dir_marker; }
void clear_empty_dir(sysctl_dir* dir) { dir->header.table[0].child = nullptr; }

sysctl_node* node_of(rb_node* n) { return container_of(n, &sysctl_node::node); }
sysctl_dir* dir_of(sysctl_header* head) { return container_of(head, &sysctl_dir::header); }

sysctl_table* node_entry(sysctl_node* node)
{
    sysctl_header* head = node->header;
    return &head->table[node - head->node];
}

// Every level from the top, each as "name/".
void print_dir(sysctl_dir* dir)
{
    if (dir->header.parent)
        print_dir(dir->header.parent);
    pr_cont("%s/", dir->header.table[0].procname);
}

sysctl_table* find_entry(sysctl_header** phead, sysctl_dir* dir, const char* name, size_t namelen)
{
    rb_node* n = dir->root.node;
    while (n) {
        sysctl_node* node = node_of(n);
        sysctl_table* entry = node_entry(node);
        const char* procname = entry->procname;
        int cmp = sysctl_name_compare(name, namelen, procname, strlen(procname));
        if (cmp < 0) {
            n = n->rb_left;
        } else if (cmp > 0) {
            n = n->rb_right;
        } else {
            *phead = node->header;
            return entry;
        }
    }
    return nullptr;
}

int insert_entry(sysctl_header* head, sysctl_table* entry)
{
    rb_node* node = &head->node[entry - head->table].node;
    rb_node** p = &head->parent->root.node;
    rb_node* parent = nullptr;
    const char* name = entry->procname;
    size_t namelen = strlen(name);

    while (*p) {
        parent = *p;
        const char* parent_name = node_entry(node_of(parent))->procname;
        int cmp = sysctl_name_compare(name, namelen, parent_name, strlen(parent_name));
        if (cmp < 0) {
            p = &parent->rb_left;
        } else if (cmp > 0) {
            p = &parent->rb_right;
        } else {
            pr_err("sysctl duplicate entry: ");
            print_dir(head->parent);
            pr_cont("/%s\n", entry->procname);
            return -EEXIST;
        }
    }
    rb_link_node(node, parent, p);
    rb_insert_color(node, &head->parent->root);
    return 0;
}

void erase_entry(sysctl_header* head, sysctl_table* entry)
{
    rb_erase(&head->node[entry - head->table].node, &head->parent->root);
}

void init_header(sysctl_header* head, sysctl_root* root, sysctl_set* set, sysctl_node* node,
                 sysctl_table* table)
{
    head->table = table;
    head->ctl_table_arg = table;
    head->used = 0;
    head->count = 1;
    head->nreg = 1;
    head->unregistering = nullptr;
    head->root = root;
    head->set = set;
    head->parent = nullptr;
    head->node = node;
    hlist_init(&head->inodes);
    if (node)
        for (sysctl_table* e = table; e->procname; e++, node++)
            node->header = head;
}

void erase_header(sysctl_header* head)
{
    for (sysctl_table* e = head->table; e->procname; e++)
        erase_entry(head, e);
}

void free_header_rcu(rcu_head* rcu)
{
    // The rcu record overlays the start of the header, which is the start of its block.
    kfree(container_of(rcu, &sysctl_header::rcu));
}

// The translation of `dir` (of any set) into `set`: the directory of the same path there.
sysctl_dir* sysctl_translate_dir(sysctl_set* set, sysctl_dir* dir)
{
    if (!dir->header.parent)
        return &set->dir;
    sysctl_dir* parent = sysctl_translate_dir(set, dir->header.parent);
    if (IS_ERR(parent))
        return parent;
    const char* procname = dir->header.table[0].procname;
    sysctl_header* head;
    sysctl_table* entry = find_entry(&head, parent, procname, strlen(procname));
    if (!entry)
        return static_cast<sysctl_dir*>(ERR_PTR(-ENOENT));
    if (!S_ISDIR(entry->mode))
        return static_cast<sysctl_dir*>(ERR_PTR(-ENOTDIR));
    return dir_of(head);
}

sysctl_set* lookup_header_set(sysctl_root* root)
{
    sysctl_set* set = &root->default_set;
    if (root->lookup)
        set = root->lookup(root);
    return set;
}

bool link_matches(const sysctl_table* link, const sysctl_table* entry, sysctl_root* link_root)
{
    if (S_ISDIR(link->mode) && S_ISDIR(entry->mode))
        return true;
    return S_ISLNK(link->mode) && link->data == link_root;
}

// True when every entry of `table` already has its directory or link in `dir`; then each of
// those is held once more.
bool get_links(sysctl_dir* dir, sysctl_table* table, sysctl_root* link_root)
{
    sysctl_header* head;
    for (sysctl_table* e = table; e->procname; e++) {
        sysctl_table* link = find_entry(&head, dir, e->procname, strlen(e->procname));
        if (!link || !link_matches(link, e, link_root))
            return false;
    }
    for (sysctl_table* e = table; e->procname; e++) {
        (void)find_entry(&head, dir, e->procname, strlen(e->procname));
        head->nreg++;
    }
    return true;
}

sysctl_header* new_links(sysctl_dir* dir, sysctl_table* table, sysctl_root* link_root)
{
    size_t nr = entry_count(table);
    size_t name_bytes = 0;
    for (sysctl_table* e = table; e->procname; e++)
        name_bytes += strlen(e->procname) + 1;
    size_t size = sizeof(sysctl_header) + nr * sizeof(sysctl_node) + (nr + 1) * sizeof(sysctl_table) +
                  name_bytes;
    auto* links = static_cast<sysctl_header*>(kzalloc(size, GFP_KERNEL));
    if (!links)
        return nullptr;
    auto* node = reinterpret_cast<sysctl_node*>(links + 1);
    auto* link_table = reinterpret_cast<sysctl_table*>(node + nr);
    char* names = reinterpret_cast<char*>(link_table + nr + 1);
    sysctl_table* link = link_table;
    for (sysctl_table* e = table; e->procname; e++, link++) {
        size_t len = strlen(e->procname) + 1;
        memcpy(names, e->procname, len);
        link->procname = names;
        link->mode = S_IFLNK | 0777;
        link->data = link_root;
        names += len;
    }
    init_header(links, dir->header.root, dir->header.set, node, link_table);
    links->nreg = int(nr);
    return links;
}

int sysctl_insert_header(sysctl_dir* dir, sysctl_header* header);
void sysctl_drop_header(sysctl_header* header);

// Shows a table of a set other than the global default one in that default set. Lock held;
// released while the links table is allocated.
int insert_links(sysctl_header* head)
{
    if (head->set == root_set())
        return 0;
    sysctl_dir* core_parent = sysctl_translate_dir(root_set(), head->parent);
    // A directory the default set does not have needs no links.
    if (IS_ERR(core_parent))
        return 0;
    if (get_links(core_parent, head->table, head->root))
        return 0;

    core_parent->header.nreg++;
    spin_unlock(&sysctl_tree_lock);
    sysctl_header* links = new_links(core_parent, head->table, head->root);
    spin_lock(&sysctl_tree_lock);

    int err = -ENOMEM;
    if (links) {
        err = 0;
        if (get_links(core_parent, head->table, head->root)) {
            kfree(links);  // somebody made them meanwhile
        } else {
            err = sysctl_insert_header(core_parent, links);
            if (err)
                kfree(links);
        }
    }
    sysctl_drop_header(&core_parent->header);
    return err;
}

void put_links(sysctl_header* header)
{
    if (header->set == root_set())
        return;
    sysctl_dir* core_parent = sysctl_translate_dir(root_set(), header->parent);
    if (IS_ERR(core_parent))
        return;
    for (sysctl_table* e = header->table; e->procname; e++) {
        sysctl_header* link_head;
        sysctl_table* link = find_entry(&link_head, core_parent, e->procname, strlen(e->procname));
        if (link && link_matches(link, e, header->root)) {
            sysctl_drop_header(link_head);
        } else {
            pr_err("sysctl link missing during unregister: ");
            print_dir(header->parent);
            pr_cont("/%s\n", e->procname);
        }
    }
}

int sysctl_insert_header(sysctl_dir* dir, sysctl_header* header)
{
    if (is_empty_dir(&dir->header))
        return -EROFS;
    if (header->table == sysctl_empty_dir_marker) {
        if (dir->root.node)
            return -EINVAL;
        set_empty_dir(dir);
    }

    dir->header.nreg++;
    header->parent = dir;
    int err = insert_links(header);
    if (err)
        goto fail_links;
    for (sysctl_table* e = header->table; e->procname; e++) {
        err = insert_entry(header, e);
        if (err) {
            for (sysctl_table* done = header->table; done != e; done++)
                erase_entry(header, done);
            put_links(header);
            goto fail_links;
        }
    }
    return 0;

fail_links:
    if (header->table == sysctl_empty_dir_marker)
        clear_empty_dir(dir);
    header->parent = nullptr;
    sysctl_drop_header(&dir->header);
    return err;
}

// Marks the header as going away, waits for its users, prunes the dentries of its inodes and
// takes its entries out of the parent's tree. Lock held on entry and on return; released
// meanwhile.
void start_unregistering(sysctl_header* p)
{
    if (p->used) {
        completion wait;
        init_completion(&wait);
        p->unregistering = &wait;
        spin_unlock(&sysctl_tree_lock);
        wait_for_completion(&wait);
    } else {
        p->unregistering = UNREGISTERING_NO_WAIT;
        spin_unlock(&sysctl_tree_lock);
    }
    proc_sys_prune_dentries(p);
    spin_lock(&sysctl_tree_lock);
    erase_header(p);
}

// Lock held.
void sysctl_drop_header(sysctl_header* header)
{
    sysctl_dir* parent = header->parent;
    if (--header->nreg)
        return;
    if (parent) {
        put_links(header);
        start_unregistering(header);
    }
    if (!--header->count)
        call_rcu(&header->rcu, free_header_rcu);
    if (parent)
        sysctl_drop_header(&parent->header);
}

// The subdirectory `name` of `dir`, or an error pointer.
sysctl_dir* find_subdir(sysctl_dir* dir, const char* name, size_t namelen)
{
    sysctl_header* head;
    sysctl_table* entry = find_entry(&head, dir, name, namelen);
    if (!entry)
        return static_cast<sysctl_dir*>(ERR_PTR(-ENOENT));
    if (!S_ISDIR(entry->mode))
        return static_cast<sysctl_dir*>(ERR_PTR(-ENOTDIR));
    return dir_of(head);
}

sysctl_dir* new_dir(sysctl_set* set, const char* name, size_t namelen)
{
    size_t size = sizeof(sysctl_dir) + sizeof(sysctl_node) + 2 * sizeof(sysctl_table) + namelen + 1;
    auto* dir = static_cast<sysctl_dir*>(kzalloc(size, GFP_KERNEL));
    if (!dir)
        return nullptr;
    auto* node = reinterpret_cast<sysctl_node*>(dir + 1);
    auto* table = reinterpret_cast<sysctl_table*>(node + 1);
    char* newname = reinterpret_cast<char*>(table + 2);
    memcpy(newname, name, namelen);
    newname[namelen] = '\0';
    table[0].procname = newname;
    table[0].mode = S_IFDIR | 0555;
    init_header(&dir->header, set->dir.header.root, set, node, table);
    return dir;
}

// The walk's reference moves from `dir` to the returned subdirectory. Lock held; released
// while a new directory is allocated.
sysctl_dir* get_subdir(sysctl_dir* dir, const char* name, size_t namelen)
{
    sysctl_set* set = dir->header.set;
    sysctl_dir* made = nullptr;
    sysctl_dir* subdir = find_subdir(dir, name, namelen);
    if (!IS_ERR(subdir))
        goto found;
    if (PTR_ERR(subdir) != -ENOENT)
        goto failed;

    spin_unlock(&sysctl_tree_lock);
    made = new_dir(set, name, namelen);
    spin_lock(&sysctl_tree_lock);
    subdir = static_cast<sysctl_dir*>(ERR_PTR(-ENOMEM));
    if (!made)
        goto failed;

    // Another registration may have made it while the lock was free.
    subdir = find_subdir(dir, name, namelen);
    if (!IS_ERR(subdir))
        goto found;
    if (PTR_ERR(subdir) != -ENOENT)
        goto failed;
    {
        int err = sysctl_insert_header(dir, &made->header);
        subdir = static_cast<sysctl_dir*>(ERR_PTR(err));
        if (err)
            goto failed;
    }
    subdir = made;
found:
    subdir->header.nreg++;
failed:
    if (IS_ERR(subdir)) {
        pr_err("sysctl could not get directory: ");
        print_dir(dir);
        pr_cont("/%*.*s %ld\n", int(namelen), int(namelen), name, PTR_ERR(subdir));
    }
    sysctl_drop_header(&dir->header);
    if (made)
        sysctl_drop_header(&made->header);
    return subdir;
}

[[gnu::format(printf, 3, 4)]] int sysctl_err(const char* path, const sysctl_table* entry,
                                             const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    pr_err("sysctl table check failed: %s/%s %pV\n", path, entry->procname, &vaf);
    va_end(args);
    return -EINVAL;
}

bool is_value_handler(sysctl_handler h)
{
    return h == proc_dostring || h == proc_dointvec || h == proc_douintvec ||
           h == proc_douintvec_minmax || h == proc_dointvec_minmax || h == proc_dointvec_jiffies ||
           h == proc_dointvec_userhz_jiffies || h == proc_dointvec_ms_jiffies ||
           h == proc_doulongvec_minmax || h == proc_doulongvec_ms_jiffies_minmax;
}

// Every failure is printed, not only the first, so that one boot shows all a table's faults.
int sysctl_check_table(const char* path, sysctl_table* table)
{
    int err = 0;
    for (sysctl_table* e = table; e->procname; e++) {
        if (e->child)
            err |= sysctl_err(path, e, "Not a file");
        if (is_value_handler(e->proc_handler)) {
            if (!e->data)
                err |= sysctl_err(path, e, "No data");
            if (!e->maxlen)
                err |= sysctl_err(path, e, "No maxlen");
            else if ((e->proc_handler == proc_douintvec || e->proc_handler == proc_douintvec_minmax) &&
                     e->maxlen != sizeof(unsigned int))
                err |= sysctl_err(path, e, "array not allowed");
        }
        if (!e->proc_handler)
            err |= sysctl_err(path, e, "No proc_handler");
        if ((e->mode & 0666) != e->mode)
            err |= sysctl_err(path, e, "bogus .mode 0%o", unsigned(e->mode));
    }
    return err;
}

// ---- nested tables ----

// Leaf tables of a possibly nested table: an empty table is one; otherwise those of the child
// tables plus one for the files, if any.
int count_subheaders(const sysctl_table* table)
{
    if (!table || !table->procname)
        return 1;
    int nr = 0;
    bool has_files = false;
    for (const sysctl_table* e = table; e->procname; e++) {
        if (e->child)
            nr += count_subheaders(e->child);
        else
            has_files = true;
    }
    return nr + (has_files ? 1 : 0);
}

// A registration of several leaves: this header, then the sub-headers, then for each the
// copy of its file entries made when files and directories were mixed (null when none).
struct combined_header {
    sysctl_header header;
    int nr;
    sysctl_header** subheaders() { return reinterpret_cast<sysctl_header**>(this + 1); }
    sysctl_table** copies() { return reinterpret_cast<sysctl_table**>(subheaders() + nr); }
};

// Appends "name/" at pos; null when the path would reach the limit.
char* append_path(char* path, char* pos, const char* name)
{
    size_t namelen = strlen(name);
    if (size_t(pos - path) + namelen + 2 >= SYSCTL_PATH_MAX)
        return nullptr;
    memcpy(pos, name, namelen);
    pos[namelen] = '/';
    pos[namelen + 1] = '\0';
    return pos + namelen + 1;
}

int register_sysctl_leaves(char* path, char* pos, combined_header* comb, int* next, sysctl_set* set,
                         sysctl_table* table)
{
    size_t nr_files = 0, nr_dirs = 0;
    for (sysctl_table* e = table; e->procname; e++) {
        if (e->child)
            nr_dirs++;
        else
            nr_files++;
    }

    sysctl_table* files = table;
    sysctl_table* copy = nullptr;
    if (nr_dirs && nr_files) {
        copy = static_cast<sysctl_table*>(kzalloc(sizeof(sysctl_table) * (nr_files + 1), GFP_KERNEL));
        if (!copy)
            return -ENOMEM;
        sysctl_table* out = copy;
        for (sysctl_table* e = table; e->procname; e++)
            if (!e->child)
                *out++ = *e;
        files = copy;
    }

    // A table of only directories registers nothing itself.
    if (nr_files || !nr_dirs) {
        sysctl_header* header = register_sysctl_table_in_set(set, path, files);
        if (!header) {
            kfree(copy);
            return -ENOMEM;
        }
        comb->subheaders()[*next] = header;
        comb->copies()[*next] = copy;
        (*next)++;
    }

    for (sysctl_table* e = table; e->procname; e++) {
        if (!e->child)
            continue;
        char* end = append_path(path, pos, e->procname);
        if (!end)
            return -ENAMETOOLONG;
        int err = register_sysctl_leaves(path, end, comb, next, set, e->child);
        *pos = '\0';
        if (err)
            return err;
    }
    return 0;
}

}  // namespace

// ---- what the /proc/sys files use ----

int sysctl_name_compare(const char* name1, size_t len1, const char* name2, size_t len2)
{
    size_t minlen = len1 < len2 ? len1 : len2;
    int cmp = memcmp(name1, name2, minlen);
    if (cmp == 0)
        cmp = len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
    return cmp;
}

sysctl_table* sysctl_find_entry(sysctl_header** phead, sysctl_dir* dir, const char* name, size_t namelen)
{
    return find_entry(phead, dir, name, namelen);
}

bool sysctl_header_unregistering(const sysctl_header* head) { return head->unregistering != nullptr; }

bool sysctl_use_locked(sysctl_header* head)
{
    if (head->unregistering)
        return false;
    head->used++;
    return true;
}

void sysctl_unuse_locked(sysctl_header* head)
{
    // The last user lets a waiting unregistration go on.
    if (!--head->used && head->unregistering && head->unregistering != UNREGISTERING_NO_WAIT)
        complete(head->unregistering);
}

int sysctl_header_use(sysctl_header* head)
{
    spin_lock_guard g(&sysctl_tree_lock);
    return sysctl_use_locked(head) ? 0 : -ENOENT;
}

void sysctl_header_unuse(sysctl_header* head)
{
    spin_lock_guard g(&sysctl_tree_lock);
    sysctl_unuse_locked(head);
}

void sysctl_inode_release(hlist_link* link, sysctl_header* head)
{
    spin_lock_guard g(&sysctl_tree_lock);
    hlist_unlink_init(link);
    if (!--head->count)
        call_rcu(&head->rcu, free_header_rcu);
}

sysctl_table* sysctl_lookup_entry(sysctl_header** phead, sysctl_dir* dir, const char* name,
                                  size_t namelen)
{
    spin_lock_guard g(&sysctl_tree_lock);
    sysctl_header* head;
    sysctl_table* entry = find_entry(&head, dir, name, namelen);
    if (!entry || !sysctl_use_locked(head))
        return nullptr;
    *phead = head;
    return entry;
}

namespace {

rb_node* first_usable(rb_node* n)
{
    for (; n; n = rb_next(n))
        if (sysctl_use_locked(node_of(n)->header))
            return n;
    return nullptr;
}

}  // namespace

sysctl_table* sysctl_first_entry(sysctl_dir* dir, sysctl_header** phead)
{
    spin_lock_guard g(&sysctl_tree_lock);
    rb_node* n = first_usable(rb_first(&dir->root));
    if (!n)
        return nullptr;
    *phead = node_of(n)->header;
    return node_entry(node_of(n));
}

sysctl_table* sysctl_next_entry(sysctl_header** phead, sysctl_table* entry)
{
    sysctl_header* head = *phead;
    spin_lock_guard g(&sysctl_tree_lock);
    rb_node* n = &head->node[entry - head->table].node;
    sysctl_unuse_locked(head);
    n = first_usable(rb_next(n));
    if (!n)
        return nullptr;
    *phead = node_of(n)->header;
    return node_entry(node_of(n));
}

int sysctl_link_resolve(sysctl_header** phead, sysctl_table** pentry)
{
    sysctl_header* head = *phead;
    sysctl_table* entry = *pentry;
    auto* root = static_cast<sysctl_root*>(entry->data);
    spin_lock_guard g(&sysctl_tree_lock);
    sysctl_set* set = lookup_header_set(root);
    sysctl_dir* dir = sysctl_translate_dir(set, head->parent);
    if (IS_ERR(dir))
        return int(PTR_ERR(dir));
    const char* procname = entry->procname;
    sysctl_header* target;
    entry = find_entry(&target, dir, procname, strlen(procname));
    if (!entry || !sysctl_use_locked(target))
        return -ENOENT;
    sysctl_unuse_locked(head);
    *phead = target;
    *pentry = entry;
    return 0;
}

int sysctl_check_perm(sysctl_header* head, sysctl_table* table, int op)
{
    sysctl_root* root = head->root;
    int mode = root->permissions ? root->permissions(head, table) : table->mode;
    if (uid_eq(current_euid(), GLOBAL_ROOT_UID))
        mode >>= 6;
    else if (in_egroup_p(GLOBAL_ROOT_GID))
        mode >>= 3;
    if ((op & ~mode & 7) == 0)
        return 0;
    return -EACCES;
}

sysctl_dir* sysctl_header_dir(sysctl_header* head) { return dir_of(head); }

// ---- registration ----

void init_sysctl_set(sysctl_set* set, sysctl_root* root, int (*is_seen)(sysctl_set* set))
{
    memset(set, 0, sizeof(*set));
    set->is_seen = is_seen;
    init_header(&set->dir.header, root, set, nullptr, root_table);
}

void retire_sysctl_set_checked(sysctl_set* set) { WARN_ON(set->dir.root.node != nullptr); }

void notify_sysctl_pollers(sysctl_poll* poll)
{
    if (!poll)
        return;
    atomic_inc(&poll->event);
    wake_up_interruptible(&poll->wait);
}

sysctl_header* register_sysctl_table_in_set(sysctl_set* set, const char* path, sysctl_table* table)
{
    sysctl_root* root = set->dir.header.root;
    size_t nr_entries = entry_count(table);
    auto* header = static_cast<sysctl_header*>(
        kzalloc(sizeof(sysctl_header) + sizeof(sysctl_node) * nr_entries, GFP_KERNEL));
    if (!header)
        return nullptr;
    init_header(header, root, set, reinterpret_cast<sysctl_node*>(header + 1), table);
    if (sysctl_check_table(path, table))
        goto fail;

    {
        spin_lock(&sysctl_tree_lock);
        sysctl_dir* dir = &set->dir;
        dir->header.nreg++;  // the walk's reference, handed down level by level

        const char* name = path;
        for (;;) {
            while (*name == '/')
                name++;
            if (!*name)
                break;
            const char* next = strchr(name, '/');
            size_t namelen = next ? size_t(next - name) : strlen(name);
            dir = get_subdir(dir, name, namelen);
            if (IS_ERR(dir)) {
                spin_unlock(&sysctl_tree_lock);
                goto fail;
            }
            name += namelen;
        }

        int err = sysctl_insert_header(dir, header);
        sysctl_drop_header(&dir->header);
        spin_unlock(&sysctl_tree_lock);
        if (err)
            goto fail;
        return header;
    }

fail:
    kfree(header);
    dump_stack();
    return nullptr;
}

sysctl_header* register_sysctl(const char* path, sysctl_table* table)
{
    return register_sysctl_table_in_set(root_set(), path, table);
}

sysctl_header* register_sysctl_paths_in_set(sysctl_set* set, const sysctl_path* path,
                                            sysctl_table* table)
{
    sysctl_table* table_arg = table;
    sysctl_header* header = nullptr;
    char* new_path = static_cast<char*>(kmalloc(SYSCTL_PATH_MAX, GFP_KERNEL));
    if (!new_path)
        return nullptr;
    char* pos = new_path;
    *pos = '\0';
    for (const sysctl_path* comp = path; comp->procname; comp++) {
        pos = append_path(new_path, pos, comp->procname);
        if (!pos)
            goto out;
    }
    while (table->procname && table->child && !table[1].procname) {
        pos = append_path(new_path, pos, table->procname);
        if (!pos)
            goto out;
        table = table->child;
    }

    {
        int nr = count_subheaders(table);
        if (nr == 1) {
            header = register_sysctl_table_in_set(set, new_path, table);
            if (header)
                header->ctl_table_arg = table_arg;
            goto out;
        }
        size_t size = sizeof(combined_header) + size_t(nr) * (sizeof(sysctl_header*) + sizeof(sysctl_table*));
        auto* comb = static_cast<combined_header*>(kzalloc(size, GFP_KERNEL));
        if (!comb)
            goto out;
        comb->nr = nr;
        comb->header.ctl_table_arg = table_arg;
        int done = 0;
        if (register_sysctl_leaves(new_path, pos, comb, &done, set, table)) {
            while (done > 0) {
                done--;
                unregister_sysctl_table(comb->subheaders()[done]);
                kfree(comb->copies()[done]);
            }
            kfree(comb);
            goto out;
        }
        header = &comb->header;
    }
out:
    kfree(new_path);
    return header;
}

sysctl_header* register_sysctl_paths(const sysctl_path* path, sysctl_table* table)
{
    return register_sysctl_paths_in_set(root_set(), path, table);
}

sysctl_header* register_sysctl_table(sysctl_table* table)
{
    static const sysctl_path null_path[] = {{nullptr}};
    return register_sysctl_paths(null_path, table);
}

void unregister_sysctl_table(sysctl_header* header)
{
    if (!header)
        return;
    if (count_subheaders(header->ctl_table_arg) > 1) {
        auto* comb = container_of(header, &combined_header::header);
        for (int i = comb->nr - 1; i >= 0; i--) {
            unregister_sysctl_table(comb->subheaders()[i]);
            kfree(comb->copies()[i]);
        }
        kfree(comb);
        return;
    }
    spin_lock(&sysctl_tree_lock);
    sysctl_drop_header(header);
    spin_unlock(&sysctl_tree_lock);
}

}  // namespace varnu
