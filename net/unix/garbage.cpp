// Files passed over Unix sockets and the collector of unreachable in-flight sockets.
//
// A file is in flight while a queued buffer holds a reference to it. When such files are Unix
// sockets, sockets can keep each other alive through their queues after every descriptor is
// gone. The collector takes as candidates the in-flight sockets all of whose file references
// are in flight, subtracts the references that candidates hold on each other, and then gives
// back, transitively, every candidate that something outside the set still reaches. What is
// left is a set of cycles: the buffers that carry its files are taken off their queues and
// freed, which releases the sockets.
//
// `unix_gc_lock` guards the in-flight list, the candidate list, every socket's
// `inflight_link` and `gc_state`, and the counts; receive queues are scanned with their own
// lock (interrupts off) inside it.
#include <net/af_unix.h>
#include <net/scm.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/file.h>
#include <varnu/io_uring.h>
#include <varnu/irqflags.h>
#include <varnu/net.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/user_record.h>
#include <varnu/wait.h>

#include <uapi/varnu/capability.h>
#include <uapi/varnu/resource.h>
#include <uapi/varnu/stat.h>

namespace varnu {

DEFINE_SPINLOCK(unix_gc_lock);
constinit list_head gc_inflight_list = list_head_init(gc_inflight_list);
unsigned unix_tot_inflight;

namespace {

constinit list_head collect_candidates = list_head_init(collect_candidates);
bool collect_running;
constinit wait_queue_head collect_done_wait = wait_queue_head_init(collect_done_wait);

using gc_action = void (*)(unix_sock* u);

// Runs the action on every candidate that a buffer of the queue holds a file of; with a hit
// list, the buffers with a hit move onto it.
void scan_inflight(sock* x, gc_action action, skb_list* hitlist)
{
    skb_list* q = &x->sk_receive_queue;
    irq_save_guard irq;
    skbuff* next;
    for (skbuff* skb = q->next; skb != reinterpret_cast<skbuff*>(q); skb = next) {
        next = skb->next;
        passed_file_list* fpl = UNIXCB(skb)->passed_files;
        if (!fpl)
            continue;
        bool hit = false;
        for (unsigned i = 0; i < fpl->count; i++) {
            sock* sk = unix_get_socket(fpl->fp[i]);
            if (!sk || !test_bit(UNIX_GC_CANDIDATE, &unix_sk(sk)->gc_state))
                continue;
            hit = true;
            action(unix_sk(sk));
        }
        if (hit && hitlist) {
            skb_unlink(skb, q);
            skb_queue_tail(hitlist, skb);
        }
    }
}

// A listener's children are the files queued to its embryos (each request buffer belongs to
// one); any other socket's are those in its own queue.
void scan_children(sock* x, gc_action action, skb_list* hitlist)
{
    if (x->sk_state != TCP_LISTEN) {
        scan_inflight(x, action, hitlist);
        return;
    }
    list_head embryos;
    list_init(&embryos);
    {
        irq_save_guard irq;
        skb_list* q = &x->sk_receive_queue;
        for (skbuff* skb = q->next; skb != reinterpret_cast<skbuff*>(q); skb = skb->next) {
            unix_sock* u = unix_sk(skb->sk);
            BUG_ON(!list_empty(&u->inflight_link));
            list_push_back(&u->inflight_link, &embryos);
        }
    }
    while (!list_empty(&embryos)) {
        unix_sock* u = container_of(embryos.next, &unix_sock::inflight_link);
        scan_inflight(&u->sk, action, hitlist);
        list_unlink_init(&u->inflight_link);
    }
}

void dec_inflight(unix_sock* u) { atomic_dec(&u->inflight_refs); }
void inc_inflight(unix_sock* u) { atomic_inc(&u->inflight_refs); }
void inc_inflight_move_tail(unix_sock* u)
{
    atomic_inc(&u->inflight_refs);
    // Reached from outside: if it was still thought part of a cycle, walk it again.
    if (test_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_state))
        list_move_back(&u->inflight_link, &collect_candidates);
}

bool too_many_unix_fds()
{
    user_record* user = current_cred()->user;
    if (user->unix_inflight > READ_ONCE(current->signal->rlim[RLIMIT_NOFILE].rlim_cur))
        return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN);
    return false;
}

}  // namespace

sock* unix_get_socket(filp* file)
{
    inode* in = file->f_inode;
    if (in && S_ISSOCK(in->i_mode) && !(file->f_mode & FM_PATH)) {
        int err = 0;
        socket* so = sock_from_file(file, &err);
        if (so && so->sk && so->ops && so->ops->family == AF_UNIX)
            return so->sk;
        return nullptr;
    }
    return io_uring_get_socket(file);
}

void unix_file_in_flight(user_record* user, filp* fp)
{
    spin_lock_guard g(&unix_gc_lock);
    if (sock* s = unix_get_socket(fp)) {
        unix_sock* u = unix_sk(s);
        if (atomic_inc_return(&u->inflight_refs) == 1) {
            BUG_ON(!list_empty(&u->inflight_link));
            list_push_back(&u->inflight_link, &gc_inflight_list);
        } else {
            BUG_ON(list_empty(&u->inflight_link));
        }
        unix_tot_inflight++;
    }
    if (user)
        user->unix_inflight++;
}

