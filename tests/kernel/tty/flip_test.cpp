// Flip buffers on the e500: characters a timer interrupt appends without a lock reach the
// receiver in a kworker, in order and with their flags, and a full port keeps everything it
// accepted until its reader takes it. Every wait is on a completion: nothing depends on how
// fast the emulator runs.
// ktest.h first: it has a variable of its own named like the running-task macro.
#include "../ktest.h"

#include <varnu/completion.h>
#include <varnu/hardirq.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/tty_flip.h>
#include <varnu/tty_port.h>

namespace varnu::ktest {

namespace {

constexpr int ROUNDS = 40;
constexpr int PER_ROUND = 100;  // every round also appends one flagged character
constexpr int TOTAL = ROUNDS * (PER_ROUND + 1);

struct flip_probe {
    tty_port port;
    wheel_timer timer;
    int round;
    bool appended_in_irq;
    int accepted;  // what the interrupt side appended
    char sent[TOTAL];  // the characters it appended, in order
    char got[TOTAL];
    char got_flags[TOTAL];
    int received;
    bool received_in_task;
    bool hold;  // the receiver takes nothing while set
    completion done;
};
flip_probe probe;

int probe_receive(tty_port* port, const unsigned char* chars, const char* flags, int count)
{
    flip_probe* p = container_of(port, &flip_probe::port);
    if (p->hold)
        return 0;
    p->received_in_task = in_task();
    int n = min(count, TOTAL - p->received);
    for (int i = 0; i < n; i++) {
        p->got[p->received + i] = char(chars[i]);
        p->got_flags[p->received + i] = flags ? flags[i] : TTY_NORMAL;
    }
    p->received += n;
    if (p->received == p->accepted && !timer_pending(&p->timer) && p->round == ROUNDS)
        complete(&p->done);
    return n;
}

const tty_port_client_ops probe_client = {
    .receive_buf = probe_receive,
    .write_wakeup = [](tty_port*) {},
};

char expected_char(int round, int i) { return char('a' + (round + i) % 26); }

void probe_timer(wheel_timer* t)
{
    flip_probe* p = from_timer(t, &flip_probe::timer);
    p->appended_in_irq = in_interrupt();
    unsigned char run[PER_ROUND];
    for (int i = 0; i < PER_ROUND; i++)
        run[i] = u8(expected_char(p->round, i));
    int n = tty_insert_flip_string(&p->port, run, PER_ROUND);
    memcpy(p->sent + p->accepted, run, size_t(n));
    p->accepted += n;
    if (tty_insert_flip_char(&p->port, '!', TTY_BREAK))
        p->sent[p->accepted++] = '!';
    tty_flip_buffer_push(&p->port);
    if (++p->round < ROUNDS)
        mod_timer(t, jiffies + 1);
}

void start_probe(bool hold)
{
    memset(&probe, 0, sizeof(probe));
    tty_port_init(&probe.port);
    probe.port.client_ops = &probe_client;
    probe.hold = hold;
    init_completion(&probe.done);
    timer_setup(&probe.timer, probe_timer, 0);
    mod_timer(&probe.timer, jiffies + 1);
}

void characters_from_an_interrupt_arrive_in_order_with_their_flags()
{
    start_probe(false);
    wait_for_completion(&probe.done);
    del_timer_sync(&probe.timer);
    KTEST_EXPECT(probe.appended_in_irq);
    KTEST_EXPECT(probe.received_in_task);
    KTEST_EXPECT(probe.accepted == TOTAL);
    KTEST_EXPECT(probe.received == TOTAL);
    bool in_order = true;
    for (int r = 0; r < ROUNDS; r++) {
        const char* c = probe.got + r * (PER_ROUND + 1);
        const char* f = probe.got_flags + r * (PER_ROUND + 1);
        for (int i = 0; i < PER_ROUND; i++)
            in_order = in_order && c[i] == expected_char(r, i) && f[i] == TTY_NORMAL;
        in_order = in_order && c[PER_ROUND] == '!' && f[PER_ROUND] == TTY_BREAK;
    }
    KTEST_EXPECT(in_order);
    tty_port_destroy(&probe.port);
    KTEST_EXPECT(atomic_read(&probe.port.buf.mem_used) == 0);
}

// A reader that takes nothing (a throttled discipline) lets the port fill to its limit: the
// appends beyond it fail, and what was accepted arrives once the reader resumes.
void a_full_port_keeps_what_it_accepted()
{
    start_probe(true);
    KTEST_EXPECT(tty_buffer_set_limit(&probe.port, 1024) == 0);
    while (probe.round < ROUNDS)
        schedule_timeout_uninterruptible(1);
    del_timer_sync(&probe.timer);
    KTEST_EXPECT(probe.accepted < TOTAL);
    KTEST_EXPECT(probe.received == 0);

    probe.hold = false;
    tty_buffer_restart_work(&probe.port);
    wait_for_completion(&probe.done);
    KTEST_EXPECT(probe.received == probe.accepted);
    KTEST_EXPECT(memcmp(probe.got, probe.sent, size_t(probe.received)) == 0);
    tty_port_destroy(&probe.port);
}

}  // namespace

extern const test_case flip_cases[] = {
    {"characters from an interrupt arrive in order with their flags",
     characters_from_an_interrupt_arrive_in_order_with_their_flags},
    {"a full port keeps what it accepted", a_full_port_keeps_what_it_accepted},
};
extern const unsigned flip_case_count = ARRAY_SIZE(flip_cases);

}  // namespace varnu::ktest
