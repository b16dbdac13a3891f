#!/usr/bin/env bash
# Runs window tests on a virtual X display: xvfb_gtest.sh <test binary> <gtest filter>.
set -euo pipefail
TESTS=$1
FILTER=$2
source "$(dirname "$0")/xvfb_env.sh"
"$TESTS" --gtest_filter="$FILTER"
