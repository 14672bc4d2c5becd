#pragma once
#include <string>
#include <vector>
// The PostgreSQL store's commands (schema, import, export URI, backup URI).
// Returns the exit status, or -1 when `cmd` with `args` is none of them.
int db_pg(const std::string& cmd, const std::vector<std::string>& args);
bool db_isUri(const std::string& s);
