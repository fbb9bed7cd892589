// test-label: options
// The option object: keyword lookup through the object and the keyword-table
// object, construction and its slots, client type and valid mode, the
// validation filters by platform, source and client type, source marks, the
// bounded token and error buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/bvtmem.h"
#include "runtime/bvtmem_internal.h"
#include "runtime/optaccess.h"
#include "runtime/optcb.h"
#include "runtime/optobj.h"

namespace {

// Releases through delete_optionObject, which also clears optionObjectP when the object is the
// process's own. Tests that publish their object rely on this to leave no dangling pointer.
struct ObjDeleter {
    void operator()(optionObject* o) const { delete_optionObject(o); }
};
using ObjPtr = std::unique_ptr<optionObject, ObjDeleter>;

// The client type must be one new_optionObject knows. For others it returns null, and the ObjPtr
// is then empty.
ObjPtr makeObj(u32 clientType = ctCLBackup) { return ObjPtr(new_optionObject(clientType, nullptr)); }

u8 markOf(optionObject* o, u16 id)
{
    // Preset to a value no test expects, so a call that reports success without writing the mark
    // is noticed.
    u8 m = 0xEE;
    EXPECT_EQ(optGetSourceEntry(o, id, &m), 1);
    return m;
}

// Takes each keyword of the shared table through both lookups, the free function and the table
// object's own, which must agree on the full name and on the shortest form.
TEST(OptionKeywords, EveryKeywordResolvesInFullAndAtItsMinimumAbbreviation)
{
    ObjPtr o = makeObj();
    optSharedTable* t = optGetShTabP(o.get());
    ASSERT_NE(t, nullptr);
    for (const optSharedOptionEntry& k : optSharedOptionTable) {
        // The terminator row ends the walk. Its own keyword must not resolve, so it cannot go
        // through the checks below.
        if (k.id == OPT_LASTENTRY)
            break;
        std::string full = k.keyword;
        // For COMPRESSION, with a minimum of 9, this is "COMPRESSI".
        std::string shortest = full.substr(0, k.minAbbrev);
        SCOPED_TRACE(full);
        EXPECT_EQ(optGetOptionId(full.c_str()), k.id);
        EXPECT_EQ(optGetOptionId(shortest.c_str()), k.id);
        EXPECT_EQ(t->optSTStringToId(t, full.c_str()), k.id);
        EXPECT_EQ(t->optSTStringToId(t, shortest.c_str()), k.id);
        // Compares addresses, so two keywords sharing an id are noticed: the index has room for
        // one row per id. For PP the remaining checks are skipped, because they would use the
        // minimum of the other row.
        if (t->optSTGetEntry(t, k.id) != &k) {
            EXPECT_STREQ(full.c_str(), "PP"); // the one keyword whose id indexes a later row
            continue;
        }
        EXPECT_EQ(t->optSTAbbrev(t, shortest.c_str(), k.id), 1);
        // A minimum of 1 would leave an empty string to test. Keywords that cannot be shortened at
        // all are left out too.
        if (k.minAbbrev > 1 && shortest.size() < full.size()) {
            // One character short of the minimum names this keyword no more.
            std::string tooShort = full.substr(0, k.minAbbrev - 1);
            EXPECT_EQ(t->optSTAbbrev(t, tooShort.c_str(), k.id), 0);
        }
        // The object's row for the id is the option table's.
        const OptionTableEntry* row = optGetOptionTableEntryP(o.get(), full.c_str());
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->id, k.id);
    }
}

