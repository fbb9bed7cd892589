// The stand-in as a program run without a configuration file: its built-in
// configuration (one node, a policy set whose default class has backup and
// archive copy groups, function bits 6, 9 and 12, port 1500, the object
// store in a database file), the node's password generated at the first
// start and kept in a file only its owner may read, the file spaces kept
// in the database across runs, and the read-only listing of what the store
// holds (bvtstandin --list).
#pragma once

#include <cstdio>
#include <string>

#include "testserver/svconfig.h"

namespace standin {

class StandIn;

constexpr const char* SV_DEFAULT_DATA_DIR = "bvtstandin-data";
constexpr const char* SV_DEFAULT_DB_NAME = "objects.db";
constexpr const char* SV_DEFAULT_NODE = "BVTNODE";
constexpr u16 SV_DEFAULT_PORT = 1500;
// Characters of a generated node password (letters and digits).
constexpr size_t SV_GENERATED_PASSWORD_LENGTH = 12;

// The database file of the default set-up: dbPath when given, else
// ./bvtstandin-data/objects.db (with create, the folder is made with mode
// 0700 and must be this user's). False with error set when it cannot be.
bool defaultDatabasePath(const std::string& dbPath, bool create, std::string& out, std::string& error);
// The file that holds the node line ("node NAME PASSWORD") beside the
// database: the database path with ".node" appended.
std::string nodeFilePath(const std::string& database);

// Fills config with the built-in configuration for the database file. The
// node's password is read from the node file, or generated and written
// there (mode 0600, never through a symbolic link) when the file is
// missing. False with error set when the file cannot be read or written.
bool defaultConfig(StandInConfig& config, const std::string& database, std::string& error);

// Puts the file spaces kept in the database back into the running server
// (before it serves), and keeps the server's file spaces of every
// configured node in the database (after it stopped). Both do nothing for
// an in-memory store. False with error set when SQLite fails.
bool loadFileSpaces(StandIn& server, const StandInConfig& config, std::string& error);
bool saveFileSpaces(StandIn& server, const StandInConfig& config, std::string& error);

// Prints what the database holds, read-only: one line per stored version
// with node, file space, name, active or inactive (archive copies say
// "archive"), the bytes stored for it and its insert date. 0, or 1 with a line on err when the
// database cannot be read.
int listStore(const std::string& database, FILE* out, FILE* err);

} // namespace standin
