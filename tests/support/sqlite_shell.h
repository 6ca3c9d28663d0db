// tests/support/sqlite_shell.h
//
// Runs the sqlite3 command-line shell on a database file, so tests can read back what the library
// stored exactly as another program sees it.

#ifndef TESTS_SUPPORT_SQLITE_SHELL_H_
#define TESTS_SUPPORT_SQLITE_SHELL_H_

#include <filesystem>
#include <string>

namespace varnel::testing {

// Runs `sql` (one or more statements) with "sqlite3 -batch -bail" on `database` and returns what
// it prints: one line per row, columns separated by "|", NULL shown as "NULL", no header, the
// final newline removed. The shell waits up to 10 seconds for a lock another connection holds.
// Throws std::runtime_error (with the shell's error output) when the shell cannot run or fails.
std::string sqliteShell(const std::filesystem::path& database, const std::string& sql);

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_SQLITE_SHELL_H_