TEST(OptionKeywords, LookupExamples)
{
    // COMPRESSION and COMPRESSALWAYS share their first eight letters, so nine is the shortest
    // length that tells them apart. Likewise EXCLUDE.F still means the file exclude, and it takes
    // the S to reach EXCLUDE.FS.
    struct Case {
        const char* token;
        u16 id;
    } cases[] = {
        {"COMPRESS", OPT_LASTENTRY},      // shorter than both minimums of 9
        {"COMPRESSI", OPT_COMPRESSION},
        {"COMPRESSA", OPT_COMPRESSALWAYS},
        {"COMPRESSIONX", OPT_LASTENTRY},  // longer than the keyword
        {"SE", OPT_SERVERNAME},
        {"SU", OPT_SUBDIR},
        {"TE", OPT_TESTFLAGS},
        {"TF", OPT_TFLAGS},
        {"TP", OPT_TPNAME},
        {"S", OPT_LASTENTRY},
        {"EXCLUDE.F", OPT_EXCLUDE_FILE},
        {"EXCLUDE.FS", OPT_EXCLUDE_FS},
        {"EXCLUDE.FILE.B", OPT_EXCLUDE_FILE_BACKUP},
        {"ZZZ", OPT_LASTENTRY},           // the terminator is never matched
        {"ZZZLASTENTRY", OPT_LASTENTRY},
        {"PP", OPT_PP},
        {"PRESERVEPATH", OPT_PRESERVEPATH},
        {"ARCHSYMLINKASFILE", OPT_ARCHSYMLINKASFILE},
        {"USEUNICODEFILENAMES", OPT_USEUNICODEFILENAMES},
        {"LOGO", OPT_LOGO},
        {"NFSTIMEOUT", OPT_NFSTIMEOUT},
        {"OPTIONFORMAT", OPT_OPTIONFORMAT},
        {"compression", OPT_LASTENTRY},   // lookups do not change case
        {"", OPT_LASTENTRY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(optGetOptionId(c.token), c.id);
    }
    // A null token gives the same "not found" id as an unknown one, so callers need just one test.
    EXPECT_EQ(optGetOptionId(nullptr), OPT_LASTENTRY);
}

TEST(OptionKeywords, KeywordTableObjectById)
{
    optSharedTable* t = new_optSharedTable();
    ASSERT_NE(t, nullptr);
    // Two rows carry this id, and filling the index in table order leaves the later one in place.
    EXPECT_STREQ(t->optSTGetKeyWord(t, OPT_PRESERVEPATH), "PRESERVEPATH"); // the later of the two rows
    // An id without a keyword gives null here and a minimum length of 0 below, so callers must
    // check the pointer before using it.
    EXPECT_EQ(t->optSTGetKeyWord(t, OPT_ID_422), nullptr);
    EXPECT_EQ(t->optSTGetEntry(t, OPT_LASTENTRY), nullptr);
    EXPECT_EQ(t->optSTGetEntry(t, 1000), nullptr);
    EXPECT_EQ(t->optSTGetMinLen(t, OPT_COMPRESSION), 9);
    EXPECT_EQ(t->optSTGetAdministered(t, OPT_COMPRESSION), 1);
    EXPECT_EQ(t->optSTGetAdministered(t, OPT_COMMMETHOD), 0);
    EXPECT_EQ(t->optSTGetMinLen(t, OPT_ID_422), 0);
    EXPECT_EQ(t->optSTAbbrev(t, "PP", OPT_PP), 0); // 421 indexes PRESERVEPATH (minimum 6)
    // Six letters satisfy PRESERVEPATH's minimum, so they pass under PP's id. Asked by id, the
    // table answers for the indexed row and not for the keyword the id was named after.
    EXPECT_EQ(t->optSTAbbrev(t, "PRESER", OPT_PP), 1);
    EXPECT_EQ(t->optSTAbbrev(t, "ZZZ", OPT_LASTENTRY), 0);
    // The index holds the terminator under 999, for the walk's end.
    ASSERT_NE(t->idIndex[OPT_LASTENTRY], nullptr);
    EXPECT_STREQ(t->idIndex[OPT_LASTENTRY]->keyword, "ZZZLASTENTRY");
    // This table was made on its own and does not belong to an option object, so the test has to
    // release it.
    t->delete_optSharedTable(t);
}

TEST(OptionObject, ConstructionInstallsSlotsIndexAndDefaults)
{
    ObjPtr o = makeObj(ctCLAdmin);
    ASSERT_NE(o, nullptr);
    const optPrivData* pd = o->privData;
    // Two forms of the client type are kept side by side: clitype is the index as passed in,
    // clientType the bit that belongs to it.
    EXPECT_EQ(pd->clitype, (u32)ctCLAdmin);
    EXPECT_EQ(pd->clientType, CLIENT_ADMIN);
    EXPECT_EQ(pd->validMode, (u32)VALID_COMBINED);
    EXPECT_EQ(pd->environment, 0x04100010u);
    EXPECT_EQ(pd->currentSourceMark, OPT_SRC_NONE_GIVEN);
    EXPECT_EQ(pd->rowCount, 213u);
    // Records that the object allocated the block itself. With a caller's block it is 0, and
    // deletion must then leave the block alone.
    EXPECT_EQ(pd->optionsAllocated, 1u);
    for (u32 id = 0; id < OPT_ID_LIMIT; ++id)
        EXPECT_EQ(pd->sourceMarks[id], 0) << id;
    // Every option row is indexed under its id, the terminator under 999.
    for (const OptionTableEntry& r : optionTable)
        EXPECT_EQ(pd->idIndex[r.id], &r);
    // Ids have gaps: 100 has no row, so a lookup by id can give null even below the limit.
    EXPECT_EQ(pd->idIndex[100], nullptr);

    // Slots: every one filled but slot 10.
    void* const* slots = reinterpret_cast<void* const*>(&o->new_optionObject);
    // Reads the object as a plain array of pointers starting at its first slot. That holds only
    // while the slots are consecutive, pointer-sized members, so a field of another kind placed
    // among them would break this loop.
    for (int i = 0; i < OPT_OBJECT_SLOTS; ++i)
        EXPECT_EQ(slots[i] == nullptr, i == 10) << "slot " << i;

    // The full defaults, with the object as the block's owner.
    const optionBlock* b = o->optGetOptionP(o.get());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ownerObject, o.get());
    EXPECT_EQ(b->tcpPortNum, 1500);
    EXPECT_STREQ(b->bvtcDefaultCommand, "LOOP");
    EXPECT_EQ(b->passwordAccess, 0);

    // One default depends on the client type: passwordAccess starts as 0 for the administrative
    // client above and as 1 here.
    ObjPtr hsm = makeObj(ctCLSpaceMGT);
    EXPECT_EQ(hsm->optionsP->passwordAccess, 1);
}

