#!/usr/bin/env bash
# A lock error stops every clang build of the project, not only one that turns all warnings into
# errors (QUILLBOX_WERROR): a source that writes a GUARDED_BY member without its Mutex does not
# compile with the library's compile options, -Werror itself left out; the same source taking the
# lock compiles. Other compilers have no lock analysis (skipped).
# Usage: thread_safety_errors_test.sh CXX COMPILER-ID SOURCE-DIR 'OPTION;OPTION;...'
set -uo pipefail
compiler=$1 id=$2 source=$3
[[ $id == *Clang ]] || { echo "no lock analysis in $id"; exit 77; }
options=()
IFS=';' read -r -a all <<<"$4"
for option in "${all[@]}"; do
  [ "$option" = -Werror ] || options+=("$option")
done
failed=0

# compiles BODY: whether a function of a class with a guarded member, with BODY, compiles; its
# messages go to $messages.
messages=$(mktemp)
trap 'rm -f "$messages"' EXIT
compiles() {
  "$compiler" -std=c++20 -fsyntax-only "${options[@]}" -I "$source" -x c++ - >"$messages" 2>&1 <<SOURCE
#include "Varnel/platform/base/mutex.h"
class Counter {
 public:
  void add() { $1 }
 private:
  varnel::Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
};
SOURCE
}

if compiles "++count_;"; then
  echo "FAILED: a write without the lock compiled (options: ${options[*]}):"
  cat "$messages"
  failed=1
elif ! grep -q "requires holding mutex" "$messages"; then
  echo "FAILED: a write without the lock did not compile, but not for the lock:"
  cat "$messages"
  failed=1
fi
if ! compiles "varnel::MutexLock lock(mutex_); ++count_;"; then
  echo "FAILED: a write under the lock did not compile:"
  cat "$messages"
  failed=1
fi
exit $failed
