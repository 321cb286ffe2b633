// The key system calls: adding a key (269), requesting one (270) and the key-control
// multiplexer (271) with its 32 operation numbers.
//
// Each copies names, descriptions and payloads in from user space, turns key numbers into
// keys with lookup_user_key, checks what the operation needs and calls the service. Every
// reference a lookup took is dropped before the call returns; payload copies are wiped
// before they are freed.
#include "internal.h"

#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/lock_guard.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/task_work.h>
#include <varnu/uaccess.h>
#include <varnu/uio.h>
#include <varnu/user_namespace.h>
#include <varnu/user_record.h>

namespace varnu {

namespace {

constexpr long KEY_TYPE_NAME_SIZE = 32;
constexpr long KEY_STRING_MAX = 4096;
constexpr size_t KEY_PAYLOAD_MAX = 1048575;
constexpr size_t KEY_UPDATE_MAX = 4096;

// ---- small owners ----

// A key handle from lookup_user_key, dropped at the end of the scope.
struct handle_ref {
    key_handle* h;
    explicit handle_ref(key_handle* handle) : h(handle) {}
    ~handle_ref()
    {
        if (!IS_ERR_OR_NULL(h))
            key_handle_put(h);
    }
    bool bad() const { return IS_ERR(h); }
    long error() const { return PTR_ERR(h); }
    key* get() const { return key_handle_key(h); }
    // Replaces a failed lookup by another.
    void reset(key_handle* handle)
    {
        if (!IS_ERR_OR_NULL(h))
            key_handle_put(h);
        h = handle;
    }
    handle_ref(const handle_ref&) = delete;
    handle_ref& operator=(const handle_ref&) = delete;
};

// A copied user string (kfree'd at the end of the scope).
struct kstring {
    char* s = nullptr;
    ~kstring()
    {
        if (!IS_ERR_OR_NULL(s))
            kfree(s);
    }
};

// A copied payload, wiped when freed.
struct kpayload {
    void* p = nullptr;
    size_t len = 0;
    ~kpayload()
    {
        if (p)
            kvfree_sensitive(p, len);
    }
    // 0, -ENOMEM or -EFAULT.
    int copy_in(const void __user* src, size_t n)
    {
        if (!n)
            return 0;
        p = kvmalloc(n, GFP_KERNEL);
        if (!p)
            return -ENOMEM;
        len = n;
        return user_copy_in(p, src, n) ? -EFAULT : 0;
    }
};

// A key type name: 1 to 31 characters, not starting with ".".
int copy_type_name(char* type, const char __user* src)
{
    long n = strncpy_from_user(type, src, KEY_TYPE_NAME_SIZE);
    if (n < 0)
        return int(n);
    if (n == 0 || n >= KEY_TYPE_NAME_SIZE)
        return -EINVAL;
    if (type[0] == '.')
        return -EPERM;
    return 0;
}

// A description, callout text, keyring name or restriction: 0 or the copy's error.
int copy_string(kstring* out, const char __user* src)
{
    out->s = strndup_user(src, KEY_STRING_MAX);
    return IS_ERR(out->s) ? int(PTR_ERR(out->s)) : 0;
}

inline long serial_of(key_handle* h) { return key_handle_key(h)->serial; }

// A destination keyring named by number: none for 0, else the keyring, to be written to.
key_handle* lookup_destination(key_number_t id)
{
    return id ? lookup_user_key(id, KEY_FIND_CREATE, KEY_PERM_WRITE) : nullptr;
}

// ---- the request-key authority ----

// Installs (or with none, drops) the caller's assumed authorisation key.
int set_assumed_authority(key* auth_key)
{
    cred* new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    key_put(new_cred->request_key_auth);
    new_cred->request_key_auth = key_get(auth_key);
    return commit_creds(new_cred);
}

// The authorisation record the caller holds for the key with this serial, or none.
key* assumed_authority_for(key_number_t id)
{
    key* auth = current_cred()->request_key_auth;
    if (!auth)
        return nullptr;
    const request_key_auth* rka = key_auth_record(auth);
    if (!rka || rka->target_key->serial != id)
        return nullptr;
    return auth;
}

// Where an instantiated or rejected key is linked: 0 none, a keyring number, or a special
// keyring, which means the requester's destination.
key* instantiation_destination(key_number_t ringid, const request_key_auth* rka)
{
    if (ringid >= 0) {
        key_handle* h = lookup_destination(ringid);
        return IS_ERR(h) ? ERR_PTR<key>(PTR_ERR(h)) : key_handle_key(h);
    }
    if (ringid == KEY_ID_AUTH_KEY)
        return ERR_PTR<key>(-EINVAL);
    if (ringid >= KEY_ID_REQUESTOR_KEYRING)
        return key_get(rka->dest_keyring);
    return ERR_PTR<key>(-ENOKEY);
}

long instantiate_target(key_number_t id, iov_iter* from, size_t plen, key_number_t ringid)
{
    if (plen > KEY_PAYLOAD_MAX)
        return -EINVAL;
    key* auth = assumed_authority_for(id);
    if (!auth)
        return -EPERM;
    const request_key_auth* rka = key_auth_record(auth);

    kpayload payload;
    if (plen) {
        payload.p = kvmalloc(plen, GFP_KERNEL);
        if (!payload.p)
            return -ENOMEM;
        payload.len = plen;
        if (!_copy_from_iter_full(payload.p, plen, from))
            return -EFAULT;
    }
    key* dest = instantiation_destination(ringid, rka);
    if (IS_ERR(dest))
        return PTR_ERR(dest);
    int ret = key_instantiate_and_link(rka->target_key, payload.p, plen, dest, auth);
    key_put(dest);
    if (ret == 0)
        (void)set_assumed_authority(nullptr);
    return ret;
}

long instantiate_key(key_number_t id, const void __user* payload, size_t plen, key_number_t ringid)
{
    if (plen > KEY_PAYLOAD_MAX)
        return -EINVAL;
    iovec iov;
    iov_iter from;
    if (payload && plen) {
        if (int ret = import_single_range(ITER_DIR_OUT, const_cast<void __user*>(payload), plen, &iov, &from); ret < 0)
            return ret;
    } else {
        iov_iter_init(&from, ITER_DIR_OUT, nullptr, 0, 0);
        plen = 0;
    }
    return instantiate_target(id, &from, plen, ringid);
}

long instantiate_key_iov(key_number_t id, const iovec __user* uvec, unsigned long count, key_number_t ringid)
{
    if (!uvec) {
        iov_iter from;
        iov_iter_init(&from, ITER_DIR_OUT, nullptr, 0, 0);
        return instantiate_target(id, &from, 0, ringid);
    }
    iovec fast[8];
    iovec* iov = fast;
    iov_iter from;
    ssize_t len = import_iovec(ITER_DIR_OUT, uvec, count, 8, &iov, &from);
    if (len < 0)
        return len;
    long ret = instantiate_target(id, &from, size_t(len), ringid);
    kfree(iov);
    return ret;
}

long reject_key(key_number_t id, unsigned timeout, unsigned error, key_number_t ringid)
{
    // The restart codes are the kernel's own.
    if (error < 1 || error >= 4095 || error == ERESTARTSYS || error == ERESTARTNOINTR ||
        error == ERESTARTNOHAND || error == ERESTART_RESTARTBLOCK)
        return -EINVAL;
    key* auth = assumed_authority_for(id);
    if (!auth)
        return -EPERM;
    const request_key_auth* rka = key_auth_record(auth);
    key* dest = instantiation_destination(ringid, rka);
    if (IS_ERR(dest))
        return PTR_ERR(dest);
    int ret = key_reject_and_link(rka->target_key, timeout, error, dest, auth);
    key_put(dest);
    if (ret == 0)
        (void)set_assumed_authority(nullptr);
    return ret;
}

// ---- the other operations ----

long get_keyring_id(key_number_t id, unsigned long create)
{
    handle_ref h(lookup_user_key(id, create ? KEY_FIND_CREATE : 0, KEY_PERM_SEARCH));
    return h.bad() ? h.error() : serial_of(h.h);
}

long join_session(const char __user* uname)
{
    if (!uname)
        return key_join_session(nullptr);
    kstring name;
    if (int ret = copy_string(&name, uname); ret < 0)
        return ret;
    if (name.s[0] == '.')
        return -EPERM;
    return key_join_session(name.s);
}

long update_key(key_number_t id, const void __user* upayload, size_t plen)
{
    if (plen > KEY_UPDATE_MAX)
        return -EINVAL;
    kpayload payload;
    if (int ret = payload.copy_in(upayload, plen); ret < 0)
        return ret;
    handle_ref h(lookup_user_key(id, 0, KEY_PERM_WRITE));
    if (h.bad())
        return h.error();
    return key_update(h.h, payload.p, plen);
}

long revoke_key(key_number_t id)
{
    handle_ref h(lookup_user_key(id, 0, KEY_PERM_WRITE));
    if (h.bad() && h.error() == -EACCES)
        h.reset(lookup_user_key(id, 0, KEY_PERM_SETATTR));
    if (h.bad())
        return h.error();
    if (key_flag(h.get(), KEY_IS_KEPT))
        return -EPERM;
    key_revoke(h.get());
    return 0;
}

long chown_key(key_number_t id, u32 user, u32 group)
{
    user_namespace* ns = current_user_ns();
    kuid_t uid = make_kuid(ns, user);
    kgid_t gid = make_kgid(ns, group);
    bool set_uid = user != u32(-1);
    bool set_gid = group != u32(-1);
    if ((set_uid && !uid_valid(uid)) || (set_gid && !gid_valid(gid)))
        return -EINVAL;
    if (!set_uid && !set_gid)
        return 0;

    handle_ref h(lookup_user_key(id, KEY_FIND_CREATE | KEY_FIND_PARTIAL, KEY_PERM_SETATTR));
    if (h.bad())
        return h.error();
    key* k = h.get();
    key_user_quota* zap = nullptr;
    long ret = 0;
    {
        rwsem_write_guard g(&k->sem);
        if (!capable(CAP_SYS_ADMIN)) {
            if (set_uid && !uid_eq(uid, k->uid))
                return -EACCES;
            if (set_gid && !gid_eq(gid, k->gid) && !in_group_p(gid))
                return -EACCES;
        }
        if (set_uid && !uid_eq(uid, k->uid)) {
            key_user_quota* owner = key_user_get(uid);
            if (!owner)
                return -ENOMEM;
            if (key_flag(k, KEY_IS_CHARGED)) {
                unsigned maxkeys = key_limit_keys(uid);
                unsigned maxbytes = key_limit_bytes(uid);
                if (unsigned(owner->qnkeys) + 1 > maxkeys || owner->qnbytes + k->quotalen > maxbytes ||
                    owner->qnbytes + k->quotalen < owner->qnbytes) {
                    key_user_release(owner);
                    return -EDQUOT;
                }
                owner->qnkeys++;
                owner->qnbytes += k->quotalen;
                k->user->qnkeys--;
                k->user->qnbytes -= k->quotalen;
            }
            atomic_dec(&k->user->nkeys);
            atomic_inc(&owner->nkeys);
            if (key_read_state(k) != 0) {
                atomic_dec(&k->user->nikeys);
                atomic_inc(&owner->nikeys);
            }
            zap = k->user;
            k->user = owner;
            k->uid = uid;
        }
        if (set_gid)
            k->gid = gid;
    }
    if (zap)
        key_user_release(zap);
    return ret;
}

long set_perm(key_number_t id, key_mask_t perm)
{
    if (perm & KEY_PERM_UNDEFINED)
        return -EINVAL;
    handle_ref h(lookup_user_key(id, KEY_FIND_CREATE | KEY_FIND_PARTIAL, KEY_PERM_SETATTR));
    if (h.bad())
        return h.error();
    key* k = h.get();
    rwsem_write_guard g(&k->sem);
    if (!capable(CAP_SYS_ADMIN) && !uid_eq(k->uid, current_fsuid()))
        return -EACCES;
    k->perm = perm;
    return 0;
}

// The lookup of describe and get-security: view permission, or the authority to construct it.
key_handle* lookup_for_describe(key_number_t id)
{
    key_handle* h = lookup_user_key(id, KEY_FIND_PARTIAL, KEY_PERM_VIEW);
    if (IS_ERR(h) && PTR_ERR(h) == -EACCES) {
        key* auth = key_auth_find(id);
        if (!IS_ERR(auth)) {
            key_put(auth);
            h = lookup_user_key(id, KEY_FIND_PARTIAL, 0);
        }
    }
    return h;
}

long describe_key(key_number_t id, char __user* buffer, size_t buflen)
{
    handle_ref h(lookup_for_describe(id));
    if (h.bad())
        return h.error();
    key* k = h.get();
    user_namespace* ns = current_user_ns();
    char text[96];
    int n = snprintf(text, sizeof(text), "%s;%d;%d;%08x;", k->type()->name, int(from_kuid_munged(ns, k->uid)),
                     int(from_kgid_munged(ns, k->gid)), k->perm);
    size_t desclen = strlen(k->description());
    size_t total = size_t(n) + desclen + 1;
    if (buffer && buflen >= total) {
        if (user_copy_out(buffer, text, size_t(n)) || user_copy_out(buffer + n, k->description(), desclen + 1))
            return -EFAULT;
    }
    return long(total);
}

// The key of an operation that the administrator may also apply to keys flagged for it:
// looked up with the permission, or failing that, by a holder of capability 21 when the key
// carries `flag` (then without a permission check); the first lookup's error otherwise.
key_handle* lookup_or_root_override(key_number_t id, unsigned lflags, key_mask_t perm, unsigned flag)
{
    key_handle* h = lookup_user_key(id, lflags, perm);
    if (!IS_ERR(h) || !capable(CAP_SYS_ADMIN))
        return h;
    key_handle* root = lookup_user_key(id, 0, 0);
    if (IS_ERR(root))
        return h;
    if (key_flag(key_handle_key(root), flag))
        return root;
    key_handle_put(root);
    return h;
}

long clear_keyring(key_number_t id)
{
    handle_ref h(lookup_or_root_override(id, KEY_FIND_CREATE, KEY_PERM_WRITE, KEY_ROOT_MAY_CLEAR));
    if (h.bad())
        return h.error();
    if (key_flag(h.get(), KEY_IS_KEPT))
        return -EPERM;
    return keyring_clear(h.get());
}

long link_key(key_number_t id, key_number_t ringid)
{
    handle_ref ring(lookup_user_key(ringid, KEY_FIND_CREATE, KEY_PERM_WRITE));
    if (ring.bad())
        return ring.error();
    handle_ref k(lookup_user_key(id, KEY_FIND_CREATE, KEY_PERM_LINK));
    if (k.bad())
        return k.error();
    return key_link(ring.get(), k.get());
}

long unlink_key(key_number_t id, key_number_t ringid)
{
    handle_ref ring(lookup_user_key(ringid, 0, KEY_PERM_WRITE));
    if (ring.bad())
        return ring.error();
    handle_ref k(lookup_user_key(id, KEY_FIND_UNLINK_ONLY, 0));
    if (k.bad())
        return k.error();
    if (key_flag(ring.get(), KEY_IS_KEPT) && key_flag(k.get(), KEY_IS_KEPT))
        return -EPERM;
    return key_unlink(ring.get(), k.get());
}

long search_keyring(key_number_t ringid, const char __user* utype, const char __user* udesc, key_number_t destid)
{
    char type_name[KEY_TYPE_NAME_SIZE];
    if (int ret = copy_type_name(type_name, utype); ret < 0)
        return ret;
    kstring desc;
    if (int ret = copy_string(&desc, udesc); ret < 0)
        return ret;

    handle_ref ring(lookup_user_key(ringid, 0, KEY_PERM_SEARCH));
    if (ring.bad())
        return ring.error();
    handle_ref dest(lookup_destination(destid));
    if (dest.bad())
        return dest.error();
    key_type* type = key_type_find(type_name);
    if (IS_ERR(type))
        return PTR_ERR(type);
    handle_ref found(keyring_search(ring.h, type, desc.s, true));
    key_type_release(type);
    if (found.bad())
        return found.error() == -EAGAIN ? -ENOKEY : found.error();
    if (dest.h) {
        if (int ret = key_task_permission(found.h, current_cred(), KEY_PERM_LINK); ret < 0)
            return ret;
        if (int ret = key_link(dest.get(), found.get()); ret < 0)
            return ret;
    }
    return serial_of(found.h);
}

long read_key(key_number_t id, char __user* buffer, size_t buflen)
{
    handle_ref h(lookup_user_key(id, 0, 0));
    if (h.bad())
        return -ENOKEY;
    key* k = h.get();
    if (s16 state = key_read_state(k); state < 0)
        return state;
    // Read permission, or possession of the key (the caller could find it itself).
    if (key_task_permission(h.h, current_cred(), KEY_PERM_READ) < 0 && !key_handle_possessed(h.h))
        return -EACCES;
    key_type* type = k->type();
    if (!type->read)
        return -EOPNOTSUPP;

    if (!buffer || !buflen) {
        rwsem_read_guard g(&k->sem);
        long ret = key_validate(k);
        return ret < 0 ? ret : type->read(k, nullptr, 0);
    }

    size_t size = buflen <= KEY_STRING_MAX ? buflen : 0;
    for (;;) {
        char* kbuf = nullptr;
        if (size) {
            kbuf = static_cast<char*>(kvmalloc(size, GFP_KERNEL));
            if (!kbuf)
                return -ENOMEM;
        }
        long ret;
        {
            rwsem_read_guard g(&k->sem);
            ret = key_validate(k);
            if (ret == 0)
                ret = type->read(k, kbuf, size);
        }
        if (ret > 0 && size_t(ret) <= buflen) {
            if (size_t(ret) > size) {
                // The buffer was too small for what fits the caller's: once more, larger.
                kvfree_sensitive(kbuf, size);
                size = size_t(ret);
                continue;
            }
            if (user_copy_out(buffer, kbuf, size_t(ret)))
                ret = -EFAULT;
        }
        kvfree_sensitive(kbuf, size);
        return ret;
    }
}

long set_request_dest(int setting)
{
    const cred* old = current_cred();
    int previous = old->jit_keyring;
    if (setting == KEY_DEST_NO_CHANGE)
        return previous;
    cred* new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    int ret = 0;
    switch (setting) {
    case KEY_DEST_THREAD_KEYRING:
        ret = key_install_thread_keyring(new_cred);
        break;
    case KEY_DEST_PROCESS_KEYRING:
        ret = key_install_process_keyring(new_cred);
        break;
    case KEY_DEST_DEFAULT:
    case KEY_DEST_SESSION_KEYRING:
    case KEY_DEST_USER_KEYRING:
    case KEY_DEST_USER_SESSION_KEYRING:
    case KEY_DEST_REQUESTOR_KEYRING:
        break;
    default:
        ret = -EINVAL;
    }
    if (ret < 0) {
        abort_creds(new_cred);
        return ret;
    }
    new_cred->jit_keyring = u8(setting);
    (void)commit_creds(new_cred);
    return previous;
}

long set_timeout(key_number_t id, unsigned seconds)
{
    handle_ref h(lookup_user_key(id, KEY_FIND_CREATE | KEY_FIND_PARTIAL, KEY_PERM_SETATTR));
    if (h.bad() && h.error() == -EACCES) {
        key* auth = key_auth_find(id);
        if (!IS_ERR(auth)) {
            key_put(auth);
            h.reset(lookup_user_key(id, KEY_FIND_PARTIAL, 0));
        }
    }
    if (h.bad())
        return h.error();
    if (key_flag(h.get(), KEY_IS_KEPT))
        return -EPERM;
    key_set_timeout(h.get(), seconds);
    return 0;
}

long assume_authority(key_number_t id)
{
    if (id < 0)
        return -EINVAL;
    if (id == 0) {
        int ret = set_assumed_authority(nullptr);
        return ret < 0 ? ret : 0;
    }
    key* auth = key_auth_find(id);
    if (IS_ERR(auth))
        return PTR_ERR(auth);
    int ret = set_assumed_authority(auth);
    long serial = auth->serial;
    key_put(auth);
    return ret < 0 ? ret : serial;
}

long get_security(key_number_t id, char __user* buffer, size_t buflen)
{
    handle_ref h(lookup_for_describe(id));
    if (h.bad())
        return h.error();
    // No security module labels keys: the label is empty.
    if (buffer && buflen) {
        char zero = 0;
        if (user_copy_out(buffer, &zero, 1))
            return -EFAULT;
    }
    return 1;
}

long session_to_parent()
{
    handle_ref h(lookup_user_key(KEY_ID_SESSION_KEYRING, 0, KEY_PERM_LINK));
    if (h.bad())
        return h.error();
    cred* new_cred = cred_alloc_empty();
    if (!new_cred)
        return -ENOMEM;
    new_cred->session_keyring = key_get(h.get());
    init_task_work(&new_cred->task_work, key_session_change_work);

    task_struct* me = current;
    const cred* mine = current_cred();
    task_work_item* old_work = nullptr;
    long ret = -EPERM;
    {
        irq_save_guard irq;
        task_struct* parent = me->real_parent;
        const cred* theirs = __task_cred(parent);
        if (parent->pid <= 1 || !parent->mm || parent->signal->nr_threads != 1)
            goto out;
        ret = 0;
        if (mine == theirs || mine->session_keyring == theirs->session_keyring)
            goto out;
        ret = -EPERM;
        if (!uid_eq(theirs->uid, mine->euid) || !uid_eq(theirs->euid, mine->euid) ||
            !uid_eq(theirs->suid, mine->euid) || !gid_eq(theirs->gid, mine->egid) ||
            !gid_eq(theirs->egid, mine->egid) || !gid_eq(theirs->sgid, mine->egid))
            goto out;
        if ((theirs->session_keyring && !uid_eq(theirs->session_keyring->uid, mine->euid)) ||
            !uid_eq(mine->session_keyring->uid, mine->euid))
            goto out;
        old_work = task_work_remove_func(parent, key_session_change_work);
        ret = task_work_push(parent, &new_cred->task_work, true);
        if (ret == 0)
            new_cred = nullptr;
    out:;
    }
    if (old_work)
        put_cred(container_of(old_work, &cred::task_work));
    if (new_cred)
        put_cred(new_cred);
    return ret;
}

long invalidate_key(key_number_t id)
{
    handle_ref h(lookup_or_root_override(id, 0, KEY_PERM_SEARCH, KEY_ROOT_MAY_INVALIDATE));
    if (h.bad())
        return h.error();
    if (key_flag(h.get(), KEY_IS_KEPT))
        return -EPERM;
    key_invalidate(h.get());
    return 0;
}

long restrict_keyring(key_number_t id, const char __user* utype, const char __user* urestriction)
{
    handle_ref h(lookup_user_key(id, 0, KEY_PERM_SETATTR));
    if (h.bad())
        return h.error();
    if (!utype)
        return urestriction ? -EINVAL : keyring_restrict(h.h, nullptr, nullptr);
    if (!urestriction)
        return -EINVAL;
    char type_name[KEY_TYPE_NAME_SIZE];
    if (int ret = copy_type_name(type_name, utype); ret < 0)
        return ret;
    kstring restriction;
    if (int ret = copy_string(&restriction, urestriction); ret < 0)
        return ret;
    return keyring_restrict(h.h, type_name, restriction.s);
}

long move_key(key_number_t id, key_number_t from_id, key_number_t to_id, unsigned flags)
{
    if (flags & ~unsigned(KEY_MOVE_EXCLUSIVE))
        return -EINVAL;
    handle_ref k(lookup_user_key(id, KEY_FIND_CREATE, KEY_PERM_LINK));
    if (k.bad())
        return k.error();
    handle_ref from(lookup_user_key(from_id, 0, KEY_PERM_WRITE));
    if (from.bad())
        return from.error();
    handle_ref to(lookup_user_key(to_id, KEY_FIND_CREATE, KEY_PERM_WRITE));
    if (to.bad())
        return to.error();
    return key_move(k.get(), from.get(), to.get(), flags);
}

long capabilities(unsigned char __user* buffer, size_t buflen)
{
    static const unsigned char caps[2] = {KEY_CAPS0, KEY_CAPS1};
    if (buflen) {
        size_t n = buflen < sizeof(caps) ? buflen : sizeof(caps);
        if (user_copy_out(buffer, caps, n))
            return -EFAULT;
        if (buflen > sizeof(caps) && clear_user(buffer + sizeof(caps), buflen - sizeof(caps)))
            return -EFAULT;
    }
    return sizeof(caps);
}

}  // namespace

// ---- the system calls ----

long key_add_syscall(const char __user* utype, const char __user* udesc, const void __user* upayload, size_t plen,
                     key_number_t ringid)
{
    if (plen > KEY_PAYLOAD_MAX)
        return -EINVAL;
    char type_name[KEY_TYPE_NAME_SIZE];
    if (int ret = copy_type_name(type_name, utype); ret < 0)
        return ret;

    kstring desc;
    if (udesc) {
        if (int ret = copy_string(&desc, udesc); ret < 0)
            return ret;
        if (!desc.s[0]) {
            kfree(desc.s);
            desc.s = nullptr;
        } else if (desc.s[0] == '.' && strncmp(type_name, "keyring", 7) == 0) {
            return -EPERM;
        }
    }

    kpayload payload;
    if (int ret = payload.copy_in(upayload, plen); ret < 0)
        return ret;

    handle_ref ring(lookup_user_key(ringid, KEY_FIND_CREATE, KEY_PERM_WRITE));
    if (ring.bad())
        return ring.error();
    key_handle* h = key_create_or_update(ring.h, type_name, desc.s, payload.p, plen, KEY_PERM_DEFAULT, 0);
    if (IS_ERR(h))
        return PTR_ERR(h);
    long serial = serial_of(h);
    key_handle_put(h);
    return serial;
}

long key_request_syscall(const char __user* utype, const char __user* udesc, const char __user* ucallout,
                         key_number_t destid)
{
    char type_name[KEY_TYPE_NAME_SIZE];
    if (int ret = copy_type_name(type_name, utype); ret < 0)
        return ret;
    kstring desc;
    if (int ret = copy_string(&desc, udesc); ret < 0)
        return ret;
    kstring callout;
    size_t callout_len = 0;
    if (ucallout) {
        if (int ret = copy_string(&callout, ucallout); ret < 0)
            return ret;
        callout_len = strlen(callout.s);
    }

    handle_ref dest(lookup_destination(destid));
    if (dest.bad())
        return dest.error();
    key_type* type = key_type_find(type_name);
    if (IS_ERR(type))
        return PTR_ERR(type);
    key* k = key_request_find_or_construct(type, desc.s, nullptr, callout.s, callout_len, nullptr,
                                           dest.h ? dest.get() : nullptr, 0);
    key_type_release(type);
    if (IS_ERR(k))
        return PTR_ERR(k);
    long ret = wait_for_key_construction(k, true);
    if (ret == 0)
        ret = k->serial;
    key_put(k);
    return ret;
}

long key_control_syscall(int command, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5)
{
    auto id = key_number_t(a2);
    switch (command) {
    case KEY_OP_GET_KEYRING_ID:
        return get_keyring_id(id, a3);
    case KEY_OP_JOIN_SESSION:
        return join_session(reinterpret_cast<const char __user*>(a2));
    case KEY_OP_UPDATE:
        return update_key(id, reinterpret_cast<const void __user*>(a3), a4);
    case KEY_OP_REVOKE:
        return revoke_key(id);
    case KEY_OP_CHOWN:
        return chown_key(id, u32(a3), u32(a4));
    case KEY_OP_SET_PERM:
        return set_perm(id, key_mask_t(a3));
    case KEY_OP_DESCRIBE:
        return describe_key(id, reinterpret_cast<char __user*>(a3), a4);
    case KEY_OP_CLEAR:
        return clear_keyring(id);
    case KEY_OP_LINK:
        return link_key(id, key_number_t(a3));
    case KEY_OP_UNLINK:
        return unlink_key(id, key_number_t(a3));
    case KEY_OP_SEARCH:
        return search_keyring(id, reinterpret_cast<const char __user*>(a3), reinterpret_cast<const char __user*>(a4),
                              key_number_t(a5));
    case KEY_OP_READ:
        return read_key(id, reinterpret_cast<char __user*>(a3), a4);
    case KEY_OP_INSTANTIATE:
        return instantiate_key(id, reinterpret_cast<const void __user*>(a3), a4, key_number_t(a5));
    case KEY_OP_NEGATE:
        return reject_key(id, unsigned(a3), ENOKEY, key_number_t(a4));
    case KEY_OP_SET_REQUEST_DEST:
        return set_request_dest(int(a2));
    case KEY_OP_SET_TIMEOUT:
        return set_timeout(id, unsigned(a3));
    case KEY_OP_ASSUME_AUTHORITY:
        return assume_authority(id);
    case KEY_OP_GET_SECURITY:
        return get_security(id, reinterpret_cast<char __user*>(a3), a4);
    case KEY_OP_SESSION_TO_PARENT:
        return session_to_parent();
    case KEY_OP_REJECT:
        return reject_key(id, unsigned(a3), unsigned(a4), key_number_t(a5));
    case KEY_OP_INSTANTIATE_IOV:
        return instantiate_key_iov(id, reinterpret_cast<const iovec __user*>(a3), a4, key_number_t(a5));
    case KEY_OP_INVALIDATE:
        return invalidate_key(id);
    case 24:
        return a3 ? -EINVAL : -EOPNOTSUPP;
    case KEY_OP_RESTRICT_KEYRING:
        return restrict_keyring(id, reinterpret_cast<const char __user*>(a3),
                                reinterpret_cast<const char __user*>(a4));
    case KEY_OP_MOVE:
        return move_key(id, key_number_t(a3), key_number_t(a4), unsigned(a5));
    case KEY_OP_CAPABILITIES:
        return capabilities(reinterpret_cast<unsigned char __user*>(a2), a3);
    default:
        // 22 to 28 name operations this system does not provide.
        return -EOPNOTSUPP;
    }
}

}  // namespace varnu
