// test-label: options
// The value rules: each rule with good and bad values and its exact return
// code, the stored forms (numbers at their limits and field widths, yes/no
// words, texts and paths, enumerations, the communication-method table, the
// formats and the locale, the password setter), and that a check stores
// nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "runtime/nlmsg.h"
#include "runtime/nls.h"
#include "runtime/nlsglobal.h"
#include "runtime/optcb.h"
#include "runtime/optobj.h"
#include "runtime/optrules.h"

namespace {

// Frees the object with delete_optionObject, the counterpart of new_optionObject, so a test that
// leaves early through an ASSERT still gives it back.
struct ObjDeleter {
    void operator()(optionObject* o) const { delete_optionObject(o); }
};
using ObjPtr = std::unique_ptr<optionObject, ObjDeleter>;

// Gives the caller sole ownership of a new object. The table tests take one per case, so a value
// stored by one line can't pass for the result of the next.
ObjPtr makeObj() { return ObjPtr(new_optionObject(ctCLBackup, nullptr)); }

// Runs "KEYWORD value" through the row's callback itself, past the filters
// (some rows serve other platforms but their rules still hold). The keyword
// buffer is exactly OPT_TOKEN_SIZE bytes on the heap, so a write past it
// shows in the sanitizer build.
int run(optionObject* o, const std::string& line, u32 apply = 1)
{
    // Splits at the first blank and leaves that blank in the value: "TCPPORT 1500" gives the
    // keyword "TCPPORT" and the value " 1500", so the rules have to skip leading blanks
    // themselves. A line without a blank, such as "QUIET", is all keyword and gets an empty value.
    size_t blank = line.find(' ');
    std::string keyword = line.substr(0, blank);
    std::string value = blank == std::string::npos ? "" : line.substr(blank);
    // The copy below is unbounded, so a keyword used in these tests must fit OPT_TOKEN_SIZE
    // together with its terminating zero.
    auto kw = std::make_unique<char[]>(OPT_TOKEN_SIZE);
    std::strcpy(kw.get(), keyword.c_str());
    // The row is found from the keyword's option id, and both the callback and its limits come
    // from that row. A missing row is recorded as a failure without ending the test, because the
    // fatal ASSERT macros need a function returning void; the -1 returned then matches none of the
    // codes expected here.
    const OptionTableEntry* row = optGetRow(o, optGetOptionId(kw.get()));
    if (row == nullptr) {
        ADD_FAILURE() << "no row for " << keyword;
        return -1;
    }
    // With apply 0 the callback is asked for a check, with 1 for a store. The source is
    // OPT_SRC_FILE in both cases, so these tests see the rules as they act on a line from an
    // options file.
    return optCallBackFor(row->callback)(o, value.c_str(), kw.get(), 5, row, apply, OPT_SRC_FILE);
}

// The formats rules change the process's locale object; put it back.
struct NlsFormatsRestored {
    // The copy is taken when the guard is constructed, so the guard has to be declared before the
    // first run that may change a format.
    NlsInfoObject saved = *nlsInfo();
    ~NlsFormatsRestored()
    {
        *nlsInfo() = saved;
        // The date and time numbers have their own setter, so they are reset separately from the
        // object above. They go to 0, not to whatever they were before the guard.
        nlsSetDateTimeOptions(0, 0);
    }
};

// A plain function pointer is enough because the lambdas made by NUM capture nothing. It lets one
// table read fields of different types.
typedef u64 (*NumberOf)(const optionBlock&);
// Widens the field to u64 so that one comparison serves all the rows. A field that wrongly went
// negative is not hidden by this: an i32 of -1 becomes 18446744073709551615 and fails against the
// expected value.
#define NUM(field) [](const optionBlock& b) -> u64 { return (u64)b.field; }

// One option line with its expected outcome. A row with rc 0 must have a getter, since the loop
// calls it without testing for null; refused rows leave it null and their value is not looked at.
struct NumberCase {
    const char* line;
    int rc;
    NumberOf get;
    u64 value; // stored when rc is 0
};

TEST(OptionRules, NumbersYesNoAndEnumerations)
{
    // Some of the sums behind the rows: CONFIRMFILESIZE stores (n + 1) * 1024, so 0 gives 1024 and
    // 4194302 gives 4294966272, while 4194303 would reach 2^32 and is refused. TXNBYTELIMIT
    // 2097152 * 1024 is 2^31, which a signed 32-bit number could not hold. TCPBUFFSIZE 512 gives
    // 524288 less 1. ERRORLOGRETENTION 75536 is 65536 + 10000, so a limit test made after cutting
    // to 16 bits would see 10000, the number stored for N; SCHEDRUNS 65537 would likewise be seen
    // as 1.
    const NumberCase cases[] = {
        // Toggles: yes and no words, any case; bool stores 1 for the yes value.
        {"COMPRESSION yes", 0, NUM(compression), 1},
        {"COMPRESSION Yes", 0, NUM(compression), 1},
        {"COMPRESSION TRUE", 0, NUM(compression), 1},
        {"COMPRESSION nope", 0, NUM(compression), 0},
        {"COMPRESSION maybe", 400, nullptr, 0},
        {"COMPRESSION", 400, nullptr, 0},
        {"NWWAITONERROR yes", 0, NUM(nwWaitOnError), 1}, // yes value 0, still stored as 1
        {"NWWAITONERROR no", 0, NUM(nwWaitOnError), 0},
        {"FOLLOWSYMBOLIC yes", 0, NUM(followsym), 1},
        {"FOLLOWSYMBOLIC no", 0, NUM(followsym), 2},
        {"REPLACE prompt", 0, NUM(replace), 1},
        {"REPLACE all", 0, NUM(replace), 4},
        {"REPLACE yes", 0, NUM(replace), 2},
        {"REPLACE no", 0, NUM(replace), 3},
        {"REPLACE sometimes", 400, nullptr, 0},
        {"SUBDIR p", 400, nullptr, 0}, // prompt and all belong to REPLACE only
        // Plain numbers with limits.
        {"TCPPORT 1500", 0, NUM(tcpPortNum), 1500},
        {"TCPPORT 999", 400, nullptr, 0},
        {"TCPPORT 32768", 400, nullptr, 0},
        {"TCPPORT 1500x", 400, nullptr, 0},
        {"TCPPORT -1500", 400, nullptr, 0},
        {"TCPPORT 99999999999999999999999", 400, nullptr, 0},
        {"COMMRESTARTINTERVAL 65535", 0, NUM(commRestartInterval), 65535},
        {"MAXCMDRETRIES 9999", 0, NUM(maxCmdRetries), 9999},
        {"MAXCMDRETRIES 10000", 400, nullptr, 0},
        {"HTRMHOSTTIMEOUT 1", 0, NUM(dHTRMHostTimeout), 1},
        {"HTRMHOSTTIMEOUT 0", 400, nullptr, 0},
        {"HTRMHOSTTIMEOUT 2147483647", 0, NUM(dHTRMHostTimeout), 2147483647},
        {"HTRMHOSTTIMEOUT 2147483648", 400, nullptr, 0}, // past the i32 field
        // Kilobytes to bytes.
        {"TCPWINDOWSIZE 2048", 0, NUM(tcpWindowSize), 2097152},
        {"TCPWINDOWSIZE 2049", 400, nullptr, 0},
        {"IPXBUFFERSIZE 16", 0, NUM(ipxBuffSize), 16384},
        {"TXNBYTELIMIT 300", 0, NUM(maxTxnByteLimit), 307200},
        {"TXNBYTELIMIT 2097152", 0, NUM(maxTxnByteLimit), 0x80000000u}, // the wire's u32 pattern, no wrap
        {"TXNBYTELIMIT 299", 400, nullptr, 0},
        {"TXNBYTELIMIT 2097153", 400, nullptr, 0},
        {"MINMIGFILESIZE 4294967295", 0, NUM(minMigFileSize), 4294967295ull * 1024},
        {"MINMIGFILESIZE 4294967296", 400, nullptr, 0},
        // Baud rates by steps.
        {"DTESPEED 9600", 0, NUM(dteSpeed), 9600},
        {"DTESPEED 19199", 0, NUM(dteSpeed), 9600},
        {"DTESPEED 19200", 0, NUM(dteSpeed), 19200},
        {"DTESPEED 38399", 0, NUM(dteSpeed), 19200},
        {"DTESPEED 38400", 0, NUM(dteSpeed), 38400},
        {"DTESPEED 38401", 400, nullptr, 0},
        // Digits only, into the field's width.
        {"CONFIRMBTWDATAVERB 65535", 0, NUM(confirmBtwDataVerb), 65535},
        {"CONFIRMBTWDATAVERB 65536", 400, nullptr, 0},
        {"ENDTXNWAIT 2147483647", 0, NUM(endTxnWait), 2147483647},
        {"ENDTXNWAIT 2147483648", 400, nullptr, 0},
        {"ENDTXNWAIT 12a", 400, nullptr, 0},
        {"CONFIRMFILESIZE 0", 0, NUM(comfirmFileSize), 1024},
        {"CONFIRMFILESIZE 2097151", 0, NUM(comfirmFileSize), 2097152ull * 1024},
        {"CONFIRMFILESIZE 4194302", 0, NUM(comfirmFileSize), 4194303ull * 1024}, // largest under 2^32
        {"CONFIRMFILESIZE 4194303", 400, nullptr, 0},                           // 2^32 bytes
        {"CONFIRMFILESIZE 99999999999", 400, nullptr, 0},
        // Zero or within the limits.
        {"TRACEMAX 0", 0, NUM(maxTraceLength), 0},
        {"TRACEMAX 9", 400, nullptr, 0},
        {"TRACEMAX 10", 0, NUM(maxTraceLength), 10240},
        {"TRACEMAX 10000", 0, NUM(maxTraceLength), 10240000},
        {"TRACEMAX 10001", 400, nullptr, 0},
        {"HTRMBUFFERSIZE 0", 0, NUM(dHTRMBufSize), 0},
        {"HTRMBUFFERSIZE 511", 400, nullptr, 0},
        // TCP buffer: KB, 512 stores one byte less.
        {"TCPBUFFSIZE 31", 0, NUM(tcpBuffSize), 31744},
        {"TCPBUFFSIZE 512", 0, NUM(tcpBuffSize), 524287},
        {"TCPBUFFSIZE 513", 400, nullptr, 0},
        {"TCPBUFFSIZE 0", 400, nullptr, 0},
        {"TCPBUFFSIZE 31k", 400, nullptr, 0},
        // Keyword enumerations.
        {"PASSWORDACCESS gen", 0, NUM(passwordAccess), 1},
        {"PASSWORDACCESS P", 0, NUM(passwordAccess), 0},
        {"PASSWORDACCESS store", 400, nullptr, 0},
        {"SCHEDCOMPLETEACTION q", 0, NUM(schedCompleteAction), 1},
        {"SCHEDCOMPLETEACTION shut", 0, NUM(schedCompleteAction), 2},
        {"SCHEDCOMPLETEACTION shu", 400, nullptr, 0},
        {"SCHEDCOMPLETEACTION", 400, nullptr, 0},
        {"SCHEDMODE po", 0, NUM(schedMode), 1},
        {"SCHEDMODE PROMPTED", 0, NUM(schedMode), 2},
        {"SCHEDMODE p", 400, nullptr, 0},
        {"QUIET", 0, NUM(msgMode), 0},
        {"VERBOSE anything", 0, NUM(msgMode), 4},
        {"OPTIONFORMAT sh", 0, NUM(ShortOptForm), 1},
        {"OPTIONFORMAT st", 0, NUM(ShortOptForm), 0},
        {"OPTIONFORMAT s", 400, nullptr, 0},
        {"GUIFILESYSINFO a", 0, NUM(guiStatistics), 0},
        {"GUIFILESYSINFO local", 0, NUM(guiStatistics), 1},
        {"GUIFILESYSINFO x", 400, nullptr, 0},
        {"DIALMODE tone", 0, NUM(dialMode), 0},
        {"DIALMODE Pulse", 0, NUM(dialMode), 1},
        {"DIALMODE x", 400, nullptr, 0},
        // Communication methods: only those of this platform.
        {"COMMMETHOD tcp", 0, NUM(commMethod), 1},
        {"COMMMETHOD TCPIP", 0, NUM(commMethod), 1},
        {"COMMMETHOD fyxi", 0, NUM(commMethod), 12},
        {"COMMMETHOD TC", 400, nullptr, 0},
        {"COMMMETHOD SHAREDMEM", 400, nullptr, 0},
        {"COMMMETHOD netbios", 400, nullptr, 0},
        {"COMMMETHOD carrierpigeon", 400, nullptr, 0},
        // Formats: a token that is not a number reads as 0.
        {"DATEFORMAT abc", 0, NUM(date_format), 0},
        {"DATEFORMAT 5", 0, NUM(date_format), 5},
        {"DATEFORMAT 6", 400, nullptr, 0},
        {"DATEFORMAT 3x", 400, nullptr, 0},
        {"TIMEFORMAT 4", 0, NUM(time_format), 4},
        {"TIMEFORMAT 5", 400, nullptr, 0},
        {"NUMBERFORMAT abc", 400, nullptr, 0},
        {"NUMBERFORMAT 6", 0, NUM(number_format), 6},
        {"NUMBERFORMAT 7", 400, nullptr, 0},
        // Retention and runs.
        {"ERRORLOGRETENTION 30,S", 0, NUM(errorLogRetDays), 30},
        {"ERRORLOGRETENTION N", 0, NUM(errorLogRetDays), 10000},
        {"ERRORLOGRETENTION 9999", 0, NUM(errorLogRetDays), 9999},
        {"ERRORLOGRETENTION 10000", 400, nullptr, 0},
        {"ERRORLOGRETENTION 75536", 400, nullptr, 0}, // would read 10000 below in 16 bits
        {"ERRORLOGRETENTION keep", 400, nullptr, 0},
        {"SCHEDLOGRETENTION 7 s", 0, NUM(schedLogRetDays), 7},
        {"SCHEDRUNS n", 0, NUM(scheduledRuns), 10000},
        {"SCHEDRUNS 9999", 0, NUM(scheduledRuns), 9999},
        {"SCHEDRUNS 10000", 400, nullptr, 0},
        {"SCHEDRUNS 65537", 400, nullptr, 0},
    };
    // Each line is run twice on the same object, first as a check and then as a store. The check
    // has to come first, as the block must still equal its copy afterwards.
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.line);
        // Needed inside the loop because the DATEFORMAT, TIMEFORMAT and NUMBERFORMAT rows change
        // state of the whole process, which a new option object does not reset. Declared before
        // the object, it is destroyed after it.
        NlsFormatsRestored restore;
        ObjPtr o = makeObj();
        optionBlock before = *o->optionsP;
        // A check stores nothing, whatever its result.
        int checked = run(o.get(), c.line, 0);
        // A check must give the same code as the store that follows, so that a caller can rely on
        // it to tell whether the value would be taken.
        EXPECT_EQ(checked, c.rc);
        // Compares the raw bytes of the block. Pointer fields are therefore compared by address: a
        // newly allocated text shows up, but an edit inside a text already pointed to would not.
        EXPECT_EQ(std::memcmp(&before, o->optionsP, sizeof before), 0) << "a check stored something";
        EXPECT_EQ(run(o.get(), c.line, 1), c.rc);
        // The getter may be called only in this branch, as refused rows hold a null one. A refused
        // store is held to the same standard as a check: the block stays byte for byte as it was.
        if (c.rc == 0)
            EXPECT_EQ(c.get(*o->optionsP), c.value);
        else
            EXPECT_EQ(std::memcmp(&before, o->optionsP, sizeof before), 0) << "a refused value stored something";
    }
}

