// PLACEHOLDER /proc links (see include/varnu/proc_fs.h), owned by the pseudo file systems
// once they are built.
#include <varnu/proc_fs.h>
#include <varnu/string.h>

namespace varnu {

struct proc_dir_entry {
    char name[32];
    char dest[64];
    bool used;
};

namespace {
proc_dir_entry links[8];
}

proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* dest)
{
    if (parent || strlen(name) >= sizeof(links[0].name) || strlen(dest) >= sizeof(links[0].dest))
        return nullptr;
    proc_dir_entry* free_slot = nullptr;
    for (proc_dir_entry& e : links) {
        if (e.used && !strcmp(e.name, name))
            return nullptr;  // the name is taken
        if (!e.used && !free_slot)
            free_slot = &e;
    }
    if (!free_slot)
        return nullptr;
    (void)strscpy(free_slot->name, name, sizeof(free_slot->name));
    (void)strscpy(free_slot->dest, dest, sizeof(free_slot->dest));
    free_slot->used = true;
    return free_slot;
}

void proc_remove(proc_dir_entry* de)
{
    if (de)
        de->used = false;
}

const char* proc_placeholder_readlink(const char* name)
{
    for (const proc_dir_entry& e : links)
        if (e.used && !strcmp(e.name, name))
            return e.dest;
    return nullptr;
}

// PLACEHOLDER entry creation until the entry tree is built: nothing is made, so the
// system-wide files' start-up functions find no /proc to add to.
proc_dir_entry* proc_create_data(const char*, u16, proc_dir_entry*, const file_operations*, void*)
{
    return nullptr;
}
proc_dir_entry* proc_create(const char*, u16, proc_dir_entry*, const file_operations*)
{
    return nullptr;
}
proc_dir_entry* proc_create_seq_private(const char*, u16, proc_dir_entry*, const seq_operations*,
                                        u32, void*)
{
    return nullptr;
}
proc_dir_entry* proc_create_single_data(const char*, u16, proc_dir_entry*, proc_show_fn, void*)
{
    return nullptr;
}
proc_dir_entry* proc_mkdir(const char*, proc_dir_entry*)
{
    return nullptr;
}
proc_dir_entry* proc_mkdir_mode(const char*, u16, proc_dir_entry*)
{
    return nullptr;
}
void remove_proc_entry(const char*, proc_dir_entry*) {}

#ifndef VARNU_HOST
// The start-up steps that make /proc's root, the interrupt directories and the memory
// manager's files ("buddyinfo", "pagetypeinfo", "zoneinfo", "vmstat"): no /proc to make
// them in.
void proc_root_boot_init() {}
#endif

}  // namespace varnu
