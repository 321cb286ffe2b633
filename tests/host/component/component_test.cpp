// Aggregate devices: a master bound once its last component registers, its components bound
// in match order inside their resource groups, rollback of a failed bind, take-down when a
// component or the master goes, claims and duplicates, typed components, the match list's
// growth and release, and the master's debugfs file.
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "../debugfs/debugfs_fixture.h"

#include <host_console.h>

#include <varnu/component.h>
#include <varnu/device.h>
#include <varnu/devres.h>

using namespace varnu;

namespace {

// What the fakes did, in order.
std::vector<std::string> trace;

// A fake component device. The callbacks get back from the device pointer to the part through
// container_of, so dev has to be embedded here by value and the part must not move once its device
// is initialized.
struct part {
    device dev{};
    // part_bind returns this after it has acquired its resources, so a negative value models a
    // component that fails with things still to undo.
    int bind_result = 0;
    std::string name;
};

// A fake master with the list of components it needs. The match pointer starts null, is filled by
// the component_match_add calls, and can end up holding an error pointer instead of a list when an
// addition fails.
struct aggregate {
    device dev{};
    std::string name;
    component_match* match = nullptr;
    int bind_result = 0;  // returned by the master's bind after its components are bound
    void* bound_with = nullptr;
};

void note(const std::string& s) { trace.push_back(s); }

std::string name_of(device* dev) { return dev_name(dev); }

// Compares addresses, so a match entry stands for exactly one device, whatever its name. An entry
// added with null data fits no device.
int same_device(device* dev, void* data) { return dev == data; }

// Records the text without freeing it. The lambdas in part_bind delete the string themselves once
// it has been noted.
void note_action(void* what) { note(*static_cast<std::string*>(what)); }

// A component's bind acquires one resource on its own device and one on the master's, each
// noting its undoing.
int part_bind(device* comp, device* master, void* data)
{
    // The device pointers are turned back into the test's own objects; this holds because the
    // tests register and match devices embedded in a part or an aggregate.
    part* p = container_of(comp, &part::dev);
    aggregate* a = container_of(master, &aggregate::dev);
    EXPECT_EQ(data, a) << "a component is bound with the master's data";
    note("bind " + p->name);
    // The strings live on the heap because the actions run long after this function has returned,
    // when the resource group they were registered in is released.
    auto* own = new std::string("free " + p->name);
    auto* on_master = new std::string("master-free " + p->name);
    EXPECT_EQ(devm_add_action(comp, [](void* s) { note_action(s); delete static_cast<std::string*>(s); }, own), 0);
    EXPECT_EQ(devm_add_action(master, [](void* s) { note_action(s); delete static_cast<std::string*>(s); }, on_master), 0);
    // Returned last on purpose: a failing bind has already registered both actions, so the core
    // has to release "free" and "master-free" for a component that was never bound.
    return p->bind_result;
}

void part_unbind(device* comp, device* master, void* data)
{
    part* p = container_of(comp, &part::dev);
    EXPECT_EQ(data, container_of(master, &aggregate::dev));
    note("unbind " + p->name);
}

// The two tables hold the same functions and differ in address alone. That lets a test show that
// component_del tells components apart by the ops pointer and not by what the table contains.
const component_ops part_ops = {part_bind, part_unbind};
const component_ops other_ops = {part_bind, part_unbind};

int master_bind(device* dev)
{
    aggregate* a = container_of(dev, &aggregate::dev);
    note("master bind " + a->name);
    // Passes the aggregate as the data that part_bind and part_unbind check. If a component fails,
    // component_bind_all has already unbound the earlier ones, so the error goes straight back
    // without a component_unbind_all here.
    int ret = component_bind_all(dev, a);
    if (ret)
        return ret;
    // Here the components are all bound and the failure is the master's own, so the master must
    // unbind them itself before it reports the error.
    if (a->bind_result)
        component_unbind_all(dev, a);
    return a->bind_result;
}

void master_unbind(device* dev)
{
    aggregate* a = container_of(dev, &aggregate::dev);
    note("master unbind " + a->name);
    component_unbind_all(dev, a);
}

const component_master_ops master_ops = {master_bind, master_unbind};
// Same functions as master_ops at another address, for deleting a master with operations it was
// not registered with.
const component_master_ops other_master_ops = {master_bind, master_unbind};

// Runs each test against the global component and master lists with a debugfs directory of its
// own. Tests create devices through new_part and new_master, register them in the order under
// test, and then compare the trace. TearDown unregisters whatever is left, so a test may end with
// aggregates still bound.
struct ComponentTest : debugfs_fixture {
    std::string log;
    std::optional<host::console_capture> capture;
    // Deques, because emplace_back leaves references to existing elements valid. The registered
    // lists, the match entries and the tests themselves hold pointers into these objects while
    // more are added.
    std::deque<part> parts;
    std::deque<aggregate> aggregates;

