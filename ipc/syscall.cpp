// The multiplexed ipc call (117): every System V operation through one entry, with the old
// record layouts still accepted by the control operations.
#include <uapi/varnu/ipc.h>
#include <uapi/varnu/stat.h>
#include <varnu/errno.h>
#include <varnu/ipc.h>
#include <varnu/time.h>
#include <varnu/time64.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

constexpr unsigned long SHM_ATTACH_ALIGN = 4096;

// The receive arguments of the version-0 msgrcv: the buffer and the type, 8 bytes.
struct msgrcv_old_args {
    // A user address held as a 32-bit number, turned back into a pointer before the call.
    u32 buffer;
    s32 type;
};

// Every operation but semop.
__noinline long ipc_multiplexed(unsigned call, int first, unsigned long second, unsigned long third,
                                void __user* ptr, long fifth)
{
    // The upper half of call is a version and the lower half the operation: 0x10015 means version
    // 1 of operation 0x15.
    unsigned version = call >> 16;
    switch (call & 0xffff) {
    case IPC_CALL_SEMTIMEDOP: {
        auto* uts = reinterpret_cast<const timespec32_record __user*>(fifth);
        // Without a timeout record this is the same as semop, which sys_ipc handles itself.
        if (!uts)
            return sem_operate(first, static_cast<sem_op_record __user*>(ptr), unsigned(second), nullptr);
        timespec64 ts;
        if (get_old_timespec32(&ts, uts))
            return -EFAULT;
        return sem_operate(first, static_cast<sem_op_record __user*>(ptr), unsigned(second), &ts);
    }
    case IPC_CALL_SEMGET:
        return sys_semget(first, int(second), int(third));
    case IPC_CALL_SEMCTL: {
        // ptr does not hold the argument but points to it, so it is required even for commands
        // that ignore the argument.
        if (!ptr)
            return -EINVAL;
        u32 arg;
        if (get_user(arg, static_cast<const u32 __user*>(ptr)))
            return -EFAULT;
        int cmd = int(third);
        // Takes the layout flag out of cmd, so sem_ctl gets a plain command and the layout
        // separately. The msgctl and shmctl cases do the same.
        int layout = ipc_split_layout_flag(&cmd);
        return sem_ctl(first, int(second), cmd, arg, layout);
    }
    case IPC_CALL_MSGSND:
        return msg_send(first, ptr, size_t(second), int(third));
    case IPC_CALL_MSGRCV:
        // Version 0 has no room for the type among its arguments, so ptr leads to a pair of buffer
        // and type. In other versions ptr is the buffer itself and fifth the type.
        if (version == 0) {
            if (!ptr)
                return -EINVAL;
            msgrcv_old_args args;
            if (user_copy_in(&args, ptr, sizeof(args)))
                return -EFAULT;
            return msg_receive(first, reinterpret_cast<void __user*>(uintptr_t(args.buffer)), size_t(second),
                               args.type, int(third));
        }
        return msg_receive(first, ptr, size_t(second), fifth, int(third));
    case IPC_CALL_MSGGET:
        return sys_msgget(first, int(second));
    case IPC_CALL_MSGCTL: {
        int cmd = int(second);
        int layout = ipc_split_layout_flag(&cmd);
        return msg_ctl(first, cmd, ptr, layout);
    }
    case IPC_CALL_SHMAT: {
        if (version == 1)
            return -EINVAL;
        // Unlike sys_shmat, the address is not the result: it is stored where third points, and
        // success returns 0.
        unsigned long addr = 0;
        long err = shm_attach(first, ptr, int(second), &addr, SHM_ATTACH_ALIGN);
        if (err)
            return err;
        return put_user(u32(addr), reinterpret_cast<u32 __user*>(third)) ? -EFAULT : 0;
    }
    case IPC_CALL_SHMDT:
        return shm_detach(ptr);
    case IPC_CALL_SHMGET:
        return sys_shmget(first, second, int(third));
    case IPC_CALL_SHMCTL: {
        int cmd = int(second);
        int layout = ipc_split_layout_flag(&cmd);
        return shm_ctl(first, cmd, ptr, layout);
    }
    default:
        return -ENOSYS;
    }
}

}  // namespace

long sys_ipc(unsigned call, int first, unsigned long second, unsigned long third, void __user* ptr, long fifth)
{
    // semop, the busiest operation, without the others' stack frame.
    if ((call & 0xffff) == IPC_CALL_SEMOP)
        return sem_operate(first, static_cast<sem_op_record __user*>(ptr), unsigned(second), nullptr);
    return ipc_multiplexed(call, first, second, third, ptr, fifth);
}

}  // namespace varnu
