// Operand parsing and path helpers: file-space name comparison.
#include "filesys/fmparse.h"

#include "runtime/nls.h"

int strStrCmpFS(const char* a, const char* b) { return nlsInfo()->StrCmp(a, b); }

int psIsFSCaseInsensitive() { return 0; }
