#include "../../kernel/net/cls_testprog.cpp"