// Returns a copy as std::string, so EXPECT_EQ compares characters and not addresses.
typedef std::string (*TextOf)(const optionBlock&);
// Reads up to the terminating zero, so it suits terminated fields. PLVSNAME and
// HTRMLOGICALTERMINALID have their own lambdas in the table, which read a fixed count of 8 bytes
// and 1 byte.
#define TXT(field) [](const optionBlock& b) { return std::string(b.field); }
// Building a std::string from a null pointer is undefined, so null is turned into a visible word.
// That also tells "no text" from an empty one: INCLEXCL with nothing but blanks must leave null,
// not "".
#define PTR(field) [](const optionBlock& b) { return std::string(b.field ? b.field : "(null)"); }

// The line is a std::string because several rows are assembled from long runs of characters. A
// null value in a row with rc 0 means that just the length of the stored text is compared.
struct TextCase {
    std::string line;
    int rc;
    TextOf get;
    const char* value;
};

// The longest name accepted for TCPSERVERADDRESS, and below it the same name with one character
// more.
const std::string k64(64, 'n');
const std::string k65(65, 'n');

TEST(OptionRules, TextsPathsAndLengths)
{
    // The slash counts: 1 + 126 is 127 characters, which ERRORPROG accepts, and 1 + 127 is 128,
    // which it refuses.
    const std::string path127 = "/" + std::string(126, 'p');
    const std::string path128 = "/" + std::string(127, 'p');
    const std::string cmd64(64, 'c');
    // PHONENUMBER shows a value that grows when stored: blanks are dropped and each comma becomes
    // eight slashes. "1,2,3,4" gives 4 + 3 * 8 = 28 characters and fits; "1,2,3,4,5,6" is just 11
    // as typed but 6 + 5 * 8 = 46 rebuilt, so the length has to be judged after the rebuilding.
    // Short names can grow too: "abc" for SYMBOLICDESTINATION is filled with blanks to 8
    // characters and keeps its case, while PLVSNAME is filled and upper-cased.
    const TextCase cases[] = {
        // Length rules: upper-cased unless told otherwise; too long is refused.
        {"TCPSERVERADDRESS server.example", 0, TXT(tcpServerAddr), "SERVER.EXAMPLE"},
        {"TCPSERVERADDRESS " + k64, 0, TXT(tcpServerAddr), nullptr},
        {"TCPSERVERADDRESS " + k65, 400, nullptr, nullptr},
        {"TCPSERVERADDRESS", 400, nullptr, nullptr},
        {"TPNAME MixedCase", 0, TXT(TP_name), "MixedCase"},
        {"CPICMODENAME mode1", 0, TXT(modeName), "MODE1"},
        {"SYMBOLICDESTINATION abc", 0, TXT(sym_dest_name), "abc     "},
        {"SYMBOLICDESTINATION abcdefghi", 400, nullptr, nullptr},
        {"PLVSNAME abc", 0, [](const optionBlock& b) { return std::string(b.plvServerName, 8); }, "ABC     "},
        {"SLIPINTERFACE sl1", 0, TXT(slipInterface), "sl1"},
        {"SLIPINTERFACE sl10", 400, nullptr, nullptr},
        // The token rule copies one token; never cut.
        {"QRXTPNAME tp1 rest", 0, TXT(dQRXTpname), "tp1"},
        {"QRXTPNAME " + k65, 400, nullptr, nullptr},
        {"QRXTPNAME", 400, nullptr, nullptr},
        // Quoted texts, by bytes.
        {"SCHEDLOGNAME \"/var/log/my sched.log\"", 0, TXT(schedLogName), "/var/log/my sched.log"},
        {"SCHEDLOGNAME '/var/log/x.log'", 0, TXT(schedLogName), "/var/log/x.log"},
        {"SCHEDLOGNAME \"/var/log/x.log", 402, nullptr, nullptr},
        {"SCHEDLOGNAME /var/lo\"g", 402, nullptr, nullptr},
        {"SCHEDLOGNAME \"\"", 400, nullptr, nullptr}, // at least one byte
        {"QRXPARTNERLUNAME 123456789012345678", 400, nullptr, nullptr},
        {"PARTNERLUNAME luName", 0, TXT(partner_LU_name), "luName"},
        {"PASSWORDDIR /etc/Pw", 0, TXT(kx_pw), "/etc/Pw"},
        {"PHONENUMBER \"555 1212,9\"", 0, TXT(phoneNumber), "5551212////////9"},
        {"PHONENUMBER 1,2,3,4,5,6", 400, nullptr, nullptr}, // 46 characters rebuilt
        {"PHONENUMBER 1,2,3,4", 0, TXT(phoneNumber), "1////////2////////3////////4"},
        // Host commands: the whole remaining value.
        {"HTRMHOSTCOMMAND   cmd arg", 0, TXT(dHTRMHostCmd), "cmd arg"},
        {"HTRMHOSTCOMMAND " + cmd64, 0, TXT(dHTRMHostCmd), nullptr},
        {"HTRMHOSTCOMMAND " + cmd64 + "c", 400, nullptr, nullptr},
        // Absolute paths: the whole value, refused when it does not fit.
        {"MAILPROG /usr/bin/mail -s x", 0, TXT(mailprog), "/usr/bin/mail -s x"},
        {"MAILPROG mail", 400, nullptr, nullptr},
        {"MAILPROG   ", 0, TXT(mailprog), ""},
        {"ERRORPROG " + path127, 0, TXT(errorprog), nullptr},
        {"ERRORPROG " + path128, 400, nullptr, nullptr},
        // One character.
        {"HTRMLOGICALTERMINALID b", 0, [](const optionBlock& b) { return std::string(1, b.dHTRMLogTerm); }, "b"},
        {"HTRMLOGICALTERMINALID 7", 0, [](const optionBlock& b) { return std::string(1, b.dHTRMLogTerm); }, "7"},
        {"HTRMLOGICALTERMINALID -", 400, nullptr, nullptr},
        // Whole values as allocated texts: case kept, white space trimmed.
        {"INCLEXCL   /Path/With Caps  ", 0, PTR(inclExcl), "/Path/With Caps"},
        {"INCLEXCL    ", 0, PTR(inclExcl), "(null)"},
        {"DIRMC keepLong", 0, PTR(dirMC.mcName), "keepLong"},
        // Rules that only their own callbacks serve.
        {"LATEST x", 400, nullptr, nullptr},
    };
    // Check first, then store, on a new object for each line, as in the numbers test. No format
    // guard is used here, since none of these rows sets a date, time or number format.
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.line);
        ObjPtr o = makeObj();
        optionBlock before = *o->optionsP;
        EXPECT_EQ(run(o.get(), c.line, 0), c.rc);
        EXPECT_EQ(std::memcmp(&before, o->optionsP, sizeof before), 0) << "a check stored something";
        EXPECT_EQ(run(o.get(), c.line, 1), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(std::memcmp(&before, o->optionsP, sizeof before), 0) << "a refused value stored something";
        } else if (c.value != nullptr) {
            EXPECT_EQ(c.get(*o->optionsP), c.value);
        } else {
            // An upper-cased or unchanged copy of the value's text at the limit.
            std::string v = c.line.substr(c.line.find(' ') + 1);
            // The length alone is compared because the stored text may be upper-cased: 64 times
            // 'n' is kept as 64 times 'N' for TCPSERVERADDRESS. This works for values with a
            // single blank before them and no quotes; anything trimmed would make the typed text
            // longer than the stored one.
            std::string got = c.get(*o->optionsP);
            EXPECT_EQ(got.size(), v.size());
        }
    }
}