TEST(OptionObject, ConstructionRefusesAnUnknownClientTypeAndUsesACallersBlock)
{
    // Client types are the indexes 0 to 8, so 9 is the first one out of range.
    EXPECT_EQ(new_optionObject(9, nullptr), nullptr);

    auto block = std::make_unique<optionBlock>();
    // The pointer members now hold garbage, so a constructor that tried to release old texts would
    // most likely crash here.
    std::memset(block.get(), 0x5A, sizeof *block); // whatever the caller had: overwritten, never released
    optionObject* o = new_optionObject(ctCLAPI, block.get());
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->optionsP, block.get());
    EXPECT_EQ(o->privData->optionsAllocated, 0u);
    EXPECT_EQ(block->tcpPortNum, 1500);
    EXPECT_EQ(block->inclExcl, nullptr);
    // Must not free the block, which belongs to the unique_ptr above. A release here would make
    // the read below invalid and free the block twice.
    delete_optionObject(o);
    EXPECT_EQ(block->tcpPortNum, 1500); // the caller's block outlives the object

    delete_optionObject(nullptr);
}

TEST(OptionObject, ClientTypeIndexesAndBits)
{
    // The bits do not simply follow the index: index 5 has 0x040 and index 6 has 0x020. Computing
    // 1 << index would swap those two, so the conversion has to go through optClientTypeBit.
    const u16 bits[] = {0x001, 0x002, 0x004, 0x008, 0x010, 0x040, 0x020, 0x080, 0x100};
    ObjPtr o = makeObj();
    for (u32 i = 0; i < OPT_CLIENT_TYPE_COUNT; ++i) {
        EXPECT_EQ(o->optSetClientType(o.get(), i), RC_OK);
        u32 got = 99;
        EXPECT_EQ(o->optGetClientType(o.get(), &got), RC_OK);
        EXPECT_EQ(got, i);
        EXPECT_EQ(o->privData->clientType, bits[i]) << i;
        EXPECT_EQ(optClientTypeBit(i), bits[i]);
    }
    EXPECT_EQ(o->optSetClientType(o.get(), 9), RC_INVALID_PARM);
    // Index 8 was the last one the loop set. A refused type must leave the earlier one in force.
    EXPECT_EQ(o->privData->clitype, 8u); // kept
    EXPECT_EQ(o->optSetClientTypeAny(o.get()), RC_OK);
    EXPECT_EQ(o->privData->clientType, CLIENT_ANY);
    EXPECT_STREQ(optClientTypeName(5), "ctCLAPI");
    EXPECT_STREQ(optClientTypeName(9), "?");

    u32 env = 0;
    EXPECT_EQ(o->optGetEnvironmentType(o.get(), &env), RC_OK);
    EXPECT_EQ(env, ENV_THIS_BUILD);
    EXPECT_EQ(optGetClientType(nullptr, &env), RC_INVALID_PARM);
}

TEST(OptionObject, ValidModeAcceptsSourcesAndAny)
{
    ObjPtr o = makeObj();
    struct Case {
        // One recognised source bit is enough: 33 is 32 + 1 and passes through its 1, while 32
        // alone, 0 and 256 have none and give 109.
        u32 mode;
        int rc;
    } cases[] = {{1, 0}, {2, 0}, {4, 0}, {8, 0}, {16, 0}, {255, 0}, {33, 0}, {32, 109}, {0, 109}, {256, 109}};
    for (const Case& c : cases) {
        // Starts each case from mode 2, so that a refused mode can be seen to leave the earlier
        // value and not one left by the case before.
        EXPECT_EQ(o->optSetValidMode(o.get(), 2), RC_OK);
        EXPECT_EQ(o->optSetValidMode(o.get(), c.mode), c.rc) << c.mode;
        u32 got = 0;
        EXPECT_EQ(o->optGetValidMode(o.get(), &got), RC_OK);
        EXPECT_EQ(got, c.rc == 0 ? c.mode : 2u) << c.mode;
    }
}

