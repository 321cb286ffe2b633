// Stands in for the transfer side of the I2C core until it lands: plain locking and a
// master transfer without quirks, retries or recovery.
#include <varnu/errno.h>
#include <varnu/i2c.h>

namespace varnu {

int __i2c_transfer(i2c_adapter* adap, i2c_msg* msgs, int num)
{
    if (!msgs || num < 1)
        return -EINVAL;
    return adap->algo->master_xfer(adap, msgs, num);
}

int i2c_lock_for_transfer(i2c_adapter* adap)
{
    adap->lock_ops->lock_bus(adap, I2C_LOCK_SEGMENT);
    return 0;
}

void i2c_unlock_after_transfer(i2c_adapter* adap) { adap->lock_ops->unlock_bus(adap, I2C_LOCK_SEGMENT); }

bool i2c_in_atomic_xfer_mode() { return false; }

int i2c_check_suspended(i2c_adapter* adap) { return (adap->locked_flags & 1) ? -ESHUTDOWN : 0; }

void i2c_init_recovery(i2c_adapter*) {}

}  // namespace varnu
