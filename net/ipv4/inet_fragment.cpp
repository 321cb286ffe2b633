// The fragment-queue engine: queues found or made under the directory's memory limit, their
// expiry timers, the tree of contiguous fragment runs, and the turning of a complete queue
// into one packet with a fragment list.
//
// A queue holds three references from its creation: the hash table's, the pending timer's and
// the finder's. Killing it (completion, expiry, a corrupt fragment) drops the first two; the
// last drop destroys it, freeing the fragments at once and the record after a grace period.
#include <net/inet_frag.h>
#include <varnu/bug.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/kernel.h>
#include <varnu/jiffies.h>
#include <varnu/rhashtable.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/sysctl.h>
#include <net/net_namespace.h>

namespace varnu {

namespace {

// The queue's lock as the directory's destruction walk takes it.
// Offset and run fields of a queued fragment.
inline int frag_off_of(const skbuff* skb) { return skb->frag_offset; }
inline skbuff*& next_in_run(skbuff* skb) { return frag_cb(skb)->next_in_run; }
inline s32& run_len(skbuff* skb) { return frag_cb(skb)->run_len; }

void start_run(skbuff* skb)
{
    rb_clear_node(skb_rbnode(skb));
    next_in_run(skb) = nullptr;
    run_len(skb) = s32(skb->len);
}

void inet_frag_free_rcu(rcu_head* head)
{
    inet_frag_queue* q = container_of(head, &inet_frag_queue::rcu);
    inet_frags* f = q->dir->family;
    if (f->free_queue)
        f->free_queue(q);
    kmem_cache_free(f->cache, q);
}

void fqdir_free_queue_cb(void* ptr, void*)
{
    auto* q = static_cast<inet_frag_queue*>(ptr);
    unsigned count = del_timer(&q->expiry_timer) ? 1 : 0;
    {
        spin_lock_bh_guard g(&q->lock);
        if (!(q->state & FRAGQ_COMPLETE)) {
            q->state |= FRAGQ_COMPLETE;
            count++;
        } else if (q->state & FRAGQ_UNHASHED) {
            count++;
        }
    }
    if (count && refcount_sub_and_test(count, &q->refs))
        inet_frag_destroy(q);
}

void fqdir_destroy_work(work_item* work)
{
    fqdir* dir = container_of(work, &fqdir::destroy_work);
    rhashtable_free_and_destroy(&dir->table, fqdir_free_queue_cb, nullptr);
    rcu_barrier();  // no inet_frag_free_rcu still needs the directory
    inet_frags* f = dir->family;
    if (refcount_dec_and_test(&f->users))
        complete(&f->all_gone);
    kfree(dir);
}

}  // namespace

int inet_frags_init(inet_frags* f)
{
    f->cache = kmem_cache_create(f->cache_name, unsigned(f->queue_size), 0, 0, nullptr);
    if (!f->cache)
        return -ENOMEM;
    refcount_set(&f->users, 1);
    init_completion(&f->all_gone);
    return 0;
}
EXPORT_SYMBOL(inet_frags_init);

void inet_frags_fini(inet_frags* f)
{
    if (refcount_dec_and_test(&f->users))
        complete(&f->all_gone);
    wait_for_completion(&f->all_gone);
    rcu_barrier();
    kmem_cache_destroy(f->cache);
    f->cache = nullptr;
}
EXPORT_SYMBOL(inet_frags_fini);

int fqdir_init(fqdir** result, inet_frags* f, net_namespace* n)
{
    auto* dir = static_cast<fqdir*>(kzalloc(sizeof(fqdir), GFP_KERNEL));
    if (!dir)
        return -ENOMEM;
    dir->family = f;
    dir->net = n;
    int err = rhashtable_init(&dir->table, &f->hash_params);
    if (err < 0) {
        kfree(dir);
        return err;
    }
    refcount_inc(&f->users);
    *result = dir;
    return 0;
}
EXPORT_SYMBOL(fqdir_init);

void fqdir_pre_exit(fqdir* dir)
{
    WRITE_ONCE(dir->high_thresh, 0);
    WRITE_ONCE(dir->dying, true);
}
EXPORT_SYMBOL(fqdir_pre_exit);

sysctl_table* fqdir_sysctl_table(net_namespace* n, sysctl_table* tmpl, size_t size, fqdir* dir)
{
    sysctl_table* table = tmpl;
    if (n != &init_net) {
        table = static_cast<sysctl_table*>(kmemdup(tmpl, size, GFP_KERNEL));
        if (!table)
            return nullptr;
    }
    table[0].data = &dir->high_thresh;
    table[0].extra1 = &dir->low_thresh;
    table[1].data = &dir->low_thresh;
    table[1].extra2 = &dir->high_thresh;
    table[2].data = &dir->timeout;
    return table;
}
EXPORT_SYMBOL(fqdir_sysctl_table);

void fqdir_sysctl_table_free(sysctl_table* table, const sysctl_table* tmpl)
{
    if (table && table != tmpl)
        kfree(table);
}
EXPORT_SYMBOL(fqdir_sysctl_table_free);

void fqdir_exit(fqdir* dir)
{
    INIT_WORK(&dir->destroy_work, fqdir_destroy_work);
    queue_work(system_wq, &dir->destroy_work);
}
EXPORT_SYMBOL(fqdir_exit);

void inet_frag_kill(inet_frag_queue* q)
{
    if (del_timer(&q->expiry_timer))
        refcount_dec(&q->refs);
    if (q->state & FRAGQ_COMPLETE)
        return;
    fqdir* dir = q->dir;
    q->state |= FRAGQ_COMPLETE;
    rcu_read_lock();
    if (!READ_ONCE(dir->dying)) {
        (void)rhashtable_remove_fast(&dir->table, &q->hash_node, dir->family->hash_params);
        refcount_dec(&q->refs);
    } else {
        q->state |= FRAGQ_UNHASHED;
    }
    rcu_read_unlock();
}
EXPORT_SYMBOL(inet_frag_kill);

void inet_frag_destroy(inet_frag_queue* q)
{
    WARN_ON(!(q->state & FRAGQ_COMPLETE));
    WARN_ON(del_timer(&q->expiry_timer) != 0);
    fqdir* dir = q->dir;
    unsigned sum = inet_frag_rbtree_purge(&q->runs);
    long size = dir->family->queue_size;
    call_rcu(&q->rcu, inet_frag_free_rcu);
    sub_frag_mem_limit(dir, long(sum) + size);
}
EXPORT_SYMBOL(inet_frag_destroy);

unsigned inet_frag_rbtree_purge(rb_root* root)
{
    unsigned sum = 0;
    rb_node* p = rb_first(root);
    while (p) {
        skbuff* skb = rb_to_skb(p);
        p = rb_next(p);
        rb_erase(skb_rbnode(skb), root);
        while (skb) {
            skbuff* next = next_in_run(skb);
            sum += skb->true_size;
            skb->sk = nullptr;
            kfree_skb(skb);
            skb = next;
        }
    }
    return sum;
}
EXPORT_SYMBOL(inet_frag_rbtree_purge);

inet_frag_queue* inet_frag_find(fqdir* dir, const void* key)
{
    long high = READ_ONCE(dir->high_thresh);
    if (!high || frag_mem_limit(dir) > high)
        return nullptr;
    inet_frags* f = dir->family;
    rcu_read_lock();
    auto* q = static_cast<inet_frag_queue*>(rhashtable_lookup(&dir->table, key, f->hash_params));
    if (!q) {
        auto* nq = static_cast<inet_frag_queue*>(kmem_cache_zalloc(f->cache, GFP_ATOMIC));
        if (!nq) {
            rcu_read_unlock();
            return nullptr;
        }
        nq->dir = dir;
        f->init_queue(nq, key);
        add_frag_mem_limit(dir, f->queue_size);
        timer_setup(&nq->expiry_timer, f->expire, 0);
        spin_lock_init(&nq->lock);
        refcount_set(&nq->refs, 3);
        mod_timer(&nq->expiry_timer, jiffies + unsigned(dir->timeout));
        void* old = rhashtable_lookup_get_insert_fast(&dir->table, &nq->hash_node, f->hash_params);
        if (!old) {
            rcu_read_unlock();
            return nq;
        }
        // Another queue won the race, or the table refused: this one goes at once.
        nq->state |= FRAGQ_COMPLETE;
        inet_frag_kill(nq);
        inet_frag_destroy(nq);
        if (IS_ERR(old)) {
            rcu_read_unlock();
            return nullptr;
        }
        q = static_cast<inet_frag_queue*>(old);
    }
    if (!refcount_inc_not_zero(&q->refs))
        q = nullptr;
    rcu_read_unlock();
    return q;
}
EXPORT_SYMBOL(inet_frag_find);

int inet_frag_queue_insert(inet_frag_queue* q, skbuff* skb, int offset, int end)
{
    skbuff* last = q->tail;
    if (!last) {
        start_run(skb);
        rb_link_node(skb_rbnode(skb), nullptr, &q->runs.node);
        rb_insert_color(skb_rbnode(skb), &q->runs);
        q->tail = q->last_run = skb;
    } else if (int last_end = frag_off_of(last) + int(last->len); last_end < end) {
        if (offset < last_end)
            return FRAG_INSERT_OVERLAP;
        if (offset == last_end) {
            run_len(q->last_run) += s32(skb->len);
            next_in_run(last) = skb;
            next_in_run(skb) = nullptr;
            q->tail = skb;
        } else {
            start_run(skb);
            rb_link_node(skb_rbnode(skb), skb_rbnode(q->last_run), &skb_rbnode(q->last_run)->rb_right);
            rb_insert_color(skb_rbnode(skb), &q->runs);
            q->tail = q->last_run = skb;
        }
    } else {
        rb_node** link = &q->runs.node;
        rb_node* parent = nullptr;
        while (*link) {
            parent = *link;
            skbuff* cur = rb_to_skb(parent);
            int cur_off = frag_off_of(cur);
            int run_end = cur_off + run_len(cur);
            if (end <= cur_off)
                link = &parent->rb_left;
            else if (offset >= run_end)
                link = &parent->rb_right;
            else if (offset >= cur_off && end <= run_end)
                return FRAG_INSERT_DUP;
            else
                return FRAG_INSERT_OVERLAP;
        }
        start_run(skb);
        rb_link_node(skb_rbnode(skb), parent, link);
        rb_insert_color(skb_rbnode(skb), &q->runs);
    }
    skb->frag_offset = offset;
    return FRAG_INSERT_OK;
}
EXPORT_SYMBOL(inet_frag_queue_insert);

void* inet_frag_reasm_prepare(inet_frag_queue* q, skbuff* skb, skbuff* parent)
{
    skbuff* head = rb_to_skb(rb_first(&q->runs));
    if (head != skb) {
        // The completing packet becomes the head: a clone stands in for it in the queue.
        skbuff* fp = skb_clone(skb, GFP_ATOMIC);
        if (!fp)
            return nullptr;
        fp->frag_offset = skb->frag_offset;
        next_in_run(fp) = next_in_run(skb);
        run_len(fp) = run_len(skb);
        if (parent && next_in_run(parent) == skb)
            next_in_run(parent) = fp;
        else
            rb_replace_node(skb_rbnode(skb), skb_rbnode(fp), &q->runs);
        if (q->tail == skb)
            q->tail = fp;
        if (q->last_run == skb)
            q->last_run = fp;
        // Take over the head's data, run and tree place.
        skbuff* head_next = next_in_run(head);
        s32 head_run = run_len(head);
        skb_morph(skb, head);
        rb_replace_node(skb_rbnode(head), skb_rbnode(skb), &q->runs);
        next_in_run(skb) = head_next;
        run_len(skb) = head_run;
        skb->frag_offset = head->frag_offset;
        if (q->tail == head)
            q->tail = skb;
        if (q->last_run == head)
            q->last_run = skb;
        head->sk = nullptr;
        consume_skb(head);
        head = skb;
    }
    WARN_ON(head->frag_offset != 0);

    unsigned before = head->true_size;
    if (skb_cloned(head) && pskb_expand_head(head, 0, 0, GFP_ATOMIC))
        return nullptr;
    long delta = long(head->true_size) - long(before);
    if (delta)
        add_frag_mem_limit(q->dir, delta);

    if (skb_has_frag_chain(head)) {
        skbuff* clone = alloc_skb(0, GFP_ATOMIC);
        if (!clone)
            return nullptr;
        skb_shinfo(clone)->frag_chain = skb_shinfo(head)->frag_chain;
        skb_shinfo(head)->frag_chain = nullptr;
        unsigned plen = 0;
        for (unsigned i = 0; i < skb_shinfo(head)->nr_frags; i++)
            plen += skb_frag_size(&skb_shinfo(head)->frags[i]);
        // The new buffer stands for the whole list: the head's lengths are unchanged.
        clone->len = clone->paged_len = head->paged_len - plen;
        clone->hdr.csum = 0;
        clone->hdr.ip_summed = head->hdr.ip_summed;
        add_frag_mem_limit(q->dir, clone->true_size);
        head->true_size += clone->true_size;
        clone->next = nullptr;
        skb_shinfo(head)->frag_chain = clone;
        return &clone->next;
    }
    return &skb_shinfo(head)->frag_chain;
}
EXPORT_SYMBOL(inet_frag_reasm_prepare);

void inet_frag_reasm_finish(inet_frag_queue* q, skbuff* head, void* position, bool try_coalesce)
{
    auto** nextp = static_cast<skbuff**>(position);
    skb_push(head, unsigned(head->data - skb_network_header(head)));
    unsigned sum = head->true_size;
    skbuff* fp = next_in_run(head);
    rb_node* rbn = rb_next(skb_rbnode(head));
    rb_erase(skb_rbnode(head), &q->runs);
    for (;;) {
        while (fp) {
            skbuff* next = next_in_run(fp);
            sum += fp->true_size;
            if (head->hdr.ip_summed != fp->hdr.ip_summed)
                head->hdr.ip_summed = CSUM_NONE;
            else if (head->hdr.ip_summed == CSUM_COMPLETE)
                head->hdr.csum = csum_add(head->hdr.csum, fp->hdr.csum);
            bool stolen;
            int delta;
            if (try_coalesce && skb_try_coalesce(head, fp, &stolen, &delta)) {
                fp->sk = nullptr;
                rb_clear_node(skb_rbnode(fp));
                fp->next = fp->prev = nullptr;
                kfree_skb_partial(fp, stolen);
            } else {
                fp->prev = nullptr;
                fp->next = nullptr;
                fp->sk = nullptr;
                *nextp = fp;
                nextp = &fp->next;
                head->paged_len += fp->len;
                head->len += fp->len;
                head->true_size += fp->true_size;
            }
            fp = next;
        }
        if (!rbn)
            break;
        skbuff* run = rb_to_skb(rbn);
        rbn = rb_next(rbn);
        rb_erase(skb_rbnode(run), &q->runs);
        fp = run;
    }
    sub_frag_mem_limit(q->dir, sum);
    *nextp = nullptr;
    head->next = head->prev = nullptr;
    head->dev = nullptr;
    head->sk = nullptr;
    head->stamp = q->arrival;
}
EXPORT_SYMBOL(inet_frag_reasm_finish);

skbuff* inet_frag_pull_head(inet_frag_queue* q)
{
    rb_node* first = rb_first(&q->runs);
    if (!first)
        return nullptr;
    skbuff* head = rb_to_skb(first);
    if (skbuff* next = next_in_run(head)) {
        run_len(next) = run_len(head) - s32(head->len);
        rb_replace_node(first, skb_rbnode(next), &q->runs);
    } else {
        rb_erase(first, &q->runs);
    }
    rb_clear_node(skb_rbnode(head));
    head->next = head->prev = nullptr;
    if (q->tail == head)
        q->tail = nullptr;
    if (q->last_run == head)
        q->last_run = next_in_run(head);
    head->sk = nullptr;
    sub_frag_mem_limit(q->dir, head->true_size);
    return head;
}
EXPORT_SYMBOL(inet_frag_pull_head);

}  // namespace varnu
