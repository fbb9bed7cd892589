// Secrets on the command line and the exit status of the command-line
// programs: the wiper that takes secret values out of the process's
// argument list at once (others can read it in /proc), the masking of the
// same values in any text that is echoed, traced or logged, and the one
// mapping from a program's return code to its exit status.
//
// A secret is the value of an option (a prefix character, a keyword
// abbreviated to at least its minimum, "=", the value) and, where a rule
// names a command and subcommand (SET PASSWORD), the operands after them:
// every one, or the ones the rule counts (REGISTER NODE name password: the
// second).
// Keywords and command words are compared without regard to case.
#pragma once

#include <cstddef>

#include "runtime/bvttypes.h"

struct PsSecretRule {
    const char* keyword;    // option whose value is secret, e.g. "PASSWORD"
    u32 minimum;            // shortest accepted abbreviation of the keyword
    const char* prefixes;   // characters that introduce an option, e.g. "-"
    const char* command;    // command word whose operands are secret, or null
    u32 commandMinimum;
    const char* subCommand; // its subcommand word (null: every operand of the command)
    u32 subCommandMinimum;
    u32 shownOperands;      // operands after the command words that are not secret
    u32 secretOperands;     // secret operands after those; 0: all the rest
};

// The text that stands for a masked value.
constexpr const char* PS_MASK_TEXT = "****";

// Copies argv (argc entries and the closing null) and then overwrites, in
// the process's own argument list, every secret value with NUL bytes. The
// copy is what the program parses; it lives until psFreeArgCopy. Null when
// no memory (argv is then untouched). Needs nothing of the core set up.
char** psWipeSecretArgs(int argc, char** argv, const PsSecretRule* rule);
void psFreeArgCopy(char** copy);

// out (outSize bytes, always terminated when outSize > 0) = line with each
// secret value replaced by PS_MASK_TEXT; a quoted value is masked with its
// quotes. Returns the number of values masked.
int psMaskSecrets(const char* line, const PsSecretRule* rule, char* out, size_t outSize);
// 1 when line holds a secret value, else 0.
int psHoldsSecret(const char* line, const PsSecretRule* rule);

// Exit status of a return code: the code itself from 0 to 255; 255 for -1;
// any other code its low 8 bits, or 255 when those are 0 (so no failure
// ends as success).
int psExitStatus(int rc);
