// The trusted communication agent program bvttca (see agent/tcaagent.h).
#include "agent/tcaagent.h"

#if defined(__SANITIZE_ADDRESS__)
#define BVTTCA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BVTTCA_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef BVTTCA_ADDRESS_SANITIZER
// The leak checker stops the process through ptrace, which a process that
// may not be dumped (the agent makes itself one) refuses: in the sanitizer
// build the agent is not checked for leaks.
extern "C" int __lsan_is_turned_off() { return 1; }
#endif

int main(int argc, char** argv) { return tcaAgentMain(argc, argv); }
