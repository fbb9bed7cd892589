// The process-wide message object and its creation and release. The message
// catalog and print family build on this record and its instance data.
#include "runtime/nlsglobal.h"

#include <cstring>

#include "runtime/nls.h"
#include "runtime/nlmsg.h"

NlsGlobalObject nlsGlobalObject;

NlsGlobalObject* newNlsGlobalObject(const NlsOutputFn callbacks[NL_SEVERITY_COUNT])
{
    std::memset(&nlsGlobalObject, 0, sizeof nlsGlobalObject);
    NlsInfoObject* info = newNlsInfoObject();
    initNlsInfoObject(info);
    nlsGlobalObject.nls = info;
    nlsGlobalObject.instData = nlNewInstanceData();
    if (callbacks) {
        for (int i = 0; i < NL_SEVERITY_COUNT; ++i)
            nlsGlobalObject.callbacks[i] = callbacks[i];
    }
    return &nlsGlobalObject;
}

NlsGlobalObject* getNlsGlobalObjectHandle() { return &nlsGlobalObject; }

void destroyNlsGlobalObject()
{
    if (nlsGlobalObject.nls)
        destroyNlsInfoObject(nlsGlobalObject.nls);
    nlsGlobalObject.nls = nullptr;
    nlDestroyInstanceData();
}
