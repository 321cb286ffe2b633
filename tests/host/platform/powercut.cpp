// The child's side of the power-cut harness: its kernel log on a fatal signal, and its
// processor-time limit (host_powercut_child.h).
#include <host_powercut_child.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace varnu::host {

namespace {

const std::string* crash_log;
constexpr int CRASH_SIGNALS[] = {SIGILL, SIGABRT, SIGTRAP, SIGFPE, SIGSEGV, SIGBUS, SIGXCPU};
struct sigaction previous[NSIG];

// Prints the log, then gives the signal back to whoever handled it before (the sanitizers'
// report, or the default death): a faulting instruction runs again, a raised or timed
// signal is raised again.
void on_crash(int sig)
{
    const char head[] = "\n*** the child died of a signal (or ran out of processor time); its kernel log:\n";
    ssize_t ignored = write(1, head, sizeof(head) - 1);
    if (crash_log)
        ignored = write(1, crash_log->data(), crash_log->size());
    (void)ignored;
    sigaction(sig, &previous[sig], nullptr);
    if (sig == SIGABRT || sig == SIGTRAP || sig == SIGXCPU)
        raise(sig);
}

}  // namespace

void powercut_child_guard(const std::string* log, unsigned cpu_seconds)
{
    crash_log = log;
    for (int sig : CRASH_SIGNALS) {
        struct sigaction sa = {};
        sa.sa_handler = on_crash;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, &previous[sig]);
    }
    struct rlimit cpu = {cpu_seconds, cpu_seconds + 5};
    setrlimit(RLIMIT_CPU, &cpu);
}

int powercut_cpu_signal() { return SIGXCPU; }

}  // namespace varnu::host
