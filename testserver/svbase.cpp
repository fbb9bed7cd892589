// The stand-in's base verbs: Ping is answered with Ping, SignOff ends the
// connection, and EndTxn gets a decoded summary in the verb log.
#include <string>

#include "testserver/standin.h"
#include "testserver/svhandlers.h"

namespace standin {

namespace {

HandlerResult onPing(Session& s, const Verb& v)
{
    if (v.length() != v.headerLen())
        return s.reject(v, "Ping carries a body");
    s.send(headerOnlyVerb(VB_PING));
    return HandlerResult::Continue;
}

HandlerResult onSignOff(Session& s, const Verb& v)
{
    if (v.length() != v.headerLen())
        return s.reject(v, "SignOff carries a body");
    s.note("SignOff: session ended by the client");
    return HandlerResult::Close;
}

std::string endTxnSummary(const Verb& v)
{
    VerbReader r(v, ENDTXN_LEN);
    u8 vote = 0, reason = 0;
    if (!r.u8At(ENDTXN_VOTE, vote) || !r.u8At(ENDTXN_REASON, reason))
        return "unreadable: " + r.error();
    return "vote " + std::to_string(vote) + " reason " + std::to_string(reason);
}

} // namespace

void installBaseHandlers(StandIn& server)
{
    server.setHandler(VB_PING, onPing);
    server.setHandler(VB_SIGNOFF, onSignOff);
    server.setSummarizer(VB_ENDTXN, endTxnSummary);
}

} // namespace standin
