// Management-class binding: decides, through the include-exclude list,
// whether an object is excluded and which management class it is bound to,
// binds directories to the classes the policy object resolved for them, and
// writes the result into the object's attribute block (bound class, class
// id, copy-group id, bind state).
//
// The classes written belong to the session's own policy set and stay valid
// until the next policy query of the session (protocol/policy.h). Binding
// keeps no state of its own besides the pattern matcher's special
// characters, set once per process.
#pragma once

#include "runtime/bvttypes.h"

struct PolicyObject;
struct MgmtClass;
struct attrib;

// Bind functions, given by the caller.
constexpr u32 PB_FUNC_SELECTIVE = 0;   // selective backup
constexpr u32 PB_FUNC_INCREMENTAL = 1; // incremental backup
constexpr u32 PB_FUNC_ARCHIVE = 3;
// Bound like an archive by the file and directory binding; the
// include-exclude walk applies to it only the excludes of entry function 1.
constexpr u32 PB_FUNC_4 = 4;
constexpr u32 PB_FUNC_SPACEMGMT = 7;   // space management

// Bind states, the result of the include-exclude walk (attribute-block flags
// bits 24 to 26, ATTRIB_FLAG_BIND_MASK).
constexpr u8 PB_STATE_EXCLUDED = 0;
constexpr u8 PB_STATE_INCLUDED = 1;    // by an INCLUDE statement: its class
constexpr u8 PB_STATE_DEFAULT = 2;     // no statement matched; directories: the directory class
constexpr u8 PB_STATE_SM_EXCLUDED = 4; // excluded from space management

// File-system kind whose objects are matched against the DFS list (kind 4).
constexpr u8 PB_FSKIND_DFS = 7;

// Walks the include-exclude list (the DFS list for fsKind 7), newest
// statement first, with the object's full name, which is matched whole
// whatever its length. *out receives the class of the INCLUDE statement that
// decides (state 1), the default class when none decides (state 2), or null
// (states 0 and 4). Returns the bind state.
u8 IncludeObj(PolicyObject* policy, const char* name, MgmtClass** out, u32 function, u8 fsKind);
// Binds a file: bind state and bound class always; the class id and the
// copy-group id as the function and the state decide (an excluded object
// keeps its ids, except for an archive).
void pbFileBind(PolicyObject* policy, const char* name, attrib* a, u32 function);
// Binds a directory to the archive directory class (functions 3 and 4) or
// the backup directory class (the others), without the include-exclude
// list: state 2 with the class, or state 0 and both ids 0 without one.
void pbDirBind(PolicyObject* policy, attrib* a, u32 function);
// The same; the name is not used (the directory listing's entry point).
void pbDirBindWithName(PolicyObject* policy, const char* name, attrib* a, u32 function);
// 1 when the bound object would not be sent: functions 0 to 2 with state 0
// or 4 or a class without backup copy group; function 3 with a class
// without archive copy group. Else 0.
int pbIsConsideredExcluded(const attrib* a, u32 function);
