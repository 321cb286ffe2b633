// Devlink parameters: registration checks and their undo, the parameter message per mode
// (published values, driverinit values), the set command's validation, driverinit storage,
// the dump's skipping, and port parameters.
#include "devlink_fixture.h"

#include <map>

namespace varnu::nltest {
namespace {

// Fixture whose driver callbacks are static functions that find the fixture again through of(d).
// They count their calls and keep what they were given, so a case can tell a value the driver
// supplied from one devlink had stored, and a refused request from one that reached the driver.
struct ParamTest : DevlinkTest {
    // The base of what get reports. The string case also uses it as a switch: nonzero gives a
    // terminated string, zero an unterminated one.
    u32 runtime_value = 7;
    int set_calls = 0;
    int get_calls = 0;
    // A full copy of the context of the latest set call, value and mode together, so it can be
    // read after the callback has returned.
    devlink_param_ctx last_set = {};
    devlink_port port = {};  // outlives the case body: TearDown removes it
    // What validate returns. Zero, the default, accepts every value; a negative errno refuses it
    // and also puts a text in the ack.
    int validate_result = 0;

    // Adds the mode number to runtime_value: with the default 7, run time (mode 0) reads 7 and
    // permanent (mode 2) reads 9.
    static int get(devlink* d, u32, devlink_param_ctx* ctx)
    {
        auto* t = static_cast<ParamTest*>(of(d));
        t->get_calls++;
        ctx->val.as_u32 = t->runtime_value + ctx->mode;  // tells the modes apart
        return 0;
    }
    static int set(devlink* d, u32, devlink_param_ctx* ctx)
    {
        auto* t = static_cast<ParamTest*>(of(d));
        t->set_calls++;
        t->last_set = *ctx;
        return 0;
    }
    static int validate(devlink* d, u32, devlink_param_value, nl_ext_ack* extack)
    {
        auto* t = static_cast<ParamTest*>(of(d));
        if (t->validate_result)
            NL_SET_ERR_MSG(extack, "value refused");
        return t->validate_result;
    }

    // Queues the undo only when registration succeeded, since a refused call has nothing to
    // unregister. The queued lambda keeps the pointer p, not the elements, and runs after the case
    // body, so callers pass static arrays.
    int reg(const devlink_param* p, size_t n)
    {
        int err = devlink_params_register(dl, p, n);
        if (!err)
            cleanups.push_back([this, p, n] { devlink_params_unregister(dl, p, n); });
        return err;
    }

