// Maps of maps: the template (inner-map metadata) that every map stored in an outer map must
// match, and the element operations both outer types share.
#include <varnu/bpf.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/slab.h>

namespace varnu {

// The template map behind a descriptor, with the descriptor's file reference (dropped by
// the caller on every path).
struct template_ref {
    filp* file;
    bpf_map* map;

    // Callers must test map with IS_ERR before using it. A negative fd is not handed to fget.
    explicit template_ref(int fd) : file(fd < 0 ? nullptr : fget(unsigned(fd)))
    {
        map = bpf_map_from_fd(file);
        // Clearing file on this path keeps the destructor from putting the same reference twice.
        if (IS_ERR(map))
            file = nullptr;  // already dropped
    }
    ~template_ref()
    {
        if (file)
            fput(file);
    }
    NONCOPYABLE(template_ref);
};

// Builds a metadata-only copy of the map behind the descriptor. The copy holds no reference on
// that map, since ref puts the file at return, so it stays usable after the inner map is gone. The
// caller owns it and frees it with inner_map_meta_destroy.
bpf_map* inner_map_meta_create(int inner_map_fd)
{
    template_ref ref(inner_map_fd);
    bpf_map* inner = ref.map;
    if (IS_ERR(inner))
        return inner;
    if (inner->map_type == BPF_MAPTYPE_PROG_ARRAY || inner->map_type == BPF_MAPTYPE_CGROUP_STORAGE ||
        inner->map_type == BPF_MAPTYPE_PERCPU_CGROUP_STORAGE)
        return ERR_PTR<bpf_map>(-ENOTSUPP);
    if (inner->inner_map_meta)
        return ERR_PTR<bpf_map>(-EINVAL);  // one level of nesting only
    if (inner->spin_lock_off >= 0)
        return ERR_PTR<bpf_map>(-ENOTSUPP);

    bool array = inner->map_type == BPF_MAPTYPE_ARRAY;
    // An array template is sized as bpf_array because index_mask, written below, is not part of
    // bpf_map.
    size_t size = array ? sizeof(bpf_array) : sizeof(bpf_map);
    auto* meta = static_cast<bpf_map*>(kzalloc(size, GFP_USER));
    if (!meta)
        return ERR_PTR<bpf_map>(-ENOMEM);
    meta->map_type = inner->map_type;
    meta->key_size = inner->key_size;
    meta->value_size = inner->value_size;
    meta->map_flags = inner->map_flags;
    meta->max_entries = inner->max_entries;
    meta->spin_lock_off = inner->spin_lock_off;
    meta->ops = inner->ops;
    if (array) {
        meta->unpriv_array = inner->unpriv_array;
        reinterpret_cast<bpf_array*>(meta)->index_mask = reinterpret_cast<bpf_array*>(inner)->index_mask;
    }
    return meta;
}

void inner_map_meta_destroy(bpf_map* meta) { kfree(meta); }

// The template is built first, so a bad inner descriptor fails before the outer map is allocated.
// On success the outer map's inner_map_meta points to it; if alloc fails it is freed here.
bpf_map* map_of_maps_alloc(const ::bpf_attr* attr, bpf_map* (*alloc)(const ::bpf_attr* attr))
{
    bpf_map* meta = inner_map_meta_create(int(attr->map_create.inner_map_fd));
    if (IS_ERR(meta))
        return meta;
    bpf_map* map = alloc(attr);
    if (IS_ERR(map)) {
        inner_map_meta_destroy(meta);
        return map;
    }
    map->inner_map_meta = meta;
    return map;
}

// max_entries counts too: a 4-entry array is refused where the template has 8.
bool inner_map_meta_equal(const bpf_map* meta, const bpf_map* map)
{
    return meta->map_type == map->map_type && meta->key_size == map->key_size &&
           meta->value_size == map->value_size && meta->map_flags == map->map_flags &&
           meta->max_entries == map->max_entries;
}

void* bpf_map_fd_get_ptr(bpf_map* map, filp*, int fd)
{
    template_ref ref(fd);
    bpf_map* inner = ref.map;
    if (IS_ERR(inner))
        return inner;
    if (!inner_map_meta_equal(map->inner_map_meta, inner))
        return ERR_PTR<void>(-EINVAL);
    // The map reference is taken while ref still holds the file, so the map cannot vanish between
    // the check and the increment. bpf_map_fd_put_ptr drops it later.
    return bpf_map_inc(inner, false);
}

void bpf_map_fd_put_ptr(void* ptr) { bpf_map_put(static_cast<bpf_map*>(ptr)); }

u32 bpf_map_fd_sys_lookup_elem(void* ptr) { return static_cast<bpf_map*>(ptr)->id; }

}  // namespace varnu
