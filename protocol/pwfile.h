// The password file: the password-file information `pswdFI` that a session
// keeps in its pool, the session's password slot that takes the node
// password from the file (asking when the file has none), the write-back
// after a successful sign-on, the mailing of a generated password, and the
// platform helpers that go with them (owner name, may-prompt test, exit
// clean-up). The file's cryptography is in protocol/pwcrypt.h.
//
// What this module never does: put a password into the trace, a log, the
// screen or a command line; open the password file through a symbolic link;
// let the file exist, even for a moment, with a mode wider than 0600. Work
// buffers that held a password are wiped before they are left.
//
// One thread: the module takes no lock.
#pragma once

#include <cstddef>
#include <string>

#include "protocol/crypt.h"
#include "runtime/bvttypes.h"

struct SessionObject;

// ---- Return codes and catalog messages ----

// No password file (or none that can be opened as a regular file).
constexpr int PSWD_RC_NO_FILE = 168;

constexpr u32 PSWD_MSG_NO_MEMORY = 1075;     // the cipher object cannot be made
constexpr u32 PSWD_MSG_MAIL_NOT_RUN = 1832;  // the mail program cannot be started; insert: MAILPROG
constexpr u32 PSWD_MSG_WRITE_FAILED = 1834;  // insert: the directory or the file
constexpr u32 PSWD_MSG_MAIL_FAILED = 1836;   // inserts: MAILPROG, its wait status
constexpr u32 PSWD_MSG_MAIL_TEXT = 11332;    // inserts: file name from its last '/', the password
constexpr u32 PSWD_MSG_FILE_HEADER = 11342;  // the file's first line

// ---- The file's layout ----

// Room the path keeps for the 8 digits of the hashed server name and ".PWD".
constexpr u32 PSWD_HASHED_NAME_LEN = 8;
inline constexpr char PSWD_FILE_SUFFIX[] = ".PWD";
constexpr u32 PSWD_NAME_ROOM = PSWD_HASHED_NAME_LEN + sizeof PSWD_FILE_SUFFIX - 1;
static_assert(PSWD_NAME_ROOM == 12, "8 digits and .PWD");
// The header line a writer puts out is cut to this many bytes before its
// newline, so that every reader (some read the line with a 256-byte buffer)
// skips exactly that line.
constexpr u32 PSWD_HEADER_MAX = 255;
// A reader looks at no more than this many bytes of the file.
constexpr u32 PSWD_FILE_READ_MAX = 16384;
// Mode of the file (and of a directory this module has to create).
constexpr unsigned PSWD_FILE_MODE = 0600;
constexpr unsigned PSWD_DIR_MODE = 0700;

// ---- The password-file information ----

// The password-query routine: asks for the password and stores it in the
// session; 0 when it got one.
typedef int (*pswdFGetVerFn)(SessionObject* sess);

// Allocated zeroed from the session's pool, which is shared memory when the
// trusted agent carries the session, and released with the pool. The shared
// part (everything before getVer) holds numbers, flags and pool offsets
// (distances from the session's pool base, 0 for none), so it means the same
// in the agent; its offsets are fixed. getVer is an address of the process
// that stored it: the agent installs its own and never calls the client's.
struct pswdFI {
    i64 pathOff;       // the file's path, pathRoom bytes in the pool
    i64 mailProgOff;   // MAILPROG, 0 when the option was empty
    u8 fileKey[DES_KEY_SIZE]; // DES key of the file's records
    u32 pathRoom;      // bytes of the path's storage (path, 12 spare, NUL)
    u32 fileUid;       // owner and group to give the file ...
    u32 fileGid;
    u32 setOwner;      // ... when this is 1
    u32 needTA;        // 1: the trusted agent must carry the session
    u32 writePswd;     // 1: write the session's password at the next clean-up
    u32 mailPswd;      // 1: mail it too
    u32 reserved;      // 0
    // ---- process part ----
    pswdFGetVerFn getVer; // asked when the file holds no password
};
constexpr size_t PSWD_FI_SHARED_SIZE = 56;
static_assert(offsetof(pswdFI, pathOff) == 0 && offsetof(pswdFI, mailProgOff) == 8 &&
                  offsetof(pswdFI, fileKey) == 16 && offsetof(pswdFI, pathRoom) == 24 &&
                  offsetof(pswdFI, fileUid) == 28 && offsetof(pswdFI, fileGid) == 32 &&
                  offsetof(pswdFI, setOwner) == 36 && offsetof(pswdFI, needTA) == 40 &&
                  offsetof(pswdFI, writePswd) == 44 && offsetof(pswdFI, mailPswd) == 48,
              "the trusted agent reads the password-file information in place");
static_assert(offsetof(pswdFI, getVer) == PSWD_FI_SHARED_SIZE && sizeof(pswdFI) == 64,
              "process part follows the shared part");

// Builds the information in the session's pool (pool is the session's pool
// handle; offsets are taken from the session's pool base). path is copied
// with PSWD_NAME_ROOM spare bytes; mailProg only when it is not empty. Null
// when path is null or the pool has no room (what was taken stays in the
// pool until it goes).
pswdFI* pswdFIconstructor(SessionObject* sess, int pool, const char* path, const char* mailProg,
                          const u8 key[DES_KEY_SIZE], u32 needTA, u32 setOwner, u32 uid, u32 gid);

// The core's set-up of the information for a new session: the file's place
// (psPlacePswdFile with the PASSWORDDIR and SERVERNAME options of the
// session's option block), the file key of this machine (psSetUpDesKey),
// the MAILPROG option, the agent-needed flag of the place and the owner of
// the privilege record (set when the program file has the set-user-id bit).
// The caller stores the result's pool offset in the session. Null when the
// session has no option block, memory or pool room runs out.
pswdFI* psSetUpPswdFI(SessionObject* sess, int pool);

