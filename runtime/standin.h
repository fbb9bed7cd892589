// Stand-in for a service that the message layer calls but a later module
// owns: the trace facility's test flags. Named for what it stands in for,
// so that the owning module can replace every call when it arrives.
#pragma once

// Test flags the message layer reads (trace facility). Until the trace
// facility owns them every flag reads off.
enum StandInTestFlag {
    TF_OEMLOGMSGS,
    TF_ANSINLSREPOS,
    TF_OEMDISPLAY,
    TF_ANSIDISPLAY
};
inline bool standInTestFlagIsOn(StandInTestFlag) { return false; }
