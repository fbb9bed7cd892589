// The DELETE ARCHIVE command: lists the archive copies that match the
// operand, asks for confirmation (unless NOPROMPT) and deletes them on the
// server through the transaction list, with the backup progress callback.
#pragma once

struct SessionObject;

// 0 done, also when nothing matched or the user said no; 1 the session
// check failed or the server forbids the node to delete archive copies;
// -1 a refused operand or a failure before the deletion; otherwise the
// failed deletion's code, after its messages.
int BvcDeleteArchive(SessionObject* sess);
