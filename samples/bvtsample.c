/* A sample application of libtorvik: it signs on, registers a file space of
 * its own, backs up a buffer as an object, finds the object again with a
 * backup query, restores it into another buffer, compares the two and
 * deletes the file space.
 *
 *   bvtsample NODE PASSWORD
 *
 * The library finds its options as every application's do (BVTI_DIR,
 * BVTI_CONFIG and the system options file). Build it against the installed
 * library:
 *
 *   cc -std=c11 -I PREFIX/include bvtsample.c -o bvtsample -L PREFIX/lib -ltorvik
 *
 * Exit status 0 when the restored bytes equal the ones backed up, 1 on a
 * failed call (its message is printed), 2 when the bytes differ. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "torvik.h"

#define SAMPLE_FS "/sample"
#define SAMPLE_SIZE 100000

static uint32_t handle;

/* Prints the message of a failed call and ends the program. */
static void check(const char* call, int rc)
{
    static char msg[BVT_RCMSG_SIZE];
    if (rc == 0)
        return;
    bvtRCMsg(handle, (int16_t)rc, msg);
    fprintf(stderr, "%s: rc %d: %s", call, rc, msg);
    if (handle != 0)
        bvtTerminate(handle);
    exit(1);
}

static void setName(ObjectName* n)
{
    memset(n, 0, sizeof *n);
    strcpy(n->fs, SAMPLE_FS);
    strcpy(n->hl, "/data");
    strcpy(n->ll, "/buffer");
    n->objType = BVT_OBJ_FILE;
}

static void backUp(const char* data, uint32_t size)
{
    ObjectName name;
    BindResult bind;
    ObjectAttributes attr;
    DataBlk blk;
    uint16_t reason = 0;
    setName(&name);
    memset(&bind, 0, sizeof bind);
    bind.version = 1;
    memset(&attr, 0, sizeof attr);
    attr.version = 1;
    attr.sizeEstimateLo = size;
    memset(&blk, 0, sizeof blk);
    blk.version = BVT_DATABLK_VERSION;
    blk.bufferLen = size;
    blk.bufferPtr = (char*)data;
    check("bvtBeginTxn", bvtBeginTxn(handle));
    check("bvtBindMC", bvtBindMC(handle, &name, BVT_SEND_BACKUP, &bind));
    check("bvtSendObj", bvtSendObj(handle, BVT_SEND_BACKUP, NULL, &name, &attr, &blk));
    check("bvtEndSendObj", bvtEndSendObj(handle));
    check("bvtEndTxn", bvtEndTxn(handle, BVT_VOTE_COMMIT, &reason));
}

/* The id of the object's active version. */
static ObjectId find(void)
{
    ObjectName name;
    BackupQuery q;
    BackupQueryReply reply;
    DataBlk blk;
    ObjectId id = {0, 0};
    int rc;
    setName(&name);
    memset(&q, 0, sizeof q);
    q.version = 1;
    q.objName = &name;
    q.objState = BVT_STATE_ACTIVE;
    check("bvtBeginQuery", bvtBeginQuery(handle, BVT_QUERY_BACKUP, &q));
    for (;;) {
        memset(&reply, 0, sizeof reply);
        reply.version = 2;
        memset(&blk, 0, sizeof blk);
        blk.version = BVT_DATABLK_VERSION;
        blk.bufferLen = sizeof reply;
        blk.bufferPtr = (char*)&reply;
        rc = bvtGetNextQObj(handle, &blk);
        if (rc != BVT_RC_MORE_DATA)
            break;
        id = reply.objId;
    }
    if (rc != BVT_RC_NO_MORE)
        check("bvtGetNextQObj", rc);
    check("bvtEndQuery", bvtEndQuery(handle));
    return id;
}

static uint32_t restore(ObjectId id, char* out, uint32_t size)
{
    GetList list;
    DataBlk blk;
    uint32_t got = 0;
    int rc;
    memset(&list, 0, sizeof list);
    list.version = BVT_GETLIST_VERSION;
    list.numObjId = 1;
    list.objId = &id;
    check("bvtBeginGetData", bvtBeginGetData(handle, 0, BVT_GET_BACKUP, &list));
    memset(&blk, 0, sizeof blk);
    blk.version = BVT_DATABLK_VERSION;
    blk.bufferLen = 4096;
    blk.bufferPtr = out;
    rc = bvtGetObj(handle, &id, &blk);
    for (;;) {
        got += blk.numBytes;
        if (rc != BVT_RC_MORE_DATA)
            break;
        blk.bufferPtr = out + got;
        blk.bufferLen = size - got < 4096 ? size - got : 4096;
        blk.numBytes = 0;
        if (blk.bufferLen == 0)
            break; /* longer than the buffer */
        rc = bvtGetData(handle, &blk);
    }
    if (rc != BVT_RC_FINISHED)
        check("bvtGetData", rc);
    check("bvtEndGetObj", bvtEndGetObj(handle));
    check("bvtEndGetData", bvtEndGetData(handle));
    return got;
}

int main(int argc, char** argv)
{
    static char data[SAMPLE_SIZE], back[SAMPLE_SIZE + 4096]; /* room to see the end */
    VerRelLev version = {3, 1, 8};
    FileSpaceRegistration fs;
    ObjectId id;
    uint32_t i, got;
    int rc;
    if (argc != 3) {
        fprintf(stderr, "usage: %s NODE PASSWORD\n", argv[0]);
        return 1;
    }
    for (i = 0; i < SAMPLE_SIZE; ++i)
        data[i] = (char)(i * 31 + i / 7);
    check("bvtInit", bvtInit(&handle, &version, argv[1], NULL, argv[2], "SAMPLE", NULL, NULL));

    memset(&fs, 0, sizeof fs);
    fs.version = 1;
    fs.fsName = SAMPLE_FS;
    fs.fsType = "SAMPLE";
    fs.capacityLo = SAMPLE_SIZE;
    rc = bvtRegisterFS(handle, &fs);
    if (rc != BVT_RC_FS_REGISTERED)
        check("bvtRegisterFS", rc);

    backUp(data, SAMPLE_SIZE);
    id = find();
    if (id.hi == 0 && id.lo == 0) {
        fprintf(stderr, "the query found no backup of the buffer\n");
        bvtTerminate(handle);
        return 1;
    }
    got = restore(id, back, sizeof back);
    check("bvtDeleteFS", bvtDeleteFS(handle, SAMPLE_FS, BVT_REPOS_ALL));
    check("bvtTerminate", bvtTerminate(handle));
    if (got != SAMPLE_SIZE || memcmp(data, back, SAMPLE_SIZE) != 0) {
        fprintf(stderr, "the restored bytes differ (%u of %u came back)\n", (unsigned)got, (unsigned)SAMPLE_SIZE);
        return 2;
    }
    printf("backed up, found, restored and compared %u bytes\n", (unsigned)SAMPLE_SIZE);
    return 0;
}
