// Stand-ins for two services that the message layer and the logs call but
// that later modules own: the trace facility's test flags and the core
// clean-up. Each is named for what it stands in for, so that the owning
// module can replace every call when it arrives.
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

// The core clean-up that the logs run before they end the process on a
// refused log file. Until the core start-up module exists it has nothing to
// release and returns 0.
inline int standInCoreCleanUp() { return 0; }
