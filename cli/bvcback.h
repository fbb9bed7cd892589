// The backup and archive commands of the command-line client: INCREMENTAL,
// SELECTIVE and ARCHIVE turn their operands (or the DOMAIN list) into file
// specifications, prepare each file space locally and on the server, and
// run the backup engine with the progress callback.
//
// Results: 0 every operand done; 4 at least one operand failed or was
// refused; 1 the session could not be checked or was lost; -1 a set-up
// failure or a refused command; 102 a memory pool or the local file-space
// table could not be made.
#pragma once

#include "runtime/bvttypes.h"

struct SessionObject;
struct CorrCTable;
struct CorrSTable;
struct FileSpec;

int BvcIncrBack(SessionObject* sess);
int BvcSelBack(SessionObject* sess);
int BvcArchive(SessionObject* sess);

// Room of the prepared file space's name (with its NUL).
constexpr size_t BVC_FSNAME_SIZE = 1024;

// Makes sure the operand's file space is known locally and registered on
// the server, and completes spec (fsID, local entry, name split). fsName
// (BVC_FSNAME_SIZE bytes) receives the file space's name. 0, or -1 after
// the refusal's message.
int PrepareFilespace(SessionObject* sess, CorrCTable* local, CorrSTable* server, FileSpec* spec, char* fsName,
                     const char* operand);
