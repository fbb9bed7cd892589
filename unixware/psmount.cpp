// The mount table platform layer: parsing the kernel's mount list, dropping
// repeated mount points, and the type lists that class file systems.
#include "unixware/psmount.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>

#include "runtime/trace.h"

namespace {

constexpr const char* kDefaultTable = "/proc/self/mounts";
std::string g_tablePath = kDefaultTable;

// Bytes of a long mount point shown in its error-log line.
constexpr int kShownBytes = 96;

// On-disk file systems of local devices. Anything not named in these lists
// counts as remote, so a local disk type missing here would drop out of
// the default all-local domain.
constexpr const char* kLocalTypes[] = {"ext2",  "ext3",     "ext4", "xfs",   "btrfs",   "tmpfs",
                                       "vfat",  "msdos",    "exfat", "overlay", "zfs",   "f2fs",
                                       "jfs",   "reiserfs", "ntfs",  "ntfs3", "hfsplus", "nilfs2"};
constexpr const char* kRemoteTypes[] = {"nfs", "nfs4", "cifs", "smb3"};
constexpr const char* kRemovableTypes[] = {"iso9660", "udf"};
// Kernel interfaces that look like file systems but hold no user data.
constexpr const char* kPseudoTypes[] = {
    "proc",     "sysfs",      "devtmpfs",  "devpts",    "cgroup",      "cgroup2",  "securityfs",
    "debugfs",  "tracefs",    "pstore",    "bpf",       "mqueue",      "hugetlbfs", "configfs",
    "fusectl",  "autofs",     "binfmt_misc", "efivarfs", "rpc_pipefs", "nsfs",     "selinuxfs"};

template <size_t N>
bool inList(const char* const (&list)[N], const char* type)
{
    for (const char* t : list)
        if (std::strcmp(t, type) == 0)
            return true;
    return false;
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Next blank-separated field of line from at on, with "\ooo" escapes decoded.
// False when the line has no further field.
bool nextField(std::string_view line, size_t& at, std::string& out)
{
    out.clear();
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
        ++at;
    if (at >= line.size())
        return false;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') {
        char c = line[at];
        if (c == '\\' && at + 3 < line.size() && isOctal(line[at + 1]) && isOctal(line[at + 2]) &&
            isOctal(line[at + 3])) {
            out.push_back((char)(((line[at + 1] - '0') << 6) | ((line[at + 2] - '0') << 3) | (line[at + 3] - '0')));
            at += 4;
        } else {
            out.push_back(c);
            ++at;
        }
    }
    return true;
}

// Mount point and type of one table line; false for a blank, comment or
// short line.
bool parseLine(std::string_view line, psMountRecord& rec)
{
    size_t at = 0;
    std::string source;
    if (!nextField(line, at, source) || source[0] == '#')
        return false;
    if (!nextField(line, at, rec.mountPoint) || !nextField(line, at, rec.type))
        return false;
    if (rec.type.size() > PS_FS_TYPE_SIZE - 1)
        rec.type.resize(PS_FS_TYPE_SIZE - 1);
    return true;
}

// Whether mountPoint is path itself or a leading directory of it.
bool covers(const std::string& mountPoint, const char* path)
{
    size_t n = mountPoint.size();
    if (n == 0 || std::strncmp(path, mountPoint.data(), n) != 0)
        return false;
    return mountPoint == "/" || path[n] == '\0' || path[n] == '/';
}

} // namespace

int psReadMountTable(std::vector<psMountRecord>& out)
{
    out.clear();
    FILE* f = std::fopen(g_tablePath.c_str(), "re");
    if (!f)
        return -1;
    char* buf = nullptr;
    size_t cap = 0;
    int rc = 0;
    try {
        std::vector<psMountRecord> all;
        ssize_t len;
        while ((len = getline(&buf, &cap, f)) >= 0) {
            std::string_view line(buf, (size_t)len);
            if (!line.empty() && line.back() == '\n')
                line.remove_suffix(1);
            psMountRecord rec;
            if (!parseLine(line, rec))
                continue;
            if (rec.mountPoint.size() > PS_MOUNT_POINT_SIZE - 1) {
                trLogPrintf(TR_POS, TR_FS, "Mount point of %zu bytes is longer than %zu bytes and is left out: %.*s...\n",
                            rec.mountPoint.size(), PS_MOUNT_POINT_SIZE - 1, kShownBytes, rec.mountPoint.c_str());
                continue;
            }
            all.push_back(std::move(rec));
        }
        // Of a repeated mount point only the last entry stays: the last mount
        // hides the earlier ones.
        std::unordered_set<std::string> seen;
        std::vector<bool> keep(all.size());
        for (size_t i = all.size(); i-- > 0;)
            keep[i] = seen.insert(all[i].mountPoint).second;
        for (size_t i = 0; i < all.size(); ++i)
            if (keep[i])
                out.push_back(std::move(all[i]));
    } catch (const std::bad_alloc&) {
        out.clear();
        rc = RC_NO_MEMORY;
    }
    std::free(buf);
    std::fclose(f);
    return rc;
}

void psSetMountTablePath(const char* path) { g_tablePath = path ? path : kDefaultTable; }

const char* psGetMountTablePath() { return g_tablePath.c_str(); }

u32 psFsTypeClass(const char* type)
{
    if (!type)
        return PS_FS_REMOTE;
    if (inList(kLocalTypes, type))
        return PS_FS_LOCAL;
    if (inList(kRemoteTypes, type))
        return PS_FS_REMOTE;
    if (inList(kRemovableTypes, type))
        return PS_FS_REMOVABLE;
    return PS_FS_REMOTE; // a type this table does not know may be on the network

}

int psFsTypeExcluded(const char* type) { return type && inList(kPseudoTypes, type) ? 1 : 0; }

int psMountTypeOf(const char* path, char* typeOut, size_t size)
{
    if (size > 0)
        typeOut[0] = '\0';
    if (!path || path[0] != '/')
        return -1;
    std::vector<psMountRecord> table;
    if (psReadMountTable(table) != 0)
        return -1;
    const psMountRecord* best = nullptr;
    for (const psMountRecord& r : table)
        if (covers(r.mountPoint, path) && (!best || r.mountPoint.size() > best->mountPoint.size()))
            best = &r;
    if (!best)
        return -1;
    if (size > 0)
        std::snprintf(typeOut, size, "%s", best->type.c_str());
    return 0;
}