TEST(OptionRules, SchedulingCommandsSetTheirWaitAndBlockFlags)
{
    // One object serves the whole test on purpose: the flags carry over from command to command,
    // and the steps check how a later one changes what an earlier one set.
    ObjPtr o = makeObj();
    optionBlock* b = o->optionsP;
    EXPECT_EQ(run(o.get(), "PRESCHEDULECMD \"/bin/prep --all\""), RC_OK);
    EXPECT_STREQ(b->preScheduleCmd, "/bin/prep --all");
    EXPECT_EQ(b->waitforPreCmd, 1u);
    EXPECT_EQ(b->blockCmd, 0u);
    // An empty command blocks the schedule's command and keeps the stored one.
    EXPECT_EQ(run(o.get(), "PRESCHEDULECMD \"\""), RC_OK);
    EXPECT_EQ(b->waitforPreCmd, 1u);
    EXPECT_EQ(b->blockCmd, 1u);
    EXPECT_STREQ(b->preScheduleCmd, "/bin/prep --all");
    EXPECT_EQ(run(o.get(), "PRENSCHEDULECMD x"), RC_OK);
    // The N form clears the wait flag that PRESCHEDULECMD had set, so with both in use the last
    // one run decides whether there is a wait.
    EXPECT_EQ(b->waitforPreCmd, 0u);
    EXPECT_EQ(run(o.get(), "POSTSCHEDULECMD y"), RC_OK);
    EXPECT_EQ(b->waitforPostCmd, 1u);
    EXPECT_EQ(run(o.get(), "POSTNSCHEDULECMD z"), RC_OK);
    EXPECT_EQ(b->waitforPostCmd, 0u);
    // The two post commands share the flag waitforPostCmd, yet the N form has a text field of its
    // own.
    EXPECT_STREQ(b->postNScheduleCmd, "z"); // case kept
    EXPECT_EQ(run(o.get(), "POSTSCHEDULECMD \"unclosed"), OPT_RC_BAD_QUOTE);
}

