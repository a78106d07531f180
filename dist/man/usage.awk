# The programs' --help in the form help2man reads: "Usage:" with each form
# of the command on one line (the second one after "or:") for SYNOPSIS, and
# "Options:" before the option list for OPTIONS. Any other text (--version)
# passes unchanged.
NR == 1 && /^usage: / { sub(/^usage: /, "Usage: "); held = $0; part = "usage"; next }
part == "usage" && /^ +\[/ { sub(/^ +/, " "); held = held $0; next }
part == "usage" && /^$/ { print held; print; part = "text"; next }
part == "usage" { print held; sub(/^ +/, "  or: "); held = $0; next }
part == "text" && /^  +-/ { print "Options:"; part = "options" }
{ print }
END { if (part == "usage") print held }
