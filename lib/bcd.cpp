// Out-of-line binary-coded decimal conversions, for callers with run-time values.
#include <varnu/bcd.h>

namespace varnu {

unsigned _bcd2bin(u8 val)
{
    return bcd2bin(val);
}

u8 _bin2bcd(unsigned val)
{
    return bin2bcd(val);
}

}  // namespace varnu
