// Opening another process's "mem" is remote access under the attach check made with the
// opener's file-system ids: they decide, not the real ones; a capability to trace overrides
// them; an address space its user may not dump stays closed; a refusal is -EACCES.
#include "../procpid/procpid_fixture.h"

#include <varnu/capability.h>

namespace varnu::procpid_test {
namespace {

struct proc_mem_check : procpid_fixture {};

TEST_F(proc_mem_check, mem_opens_under_the_attach_check_of_the_file_system_ids)
{
    struct {
        const char* who;
        unsigned uid, fsuid;
        bool may_trace;
        unsigned dump_mode;  // of the target's address space
        int err;
    } cases[] = {
        {"same user", 1000, 1000, false, 1, 0},
        {"own user only by real id", 1000, 3000, false, 1, -EACCES},
        {"own user by file-system id", 3000, 1000, false, 1, 0},
        {"stranger allowed to trace", 3000, 3000, true, 1, 0},
        {"same user, not dumpable", 1000, 1000, false, 0, -EACCES},
    };
    for (auto& c : cases) {
        test_task* target = process("target");
        target->give_mm(c.dump_mode);
        test_task* caller = process("caller", c.uid, c.uid);
        caller->creds.fsuid = kuid_t{c.fsuid};
        caller->creds.fsgid = kgid_t{c.fsuid};
        if (c.may_trace)
            caller->creds.cap_effective = caller->creds.cap_permitted = CAP_FULL_SET;
        dentry* pd = lookup(root, std::to_string(target->nr()).c_str());
        ASSERT_FALSE(IS_ERR(pd));
        dentry* mem = lookup(pd, "mem");
        ASSERT_FALSE(IS_ERR(mem));
        {
            as_current as(&caller->task);
            int err = 1;
            auto f = open(mem, FM_READ, &err);
            EXPECT_EQ(err, c.err) << c.who;
            if (!err)
                EXPECT_EQ(f->f.private_data, &target->mm) << c.who;
        }
        EXPECT_EQ(atomic_read(&target->mm.mm_count), 1) << c.who;  // the open file's hold is gone
        dput(mem);
        dput(pd);
        target->task.mm = target->task.active_mm = nullptr;
    }
}

}  // namespace
}  // namespace varnu::procpid_test