// ---- Validation filters ----

struct FilterCase {
    const char* name;
    u32 clientType;
    u32 validMode;
    const char* text;
    // A skipped option returns 0 just like a stored one, so the code alone does not tell whether
    // anything happened. That is what the marked field is for.
    int rc;
    u16 id;     // option whose mark is checked
    bool marked;
};

TEST(OptionValidation, FiltersByPlatformSourceAndClientType)
{
    // A wrong platform or client type is skipped silently with 0, while a wrong source is an
    // error, 400. The platform test comes before the value is looked at, so "TCPNODELAY maybe"
    // passes. The source test comes before the client type, so SUBDIR from the system file fails
    // even for a client that would have skipped it.
    const FilterCase cases[] = {
        {"stored from a combined file", ctCLBackup, VALID_COMBINED, "COMPRESSION yes", 0, OPT_COMPRESSION, true},
        {"not for this platform", ctCLBackup, VALID_COMBINED, "SKIPNTPERMISSIONS yes", 0, OPT_SKIPNTPERMISSIONS,
         false},
        {"not for this platform, bad value unseen", ctCLBackup, VALID_COMBINED, "TCPNODELAY maybe", 0,
         OPT_TCPNODELAY, false},
        {"not from the user options file", ctCLBackup, VALID_USER, "INCLEXCL /etc/ie", 400, OPT_INCLEXCL, false},
        {"from the system options file", ctCLBackup, VALID_SYSTEM, "INCLEXCL /etc/ie", 0, OPT_INCLEXCL, true},
        {"not for the administrative client", ctCLAdmin, VALID_USER, "SCROLLLINES 30", 0, OPT_SCROLLLINES, false},
        {"for the command-line client", ctCLBackup, VALID_USER, "SCROLLLINES 30", 0, OPT_SCROLLLINES, true},
        {"source checked before client type", ctCLAdmin, VALID_SYSTEM, "SUBDIR yes", 400, OPT_SUBDIR, false},
        {"a command-line-only option", ctCLBackup, VALID_ANY, "LATEST", 400, OPT_LATEST, false},
        {"a rule failure leaves no mark", ctCLBackup, VALID_COMBINED, "COMPRESSION maybe", 400, OPT_COMPRESSION,
         false},
        {"an abbreviation", ctCLBackup, VALID_USER, "SU yes", 0, OPT_SUBDIR, true},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        ObjPtr o = makeObj(c.clientType);
        ASSERT_EQ(o->optSetValidMode(o.get(), c.validMode), RC_OK);
        // A copy of the whole block, compared byte by byte below, so a change to some unrelated
        // field is noticed as well. Texts held by pointer are compared by address.
        optionBlock before = *o->optionsP;
        EXPECT_EQ(o->optValidateOptionStr(o.get(), c.text, 1, OPT_SRC_FILE), c.rc);
        EXPECT_EQ(markOf(o.get(), c.id), c.marked ? OPT_SRC_FILE : 0);
        if (!c.marked) {
            EXPECT_EQ(std::memcmp(&before, o->optionsP, sizeof before), 0) << "nothing stored";
        }
    }
}

TEST(OptionValidation, KeywordsThatAreNotOptions)
{
    ObjPtr o = makeObj();
    // COMPRESS is one letter short of the minimum for both keywords that start with it, so it is
    // treated as unknown.
    EXPECT_EQ(o->optValidateOptionStr(o.get(), "COMPRESS yes", 1, 1), RC_INVALID_PARM);
    EXPECT_EQ(o->optValidateOptionStr(o.get(), "NOSUCHOPTION 1", 1, 1), RC_INVALID_PARM);
    EXPECT_EQ(o->optValidateOptionStr(o.get(), "   ", 1, 1), OPT_RC_BAD_VALUE);       // empty keyword
    // OPTFILE is recognised just to be refused with a code of its own. The short form below it is
    // not recognised and gets the general error.
    EXPECT_EQ(o->optValidateOptionStr(o.get(), "OPTFILE /x.opt", 1, 1), OPT_RC_OPTFILE);
    EXPECT_EQ(o->optValidateOptionStr(o.get(), "OPTF /x.opt", 1, 1), RC_INVALID_PARM); // below OPTFILE's minimum
    char kw[OPT_TOKEN_SIZE] = "";
    EXPECT_EQ(o->optValidateOption(o.get(), "yes", kw, 0, 1, 1), OPT_RC_BAD_VALUE);
    // This variant takes the option id as its last argument instead of looking the keyword up. The
    // empty keyword is therefore not what fails here: the terminator id does, and in the next call
    // an id without a row.
    EXPECT_EQ(optValidateOption2(o.get(), "yes", kw, 0, 1, 1, OPT_LASTENTRY), RC_INVALID_PARM);
    EXPECT_EQ(optValidateOption2(o.get(), "yes", kw, 0, 1, 1, 100), RC_INVALID_PARM); // no row
    EXPECT_EQ(optValidateOption(nullptr, "yes", kw, 0, 1, 1), RC_INVALID_PARM);
    EXPECT_EQ(optValidateOptionStr(nullptr, "COMPRESSION yes", 1, 1), RC_INVALID_PARM);
}

