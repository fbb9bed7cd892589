// Management-class binding of files and directories: the include-exclude
// walk and the writing of the binding into the attribute block.
#include "protocol/mcbind.h"

#include "filesys/fioattr.h"
#include "filesys/mxpattern.h"
#include "protocol/policy.h"
#include "runtime/optblock.h"
#include "runtime/optinclexcl.h"

namespace {

// The matcher's special characters for this platform, set on first use and
// kept for the life of the process.
const MxSpecialChars& bindChars()
{
    // The language runs this initializer once, even when several threads make the first call
    // together.
    static const MxSpecialChars chars = [] {
        MxSpecialChars c{};
        mxSetSpecialChars(MX_PLATFORM_UNIX, &c);
        return c;
    }();
    return chars;
}

bool isArchive(u32 function) { return function == PB_FUNC_ARCHIVE || function == PB_FUNC_4; }

// Masking both sides keeps the flag bits outside the bind mask as they were and stops a stray high
// bit in state from reaching them.
void setBindState(attrib* a, u8 state)
{
    a->flags = (u8)((a->flags & ~ATTRIB_FLAG_BIND_MASK) | (state & ATTRIB_FLAG_BIND_MASK));
}

// Does this exclude entry decide for the bind function, and with which state?
bool excludeDecides(const OptInclExcl* e, u32 function, u8* state)
{
    // Archive passes over every exclude entry, so the walk in IncludeObj goes on to a later
    // include or to the fallback class.
    if (function == PB_FUNC_ARCHIVE)
        return false;
    // The state is written even when the answer is false, so a caller may use it only after true.
    switch (e->function) {
    case OPT_IE_FUNC_ALL:
        *state = PB_STATE_EXCLUDED;
        return true;
    case OPT_IE_FUNC_BACKUP:
        *state = PB_STATE_EXCLUDED;
        return function == PB_FUNC_SELECTIVE || function == PB_FUNC_INCREMENTAL;
    case OPT_IE_FUNC_SPACEMGMT:
        *state = PB_STATE_EXCLUDED;
        return function == PB_FUNC_SPACEMGMT;
    case OPT_IE_FUNC_5:
        *state = PB_STATE_SM_EXCLUDED;
        return function == PB_FUNC_SPACEMGMT;
    default:
        return false;
    }
}

const MgmtClass* boundOf(const attrib* a) { return static_cast<const MgmtClass*>(a->boundClass); }

} // namespace

// The first entry that both matches and decides ends the walk, so list order matters. Take a
// matching OPT_IE_FUNC_BACKUP exclude followed by a matching include: PB_FUNC_SELECTIVE stops at
// the exclude with a null class, while PB_FUNC_ARCHIVE skips it and gets the include's class.
u8 IncludeObj(PolicyObject* policy, const char* name, MgmtClass** out, u32 function, u8 fsKind)
{
    const MxSpecialChars& chars = bindChars();
    u8 kind = fsKind == PB_FSKIND_DFS ? OPT_LIST_DFS_INCLEXCL : OPT_LIST_INCLEXCL;
    *out = nullptr;
    for (const OptInclExcl* e = policy->psqGetOptInclExcl(policy, kind); e != nullptr; e = e->next) {
        if (e->compiled == nullptr || mxMatch(e->compiled, name != nullptr ? name : "", chars) != 1)
            continue;
        // An include decides for every function; only excludes are filtered by function.
        if (e->type == OPT_IE_INCLUDE) {
            *out = e->mc;
            return PB_STATE_INCLUDED;
        }
        u8 state = PB_STATE_EXCLUDED;
        if (excludeDecides(e, function, &state))
            return state;
    }
    *out = policy->psqGetMC(policy, nullptr, 0);
    return PB_STATE_DEFAULT;
}

void pbFileBind(PolicyObject* policy, const char* name, attrib* a, u32 function)
{
    MgmtClass* bound = nullptr;
    u8 state = IncludeObj(policy, name, &bound, function, a->fsKind);
    bool excluded = state == PB_STATE_EXCLUDED || state == PB_STATE_SM_EXCLUDED;
    // IncludeObj hands back no class for an exclusion, so one is fetched here. A non-null
    // boundClass therefore doesn't mean the file is included; the state bits must be checked too.
    if (excluded)
        bound = policy->psqGetMC(policy, nullptr, 0);

    if (isArchive(function)) {
        const optMCOverride* arch = policy->psqGetOverRideMC(policy, PSQ_KIND_ARCHMC);
        // The override replaces even the class named by an include entry, while the state from the
        // walk stays.
        if (arch != nullptr && arch->mcP != nullptr)
            bound = arch->mcP;
        a->boundClass = bound;
        setBindState(a, state);
        a->classId = bound != nullptr ? bound->id : 0;
        a->copyGroupId = bound != nullptr && bound->archiveGroup != nullptr ? bound->archiveGroup->id : 0;
        return;
    }

    a->boundClass = bound;
    setBindState(a, state);
    // The class and copy group ids keep their earlier values here, so they need not belong to
    // boundClass.
    if (excluded)
        return;
    if (bound == nullptr) {
        a->classId = 0;
        a->copyGroupId = 0;
        return;
    }
    a->classId = bound->id;
    // Space management sets only the class id; copyGroupId stays as it was.
    if (function == PB_FUNC_SPACEMGMT)
        return;
    a->copyGroupId = bound->backupGroup != nullptr ? bound->backupGroup->id : 0;
}

// No patterns are walked for directories: the override alone supplies the class, and without one
// the directory is marked excluded with both ids zero.
void pbDirBind(PolicyObject* policy, attrib* a, u32 function)
{
    bool archive = isArchive(function);
    const optMCOverride* o = policy->psqGetOverRideMC(policy, archive ? PSQ_KIND_DIRARCHMC : PSQ_KIND_DIRMC);
    MgmtClass* mc = o != nullptr ? o->mcP : nullptr;
    a->boundClass = mc;
    if (mc == nullptr) {
        setBindState(a, PB_STATE_EXCLUDED);
        a->classId = 0;
        a->copyGroupId = 0;
        return;
    }
    setBindState(a, PB_STATE_DEFAULT);
    a->classId = mc->id;
    if (archive)
        a->copyGroupId = mc->archiveGroup != nullptr ? mc->archiveGroup->id : 0;
    else
        a->copyGroupId = mc->backupGroup != nullptr ? mc->backupGroup->id : 0;
}

void pbDirBindWithName(PolicyObject* policy, const char* name, attrib* a, u32 function)
{
    (void)name;
    pbDirBind(policy, a, function);
}

// A class without the copy group that the function needs counts as excluded, whatever the state
// bits say.
int pbIsConsideredExcluded(const attrib* a, u32 function)
{
    const MgmtClass* mc = boundOf(a);
    if (function <= 2) {
        u8 state = a->flags & ATTRIB_FLAG_BIND_MASK;
        return state == PB_STATE_EXCLUDED || state == PB_STATE_SM_EXCLUDED || mc == nullptr ||
                       mc->backupGroup == nullptr
                   ? 1
                   : 0;
    }
    // The state bits aren't consulted for archive, which matches excludeDecides never excluding
    // for it.
    if (function == PB_FUNC_ARCHIVE)
        return mc == nullptr || mc->archiveGroup == nullptr ? 1 : 0;
    return 0;
}