TEST(OptionRules, SlipIsTcpIpOverASerialLine)
{
    ObjPtr o = makeObj();
    // Cleared first so that the TCP/IP value found below must come from this run and not from the
    // object's defaults.
    o->optionsP->commMethod = 0;
    EXPECT_EQ(run(o.get(), "COMMMETHOD slip"), RC_OK);
    EXPECT_EQ(o->optionsP->commMethod, OPT_COMM_TCPIP);
    // "slip" stores the same method as "tcpip", so code that has to tell them apart must look at
    // this flag as well as at commMethod.
    EXPECT_EQ(o->optionsP->tcpOverSLIP, 1u);
    EXPECT_STREQ(optCommMethodName(OPT_COMM_TCPIP), "TCP/IP");
    EXPECT_STREQ(optCommMethodName(OPT_COMM_FYXIO), "FYXIO");
    // The name lookup is wider than the option rule: it names shared memory although COMMMETHOD
    // SHAREDMEM is refused in the numbers test. An unknown number such as 99 gives a text too, not
    // null.
    EXPECT_STREQ(optCommMethodName(11), "Shared Memory");
    EXPECT_STREQ(optCommMethodName(99), "INVALID");
    // A second object is needed because the flag is already 1 on the first one. This shows that
    // plain TCP/IP does not set it, not that it would clear it.
    ObjPtr tcp = makeObj();
    EXPECT_EQ(run(tcp.get(), "COMMMETHOD tcpip"), RC_OK);
    EXPECT_EQ(tcp->optionsP->tcpOverSLIP, 0u);
}