TEST(OptionValidation, CommandLineNodeNameWinsOverFiles)
{
    ObjPtr o = makeObj();
    ASSERT_EQ(o->optValidateOptionStr(o.get(), "NODENAME first", 1, OPT_SRC_APPL), RC_OK);
    EXPECT_STREQ(o->optionsP->machineName, "FIRST");
    EXPECT_EQ(o->privData->nodeNameGiven, 1u);
    // From here on, node names from other sources are accepted and dropped: the next statement
    // returns RC_OK, but value and mark both stay those of the first.
    o->optSetPreparsedNodename(o.get());
    EXPECT_EQ(o->optValidateOptionStr(o.get(), "NODENAME second", 1, OPT_SRC_FILE), RC_OK);
    EXPECT_STREQ(o->optionsP->machineName, "FIRST");
    EXPECT_EQ(markOf(o.get(), OPT_NODENAME), OPT_SRC_APPL);
    // A re-read keeps it too.
    EXPECT_EQ(o->optSetOptionDefaults(o.get(), 0), RC_OK);
    EXPECT_STREQ(o->optionsP->machineName, "FIRST");

    // The same protection for the cluster setting: "CLUSTERNODE yes" succeeds without taking
    // effect, and the value stays 0.
    o->optSetPreparsedClusterNode(o.get());
    EXPECT_EQ(o->privData->preparsedClusterNode, 1u);
    EXPECT_EQ(o->optValidateOptionStr(o.get(), "CLUSTERNODE yes", 1, OPT_SRC_FILE), RC_OK);
    EXPECT_EQ(o->optionsP->bClusterNode, 0u);
}

