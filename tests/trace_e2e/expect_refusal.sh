#!/usr/bin/env bash
# Runs a command that must be refused: it must end with the given status and print the
# given text (a fixed string) on standard error.
#
# Usage: expect_refusal.sh STATUS TEXT COMMAND...
set -uo pipefail
expectedStatus=$1 expectedText=$2
shift 2
errors=$("$@" 2>&1 >/dev/null </dev/null)
status=$?
if [ "$status" != "$expectedStatus" ]; then
    echo "FAIL: status $status instead of $expectedStatus; standard error: $errors" >&2
    exit 1
fi
if ! grep -qF -- "$expectedText" <<<"$errors"; then
    echo "FAIL: standard error lacks '$expectedText': $errors" >&2
    exit 1
fi
