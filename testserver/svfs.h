// The stand-in's file spaces and access rules as a test sets them up and
// inspects them: the file spaces of each node with the server's numbers, the
// access rules each node granted, and abort reasons the verbs are answered
// with. Backup dates are stamped from the server's clock.
//
// The handlers themselves (installFsHandlers, testserver/svhandlers.h):
//  - FSQry (inside a transaction): one FSQryResp for each file space of the
//    node (the connection's own node when the field is absent) whose name
//    matches the pattern (0x18 any run, 0x19 any one byte), then EndTxn: a
//    commit after at least one reply, else an abort with reason 2 (nothing
//    matched). The query ends the transaction.
//  - FSAdd: a new file space of the connection's node with the next number;
//    a name the node already has is refused with reason 19.
//  - FSUpd: applies the update flags to the node's file space (1 name, 2
//    type, 4 information, 8 and 16 stamp the last backup start and completion
//    from the clock, 32 occupancy, 64 capacity, 128 delimiter); an unknown
//    number is refused with reason 2.
//  - FSDel: removes the node's file space (any repository); unknown: reason 2.
//    For a node other than the connection's own, only the file spaces that
//    node's access rules grant the connection's node and owner (grants
//    below); none: reason 2.
//  - AuthDef: a new rule of the node with the next rule number. Its kind
//    must be 10 or 11, its node pattern not empty, and its file-space number
//    one of the node's own file spaces, or 0 only with the fields of a rule
//    for everything (high-level field "*/", low-level field "*", wildcards
//    encoded); any other is malformed.
//  - AuthQry (inside a transaction): one AuthQryResp per rule of the node,
//    then EndTxn as for FSQry.
//  - AuthDel: removes the rule; unknown, or another node's: reason 2.
// An update takes effect when its verb arrives; the reason of a refusal is
// the vote of the answer to the client's EndTxn. Texts are kept as the bytes
// the client sent (node names upper-cased, wildcards encoded, in whatever
// code set the client chose), so they go back exactly as they came.
//
// The connection's node is the one it signed on as, or the default node for
// connections that did not sign on.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/bvttypes.h"

namespace standin {

class StandIn;

// A date as the verbs carry it: big-endian year, month, day, hour, minute, second.
using SvDate = std::array<u8, 7>;

// Reasons of the stand-in's own refusals.
constexpr u8 SV_REASON_NO_MATCH = 2;
constexpr u8 SV_REASON_FS_EXISTS = 19;

struct SvFileSpace {
    u32 fsID = 0;
    std::string name;
    std::string type;
    std::vector<u8> info;
    u8 delimiter = '/';
    u16 reserved = 0;
    u64 capacity = 0;
    u64 occupancy = 0;
    SvDate backStart{};
    SvDate backComplete{};
};

struct SvAccessRule {
    u32 id = 0;
    u8 type = 0; // 10 archive, 11 backup
    std::string node;
    std::string owner;
    u32 fsID = 0;
    std::string hl; // the high-level field, the delimiter of ll at its end
    std::string ll; // the low-level field, without its delimiter
};

// Thread-safe: a test sets it up while the connection threads use it.
class FsScript {
public:
    // Adds a file space to node; fsID 0 takes the next number. Returns the number.
    u32 addFileSpace(const std::string& node, SvFileSpace fs);
    std::vector<SvFileSpace> fileSpaces(const std::string& node);
    std::optional<SvFileSpace> fileSpace(const std::string& node, const std::string& name);
    std::vector<SvAccessRule> rules(const std::string& node);
    // Adds a rule to node's rules as it stands (AuthDef's checks are not
    // made) with the next rule number, which it returns.
    u32 addRule(const std::string& node, SvAccessRule rule);
    // True when one of node's rules grants the asking node and owner an
    // object: a rule of the kind (0: either kind) whose node pattern matches
    // asker and whose owner pattern matches askerOwner (an empty pattern
    // matches every owner), whose file space is 0 (any) or fsID, and whose
    // name patterns cover hl and ll (both null: the file space as a whole).
    // Patterns and names are wire bytes.
    bool grants(const std::string& node, const std::string& asker, const std::string& askerOwner, u8 kind, u32 fsID,
                const std::string* hl, const std::string* ll);

    void setDefaultNode(const std::string& node);
    std::string defaultNode();
    // The date that FSUpd stamps: the server's clock (testserver/svclock.h).
    SvDate now();

    // Answers every later verb of the code with an abort of reason (a
    // query: EndTxn at once, no reply; an update: the answer to EndTxn).
    // With applied, an update takes effect all the same (another session
    // got there first, say). Reason 0 removes the setting.
    void setAbort(u32 code, u8 reason, bool applied = false);
    struct Abort {
        u8 reason = 0;
        bool applied = false;
    };
    Abort abortFor(u32 code);

    // Everything back to an empty server.
    void reset();

    // For the handlers: the store under the script's lock.
    struct Store {
        std::map<std::string, std::vector<SvFileSpace>> fileSpaces;
        std::map<std::string, std::vector<SvAccessRule>> rules;
        u32 nextFsID = 1;
        u32 nextRuleID = 1;
    };
    template <typename Fn>
    auto withStore(Fn fn)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return fn(store_);
    }

private:
    std::mutex mutex_;
    Store store_;
    std::string defaultNode_;
    std::function<SvDate()> clock_;
    friend void installFsHandlers(StandIn& server);
    std::map<u32, Abort> aborts_;
};

// The script of the server's file-space handlers (installed by its constructor).
FsScript& fsScript(StandIn& server);

// A date of the given fields.
SvDate svDate(u16 year, u8 month, u8 day, u8 hour, u8 minute, u8 second);

} // namespace standin
