// Map objects: the type table, the locked-memory charge, references and the deferred free,
// the map commands of the bpf system call, the map descriptor's fdinfo text and the map
// information record.
#include <net/bpf_sk_storage.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/resource.h>
#include <varnu/bpf.h>
#include <varnu/bpf_cgroup_storage.h>
#include <varnu/bpf_offload.h>
#include <varnu/btf.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/ctype.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/kernel.h>
#include <varnu/mm.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/user_record.h>
#include <varnu/vmalloc.h>
#include <varnu/workqueue.h>

#include "map_types.h"
#include "syscall.h"

namespace varnu {

// The map types by number; an empty entry is an unknown type. Writable only so that the host
// tests can put a type of their own into an empty entry.
static const bpf_map_ops* bpf_map_types[BPF_MAPTYPE_COUNT] = {
    nullptr,                    // 0
    &htab_map_ops,              // 1
    &array_map_ops,             // 2
    &prog_array_map_ops,        // 3
    &perf_event_array_map_ops,  // 4
    &htab_percpu_map_ops,       // 5
    &percpu_array_map_ops,      // 6
    nullptr,                    // 7
    &cgroup_array_map_ops,      // 8
    &htab_lru_map_ops,          // 9
    &htab_lru_percpu_map_ops,   // 10
    &trie_map_ops,              // 11
    &array_of_maps_map_ops,     // 12
    &htab_of_maps_map_ops,      // 13
    &dev_map_ops,               // 14
    nullptr,                    // 15: none in this system
    &cpu_map_ops,               // 16
    nullptr,                    // 17: none in this system
    nullptr,                    // 18: none in this system
    &cgroup_storage_map_ops,    // 19
    &reuseport_array_ops,       // 20
    &cgroup_storage_map_ops,    // 21
    &queue_map_ops,             // 22
    &stack_map_ops,             // 23
    &sock_storage_map_ops,      // 24
    &dev_map_hash_ops,          // 25
};

// A number past the end of the table and a known gap such as type 17 both give null, so callers
// need just one test for an unknown type. The range check must come first, since the number comes
// straight from the user's create record.
const bpf_map_ops* bpf_map_type_ops(u32 type)
{
    return type < BPF_MAPTYPE_COUNT ? bpf_map_types[type] : nullptr;
}

// ---- memory ----

static unsigned long memlock_limit_pages()
{
    // The limit is held in bytes and rounded down to whole pages. It is read afresh for every
    // charge, so a changed limit applies to the next charge and not to pages already counted.
    return READ_ONCE(current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur) >> PAGE_SHIFT;
}

// Adds first and checks afterwards, so two charges racing for the last pages cannot both pass on a
// stale total. The total may overshoot for a moment before the failed charge takes its pages back.
// Reaching the limit exactly is allowed.
static int bpf_charge_pages(user_record* user, u32 pages)
{
    auto total = static_cast<unsigned long>(atomic_add_return(long(pages), &user->locked_vm));
    if (total > memlock_limit_pages()) {
        atomic_sub(long(pages), &user->locked_vm);
        return -EPERM;
    }
    return 0;
}

// On success `mem` owns both the counted pages and a reference to the user record, and
// bpf_map_uncharge_memlock() must later give back both. On failure `mem` is left untouched and
// nothing stays charged.
int bpf_map_charge_memlock(bpf_map_charge* mem, u64 size)
{
    // This bound also keeps the rounding below within range and lets the page count fit in 32
    // bits.
    if (size >= 0xffffffffull - PAGE_SIZE)
        return -E2BIG;
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes become (5000 + 4095) >> 12 = 2
    // pages, and 4096 bytes stay 1 page.
    u32 pages = u32((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    user_record* user = get_current_user_record();
    int err = bpf_charge_pages(user, pages);
    if (err) {
        user_record_put(user);
        return err;
    }
    mem->pages = pages;
    mem->user = user;
    return 0;
}

// A null user marks an empty charge. Clearing the user at the end makes a second call on the same
// charge do nothing, as does a call on one that was moved away.
void bpf_map_uncharge_memlock(bpf_map_charge* mem)
{
    if (!mem->user)
        return;
    atomic_sub(long(mem->pages), &mem->user->locked_vm);
    user_record_put(mem->user);
    mem->user = nullptr;
    mem->pages = 0;
}

// Emptying the source leaves one owner, so the pages are given back once. Allocators charge into a
// local record and move it into the map when they can no longer fail; the free paths move it out
// again before the map's memory goes.
void bpf_map_charge_move(bpf_map_charge* dst, bpf_map_charge* src)
{
    *dst = *src;
    *src = bpf_map_charge{};
}

// Grows the charge of a map that already has one, billed to the same user as at creation and not
// to the current task. The map's count rises only after the user's total accepted the pages, so
// the final uncharge matches. The count is a plain field: callers must not change it concurrently
// for one map.
int bpf_map_charge_more(bpf_map* map, u32 pages)
{
    int err = bpf_charge_pages(map->memory.user, pages);
    if (err)
        return err;
    map->memory.pages += pages;
    return 0;
}

// The caller must not give back more than the map has charged, since neither count is checked for
// going below zero.
void bpf_map_uncharge_more(bpf_map* map, u32 pages)
{
    atomic_sub(long(pages), &map->memory.user->locked_vm);
    map->memory.pages -= pages;
}

// Small areas, up to 8 pages (32768 bytes with 4096-byte pages), try physically contiguous memory
// first without pressing the allocator hard, and fall back to vmalloc. Both ways return zeroed
// memory, and null means failure.
void* bpf_map_mem_alloc(u64 size, int numa_node)
{
    if (size >= 0xffffffffull)
        return nullptr;
    if (size <= 8 * PAGE_SIZE) {
        void* area = kmalloc(size_t(size), GFP_USER | __GFP_NORETRY | __GFP_NOWARN | __GFP_ZERO);
        if (area)
            return area;
    }
    return __vmalloc(static_cast<unsigned long>(size), GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN | __GFP_ZERO,
                     PAGE_KERNEL);
}

// kvfree() tells the two kinds of memory apart by address, so callers need not remember which
// allocator served them.
void bpf_map_mem_free(void* area) { kvfree(area); }

// ---- the record ----

void bpf_map_fill_from_attr(bpf_map* map, const ::bpf_attr* attr)
{
    const ::bpf_attr_map_create& a = attr->map_create;
    map->map_type = a.map_type;
    map->key_size = a.key_size;
    map->value_size = a.value_size;
    map->max_entries = a.max_entries;
    // These two flags describe what the new descriptor may do, not the map itself. The create
    // command turns them into the file mode, and other descriptors of the same map may have
    // another mode.
    map->map_flags = a.map_flags & ~(BPF_MAPF_RDONLY | BPF_MAPF_WRONLY);
    map->numa_node = (a.map_flags & BPF_MAPF_NUMA_NODE) ? s32(a.numa_node) : -1;
}

// A ready-made check for map types that accept no BTF description: whatever the type ids, creation
// with BTF fails.
int bpf_map_check_btf_refuse(const bpf_map*, const btf*, u32, u32) { return -ENOTSUPP; }

// Succeeds only if a NUL is found within `size` bytes: with size 4, "abc" fits and "abcd" gives
// -EINVAL. An empty name is accepted. Clearing the whole buffer first matters because the
// information record later copies all of it to user space. After an error `dst` may hold the start
// of the refused name.
int bpf_object_name_copy(char* dst, const char* src, unsigned size)
{
    memset(dst, 0, size);
    for (unsigned i = 0; i < size; i++) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        if (!c)
            return 0;
        if (!isalnum(c) && c != '_' && c != '.')
            return -EINVAL;
        dst[i] = char(c);
    }
    return -EINVAL;  // no room left for the NUL
}

// ---- ids and references ----

static void bpf_map_free_id(bpf_map* map, bool do_idr_lock)
{
    // Id 0 stands for no id, which makes a repeated call harmless.
    if (!map->id)
        return;
    unsigned long flags = 0;
    // The caller passes false when it already holds the id lock; taking it again here would
    // deadlock.
    if (do_idr_lock)
        flags = spin_lock_irqsave(&bpf_map_ids_lock);
    idr_remove(&bpf_map_ids, map->id);
    map->id = 0;
    if (do_idr_lock)
        spin_unlock_irqrestore(&bpf_map_ids_lock, flags);
}

// The last step of a map's life, run from a work item because the last reference may be dropped
// where sleeping is not allowed, while a type's free may sleep: trie_free() waits for an RCU grace
// period.
static void bpf_map_free_deferred(work_item* work)
{
    bpf_map* map = container_of(work, &bpf_map::work);
    btf_release_ref(map->btf);
    map->btf = nullptr;
    // The type's free releases the memory that holds the map, including its charge record. The
    // charge is therefore moved to the stack first and returned once the memory is really gone.
    bpf_map_charge mem;
    bpf_map_charge_move(&mem, &map->memory);
    map->ops->free(map);
    bpf_map_uncharge_memlock(&mem);
}

// For callers that already hold a reference or otherwise know the count is not zero; a lookup by
// id must use the not-zero variant. `uref` also counts a user reference, which must be dropped
// through bpf_map_put_user_ref().
bpf_map* bpf_map_inc(bpf_map* map, bool uref)
{
    // The new count is tested, so exactly BPF_MAX_REFCNT references can exist; one more is taken
    // back and refused with -EBUSY.
    if (atomic_inc_return(&map->refcnt) > BPF_MAX_REFCNT) {
        atomic_dec(&map->refcnt);
        return ERR_PTR<bpf_map>(-EBUSY);
    }
    if (uref)
        atomic_inc(&map->usercnt);
    return map;
}

// Whoever brings the count to zero removes the id and queues the free. `do_idr_lock` is false when
// the caller already holds the id lock.
static void __bpf_map_put(bpf_map* map, bool do_idr_lock)
{
    if (!atomic_dec_and_test(&map->refcnt))
        return;
    // The id goes at once, so that no lookup by id can find the dying map.
    bpf_map_free_id(map, do_idr_lock);
    INIT_WORK(&map->work, bpf_map_free_deferred);
    schedule_work(&map->work);
}

void bpf_map_put(bpf_map* map) { __bpf_map_put(map, true); }

// Drops one user reference together with the ordinary reference taken with it. The release hook
// runs when the last user reference goes, and it must run before the put, which could be the map's
// last.
void bpf_map_put_user_ref(bpf_map* map)
{
    if (atomic_dec_and_test(&map->usercnt) && map->ops->release_uref)
        map->ops->release_uref(map);
    bpf_map_put(map);
}

// With the map-id lock held.
static bpf_map* __bpf_map_inc_not_zero(bpf_map* map, bool uref)
{
    // The id is removed only after the count has reached zero, so a search can still meet a dying
    // map. Adding one only to a nonzero count keeps such a map from being revived while its free
    // is being queued.
    int old = atomic_fetch_add_unless(&map->refcnt, 1, 0);
    if (!old)
        return ERR_PTR<bpf_map>(-ENOENT);
    // `old` is the count before the addition, so this is the same limit as in bpf_map_inc(). The
    // addition has already happened and must be undone, without taking the id lock that the caller
    // holds.
    if (old >= BPF_MAX_REFCNT) {
        __bpf_map_put(map, false);
        return ERR_PTR<bpf_map>(-EBUSY);
    }
    if (uref)
        atomic_inc(&map->usercnt);
    return map;
}

bpf_map* bpf_map_inc_not_zero(bpf_map* map, bool uref)
{
    spin_lock_bh(&bpf_map_ids_lock);
    bpf_map* r = __bpf_map_inc_not_zero(map, uref);
    spin_unlock_bh(&bpf_map_ids_lock);
    return r;
}

// The search and the reference are taken under one hold of the id lock. Since a dying map must
// take that lock to remove its id, the pointer found cannot be freed before its count has been
// examined. Success includes a user reference.
bpf_map* bpf_map_get_by_id(u32 id)
{
    spin_lock_bh(&bpf_map_ids_lock);
    auto* map = static_cast<bpf_map*>(idr_find(&bpf_map_ids, id));
    bpf_map* r = map ? __bpf_map_inc_not_zero(map, true) : ERR_PTR<bpf_map>(-ENOENT);
    spin_unlock_bh(&bpf_map_ids_lock);
    return r;
}

// ---- descriptors ----

bpf_map* bpf_map_from_fd(filp* f)
{
    // On success the caller still owns the file reference, and the map is only as alive as that
    // file. On error there is nothing left to put: either there was no file, or it is put here.
    if (!f)
        return ERR_PTR<bpf_map>(-EBADF);
    // The operations table identifies a map descriptor; only after this test may private_data be
    // read as a map.
    if (f->f_op != &bpf_map_file_ops) {
        fput(f);
        return ERR_PTR<bpf_map>(-EINVAL);
    }
    return static_cast<bpf_map*>(f->private_data);
}

bpf_map* bpf_map_get_user_ref(int fd)
{
    filp* f = fd < 0 ? nullptr : fget(unsigned(fd));
    bpf_map* map = bpf_map_from_fd(f);
    if (IS_ERR(map))
        return map;
    // The map's own reference must come before fput(), because until then the file may be all that
    // keeps the map alive. If the count is full, the error pointer is returned and the file is
    // still put.
    map = bpf_map_inc(map, true);
    fput(f);
    return map;
}

// What a command needs of the descriptor's open mode. Writes also need a map that is not
// frozen.
enum class map_access : u8 { any, read, write, read_write };

// The file of a command's map descriptor, held until the command ends; err is set (and no
// file held) when the descriptor is no map (-EBADF, -EINVAL) or its mode does not allow the
// access (-EPERM).
struct map_file_ref {
    filp* file = nullptr;
    bpf_map* map = nullptr;
    int err = 0;

    map_file_ref(u32 fd, map_access access)
    {
        filp* f = fget(fd);
        bpf_map* m = bpf_map_from_fd(f);
        if (IS_ERR(m)) {
            err = int(PTR_ERR(m));
            return;
        }
        // The file is stored before the access test so that can_read() and can_write() can use it.
        // After -EPERM it therefore stays held until the destructor puts it.
        file = f;
        map = m;
        bool reads = access == map_access::read || access == map_access::read_write;
        bool writes = access == map_access::write || access == map_access::read_write;
        // A frozen map refuses write access even through a descriptor opened for writing, while
        // reads go on. The `any` access tests neither mode nor freezing.
        if ((reads && !can_read()) || (writes && (READ_ONCE(m->frozen) || !can_write())))
            err = -EPERM;
    }
    ~map_file_ref()
    {
        if (file)
            fput(file);
    }
    // A copy would put the same file twice.
    NONCOPYABLE(map_file_ref);
    bool can_read() const { return file->f_mode & FM_CAN_READ; }
    bool can_write() const { return file->f_mode & FM_CAN_WRITE; }
};

// ---- element buffers ----

// A kernel copy of the key: none for key size 0 (whose address must then be 0).
static void* bpf_copy_key(u64 ukey, u32 key_size)
{
    // Returns a buffer that the caller frees, null for a keyless map, or an error pointer, so
    // callers must test with IS_ERR() and not for null. Queues and stacks are examples of types
    // whose operations take no key.
    if (key_size) {
        void* key = kmalloc(key_size, GFP_USER | __GFP_NOWARN);
        if (!key)
            return ERR_PTR<void>(-ENOMEM);
        if (user_copy_in(key, bpf_user_ptr(ukey), key_size)) {
            kfree(key);
            return ERR_PTR<void>(-EFAULT);
        }
        return key;
    }
    if (ukey)
        return ERR_PTR<void>(-EINVAL);
    return nullptr;
}

// Accepts each result of bpf_copy_key(), including null and error pointers.
static void bpf_free_key(void* key)
{
    if (!IS_ERR_OR_NULL(key))
        kfree(key);
}

static bool map_type_percpu(u32 type)
{
    return type == BPF_MAPTYPE_PERCPU_HASH || type == BPF_MAPTYPE_LRU_PERCPU_HASH ||
           type == BPF_MAPTYPE_PERCPU_ARRAY || type == BPF_MAPTYPE_PERCPU_CGROUP_STORAGE;
}

static bool map_type_percpu_hash(u32 type)
{
    return type == BPF_MAPTYPE_PERCPU_HASH || type == BPF_MAPTYPE_LRU_PERCPU_HASH;
}

static bool map_type_holds_fds(u32 type)
{
    // Unlike map_type_fd_array() this includes the hash of maps, whose lookups also give a 32-bit
    // id but which has its own branch in the commands.
    return type == BPF_MAPTYPE_PROG_ARRAY || type == BPF_MAPTYPE_PERF_EVENT_ARRAY ||
           type == BPF_MAPTYPE_CGROUP_ARRAY || type == BPF_MAPTYPE_ARRAY_OF_MAPS ||
           type == BPF_MAPTYPE_HASH_OF_MAPS;
}

// The arrays of descriptors: stores take a descriptor, lookups give an id.
static bool map_type_fd_array(u32 type)
{
    return type == BPF_MAPTYPE_PROG_ARRAY || type == BPF_MAPTYPE_PERF_EVENT_ARRAY ||
           type == BPF_MAPTYPE_CGROUP_ARRAY || type == BPF_MAPTYPE_ARRAY_OF_MAPS;
}

static bool map_type_of_maps(u32 type)
{
    return type == BPF_MAPTYPE_ARRAY_OF_MAPS || type == BPF_MAPTYPE_HASH_OF_MAPS;
}

static bool map_type_queue(u32 type) { return type == BPF_MAPTYPE_QUEUE || type == BPF_MAPTYPE_STACK; }

// Bytes of the value buffer of a system-call lookup or update.
static u32 bpf_map_value_size(const bpf_map* map, bool lookup)
{
    // Per-CPU values are exchanged in units of 8 bytes: a value size of 12 needs a 16-byte buffer.
    if (map_type_percpu(map->map_type))
        return bpf_round8(map->value_size);  // times the one possible CPU
    // A lookup hands out an id and not the stored object, so 4 bytes are copied to the user. An
    // update takes the buffer size from the map itself.
    if (lookup && map_type_holds_fds(map->map_type))
        return sizeof(u32);
    return map->value_size;
}

// A value as user space sees it: the spin lock's word reads as zero.
static void bpf_copy_value_out(const bpf_map* map, u8* dst, const u8* src)
{
    // A negative offset means the value holds no spin lock. Otherwise the copy has three parts:
    // with the lock at offset 8 in a 24-byte value and a 4-byte lock, bytes 0 to 7 are copied, 8
    // to 11 zeroed and 12 to 23 copied.
    if (map->spin_lock_off < 0) {
        memcpy(dst, src, map->value_size);
        return;
    }
    u32 off = u32(map->spin_lock_off);
    memcpy(dst, src, off);
    memset(dst + off, 0, BPF_SPIN_LOCK_SIZE);
    memcpy(dst + off + BPF_SPIN_LOCK_SIZE, src + off + BPF_SPIN_LOCK_SIZE,
           map->value_size - off - BPF_SPIN_LOCK_SIZE);
}

// ---- create ----
// The command handlers run after the system call checked the record's zero tail.

static const bpf_map_ops* bpf_map_ops_for_create(const ::bpf_attr* attr, int* err)
{
    const bpf_map_ops* ops = bpf_map_type_ops(attr->map_create.map_type);
    if (!ops) {
        *err = -EINVAL;
        return nullptr;
    }
    // The type's own check runs for device-bound maps too, before the operations are replaced by
    // the offload ones. Its error code reaches the user unchanged.
    if (ops->alloc_check) {
        *err = ops->alloc_check(attr);
        if (*err)
            return nullptr;
    }
    // A map bound to a network device keeps its elements in the device.
    if (attr->map_create.map_ifindex)
        return &bpf_map_offload_ops;
    return ops;
}

// Frees a map that never got an id (nothing else can hold it).
static void bpf_map_free_unused(bpf_map* map)
{
    // Does the same steps as the deferred free, in the same order, but at once: the create command
    // is the sole holder here, so neither a reference count nor a work item is needed.
    btf_release_ref(map->btf);
    map->btf = nullptr;
    bpf_map_charge mem;
    bpf_map_charge_move(&mem, &map->memory);
    map->ops->free(map);
    bpf_map_uncharge_memlock(&mem);
}

// Takes the BTF object of the create record and checks the key and value types against it;
// on success the map keeps the reference and both ids.
static int bpf_map_attach_btf(bpf_map* map, const ::bpf_attr_map_create& a)
{
    // The caller comes here if either type id is set; a key type without a value type is refused.
    if (!a.btf_value_type_id)
        return -EINVAL;
    btf* types = btf_get_from_fd(int(a.btf_fd));
    if (IS_ERR(types))
        return int(PTR_ERR(types));
    int err = btf_map_check(map, types, a.btf_key_type_id, a.btf_value_type_id);
    if (err) {
        // map->btf is still null at this point, so the map's free path will not release this
        // reference a second time.
        btf_release_ref(types);
        return err;
    }
    map->btf = types;
    map->btf_key_type_id = a.btf_key_type_id;
    map->btf_value_type_id = a.btf_value_type_id;
    return 0;
}

// Builds the map in private, then publishes it by id and finally by descriptor. Until the id
// exists a failure frees the map directly; afterwards others may hold it, and a failure may only
// drop the creator's reference. Returns the new descriptor or a negative error.
long bpf_map_create_cmd(const ::bpf_attr* attr)
{
    const ::bpf_attr_map_create& a = attr->map_create;
    int numa_node = (a.map_flags & BPF_MAPF_NUMA_NODE) ? int(a.numa_node) : -1;
    int mode = bpf_file_flags_to_mode(a.map_flags);
    if (mode < 0)
        return mode;
    // Only node 0 exists for an explicit request; -1 means no preference.
    if (numa_node != -1 && numa_node != 0)
        return -EINVAL;

    int err = 0;
    const bpf_map_ops* ops = bpf_map_ops_for_create(attr, &err);
    if (!ops)
        return err;
    bpf_map* map = ops->alloc(attr);
    if (IS_ERR(map))
        return PTR_ERR(map);
    // Set before anything below can fail, because the failure path frees the map through these
    // operations.
    map->ops = ops;
    map->map_type = a.map_type;
    err = bpf_object_name_copy(map->name, a.map_name, BPF_OBJ_NAME_LEN);
    if (err)
        goto free_map;
    // One reference, counted also as a user reference, belongs to the creator and passes to the
    // descriptor.
    atomic_set(&map->refcnt, 1);
    atomic_set(&map->usercnt, 1);

    if (a.btf_key_type_id || a.btf_value_type_id) {
        err = bpf_map_attach_btf(map, a);
        if (err)
            goto free_map;
    } else {
        // Zero would be a valid offset, a lock at the very start of the value, so the absence of a
        // lock has to be stored as a negative number.
        map->spin_lock_off = -EINVAL;
    }

    // From here on another task can find the map by id and take references, so its name, counts,
    // types and operations must be complete before this call.
    err = bpf_id_alloc(&bpf_map_ids, &bpf_map_ids_lock, map, &map->id);
    if (err)
        goto free_map;

    err = bpf_map_install_fd(map, mode);
    if (err < 0) {
        // The id is gone with the last reference: the normal put path frees the map.
        bpf_map_put_user_ref(map);
        return err;
    }
    return err;

free_map:
    bpf_map_free_unused(map);
    return err;
}

// ---- element commands ----

// The kernel buffers of an element command, freed when it ends: the key (none for key size 0
// or, where allowed, key address 0) and a value or next-key buffer of `value_size` bytes.
struct elem_buffers {
    void* key = nullptr;
    void* value = nullptr;
    long err = 0;

    // A constructor cannot return an error, so callers must test `err` before using the buffers.
    // The value buffer is not cleared: its contents mean something only after a successful copy or
    // operation.
    elem_buffers(const bpf_map* map, u64 ukey, bool key_optional, u32 value_size)
    {
        if (ukey || !key_optional) {
            key = bpf_copy_key(ukey, map->key_size);
            if (IS_ERR(key)) {
                err = PTR_ERR(key);
                // Leaves no error pointer in the member.
                key = nullptr;
                return;
            }
        }
        value = kmalloc(value_size, GFP_USER | __GFP_NOWARN);
        if (!value)
            err = -ENOMEM;
    }
    ~elem_buffers()
    {
        kfree(value);
        bpf_free_key(key);
    }
    NONCOPYABLE(elem_buffers);
};

// The result goes first into a kernel buffer and then to the user, because copying to user memory
// may fault and sleep, which is not allowed inside the RCU read section that protects the element.
long bpf_map_lookup_cmd(const ::bpf_attr* attr)
{
    const ::bpf_attr_elem& a = attr->elem;
    if (a.flags & ~u64(BPF_ELEM_LOCK))
        return -EINVAL;
    map_file_ref ref(a.map_fd, map_access::read);
    if (ref.err)
        return ref.err;
    bpf_map* map = ref.map;
    // A locked copy needs a lock in the value, so the flag is refused for maps without one.
    if ((a.flags & BPF_ELEM_LOCK) && map->spin_lock_off < 0)
        return -EINVAL;
    u32 value_size = bpf_map_value_size(map, true);
    elem_buffers buf(map, a.key, false, value_size);
    if (buf.err)
        return buf.err;
    void* key = buf.key;
    auto* value = static_cast<u8*>(buf.value);

    long err = 0;
    // Tested before the type, since a device-bound map keeps its ordinary type number although its
    // elements are reached through the offload code.
    if (bpf_map_is_dev_bound(map)) {
        err = bpf_map_offload_lookup(map, key, value);
    } else if (map->map_type == BPF_MAPTYPE_PERCPU_ARRAY) {
        err = percpu_array_copy_out(map, key, value);
    } else if (map_type_percpu_hash(map->map_type)) {
        err = percpu_hash_copy_out(map, key, value);
    } else if (map->map_type == BPF_MAPTYPE_PERCPU_CGROUP_STORAGE) {
        err = percpu_cgroup_storage_copy_out(map, key, value);
    } else if (map_type_fd_array(map->map_type)) {
        rcu_read_lock();
        err = fd_array_lookup_id(map, key, reinterpret_cast<u32*>(value));
        rcu_read_unlock();
    } else if (map->map_type == BPF_MAPTYPE_HASH_OF_MAPS) {
        err = fd_hash_lookup_id(map, key, reinterpret_cast<u32*>(value));
    } else if (map_type_queue(map->map_type)) {
        err = map->ops->peek ? map->ops->peek(map, value) : -ENOTSUPP;
    } else if (map->map_type == BPF_MAPTYPE_REUSEPORT_SOCKARRAY) {
        err = reuseport_array_lookup_cookie(map, key, value);
    } else {
        rcu_read_lock();
        // A type may supply a separate lookup for system calls, which takes precedence over the
        // one programs use.
        void* ptr = map->ops->lookup_sys ? map->ops->lookup_sys(map, key)
                    : map->ops->lookup    ? map->ops->lookup(map, key)
                                          : ERR_PTR<void>(-ENOTSUPP);
        // Three outcomes are told apart: an error pointer carries its own code, null means no such
        // element, and anything else is the value. The copy must finish before the read section
        // ends, since the element may be freed after that.
        if (IS_ERR(ptr))
            err = PTR_ERR(ptr);
        else if (!ptr)
            err = -ENOENT;
        else if (a.flags & BPF_ELEM_LOCK)
            bpf_map_copy_value_locked(map, value, ptr, true);
        else
            bpf_copy_value_out(map, value, static_cast<const u8*>(ptr));
        rcu_read_unlock();
    }
    // Only a successful lookup writes to the user's buffer.
    if (!err && user_copy_out(bpf_user_ptr(a.value), value, value_size))
        err = -EFAULT;
    return err;
}

long bpf_map_update_cmd(const ::bpf_attr* attr)
{
    const ::bpf_attr_elem& a = attr->elem;
    map_file_ref ref(a.map_fd, map_access::write);
    if (ref.err)
        return ref.err;
    bpf_map* map = ref.map;
    if ((a.flags & BPF_ELEM_LOCK) && map->spin_lock_off < 0)
        return -EINVAL;
    u32 value_size = bpf_map_value_size(map, false);
    elem_buffers buf(map, a.key, false, value_size);
    if (buf.err)
        return buf.err;
    void* key = buf.key;
    void* value = buf.value;
    // Done before any RCU read section starts, because reading user memory may sleep.
    if (user_copy_in(value, bpf_user_ptr(a.value), value_size))
        return -EFAULT;

    long err;
    if (bpf_map_is_dev_bound(map)) {
        err = bpf_map_offload_update(map, key, value, a.flags);
    } else if (map->map_type == BPF_MAPTYPE_CPUMAP) {
        // The CPU map's update may sleep: no RCU section around it.
        err = map->ops->update(map, key, value, a.flags);
    } else if (map->map_type == BPF_MAPTYPE_PERCPU_ARRAY) {
        err = percpu_array_copy_in(map, key, value, a.flags);
    } else if (map_type_percpu_hash(map->map_type)) {
        err = percpu_hash_copy_in(map, key, value, a.flags);
    } else if (map->map_type == BPF_MAPTYPE_PERCPU_CGROUP_STORAGE) {
        err = percpu_cgroup_storage_copy_in(map, key, value, a.flags);
    } else if (map_type_fd_array(map->map_type)) {
        rcu_read_lock();
        // The map's file goes along with the descriptor value found in the buffer; `ref` keeps
        // that file held until the command returns.
        err = fd_array_update_fd(map, ref.file, key, value, a.flags);
        rcu_read_unlock();
    } else if (map->map_type == BPF_MAPTYPE_HASH_OF_MAPS) {
        rcu_read_lock();
        err = fd_hash_update_fd(map, ref.file, key, value, a.flags);
        rcu_read_unlock();
    } else if (map_type_queue(map->map_type)) {
        err = map->ops->push ? map->ops->push(map, value, a.flags) : -ENOTSUPP;
    } else if (map->map_type == BPF_MAPTYPE_REUSEPORT_SOCKARRAY) {
        err = reuseport_array_update_fd(map, key, value, a.flags);
    } else {
        rcu_read_lock();
        err = map->ops->update ? map->ops->update(map, key, value, a.flags) : -ENOTSUPP;
        rcu_read_unlock();
    }
    // No program may still use an inner map that this update replaced.
    if (map_type_of_maps(map->map_type))
        synchronize_rcu();
    return err;
}

long bpf_map_delete_cmd(const ::bpf_attr* attr)
{
    const ::bpf_attr_elem& a = attr->elem;
    map_file_ref ref(a.map_fd, map_access::write);
    if (ref.err)
        return ref.err;
    bpf_map* map = ref.map;
    void* key = bpf_copy_key(a.key, map->key_size);
    if (IS_ERR(key))
        return PTR_ERR(key);
    long err;
    // Unlike lookup and update, deletion has no branches by type: each type either supplies the
    // operation or gets -ENOTSUPP.
    if (bpf_map_is_dev_bound(map)) {
        err = bpf_map_offload_delete(map, key);
    } else {
        rcu_read_lock();
        err = map->ops->delete_elem ? map->ops->delete_elem(map, key) : -ENOTSUPP;
        rcu_read_unlock();
    }
    // Waits until running programs can no longer hold an inner map that was removed. It has to
    // stay outside the read section above, where waiting for a grace period would deadlock.
    if (map_type_of_maps(map->map_type))
        synchronize_rcu();
    bpf_free_key(key);
    return err;
}

// Walks a map one key at a time: the user passes the last key received and gets its successor
// until the type reports -ENOENT. What an unknown key does is up to the type; the prefix trie
// starts again at its first key.
long bpf_map_next_key_cmd(const ::bpf_attr* attr)
{
    const ::bpf_attr_elem& a = attr->elem;
    map_file_ref ref(a.map_fd, map_access::read);
    if (ref.err)
        return ref.err;
    bpf_map* map = ref.map;
    // Key address 0: the first key.
    elem_buffers buf(map, a.key, true, map->key_size);
    if (buf.err)
        return buf.err;
    long err;
    if (bpf_map_is_dev_bound(map)) {
        err = bpf_map_offload_next_key(map, buf.key, buf.value);
    } else {
        rcu_read_lock();
        err = map->ops->get_next_key ? map->ops->get_next_key(map, buf.key, buf.value) : -ENOTSUPP;
        rcu_read_unlock();
    }
    // For this command the value address names the buffer for the next key, so the key size is
    // what gets copied.
    if (!err && user_copy_out(bpf_user_ptr(a.value), buf.value, map->key_size))
        err = -EFAULT;
    return err;
}

long bpf_map_lookup_delete_cmd(const ::bpf_attr* attr)
{
    const ::bpf_attr_elem& a = attr->elem;
    map_file_ref ref(a.map_fd, map_access::read_write);
    if (ref.err)
        return ref.err;
    bpf_map* map = ref.map;
    elem_buffers buf(map, a.key, false, map->value_size);
    if (buf.err)
        return buf.err;
    // Among all types only queues and stacks can remove and return an element in one step here.
    // Both buffers are already allocated at this point, and `buf` frees them on this return as
    // well.
    if (!map_type_queue(map->map_type) || !map->ops->pop)
        return -ENOTSUPP;
    long err = map->ops->pop(map, buf.value);
    if (!err && user_copy_out(bpf_user_ptr(a.value), buf.value, map->value_size))
        err = -EFAULT;
    return err;
}

long bpf_map_freeze_cmd(const ::bpf_attr* attr)
{
    map_file_ref ref(attr->freeze.map_fd, map_access::any);
    if (ref.err)
        return ref.err;
    // A second freeze reports -EBUSY even to a caller without the privilege tested next.
    if (READ_ONCE(ref.map->frozen))
        return -EBUSY;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Pairs with the READ_ONCE() in map_file_ref. A command that passed that test earlier may
    // still finish its write; later ones get -EPERM.
    WRITE_ONCE(ref.map->frozen, u8(1));
    return 0;
}

// ---- descriptor text and information ----

void bpf_map_fdinfo_text(seq_file* m, filp* map_file)
{
    const auto* map = static_cast<const bpf_map*>(map_file->private_data);
    seq_printf(m,
               "map_type:\t%u\nkey_size:\t%u\nvalue_size:\t%u\nmax_entries:\t%u\nmap_flags:\t%#x\n"
               "memlock:\t%llu\nmap_id:\t%u\nfrozen:\t%u\n",
               map->map_type, map->key_size, map->value_size, map->max_entries, map->map_flags,
               static_cast<unsigned long long>(map->memory.pages) * PAGE_SIZE, map->id, unsigned(READ_ONCE(map->frozen)));
    if (map->map_type == BPF_MAPTYPE_PROG_ARRAY) {
        // The cast relies on the map record being the first member of bpf_array, and is valid only
        // after the type test.
        const auto* array = reinterpret_cast<const bpf_array*>(map);
        if (array->owner_prog_type)
            seq_printf(m, "owner_prog_type:\t%u\nowner_jited:\t%u\n", array->owner_prog_type,
                       unsigned(array->owner_jited));
    }
}

int bpf_map_info_fill(bpf_map* map, const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    void __user* uinfo = bpf_user_ptr(attr->info.info);
    int err = bpf_check_uattr_tail(uinfo, sizeof(::bpf_map_info), attr->info.info_len);
    if (err)
        return err;
    // Copies no more than both sides know: a caller with a 40-byte record gets the first 40 bytes,
    // and one with a larger record gets the kernel's full size.
    u32 len = min(u32(sizeof(::bpf_map_info)), attr->info.info_len);
    ::bpf_map_info info = {};
    info.type = map->map_type;
    info.id = map->id;
    info.key_size = map->key_size;
    info.value_size = map->value_size;
    info.max_entries = map->max_entries;
    info.map_flags = map->map_flags;
    memcpy(info.name, map->name, sizeof(info.name));
    if (bpf_map_is_dev_bound(map)) {
        err = bpf_map_offload_fill_info(&info, map);
        if (err)
            return err;
    }
    if (map->btf) {
        info.btf_id = btf_object_id(map->btf);
        info.btf_key_type_id = map->btf_key_type_id;
        info.btf_value_type_id = map->btf_value_type_id;
    }
    // The length actually written is stored back, so the caller can tell which fields were filled.
    if (user_copy_out(uinfo, &info, len) || put_user(len, &uattr->info.info_len))
        return -EFAULT;
    return 0;
}

}  // namespace varnu
