// TCP ACK processing with the host tests' reset (host_hooks.h): the host-wide challenge-ACK
// budget starts afresh.
#include "net/ipv4/tcp_input.cpp"

#include <host_hooks.h>

namespace varnu {

void tcp_challenge_budget_reset()
{
    challenge_budget = 0;
    challenge_second = ~0u;  // no second matches: the next challenge draws a budget
}

}  // namespace varnu
