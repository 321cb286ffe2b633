#include "../kernel/net/xfrm_null.cpp"