TEST(OptionRules, PasswordAccessGenerateIsPromptForAVirtualNode)
{
    ObjPtr o = makeObj();
    // Must be set before the run. Without it "generate" stores 1, as the numbers test shows; with
    // it the rule stores 0, the value for prompt, and still returns RC_OK, so the caller gets no
    // sign of the change.
    o->optionsP->virtualMachine = 1;
    EXPECT_EQ(run(o.get(), "PASSWORDACCESS generate"), RC_OK);
    EXPECT_EQ(o->optionsP->passwordAccess, 0);
}

TEST(OptionRules, IpxAddressAndSocketAreHexadecimalBytes)
{
    ObjPtr o = makeObj();
    optionBlock* b = o->optionsP;
    // Takes 20 digits in either case: the first 8 fill the 4 bytes of the net, the other 12 the 6
    // bytes of the node. So "01234567" becomes 01 23 45 67 and "89abcdefABCD" becomes 89 AB CD EF
    // AB CD.
    EXPECT_EQ(run(o.get(), "IPXSERVERADDRESS 0123456789abcdefABCD"), RC_OK);
    const u8 net[] = {0x01, 0x23, 0x45, 0x67};
    const u8 node[] = {0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD};
    EXPECT_EQ(std::memcmp(b->ipxServerNet, net, sizeof net), 0);
    EXPECT_EQ(std::memcmp(b->ipxServerNode, node, sizeof node), 0);
    EXPECT_EQ(run(o.get(), "IPXSOCKET 8523"), RC_OK);
    // The first two digits go to ipxServerSock0 and the last two to ipxServerSock1, so the order
    // is that of the text whatever the machine's byte order.
    EXPECT_EQ(b->ipxServerSock0, 0x85);
    EXPECT_EQ(b->ipxServerSock1, 0x23);
    // The count must be exact: 19 digits are refused here, and so are 2 for the socket below. The
    // line after this one has the right 20 characters, but G is not a digit.
    EXPECT_EQ(run(o.get(), "IPXSERVERADDRESS 0123456789abcdefABC"), OPT_RC_BAD_VALUE);
    EXPECT_EQ(run(o.get(), "IPXSERVERADDRESS 0123456789abcdefABCG"), OPT_RC_BAD_VALUE);
    EXPECT_EQ(run(o.get(), "IPXSOCKET 85"), OPT_RC_BAD_VALUE);

    // A bad digit returns 0, the same as a good '0', so err is what tells them apart and a caller
    // has to look at it.
    u32 err = 0;
    EXPECT_EQ(opthctouc(nullptr, 'f', &err), 15);
    EXPECT_EQ(opthctouc(nullptr, 'A', &err), 10);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(opthctouc(nullptr, 'g', &err), 0);
    EXPECT_EQ(err, 1u);
    // Reset by hand, since the 1 left by 'g' could otherwise be mistaken for an error of the next
    // call.
    err = 0;
    // The first digit is the high half: 12 * 16 + 3 = 195, which is 0xC3. In the next call one bad
    // digit makes the whole result 0 and not 0xC0.
    EXPECT_EQ(opthcpairtouc(nullptr, 'c', '3', &err), 0xC3);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(opthcpairtouc(nullptr, 'c', 'x', &err), 0);
    EXPECT_EQ(err, 1u);
    const char* pattern = "/a/*";
    // Both sides are const char*, so EXPECT_EQ compares addresses: the very same pointer must come
    // back, not a copy of the text.
    EXPECT_EQ(optAddNWServerName(nullptr, pattern), pattern);
}