// Flags. Each ignores (and pswdFIgetneedTA answers 0 for) a null object.
u32 pswdFIgetneedTA(const pswdFI* fi);
void pswdFISetGetVer(pswdFI* fi, pswdFGetVerFn routine);
void pswdFIsetWritePswd(pswdFI* fi);
void pswdFIsetMailPswd(pswdFI* fi);
void pswdFIresetMailPswd(pswdFI* fi);

// ---- Operations on the session's password file ----
// Each takes the session's information through its slot 51; without one
// the file operations return PSWD_RC_NO_FILE (read) or -1.

// Completes a path that ends with "/" (SERVERNAME was empty) with the 8
// digits of the server's hashed name (session text 34) and ".PWD"; any
// other path is left alone, so a second call changes nothing.
void pswdFAddserverName(SessionObject* sess);

// *out: the file's path in the pool, null when there is none.
void pswdFGetPswdFileName(SessionObject* sess, char** out);

// Slot 9 of a session with a password file. 0 at once when the session
// holds a password. Otherwise reads the file: on success the session flag 17
// flag (password from the file) is set and the result is 0. When the file
// cannot be read and this process may read and write it itself
// (psGetpswdA), the query routine asks; its rc is returned, and on 0 the
// write flag goes up. Else the read's rc: PSWD_RC_NO_FILE, RC_NO_MEMORY, or
// the translated error of a read that failed.
int pswdFGetPassword(SessionObject* sess);

// Reads the file into the session's password field (at most 64 bytes; what
// stood before a damaged or cut record; a file without records gives an
// empty password). The file is opened without following a symbolic link and
// must be a regular file. 0; PSWD_RC_NO_FILE when it cannot be opened (a
// planted link among the reasons); RC_NO_MEMORY without a cipher object; the
// translated error of a failing read (the password is then empty).
int psReadPswdFile(SessionObject* sess);

// Writes the session's password to the file: the directory is made (mode
// 0700, with its missing parents) when it does not exist; the new contents
// go into a fresh file of mode 0600 in that directory (created exclusively,
// never through a link), given the information's owner when its set-owner
// flag is set, flushed to the disk, and then renamed over the file, so a
// reader sees the old file or the new one and never a part. A link planted
// at the path is replaced, never followed. 0; -1 after message 1834 (or
// 1075 for the cipher object) went to the error log, the old file left as
// it was.
int psWritePswdFile(SessionObject* sess);

// The two halves of psWritePswdFile, for a password that must be on the
// disk before anyone else learns it: psWritePswdTemp writes password (not
// the session's) into the fresh file of that directory, synced, and keeps
// the directory open in *pending; psCommitPswdTemp renames it over the file
// (0, or -1 after message 1834 with the old file left as it was);
// psDropPswdTemp removes it. psWritePswdTemp returns 0, or the translated
// error of the write (-1 when there is none) after message 1834, and then
// nothing is left on the disk and nothing is pending.
struct PswdPendingFile {
    int dirFd = -1;
    char temp[64] = {};
    std::string path; // the file's path
    std::string base; // its name in the directory
};
int psWritePswdTemp(SessionObject* sess, const char* password, PswdPendingFile* pending);
int psCommitPswdTemp(PswdPendingFile* pending);
void psDropPswdTemp(PswdPendingFile* pending);

// For a process with rights its caller does not have (the trusted agent):
// with on set, psReadPswdFile reads only a file owned by root that neither
// its group nor others may write; another is not read (PSWD_RC_NO_FILE) and
// pswdFGetPassword then asks no one. psPswdFileRefused answers 1 when the
// last read refused a file so.
void psPswdFileRequireRoot(int on);
int psPswdFileRefused();

// The write-back after a successful sign-on: with the write flag up, the
// file is written (its rc is the result) and the flag goes down; with the
// mail flag up and a mail program known, the password is mailed; the mail
// flag goes down. A password that came from the file is then cleared from
// the session. 0 when nothing was written.
int pswdFCleanUp(SessionObject* sess);

// Removes the file (never what a link at the path points to): 0, or -1
// with errno.
int psDeletePasswordFile(SessionObject* sess);

// Mails the session's password (catalog message 11332) in a child process
// and returns its process id at once (-1 when there is no mail program or
// fork fails); the child is registered with the process-wide child registry
// (unixware/pschild.h), whose handler reaps it, so the caller does not wait
// for it. The child gives
// up the set-user-id and set-group-id rights, then runs MAILPROG split at
// blanks as the program's path and arguments, without a shell, and writes
// the text to its standard input: the password is on no command line. The
// child logs 1832 when the program cannot be started and 1836 with its wait
// status when that is not 0.
int psMailPswd(SessionObject* sess);

// ---- Platform helpers ----

// Size of an owner name with its terminator.
constexpr size_t PS_OWNER_SIZE = 65;
// The real user's login name (its id in decimal when the user database has
// none) into out, outSize bytes, cut and terminated. 0; RC_INVALID_PARM for
// a null or empty buffer.
int psGetOwner(char* out, size_t outSize);
// 0 when this process is in the foreground process group of standard
// input's terminal; RC_BAD_PASSWORD (137) otherwise (no terminal among the
// reasons): no prompt is possible.
int psCanPrompt();
// The programs' clean-up at exit: the stat helper's shared block, then the
// platform layer's program information.
void psCleanUpatExit();
