// Operand parsing and path helpers: the comparison of file-space names and
// the platform's answer whether file-space names ignore case.
#pragma once

// StrCmp of two file-space names: on this platform they compare with case.
int strStrCmpFS(const char* a, const char* b);
// 0: file-space names are case-sensitive on this platform.
int psIsFSCaseInsensitive();
