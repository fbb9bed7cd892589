// Self-check of the core runtime: starts the core, uses each service once
// (tracked memory, pools, lists, dates, the message catalog, the error log
// and the trace) and prints one line per check. Exit status 0 when every
// check passed.
//
// The catalog is read from the install directory: BVT_DIR when it is set and
// not empty, else the "install" directory beside this program, where the
// build puts it. The error log and the trace file go to a fresh temporary
// directory, removed at the end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/bvtmem.h"
#include "runtime/date.h"
#include "runtime/errlog.h"
#include "runtime/kxcore.h"
#include "runtime/llist.h"
#include "runtime/mempool.h"
#include "runtime/nlmsg.h"
#include "runtime/optaccess.h"
#include "runtime/psmutex.h"
#include "runtime/pssys.h"
#include "runtime/trace.h"
#include "runtime/util.h"

namespace {

int failures = 0;

bool check(bool ok, const std::string& what)
{
    std::printf("%-48s %s\n", what.c_str(), ok ? "ok" : "FAILED");
    if (!ok)
        ++failures;
    return ok;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool fileHolds(const std::string& path, const char* text) { return readFile(path).find(text) != std::string::npos; }

int compareInts(void* a, void* b, void*)
{
    int x = *static_cast<int*>(static_cast<LLNode*>(a)->data);
    int y = *static_cast<int*>(static_cast<LLNode*>(b)->data);
    return x < y ? -1 : x > y;
}

bool poolWorks()
{
    int pool = mpCreate(4);
    if (pool < 1)
        return false;
    void* room = mpAlloc(pool, 100);
    char* copy = mpStrDup(pool, "pooled text");
    bool ok = room != nullptr && copy != nullptr && std::strcmp(copy, "pooled text") == 0;
    mpDestroy(pool);
    return ok;
}

bool listSorts()
{
    static int values[] = {5, 3, 9, 1, 7};
    LinkedList* list = new_LinkedList(nullptr);
    if (list == nullptr)
        return false;
    for (int& v : values)
        list->llInsertAtBottom(list, &v);
    list->llSortList(list, compareInts, nullptr);
    bool ok = list->llGetNumItems(list) == 5;
    int last = 0;
    for (LLNode* n = list->llGetNextItem(list, nullptr); n != nullptr; n = list->llGetNextItem(list, n)) {
        int v = *static_cast<int*>(list->llGetData(list, n));
        ok = ok && v > last;
        last = v;
    }
    ok = ok && list->tail != nullptr && *static_cast<int*>(list->tail->data) == 9;
    delete_LinkedList(list);
    return ok;
}

// A leap day formatted in the locale's date format and read back.
bool dateRoundTrip(std::string* shown)
{
    nfDate day{};
    dateSetYear(&day, 2024);
    day.month = 2;
    day.day = 29;
    char text[DATE_TEXT_SIZE] = "";
    dateFmt(&day, text, nullptr);
    *shown = text;
    nfDate back{};
    return dateParse(text, &back) == DATE_RC_OK && dateGetYear(&back) == 2024 && back.month == 2 && back.day == 29;
}

bool traceRecordWritten(const std::string& traceFile)
{
    if (new_TraceObject() != 0)
        return false;
    trReset();
    bool ok = trBegin(traceFile.c_str()) == 0 && trEnable("GENERAL") == 0;
    if (Trace[TR_GENERAL])
        trPrintf(TR_POS, "bvtselfcheck: trace record\n");
    trClose();
    delete_TraceObject();
    return ok && fileHolds(traceFile, "bvtselfcheck: trace record\n");
}

std::string installDir()
{
    const char* env = std::getenv("BVT_DIR");
    if (env != nullptr && *env != '\0')
        return env;
    const char* programDir = kxGetSystemInfo()->programDir; // ends with "/"
    return std::string(programDir ? programDir : "./") + "install";
}

} // namespace

int main(int, char** argv)
{
    check(kxCoreInit() == 0, "core start-up");
    check(psInitialization(argv) == 0, "program directory");

    psMutex_t m;
    check(psMutexInit(&m, nullptr) == 0 && psMutexLock(&m) == 0 && psMutexUnlock(&m) == 0,
          "mutex wrappers (single-threaded)");

    char* text = BVT_STRDUP("tracked copy");
    check(text != nullptr && std::strcmp(text, "tracked copy") == 0, "tracked allocation");
    void* big = BVT_MALLOC(KX_SEG_SIZE + 1);
    check(big != nullptr, "large (direct) allocation");
    BVT_FREE(big);
    BVT_FREE(text);
    check(bvtCheckMemory() == 0, "allocator pool check");
    check(poolWorks(), "memory pool");
    check(listSorts(), "list sort");

    std::string tmpl = (std::filesystem::temp_directory_path() / "bvtselfcheck.XXXXXX").string();
    char* tmp = mkdtemp(tmpl.data());
    check(tmp != nullptr, "temporary directory");
    std::string scratch = tmp ? tmp : ".";
    std::string errorLog = scratch + "/bvterror.log";

    // The message layer reads the client type and error-log retention from
    // an option object; a tool without options takes the defaults.
    OptAccessValues options{};
    options.clientType = ctCLBackup;
    options.errorLogRetDays = OPT_ERRLOG_KEEP_ALL;
    options.errorLogDisposition = 'D';
    optAccessSet(&options);
    static char language[NL_LANGUAGE_FIELD_SIZE];
    std::string catalogDir = installDir();
    bool ok = nlinit(language, NL_DEFAULT_CACHE_CAPACITY, errorLog.c_str(), catalogDir.c_str()) == 0;
    if (check(ok, "message catalog (" + std::string(language) + ")")) {
        std::string shown;
        ok = dateRoundTrip(&shown);
        check(ok, "date format and parse (" + shown + ")");
        char description[256];
        ok = GenDefaultArchDescription(description, sizeof description) != nullptr;
        check(ok, "catalog message (" + std::string(ok ? description : "") + ")");
    }
    ok = LogMsg("bvtselfcheck: error log line\n") == 0;
    check(ok && fileHolds(errorLog, "bvtselfcheck: error log line\n"), "error log");
    ok = traceRecordWritten(scratch + "/bvttrace.out");
    check(ok, "trace file");

    nlterm();
    optAccessSet(nullptr);
    if (tmp != nullptr) {
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    }
    psUnInitialization();
    check(kxCoreCleanUp() == 0, "core clean-up");
    std::printf("%s\n", failures == 0 ? "self-check passed" : "self-check FAILED");
    return failures == 0 ? 0 : 1;
}
