#!/usr/bin/env bash
# Runs the Python package's pytest suites RUNS times in a row (default 20) and counts the runs
# that failed: a test that passes only on a quiet machine shows here, not in CI. Run it while
# the machine is loaded (a build on every core) to see the suites hold under load:
#
#   python/bench/repeat_tests.sh build/dev 20
set -uo pipefail
cd "$(dirname "$0")/../.."
# Absolute: the guide's scripts run in a folder of their own and import the package from it.
build=$(realpath "${1:-build/dev}")
runs=${2:-20}
failed=0
for run in $(seq 1 "$runs"); do
  if PYTHONPATH="$build/python" VORN_PROFILE_PROGRAM="$build/app/vorn-profile" \
      PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests \
      >"/tmp/vorn-repeat-$run.log" 2>&1; then
    echo "run $run: passed"
  else
    failed=$((failed + 1))
    echo "run $run: FAILED (log: /tmp/vorn-repeat-$run.log)"
  fi
done
echo "$failed of $runs runs failed"
[ "$failed" -eq 0 ]
