// tests/support/eventually.h
//
// Waiting in tests for something another thread or process brings about, and the scripts that
// tests run as tools.

#ifndef TESTS_SUPPORT_EVENTUALLY_H_
#define TESTS_SUPPORT_EVENTUALLY_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/patience.h"

namespace varnel::testing {

// Polls `condition` every 10 ms until it holds or `timeout` passes; returns its last value.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = kPatience);

// Writes an executable "/bin/sh" script with `body` at `path`.
void writeScript(const std::filesystem::path& path, const std::string& body);

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_EVENTUALLY_H_
