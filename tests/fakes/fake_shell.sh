#!/bin/sh
# A stand-in login shell. Appends its arguments to "$0.log", sets `login`
# to yes when given -l, sources "$0.plan" (which may print, fail, hang,
# export or replace `script`), then runs the command that followed -c.
printf '%s\n' "$*" >> "$0.log"
login=no
for arg in "$@"; do
  [ "$arg" = -l ] && login=yes
  script=$arg
done
. "$0.plan"
eval "$script"