TEST(OptionRules, FormatsReachTheLocaleObject)
{
    NlsInfoObject* nls = nlsInfo();
    NlsGlobalObject* msg = getNlsGlobalObjectHandle();
    ObjPtr o = makeObj();
    // These flags belong to the process, and the format rows of the numbers test may have set them
    // already. Without clearing them the checks for 1 below would prove nothing.
    msg->dateFormatSet = msg->timeFormatSet = msg->numberFormatSet = 0;

    EXPECT_EQ(run(o.get(), "DATEFORMAT 3"), RC_OK);
    EXPECT_STREQ(nls->dateFmt, "%Y-%m-%d");
    EXPECT_EQ(nls->dateSep, '-');
    EXPECT_EQ(msg->dateFormatSet, 1u);
    EXPECT_EQ(run(o.get(), "TIMEFORMAT 4"), RC_OK);
    EXPECT_STREQ(nls->timeFmt, "%I:%M:%S%p");
    EXPECT_EQ(msg->timeFormatSet, 1u);
    // Start at -1, which is no valid format number, so that a call that failed to fill them in
    // would show.
    int d = -1, t = -1;
    nlsGetDateTimeOptions(&d, &t);
    EXPECT_EQ(d, 3);
    EXPECT_EQ(t, 4);

    // The expected pair of separators for each number format. Format 2 has a comma for both, so
    // the two characters can't be assumed to differ.
    const struct {
        const char* line;
        char thousands;
        char decimal;
    } numbers[] = {{"NUMBERFORMAT 1", ',', '.'}, {"NUMBERFORMAT 2", ',', ','}, {"NUMBERFORMAT 3", ' ', ','},
                   {"NUMBERFORMAT 4", ' ', '.'}, {"NUMBERFORMAT 5", '.', ','}, {"NUMBERFORMAT 6", '\'', ','}};
    for (const auto& n : numbers) {
        SCOPED_TRACE(n.line);
        EXPECT_EQ(run(o.get(), n.line), RC_OK);
        EXPECT_EQ(nls->thousandSep, n.thousands);
        EXPECT_EQ(nls->decimalChar, n.decimal);
        // The decimal character is held in two fields, which have to change together.
        EXPECT_EQ(nls->decimalCopy, n.decimal);
    }
    EXPECT_EQ(msg->numberFormatSet, 1u);

    // A check leaves the locale alone.
    EXPECT_EQ(run(o.get(), "DATEFORMAT 1", 0), RC_OK);
    // Format 3 from the first step is still in force, although the check of format 1 was accepted.
    EXPECT_STREQ(nls->dateFmt, "%Y-%m-%d");

    // Back to the locale's own formats for the tests that follow.
    EXPECT_EQ(run(o.get(), "DATEFORMAT 0"), RC_OK);
    EXPECT_EQ(run(o.get(), "TIMEFORMAT 0"), RC_OK);
    // Numbers go back to 1, not 0: the numbers test shows that a word reading as 0 is refused by
    // NUMBERFORMAT, while DATEFORMAT takes it.
    EXPECT_EQ(run(o.get(), "NUMBERFORMAT 1"), RC_OK);
}