    // The values of a parameter message by mode (as u32; ~0 when the mode carries no data),
    // with the parameter nest's attributes in `keep`.
    static std::map<int, u32> values_by_mode(const dmsg& d, std::vector<tattr>& keep)
    {
        // A mode listed twice would overwrite its earlier entry here, so a case that expects one
        // value also checks the size of the map.
        std::map<int, u32> out;
        const tattr* param = d.find(DL_ATTR_PARAM);
        EXPECT_NE(param, nullptr);
        // EXPECT_NE records a failure but does not leave the function, so the null case has to
        // return by itself.
        if (!param)
            return out;
        // The parsed attributes go into the caller's vector because find_in hands out pointers
        // into it, and callers look up further attributes, such as the type, after this returns.
        keep = param->kids();
        const tattr* list = find_in(keep, DL_ATTR_PARAM_VALUES);
        EXPECT_NE(list, nullptr);
        for (const tattr& v : list->all(DL_ATTR_PARAM_VALUE)) {
            auto kids = v.kids();
            const tattr* mode = find_in(kids, DL_ATTR_PARAM_VALUE_MODE);
            EXPECT_NE(mode, nullptr);
            const tattr* data = find_in(kids, DL_ATTR_PARAM_VALUE_DATA);
            // The fallback ~0u equals a real value of 0xffffffff, so the cases stay with small
            // numbers such as 7 and 99.
            out[mode->u8v()] = data ? data->u32v() : ~0u;
        }
        return out;
    }
};

// Masks of the modes a parameter supports, combined with |. Messages carry the mode number instead
// of the bit: 0 for run time, 1 for driverinit, 2 for permanent.
constexpr u32 RT = dl_param_mode_bit(DL_PARAM_MODE_RUNTIME);
constexpr u32 DI = dl_param_mode_bit(DL_PARAM_MODE_DRIVERINIT);
constexpr u32 PM = dl_param_mode_bit(DL_PARAM_MODE_PERMANENT);

TEST_F(ParamTest, RegistrationRefusesBadDeclarations)
{
    // The rows sit close to each other, so that each errno has one cause. Id 1 with the name
    // max_macs and the generic flag is accepted in the last row; changing only the name gives
    // -ENOENT, and using the name with driver id 20 gives -EEXIST.
    struct {
        const char* what;
        devlink_param p;
        int err;
    } cases[] = {
        {"a driver parameter with a generic name", {20, "max_macs", false, DL_PARAM_TYPE_U32, RT, get, set}, -EEXIST},
        {"a generic id under another name", {1, "macs", true, DL_PARAM_TYPE_U32, RT, get, set}, -ENOENT},
        {"a generic id past the table", {9, "x", true, DL_PARAM_TYPE_U32, RT, get, set}, -EINVAL},
        {"a driver id inside the generic range", {8, "mine", false, DL_PARAM_TYPE_U32, RT, get, set}, -EINVAL},
        {"no name", {20, nullptr, false, DL_PARAM_TYPE_U32, RT, get, set}, -EINVAL},
        {"no mode", {20, "mine", false, DL_PARAM_TYPE_U32, 0, get, set}, -EINVAL},
        {"a generic parameter as declared", {1, "max_macs", true, DL_PARAM_TYPE_U32, RT, get, set}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The declaration lives in the local table, which is enough here because an accepted one
        // is unregistered within the same pass of the loop.
        int err = devlink_params_register(dl, &c.p, 1);
        EXPECT_EQ(err, c.err);
        if (!err)
            devlink_params_unregister(dl, &c.p, 1);
        // Checked after refusals and successes alike: neither may leave an entry behind that would
        // change the outcome of the next row.
        EXPECT_TRUE(list_empty(&dl->param_list));
    }
}

TEST_F(ParamTest, AFailedElementUndoesTheEarlierOnesLastFirst)
{
    // The third element has an id of its own, 22, and only its name repeats, so the refusal comes
    // from the name check after two elements are already in the list.
    static const devlink_param three[] = {
        {20, "first", false, DL_PARAM_TYPE_BOOL, RT, get, set},
        {21, "second", false, DL_PARAM_TYPE_BOOL, RT, get, set},
        {22, "second", false, DL_PARAM_TYPE_BOOL, RT, get, set},  // a name already there
    };
    // The call is all or nothing. It is made directly and not through reg, as there is nothing to
    // undo after a failure.
    EXPECT_EQ(devlink_params_register(dl, three, 3), -EEXIST);
    EXPECT_TRUE(list_empty(&dl->param_list));
    std::vector<std::pair<int, std::string>> seen;
    for (auto& d : notes())
        seen.push_back({d.cmd, find_in(d.find(DL_ATTR_PARAM)->kids(), DL_ATTR_PARAM_NAME)->str()});
    // Two announcements and their mirror image. The refused third element appears in neither half,
    // so listeners see a delete just for what they were told about.
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{DL_CMD_PARAM_NEW, "first"},
                                                              {DL_CMD_PARAM_NEW, "second"},
                                                              {DL_CMD_PARAM_DEL, "second"},
                                                              {DL_CMD_PARAM_DEL, "first"}}));
}

TEST_F(ParamTest, GetShowsPublishedAndDriverinitValuesPerMode)
{
    // All three modes are declared, so a value missing from a reply is due to the publish state or
    // to storage and not to the declaration.
    static const devlink_param p[] = {{30, "depth", false, DL_PARAM_TYPE_U32, RT | DI | PM, get, set}};
    ASSERT_EQ(reg(p, 1), 0);
    devlink_param_value v = {};
    v.as_u32 = 99;
    ASSERT_EQ(devlink_param_driverinit_value_set(dl, 30, v), 0);

    // Asks for the parameter by name and returns its values by mode. The size check is an EXPECT
    // because ASSERT macros return void and cannot be used in a lambda that returns a map; hence
    // the separate test for an empty reply.
    auto get_values = [&] {
        auto r = replies(ask(DL_CMD_PARAM_GET, str_attr(DL_ATTR_PARAM_NAME, "depth")));
        EXPECT_EQ(r.size(), 1u);
        std::map<int, u32> out;
        if (r.empty())
            return out;
        EXPECT_EQ(r[0].cmd, DL_CMD_PARAM_GET);
        std::vector<tattr> keep;
        out = values_by_mode(r[0], keep);
        EXPECT_EQ(find_in(keep, DL_ATTR_PARAM_TYPE)->u8v(), 3) << "u32 goes as netlink type 3";
        // The generic attribute is a flag told by its presence, and a driver's own parameter goes
        // without it.
        EXPECT_EQ(find_in(keep, DL_ATTR_PARAM_GENERIC), nullptr);
        return out;
    };
    EXPECT_EQ(get_values(), (std::map<int, u32>{{1, 99}})) << "unpublished: the driverinit value alone";
    // Shows that an unpublished parameter is answered from storage, without a call to the driver's
    // getter.
    EXPECT_EQ(get_calls, 0);
    devlink_params_publish(dl);
    // Run time is 7 + 0 and permanent 7 + 2, both from the getter. Driverinit stays at the stored
    // 99; had the getter been asked for mode 1 it would have said 8.
    EXPECT_EQ(get_values(), (std::map<int, u32>{{0, 7}, {1, 99}, {2, 9}}));
    devlink_params_unpublish(dl);
    EXPECT_EQ(get_values(), (std::map<int, u32>{{1, 99}}));

    // An unknown name and a missing name are refused with the same errno.
    EXPECT_EQ(status(DL_CMD_PARAM_GET, str_attr(DL_ATTR_PARAM_NAME, "nope")), -EINVAL);
    EXPECT_EQ(status(DL_CMD_PARAM_GET), -EINVAL);
}

