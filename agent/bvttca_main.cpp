// The trusted communication agent program bvttca (see agent/tcaagent.h).
#include "agent/tcaagent.h"

int main(int argc, char** argv) { return tcaAgentMain(argc, argv); }
