// The I2C core over a model adapter: adapter numbers (dynamic, fixed, from aliases), the
// registration's refusals, client addresses and their collisions across a multiplexer, the
// sysfs new_device and delete_device files, matching and detection, device-tree clients, and
// the SMBus transactions built from plain messages with their packet error codes.
#include "../base/fixture.h"
#include "../of/dt_fixture.h"
#include "i2c_model.h"

#include <deque>
#include <string>
#include <vector>

#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/of.h>

#include "../../../drivers/base/base.h"
#include "../../../drivers/i2c/i2c-core.h"

using namespace varnu;
using namespace varnu::test;

namespace {

// Fixture for the I2C cases. A case takes a model_bus from bus(), changes its fields while it is
// still unregistered, registers it with add() and then drives the core through client(), file()
// and put(). TearDown deletes what add() registered and checks that no adapter number is still
// held, so every case starts from empty numbering with the first dynamic number at 0.
class I2cTest : public DeviceModelTest {
protected:
    // A deque, because cases keep a model_bus& while they create more buses: emplace_back at the
    // end leaves references to existing elements valid, where a vector could move them along with
    // the registered adapters inside.
    std::deque<model_bus> buses;
    // Holds successfully registered adapters only, in order of registration. A case that deletes
    // an adapter itself takes it out of this list, so that TearDown does not delete it a second
    // time.
    std::vector<i2c_adapter*> added;
    bool tree = false;
    // Set by cases that provoke a refusal the core reports with a WARNING. Otherwise TearDown
    // fails the case if that word is in the log. It sees only what the log holds at the end, so a
    // test_log.clear() in the case drops earlier warnings from this check.
    bool expect_warning = false;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        // i2c_init runs once for the whole test process and later cases reuse what it set up. The
        // flag is set only after success, so a failed start is tried again by the next case.
        static bool started;
        if (!started) {
            ASSERT_EQ(i2c_init(), 0);
            started = true;
        }
        __i2c_first_dynamic_bus_num = 0;
    }
    // The order counts: adapters go first, then the number table is checked, and only then is the
    // device tree dropped, because adapters and their clients may still point at its nodes. The
    // base fixture is taken down last.
    void TearDown() override
    {
        // Newest first, so the segments of a multiplexer are deleted before the parent adapter
        // that was registered ahead of them.
        for (auto it = added.rbegin(); it != added.rend(); ++it)
            i2c_del_adapter(*it);
        // A number left behind by a refused or deleted adapter shows up here. It would otherwise
        // shift the dynamic numbers that later cases expect.
        EXPECT_TRUE(idr_is_empty(&i2c_adapter_idr));
        __i2c_first_dynamic_bus_num = 0;
        if (tree)
            dt_test::reset_live_tree();
        if (!expect_warning)
            EXPECT_FALSE(logged("WARNING")) << test_log;
        DeviceModelTest::TearDown();
    }
    // Compiles the source text and installs it as the live tree. It has to run before any path
    // lookup or alias scan in the case; the flag makes TearDown remove the tree again.
    void load(const char* source)
    {
        dt_test::make_live_tree(dt_test::compile_dts(source));
        tree = true;
    }
    model_bus& bus(const char* name = "model") { return buses.emplace_back(name); }
    // Registers with i2c_add_adapter (nr -1) or the preset number; removed after the case.
    int add(model_bus& b, int nr = -1)
    {
        // The number is overwritten even when the adapter was registered before, so add(a) after a
        // deletion asks for a fresh dynamic number instead of reusing the old value.
        b.adap.nr = nr;
        int res = nr == -1 ? i2c_add_adapter(&b.adap) : i2c_add_numbered_adapter(&b.adap);
        if (!res)
            added.push_back(&b.adap);
        return res;
    }
    // Creates a client from a zeroed board record that carries only type, address and flags. The
    // result may be an error pointer, so callers test it with IS_ERR or PTR_ERR and not against
    // null. Clients that a case leaves in place go when their adapter is deleted.
    static i2c_client* client(i2c_adapter* adap, const char* type, u16 addr, u16 flags = 0)
    {
        i2c_board_info info{};
        (void)strscpy(info.type, type, sizeof(info.type));
        info.addr = addr;
        info.flags = flags;
        return i2c_new_client_device(adap, &info);
    }
    // Reads a sysfs attribute of the device as text. The page-aligned buffer is static and shared
    // by all calls, so the content is copied into the returned string. A failing read gives the
    // text "error -N", which then shows up in the failed comparison.
    static std::string file(device* dev, const char* name)
    {
        alignas(PAGE_SIZE_SYSFS) static char buf[PAGE_SIZE_SYSFS];
        varnu::ssize_t n = sysfs_read(sysfs_lookup(dev->kobj.sd, name), buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    // Writes the text without its terminating zero and returns what the attribute returned: the
    // count of bytes taken, or a negative error.
    static varnu::ssize_t put(device* dev, const char* name, const char* text)
    {
        return sysfs_write(sysfs_lookup(dev->kobj.sd, name), text, std::string(text).size());
    }
    // Collects the names of the adapter's child devices in the order they were registered, which
    // the expected vectors rely on. The callback has no captures, since it is passed as a plain
    // function pointer; the vector travels through the data argument, and returning 0 keeps the
    // walk going.
    static std::vector<std::string> children(i2c_adapter* adap)
    {
        std::vector<std::string> names;
        device_for_each_child(&adap->dev, &names, [](device* d, void* data) {
            static_cast<std::vector<std::string>*>(data)->push_back(dev_name(d));
            return 0;
        });
        return names;
    }
};

// ---- numbering and registration ----

TEST_F(I2cTest, DynamicNumbersTakeTheLowestFreeFromTheFirstDynamic)
{
    model_bus& a = bus("a");
    model_bus& b = bus("b");
    ASSERT_EQ(add(a), 0);
    ASSERT_EQ(add(b), 0);
    EXPECT_EQ(a.adap.nr, 0);
    EXPECT_EQ(b.adap.nr, 1);
    EXPECT_STREQ(dev_name(&b.adap.dev), "i2c-1");
    EXPECT_EQ(file(&b.adap.dev, "name"), "b\n");
    EXPECT_EQ(a.adap.timeout, 250);  // zero became one second

    // A freed number is handed out again; numbers below the first dynamic one never are.
    i2c_del_adapter(&a.adap);
    // Adapter a was registered first, so it is the front entry.
    added.erase(added.begin());
    // Number 0 is free again, but the search now starts at 5, so c gets 5. With the start back at
    // 0 below, d gets the freed 0 while b still holds 1.
    __i2c_first_dynamic_bus_num = 5;
    model_bus& c = bus("c");
    ASSERT_EQ(add(c), 0);
    EXPECT_EQ(c.adap.nr, 5);
    __i2c_first_dynamic_bus_num = 0;
    model_bus& d = bus("d");
    ASSERT_EQ(add(d), 0);
    EXPECT_EQ(d.adap.nr, 0);
}

// A fixed number is granted or refused, never replaced by another. The second request for 4 fails
// with -EBUSY, and looking up 4 must still give the first adapter.
TEST_F(I2cTest, NumberedAdapterGetsItsNumberOrBusy)
{
    model_bus& a = bus("a");
    model_bus& b = bus("b");
    ASSERT_EQ(add(a, 4), 0);
    EXPECT_STREQ(dev_name(&a.adap.dev), "i2c-4");
    expect_warning = true;
    EXPECT_EQ(add(b, 4), -EBUSY);
    EXPECT_TRUE(logged("couldn't get idr"));
    // The refused adapter did not disturb the holder of the number.
    i2c_adapter* got = i2c_get_adapter(4);
    EXPECT_EQ(got, &a.adap);
    // The lookup took a reference, which has to be returned before TearDown deletes the adapter.
    // The lookup of 5 gives null and needs no put.
    i2c_put_adapter(got);
    EXPECT_EQ(i2c_get_adapter(5), nullptr);
}

TEST_F(I2cTest, AliasesFixNumbersAndRaiseTheFirstDynamic)
{
    load(R"(/ {
        aliases { i2c0 = "/bus0"; i2c1 = "/bus1"; };
        bus0 { }; bus1 { };
    };)");
    i2c_reserve_alias_numbers();
    // The highest alias is 1, so dynamic numbers start at 1 + 1 = 2. This holds although no
    // adapter for either alias is registered yet.
    EXPECT_EQ(__i2c_first_dynamic_bus_num, 2);

    model_bus& plain = bus("plain");
    ASSERT_EQ(add(plain), 0);
    EXPECT_EQ(plain.adap.nr, 2);

    model_bus& one = bus("one");
    // add() still passes -1 and calls i2c_add_adapter; the alias i2c1 that names this node is what
    // turns the request into the fixed number 1.
    one.adap.dev.of_node = of_find_node_by_path("/bus1");
    ASSERT_EQ(add(one), 0);
    EXPECT_STREQ(dev_name(&one.adap.dev), "i2c-1");

    model_bus& again = bus("again");
    // The same node leads to the same alias and so to number 1, which is taken. The registration
    // fails and does not fall back to a dynamic number.
    again.adap.dev.of_node = of_find_node_by_path("/bus1");
    expect_warning = true;
    EXPECT_EQ(add(again), -EBUSY);
    EXPECT_TRUE(logged("couldn't get idr"));
}

// Both rows and the final good adapter ask for number 7. If a refusal kept the number, a later
// registration would report -EBUSY instead of its expected result.
TEST_F(I2cTest, RegistrationRefusalsReleaseTheNumber)
{
    struct {
        const char* what;
        const char* name;
        bool algo;
        const char* message;
    } cases[] = {
        {"no name", "", true, "i2c adapter has no name"},
        {"no algorithm", "noalgo", false, "i2c-core: adapter 'noalgo': no algo supplied!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each row, so a message from the row before cannot satisfy the check.
        test_log.clear();
        model_bus& b = bus(c.name);
        if (!c.algo)
            b.adap.algo = nullptr;
        expect_warning = true;
        EXPECT_EQ(add(b, 7), -EINVAL);
        EXPECT_TRUE(logged(c.message)) << test_log;
        EXPECT_EQ(i2c_get_adapter(7), nullptr);
    }
    model_bus& ok = bus("ok");
    EXPECT_EQ(add(ok, 7), 0);
}

TEST_F(I2cTest, DeletingAnUnregisteredOrForeignAdapterDoesNothing)
{
    model_bus& a = bus("a");
    ASSERT_EQ(add(a), 0);
    // A local adapter that is never registered and so never enters the added list. With number -1
    // it maps to nothing. With the number of a registered adapter it still has to be told apart by
    // its address, or the deletion would remove the wrong adapter.
    model_bus never = model_bus("never");
    never.adap.nr = -1;
    i2c_del_adapter(&never.adap);
    never.adap.nr = a.adap.nr;  // the number maps to another adapter
    i2c_del_adapter(&never.adap);
    i2c_adapter* got = i2c_get_adapter(a.adap.nr);
    EXPECT_EQ(got, &a.adap);
    i2c_put_adapter(got);
}

TEST_F(I2cTest, DeletionRemovesClientsDummiesLastAndAllowsReRegistration)
{
    model_bus& a = bus("a");
    ASSERT_EQ(add(a), 0);
    // Record the order in which clients leave, through a driver bound to all of them.
    static std::vector<std::string> removed;
    // The record is static because the callbacks are captureless lambdas that can reach only
    // static data. It is cleared in case the test is run more than once in one process.
    removed.clear();
    static const i2c_device_id ids[] = {{"thing", 0}, {}};
    i2c_driver drv{};
    drv.driver.name = "recorder";
    drv.id_table = ids;
    drv.probe = [](i2c_client*, const i2c_device_id*) { return 0; };
    // Notes whether the adapter's dummy is still there when the client goes.
    drv.remove = [](i2c_client* c) {
        // The name is built from bus number 0 and address 0x20, so it depends on this adapter
        // having got number 0. The lookup takes a reference on the device, which the put_device
        // below returns.
        device* dummy = device_find_child_by_name(&c->adapter->dev, "0-0020");
        bool dummy_left = dummy != nullptr;
        if (dummy)
            put_device(dummy);
        removed.push_back(std::string(c->name) + (dummy_left ? " before dummy" : " after dummy"));
        return 0;
    };
    ASSERT_EQ(i2c_add_driver(&drv), 0);

    // The dummy is created before the real client, so one pass over the children in creation order
    // would remove it first. The expected record shows the opposite: the dummy is still there when
    // "thing" leaves. The dummy does not match the driver's table and adds no entry of its own.
    i2c_client* dummy = i2c_new_dummy_device(&a.adap, 0x20);
    ASSERT_FALSE(IS_ERR(dummy));
    ASSERT_FALSE(IS_ERR(client(&a.adap, "thing", 0x21)));
    EXPECT_EQ(children(&a.adap), (std::vector<std::string>{"0-0020", "0-0021"}));
    i2c_del_adapter(&a.adap);
    added.clear();
    EXPECT_EQ(removed, (std::vector<std::string>{"thing before dummy"}));

    // The device record was cleared: the same adapter registers again.
    ASSERT_EQ(add(a), 0);
    EXPECT_EQ(children(&a.adap).size(), 0u);
    // The driver is a local object, so it must be unregistered before the function returns;
    // TearDown would otherwise work with a registered driver whose storage is gone.
    i2c_del_driver(&drv);
}

// ---- client addresses ----

TEST_F(I2cTest, AddressValidity)
{
    model_bus& a = bus();
    ASSERT_EQ(add(a), 0);
    // The rows sit on the edges of each range: 0x01 to 0x7f for 7-bit addresses and 0x000 to 0x3ff
    // for ten-bit ones. Address 0 is refused in the first space and accepted in the second.
    struct {
        u16 addr;
        u16 flags;
        int result;
        const char* message;
    } cases[] = {
        {0x00, 0, -EINVAL, "Invalid 7-bit I2C address 0x00"},
        {0x80, 0, -EINVAL, "Invalid 7-bit I2C address 0x80"},
        {0x400, I2C_CLIENT_TEN_BIT, -EINVAL, "Invalid 10-bit I2C address 0x400"},
        {0x01, 0, 0, nullptr},
        {0x7f, 0, 0, nullptr},
        {0x3ff, I2C_CLIENT_TEN_BIT, 0, nullptr},
        {0x000, I2C_CLIENT_TEN_BIT, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        test_log.clear();
        i2c_client* cl = client(&a.adap, "chip", c.addr, c.flags);
        // Folds both outcomes into one number: 0 for a real client, the negative error otherwise.
        // Only rows without a message have a client to unregister.
        EXPECT_EQ(IS_ERR(cl) ? PTR_ERR(cl) : 0, c.result);
        if (c.message)
            EXPECT_TRUE(logged(c.message)) << test_log;
        else
            i2c_unregister_device(cl);
    }
    // Probing takes the strict range only.
    EXPECT_EQ(i2c_check_7bit_addr_validity_strict(0x07), -EINVAL);
    // The strict range is 0x08 to 0x77; 0x07 and 0x78 are the nearest values outside it. Both are
    // valid for an explicitly created client, where the wider range applies.
    EXPECT_EQ(i2c_check_7bit_addr_validity_strict(0x78), -EINVAL);
    EXPECT_EQ(i2c_check_7bit_addr_validity_strict(0x08), 0);
    EXPECT_EQ(i2c_check_7bit_addr_validity_strict(0x77), 0);
}

// The device name carries an encoded address: a ten-bit client adds 0xa000 and one in the
// alternative space adds 0x1000. So 0x50 becomes 0050, a050 and 1050, and the three clients
// coexist. Collisions are decided on the encoded value, which is why only the second plain 0x50 is
// refused.
TEST_F(I2cTest, EncodedAddressesSeparateTheAddressSpaces)
{
    model_bus& a = bus();
    ASSERT_EQ(add(a), 0);
    i2c_client* seven = client(&a.adap, "chip", 0x50);
    i2c_client* ten = client(&a.adap, "chip", 0x50, I2C_CLIENT_TEN_BIT);
    i2c_client* alt = client(&a.adap, "chip", 0x50, I2C_CLIENT_ALT_SPACE);
    ASSERT_FALSE(IS_ERR(seven));
    ASSERT_FALSE(IS_ERR(ten));
    ASSERT_FALSE(IS_ERR(alt));
    EXPECT_EQ(children(&a.adap), (std::vector<std::string>{"0-0050", "0-a050", "0-1050"}));
    i2c_client* again = client(&a.adap, "chip", 0x50);
    EXPECT_EQ(PTR_ERR(again), -EBUSY);
    EXPECT_TRUE(logged("Failed to register i2c client chip at 0x50 (-16)")) << test_log;
}

TEST_F(I2cTest, CollisionsSpanTheMultiplexerTree)
{
    model_bus& root = bus("root");
    ASSERT_EQ(add(root), 0);
    model_bus& seg = bus("segment");
    // The parent is set before registration; this link is what makes the adapter a segment of the
    // other. leaf hangs below segment, which hangs below root, so its depth is 2.
    seg.adap.dev.parent = &root.adap.dev;
    ASSERT_EQ(add(seg), 0);
    model_bus& leaf = bus("leaf");
    leaf.adap.dev.parent = &seg.adap.dev;
    ASSERT_EQ(add(leaf), 0);
    EXPECT_EQ(i2c_adapter_depth(&leaf.adap), 2);

    // A client above blocks the address below, and one below blocks it above.
    ASSERT_FALSE(IS_ERR(client(&root.adap, "up", 0x40)));
    EXPECT_EQ(PTR_ERR(client(&leaf.adap, "down", 0x40)), -EBUSY);
    ASSERT_FALSE(IS_ERR(client(&leaf.adap, "down", 0x41)));
    EXPECT_EQ(PTR_ERR(client(&root.adap, "up", 0x41)), -EBUSY);
    // The middle segment has no client at 0x41 itself, but the leaf below it has one.
    EXPECT_EQ(PTR_ERR(client(&seg.adap, "mid", 0x41)), -EBUSY);
    // Sibling segments of one root do not see each other's clients.
    model_bus& other = bus("other");
    other.adap.dev.parent = &root.adap.dev;
    ASSERT_EQ(add(other), 0);
    // Address 0x41 is in use on the leaf below the first segment. The new adapter shares only the
    // root with that leaf, and the root itself holds just 0x40, so the address is accepted here.
    EXPECT_FALSE(IS_ERR(client(&other.adap, "side", 0x41)));
}

// ---- sysfs ----

TEST_F(I2cTest, NewDeviceAndDeleteDevice)
{
    model_bus& a = bus();
    ASSERT_EQ(add(a), 0);
    device* dev = &a.adap.dev;
    // The rows depend on their order. The first client occupies 0x50 until a later row deletes it,
    // and the ten-bit one lives beside it as 0xa050. Addresses are parsed with their C prefix, so
    // 020 is octal and means 0x10. The messages show the address without its encoding, hence "wide
    // at 0x50".
    struct {
        const char* file;
        const char* text;
        varnu::ssize_t result;  // 0: the length of the text
        const char* message;
    } cases[] = {
        {"new_device", "eeprom24 0x50\n", 0, "new_device: Instantiated device eeprom24 at 0x50"},
        {"new_device", "eeprom24 0x50\n", -EBUSY, nullptr},
        {"new_device", "wide 0xa050", 0, "new_device: Instantiated device wide at 0x50"},
        {"new_device", "eeprom24", -EINVAL, "new_device: Missing parameters"},
        {"new_device", "abcdefghijklmnopqrst 0x10", -EINVAL, "new_device: Invalid device name"},
        {"new_device", "chip zz", -EINVAL, "new_device: Can't parse I2C address"},
        {"new_device", "chip 0x10 more", -EINVAL, "new_device: Extra parameters"},
        {"new_device", "chip 0x80", -EINVAL, "Invalid 7-bit I2C address 0x80"},
        {"new_device", "octal 020", 0, "new_device: Instantiated device octal at 0x10"},
        {"delete_device", "0x51\n", -ENOENT, "delete_device: Can't find device in list"},
        {"delete_device", "0x50 x", -EINVAL, "delete_device: Extra parameters"},
        {"delete_device", "0x50\n", 0, "delete_device: Deleting device eeprom24 at 0x50"},
        {"delete_device", "0x50\n", -ENOENT, "delete_device: Can't find device in list"},
        {"delete_device", "0xa050", 0, "delete_device: Deleting device wide at 0x50"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.text);
        test_log.clear();
        // A successful write consumes the whole text including the newline: "eeprom24 0x50\n" has
        // to return 14.
        varnu::ssize_t expect = c.result ? c.result : varnu::ssize_t(std::string(c.text).size());
        EXPECT_EQ(put(dev, c.file, c.text), expect);
        if (c.message)
            EXPECT_TRUE(logged(c.message)) << test_log;
    }
    // Of the three clients created, only the octal one was not deleted again.
    EXPECT_EQ(children(&a.adap), (std::vector<std::string>{"0-0010"}));
    // A client made otherwise cannot be deleted through the file.
    ASSERT_FALSE(IS_ERR(client(&a.adap, "fixed", 0x30)));
    // The file finds only clients made through new_device. This address is in use, yet the answer
    // is -ENOENT and not a deletion.
    EXPECT_EQ(put(dev, "delete_device", "0x30"), -ENOENT);
}

TEST_F(I2cTest, ClientFilesAndUevent)
{
    model_bus& a = bus();
    ASSERT_EQ(add(a), 0);
    i2c_client* c = client(&a.adap, "eeprom24", 0x50);
    ASSERT_FALSE(IS_ERR(c));
    EXPECT_EQ(file(&c->dev, "name"), "eeprom24\n");
    EXPECT_EQ(file(&c->dev, "modalias"), "i2c:eeprom24\n");
    bool found = false;
    // The events come from the whole case, the adapter's own included, so it is enough that one of
    // them carries the string.
    for (const auto& e : events)
        found |= e.has("MODALIAS=i2c:eeprom24");
    EXPECT_TRUE(found);
    // Adapters and clients are devices on the same bus; the verify functions tell them apart and
    // give null for the wrong kind, so code that walks the devices can call them on either.
    EXPECT_EQ(i2c_verify_adapter(&c->dev), nullptr);
    EXPECT_EQ(i2c_verify_client(&a.adap.dev), nullptr);
    EXPECT_EQ(i2c_verify_client(&c->dev), c);
}

// ---- drivers ----

struct probe_counter {
    // Probe and remove callbacks plus a record of the calls. Everything is static because the
    // driver structure takes plain function pointers. The record is shared by all cases, so each
    // case sets the count to 0 before the probes it wants to count.
    static inline int probes;
    static inline const i2c_device_id* last_id;
    static int probe(i2c_client*, const i2c_device_id* id)
    {
        probes++;
        // Points into the driver's id table, or is null when the match came from the compatible
        // string alone.
        last_id = id;
        return 0;
    }
    static int remove(i2c_client*) { return 0; }
    // A driver that matches by the tree only and counts its probes from 0.
    static void tree_driver(i2c_driver& drv, const char* name, const of_device_id* matches)
    {
        // Clears the whole driver first, which also leaves id_table null, so only the compatible
        // strings can match. last_id is not reset here and keeps its value until the next probe.
        drv = {};
        drv.driver.name = name;
        drv.driver.of_match_table = matches;
        drv.probe = probe;
        drv.remove = remove;
        probes = 0;
    }
};

TEST_F(I2cTest, SysfsClientsMatchCompatibleWithOrWithoutVendor)
{
    model_bus& a = bus();
    ASSERT_EQ(add(a), 0);
    static const of_device_id matches[] = {{"", "", "vendor,eeprom24", nullptr}, {}};
    i2c_driver drv;
    probe_counter::tree_driver(drv, "eeprom24drv", matches);
    ASSERT_EQ(i2c_add_driver(&drv), 0);

    struct {
        const char* type;
        bool bound;
    } cases[] = {{"eeprom24", true}, {"vendor,eeprom24", true}, {"eeprom", false}, {"vendor", false}};
    // Each row gets its own address, 0x50 to 0x53, so no client is refused as a duplicate.
    u16 addr = 0x50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        i2c_client* cl = client(&a.adap, c.type, addr++);
        ASSERT_FALSE(IS_ERR(cl));
        // The driver is already registered, so binding happens while the client is created and can
        // be checked at once. Only the full name after the comma matches: "eeprom" is a mere
        // beginning of it and "vendor" is just the prefix. That leaves two probes from four
        // clients.
        EXPECT_EQ(cl->dev.driver == &drv.driver, c.bound);
        EXPECT_EQ(probe_counter::last_id, nullptr);  // no id table
    }
    EXPECT_EQ(probe_counter::probes, 2);
    i2c_del_driver(&drv);
}

TEST_F(I2cTest, IdTableMatchHandsTheEntryToProbe)
{
    model_bus& a = bus();
    ASSERT_EQ(add(a), 0);
    static const i2c_device_id ids[] = {{"alpha", 1}, {"beta", 2}, {}};
    i2c_driver drv{};
    drv.driver.name = "ids";
    drv.id_table = ids;
    drv.probe = probe_counter::probe;
    drv.remove = probe_counter::remove;
    ASSERT_EQ(i2c_add_driver(&drv), 0);
    // Reset after the driver was added and before the client exists, so the count covers this
    // client alone.
    probe_counter::probes = 0;
    i2c_client* c = client(&a.adap, "beta", 0x10);
    ASSERT_FALSE(IS_ERR(c));
    EXPECT_EQ(probe_counter::probes, 1);
    ASSERT_NE(probe_counter::last_id, nullptr);
    EXPECT_EQ(probe_counter::last_id->driver_data, 2u);
    // A missing client or a missing table gives no match instead of a crash.
    EXPECT_EQ(i2c_match_id(ids, nullptr), nullptr);
    EXPECT_EQ(i2c_match_id(nullptr, c), nullptr);
    i2c_del_driver(&drv);
    // Removing the driver only unbinds the client; the device stays registered, so the pointer can
    // still be read.
    EXPECT_EQ(c->dev.driver, nullptr);
}

// Detection needs a class bit shared by driver and adapter, an address in the driver's list, a
// chip that answers there and a detect callback that accepts it. It runs both when a driver is
// added to existing adapters and when an adapter appears after the driver.
TEST_F(I2cTest, DetectionFromEitherSideAndItsRemoval)
{
    static const u16 addresses[] = {0x48, 0x49, 0x4a, I2C_ADDRS_END};
    i2c_driver drv{};
    drv.driver.name = "sensor";
    drv.class_ = 0x1;
    drv.address_list = addresses;
    // The callback has to fill in the type, which names the new client. A negative return declines
    // the address without stopping the others.
    drv.detect = [](i2c_client* c, i2c_board_info* info) {
        if (c->addr == 0x4a)
            return -ENODEV;
        (void)strscpy(info->type, "sensor", sizeof(info->type));
        return 0;
    };
    // Adapter first, then the driver.
    model_bus& a = bus("a");
    a.adap.class_ = 0x1;
    // Indexing the map is enough to put a chip at that address. 0x49 gets none and does not
    // answer.
    a.chips[0x48];
    a.chips[0x4a];
    ASSERT_EQ(add(a), 0);
    ASSERT_EQ(i2c_add_driver(&drv), 0);
    EXPECT_EQ(children(&a.adap), (std::vector<std::string>{"0-0048"}));  // 0x49 is silent, 0x4a declined
    // 0x48 is outside the read-only ranges: probed with a quick write.
    ASSERT_FALSE(a.log.empty());
    EXPECT_EQ(a.log[0].len, 0);
    EXPECT_EQ(a.log[0].flags & I2C_MSG_READ, 0);

    // Driver first, then an adapter; one of another class gets nothing.
    model_bus& b = bus("b");
    b.adap.class_ = 0x1;
    b.chips[0x49];
    ASSERT_EQ(add(b), 0);
    EXPECT_EQ(children(&b.adap), (std::vector<std::string>{"1-0049"}));
    model_bus& c = bus("c");
    // 0x2 and the driver's 0x1 share no bit, so the chip at 0x48 is not even addressed: the
    // message log stays empty.
    c.adap.class_ = 0x2;
    c.chips[0x48];
    ASSERT_EQ(add(c), 0);
    EXPECT_TRUE(children(&c.adap).empty());
    EXPECT_TRUE(c.log.empty());

    // Clients created by detection belong to the driver and vanish with it, while the adapters
    // remain registered.
    i2c_del_driver(&drv);
    EXPECT_TRUE(children(&a.adap).empty());
    EXPECT_TRUE(children(&b.adap).empty());
}

TEST_F(I2cTest, DetectionStopsAtAnInvalidAddress)
{
    // 0x07 lies below the strict range. It ends the walk through the list, so 0x48 before it
    // becomes a client and 0x49 after it does not, although a chip answers there.
    static const u16 addresses[] = {0x48, 0x07, 0x49, I2C_ADDRS_END};
    i2c_driver drv{};
    drv.driver.name = "sensor";
    drv.class_ = 0x1;
    drv.address_list = addresses;
    drv.detect = [](i2c_client*, i2c_board_info* info) {
        (void)strscpy(info->type, "sensor", sizeof(info->type));
        return 0;
    };
    ASSERT_EQ(i2c_add_driver(&drv), 0);
    model_bus& a = bus();
    a.adap.class_ = 0x1;
    a.chips[0x48];
    a.chips[0x49];
    ASSERT_EQ(add(a), 0);
    EXPECT_TRUE(logged("Invalid probe address 0x07")) << test_log;
    EXPECT_EQ(children(&a.adap), (std::vector<std::string>{"0-0048"}));
    i2c_del_driver(&drv);
}

// The list is tried in order: 0x03 is outside the strict range, 0x51 has no chip, 0x52 is held by
// a client, and 0x50 answers and becomes the new client.
TEST_F(I2cTest, ProbedDeviceSkipsInvalidBusyAndSilentAddresses)
{
    model_bus& a = bus();
    a.chips[0x50];
    a.chips[0x52];
    ASSERT_EQ(add(a), 0);
    ASSERT_FALSE(IS_ERR(client(&a.adap, "held", 0x52)));
    static const u16 list[] = {0x03, 0x51, 0x52, 0x50, I2C_ADDRS_END};
    i2c_board_info info{};
    (void)strscpy(info.type, "found", sizeof(info.type));
    // Drops earlier traffic, so the log holds the probes alone: the failed one at 0x51 and the
    // successful one at 0x50.
    a.log.clear();
    i2c_client* c = i2c_new_probed_device(&a.adap, &info, list, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->addr, 0x50);
    EXPECT_TRUE(logged("Invalid 7-bit address 0x03")) << test_log;
    // 0x50-0x5f are probed by reading a byte, never by a quick write; 0x52 was not probed at all.
    ASSERT_EQ(a.log.size(), 2u);
    for (const auto& m : a.log) {
        EXPECT_EQ(m.flags & I2C_MSG_READ, I2C_MSG_READ);
        EXPECT_EQ(m.len, 1);
        EXPECT_NE(m.addr, 0x52);
    }
    static const u16 none[] = {0x51, I2C_ADDRS_END};
    // When no address answers the result is null and not an error pointer, which is why the
    // successful call above is checked against null too.
    EXPECT_EQ(i2c_new_probed_device(&a.adap, &info, none, nullptr), nullptr);
}

// ---- device tree ----

TEST_F(I2cTest, TreeChildrenBecomeClientsAndFailuresMayRetry)
{
    load(R"(/ {
        ctrl {
            #address-cells = <1>; #size-cells = <0>;
            rtc@68 { compatible = "vendor,rtc"; reg = <0x68>; wakeup-source; };
            wide@80000050 { compatible = "vendor,wide"; reg = <0x80000050>; };
            bad@90 { compatible = "vendor,bad"; reg = <0x90>; };
            off@20 { compatible = "vendor,off"; reg = <0x20>; status = "disabled"; };
        };
    };)");
    // Bit 31 of the reg value marks a ten-bit address, so 0x80000050 gives the client 0-a050. 0x90
    // is too large for 7 bits and fails without stopping its siblings, and the disabled node is
    // passed over.
    model_bus& a = bus();
    a.adap.dev.of_node = of_find_node_by_path("/ctrl");
    ASSERT_EQ(add(a), 0);
    EXPECT_EQ(children(&a.adap), (std::vector<std::string>{"0-0068", "0-a050"}));
    EXPECT_TRUE(logged("Failed to create I2C device for /ctrl/bad@90")) << test_log;
    of_node* bad = of_find_node_by_path("/ctrl/bad@90");
    // The flag marks a node that already has its device. It is taken back after the failure, so a
    // later attempt is not skipped.
    EXPECT_FALSE(of_node_check_flag(bad, OF_POPULATED));

    i2c_client* rtc = of_find_i2c_device_by_node(of_find_node_by_path("/ctrl/rtc@68"));
    ASSERT_NE(rtc, nullptr);
    // The client's name is the compatible string without the vendor part, and the wakeup-source
    // property gives it its only flag.
    EXPECT_STREQ(rtc->name, "rtc");
    EXPECT_EQ(rtc->flags, I2C_CLIENT_WAKE);
    // The lookup by node returned the client with a reference held, which is given back here; the
    // adapter lookup below is balanced in the same way.
    i2c_release_client(rtc);
    i2c_adapter* found = of_get_i2c_adapter_by_node(a.adap.dev.of_node);
    EXPECT_EQ(found, &a.adap);
    i2c_put_adapter(found);

    // Unregistering a tree client clears its flag, so the next registration creates it again.
    i2c_del_adapter(&a.adap);
    added.clear();
    EXPECT_FALSE(of_node_check_flag(of_find_node_by_path("/ctrl/rtc@68"), OF_POPULATED));
    // The deletion cleared the device record together with this pointer, so the node has to be set
    // again or no children would be found.
    a.adap.dev.of_node = of_find_node_by_path("/ctrl");
    ASSERT_EQ(add(a), 0);
    EXPECT_EQ(children(&a.adap).size(), 2u);
}

// A driver's extra addresses: an ancillary client takes the address its node names for it in
// "reg-names" (the default otherwise), and a managed dummy goes with the resources it was
// taken under.
TEST_F(I2cTest, AncillaryAddressesAndManagedDummies)
{
    load(R"(/ {
        ctrl {
            #address-cells = <1>; #size-cells = <0>;
            codec@1a { compatible = "vendor,codec"; reg = <0x1a 0x2c>; reg-names = "main", "aux"; };
        };
    };)");
    model_bus& a = bus();
    a.adap.dev.of_node = of_find_node_by_path("/ctrl");
    ASSERT_EQ(add(a), 0);
    i2c_client* codec = of_find_i2c_device_by_node(of_find_node_by_path("/ctrl/codec@1a"));
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->addr, 0x1a);

    // "aux" is the second entry of reg-names, so the second reg cell, 0x2c, is used and the
    // default 0x40 is ignored. For "missing" there is no entry and the default applies.
    i2c_client* aux = i2c_new_ancillary_device(codec, "aux", 0x40);
    ASSERT_FALSE(IS_ERR(aux));
    EXPECT_EQ(aux->addr, 0x2c);
    i2c_client* other = i2c_new_ancillary_device(codec, "missing", 0x40);
    ASSERT_FALSE(IS_ERR(other));
    EXPECT_EQ(other->addr, 0x40);
    // An address in use is refused like any other client's.
    EXPECT_EQ(PTR_ERR(i2c_new_ancillary_device(codec, "aux", 0x41)), -EBUSY);

    // The group marks where the managed resources of this step begin, so releasing it takes the
    // dummy and leaves the codec client alone.
    void* group = devres_open_group(&codec->dev, nullptr, GFP_KERNEL);
    ASSERT_NE(group, nullptr);
    i2c_client* managed = devm_i2c_new_dummy_device(&codec->dev, &a.adap, 0x42);
    ASSERT_FALSE(IS_ERR(managed));
    EXPECT_EQ(PTR_ERR(devm_i2c_new_dummy_device(&codec->dev, &a.adap, 0x42)), -EBUSY);
    EXPECT_EQ(children(&a.adap), (std::vector<std::string>{"0-001a", "0-002c", "0-0040", "0-0042"}));
    // The return value counts the released resources. The ancillary clients were not taken as
    // managed ones: they outlive the release and have to be unregistered by hand below.
    EXPECT_GT(devres_release_group(&codec->dev, group), 0);
    EXPECT_EQ(children(&a.adap), (std::vector<std::string>{"0-001a", "0-002c", "0-0040"}));

    i2c_unregister_device(aux);
    i2c_unregister_device(other);
    i2c_release_client(codec);
    EXPECT_EQ(children(&a.adap), (std::vector<std::string>{"0-001a"}));
}

