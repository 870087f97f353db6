#!/usr/bin/env bash
# Shows that the checks of scripts/test reject what they are meant to, on scratch files in
# a temporary directory: a file that differs from .clang-format, code that raises one of
# the warnings of keln_warnings, and (with clang) a guarded member used without its lock.
# Each has a clean twin that must pass, so that a check that rejects everything fails too.
#   run.sh SOURCE_DIR CMAKE
set -euo pipefail
root=$1
cmake=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "harness: FAILED: $*" >&2
  failures=$((failures + 1))
}

# ---- the format check
tree=$work/format
mkdir -p "$tree/src" "$tree/tests/fuzz/corpus/some_fuzz"
cp "$root/.clang-format" "$tree/"
printf 'int Add(int a, int b) { return a + b; }\n' >"$tree/src/Clean.cpp"
"$root/scripts/format" --check "$tree" || fail "the format check rejects a formatted tree"
printf 'int   Add( int a,int b ){return a+b;}\n' >"$tree/src/Messy.cpp"
# Corpus files are data: never checked, never formatted.
printf 'int   NotCode( ){ }\n' >"$tree/tests/fuzz/corpus/some_fuzz/seed.cpp"
if "$root/scripts/format" --check "$tree" 2>"$work/format.out"; then
  fail "the format check accepts a misformatted file"
fi
grep -q 'src/Messy.cpp' "$work/format.out" || fail "the format check does not name the misformatted file"
grep -q 'src/Clean.cpp' "$work/format.out" && fail "the format check names a formatted file"
grep -q 'corpus' "$work/format.out" && fail "the format check looks at corpus files"
"$root/scripts/format" "$tree"
"$root/scripts/format" --check "$tree" || fail "scripts/format leaves a file the check rejects"
grep -q 'int   NotCode' "$tree/tests/fuzz/corpus/some_fuzz/seed.cpp" || fail "scripts/format changed a corpus file"

# ---- the warnings of keln_warnings (and, under clang, the lock annotations)
project=$work/warnings
mkdir -p "$project"
cat >"$project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(harness_warnings CXX)
set(CMAKE_CXX_STANDARD 17)
include($root/cmake/KelnHelpers.cmake)
file(GLOB cases \${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
foreach(case \${cases})
  get_filename_component(name \${case} NAME_WE)
  add_library(\${name} OBJECT \${case})
  target_include_directories(\${name} PRIVATE $root/platform/morva/include)
  keln_warnings(\${name})
endforeach()
CMAKE
cat >"$project/good.cpp" <<'CPP'
#include <cstddef>
#include <cstdint>
#include <morva/threads/ThreadSafety.h>
std::uint32_t Saturated(std::size_t value) {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}
struct Counter {
  void Add() {
    morva::threads::MutexLock hold(mutex);
    ++count;
  }
  morva::threads::Mutex mutex;
  int count MORVA_GUARDED_BY(mutex) = 0;
};
CPP
cat >"$project/bad_shadow.cpp" <<'CPP'
int Sum(int value) {
  int total = 0;
  for (int i = 0; i < value; ++i) { int value = i; total += value; }
  return total;
}
CPP
cat >"$project/bad_narrowing.cpp" <<'CPP'
#include <cstddef>
#include <cstdint>
std::uint32_t Length(std::size_t size) { return size; }
CPP
cat >"$project/bad_sign.cpp" <<'CPP'
#include <cstddef>
std::size_t Index(int position) { return position; }
CPP
cat >"$project/bad_cast.cpp" <<'CPP'
long Widen(int value) { return (long)value; }
CPP
cat >"$project/bad_hiding.cpp" <<'CPP'
struct Base {
  virtual ~Base() = default;
  virtual void Handle(int) {}
  virtual void Handle(const char*) {}
};
struct Derived : Base {
  void Handle(long) {}
};
CPP
cases=(good bad_shadow bad_narrowing bad_sign bad_cast bad_hiding)
# The warning that each case must fail with (clang names narrowing by its subgroup).
declare -A expected=(
  [bad_shadow]='-Wshadow'
  [bad_narrowing]='-Wconversion|-Wshorten-64-to-32'
  [bad_sign]='-Wsign-conversion'
  [bad_cast]='-Wold-style-cast'
  [bad_hiding]='-Woverloaded-virtual'
  [bad_unguarded]='-Wthread-safety'
  [bad_unheld]='-Wthread-safety'
)

build_cases() {
  local dir=$1
  shift
  "$cmake" -S "$project" -B "$dir" -G Ninja "$@" >/dev/null
  for name in "${cases[@]}"; do
    if "$cmake" --build "$dir" --target "$name" >"$dir/$name.log" 2>&1; then
      [ "$name" = good ] || fail "$(basename "$dir"): $name.cpp builds; its warning is not an error"
    elif [ "$name" = good ]; then
      fail "$(basename "$dir"): good.cpp does not build"
      cat "$dir/$name.log" >&2
    elif ! grep -Eq -- "${expected[$name]}" "$dir/$name.log"; then
      fail "$(basename "$dir"): $name.cpp fails, but not with ${expected[$name]}"
      cat "$dir/$name.log" >&2
    fi
  done
}

build_cases "$work/gcc" -DCMAKE_CXX_COMPILER=g++
if command -v clang++ >/dev/null; then
  cat >"$project/bad_unguarded.cpp" <<'CPP'
#include <morva/threads/ThreadSafety.h>
struct Counter {
  void Add() { ++count; }
  morva::threads::Mutex mutex;
  int count MORVA_GUARDED_BY(mutex) = 0;
};
CPP
  cat >"$project/bad_unheld.cpp" <<'CPP'
#include <morva/threads/ThreadSafety.h>
struct Counter {
  void AddLocked() MORVA_REQUIRES(mutex) { ++count; }
  void Add() { AddLocked(); }
  morva::threads::Mutex mutex;
  int count MORVA_GUARDED_BY(mutex) = 0;
};
CPP
  cases+=(bad_unguarded bad_unheld)
  build_cases "$work/clang" -DCMAKE_CXX_COMPILER=clang++
fi

if ((failures)); then
  exit 1
fi
echo "harness: the format check and the warnings reject their scratch files and pass their clean twins"