TEST_F(ParamTest, SetChecksTypeValueAndMode)
{
    // Only depth has a validate callback, which the last part of the case turns on through
    // validate_result.
    static const devlink_param p[] = {
        {30, "depth", false, DL_PARAM_TYPE_U32, RT | DI, get, set, validate},
        {31, "label", false, DL_PARAM_TYPE_STRING, RT, get, set},
        {32, "fast", false, DL_PARAM_TYPE_BOOL, RT, get, set},
        {33, "nomode", false, DL_PARAM_TYPE_U8, PM, get, set},
    };
    ASSERT_EQ(reg(p, 4), 0);
    auto name = [](const char* n) { return str_attr(DL_ATTR_PARAM_NAME, n); };
    auto type = [](u8 t) { return u8_attr(DL_ATTR_PARAM_TYPE, t); };
    auto mode = [](u8 m) { return u8_attr(DL_ATTR_PARAM_VALUE_MODE, m); };
    auto data16 = attr(DL_ATTR_PARAM_VALUE_DATA, {1, 2});
    auto data32 = u32_attr(DL_ATTR_PARAM_VALUE_DATA, 5);
    // With its NUL this takes 33 bytes, one more than the 32-byte value buffer. The row with 31
    // characters takes exactly 32 and is accepted, so the two rows mark the limit from both sides.
    std::string long32(32, 'a');
    struct {
        const char* what;
        std::vector<u8> attrs;
        int err;
    } cases[] = {
        {"a u32 with a 2-byte payload", cat({name("depth"), type(3), data16, mode(0)}), -EINVAL},
        {"no type", cat({name("depth"), data32, mode(0)}), -EINVAL},
        {"a type of no parameter kind", cat({name("depth"), type(4), data32, mode(0)}), -EINVAL},
        {"another parameter's type", cat({name("depth"), type(1), data32, mode(0)}), -EINVAL},
        {"no value", cat({name("depth"), type(3), mode(0)}), -EINVAL},
        {"no mode", cat({name("depth"), type(3), data32}), -EINVAL},
        {"an unsupported mode", cat({name("depth"), type(3), data32, mode(2)}), -EOPNOTSUPP},
        {"a mode past the known ones", cat({name("depth"), type(3), data32, mode(40)}), -EOPNOTSUPP},
        {"an unknown name", cat({name("width"), type(3), data32, mode(0)}), -EINVAL},
        {"no name", cat({type(3), data32, mode(0)}), -EINVAL},
        {"a string of 32 characters", cat({name("label"), type(5), str_attr(DL_ATTR_PARAM_VALUE_DATA, long32), mode(0)}),
         -EINVAL},
        {"a string without its NUL", cat({name("label"), type(5), attr(DL_ATTR_PARAM_VALUE_DATA, {'a', 'b'}), mode(0)}),
         -EINVAL},
        {"a string of 31 characters", cat({name("label"), type(5), str_attr(DL_ATTR_PARAM_VALUE_DATA, std::string(31, 'b')), mode(0)}), 0},
        {"a u32 at run time", cat({name("depth"), type(3), data32, mode(0)}), 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each row, so the count below belongs to this request alone: 0 when it is
        // refused, exactly 1 when it is accepted.
        set_calls = 0;
        EXPECT_EQ(status(DL_CMD_PARAM_SET, c.attrs), c.err);
        EXPECT_EQ(set_calls, c.err ? 0 : 1);
    }
    // Relies on the order of the table: the last row is the accepted u32 with value 5 in mode 0. A
    // row added after it that reaches the setter would change last_set.
    EXPECT_EQ(last_set.val.as_u32, 5u);
    EXPECT_EQ(last_set.mode, DL_PARAM_MODE_RUNTIME);

    // A bool is true exactly when the value attribute is there.
    ASSERT_EQ(status(DL_CMD_PARAM_SET, cat({name("fast"), type(6), attr(DL_ATTR_PARAM_VALUE_DATA, {}), mode(0)})), 0);
    EXPECT_TRUE(last_set.val.as_bool);
    // For a bool the missing value is a valid request meaning false, whereas the same omission for
    // the u32 above is -EINVAL.
    ASSERT_EQ(status(DL_CMD_PARAM_SET, cat({name("fast"), type(6), mode(0)})), 0);
    EXPECT_FALSE(last_set.val.as_bool);

    // The driver's check runs before the mode is looked at, with the request's ack.
    validate_result = -ERANGE;
    std::string text;
    // The request also lacks its mode, which gave -EINVAL in the table while validate accepted.
    // Getting -ERANGE now proves which check comes first.
    EXPECT_EQ(status(DL_CMD_PARAM_SET, cat({name("depth"), type(3), data32}), &text), -ERANGE);
    EXPECT_EQ(text, "value refused");
}

TEST_F(ParamTest, DriverinitSetIsStoredWithoutTheDriverAndReadBackAfterReload)
{
    // Declared without get and set: a driverinit value is kept by devlink, so registration accepts
    // the missing callbacks.
    static const devlink_param p[] = {{30, "depth", false, DL_PARAM_TYPE_U32, DI}};
    ASSERT_EQ(reg(p, 1), 0);
    // Drops the notice of the registration, so that the next call to notes returns just what the
    // set command sent.
    notes();
    ASSERT_EQ(status(DL_CMD_PARAM_SET, cat({str_attr(DL_ATTR_PARAM_NAME, "depth"), u8_attr(DL_ATTR_PARAM_TYPE, 3),
                                            u32_attr(DL_ATTR_PARAM_VALUE_DATA, 12345),
                                            u8_attr(DL_ATTR_PARAM_VALUE_MODE, DL_PARAM_MODE_DRIVERINIT)})),
              0);
    EXPECT_EQ(set_calls, 0);
    auto n = notes();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].cmd, DL_CMD_PARAM_NEW);
    std::vector<tattr> keep;
    auto values = values_by_mode(n[0], keep);
    // Has to stop the case on failure, because operator[] on the next line would insert a zero for
    // a missing mode.
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[DL_PARAM_MODE_DRIVERINIT], 12345u);

    // The driver reads it back only when it can reload.
    devlink_param_value v = {};
    EXPECT_EQ(devlink_param_driverinit_value_get(dl, 30, &v), -EOPNOTSUPP);
    ops.unload_for_reload = [](devlink*, nl_ext_ack*) { return 0; };
    ops.load_after_reload = [](devlink*, nl_ext_ack*) { return 0; };
    ASSERT_EQ(devlink_param_driverinit_value_get(dl, 30, &v), 0);
    EXPECT_EQ(v.as_u32, 12345u);
    // Id 31 was not registered. With the reload callbacks now in place the errno changes from
    // -EOPNOTSUPP to -EINVAL, so the lookup itself is what fails.
    EXPECT_EQ(devlink_param_driverinit_value_get(dl, 31, &v), -EINVAL);
    ops = {};
}