// A client whose interrupt controller has no domain yet is not probed: its probe is deferred,
// the driver not called, and the client waits on the deferred list.
TEST_F(I2cTest, AClientWhoseInterruptParentIsMissingIsDeferred)
{
    load(R"(/ {
        intc: intc { interrupt-controller; #interrupt-cells = <1>; };
        ctrl {
            #address-cells = <1>; #size-cells = <0>;
            sensor@48 { compatible = "vendor,sensor"; reg = <0x48>; interrupt-parent = <&intc>; interrupts = <5>; };
            plain@49 { compatible = "vendor,sensor"; reg = <0x49>; };
        };
    };)");
    model_bus& a = bus();
    a.adap.dev.of_node = of_find_node_by_path("/ctrl");
    ASSERT_EQ(add(a), 0);
    static const of_device_id matches[] = {{"", "", "vendor,sensor", nullptr}, {}};
    i2c_driver drv;
    probe_counter::tree_driver(drv, "sensordrv", matches);
    // The clients exist already, so adding the driver tries both. The one whose interrupt cannot
    // be mapped yet stays unbound, and the other is probed normally, so the count is 1.
    ASSERT_EQ(i2c_add_driver(&drv), 0);
    EXPECT_EQ(probe_counter::probes, 1) << "only the client without an interrupt";
    i2c_client* sensor = of_find_i2c_device_by_node(of_find_node_by_path("/ctrl/sensor@48"));
    i2c_client* plain = of_find_i2c_device_by_node(of_find_node_by_path("/ctrl/plain@49"));
    ASSERT_NE(sensor, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(sensor->dev.driver, nullptr);
    EXPECT_EQ(plain->dev.driver, &drv.driver);
    // Zero-filled, so the strstr searches below find a terminated string.
    char buf[256] = {};
    ASSERT_GT(deferred_devices_show(buf, sizeof(buf)), 0);
    EXPECT_NE(strstr(buf, "0-0048"), nullptr) << buf;
    EXPECT_EQ(strstr(buf, "0-0049"), nullptr) << buf;
    i2c_release_client(sensor);
    i2c_release_client(plain);
    i2c_del_driver(&drv);
}

// ---- SMBus ----

TEST_F(I2cTest, PecIsTheCrc8OfTheMessageBytes)
{
    // Worked with the polynomial 0x07 and a start value of 0: the code is 0x20 after 0x61, 0xc9
    // after 0x62 and 0x5f after 0x63. Passing 0x20 back in as the start value for the last two
    // bytes therefore ends at the same 0x5f.
    const u8 abc[] = {0x61, 0x62, 0x63};
    EXPECT_EQ(i2c_smbus_pec(0, abc, 3), 0x5f);
    // Continuing over the pieces gives the code of the whole.
    EXPECT_EQ(i2c_smbus_pec(i2c_smbus_pec(0, abc, 1), abc + 1, 2), 0x5f);
}

// The messages each protocol builds, as the adapter receives them.
TEST_F(I2cTest, EmulatedTransactionsShapeTheirMessages)
{
    model_bus& a = bus();
    model_chip& chip = a.chips[0x50];
    for (unsigned i = 0; i < 256; i++)
        chip.regs[i] = u8(i ^ 0xa5);
    chip.block_count = 3;
    ASSERT_EQ(add(a), 0);

    constexpr u16 R = I2C_MSG_READ;
    struct shape {
        u16 flags;
        u16 len;
        std::vector<u8> data;
    };
    // Expected messages for each protocol. Data is listed only for writes, as a read has nothing
    // to send. A block write sends its count, so two bytes make four: command, 2, 0xaa, 0xbb. An
    // I2C block write leaves the count out and sends three. Reads flagged I2C_MSG_RECV_LEN start
    // with length 1, since the chip's first byte tells how many follow.
    struct {
        const char* what;
        char rw;
        int protocol;
        u8 command;
        std::vector<u8> block;  // the data handed in (block[0] a count)
        std::vector<shape> msgs;
    } cases[] = {
        {"quick write", I2C_SMBUS_WRITE, SMBUS_PROTO_QUICK, 0, {}, {{0, 0, {}}}},
        {"quick read", I2C_SMBUS_READ, SMBUS_PROTO_QUICK, 0, {}, {{R, 0, {}}}},
        {"byte read", I2C_SMBUS_READ, SMBUS_PROTO_BYTE, 0, {}, {{R, 1, {}}}},
        {"byte write", I2C_SMBUS_WRITE, SMBUS_PROTO_BYTE, 0x12, {}, {{0, 1, {0x12}}}},
        {"byte data read", I2C_SMBUS_READ, SMBUS_PROTO_BYTE_DATA, 0x10, {}, {{0, 1, {0x10}}, {R, 1, {}}}},
        {"byte data write", I2C_SMBUS_WRITE, SMBUS_PROTO_BYTE_DATA, 0x10, {0x77}, {{0, 2, {0x10, 0x77}}}},
        {"word data read", I2C_SMBUS_READ, SMBUS_PROTO_WORD_DATA, 0x10, {}, {{0, 1, {0x10}}, {R, 2, {}}}},
        {"word data write", I2C_SMBUS_WRITE, SMBUS_PROTO_WORD_DATA, 0x10, {0x34, 0x12}, {{0, 3, {0x10, 0x34, 0x12}}}},
        {"process call", I2C_SMBUS_WRITE, SMBUS_PROTO_PROC_CALL, 0x10, {0x34, 0x12},
         {{0, 3, {0x10, 0x34, 0x12}}, {R, 2, {}}}},
        {"block read", I2C_SMBUS_READ, SMBUS_PROTO_BLOCK_DATA, 0x10, {},
         {{0, 1, {0x10}}, {R | I2C_MSG_RECV_LEN | I2C_MSG_DMA_SAFE, 1, {}}}},
        {"block write", I2C_SMBUS_WRITE, SMBUS_PROTO_BLOCK_DATA, 0x10, {2, 0xaa, 0xbb},
         {{I2C_MSG_DMA_SAFE, 4, {0x10, 2, 0xaa, 0xbb}}}},
        {"block process call", I2C_SMBUS_WRITE, SMBUS_PROTO_BLOCK_PROC_CALL, 0x10, {1, 0xaa},
         {{I2C_MSG_DMA_SAFE, 3, {0x10, 1, 0xaa}}, {R | I2C_MSG_RECV_LEN | I2C_MSG_DMA_SAFE, 1, {}}}},
        {"i2c block read", I2C_SMBUS_READ, SMBUS_PROTO_I2C_BLOCK_DATA, 0x10, {4},
         {{0, 1, {0x10}}, {R | I2C_MSG_DMA_SAFE, 4, {}}}},
        {"i2c block write", I2C_SMBUS_WRITE, SMBUS_PROTO_I2C_BLOCK_DATA, 0x10, {2, 0xaa, 0xbb},
         {{I2C_MSG_DMA_SAFE, 3, {0x10, 0xaa, 0xbb}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        a.log.clear();
        i2c_smbus_data data{};
        // The byte and word values share storage with block, so the bytes listed in a row serve
        // every protocol. {0x34, 0x12} is the word 0x1234 on a little-endian host and goes out low
        // byte first.
        for (size_t i = 0; i < c.block.size(); i++)
            data.block[i] = c.block[i];
        EXPECT_EQ(i2c_smbus_xfer(&a.adap, 0x50, 0, c.rw, c.command, c.protocol, &data), 0);
        // Must stop the test when the counts differ, because the loop below indexes the log by the
        // expected messages.
        ASSERT_EQ(a.log.size(), c.msgs.size());
        for (size_t i = 0; i < c.msgs.size(); i++) {
            EXPECT_EQ(a.log[i].addr, 0x50);
            EXPECT_EQ(a.log[i].flags, c.msgs[i].flags) << i;
            EXPECT_EQ(a.log[i].len, c.msgs[i].len) << i;
            EXPECT_EQ(a.log[i].data, c.msgs[i].data) << i;
        }
    }
}

TEST_F(I2cTest, EmulatedReadsReturnTheDevicesBytes)
{
    model_bus& a = bus();
    model_chip& chip = a.chips[0x50];
    // Register n holds n + 1, so a returned value also shows which register it came from: 0x10
    // gives 0x11.
    for (unsigned i = 0; i < 256; i++)
        chip.regs[i] = u8(i + 1);
    chip.block_count = 3;
    ASSERT_EQ(add(a), 0);
    i2c_client* c = client(&a.adap, "chip", 0x50);
    ASSERT_FALSE(IS_ERR(c));

    EXPECT_EQ(i2c_smbus_read_byte_data(c, 0x10), 0x11);
    EXPECT_EQ(i2c_smbus_read_word_data(c, 0x10), 0x1211);  // first byte received is the low one
    u8 values[SMBUS_BLOCK_MAX] = {};
    EXPECT_EQ(i2c_smbus_read_block_data(c, 0x20, values), 3);
    EXPECT_EQ(values[0], 0x21);
    EXPECT_EQ(values[2], 0x23);
    EXPECT_EQ(i2c_smbus_read_i2c_block_data(c, 0x30, 40, values), 32);  // clipped
    // The last of the 32 bytes comes from register 0x30 + 31 = 0x4f, which holds 0x50.
    EXPECT_EQ(values[31], 0x30 + 32);
    EXPECT_EQ(i2c_smbus_write_byte_data(c, 0x40, 0x99), 0);
    EXPECT_EQ(chip.regs[0x40], 0x99);
    // A plain byte read sends no command, so the chip answers from its current pointer: register
    // 0x7f holds 0x80.
    chip.pointer = 0x7f;
    EXPECT_EQ(i2c_smbus_read_byte(c), 0x80);
    // An empty address answers with the controller's error.
    i2c_client* absent = client(&a.adap, "none", 0x51);
    // Creating a client does not address the chip, so this succeeds on an empty address; only the
    // transfer fails.
    ASSERT_FALSE(IS_ERR(absent));
    EXPECT_EQ(i2c_smbus_read_byte_data(absent, 0), -ENXIO);
}

TEST_F(I2cTest, PecOnByteDataReadCoversBothMessages)
{
    model_bus& a = bus();
    model_chip& chip = a.chips[0x50];
    chip.regs[0x10] = 0x5a;
    chip.pec = true;
    ASSERT_EQ(add(a), 0);
    i2c_client* c = client(&a.adap, "chip", 0x50, I2C_CLIENT_PEC);
    ASSERT_FALSE(IS_ERR(c));

    // The code runs over the write and the read together, both address bytes included. The caller
    // gets just the value; the extra byte received is checked and dropped.
    EXPECT_EQ(i2c_smbus_read_byte_data(c, 0x10), 0x5a);
    ASSERT_EQ(a.log.size(), 2u);
    EXPECT_EQ(a.log[0].data, (std::vector<u8>{0x10}));
    EXPECT_EQ(a.log[1].len, 2);  // the value and the code
    chip.corrupt_pec = true;
    EXPECT_EQ(i2c_smbus_read_byte_data(c, 0x10), -EBADMSG);
    chip.corrupt_pec = false;

    // A write carries its code as the last byte: CRC-8 of address, command and value.
    a.log.clear();
    EXPECT_EQ(i2c_smbus_write_byte_data(c, 0x11, 0x22), 0);
    // The address byte, 0x50 << 1 = 0xa0 with the write bit clear, counts towards the code but is
    // not part of the message data. So the message is command, value and code.
    const u8 covered[] = {0xa0, 0x11, 0x22};
    ASSERT_EQ(a.log.size(), 1u);
    EXPECT_EQ(a.log[0].data, (std::vector<u8>{0x11, 0x22, i2c_smbus_pec(0, covered, 3)}));

    // Quick commands never carry a code, nor do I2C block transfers.
    a.log.clear();
    // The flag asks for a code, yet the message must stay empty: a byte added to a quick command
    // would change what it is.
    EXPECT_EQ(i2c_smbus_xfer(&a.adap, 0x50, I2C_CLIENT_PEC, I2C_SMBUS_WRITE, 0, SMBUS_PROTO_QUICK, nullptr), 0);
    ASSERT_EQ(a.log.size(), 1u);
    EXPECT_EQ(a.log[0].len, 0);
}

TEST_F(I2cTest, SmbusRefusalsAndClipping)
{
    model_bus& a = bus();
    model_chip& chip = a.chips[0x50];
    ASSERT_EQ(add(a), 0);
    i2c_client* c = client(&a.adap, "chip", 0x50);
    ASSERT_FALSE(IS_ERR(c));

    // One more than the 32 bytes a block may hold. A count received from the chip is refused as a
    // protocol error, while the same count handed in by the caller below is -EINVAL.
    chip.block_count = 33;
    u8 values[SMBUS_BLOCK_MAX + 8] = {};
    EXPECT_EQ(i2c_smbus_read_block_data(c, 0, values), -EPROTO);
    EXPECT_TRUE(logged("Invalid block size returned: 33")) << test_log;

    i2c_smbus_data data{};
    // The first byte is the count for both calls: the bytes to send for the block write, the bytes
    // wanted for the I2C block read.
    data.block[0] = 33;
    EXPECT_EQ(i2c_smbus_xfer(&a.adap, 0x50, 0, I2C_SMBUS_WRITE, 0, SMBUS_PROTO_BLOCK_DATA, &data), -EINVAL);
    EXPECT_TRUE(logged("Invalid block write size 33"));
    EXPECT_EQ(i2c_smbus_xfer(&a.adap, 0x50, 0, I2C_SMBUS_READ, 0, SMBUS_PROTO_I2C_BLOCK_DATA, &data), -EINVAL);
    EXPECT_TRUE(logged("Invalid block read size 33"));
    for (int protocol : {SMBUS_PROTO_RESERVED, 9}) {
        test_log.clear();
        EXPECT_EQ(i2c_smbus_xfer(&a.adap, 0x50, 0, I2C_SMBUS_READ, 0, protocol, &data), -EOPNOTSUPP);
        EXPECT_TRUE(logged("Unsupported transaction " + std::to_string(protocol))) << test_log;
    }

    a.log.clear();
    u8 forty[40];
    for (u8 i = 0; i < 40; i++)
        forty[i] = i;
    // The helper clips 40 to 32, where the raw transfer above refuses 33. The message is 1 + 1 +
    // 32 = 34 bytes long, and its last byte is forty[31].
    EXPECT_EQ(i2c_smbus_write_block_data(c, 0x05, 40, forty), 0);
    ASSERT_EQ(a.log.size(), 1u);
    EXPECT_EQ(a.log[0].len, 34);  // command, count 32, 32 bytes
    EXPECT_EQ(a.log[0].data[1], 32);
    EXPECT_EQ(a.log[0].data[33], 31);
}

TEST_F(I2cTest, BlockReadEmulatedByWordsThenBytes)
{
    model_bus& a = bus();
    // The adapter offers byte and word reads but no I2C block read, which forces the emulation.
    // Five bytes are then read as two words and one byte.
    a.caps = I2C_CAP_PLAIN | I2C_CAP_SMBUS_READ_BYTE_DATA | I2C_CAP_SMBUS_READ_WORD_DATA;
    model_chip& chip = a.chips[0x50];
    for (unsigned i = 0; i < 256; i++)
        chip.regs[i] = u8(i);
    ASSERT_EQ(add(a), 0);
    i2c_client* c = client(&a.adap, "chip", 0x50);
    ASSERT_FALSE(IS_ERR(c));

    u8 values[5] = {};
    a.log.clear();
    EXPECT_EQ(i2c_smbus_read_i2c_block_data_or_emulated(c, 0xfe, 5, values), 5);
    // Word reads at 0xfe and 0x00 (the command wraps), a byte read at 0x02.
    std::vector<std::pair<u8, u16>> reads;
    // Each emulated read logs two messages, the command write and the data read, so the log is
    // walked in pairs. The bound i + 1 keeps the second of the pair inside the log.
    for (size_t i = 0; i + 1 < a.log.size(); i += 2)
        reads.emplace_back(a.log[i].data[0], a.log[i + 1].len);
    EXPECT_EQ(reads, (std::vector<std::pair<u8, u16>>{{0xfe, 2}, {0x00, 2}, {0x02, 1}}));
    EXPECT_EQ(std::vector<u8>(values, values + 5), (std::vector<u8>{0xfe, 0xff, 0x00, 0x01, 0x02}));

    // Without the byte read capability there is nothing left to emulate with, so the call is
    // refused.
    a.caps = I2C_CAP_PLAIN;
    EXPECT_EQ(i2c_smbus_read_i2c_block_data_or_emulated(c, 0, 5, values), -EOPNOTSUPP);
}

TEST_F(I2cTest, NativeSmbusRoutineAndItsFallback)
{
    model_bus& a = bus();
    a.chips[0x50].regs[3] = 0x42;
    a.with_native_smbus();
    ASSERT_EQ(add(a), 0);
    i2c_client* c = client(&a.adap, "chip", 0x50);
    ASSERT_FALSE(IS_ERR(c));

    a.native_result = 0;
    a.log.clear();
    EXPECT_EQ(i2c_smbus_write_byte(c, 1), 0);
    // The native routine did the transfer alone; the empty log shows that no plain message was
    // sent.
    EXPECT_EQ(a.native_calls, 1);
    EXPECT_TRUE(a.log.empty());

    // Declined by the routine: emulated over the master transfer.
    a.native_result = -EOPNOTSUPP;
    EXPECT_EQ(i2c_smbus_read_byte_data(c, 3), 0x42);
    EXPECT_EQ(a.native_calls, 2);
    // The emulated byte read is one command write and one data read.
    EXPECT_EQ(a.log.size(), 2u);

    // Arbitration lost: retried as often as the adapter allows, then the loss is returned.
    a.adap.retries = 2;
    a.native_result = -EAGAIN;
    EXPECT_EQ(i2c_smbus_write_byte(c, 1), -EAGAIN);
    EXPECT_EQ(a.native_calls, 5);

    // Without a master transfer the routine's refusal stands.
    a.algo.master_xfer = nullptr;
    a.native_result = -EOPNOTSUPP;
    EXPECT_EQ(i2c_smbus_write_byte(c, 1), -EOPNOTSUPP);
}

TEST_F(I2cTest, DeviceIdentityDecodesTheReservedAddressReply)
{
    model_bus& a = bus();
    // The identity is read from the reserved address 0x7c, with the client's own address as the
    // command, and comes back as three bytes.
    model_chip& id = a.chips[0x7c];
    // Command byte = client address << 1 (0x50 << 1 = 0xa0).
    id.regs[0xa0] = 0x12;
    id.regs[0xa1] = 0x34;
    id.regs[0xa2] = 0x5e;
    ASSERT_EQ(add(a), 0);
    i2c_client* c = client(&a.adap, "chip", 0x50);
    ASSERT_FALSE(IS_ERR(c));
    i2c_device_identity ident{};
    ASSERT_EQ(i2c_get_device_id(c, &ident), 0);
    // The 24 bits split into 12, 9 and 3. From 0x12 0x34 0x5e, the manufacturer is 0x12 and the
    // high half of 0x34, so 0x123. The part is the low 4 shifted by 5 plus 0x5e >> 3, so 0x80 +
    // 0x0b = 0x8b. The revision is the low three bits, 6.
    EXPECT_EQ(ident.manufacturer_id, 0x123);
    EXPECT_EQ(ident.part_id, ((0x4 << 5) | (0x5e >> 3)));
    EXPECT_EQ(ident.die_revision, 0x5e & 7);
    a.caps = I2C_CAP_PLAIN;
    EXPECT_EQ(i2c_get_device_id(c, &ident), -EOPNOTSUPP);
}

}  // namespace

namespace {

TEST_F(I2cTest, HostNotifyMapsClientsAndRunsTheirHandler)
{
    model_bus& a = bus();
    // Set before registration, because the interrupt domain checked below is created while the
    // adapter is added.
    a.caps |= I2C_CAP_HOST_NOTIFY;
    ASSERT_EQ(add(a), 0);
    ASSERT_NE(a.adap.host_notify_domain, nullptr);

    static const i2c_device_id ids[] = {{"notifier", 0}, {}};
    i2c_driver drv{};
    drv.driver.name = "notifier";
    drv.id_table = ids;
    drv.probe = probe_counter::probe;
    drv.remove = probe_counter::remove;
    ASSERT_EQ(i2c_add_driver(&drv), 0);
    // The driver is registered first, so the client is probed during its creation, and the flag
    // makes it receive an interrupt from the adapter's domain.
    i2c_client* c = client(&a.adap, "notifier", 0x2a, I2C_CLIENT_HOST_NOTIFY);
    ASSERT_FALSE(IS_ERR(c));
    ASSERT_GT(c->irq, 0);

    static int notified;
    notified = 0;
    // The client is the cookie of this handler, and free_irq below must be given the same pointer
    // to find it.
    ASSERT_EQ(request_irq(unsigned(c->irq), [](int, void*) -> irqreturn_t { notified++; return IRQ_CLAIMED; }, 0, "notify", c), 0);
    {
        irq_save_guard irq;  // as from the controller's interrupt handler
        EXPECT_EQ(i2c_handle_smbus_host_notify(&a.adap, 0x2a), 0);
    }
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(i2c_handle_smbus_host_notify(&a.adap, 0x2b), -ENXIO);  // nothing mapped there
    EXPECT_EQ(i2c_handle_smbus_host_notify(nullptr, 0x2a), -EINVAL);
    // The handler is released before the driver goes, because the removal drops the client's
    // interrupt number.
    free_irq(unsigned(c->irq), c);
    i2c_del_driver(&drv);
    EXPECT_EQ(c->irq, 0);  // removal forgets the interrupt
}

TEST_F(I2cTest, StaticBoardEntriesBecomeClientsOfTheirReservedBus)
{
    // The entries are local objects linked into a global list, so they must be unlinked again
    // before the function returns.
    i2c_board_list_entry entries[2] = {};
    entries[0].busnum = 0;
    (void)strscpy(entries[0].board_info.type, "board", sizeof(entries[0].board_info.type));
    entries[0].board_info.addr = 0x33;
    entries[1].busnum = 0;
    (void)strscpy(entries[1].board_info.type, "bad", sizeof(entries[1].board_info.type));
    entries[1].board_info.addr = 0x90;
    for (auto& e : entries)
        list_push_back(&e.list, &__i2c_board_list);
    // Board entries are looked up only for numbers below the first dynamic one. Bus 0 now
    // qualifies, and the second adapter gets the dynamic number 1 and does not.
    __i2c_first_dynamic_bus_num = 1;  // bus 0 is the board's

    model_bus& zero = bus("zero");
    ASSERT_EQ(add(zero, 0), 0);
    // The entry with the invalid address 0x90 is reported and passed over; it neither stops the
    // other entry nor fails the registration of the adapter.
    EXPECT_EQ(children(&zero.adap), (std::vector<std::string>{"0-0033"}));
    EXPECT_TRUE(logged("Can't create device at 0x90")) << test_log;
    // A dynamically numbered adapter never takes board entries.
    model_bus& dyn = bus("dynamic");
    ASSERT_EQ(add(dyn), 0);
    EXPECT_TRUE(children(&dyn.adap).empty());
    for (auto& e : entries)
        list_unlink(&e.list);
}

}  // namespace
