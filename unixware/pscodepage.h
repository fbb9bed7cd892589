// The code-set tables of the server conversation: asciitoebcdic, which maps
// each client byte to the byte an EBCDIC server (code set 22) expects, and
// its exact inverse ebcdictoascii (kept with the text utilities, which dump
// EBCDIC bytes with it). The mapping is a bijection of the 256 byte values,
// so a text converted to the server and back is the text it was.
#pragma once

#include "runtime/bvttypes.h"
#include "runtime/util.h" // ebcdictoascii, the inverse of the table below

// Client byte b goes to an EBCDIC server as asciitoebcdic[b]. The wildcard
// bytes 0x18 and 0x19 map to themselves.
extern const u8 asciitoebcdic[256];