TEST(OptionRules, ErrorLogNameAndOptionsFile)
{
    ObjPtr o = makeObj();
    optionBlock* b = o->optionsP;
    EXPECT_EQ(run(o.get(), "ERRORLOGNAME \"/var/log/My Errors.log\""), RC_OK);
    EXPECT_STREQ(b->error_log, "/var/log/My Errors.log");
    // Empty or too long: reported, passed over with 0, the log in force kept.
    EXPECT_EQ(run(o.get(), "ERRORLOGNAME \"\""), RC_OK);
    // 2001 characters with the slash. An unclosed quote, tried below, is treated differently: it
    // returns OPT_RC_BAD_QUOTE instead of being passed over.
    EXPECT_EQ(run(o.get(), "ERRORLOGNAME /" + std::string(2000, 'e')), RC_OK);
    EXPECT_STREQ(b->error_log, "/var/log/My Errors.log");
    EXPECT_EQ(run(o.get(), "ERRORLOGNAME \"/x"), OPT_RC_BAD_QUOTE);

    // The message layer takes the new name for its appends.
    newNlsGlobalObject(nullptr);
    // Has to come after newNlsGlobalObject, so that there is instance data for the new name to
    // reach.
    EXPECT_EQ(run(o.get(), "ERRORLOGNAME /tmp/other.log"), RC_OK);
    // Fatal on purpose, as the next line reads through this pointer.
    ASSERT_NE(nlsGlobalObject.instData, nullptr);
    EXPECT_STREQ(nlsGlobalObject.instData->errorLogName, "/tmp/other.log");
    destroyNlsGlobalObject();

    // The options-file rule stores even when only checking; the object
    // itself never reaches it (OPTFILE gives 292 first).
    EXPECT_EQ(run(o.get(), "OPTFILE /home/u/my.opt", 0), RC_OK);
    EXPECT_STREQ(b->optFileName, "/home/u/my.opt");
    EXPECT_EQ(run(o.get(), "OPTFILE \"\""), OPT_RC_BAD_VALUE);
    EXPECT_EQ(run(o.get(), "OPTFILE 'x"), OPT_RC_BAD_QUOTE);
}

