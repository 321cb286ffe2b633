// A socket-operations program for TCP's host cases: a group of the case's own whose effective
// socket-operations array holds one program, a host function that notes each event with its
// socket and first three arguments and answers what the case chose for that event. While a
// recorder lives, one attached program is counted, so that the hooks run. `attach` marks a
// socket as the group's (without a reference, so freeing the socket leaves the group alone);
// a socket cloned from it (a listener's child) stays in the group. A recorder must outlive
// the sockets' use of programs within its case: once it is gone no hook runs (the count is
// back to zero), but a socket keeps pointing at its group.
#pragma once

#include <cstring>
#include <map>
#include <ostream>
#include <vector>

#include <net/sock.h>
#include <net/tcp.h>
#include <varnu/bpf.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/cgroup.h>

namespace varnu::host {

struct sock_ops_event {
    u32 op;
    u32 args[3];
    bool operator==(const sock_ops_event& o) const
    {
        return op == o.op && args[0] == o.args[0] && args[1] == o.args[1] && args[2] == o.args[2];
    }
};

inline void PrintTo(const sock_ops_event& e, std::ostream* os)
{
    *os << "event " << e.op << " (" << e.args[0] << ", " << e.args[1] << ", " << e.args[2] << ")";
}

struct sock_ops_recorder {
    std::vector<sock_ops_event> events;
    std::vector<const sock*> event_socks;  // the socket of each event
    std::map<u32, u32> reply;  // by event: what the program answers (nothing for the others)
    u32 verdict = 1;           // the program's result: 1 lets the reply stand
    // Callback flags the program sets on a connection becoming established, as a program
    // asks for the callbacks it wants.
    u8 flags_on_established = 0;

    sock_ops_recorder()
    {
        memset(group_mem, 0, sizeof(group_mem));
        memset(&prog, 0, sizeof(prog));
        memset(&aux, 0, sizeof(aux));
        memset(&array, 0, sizeof(array));
        prog.type = BPF_PROGTYPE_SOCK_OPS;
        prog.aux = &aux;
        prog.run_fn = run;
        array.items[0].prog = &prog;
        group()->bpf.effective[CG_ATTACH_SOCK_OPS] = &array.head;
        atomic_inc(&cgroup_bpf_enabled_key.enabled);
        active = this;
    }
    ~sock_ops_recorder()
    {
        atomic_dec(&cgroup_bpf_enabled_key.enabled);
        active = nullptr;
    }
    sock_ops_recorder(const sock_ops_recorder&) = delete;
    sock_ops_recorder& operator=(const sock_ops_recorder&) = delete;

    // `sk` runs this group's program from now on.
    void attach(sock* sk) { sk->sk_cgrp_data = u64(uintptr_t(group())) | SOCK_CGROUP_NOREF; }
    // The events of operation `op` seen so far (of `sk` only, when given).
    std::vector<sock_ops_event> of(u32 op, const sock* sk = nullptr) const
    {
        std::vector<sock_ops_event> out;
        for (size_t i = 0; i < events.size(); i++)
            if (events[i].op == op && (!sk || event_socks[i] == sk))
                out.push_back(events[i]);
        return out;
    }

private:
    static inline sock_ops_recorder* active = nullptr;
    alignas(cgroup) unsigned char group_mem[sizeof(cgroup)];
    bpf_prog prog;
    bpf_prog_auxiliary aux;
    struct {
        bpf_prog_run_array head;
        bpf_prog_array_item items[2];
    } array;

    cgroup* group() { return reinterpret_cast<cgroup*>(group_mem); }

    static u32 run(const void* ctx, const bpf_cell*)
    {
        auto* ops = const_cast<sock_ops_hook_state*>(static_cast<const sock_ops_hook_state*>(ctx));
        sock_ops_recorder* r = active;
        r->events.push_back({ops->op, {ops->args[0], ops->args[1], ops->args[2]}});
        r->event_socks.push_back(ops->sk);
        if (auto it = r->reply.find(ops->op); it != r->reply.end())
            ops->reply = it->second;
        if (r->flags_on_established && ops->is_fullsock &&
            (ops->op == TCP_SOCK_OPS_ACTIVE_ESTABLISHED || ops->op == TCP_SOCK_OPS_PASSIVE_ESTABLISHED))
            tcp_sk(ops->sk)->sock_ops_cb_mask = r->flags_on_established;
        return r->verdict;
    }
};

}  // namespace varnu::host