void unix_file_out_of_flight(user_record* user, filp* fp)
{
    spin_lock_guard g(&unix_gc_lock);
    if (sock* s = unix_get_socket(fp)) {
        unix_sock* u = unix_sk(s);
        BUG_ON(!atomic_read(&u->inflight_refs));
        BUG_ON(list_empty(&u->inflight_link));
        if (atomic_dec_and_test(&u->inflight_refs))
            list_unlink_init(&u->inflight_link);
        unix_tot_inflight--;
    }
    if (user)
        user->unix_inflight--;
}

int unix_attach_fds(control_cookie* cookie, skbuff* skb)
{
    if (too_many_unix_fds())
        return -ETOOMANYREFS;
    passed_file_list* fpl = scm_fp_dup(cookie->fp);
    if (!fpl)
        return -ENOMEM;
    UNIXCB(skb)->passed_files = fpl;
    for (int i = fpl->count - 1; i >= 0; i--)
        unix_file_in_flight(fpl->user, fpl->fp[i]);
    return 0;
}

void unix_detach_fds(control_cookie* cookie, skbuff* skb)
{
    passed_file_list* fpl = UNIXCB(skb)->passed_files;
    UNIXCB(skb)->passed_files = nullptr;
    cookie->fp = fpl;
    if (!fpl)
        return;
    for (int i = fpl->count - 1; i >= 0; i--)
        unix_file_out_of_flight(fpl->user, fpl->fp[i]);
}

void unix_destruct_scm(skbuff* skb)
{
    control_cookie cookie = {};
    cookie.pid_ref = UNIXCB(skb)->sender_pid;
    UNIXCB(skb)->sender_pid = nullptr;
    if (UNIXCB(skb)->passed_files)
        unix_detach_fds(&cookie, skb);
    scm_destroy(&cookie);
    sock_wfree(skb);
}

void unix_collect_cycles()
{
    spin_lock(&unix_gc_lock);
    if (collect_running) {
        spin_unlock(&unix_gc_lock);
        return;
    }
    collect_running = true;

    list_head not_cycle_list;
    list_init(&not_cycle_list);
    for (unix_sock* u : list_entries_safe(&gc_inflight_list, &unix_sock::inflight_link)) {
        long total_refs = atomic_read(&u->sk.sk_socket->file->f_count);
        long inflight_refs = atomic_read(&u->inflight_refs);
        BUG_ON(inflight_refs < 1);
        BUG_ON(total_refs < inflight_refs);
        if (total_refs == inflight_refs) {
            list_move_back(&u->inflight_link, &collect_candidates);
            set_bit(UNIX_GC_CANDIDATE, &u->gc_state);
            set_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_state);
        }
    }

    // Only references from outside the set remain counted.
    for (unix_sock* u : list_entries(&collect_candidates, &unix_sock::inflight_link))
        scan_children(&u->sk, dec_inflight, nullptr);

    // Give back what is still reachable; a cursor keeps the walk's place while entries move.
    list_head cursor;
    list_push_front(&cursor, &collect_candidates);
    while (cursor.next != &collect_candidates) {
        unix_sock* u = container_of(cursor.next, &unix_sock::inflight_link);
        list_move_front(&cursor, &u->inflight_link);
        if (atomic_read(&u->inflight_refs) > 0) {
            list_move_back(&u->inflight_link, &not_cycle_list);
            clear_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_state);
            scan_children(&u->sk, inc_inflight_move_tail, nullptr);
        }
    }
    list_unlink(&cursor);

    // What is left is garbage: restore its counts and take its buffers.
    skb_list hitlist;
    skb_list_init(&hitlist);
    for (unix_sock* u : list_entries(&collect_candidates, &unix_sock::inflight_link))
        scan_children(&u->sk, inc_inflight, &hitlist);

    while (!list_empty(&not_cycle_list)) {
        unix_sock* u = container_of(not_cycle_list.next, &unix_sock::inflight_link);
        clear_bit(UNIX_GC_CANDIDATE, &u->gc_state);
        list_move_back(&u->inflight_link, &gc_inflight_list);
    }
    spin_unlock(&unix_gc_lock);

    // Freeing the buffers counts their files out of flight, under the lock.
    skb_queue_purge(&hitlist);

    spin_lock(&unix_gc_lock);
    BUG_ON(!list_empty(&collect_candidates));
    collect_running = false;
    spin_unlock(&unix_gc_lock);
    wake_up_all(&collect_done_wait);
}

void unix_gc_throttle()
{
    if (READ_ONCE(unix_tot_inflight) > UNIX_INFLIGHT_TRIGGER_GC && !READ_ONCE(collect_running))
        unix_collect_cycles();
    wait_event(&collect_done_wait, [] { return !READ_ONCE(collect_running); });
}

bool unix_collect_running() { return READ_ONCE(collect_running); }

}  // namespace varnu