    void SetUp() override
    {
        // The base fixture goes first, since component_debug_init needs a debugfs to create its
        // directory in. The trace is a global and would otherwise still hold the previous test's
        // notes.
        debugfs_fixture::SetUp();
        trace.clear();
        capture.emplace(&log, 8);
        ASSERT_EQ(component_debug_init(), 0);
        ASSERT_FALSE(IS_ERR_OR_NULL(component_debugfs_dir));
    }

    void TearDown() override
    {
        // A test that stops early at a failed assertion may leave allocation failures switched on,
        // so they are turned off before anything is taken down.
        host::alloc_fail_after = -1;
        // Masters go before components, so the deletions below find no aggregate left to take
        // down. Null operations delete a master whichever table it was registered with, and the
        // loop also passes over aggregates that are not registered.
        for (aggregate& a : aggregates)
            component_master_del(&a.dev, nullptr);
        // component_del warns about a component that is not on the list, so the list is searched
        // first. Parts may be absent because they were never added, were deleted by the test, or
        // were refused when their master failed to bind.
        for (part& p : parts) {
            bool registered = false;
            for (component* c : list_entries(&component_list, &component::node))
                registered |= c->dev == &p.dev;
            if (registered)
                component_del(&p.dev, &part_ops);
        }
        // Both lists outlive the fixture; an entry left on them would point into a destroyed deque
        // and disturb the next test.
        EXPECT_TRUE(list_empty(&component_list)) << "a component was left registered";
        EXPECT_TRUE(list_empty(&component_masters)) << "a master was left registered";
        // Devices are released after every registration is gone, because the match list a master
        // uses belongs to its device and is freed with the device's resources.
        for (aggregate& a : aggregates)
            release_device(&a.dev);
        for (part& p : parts)
            release_device(&p.dev);
        // The per-master files are gone by now if the deletions worked; this removes the directory
        // itself, and the pointer is cleared so that nothing uses it until the next SetUp creates
        // it again.
        debugfs_remove_recursive(component_debugfs_dir);
        component_debugfs_dir = nullptr;
        capture.reset();
        debugfs_fixture::TearDown();
    }

    // Releases the managed resources first, running any remaining actions and match release hooks
    // while the device is still valid, then drops the reference taken by device_initialize.
    static void release_device(device* dev)
    {
        devres_release_device(dev);
        put_device(dev);
    }

    static void init_device(device* dev, const std::string& name)
    {
        device_initialize(dev);
        // The callback is empty because the device is part of a deque element: its storage goes
        // with the fixture, not with the last reference.
        dev->release = [](device*) {};
        ASSERT_EQ(dev_set_name(dev, "%s", name.c_str()), 0);
    }

    part& new_part(const std::string& name)
    {
        part& p = parts.emplace_back();
        p.name = name;
        init_device(&p.dev, name);
        return p;
    }

