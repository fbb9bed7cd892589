// The deliverable hooks for the test programs, so that the core links without
// any deliverable. Tests may count yields and script the login callback.
#include "tests/support/testhooks.h"

static unsigned long g_yieldCount = 0;
static TestLoginFn g_loginFn = nullptr;

void SwitchProcess(u32) { ++g_yieldCount; }

int gsLoginCallback(u16 request, void* record)
{
    return g_loginFn ? g_loginFn(request, record) : 0;
}

unsigned long testYieldCount() { return g_yieldCount; }
void testSetLoginCallback(TestLoginFn fn) { g_loginFn = fn; }