TEST(OptionRules, PasswordIsStoredUpperCasedAndBounded)
{
    ObjPtr o = makeObj();
    optionBlock* b = o->optionsP;
    // Takes the whole line through the object's own entry point instead of run(), with the
    // application as the source, so the splitting into keyword and value is covered as well.
    EXPECT_EQ(o->optValidateAnyOptionStr(o.get(), "PASSWORD secret1", 1, OPT_SRC_APPL), RC_OK);
    EXPECT_STREQ(b->curVerifier, "SECRET1");
    // The option rule refuses 65 characters and keeps the old password, whereas the setter called
    // further down cuts a text that is too long.
    EXPECT_EQ(run(o.get(), "PASSWORD " + std::string(65, 'p')), OPT_RC_BAD_VALUE);
    EXPECT_STREQ(b->curVerifier, "SECRET1");

    // An array and not a pointer to a literal, because the setter writes its upper-cased text back
    // into the caller's buffer.
    char pw[] = "newPass";
    o->optSetVerifier(o.get(), pw);
    EXPECT_STREQ(pw, "NEWPASS"); // upper-cased in place
    EXPECT_STREQ(b->curVerifier, "NEWPASS");
    std::string longPw(100, 'x');
    o->optSetVerifier(o.get(), longPw.data());
    // The 100 characters are cut to 64 without any return code to say so; a caller that must not
    // lose characters has to check the length first.
    EXPECT_EQ(std::strlen(b->curVerifier), 64u);
    // A null password or a null object is ignored. The length of 64 checked afterwards shows that
    // the stored password was not cleared.
    o->optSetVerifier(o.get(), nullptr);
    optSetVerifier(nullptr, pw);
    EXPECT_EQ(std::strlen(b->curVerifier), 64u);
}

TEST(OptionRules, IncludeExcludeStatementsCheckQuotingAndLength)
{
    // Just the return codes are looked at here, for checks and stores alike; what becomes of an
    // accepted statement is not part of this test.
    ObjPtr o = makeObj();
    EXPECT_EQ(run(o.get(), "EXCLUDE /tmp/*", 0), RC_OK);
    EXPECT_EQ(run(o.get(), "INCLUDE \"/home/my docs/*\" MCLONG", 1), RC_OK);
    EXPECT_EQ(run(o.get(), "INCLUDE /home/* \"MC", 1), OPT_RC_BAD_QUOTE); // the class's quote too
    EXPECT_EQ(run(o.get(), "EXCLUDE \"/tmp/*", 0), OPT_RC_BAD_QUOTE);
    EXPECT_EQ(run(o.get(), "EXCLUDE.DIR /" + std::string(768, 'd')), OPT_RC_BAD_VALUE); // 769 characters
    // 1 + 767 = 768 characters is the longest pattern accepted, one less than the line above,
    // which is refused.
    EXPECT_EQ(run(o.get(), "EXCLUDE.FS /" + std::string(767, 'd')), RC_OK);
}

TEST(OptionRules, MissingPiecesAndRulesOutOfRange)
{
    ObjPtr o = makeObj();
    // The keyword is a mere placeholder: the interpreter is called directly here, and the row
    // handed to it selects the rule.
    char kw[OPT_TOKEN_SIZE] = "X";
    const OptionTableEntry* port = optGetRow(o.get(), OPT_TCPPORT);
    // A missing object or row is a fault of the caller and has its own code, RC_INVALID_PARM,
    // distinct from the OPT_RC_BAD_VALUE given for a value or rule that can't be used.
    EXPECT_EQ(optGeneralCallBack(nullptr, "1", kw, 0, port, 1, 1), RC_INVALID_PARM);
    EXPECT_EQ(optGeneralCallBack(o.get(), "1", kw, 0, nullptr, 1, 1), RC_INVALID_PARM);
    // The terminator row's rule is past the last rule.
    EXPECT_EQ(optGeneralCallBack(o.get(), "1", kw, 0, optGetRow(o.get(), OPT_LASTENTRY), 1, 1), OPT_RC_BAD_VALUE);
    // A row whose callback decides alone is refused by the interpreter.
    EXPECT_EQ(optGeneralCallBack(o.get(), "/home", kw, 0, optGetRow(o.get(), OPT_DOMAIN), 1, 1),
              OPT_RC_BAD_VALUE);
    // A value null is an empty value.
    EXPECT_EQ(optGeneralCallBack(o.get(), nullptr, kw, 0, port, 1, 1), OPT_RC_BAD_VALUE);
}

} // namespace
