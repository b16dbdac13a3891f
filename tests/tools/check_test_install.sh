#!/usr/bin/env bash
# What the test set of scripts/deps.sh installs is what the test builds link: each clang
# runtime library the fuzz targets need comes from a package the set names (a package that is
# only recommended never arrives, since packages go in without their recommends), and a fuzz
# target with the fuzz build's sanitizers links.
# usage: check_test_install.sh SOURCE_DIR
set -euo pipefail
trap 'echo "failed at line $LINENO"' ERR
source_dir=$1
mapfile -t listed < <(bash "$source_dir/scripts/deps.sh" --list test)

runtime=$(clang --print-runtime-dir)
for lib in fuzzer asan asan_static asan_cxx ubsan_standalone ubsan_standalone_cxx; do
  file="$runtime/libclang_rt.$lib-x86_64.a"
  [ -f "$file" ] || { echo "missing: $file"; exit 1; }
  owner=$(dpkg-query -S "$(readlink -f "$file")" 2>/dev/null | cut -d: -f1 | head -n 1)
  [ -n "$owner" ] || { echo "no package holds $file"; exit 1; }
  if ! printf '%s\n' "${listed[@]}" | grep -qx "$owner"; then
    echo "$file comes from $owner, which deps.sh test does not install"; exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
  'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }' > "$work/target.cpp"
clang++ -fsanitize=fuzzer,address,undefined "$work/target.cpp" -o "$work/target"
"$work/target" -runs=1 >/dev/null 2>&1
echo "test install: clang's fuzzer and sanitizer runtimes come from deps.sh test, a fuzz target links"
