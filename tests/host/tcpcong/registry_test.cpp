// The registry, the namespace default, the allowed set and the binding of an algorithm to a
// socket.
#include "tcpcong_fixture.h"

#include <host_console.h>
#include <host_cred.h>
#include <host_kmod.h>

#include <net/ipv4_sysctl.h>
#include <varnu/module.h>
#include <varnu/sysctl.h>

#include <string>

namespace tcpcongtest {
namespace {

// Checks how congestion-control algorithms are registered, looked up, allowed, made a namespace's
// default and bound to sockets, and then Reno's own window arithmetic. Cases build throwaway
// records from the dummy callbacks here, register them through the fixture's add() and observe the
// result through the list, lookup and sysctl functions. The registry and the algorithms' flags are
// global, so a record that a case unregisters itself must also leave the fixture's list.
// SocketChoice adds a record whose start and release are counted, to show when a switch runs them.
u32 dummy_ssthresh(sock*) { return 2; }
u32 dummy_undo(sock*) { return 10; }
void dummy_avoid(sock*, u32, u32) {}
void dummy_control(sock*, const tcp_rate_sample*) {}

// Plain globals, because the callbacks get only the socket; SocketChoice::SetUp sets them to 0 for
// each case.
int init_calls;
int release_calls;
void counting_init(sock*) { init_calls++; }
void counting_release(sock*) { release_calls++; }

// Fills in the least that registration accepts: a threshold, an undo and one way to grow. Without
// flags the record is restricted.
tcp_congestion_ops make_ops(const char* name, u32 flags = 0)
{
    tcp_congestion_ops ca{};
    strncpy(ca.name, name, sizeof(ca.name));
    ca.flags = flags;
    ca.ssthresh = dummy_ssthresh;
    ca.undo_cwnd = dummy_undo;
    ca.cong_avoid = dummy_avoid;
    return ca;
}

// Takes the text by value, so the setter, which wants a writable char pointer, gets a copy of its
// own.
int set_allowed(std::string text)
{
    return tcp_cong_set_allowed(text.data());
}

std::string available()
{
    char buf[2048];
    tcp_cong_list_available(buf, sizeof(buf));
    return buf;
}

std::string allowed()
{
    char buf[2048];
    tcp_cong_list_allowed(buf, sizeof(buf));
    return buf;
}

std::string default_name(net_namespace* net)
{
    // One zeroed byte more than the longest name, so the result is terminated even if a name fills
    // the whole field.
    char buf[TCP_CA_NAME_MAX + 1] = {};
    tcp_cong_default_name(net, buf);
    return buf;
}

TEST_F(CongTest, RegistrationNeedsThresholdUndoAndOneWayToGrow)
{
    struct row {
        const char* what;
        bool ssthresh, undo, avoid, control;
        int result;
    } rows[] = {
        {"full control instead of avoidance", true, true, false, true, 0},
        {"no threshold", false, true, true, false, -EINVAL},
        {"no undo", true, false, true, false, -EINVAL},
        {"neither avoidance nor full control", true, true, false, false, -EINVAL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh record for each row; the deque behind keep() leaves earlier records where they
        // are when it grows, so this reference stays valid.
        tcp_congestion_ops& ca = *keep(make_ops("trial"));
        ca.ssthresh = r.ssthresh ? dummy_ssthresh : nullptr;
        ca.undo_cwnd = r.undo ? dummy_undo : nullptr;
        ca.cong_avoid = r.avoid ? dummy_avoid : nullptr;
        ca.cong_control = r.control ? dummy_control : nullptr;
        host::console_capture log;
        int err = add(&ca);
        EXPECT_EQ(err, r.result);
        EXPECT_EQ(log.has("TCP: trial does not implement required ops"), r.result == -EINVAL);
        if (err == 0) {
            EXPECT_EQ(tcp_cong_lookup_name("trial"), &ca);
            tcp_unregister_congestion_control(&ca);
            // The fixture unregisters whatever is still in this list at the end, so leaving the
            // record in would unregister it twice.
            registered.pop_back();
        }
        EXPECT_EQ(tcp_cong_lookup_name("trial"), nullptr);
    }
}

TEST_F(CongTest, SecondRecordOfOneNameIsRefused)
{
    host::console_capture log;
    // A different record with a taken name. add() does not note a refused record, so the teardown
    // leaves it alone.
    EXPECT_EQ(add(keep(make_ops("reno"))), -EEXIST);
    EXPECT_TRUE(log.has("TCP: reno already registered or non-unique key"));
    EXPECT_EQ(tcp_cong_lookup_name("reno"), &tcp_reno);
    EXPECT_EQ(available(), "reno cubic");
}

TEST_F(CongTest, AvailableNamesFollowRegistrationAndStopAtTheBuffer)
{
    EXPECT_EQ(available(), "reno cubic");
    ASSERT_EQ(add(keep(make_ops("extra"))), 0);
    EXPECT_EQ(available(), "reno cubic extra");
    char small[8];
    // Filled with a visible character, so a missing terminator would show up in the comparison: 7
    // characters and the zero fill all 8 bytes.
    memset(small, 'x', sizeof(small));
    tcp_cong_list_available(small, sizeof(small));
    EXPECT_STREQ(small, "reno cu");
}

TEST_F(CongTest, KeysAreNamesHashedAndFindTheirRecord)
{
    // 0 is what a lookup by name returns for no such algorithm, so a real key must differ from it.
    EXPECT_NE(tcp_reno.key, 0u);
    EXPECT_NE(tcp_reno.key, cubic_ops.key);
    EXPECT_EQ(tcp_cong_lookup_key(cubic_ops.key), &cubic_ops);

    tcp_congestion_ops& ecn = *keep(make_ops("ecnish", TCP_CA_WANTS_ECN));
    ASSERT_EQ(add(&ecn), 0);
    bool wants = false;
    EXPECT_EQ(tcp_ca_get_key_by_name(&init_net, "ecnish", &wants), ecn.key);
    EXPECT_TRUE(wants);
    // The flag is written in both directions: looking up reno turns the true left by ecnish back
    // to false.
    EXPECT_EQ(tcp_ca_get_key_by_name(&init_net, "reno", &wants), tcp_reno.key);
    EXPECT_FALSE(wants);

    char name[TCP_CA_NAME_MAX];
    memset(name, 'x', sizeof(name));
    EXPECT_EQ(tcp_ca_get_name_by_key(ecn.key, name), name);
    EXPECT_EQ(std::string(name, strnlen(name, sizeof(name))), "ecnish");
    // A key that differs in one bit finds no record and gives a null pointer instead of the
    // buffer.
    EXPECT_EQ(tcp_ca_get_name_by_key(ecn.key ^ 1, name), nullptr);
}

TEST_F(CongTest, UnknownNameAsksForItsModuleOnlyWithNetAdmin)
{
    bool wants = true;
    int before = host::module_requests;
    {
        // The reduced rights last until the end of this block; the same lookup after it runs with
        // the rights restored and does ask for the module.
        host::cred_scope cred;
        cred.unprivileged();
        EXPECT_EQ(tcp_ca_get_key_by_name(&init_net, "vegas", &wants), 0u);
        EXPECT_EQ(host::module_requests, before);
    }
    EXPECT_EQ(tcp_ca_get_key_by_name(&init_net, "vegas", &wants), 0u);
    EXPECT_EQ(host::module_requests, before + 1);
    EXPECT_STREQ(host::last_module_request, "tcp_vegas");
    EXPECT_TRUE(wants) << "left alone when nothing is found";
}

TEST_F(CongTest, AllowedSetIsReplacedWholeOrNotAtAll)
{
    // The fixture starts each case with Reno unrestricted and cubic not.
    EXPECT_EQ(allowed(), "reno");
    EXPECT_EQ(set_allowed("reno cubic"), 0);
    EXPECT_EQ(allowed(), "reno cubic");
    EXPECT_EQ(set_allowed("cubic"), 0);
    EXPECT_EQ(allowed(), "cubic");
    // The known first name must not take effect when a later one is unknown, so cubic alone
    // remains allowed.
    EXPECT_EQ(set_allowed("reno nosuch"), -ENOENT);
    EXPECT_EQ(allowed(), "cubic");
    // The split stops at the first empty word.
    EXPECT_EQ(set_allowed(" cubic"), 0);
    // The leading space makes the first word empty, so the call succeeds with no names and the
    // allowed set ends up empty.
    EXPECT_EQ(allowed(), "");
    EXPECT_EQ(set_allowed("reno  cubic"), 0);
    EXPECT_EQ(allowed(), "reno");
}

TEST_F(CongTest, DefaultOfTheInitialNamespaceBecomesAllowed)
{
    EXPECT_EQ(default_name(&init_net), "reno");
    EXPECT_EQ(tcp_congestion_set_default(&init_net, "cubic"), 0);
    EXPECT_EQ(init_net.ipv4.tcp_congestion_control_ops, &cubic_ops);
    EXPECT_EQ(default_name(&init_net), "cubic");
    // Choosing cubic here also marks it unrestricted, which opens it to other namespaces and to
    // sockets without the admin right.
    EXPECT_EQ(allowed(), "reno cubic");
    // A failed change leaves the earlier default in place.
    EXPECT_EQ(tcp_congestion_set_default(&init_net, "nosuch"), -ENOENT);
    EXPECT_EQ(default_name(&init_net), "cubic");
}

TEST_F(CongTest, OtherNamespaceMayOnlyPickUnrestrictedDefaults)
{
    net_namespace* net = other_net();
    // cubic is registered but restricted. The refusal leaves both the namespace's default and
    // cubic's flags as they were; once cubic is in the allowed set, the same call succeeds.
    EXPECT_EQ(tcp_congestion_set_default(net, "cubic"), -EPERM);
    EXPECT_EQ(net->ipv4.tcp_congestion_control_ops, &tcp_reno);
    EXPECT_EQ(cubic_ops.flags & TCP_CA_UNRESTRICTED, 0u);
    ASSERT_EQ(set_allowed("reno cubic"), 0);
    EXPECT_EQ(tcp_congestion_set_default(net, "cubic"), 0);
    EXPECT_EQ(default_name(net), "cubic");
}

TEST_F(CongTest, RefusedDefaultKeepsNoModuleReference)
{
    auto* owner = static_cast<module*>(calloc(1, sizeof(module)));
    // A hand-made module with one reference of its own, so anything above 1 is a reference taken
    // by the registry code.
    atomic_set(&owner->refcnt, 1);
    tcp_congestion_ops& ca = *keep(make_ops("modular"));
    ca.owner = owner;
    ASSERT_EQ(add(&ca), 0);
    EXPECT_EQ(tcp_congestion_set_default(other_net(), "modular"), -EPERM);
    // A refusal must give back any reference taken on the way, or the module could not be unloaded
    // again.
    EXPECT_EQ(atomic_read(&owner->refcnt), 1);
    EXPECT_EQ(tcp_congestion_set_default(&init_net, "modular"), 0);
    EXPECT_EQ(atomic_read(&owner->refcnt), 2) << "the default holds its module";
    EXPECT_EQ(tcp_congestion_set_default(&init_net, "reno"), 0);
    EXPECT_EQ(atomic_read(&owner->refcnt), 1) << "and lets it go when replaced";
    // Done by hand because the owner is freed at the end of the body, before the fixture's
    // teardown would reach a record still pointing to it. Reno is the default again by now, so
    // nothing else uses the record.
    tcp_unregister_congestion_control(&ca);
    registered.pop_back();
    free(owner);
}

// The table ends at a row without a name. A missing row fails the test and returns null, which the
// caller has to check before using it.
const sysctl_table* row_of(sysctl_table* table, const char* name)
{
    for (const sysctl_table* t = table; t->procname; t++)
        if (!strcmp(t->procname, name))
            return t;
    ADD_FAILURE() << name;
    return nullptr;
}

int write_row(const sysctl_table* t, std::string text)
{
    size_t len = text.size();
    s64 pos = 0;
    // The second argument selects a write; length and position are passed by pointer, as for a
    // write from the start of the file.
    return t->proc_handler(t, 1, text.data(), &len, &pos);
}

std::string read_row(const sysctl_table* t)
{
    char buf[256] = {};
    size_t len = sizeof(buf) - 1;
    s64 pos = 0;
    EXPECT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
    // The handler puts the number of bytes it produced into len, so the string ends there and
    // includes the newline.
    return std::string(buf, len);
}

TEST_F(CongTest, SettingsFilesShowAndChangeTheRegistry)
{
    // This local hides the available() function for the rest of the case; allowed_row has a name
    // of its own, which keeps allowed() callable below.
    const sysctl_table* available = row_of(ipv4_global_sysctl_table, "tcp_available_congestion_control");
    const sysctl_table* allowed_row = row_of(ipv4_global_sysctl_table, "tcp_allowed_congestion_control");
    const sysctl_table* default_row = row_of(ipv4_net_sysctl_table, "tcp_congestion_control");
    ASSERT_TRUE(available && allowed_row && default_row);
    EXPECT_EQ(available->mode, 0444);
    EXPECT_EQ(read_row(available), "reno cubic\n");

    EXPECT_EQ(write_row(allowed_row, "reno cubic"), 0);
    EXPECT_EQ(read_row(allowed_row), "reno cubic\n");
    EXPECT_EQ(write_row(allowed_row, "reno vegas"), -ENOENT);
    // The refused write left the whole set alone, reno included, just as a direct call does.
    EXPECT_EQ(allowed(), "reno cubic");

    EXPECT_EQ(read_row(default_row), "reno\n");
    EXPECT_EQ(write_row(default_row, "cubic"), 0);
    EXPECT_EQ(init_net.ipv4.tcp_congestion_control_ops, &cubic_ops);
    EXPECT_EQ(read_row(default_row), "cubic\n");
    EXPECT_EQ(write_row(default_row, "nosuch"), -ENOENT);
    EXPECT_EQ(read_row(default_row), "cubic\n");
}

TEST_F(CongTest, NewNamespaceTakesTheInitialDefault)
{
    ASSERT_EQ(tcp_congestion_set_default(&init_net, "cubic"), 0);
    net_namespace* net = other_net();
    // other_net() presets Reno; clearing it shows that the pointer found afterwards comes from
    // tcp_cong_net_init.
    net->ipv4.tcp_congestion_control_ops = nullptr;
    tcp_cong_net_init(net);
    EXPECT_EQ(net->ipv4.tcp_congestion_control_ops, &cubic_ops);
    tcp_cong_net_exit(net);
    EXPECT_EQ(net->ipv4.tcp_congestion_control_ops, nullptr);
}

TEST_F(CongTest, SocketTakesItsNamespaceDefaultWithCleanStateAndEcnMarking)
{
    // Unrestricted as well, because a namespace other than the initial one refuses a restricted
    // default.
    tcp_congestion_ops& ecn = *keep(make_ops("ecnish", TCP_CA_WANTS_ECN | TCP_CA_UNRESTRICTED));
    ASSERT_EQ(add(&ecn), 0);
    net_namespace* net = other_net();
    ASSERT_EQ(tcp_congestion_set_default(net, "ecnish"), 0);

    sock* sk = new_sock(net);
    // Stale bytes, so the loop below can tell that the private area was cleared rather than zero
    // from the start.
    memset(inet_csk(sk)->cong_priv, 0xa5, sizeof(inet_csk(sk)->cong_priv));
    // The low two bits are the ECN field: 01 here becomes 10, and the upper 0x10 is kept.
    inet_sk(sk)->tos = 0x11;
    tcp_cong_assign_default(sk);
    EXPECT_EQ(inet_csk(sk)->cong_ops, &ecn);
    EXPECT_EQ(inet_sk(sk)->tos, 0x12) << "ECT(0) replaces the ECN bits, the rest stays";
    for (u8 b : std::vector<u8>(reinterpret_cast<u8*>(inet_csk(sk)->cong_priv),
                                reinterpret_cast<u8*>(inet_csk(sk)->cong_priv) + sizeof(inet_csk(sk)->cong_priv)))
        ASSERT_EQ(b, 0);

    sock* plain = new_sock();
    inet_sk(plain)->tos = 0x13;
    tcp_cong_assign_default(plain);
    EXPECT_EQ(inet_csk(plain)->cong_ops, &tcp_reno);
    // Reno does not ask for ECN, so both bits are cleared: 0x13 becomes 0x10.
    EXPECT_EQ(inet_sk(plain)->tos, 0x10);
}

struct SocketChoice : CongTest {
    // A member can be registered directly, without keep(): the fixture's TearDown unregisters it
    // before the object is destroyed.
    tcp_congestion_ops counted = make_ops("counted");
    sock* sk = nullptr;

    void SetUp() override
    {
        CongTest::SetUp();
        init_calls = release_calls = 0;
        counted.init = counting_init;
        counted.release = counting_release;
        ASSERT_EQ(add(&counted), 0);
        sk = new_sock();
        tcp_cong_assign_default(sk);
    }
};

TEST_F(SocketChoice, RouteLockedAlgorithmCannotBeChanged)
{
    inet_csk(sk)->cong_route_locked = 1;
    // The three flags are loading, restart and the admin right. Even with all of them set the
    // route's lock wins, and the socket keeps Reno.
    EXPECT_EQ(tcp_cong_set_for_socket(sk, "cubic", true, true, true), -EPERM);
    EXPECT_EQ(inet_csk(sk)->cong_ops, &tcp_reno);
}

TEST_F(SocketChoice, RestrictedAlgorithmNeedsNetAdmin)
{
    EXPECT_EQ(tcp_cong_set_for_socket(sk, "counted", true, true, false), -EPERM);
    // The refusal comes before anything is changed, so the socket stays on its old algorithm.
    EXPECT_EQ(inet_csk(sk)->cong_ops, &tcp_reno);
    EXPECT_EQ(tcp_cong_set_for_socket(sk, "nosuch", true, true, true), -ENOENT);
    EXPECT_EQ(tcp_cong_set_for_socket(sk, "counted", true, true, true), 0);
    EXPECT_EQ(inet_csk(sk)->cong_ops, &counted);
    EXPECT_EQ(inet_csk(sk)->cong_set_by_user, 1);
    EXPECT_EQ(init_calls, 1) << "an established socket restarts with the new algorithm";
}

TEST_F(SocketChoice, SameAlgorithmAgainIsNotRestarted)
{
    ASSERT_EQ(tcp_cong_set_for_socket(sk, "counted", true, true, true), 0);
    inet_csk(sk)->cong_set_by_user = 0;
    // A restart would set this to 0, as the switch in the next case shows; 77 surviving means the
    // socket was left running.
    tcp_sk(sk)->slow_start_thresh_prior = 77;
    // Works without the admin right, since the restricted algorithm is already in use, and it
    // still marks the choice as the user's.
    EXPECT_EQ(tcp_cong_set_for_socket(sk, "counted", true, true, false), 0);
    EXPECT_EQ(init_calls, 1);
    EXPECT_EQ(release_calls, 0);
    EXPECT_EQ(inet_csk(sk)->cong_set_by_user, 1);
    EXPECT_EQ(tcp_sk(sk)->slow_start_thresh_prior, 77u);
}

TEST_F(SocketChoice, SwitchReleasesTheOldAndStartsOnlyConnectedSockets)
{
    ASSERT_EQ(tcp_cong_set_for_socket(sk, "counted", true, true, true), 0);
    tcp_sk(sk)->slow_start_thresh_prior = 77;
    tcp_cong_switch(sk, &tcp_reno);
    EXPECT_EQ(release_calls, 1);
    EXPECT_EQ(tcp_sk(sk)->slow_start_thresh_prior, 0u) << "started";

    sock* idle = new_sock();
    // The state decides whether a switch starts the new algorithm; in a closed socket only the
    // pointer changes.
    idle->sk_state = TCP_ST_CLOSE;
    tcp_cong_assign_default(idle);
    tcp_cong_switch(idle, &counted);
    EXPECT_EQ(inet_csk(idle)->cong_ops, &counted);
    EXPECT_EQ(init_calls, 1) << "a closed socket starts when it connects";
}

TEST_F(SocketChoice, WithoutLoadingOnlyTheRestartFlagDecides)
{
    // Without loading, the restricted record is accepted even though the admin right is missing.
    EXPECT_EQ(tcp_cong_set_for_socket(sk, "counted", false, false, false), 0);
    EXPECT_EQ(inet_csk(sk)->cong_ops, &counted);
    EXPECT_EQ(init_calls, 0);
    EXPECT_EQ(tcp_cong_set_for_socket(sk, "cubic", false, false, false), 0);
    EXPECT_EQ(release_calls, 0) << "replaced, not released";
    // With the restart flag set, the same call also runs the new algorithm's init, so the count
    // goes from 0 to 1.
    EXPECT_EQ(tcp_cong_set_for_socket(sk, "counted", false, true, false), 0);
    EXPECT_EQ(init_calls, 1);
}

// ---- Reno ----

TEST_F(CongTest, SlowStartStopsAtTheThresholdAndTheClamp)
{
    struct row {
        // want_left is what slow start did not use. Row one takes 2 of 5 segments to reach 10 and
        // returns 3. In row three the window stops at the clamp of 11, yet 0 come back: the rest
        // is worked out against the threshold, not the clamp.
        u32 cwnd, ssthresh, clamp, acked, want_cwnd, want_left;
    } rows[] = {
        {8, 10, 0xffffffff, 5, 10, 3},
        {8, 100, 0xffffffff, 5, 13, 0},
        {8, 100, 11, 5, 11, 0},
        {10, 10, 0xffffffff, 4, 10, 4},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "cwnd " << r.cwnd << " acked " << r.acked);
        tcp_sock* tp = tcp_sk(new_sock());
        tp->cong_window = r.cwnd;
        tp->slow_start_thresh = r.ssthresh;
        tp->cong_window_clamp = r.clamp;
        EXPECT_EQ(tcp_slow_start(tcp_to_sk(tp), r.acked), r.want_left);
        EXPECT_EQ(tp->cong_window, r.want_cwnd);
    }
}

TEST_F(CongTest, AdditiveIncreaseCountsAcknowledgedSegments)
{
    struct row {
        const char* what;
        // In the first row the old count of 12 buys one segment and is dropped before the 3 new
        // ones are counted. In the fourth, 1 + 10 = 11 buys 11 / 4 = 2 segments and leaves 3. At
        // the clamp the count is spent although the window cannot grow.
        u32 w, counter, acked, clamp, want_growth, want_counter;
    } rows[] = {
        {"counter already past a shrunk w", 10, 12, 3, 0xffffffff, 1, 3},
        {"below w: only counted", 10, 4, 3, 0xffffffff, 0, 7},
        {"reaches w exactly", 10, 7, 3, 0xffffffff, 1, 0},
        {"several segments at once", 4, 1, 10, 0xffffffff, 2, 3},
        {"held at the clamp", 10, 9, 1, 20, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tcp_sock* tp = tcp_sk(new_sock());
        tp->cong_window = 20;
        tp->cong_window_clamp = r.clamp;
        tp->cong_window_acks = r.counter;
        tcp_cong_avoid_ai(tcp_to_sk(tp), r.w, r.acked);
        EXPECT_EQ(tp->cong_window, 20 + r.want_growth);
        EXPECT_EQ(tp->cong_window_acks, r.want_counter);
    }
}

TEST_F(CongTest, RenoGrowsOnlyWhileTheWindowLimitsSending)
{
    sock* sk = new_sock();
    tcp_sock* tp = tcp_sk(sk);
    tp->slow_start_thresh = 12;
    // In slow start the window counts as limiting only while it is below twice the most segments
    // in flight.
    tp->segs_in_flight_max = 5;  // 10 ≥ 2 × 5: the window was not used up
    tcp_reno_cong_avoid(sk, 0, 4);
    EXPECT_EQ(tp->cong_window, 10u);

    tp->segs_in_flight_max = 10;
    tcp_reno_cong_avoid(sk, 0, 4);  // 2 of slow start, 2 counted towards w = 12
    EXPECT_EQ(tp->cong_window, 12u);
    EXPECT_EQ(tp->cong_window_acks, 2u);

    // The in-flight rule alone would allow growth here, as 12 is below 2 × 10, but it applies only
    // in slow start.
    tp->cong_window_bound = 0;
    tcp_reno_cong_avoid(sk, 0, 20);
    EXPECT_EQ(tp->cong_window, 12u) << "above the threshold the window-limited flag decides";
    tp->cong_window_bound = 1;
    // The 2 counted earlier and these 10 reach w = 12, which buys one segment and empties the
    // counter.
    tcp_reno_cong_avoid(sk, 0, 10);
    EXPECT_EQ(tp->cong_window, 13u);
    EXPECT_EQ(tp->cong_window_acks, 0u);
}

TEST_F(CongTest, RenoHalvesAndUndoesToTheLarger)
{
    sock* sk = new_sock();
    tcp_sock* tp = tcp_sk(sk);
    // Halving rounds down but stops at 2, so windows of 3 and 1 both give 2.
    for (auto [cwnd, want] : std::vector<std::pair<u32, u32>>{{20, 10}, {5, 2}, {3, 2}, {1, 2}}) {
        tp->cong_window = cwnd;
        EXPECT_EQ(tcp_reno_ssthresh(sk), want) << cwnd;
    }
    tp->cong_window = 7;
    // Undo returns the larger of the current window and the one before the reduction, so it cannot
    // shrink a window that has since grown past it.
    tp->cong_window_prior = 20;
    EXPECT_EQ(tcp_reno_undo_cwnd(sk), 20u);
    tp->cong_window = 25;
    EXPECT_EQ(tcp_reno_undo_cwnd(sk), 25u);
}

// A scripted ACK sequence: twelve ACKs of two segments each from a window of 10, threshold 16.
TEST_F(CongTest, RenoWindowOverAScriptedAckSequence)
{
    sock* sk = new_sock();
    tcp_sock* tp = tcp_sk(sk);
    tp->slow_start_thresh = 16;
    tp->segs_in_flight_max = 10;
    tp->cong_window_bound = 1;
    // Three ACKs of slow start reach 16; after that 16 acknowledged segments are needed for one
    // more, which is eight ACKs of two, so 17 first appears at the eleventh.
    const u32 want[] = {12, 14, 16, 16, 16, 16, 16, 16, 16, 16, 17, 17};
    for (u32 i = 0; i < 12; i++) {
        tcp_reno_cong_avoid(sk, 0, 2);
        EXPECT_EQ(tp->cong_window, want[i]) << "after ACK " << i + 1;
    }
}

}  // namespace
}  // namespace tcpcongtest