    // A master needing the given parts, in that order (not registered yet).
    aggregate& new_master(const std::string& name, std::vector<part*> needs)
    {
        // The order of needs becomes the order of the match entries, and so the order in which the
        // components are bound. With an empty vector the match pointer stays null, which
        // registration refuses with -EINVAL.
        aggregate& a = aggregates.emplace_back();
        a.name = name;
        init_device(&a.dev, name);
        for (part* p : needs)
            component_match_add(&a.dev, &a.match, same_device, &p->dev);
        return a;
    }

    // Registration may bind at once: if the needed components are already there, master_bind runs
    // inside this call and its error is the return value. A master that still lacks components
    // gets 0 and waits.
    static int add_master(aggregate& a) { return component_master_add_with_match(&a.dev, &master_ops, a.match); }

    bool logged(const std::string& s) const { return log.find(s) != std::string::npos; }
    // Recognises a warning by the source path printed with it. The log accumulates, so a test that
    // wants to know about one call clears it just before.
    bool warned() const { return logged("drivers/base/component.cpp"); }

    std::string status_file(aggregate& a)
    {
        // The lookup returns a counted reference, which is dropped after reading. The words "no
        // file" stand for a missing entry, so tests can compare this case like any other text.
        dentry* d = debugfs_lookup(name_of(&a.dev).c_str(), component_debugfs_dir);
        if (!d)
            return "no file";
        std::string text = read_file(d);
        dput(d);
        return text;
    }

