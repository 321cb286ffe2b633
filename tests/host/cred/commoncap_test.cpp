// The capability policy's decisions that stand alone: the sets an exec computes from the
// caller's credentials and the new ids (set-user-id root, the no-root bit, unsafe execs under
// a tracer or without new privileges, the ambient set), the decoding of each
// "security.capability" revision, and the floor of user mappings with its sysctl.
#include <cstring>
#include <string>

#include <uapi/varnu/personality.h>
#include <varnu/binfmts.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/ptrace.h>
#include <varnu/sysctl.h>

#include "cred_fixture.h"

namespace varnu {

namespace {

kernel_cap_t caps(std::initializer_list<int> list)
{
    kernel_cap_t s = __cap_empty_set;
    for (int c : list)
        cap_raise(s, c);
    return s;
}

// One exec of a program whose set-user-id bit (if any) made the new effective uid `new_euid`,
// by a caller whose credentials `old` prepares.
struct exec_case {
    const char* what;
    void (*old)(cred* c);
    u32 new_euid;
    int unsafe;
    bool weak_tracer;  // traced by a tracer without CAP_SYS_PTRACE
    // expected
    u32 euid;
    kernel_cap_t permitted;
    kernel_cap_t effective;
    kernel_cap_t ambient;
    bool raised;
    bool cleared;  // the personality flags that would weaken a gaining program are cleared
};

void as_user_1000(cred* c)
{
    c->uid = c->euid = c->suid = c->fsuid = {1000};
    c->gid = c->egid = c->sgid = c->fsgid = {1000};
    c->cap_permitted = c->cap_effective = c->cap_inheritable = c->cap_ambient = __cap_empty_set;
}

void as_user_1000_with_setuid(cred* c)
{
    as_user_1000(c);
    c->cap_permitted = c->cap_effective = caps({CAP_SETUID});
}

void as_user_1000_noroot(cred* c)
{
    as_user_1000(c);
    c->securebits = SECBIT_NOROOT;
}

void as_user_1000_ambient(cred* c)
{
    as_user_1000(c);
    c->cap_permitted = c->cap_inheritable = c->cap_ambient = caps({CAP_SYS_ADMIN});
    c->securebits = SECBIT_KEEP_CAPS;
}

void as_root(cred* c) {}

// The initial credentials' identity and sets, over whatever the previous case left.
void reset_to_initial(cred* c)
{
    c->uid = initial_cred.uid, c->euid = initial_cred.euid, c->suid = initial_cred.suid;
    c->fsuid = initial_cred.fsuid;
    c->gid = initial_cred.gid, c->egid = initial_cred.egid, c->sgid = initial_cred.sgid;
    c->fsgid = initial_cred.fsgid;
    c->securebits = initial_cred.securebits;
    c->cap_inheritable = initial_cred.cap_inheritable;
    c->cap_permitted = initial_cred.cap_permitted;
    c->cap_effective = initial_cred.cap_effective;
    c->cap_bset = initial_cred.cap_bset;
    c->cap_ambient = initial_cred.cap_ambient;
}

}  // namespace

struct CommoncapExecTest : CredTest {
    cred tracer = initial_cred;
    int saved_allowed = file_caps_allowed;

