// Prompt and character-output functions of the backup-archive client: the
// yes/no prompt, the reply reader that matches a typed reply against the
// reply letters a catalog prompt brings, the number check, the screen clear,
// the character output used by progress displays and the sleep countdown.
//
// A caller names a reply by the position of its letter in the prompt
// message's reply letters (1 for the first), never by the letter itself.
#pragma once

#include <climits>

#include "runtime/bvttypes.h"
#include "runtime/timer.h"

struct SessionObject;

// Prompt and refusal messages.
constexpr u32 CLC_MSG_YES_NO = 11166;      // the yes/no prompt; its first letter is yes
constexpr u32 CLC_MSG_BAD_REPLY = 11165;   // refusal; insert: the reply list text
constexpr u32 CLC_MSG_ENTER_KEY = 11292;   // how the empty reply is named in the reply list

// Reply letters with a meaning of their own.
constexpr char CLC_LETTER_EMPTY = '\n';  // the user only pressed Enter
constexpr char CLC_LETTER_ANY = '*';     // any character: its code + CLC_ANY_REPLY_BASE
constexpr char CLC_LETTER_NUMBER = '#';  // a decimal number: minus its value

constexpr int CLC_ANY_REPLY_BASE = 256;
// Reply buffer and reply list sizes, without the NUL.
constexpr u32 CLC_REPLY_SIZE = 10;
constexpr u32 CLC_REPLY_LIST_SIZE = 27;
// Longest line ReadAnswer reads (newline included).
constexpr u32 CLC_ANSWER_LINE = 79;

// CheckResp's result when standard input ended before a valid reply: no
// position, character or number reply can take this value.
constexpr int CLC_RESP_END_OF_INPUT = INT_MIN;

// Prints the yes/no prompt and reads the reply; 1 for yes (the first
// letter), else 0 (also at end of input).
int PromptYN();
// Reads replies until one matches the reply letters of message msgNo:
// the 1-based position of the matching letter; for "*" the code of the
// reply's first character (as a signed character) plus 256; for "#" minus
// the number typed (0 for 0). A refused reply prints 11165 with the reply
// list and is asked again. CLC_RESP_END_OF_INPUT at end of standard input.
int CheckResp(u32 msgNo);
// CheckResp's reading and matching for the given reply letters (at most 7;
// upper-cased here).
int clcMatchReply(const char* validLetters);
// Reads one line from standard input (at most lineLen characters with the
// newline, 79 unless the caller gives another length; the rest of a longer
// line is read and dropped, so it cannot stand as the next reply), drops the
// newline and leading blanks, and copies at most max characters into
// buffer, which must hold max+1 bytes and is always terminated. *cut, when
// given, tells whether characters of the line were dropped. 0, or -1 at end
// of input (buffer empty).
int ReadAnswer(char* buffer, u32 max, u32 lineLen = CLC_ANSWER_LINE, bool* cut = nullptr);
// 0 when text is a whole non-negative decimal number that fits a signed
// 32-bit integer and nothing follows it; else 1. *out receives the value
// read (also when 1 is returned; 0 when no digit was read).
int Num2Int(const char* text, i32* out);
// SET PASSWORD: operands from index 1 (skipFirst 0: operand 0 is the
// subcommand word), at most two: the old and the new password, upper-cased
// and handed to NewPassword, which asks for a missing one. More than two:
// 1102 on standard error, result 1. Once NewPassword returns (or the
// operands are refused), its upper-cased copies and the operands' texts are
// overwritten with zero bytes: for operands in the control block's command
// line, the line from the first of them to its end.
int SetPassword(u32 skipFirst, char** operands, u16 count, SessionObject* sess);
constexpr u32 CLC_MSG_TOO_MANY_PASSWORDS = 1102;
// Clears the screen with "tput clear"; the result of system().
int ClearScrn();
// Same as clUtGetScreenSize.
void clcGetScreenSize(u32* rows, u32* cols);
// Writes count backspaces to standard output; with erase non-zero each is
// followed by a blank and another backspace, which wipes the character.
void doBackSpace(u8 count, int erase);
// Writes text to standard output character by character; the number
// written, as an 8-bit count.
u8 putString(const char* text);

