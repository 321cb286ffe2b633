// Stand-in for adapter registration until the I2C core's own file lands (deleted then): the
// default bus lock and timeout, and the recovery set-up, so that a controller driver's adapter
// can carry transfers.
#include <varnu/i2c.h>
#include <varnu/jiffies.h>

namespace varnu {

namespace {

void lock_bus(i2c_adapter* adap, unsigned) { rt_mutex_lock(&adap->bus_lock); }
int trylock_bus(i2c_adapter* adap, unsigned) { return rt_mutex_trylock(&adap->bus_lock); }
void unlock_bus(i2c_adapter* adap, unsigned) { rt_mutex_unlock(&adap->bus_lock); }

const i2c_lock_operations default_lock_ops = {lock_bus, trylock_bus, unlock_bus};

}  // namespace

int i2c_add_adapter(i2c_adapter* adap)
{
    if (!adap->lock_ops)
        adap->lock_ops = &default_lock_ops;
    adap->locked_flags = 0;
    rt_mutex_init(&adap->bus_lock);
    if (!adap->timeout)
        adap->timeout = HZ;
    i2c_init_recovery(adap);
    return 0;
}

void i2c_del_adapter(i2c_adapter*) {}

}  // namespace varnu