    void SetUp() override
    {
        CredTest::SetUp();
        // No file is opened: file capabilities are off for these cases.
        file_caps_allowed = 0;
    }
    void TearDown() override
    {
        file_caps_allowed = saved_allowed;
        task.ptrace = 0;
        task.ptracer_cred = nullptr;
        CredTest::TearDown();
    }
};

TEST_F(CommoncapExecTest, SetsAndIdsOfEachKindOfExec)
{
    const kernel_cap_t none = __cap_empty_set;
    const kernel_cap_t full = CAP_FULL_SET;
    const exec_case cases[] = {
        {"root runs a plain program", as_root, 0, 0, false, 0, full, full, none, false, false},
        {"a user runs a plain program", as_user_1000, 1000, 0, false, 1000, none, none, none, false, false},
        {"a user runs a set-user-id-root program", as_user_1000, 0, 0, false, 0, full, full, none, true, true},
        {"the no-root bit gives root nothing", as_user_1000_noroot, 0, 0, false, 0, none, none, none, true, false},
        {"a weak tracer keeps the caller's ids", as_user_1000, 0, LSM_UNSAFE_PTRACE, true, 1000, none, none,
         none, true, true},
        {"CAP_SETUID keeps the raised id under a weak tracer, not the sets", as_user_1000_with_setuid, 0,
         LSM_UNSAFE_PTRACE, true, 0, caps({CAP_SETUID}), caps({CAP_SETUID}), none, true, true},
        {"no new privileges overrides CAP_SETUID", as_user_1000_with_setuid, 0, LSM_UNSAFE_NO_NEW_PRIVS, false,
         1000, caps({CAP_SETUID}), caps({CAP_SETUID}), none, true, true},
        {"a tracer with CAP_SYS_PTRACE changes nothing", as_user_1000, 0, LSM_UNSAFE_PTRACE, false, 0, full, full,
         none, true, true},
        {"the ambient set becomes permitted and effective", as_user_1000_ambient, 1000, 0, false, 1000,
         caps({CAP_SYS_ADMIN}), caps({CAP_SYS_ADMIN}), caps({CAP_SYS_ADMIN}), false, false},
        {"a set-user-id program clears the ambient set", as_user_1000_ambient, 0, 0, false, 0, full, full, none,
         true, true},
    };
    for (const exec_case& c : cases) {
        SCOPED_TRACE(c.what);
        commit_with([&](cred* n) {
            reset_to_initial(n);
            c.old(n);
        });
        cap_raise(tracer.cap_effective, CAP_SYS_PTRACE);
        if (c.weak_tracer)
            cap_lower(tracer.cap_effective, CAP_SYS_PTRACE);
        task.ptrace = c.unsafe & LSM_UNSAFE_PTRACE ? 1 : 0;
        task.ptracer_cred = task.ptrace ? &tracer : nullptr;

        binprm b{};
        b.filename = "/bin/program";
        b.unsafe = c.unsafe;
        b.cred = prepare_creds();
        ASSERT_NE(b.cred, nullptr);
        b.cred->euid = {c.new_euid};
        ASSERT_EQ(cap_exec_compute_creds(&b), 0);
        cred* n = b.cred;
        EXPECT_EQ(n->euid.val, c.euid);
        // The saved and file-system ids follow the effective one.
        EXPECT_EQ(n->suid.val, c.euid);
        EXPECT_EQ(n->fsuid.val, c.euid);
        EXPECT_TRUE(cap_equal(n->cap_permitted, c.permitted)) << std::hex << n->cap_permitted.cap[0];
        EXPECT_TRUE(cap_equal(n->cap_effective, c.effective)) << std::hex << n->cap_effective.cap[0];
        EXPECT_TRUE(cap_equal(n->cap_ambient, c.ambient));
        EXPECT_EQ(bool(b.caps_raised), c.raised);
        EXPECT_EQ(b.personality_clear, c.cleared ? PER_CLEAR_ON_SETID : 0u);
        EXPECT_EQ(n->securebits & SECBIT_KEEP_CAPS, 0u);
        abort_creds(n);
    }
}

// ---- "security.capability" values ----

namespace {

struct caps_value {
    u8 bytes[24];
};

caps_value value(u32 magic, u32 perm_lo, u32 inh_lo, u32 perm_hi, u32 inh_hi, u32 rootid)
{
    caps_value v{};
    u32 words[6] = {magic, perm_lo, inh_lo, perm_hi, inh_hi, rootid};
    for (int i = 0; i < 6; i++)
        for (int b = 0; b < 4; b++)
            v.bytes[i * 4 + b] = u8(words[i] >> (8 * b));  // little-endian on every machine
    return v;
}

}  // namespace

TEST(CapabilityValue, EachRevisionOnlyWithItsSize)
{
    const caps_value v1 = value(0x01000001, 0x21, 0x4, 0xff, 0xff, 0);
    const caps_value v2 = value(0x02000000, 0x80, 0x0, 0x40 | 0x1, 0x2, 0);
    const caps_value v3 = value(0x03000001, 0x1, 0x2, 0x3, 0x4, 0);
    const caps_value v3_user = value(0x03000000, 0x1, 0x2, 0x3, 0x4, 1000);
    const caps_value v4 = value(0x04000000, 0x1, 0, 0, 0, 0);
    struct {
        const char* what;
        const caps_value* v;
        ssize_t size;
        int result;
        kernel_cap_t permitted, inheritable;
    } cases[] = {
        // Revision 1 has no high words: what follows the 12 bytes is not read.
        {"revision 1", &v1, 12, 0, {{0x21, 0}}, {{0x4, 0}}},
        {"revision 1 of 20 bytes", &v1, 20, -EINVAL, {}, {}},
        // Capability 38 (bit 6 of the high word) does not exist and is dropped.
        {"revision 2", &v2, 20, 0, {{0x80, 0x1}}, {{0, 0x2}}},
        {"revision 2 of 24 bytes", &v2, 24, -EINVAL, {}, {}},
        {"revision 3 of root", &v3, 24, 0, {{0x1, 0x3}}, {{0x2, 0x4}}},
        {"revision 3 of 20 bytes", &v3, 20, -EINVAL, {}, {}},
        // A root uid that is nobody's root in the caller's line of namespaces: no capabilities.
        {"revision 3 of uid 1000", &v3_user, 24, -ENODATA, {}, {}},
        {"an unknown revision", &v4, 20, -EINVAL, {}, {}},
        {"shorter than the magic", &v2, 3, -EINVAL, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        file_caps fc;
        memset(&fc, 0xa5, sizeof(fc));
        EXPECT_EQ(cap_decode_caps_value(c.v->bytes, c.size, &init_user_ns, &fc), c.result);
        if (c.result)
            continue;
        EXPECT_TRUE(cap_equal(fc.permitted, c.permitted)) << std::hex << fc.permitted.cap[0] << " " << fc.permitted.cap[1];
        EXPECT_TRUE(cap_equal(fc.inheritable, c.inheritable));
        EXPECT_EQ(fc.magic_etc, u32(c.v->bytes[0] | c.v->bytes[3] << 24));
        EXPECT_EQ(fc.rootid.val, 0u);
    }
}

// ---- the floor of user mappings ----

struct MappingFloorTest : CredTest {
    unsigned long saved_setting = mmap_min_addr_setting;
    unsigned long saved_floor = mmap_min_addr_floor;
    void TearDown() override
    {
        mmap_min_addr_setting = saved_setting;
        mmap_min_addr_floor = saved_floor;
        CredTest::TearDown();
    }

    // One read or write of the sysctl file through its handler.
    int sysctl(int write, std::string* text)
    {
        sysctl_table entry = {"mmap_min_addr", &mmap_min_addr_setting, sizeof(unsigned long), 0644, nullptr,
                              mmap_floor_sysctl_handler, nullptr, nullptr, nullptr};
        char buf[64] = {};
        memcpy(buf, text->data(), text->size());
        size_t len = write ? text->size() : sizeof(buf) - 1;
        s64 pos = 0;
        int err = mmap_floor_sysctl_handler(&entry, write, buf, &len, &pos);
        if (!write)
            text->assign(buf, len);
        return err;
    }
};

TEST_F(MappingFloorTest, BelowTheSettingOnlyWithRawIo)
{
    mmap_min_addr_setting = 4096;
    task.flags = 0;
    EXPECT_EQ(cap_check_mmap_addr(4096), 0);
    EXPECT_EQ(task.flags & PF_SUPERPRIV, 0u);  // no privilege was needed
    EXPECT_EQ(cap_check_mmap_addr(0), 0);
    EXPECT_NE(task.flags & PF_SUPERPRIV, 0u);
    commit_with([](cred* c) { cap_lower(c->cap_effective, CAP_SYS_RAWIO); });
    EXPECT_EQ(cap_check_mmap_addr(4095), -EPERM);
    EXPECT_EQ(cap_check_mmap_addr(8192), 0);
}

TEST_F(MappingFloorTest, TheSysctlMovesBothValues)
{
    mmap_min_addr_setting = 4096;
    mmap_min_addr_floor = 4096;
    std::string text = "0\n";
    EXPECT_EQ(sysctl(1, &text), 0);
    EXPECT_EQ(mmap_min_addr_setting, 0u);
    EXPECT_EQ(mmap_min_addr_floor, 0u);
    // A read copies the setting into the floor as well.
    mmap_min_addr_setting = 65536;
    text.clear();
    EXPECT_EQ(sysctl(0, &text), 0);
    EXPECT_EQ(text, "65536\n");
    EXPECT_EQ(mmap_min_addr_floor, 65536u);
    // Writing needs CAP_SYS_RAWIO; nothing changes without it.
    commit_with([](cred* c) { cap_lower(c->cap_effective, CAP_SYS_RAWIO); });
    text = "4096\n";
    EXPECT_EQ(sysctl(1, &text), -EPERM);
    EXPECT_EQ(mmap_min_addr_setting, 65536u);
}

}  // namespace varnu