TEST(OptionValidation, AnySourceRestoresClientTypeAndValidMode)
{
    // The four texts leave the function in different ways: stored, refused by the value rule,
    // unknown keyword, and skipped for the platform. The temporary widening has to be undone on
    // each of these ways out.
    struct Case {
        const char* text;
        int rc;
    } cases[] = {{"SCROLLLINES 30", 0}, {"SCROLLLINES 300", 400}, {"NOSUCH 1", 109}, {"SKIPNTPERMISSIONS y", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ObjPtr o = makeObj(ctCLAdmin); // SCROLLLINES is for the command-line client only
        ASSERT_EQ(o->optSetValidMode(o.get(), VALID_SYSTEM), RC_OK); // and not from the system file
        EXPECT_EQ(o->optValidateAnyOptionStr(o.get(), c.text, 1, OPT_SRC_SERVER), c.rc);
        EXPECT_EQ(o->privData->clitype, (u32)ctCLAdmin);
        EXPECT_EQ(o->privData->clientType, CLIENT_ADMIN);
        EXPECT_EQ(o->privData->validMode, (u32)VALID_SYSTEM);
    }
    ObjPtr o = makeObj(ctCLAdmin);
    EXPECT_EQ(o->optValidateAnyOptionStr(o.get(), "SCROLLLINES 30", 1, OPT_SRC_SERVER), RC_OK);
    // The same statement would be skipped for this client under the ordinary call, so a stored 30
    // shows that the filters really were widened.
    EXPECT_EQ(o->optionsP->ScrollLines, 30);
    EXPECT_EQ(markOf(o.get(), OPT_SCROLLLINES), OPT_SRC_SERVER);

    // Every client type in force before is what stays after.
    ASSERT_EQ(o->optSetClientTypeAny(o.get()), RC_OK);
    EXPECT_EQ(o->optValidateAnyOptionStr(o.get(), "SCROLLLINES 31", 1, OPT_SRC_SERVER), RC_OK);
    // The earlier bits have to be put back as they were saved. Working them out again from a
    // client type index would lose the "any" setting.
    EXPECT_EQ(o->privData->clientType, CLIENT_ANY);
}

TEST(OptionSourceMarks, MarksAccumulateOnlyOnStores)
{
    ObjPtr o = makeObj();
    optionObject* p = o.get();
    ASSERT_EQ(p->optSetValidMode(p, VALID_ANY), RC_OK);
    EXPECT_EQ(p->optValidateOptionStr(p, "COMPRESSION yes", 1, OPT_SRC_FILE), RC_OK);
    EXPECT_EQ(p->optValidateOptionStr(p, "COMPRESSION no", 1, OPT_SRC_APPL), RC_OK);
    // The value is replaced by each store but the marks are combined, so they tell which sources
    // have set the option and not which one came last.
    EXPECT_EQ(markOf(p, OPT_COMPRESSION), OPT_SRC_FILE | OPT_SRC_APPL);
    // A check (apply 0) stores nothing and marks nothing.
    EXPECT_EQ(p->optValidateOptionStr(p, "COMPRESSION yes", 0, OPT_SRC_EDITOR), RC_OK);
    EXPECT_EQ(markOf(p, OPT_COMPRESSION), OPT_SRC_FILE | OPT_SRC_APPL);
    EXPECT_EQ(p->optionsP->compression, 0u);

    // Preset to 7 so that the 0 below has to come from the call. The answer depends on the
    // server-forced mark: COMPRESSION has the file and application marks and is not forced.
    u32 forced = 7;
    EXPECT_EQ(p->optIsOptServerForced(p, OPT_COMPRESSION, &forced), RC_OK);
    EXPECT_EQ(forced, 0u);
    EXPECT_EQ(p->optValidateAnyOptionStr(p, "TXNBYTELIMIT 300", 1, OPT_SRC_SRVFRCE), RC_OK);
    EXPECT_EQ(p->optIsOptServerForced(p, OPT_TXNBYTELIMIT, &forced), RC_OK);
    EXPECT_EQ(forced, 1u);
    // The output is written on failure too: it goes from 1 back to 0, so a caller that ignores the
    // code does not see a stale "forced".
    EXPECT_EQ(p->optIsOptServerForced(p, OPT_LASTENTRY, &forced), OPT_RC_BAD_VALUE);
    EXPECT_EQ(forced, 0u);

    u8 m = 0;
    EXPECT_EQ(p->optGetSourceEntry(p, OPT_LASTENTRY, &m), 0);
    EXPECT_EQ(optGetSourceEntry(nullptr, OPT_COMPRESSION, &m), 0);
    // Defaults applied again do not clear the marks: they only grow.
    EXPECT_EQ(p->optSetOptionDefaults(p, 1), RC_OK);
    EXPECT_EQ(markOf(p, OPT_COMPRESSION), OPT_SRC_FILE | OPT_SRC_APPL);
}

TEST(OptionObject, ReadOperations)
{
    ObjPtr o = makeObj();
    optionObject* p = o.get();
    EXPECT_EQ(p->optGetOptionP(p), p->optionsP);
    EXPECT_EQ(p->optGetShTabP(p), p->shTabP);
    EXPECT_EQ(p->optRefreshLocal(p), 0u);
    EXPECT_EQ(optGetOptionP(nullptr), nullptr);
    EXPECT_EQ(optGetShTabP(nullptr), nullptr);
    EXPECT_EQ(optGetOptionTableEntryP(p, "NOSUCH"), nullptr);
    EXPECT_EQ(optGetOptionTableEntryP(p, "TCPP")->id, OPT_TCPPORT);

    // Before an object is published both accessors give null. This relies on earlier tests having
    // left the process-wide pointer empty.
    EXPECT_EQ(optGetThreadOptionObjectP(), nullptr);
    EXPECT_EQ(optGetThreadOptionP(), nullptr);
    optionObjectP = p;
    EXPECT_EQ(optGetThreadOptionObjectP(), p);
    EXPECT_EQ(optGetThreadOptionP(), p->optionsP);
    o.reset(); // deleting the process's object forgets it
    EXPECT_EQ(optionObjectP, nullptr);
}

// Useful for differences only, since the total also covers whatever else in the process is
// allocated at the time.
long trackedBytesInUse()
{
    bvtCheckMemory(); // recounts the allocator's totals
    return bvtMemGetStats().totalAlloced;
}

TEST(OptionObject, OwnedTextsAreReleasedOnReReadAndDeletion)
{
    // Taken outside the inner scope, so the last comparison covers the object itself as well as
    // the texts it owned.
    const long before = trackedBytesInUse();
    {
        ObjPtr o = makeObj();
        optionObject* p = o.get();
        ASSERT_EQ(p->optSetValidMode(p, VALID_SYSTEM), RC_OK);
        ASSERT_EQ(p->optValidateOptionStr(p, "INCLEXCL /etc/first", 1, 1), RC_OK);
        const long withOne = trackedBytesInUse();
        // Both paths have ten characters, so replacing one by the other must leave the total
        // exactly the same. A text of another length would break the comparison below.
        ASSERT_EQ(p->optValidateOptionStr(p, "INCLEXCL /etc/other", 1, 1), RC_OK); // replaces the first
        EXPECT_STREQ(p->optionsP->inclExcl, "/etc/other");
        EXPECT_EQ(trackedBytesInUse(), withOne);
        ASSERT_EQ(p->optValidateOptionStr(p, "DIRMC keepLong", 1, 1), RC_OK);
        EXPECT_EQ(p->optSetOptionDefaults(p, 0), RC_OK); // a re-read starts empty and leaks nothing
        EXPECT_EQ(p->optionsP->inclExcl, nullptr);
        EXPECT_EQ(p->optionsP->dirMC.mcName, nullptr);
        EXPECT_LT(trackedBytesInUse(), withOne);
        // Leaves one owned text in place at the end of the scope, so that deletion and not a
        // re-read has to release it.
        ASSERT_EQ(p->optValidateOptionStr(p, "INCLEXCL /etc/third", 1, 1), RC_OK);
    }
    EXPECT_EQ(trackedBytesInUse(), before);
}

// ---- Bounded buffers ----

TEST(OptionBuffers, OverLongKeywordOrTokenIsRefusedNotCut)
{
    ObjPtr o = makeObj();
    optionObject* p = o.get();
    ASSERT_EQ(p->optSetValidMode(p, VALID_ANY), RC_OK);
    // A keyword of 1,024 characters that begins like a real one.
    std::string longKeyword = "TCPPORT" + std::string(OPT_TOKEN_SIZE, 'X');
    // A keyword cut to fit the buffer could end up being taken for a valid one. The port staying
    // at 1500 shows that the value was not applied.
    EXPECT_EQ(p->optValidateOptionStr(p, (longKeyword + " 1600").c_str(), 1, 1), OPT_RC_BAD_VALUE);
    EXPECT_EQ(p->optionsP->tcpPortNum, 1500);

    // Value tokens for a token rule, a quoted rule, a number rule: the
    // keyword buffer is exactly OPT_TOKEN_SIZE bytes on the heap, so a write
    // past it is caught by the sanitizer build.
    const std::string huge(3 * OPT_TOKEN_SIZE, 'A');
    // SCHEDLOGNAME appears twice because quoted and unquoted values are scanned differently. The
    // two number rules get digits, so it is the length and not a bad character that has to be
    // refused.
    struct Case {
        const char* keyword;
        std::string value;
    } cases[] = {
        {"SERVERNAME", huge},
        {"SCHEDLOGNAME", "\"" + huge + "\""},
        {"SCHEDLOGNAME", huge},
        {"TCPPORT", std::string(2 * OPT_TOKEN_SIZE, '1')},
        {"EXCLUDE", huge},
        {"NODENAME", huge},
        {"ERRORLOGRETENTION", std::string(2 * OPT_TOKEN_SIZE, '1')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyword);
        // A fresh buffer for each case, because the rules use it as working space and may leave
        // something other than the keyword in it.
        auto kw = std::make_unique<char[]>(OPT_TOKEN_SIZE);
        std::strcpy(kw.get(), c.keyword);
        optionBlock before = *p->optionsP;
        EXPECT_EQ(p->optValidateOption(p, c.value.c_str(), kw.get(), 1, 1, 1), OPT_RC_BAD_VALUE);
        EXPECT_EQ(std::memcmp(&before, p->optionsP, sizeof before), 0);
    }
}

// Here, unlike with keywords and values, over-long text is cut and not refused: each field ends up
// with OPT_ERROR_TEXT_SIZE - 1 characters and its terminator.
TEST(OptionBuffers, ErrorRecordIsBoundedAndNeverHoldsThePassword)
{
    optError* e = new_optError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->optErrorReset, optErrorReset);
    const std::string huge(5000, 'q');
    optErrorSetToken(e, huge.c_str());
    optErrorSetFile(e, huge.c_str());
    // The last argument is the keyword of the line, and it decides whether the text may be kept.
    // This one does not name the password, so the line is stored up to the limit.
    optErrorSetLine(e, 7, huge.c_str(), "QQQ");
    EXPECT_EQ(std::strlen(e->token), OPT_ERROR_TEXT_SIZE - 1);
    EXPECT_EQ(std::strlen(e->fileName), OPT_ERROR_TEXT_SIZE - 1);
    EXPECT_EQ(std::strlen(e->lineText), OPT_ERROR_TEXT_SIZE - 1);
    EXPECT_EQ(e->lineNumber, 7u);

    optErrorSetLine(e, 3, "PASSWORD Secret99", "PASSWORD");
    EXPECT_EQ(std::string(e->lineText).find("Secret99"), std::string::npos);
    // Searching backwards from position 0 is a "starts with" test: the keyword stays readable in
    // the record while its value is gone.
    EXPECT_EQ(std::string(e->lineText).rfind("PASSWORD", 0), 0u);
    optErrorSetLine(e, 3, "passw Secret99", "passw"); // by an abbreviation in any case too
    EXPECT_EQ(std::string(e->lineText).find("Secret99"), std::string::npos);
    // Lines of other keywords are kept unchanged, value included, and replace what the previous
    // call had stored.
    optErrorSetLine(e, 4, "TCPPORT 1", "TCPPORT");
    EXPECT_STREQ(e->lineText, "TCPPORT 1");

    // Empties the fields but does not free the record, which is used again below until it deletes
    // itself through its own slot.
    e->optErrorReset(e);
    EXPECT_EQ(e->lineNumber, 0u);
    EXPECT_EQ(e->token[0], '\0');
    EXPECT_EQ(e->delete_optError, delete_optError);
    e->optErrorLog(e); // does nothing
    e->delete_optError(e);
}

