# What promtool does not check in the alerting rules: each alert has a for,
# a severity of critical, warning or info, a summary, a description and a
# runbook_url whose section exists in operations.md; each is tested both
# firing and not firing; and the recording rule that operations.md shows is
# the one the rules file holds.
# Variables: RULES, RULES_TEST, GUIDE (operations.md).
cmake_minimum_required(VERSION 3.20)
file(READ ${RULES} rules)
file(READ ${RULES_TEST} tests)
file(READ ${GUIDE} guide)

# The anchors of the guide's headings, as markdown renderers make them.
set(anchors)
file(STRINGS ${GUIDE} headings REGEX "^#+ ")
foreach(h ${headings})
  string(REGEX REPLACE "^#+ +" "" h "${h}")
  string(TOLOWER "${h}" h)
  string(REGEX REPLACE "[^a-z0-9 _-]" "" h "${h}")
  string(REPLACE " " "-" h "${h}")
  list(APPEND anchors "${h}")
endforeach()

set(faults)
# One chunk per alert: from its "- alert:" to the next rule or group.
string(ASCII 1 mark)
string(REGEX REPLACE "\n *- (alert|record|name): " "\n${mark}\\1: " marked "${rules}")
string(REPLACE ";" "\\;" marked "${marked}")
string(REPLACE "${mark}" ";" chunks "${marked}")
set(count 0)
foreach(chunk ${chunks})
  if(NOT chunk MATCHES "^alert: ([A-Za-z]+)")
    continue()
  endif()
  set(name ${CMAKE_MATCH_1})
  math(EXPR count "${count} + 1")
  foreach(key "for=for: [0-9]+[smh]" "severity=severity: (critical|warning|info)\n"
              "summary=summary: " "description=description: ")
    string(REGEX MATCH "^[a-z]+" what "${key}")
    string(REGEX REPLACE "^[a-z]+=" "" pattern "${key}")
    if(NOT chunk MATCHES "\n +${pattern}")
      list(APPEND faults "${name}: no ${what}, or not a valid one")
    endif()
  endforeach()
  if(NOT chunk MATCHES "\n +runbook_url: [^\n#]+/operations\\.md#([a-z0-9_-]+)\n")
    list(APPEND faults "${name}: no runbook_url into operations.md")
  elseif(NOT CMAKE_MATCH_1 IN_LIST anchors)
    list(APPEND faults "${name}: operations.md has no section #${CMAKE_MATCH_1}")
  endif()
  if(NOT tests MATCHES "alertname: ${name}\n +exp_alerts:\n")
    list(APPEND faults "${name}: never tested firing")
  endif()
  if(NOT tests MATCHES "alertname: ${name}\n +exp_alerts: \\[\\]")
    list(APPEND faults "${name}: never tested not firing")
  endif()
endforeach()
if(count EQUAL 0)
  list(APPEND faults "no alert found in ${RULES}")
endif()

# The guide's recording rule, indented as in the rules file.
if(NOT guide MATCHES "```yaml\n(- record: [^`]*)```")
  list(APPEND faults "operations.md shows no recording rule")
else()
  string(REPLACE "\n" "\n      " shown "      ${CMAKE_MATCH_1}")
  string(REGEX REPLACE " +$" "" shown "${shown}")
  string(FIND "${rules}" "${shown}" at)
  if(at EQUAL -1)
    list(APPEND faults "the recording rule of operations.md is not the rules file's:\n${shown}")
  endif()
endif()

if(faults)
  string(REPLACE ";" "\n" faults "${faults}")
  message(FATAL_ERROR "${faults}")
endif()
message(STATUS "${count} alerts: each with for, severity, summary, description, a runbook, "
               "and tested firing and not firing")
