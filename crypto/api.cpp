// The algorithm registry: references, lookup with larvals, module requests and the creation
// and destruction of transforms.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/kmod.h>
#include <varnu/module.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "internal.h"

namespace varnu {

constinit list_head crypto_alg_list = list_head_init(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);

// How long a lookup waits for a larval to be resolved: 60 seconds.
constexpr unsigned long CRYPTO_LARVAL_TIMEOUT = 60 * HZ;

crypto_alg* crypto_mod_get(crypto_alg* alg)
{
    return try_module_get(alg->module) ? crypto_alg_get(alg) : nullptr;
}

void crypto_mod_put(crypto_alg* alg)
{
    // The record may be gone after the last reference: read the module first.
    module* mod = alg->module;
    crypto_alg_put(alg);
    module_put(mod);
}

// A larval holds a reference to the adult it was given.
void crypto_free_larval(crypto_alg* alg)
{
    larval_alg* larval = to_larval(alg);
    if (!IS_ERR_OR_NULL(larval->adult))
        crypto_mod_put(larval->adult);
    kfree(larval);
}

larval_alg* crypto_larval_alloc(const char* name, u32 type, u32 mask)
{
    auto* larval = static_cast<larval_alg*>(kzalloc(sizeof(larval_alg), GFP_KERNEL));
    if (!larval)
        return ERR_PTR<larval_alg>(-ENOMEM);
    larval->mask = mask;
    larval->alg.flags = type | ALGF_LARVAL;
    larval->alg.priority = -1;
    larval->alg.destroy = crypto_free_larval;
    list_init(&larval->alg.alg_link);
    list_init(&larval->alg.users);
    (void)strscpy(larval->alg.name, name, CRYPTO_MAX_ALG_NAME);
    init_completion(&larval->done);
    return larval;
}

void crypto_larval_kill(crypto_alg* alg)
{
    larval_alg* larval = to_larval(alg);
    {
        rwsem_write_guard g(&crypto_alg_sem);
        list_unlink(&alg->alg_link);
    }
    complete_all(&larval->done);
    crypto_alg_put(alg);
}

int crypto_probing_notify(unsigned long event, void* data)
{
    int ok = blocking_notifier_call_chain(&crypto_chain, event, data);
    if (ok == NOTIFY_DONE) {
        // Nobody listens yet: the crypto manager may be a module.
        (void)request_module("cryptomgr");
        ok = blocking_notifier_call_chain(&crypto_chain, event, data);
    }
    return ok;
}

crypto_alg* crypto_scan_alg_list(const char* name, u32 type, u32 mask)
{
    crypto_alg* alg = nullptr;
    int best = -2;
    for (list_head* l = crypto_alg_list.next; l != &crypto_alg_list; l = l->next) {
        crypto_alg* q = list_entry(l, &crypto_alg::alg_link);
        if (((q->flags ^ type) & mask) || crypto_is_moribund(q))
            continue;
        // A lookup larval stands only for lookups with its own mask.
        if (crypto_is_larval(q) && !crypto_is_test_larval(to_larval(q)) && to_larval(q)->mask != mask)
            continue;
        bool exact = !strcmp(q->driver_name, name);
        bool fuzzy = !strcmp(q->name, name);
        if (!exact && !(fuzzy && q->priority > best))
            continue;
        if (!crypto_mod_get(q))
            continue;
        best = q->priority;
        if (alg)
            crypto_mod_put(alg);
        alg = q;
        if (exact)
            break;
    }
    return alg;
}

namespace {

// Prefers tested implementations; a name that only an untested one (whose test failed)
// answers gives -ELIBBAD.
crypto_alg* crypto_lookup_tested(const char* name, u32 type, u32 mask)
{
    rwsem_read_guard g(&crypto_alg_sem);
    if ((type | mask) & ALGF_TESTED)
        return crypto_scan_alg_list(name, type, mask);
    crypto_alg* alg = crypto_scan_alg_list(name, type | ALGF_TESTED, mask | ALGF_TESTED);
    if (alg)
        return alg;
    alg = crypto_scan_alg_list(name, type, mask);
    if (alg && !crypto_is_larval(alg)) {
        crypto_mod_put(alg);
        alg = ERR_PTR<crypto_alg>(-ELIBBAD);
    }
    return alg;
}

// Waits for a larval to be resolved; drops the caller's reference to it in every case.
crypto_alg* crypto_await_larval(crypto_alg* alg)
{
    larval_alg* larval = to_larval(alg);
    long timeout = wait_for_completion_killable_timeout(&larval->done, CRYPTO_LARVAL_TIMEOUT);
    crypto_alg* adult = larval->adult;
    if (timeout < 0)
        adult = ERR_PTR<crypto_alg>(-EINTR);
    else if (!timeout)
        adult = ERR_PTR<crypto_alg>(-ETIMEDOUT);
    else if (!adult)
        adult = ERR_PTR<crypto_alg>(-ENOENT);
    else if (IS_ERR(adult))
        ;
    else if (crypto_is_test_larval(larval) && !(adult->flags & ALGF_TESTED))
        adult = ERR_PTR<crypto_alg>(-EAGAIN);
    else if (!crypto_mod_get(adult))
        adult = ERR_PTR<crypto_alg>(-EAGAIN);
    crypto_mod_put(alg);
    return adult;
}

// Puts a lookup larval into the list unless something answering the lookup arrived
// meanwhile. The larval starts with two references: the list's and the caller's.
crypto_alg* crypto_larval_add(const char* name, u32 type, u32 mask)
{
    larval_alg* larval = crypto_larval_alloc(name, type, mask);
    if (IS_ERR(larval))
        return reinterpret_cast<crypto_alg*>(larval);
    atomic_set(&larval->alg.ref_count, 2);
    crypto_alg* alg;
    {
        rwsem_write_guard g(&crypto_alg_sem);
        alg = crypto_scan_alg_list(name, type, mask);
        if (!alg) {
            alg = &larval->alg;
            list_push_front(&alg->alg_link, &crypto_alg_list);
        }
    }
    if (alg != &larval->alg) {
        kfree(larval);
        if (crypto_is_larval(alg))
            alg = crypto_await_larval(alg);
    }
    return alg;
}

crypto_alg* crypto_larval_lookup(const char* name, u32 type, u32 mask)
{
    if (!name)
        return ERR_PTR<crypto_alg>(-ENOENT);
    type &= ~(ALGF_LARVAL | ALGF_DEAD);
    mask &= ~(ALGF_LARVAL | ALGF_DEAD);

    crypto_alg* alg = crypto_lookup_tested(name, type, mask);
    if (!alg && !(mask & ALGF_NO_LOAD)) {
        (void)request_module("crypto-%s", name);
        // A caller that demands an implementation without fallback gets no "-all" module.
        if (!((mask & ALGF_NEED_FALLBACK) && !(type & ALGF_NEED_FALLBACK)))
            (void)request_module("crypto-%s-all", name);
        alg = crypto_lookup_tested(name, type, mask);
    }
    if (!IS_ERR_OR_NULL(alg) && crypto_is_larval(alg))
        alg = crypto_await_larval(alg);
    else if (!alg && !(mask & ALGF_NO_LOAD))
        alg = crypto_larval_add(name, type, mask);
    else if (!alg)
        alg = ERR_PTR<crypto_alg>(-ENOENT);
    return alg;
}

}  // namespace

crypto_alg* crypto_alg_mod_lookup(const char* name, u32 type, u32 mask)
{
    // Internal building blocks are found only by callers that ask for them.
    if (!((type | mask) & ALGF_INTERNAL))
        mask |= ALGF_INTERNAL;

    crypto_alg* larval = crypto_larval_lookup(name, type, mask);
    if (IS_ERR(larval) || !crypto_is_larval(larval))
        return larval;

    crypto_alg* alg;
    if (crypto_probing_notify(ALG_MSG_REQUEST, larval) == NOTIFY_STOP) {
        // The larval stays alive for the kill below: the list still holds it.
        alg = crypto_await_larval(larval);
    } else {
        crypto_mod_put(larval);
        alg = ERR_PTR<crypto_alg>(-ENOENT);
    }
    crypto_larval_kill(larval);
    return alg;
}

crypto_alg* crypto_find_alg(const char* name, const crypto_type* frontend, u32 type, u32 mask)
{
    if (frontend) {
        type &= frontend->mask_clear;
        type |= frontend->type;
        mask &= frontend->mask_clear;
        mask |= frontend->mask_set;
    }
    return crypto_alg_mod_lookup(name, type, mask);
}

int crypto_has_alg(const char* name, u32 type, u32 mask)
{
    crypto_alg* alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return 0;
    crypto_mod_put(alg);
    return 1;
}

void crypto_shoot_alg(crypto_alg* alg)
{
    rwsem_write_guard g(&crypto_alg_sem);
    alg->flags |= ALGF_DYING;
}

unsigned crypto_alg_extsize(crypto_alg* alg)
{
    return alg->context_size + (alg->align_mask & ~7u);
}

namespace {

// The bytes after the common record: the context and its alignment slack. Legacy
// frontends size the context from the caller's type and mask, which only their own
// allocation sees; this system has none.
unsigned crypto_ctxsize(crypto_alg* alg, u32 type, u32 mask)
{
    const crypto_type* frontend = alg->frontend;
    unsigned len = alg->align_mask & ~7u;
    if (frontend)
        return len + frontend->context_size(alg, type, mask);
    switch (alg->flags & ALG_KIND_MASK) {
    case ALG_KIND_CIPHER:
    case ALG_KIND_COMPRESS:
        return len + alg->context_size;
    default:
        BUG();
    }
}

int crypto_init_ops(crypto_tfm* tfm, u32 type, u32 mask)
{
    const crypto_type* frontend = tfm->alg->frontend;
    if (frontend)
        return frontend->init_legacy(tfm, type, mask);
    switch (tfm->alg->flags & ALG_KIND_MASK) {
    case ALG_KIND_CIPHER:
        return cipher_attach_ops(tfm);
    case ALG_KIND_COMPRESS:
        return compress_attach_ops(tfm);
    default:
        BUG();
    }
}

void crypto_exit_ops(crypto_tfm* tfm)
{
    if (tfm->alg->frontend && tfm->exit)
        tfm->exit(tfm);
}

// The bytes of the allocation that holds `tfm` that may hold secrets, for the wipe before it
// is freed. A transform made by another frontend than the algorithm's own (an asynchronous
// hash over a synchronous one) has a header of another size; its context holds only the
// inner transform, which wipes itself.
size_t crypto_tfm_wipe_size(void* mem, crypto_tfm* tfm)
{
    crypto_alg* alg = tfm->alg;
    size_t header = size_t(reinterpret_cast<u8*>(tfm) - static_cast<u8*>(mem));
    size_t size = header + sizeof(crypto_tfm);
    const crypto_type* frontend = alg->frontend;
    if (!frontend)
        return size + crypto_ctxsize(alg, 0, 0);
    // A legacy block cipher's context size depends on the type and mask it was made with,
    // which are gone by now: the allocation's own size covers it.
    if (frontend->context_size && !header)
        return ksize(mem);
    if (frontend->extra_size && header == frontend->header_size)
        return size + frontend->extra_size(alg);
    return size;
}

// After the kind's initialisation (its result in `err`), the algorithm's own, unless the
// transform has an exit hook of its own. A failure undoes the kind's part; an algorithm that
// asks for a retry is marked dying, so that the retry finds another implementation.
int crypto_init_finish(crypto_tfm* tfm, int err)
{
    crypto_alg* alg = tfm->alg;
    if (!err && !tfm->exit && alg->init) {
        err = alg->init(tfm);
        if (err)
            crypto_exit_ops(tfm);
    }
    if (err == -EAGAIN)
        crypto_shoot_alg(alg);
    return err;
}

}  // namespace

crypto_tfm* __crypto_alloc_tfm(crypto_alg* alg, u32 type, u32 mask)
{
    size_t size = sizeof(crypto_tfm) + crypto_ctxsize(alg, type, mask);
    auto* tfm = static_cast<crypto_tfm*>(kzalloc(size, GFP_KERNEL));
    if (!tfm)
        return ERR_PTR<crypto_tfm>(-ENOMEM);
    tfm->alg = alg;
    int err = crypto_init_finish(tfm, crypto_init_ops(tfm, type, mask));
    if (!err)
        return tfm;
    crypto_wipe(tfm, size);
    kfree(tfm);
    return ERR_PTR<crypto_tfm>(err);
}

void* crypto_create_tfm(crypto_alg* alg, const crypto_type* frontend)
{
    unsigned header = frontend->header_size;
    size_t total = header + sizeof(crypto_tfm) + frontend->extra_size(alg);
    auto* mem = static_cast<u8*>(kzalloc(total, GFP_KERNEL));
    if (!mem)
        return ERR_PTR(-ENOMEM);
    auto* tfm = reinterpret_cast<crypto_tfm*>(mem + header);
    tfm->alg = alg;
    int err = crypto_init_finish(tfm, frontend->init_transform(tfm));
    if (!err)
        return mem;
    crypto_wipe(mem, total);
    kfree(mem);
    return ERR_PTR(err);
}

namespace {

// Lookup and creation, again while an implementation turns out to be going away.
template <typename T, typename Lookup, typename Create>
T* crypto_alloc_retry(Lookup lookup, Create create)
{
    for (;;) {
        crypto_alg* alg = lookup();
        long err;
        if (IS_ERR(alg)) {
            err = PTR_ERR(alg);
        } else {
            T* tfm = create(alg);
            if (!IS_ERR(tfm))
                return tfm;
            crypto_mod_put(alg);
            err = PTR_ERR(tfm);
        }
        if (err != -EAGAIN)
            return ERR_PTR<T>(err);
        if (crypto_fatal_signal_pending())
            return ERR_PTR<T>(-EINTR);
    }
}

}  // namespace

crypto_tfm* crypto_alloc_base(const char* name, u32 type, u32 mask)
{
    return crypto_alloc_retry<crypto_tfm>([&] { return crypto_alg_mod_lookup(name, type, mask); },
                              [&](crypto_alg* alg) { return __crypto_alloc_tfm(alg, type, mask); });
}

void* crypto_alloc_tfm(const char* name, const crypto_type* frontend, u32 type, u32 mask)
{
    return crypto_alloc_retry<void>([&] { return crypto_find_alg(name, frontend, type, mask); },
                              [&](crypto_alg* alg) { return crypto_create_tfm(alg, frontend); });
}

void crypto_destroy_tfm(void* mem, crypto_tfm* tfm)
{
    if (IS_ERR_OR_NULL(mem))
        return;
    crypto_alg* alg = tfm->alg;
    if (!tfm->exit && alg->exit)
        alg->exit(tfm);
    crypto_exit_ops(tfm);
    size_t size = crypto_tfm_wipe_size(mem, tfm);
    crypto_mod_put(alg);
    // Contexts hold keys.
    crypto_wipe(mem, size);
    kfree(mem);
}

void crypto_req_done(crypto_request_base* req, int err)
{
    // The request left the backlog for the queue; its real completion comes later.
    if (err == -EINPROGRESS)
        return;
    auto* wait = static_cast<crypto_sync_wait*>(req->data);
    wait->err = err;
    complete(&wait->done);
}

int crypto_wait_req(int err, crypto_sync_wait* wait)
{
    if (err == -EINPROGRESS || err == -EBUSY) {
        wait_for_completion(&wait->done);
        reinit_completion(&wait->done);
        err = wait->err;
    }
    return err;
}

}  // namespace varnu