    // Looks the part up by device on the global list, and null means not registered. Search again
    // after a component or master is deleted and added back, since the old object is gone.
    static component* registered(part& p)
    {
        for (component* c : list_entries(&component_list, &component::node))
            if (c->dev == &p.dev)
                return c;
        return nullptr;
    }
    static component_master* master_of(aggregate& a)
    {
        for (component_master* m : list_entries(&component_masters, &component_master::node))
            if (m->dev == &a.dev)
                return m;
        return nullptr;
    }
};

// Builds one line of the status file. For "codec" and "bound" that is 5 characters plus 35 blanks,
// a separating blank, then 15 blanks plus 5 characters. The name must not exceed 40 characters nor
// the status 20: the subtraction is unsigned and would wrap.
std::string row(const std::string& name, const std::string& status)
{
    // "%-40s %20s\n": the name padded on the right, the status on the left.
    return name + std::string(40 - name.size(), ' ') + " " + std::string(20 - status.size(), ' ') +
           status + "\n";
}

// The whole expected file: heading, rule and row for the master, an empty line, then heading, rule
// and one row per match entry in list order. The rule is 61 dashes, the width of a row: 40 + 1 +
// 20.
std::string status_text(const std::string& master, bool bound,
                        std::vector<std::pair<std::string, std::string>> entries)
{
    std::string dashes(61, '-');
    std::string text = row("master name", "status") + dashes + "\n" +
                       row(master, bound ? "bound" : "not bound") + "\n" +
                       row("device name", "status") + dashes + "\n";
    for (auto& [name, status] : entries)
        text += row(name, status);
    return text;
}

TEST_F(ComponentTest, MasterComesUpWithTheLastComponentInAnyOrder)
{
    // Registration orders of the master (M) and its components A and B.
    const std::vector<std::string> orders = {"MAB", "AMB", "ABM", "BAM", "MBA"};
    // Aggregates of earlier rounds stay registered and bound until TearDown, so the names carry
    // the order to keep the devices, their files and the log messages apart.
    for (const std::string& order : orders) {
        SCOPED_TRACE(order);
        trace.clear();
        log.clear();
        part& a = new_part("a-" + order);
        part& b = new_part("b-" + order);
        aggregate& m = new_master("m-" + order, {&a, &b});
        for (size_t i = 0; i < order.size(); i++) {
            bool last = i + 1 == order.size();
            if (order[i] == 'M')
                ASSERT_EQ(add_master(m), 0);
            else
                ASSERT_EQ(component_add(order[i] == 'A' ? &a.dev : &b.dev, &part_ops), 0);
            // For "MAB" this holds after M and after A; the whole bind sequence then runs inside
            // the component_add of B. For "ABM" it runs inside the master's registration instead.
            if (!last) {
                EXPECT_TRUE(trace.empty()) << "bound before the last piece arrived";
            }
        }
        EXPECT_EQ(trace, (std::vector<std::string>{"master bind m-" + order, "bind a-" + order,
                                                   "bind b-" + order}))
            << "components bind in match order, not registration order";
        ASSERT_NE(master_of(m), nullptr);
        EXPECT_TRUE(master_of(m)->bound);
        EXPECT_TRUE(registered(a)->bound && registered(b)->bound);
        EXPECT_TRUE(logged("bound a-" + order + " (ops ")) << log;
        EXPECT_TRUE(logged("bound b-" + order + " (ops ")) << log;
    }
}

TEST_F(ComponentTest, StatusFileShowsMissingThenBoundComponents)
{
    part& a = new_part("codec");
    part& b = new_part("controller");
    aggregate& m = new_master("sound", {&a, &b});
    ASSERT_EQ(add_master(m), 0);
    ASSERT_EQ(component_add(&a.dev, &part_ops), 0);
    // The codec is registered and claimed but waits for its partner, so it has a name and "not
    // bound". The controller's entry has no component yet, hence no device whose name could be
    // shown.
    EXPECT_EQ(status_file(m), status_text("sound", false, {{"codec", "not bound"},
                                                          {"(unknown)", "not registered"}}));

    ASSERT_EQ(component_add(&b.dev, &part_ops), 0);
    EXPECT_EQ(status_file(m), status_text("sound", true, {{"codec", "bound"}, {"controller", "bound"}}));

    component_master_del(&m.dev, &master_ops);
    EXPECT_EQ(status_file(m), "no file");
}

TEST_F(ComponentTest, FailedComponentBindUndoesTheEarlierOnesInReverse)
{
    struct fail_case {
        int error;
        bool logs;
    };
    // Both errors are rolled back alike. They differ in the log: a deferred probe is an ordinary
    // outcome and stays silent, while -EIO produces a message for the component and one for the
    // master.
    for (fail_case fc : {fail_case{-EPROBE_DEFER, false}, fail_case{-EIO, true}}) {
        SCOPED_TRACE(fc.error);
        trace.clear();
        log.clear();
        // The positive error number, so the -EIO round uses a5, b5, c5 and m5, and the two rounds
        // do not share names.
        std::string tag = std::to_string(-fc.error);
        part& a = new_part("a" + tag);
        part& b = new_part("b" + tag);
        part& c = new_part("c" + tag);
        aggregate& m = new_master("m" + tag, {&a, &b, &c});
        // The failing part is last in match order, so that two bound components are there to be
        // undone and the reverse order can be seen.
        c.bind_result = fc.error;
        ASSERT_EQ(add_master(m), 0);
        ASSERT_EQ(component_add(&a.dev, &part_ops), 0);
        ASSERT_EQ(component_add(&b.dev, &part_ops), 0);

        // Adding c completes the aggregate, so the bind runs inside this call and the error
        // travels from part_bind through component_bind_all and master_bind back to the caller of
        // component_add.
        EXPECT_EQ(component_add(&c.dev, &part_ops), fc.error);
        EXPECT_EQ(trace, (std::vector<std::string>{
                             "master bind m" + tag, "bind a" + tag, "bind b" + tag, "bind c" + tag,
                             // c's own resources go at once, then the earlier ones last first
                             "free c" + tag, "master-free c" + tag, "unbind b" + tag, "free b" + tag,
                             "unbind a" + tag, "free a" + tag,
                             // the master's group keeps what a and b acquired on it until here
                             "master-free b" + tag, "master-free a" + tag}));
        EXPECT_EQ(logged("failed to bind c" + tag), fc.logs) << log;
        EXPECT_EQ(logged("master bind failed: " + std::to_string(fc.error)), fc.logs) << log;
        EXPECT_EQ(registered(c), nullptr) << "a component whose master failed is not kept";
        ASSERT_NE(master_of(m), nullptr);
        EXPECT_FALSE(master_of(m)->bound);
        // Entry 2 is c's. It has to be emptied along with the registration, or the master would go
        // on counting a component that no longer exists and the later component_add could not fill
        // it.
        EXPECT_EQ(m.match->compare[2].component, nullptr);
        EXPECT_FALSE(registered(a)->bound || registered(b)->bound);

        // Once c binds, the aggregate comes up whole.
        c.bind_result = 0;
        trace.clear();
        ASSERT_EQ(component_add(&c.dev, &part_ops), 0);
        EXPECT_EQ(trace, (std::vector<std::string>{"master bind m" + tag, "bind a" + tag,
                                                   "bind b" + tag, "bind c" + tag}));
        EXPECT_TRUE(master_of(m)->bound);
    }
}

TEST_F(ComponentTest, MasterBindFailureAfterComponentsIsReportedAndRolledBack)
{
    part& a = new_part("a");
    aggregate& m = new_master("m", {&a});
    m.bind_result = -ENODEV;
    // The component is registered first and waits unclaimed, so registering the master is what
    // triggers the bind and receives its error.
    ASSERT_EQ(component_add(&a.dev, &part_ops), 0);
    EXPECT_EQ(add_master(m), -ENODEV);
    EXPECT_EQ(master_of(m), nullptr) << "a master whose bind failed is not kept";
    EXPECT_EQ(status_file(m), "no file");
    EXPECT_TRUE(logged("master bind failed: -19")) << log;
    // The unbind and "free a" notes come from the component_unbind_all in master_bind.
    // "master-free a" follows after master_bind has returned, when the core releases the master's
    // group.
    EXPECT_EQ(registered(a)->master, nullptr) << "its claim on the component is dropped";
    // What the component acquired on the master device belonged to the master's group.
    EXPECT_EQ(trace, (std::vector<std::string>{"master bind m", "bind a", "unbind a", "free a",
                                               "master-free a"}));

    // The same list can be offered again and now binds.
    m.bind_result = 0;
    trace.clear();
    // This works because a failed registration leaves the match list with the master's device; the
    // entries need not be added again.
    ASSERT_EQ(add_master(m), 0);
    EXPECT_EQ(trace, (std::vector<std::string>{"master bind m", "bind a"}));
    EXPECT_EQ(registered(a)->master, master_of(m)) << "the component is claimed afresh";
}

TEST_F(ComponentTest, DeletingAComponentTakesTheAggregateDown)
{
    part& a = new_part("a");
    part& b = new_part("b");
    aggregate& m = new_master("m", {&a, &b});
    ASSERT_EQ(add_master(m), 0);
    ASSERT_EQ(component_add(&a.dev, &part_ops), 0);
    ASSERT_EQ(component_add(&b.dev, &part_ops), 0);
    trace.clear();

    // The aggregate cannot run without b, so the whole of it is taken down, not just b. The master
    // is told first, and its component_unbind_all then unbinds in reverse match order. Each
    // component's own resources go right after its unbind; those on the master's device wait until
    // the master's unbind is over.
    component_del(&b.dev, &part_ops);
    EXPECT_EQ(trace, (std::vector<std::string>{"master unbind m", "unbind b", "free b", "unbind a",
                                               "free a", "master-free b", "master-free a"}));
    EXPECT_FALSE(master_of(m)->bound);
    ASSERT_NE(registered(a), nullptr);
    // Keeping the claim is what lets the aggregate come back when b returns: a is not registered
    // again below, yet it is bound again.
    EXPECT_EQ(registered(a)->master, master_of(m)) << "a stays claimed by its master";
    EXPECT_FALSE(registered(a)->bound);
    EXPECT_EQ(status_file(m), status_text("m", false, {{"a", "not bound"}, {"(unknown)", "not registered"}}));

    // Clearing the trace here leaves just the second bind, which must start again from the master
    // and the first component.
    trace.clear();
    ASSERT_EQ(component_add(&b.dev, &part_ops), 0);
    EXPECT_EQ(trace, (std::vector<std::string>{"master bind m", "bind a", "bind b"}));
}

TEST_F(ComponentTest, DeletingTheMasterReleasesItsComponents)
{
    part& a = new_part("a");
    aggregate& m = new_master("m", {&a});
    ASSERT_EQ(component_add(&a.dev, &part_ops), 0);
    ASSERT_EQ(add_master(m), 0);

    // A master is found by its device together with its operations, so the wrong table deletes
    // nothing and the aggregate stays up.
    component_master_del(&m.dev, &other_master_ops);
    EXPECT_NE(master_of(m), nullptr) << "other operations name another master";
    trace.clear();
    component_master_del(&m.dev, &master_ops);
    EXPECT_EQ(trace, (std::vector<std::string>{"master unbind m", "unbind a", "free a", "master-free a"}));
    EXPECT_EQ(master_of(m), nullptr);
    // The component stays registered while its claim is dropped; a stale pointer here would refer
    // to the deleted master and keep a from matching another one.
    EXPECT_EQ(registered(a)->master, nullptr);

    // Unclaimed again, the component serves a new master.
    aggregate& n = new_master("n", {&a});
    trace.clear();
    ASSERT_EQ(add_master(n), 0);
    EXPECT_EQ(trace, (std::vector<std::string>{"master bind n", "bind a"}));
}

TEST_F(ComponentTest, AComponentBelongsToTheMasterThatClaimedItFirst)
{
    part& a = new_part("a");
    part& b = new_part("b");
    aggregate& first = new_master("first", {&a, &b});
    // Needs a alone, so it would bind as soon as it is registered if a were still free.
    aggregate& second = new_master("second", {&a});
    ASSERT_EQ(add_master(first), 0);
    ASSERT_EQ(component_add(&a.dev, &part_ops), 0);  // first claims a while it waits for b
    // An incomplete master is accepted and returns 0; that it found no component shows in its
    // bound flag and its status file, not in the result.
    ASSERT_EQ(add_master(second), 0);
    EXPECT_FALSE(master_of(second)->bound) << "a claimed component is not shared";
    EXPECT_EQ(status_file(second), status_text("second", false, {{"(unknown)", "not registered"}}));

    trace.clear();
    ASSERT_EQ(component_add(&b.dev, &part_ops), 0);
    EXPECT_EQ(trace, (std::vector<std::string>{"master bind first", "bind a", "bind b"}));
    EXPECT_EQ(registered(a)->master, master_of(first));
}

TEST_F(ComponentTest, AComponentListedTwiceIsBoundAndUnboundOnce)
{
    part& a = new_part("a");
    aggregate& m = new_master("m", {&a, &a});
    ASSERT_EQ(component_add(&a.dev, &part_ops), 0);
    // Filling entry 0 claims a for m. Entry 1 then finds the same component already claimed by
    // this master and is marked duplicate, so the entry counts as satisfied but is passed over
    // when binding and unbinding.
    ASSERT_EQ(add_master(m), 0);
    EXPECT_FALSE(m.match->compare[0].duplicate);
    EXPECT_TRUE(m.match->compare[1].duplicate);
    EXPECT_EQ(trace, (std::vector<std::string>{"master bind m", "bind a"}));
    trace.clear();
    component_master_del(&m.dev, nullptr);
    EXPECT_EQ(trace, (std::vector<std::string>{"master unbind m", "unbind a", "free a", "master-free a"}));
    EXPECT_FALSE(warned()) << log;
}

// The wanted number is stored in the data pointer itself, which is not dereferenced. The device is
// ignored, so any component added with that number fits.
int typed_slot(device* dev, int subcomponent, void* data)
{
    return subcomponent == int(reinterpret_cast<uintptr_t>(data));
}

TEST_F(ComponentTest, TypedComponentsMatchByTheirNumber)
{
    part& two = new_part("two");
    part& one = new_part("one");
    // Built by hand because new_master adds entries that match by device, and this list has to
    // match by number.
    aggregate& m = aggregates.emplace_back();
    m.name = "m";
    init_device(&m.dev, "m");
    component_match_add_typed(&m.dev, &m.match, typed_slot, reinterpret_cast<void*>(uintptr_t(1)));
    component_match_add_typed(&m.dev, &m.match, typed_slot, reinterpret_cast<void*>(uintptr_t(2)));
    ASSERT_EQ(add_master(m), 0);

    log.clear();
    EXPECT_EQ(component_add_typed(&one.dev, &part_ops, 0), -EINVAL);
    EXPECT_TRUE(warned()) << "subcomponent 0 is the untyped number";
    EXPECT_EQ(registered(one), nullptr);

    // Number 2 arrives first but belongs to the second entry. The final trace still has one before
    // two, since binding follows the entries and not the arrival.
    ASSERT_EQ(component_add_typed(&two.dev, &part_ops, 2), 0);
    ASSERT_EQ(component_add(&one.dev, &part_ops), 0);  // untyped: number 0 fits no slot
    EXPECT_TRUE(trace.empty());
    component_del(&one.dev, &part_ops);
    ASSERT_EQ(component_add_typed(&one.dev, &part_ops, 1), 0);
    EXPECT_EQ(trace, (std::vector<std::string>{"master bind m", "bind one", "bind two"}));
}

// A global, because the release hook is handed just the master's device and the entry's data and
// has no way to reach the test.
std::vector<uintptr_t> released;
void note_release(device* master, void* data) { released.push_back(reinterpret_cast<uintptr_t>(data)); }

TEST_F(ComponentTest, MatchListGrowsBySixteenAndIsTrimmedOnRegistration)
{
    released.clear();
    aggregate& m = aggregates.emplace_back();
    init_device(&m.dev, "m");
    std::vector<size_t> alloc_after;
    for (uintptr_t i = 1; i <= 17; i++) {
        // The numbers 1 to 17 serve as data pointers. same_device compares them without
        // dereferencing them, and no component is registered here, so they are merely labels to
        // check that entries and release calls keep their order.
        component_match_add_release(&m.dev, &m.match, note_release, same_device, reinterpret_cast<void*>(i));
        ASSERT_FALSE(IS_ERR_OR_NULL(m.match));
        alloc_after.push_back(m.match->alloc);
    }
    EXPECT_EQ(alloc_after.front(), 16u);
    // Index 15 is the state after the 16th addition: the array is exactly full and has not grown
    // yet. The 17th addition finds no room and takes it from 16 to 32.
    EXPECT_EQ(alloc_after[15], 16u);
    EXPECT_EQ(alloc_after.back(), 32u);
    EXPECT_EQ(m.match->num, 17u);
    for (uintptr_t i = 0; i < 17; i++)
        EXPECT_EQ(m.match->compare[i].data, reinterpret_cast<void*>(i + 1)) << "entries survive growth";

    ASSERT_EQ(add_master(m), 0);
    // Registration cuts the array from 32 places to the 17 in use. The list pointer remains valid,
    // and the master stays unbound as none of its entries has a component.
    EXPECT_EQ(m.match->alloc, 17u);
    EXPECT_FALSE(master_of(m)->bound);
    component_master_del(&m.dev, nullptr);
    EXPECT_TRUE(released.empty()) << "the list belongs to the master device, not the registration";

    // The release hooks run here, when the device's resources go, in the order the entries were
    // added. TearDown releases this device again and finds nothing left, so the hooks do not run
    // twice.
    devres_release_device(&m.dev);
    std::vector<uintptr_t> want;
    for (uintptr_t i = 1; i <= 17; i++)
        want.push_back(i);
    EXPECT_EQ(released, want);
}

TEST_F(ComponentTest, AFailedAdditionPoisonsTheList)
{
    // Failing the first allocation (the list), or the growth past 16 entries.
    for (long succeed : {0L, 1L}) {
        SCOPED_TRACE(succeed);
        aggregate& m = aggregates.emplace_back();
        init_device(&m.dev, "m" + std::to_string(succeed));
        if (succeed)
            component_match_add(&m.dev, &m.match, same_device, nullptr);  // list and array
        // Zero makes the next allocation fail, and -1 switches the failures off. With an empty
        // list the first pass already fails. With one entry present, 15 passes fill the array to
        // 16 without allocating, and the last pass needs the growth that fails.
        host::alloc_fail_after = 0;
        for (int i = 0; i < 16; i++)  // the 17th entry (or the first) needs memory
            component_match_add(&m.dev, &m.match, same_device, nullptr);
        host::alloc_fail_after = -1;
        if (!succeed) {
            EXPECT_EQ(PTR_ERR(m.match), -ENOMEM);
        } else {
            EXPECT_EQ(PTR_ERR(m.match), -ENOMEM) << "growing past 16 entries failed";
        }
        // Allocation works again at this point, so the error comes from the error pointer kept in
        // m.match. Callers can therefore add entries without checking each one, and registration
        // reports the failure at the end.
        component_match_add(&m.dev, &m.match, same_device, nullptr);
        EXPECT_EQ(PTR_ERR(m.match), -ENOMEM) << "later additions do nothing";
        EXPECT_EQ(add_master(m), -ENOMEM);
        EXPECT_EQ(master_of(m), nullptr);
    }
    // A match pointer that is still null is a different case from a poisoned one: no addition was
    // attempted, and the answer is -EINVAL rather than -ENOMEM.
    aggregate& none = aggregates.emplace_back();
    init_device(&none.dev, "none");
    EXPECT_EQ(add_master(none), -EINVAL) << "a master with no list has nothing to bind";
}

TEST_F(ComponentTest, MisuseWarnsAndChangesNothing)
{
    part& a = new_part("a");
    aggregate& m = new_master("m", {&a});
    ASSERT_EQ(add_master(m), 0);

    // Outside a master's bind: component_mutex is not held.
    EXPECT_EQ(component_bind_all(&a.dev, nullptr), -EINVAL) << "a is no master";
    EXPECT_TRUE(warned());
    log.clear();
    // Here the device does belong to a registered master, but that master is waiting for a and has
    // nothing bound.
    component_unbind_all(&m.dev, &m);
    EXPECT_TRUE(warned());
    EXPECT_TRUE(trace.empty()) << "no component of an unbound master is unbound";

    log.clear();
    component_del(&a.dev, &part_ops);
    EXPECT_TRUE(warned()) << "deleting a component that was never added";
    // This completes and binds the aggregate, so the wrong deletion that follows has a live
    // component to leave alone.
    ASSERT_EQ(component_add(&a.dev, &part_ops), 0);
    log.clear();
    // The device is right and the table's contents are equal, yet its address differs from the
    // registered one. Nothing is found, so the component stays registered and the aggregate stays
    // bound.
    component_del(&a.dev, &other_ops);
    EXPECT_TRUE(warned()) << "the operations are part of a component's identity";
    EXPECT_NE(registered(a), nullptr);
    EXPECT_TRUE(master_of(m)->bound);
}

}  // namespace
