# Passes ctest's output through and lists the tests that did not run, each with the reason its
# output gives (a GoogleTest skip says why on the line after "...: Skipped"), just before ctest's
# closing summary, so that a skipped test is seen while ctest's own lines still close the run.
#
#   ctest ... --output-junit "$junit" | awk -v junit="$junit" -f scripts/ctest-skips.awk
#
# The list is read from the JUnit file that ctest has written by the time its output ends.

function unescape(text) {
  gsub(/&lt;/, "<", text)
  gsub(/&gt;/, ">", text)
  gsub(/&quot;/, "\"", text)
  gsub(/&apos;/, "'", text)
  gsub(/&amp;/, "\\&", text)
  return text
}

function attribute(line, key,    found) {
  if (!match(line, key "=\"[^\"]*\"")) return ""
  found = substr(line, RSTART + length(key) + 2, RLENGTH - length(key) - 3)
  return unescape(found)
}

# Prints "Tests that did not run (N):" and one line per test: its name and why. A test program
# that ran (one test, or a whole suite in one process) names each test that skipped itself in its
# output ("[  SKIPPED ] Suite.Test (N ms)", after the reason); a test that ctest did not start
# (disabled) is named by ctest alone.
function listSkipped(    line, name, notRun, listed, reason, wantReason, count, lines, test) {
  count = 0
  while (junit != "" && (getline line < junit) > 0) {
    if (line ~ /<testcase /) {
      name = attribute(line, "name")
      notRun = attribute(line, "status") != "run" && attribute(line, "status") != "fail"
      listed = 0
      reason = ""
      wantReason = 0
      continue
    }
    if (line ~ /<\/testcase>/) {
      if (notRun && !listed) lines[++count] = "  " name ": no reason given"
      notRun = 0
      continue
    }
    if (line ~ /\[ RUN      \] /) {
      reason = ""
      wantReason = 0
      continue
    }
    if (wantReason && reason == "" && line !~ /^[ \t]*$/) {
      reason = unescape(line)
      wantReason = 0
      continue
    }
    if (line ~ /: Skipped$/) {
      wantReason = 1
      continue
    }
    if (match(line, /\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/)) {
      test = substr(line, RSTART + 13, RLENGTH - 13)
      sub(/ \([0-9]+ ms\)$/, "", test)
      lines[++count] = "  " test ": " (reason == "" ? "no reason given" : reason)
      listed = 1
      reason = ""
    }
  }
  if (junit != "") close(junit)
  if (count == 0) {
    print "Every test ran: none skipped itself."
    return
  }
  print "Tests that did not run (" count "):"
  for (i = 1; i <= count; ++i) print lines[i]
}

holding { held[++heldCount] = $0; next }
/^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+/ {
  holding = 1
  held[++heldCount] = $0
  next
}
{ print; fflush() }

END {
  listSkipped()
  print ""
  for (i = 1; i <= heldCount; ++i) print held[i]
}
