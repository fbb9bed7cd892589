// The message layer's and the logs' view of the process's option object.
#include "runtime/optaccess.h"

#include <cstring>

namespace {

OptAccessValues s_view;
optionObject* s_created = nullptr; // the object optAccessSet made, if any

// A non-null result also vouches for privData, so both readers below can follow privData->clitype
// after testing only this pointer.
optionBlock* processBlock()
{
    optionObject* obj = optGetThreadOptionObjectP();
    return (obj != nullptr && obj->privData != nullptr) ? obj->optionsP : nullptr;
}

} // namespace

const OptAccessValues* optAccessGet()
{
    const optionBlock* b = processBlock();
    if (b == nullptr)
        return nullptr;
    s_view.clientType = optGetThreadOptionObjectP()->privData->clitype;
    s_view.errorLogRetDays = b->errorLogRetDays;
    s_view.errorLogDisposition = b->errorLogDisposition;
    static_assert(sizeof s_view.schedLogName == sizeof b->schedLogName);
    std::memcpy(s_view.schedLogName, b->schedLogName, sizeof s_view.schedLogName);
    // The copy takes all 1025 bytes whatever the text length, so the last byte is forced to zero
    // and readers see at most 1024 characters.
    s_view.schedLogName[sizeof s_view.schedLogName - 1] = '\0';
    return &s_view;
}

u32 optAccessClientType()
{
    return processBlock() != nullptr ? optGetThreadOptionObjectP()->privData->clitype : (u32)ctCLBackup;
}

void optAccessSet(const OptAccessValues* values)
{
    if (values == nullptr) {
        // Only an object recorded in s_created is deleted, and clearing the pointer makes a second
        // null call do nothing.
        if (s_created != nullptr) {
            delete_optionObject(s_created); // also forgets it as the process's object
            s_created = nullptr;
        }
        return;
    }
    if (optionObjectP == nullptr) {
        optionObjectP = new_optionObject(values->clientType, nullptr);
        // Recorded before the null test, so a failed creation leaves nothing for a later null call
        // to delete.
        s_created = optionObjectP;
        if (optionObjectP == nullptr)
            return;
    }
    optionObject* obj = optionObjectP;
    // An object that already existed may carry another client type, so both paths set it here.
    optSetClientType(obj, values->clientType);
    optionBlock* b = obj->optionsP;
    b->errorLogRetDays = values->errorLogRetDays;
    b->errorLogDisposition = values->errorLogDisposition;
    std::memcpy(b->schedLogName, values->schedLogName, sizeof b->schedLogName);
    b->schedLogName[sizeof b->schedLogName - 1] = '\0';
}