TEST_F(ParamTest, DumpPassesOverParametersWithoutAValue)
{
    static const devlink_param p[] = {
        {30, "a", false, DL_PARAM_TYPE_U8, DI},
        {31, "b", false, DL_PARAM_TYPE_U32, RT, get, set},
        {32, "c", false, DL_PARAM_TYPE_U16, DI},
    };
    ASSERT_EQ(reg(p, 3), 0);
    devlink_param_value v = {};
    v.as_u16 = 3;
    ASSERT_EQ(devlink_param_driverinit_value_set(dl, 32, v), 0);
    // Parameter b has only a run-time value, which is shown once published; without this call the
    // dump would have nothing to show for it either.
    devlink_params_publish(dl);
    auto r = replies(dump(DL_CMD_PARAM_GET));
    std::vector<std::string> names;
    for (auto& d : r) {
        EXPECT_TRUE(d.flags & NLM_F_MULTI);
        names.push_back(find_in(d.find(DL_ATTR_PARAM)->kids(), DL_ATTR_PARAM_NAME)->str());
    }
    // Parameter a comes first and has no stored value. Finding b and c shows that the dump goes on
    // past it and does not stop with an error.
    EXPECT_EQ(names, (std::vector<std::string>{"b", "c"}));
}

TEST_F(ParamTest, StringValuesOfTheDriverGoOutWithTheirNulAndUnterminatedOnesFail)
{
    static const devlink_param p[] = {{31, "label", false, DL_PARAM_TYPE_STRING, RT,
                                        [](devlink* d, u32, devlink_param_ctx* ctx) {
                                            auto* t = static_cast<ParamTest*>(of(d));
                                            // Nonzero runtime_value gives the four characters with
                                            // their NUL; zero fills the whole buffer and leaves no
                                            // room for one.
                                            if (t->runtime_value)
                                                devlink_param_value_str_fill(&ctx->val, "fw-a");
                                            else
                                                memset(ctx->val.as_str, 'z', sizeof(ctx->val.as_str));
                                            return 0;
                                        },
                                        set}};
    ASSERT_EQ(reg(p, 1), 0);
    devlink_params_publish(dl);
    auto r = replies(ask(DL_CMD_PARAM_GET, str_attr(DL_ATTR_PARAM_NAME, "label")));
    ASSERT_EQ(r.size(), 1u);
    auto param = r[0].find(DL_ATTR_PARAM)->kids();
    auto value = find_in(param, DL_ATTR_PARAM_VALUES)->all(DL_ATTR_PARAM_VALUE);
    ASSERT_EQ(value.size(), 1u);
    // Five bytes go out, the text and its NUL, and not the full 32-byte buffer.
    EXPECT_EQ(find_in(value[0].kids(), DL_ATTR_PARAM_VALUE_DATA)->data, (std::vector<u8>{'f', 'w', '-', 'a', 0}));
    runtime_value = 0;  // the driver fills all 32 bytes
    // The unterminated string makes the whole request fail, so no partial message reaches the
    // reader.
    EXPECT_EQ(status(DL_CMD_PARAM_GET, str_attr(DL_ATTR_PARAM_NAME, "label")), -EINVAL);
}

