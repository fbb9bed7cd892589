// Access-rule validation: before an access rule is defined for another node
// (and user), the rule's file operand is turned into a FileSpec in the
// server's form and the server is asked whether it holds at least one
// matching backup or archive object, so that a rule for a name the server
// does not know is refused.
#pragma once

#include "runtime/bvttypes.h"

struct CorrSTable;
struct FileSpec;
struct SessionObject;

// Results of buValidateAccess.
constexpr int BU_ACCESS_VALID = 0;
constexpr int BU_ACCESS_NO_FILESPACE = 1; // the file space is not on the server
constexpr int BU_ACCESS_NO_MATCH = 2;     // nothing on the server matches
constexpr int BU_ACCESS_QUERY_FAILED = 3;
constexpr int BU_ACCESS_BAD_OPERAND = 4;

// Kind of the rule: CU_ACCESS_BACKUP (11) asks about backup versions, any
// other value about archive objects.
//
// For every client type but the programming interface, the function makes
// the spec from the operand and stores it through spec (the caller deletes
// it with fmDeleteFileSpec; *spec stays null on BU_ACCESS_BAD_OPERAND). The
// programming interface passes its own spec through the pointer and the
// operand only tells whether it names everything ("*"); that spec is checked
// and completed in place. The operand "*" is valid without asking the
// server: file space empty, hl "*", ll "/*", fsID 0. Otherwise the operand
// is parsed against the file spaces of the session's access node (table is
// loaded from the server), an empty ll becomes "/*", and the server is asked
// for the objects of type file that match, owned by the session's access
// owner, active and inactive, at any date.
int buValidateAccess(SessionObject* sess, u8 kind, FileSpec** spec, CorrSTable* table, const char* operand);