TEST(OptionCallBacks, EveryCallBackIdHasAFunction)
{
    // Ids run from 0 without gaps, so a new callback id needs its function as well. The count
    // itself is the first id that gives null.
    for (u32 id = 0; id < optCallBackCount; ++id)
        EXPECT_NE(optCallBackFor(id), nullptr) << optCallBackName(id);
    EXPECT_EQ(optCallBackFor(optCallBackCount), nullptr);
    // Every row of the table reaches a function.
    for (const OptionTableEntry& r : optionTable)
        EXPECT_NE(optCallBackFor(r.callback), nullptr) << r.id;
}

TEST(OptionAccess, MessageLayerReadsTheProcessObject)
{
    // Without an object there are no values to read, but the client type still has an answer, the
    // command-line client. Callers must check the first for null and need not check the second.
    EXPECT_EQ(optAccessGet(), nullptr);
    EXPECT_EQ(optAccessClientType(), (u32)ctCLBackup);
    {
        ObjPtr o = makeObj(ctCLAPI);
        optionObjectP = o.get();
        // The value holds two settings: 30 becomes the number of days, and the S after the comma
        // the disposition that is compared with OPT_ERRLOG_SAVE below. The "any source" call is
        // used so that the client type does not filter the option out.
        ASSERT_EQ(o->optValidateAnyOptionStr(o.get(), "ERRORLOGRETENTION 30,S", 1, OPT_SRC_FILE), RC_OK);
        ASSERT_EQ(o->optValidateAnyOptionStr(o.get(), "SCHEDLOGNAME /var/log/s.log", 1, OPT_SRC_FILE), RC_OK);
        const OptAccessValues* v = optAccessGet();
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->clientType, (u32)ctCLAPI);
        EXPECT_EQ(v->errorLogRetDays, 30);
        EXPECT_EQ(v->errorLogDisposition, OPT_ERRLOG_SAVE);
        EXPECT_STREQ(v->schedLogName, "/var/log/s.log");
        EXPECT_EQ(optAccessClientType(), (u32)ctCLAPI);
        // The setter deletes only an object it made itself. If it deleted this one, the ObjPtr
        // would release it a second time at the end of the scope.
        optAccessSet(nullptr); // not its object: left alone
        EXPECT_EQ(optionObjectP, o.get());
    }
    EXPECT_EQ(optionObjectP, nullptr);

    // Without a program's object, the setter makes one and deletes it again.
    OptAccessValues set{};
    set.clientType = ctCLAdmin;
    set.errorLogRetDays = 5;
    set.errorLogDisposition = 'D';
    std::strcpy(set.schedLogName, "x.log");
    optAccessSet(&set);
    ASSERT_NE(optionObjectP, nullptr);
    EXPECT_EQ(optAccessClientType(), (u32)ctCLAdmin);
    // The values are copied into a real option block, so code that reads the object directly sees
    // the same settings as code that goes through optAccessGet.
    EXPECT_EQ(optionObjectP->optionsP->errorLogRetDays, 5);
    EXPECT_STREQ(optAccessGet()->schedLogName, "x.log");
    // The same call as before, but now the object is the setter's own, so it is deleted and the
    // process is left without one for the tests that follow.
    optAccessSet(nullptr);
    EXPECT_EQ(optionObjectP, nullptr);
    EXPECT_EQ(optAccessGet(), nullptr);
}

} // namespace