TEST_F(ParamTest, PortParametersCarryThePortAndDriverinitValuesOnly)
{
    ASSERT_EQ(devlink_port_register(dl, &port, 4), 0);
    cleanups.push_back([this] { devlink_port_unregister(&port); });
    static const devlink_param p[] = {{40, "lanes", false, DL_PARAM_TYPE_U32, RT | DI, get, set}};
    ASSERT_EQ(devlink_port_params_register(&port, p, 1), 0);
    // A static local needs no capture, so p can be used here although the lambda names only this.
    cleanups.push_back([this] { devlink_port_params_unregister(&port, p, 1); });
    devlink_param_value v = {};
    v.as_u32 = 2;
    notes();
    ASSERT_EQ(devlink_port_param_driverinit_value_set(&port, 40, v), 0);
    auto n = notes();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].cmd, DL_CMD_PORT_PARAM_NEW);
    EXPECT_EQ(n[0].find(DL_ATTR_PORT_INDEX)->u32v(), 4u);

    auto r = replies(ask(DL_CMD_PORT_PARAM_GET,
                         cat({u32_attr(DL_ATTR_PORT_INDEX, 4), str_attr(DL_ATTR_PARAM_NAME, "lanes")})));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd, DL_CMD_PORT_PARAM_GET);
    std::vector<tattr> keep;
    auto values = values_by_mode(r[0], keep);
    // The parameter supports run time and has a getter, so the single value is a rule for ports
    // and not a result of the declaration.
    ASSERT_EQ(values.size(), 1u) << "no run-time value for a port parameter";
    EXPECT_EQ(values[DL_PARAM_MODE_DRIVERINIT], 2u);
    EXPECT_EQ(get_calls, 0);
    EXPECT_EQ(replies(dump(DL_CMD_PORT_PARAM_GET)).size(), 1u);
    // The name is right and only the port index is wrong, so the port lookup gives -ENODEV where a
    // bad name on the device gave -EINVAL.
    EXPECT_EQ(status(DL_CMD_PORT_PARAM_GET, cat({u32_attr(DL_ATTR_PORT_INDEX, 5), str_attr(DL_ATTR_PARAM_NAME, "lanes")})),
              -ENODEV);
}

}  // namespace
}  // namespace varnu::nltest
