#!/usr/bin/env bash
# The package as another project gets it: this build installed into a
# temporary prefix.
#
#   package_test.sh moved-prefix BUILD SOURCE CXX GENERATOR MAKE_PROGRAM
#     installs, moves the prefix, checks that no installed file names the
#     first prefix, that every run path is relative to $ORIGIN and that each
#     program's man page is there, builds the examples against the moved
#     prefix with CMake (find_package) and with pkg-config, warnings as
#     errors, and runs them: each client against the other build's server
#     through the installed service manager, the installed client against
#     the installed service program and in passthrough mode.
#   package_test.sh headers BUILD SOURCE CXX
#     installs and compiles each installed header alone, with only the flags
#     nerix.pc gives, under -Wall -Wextra -Werror.
set -euo pipefail
mode=$1 build=$2 source=$3 cxx=$4
command -v pkg-config >/dev/null || { echo "pkg-config is not installed (scripts/setup installs it)"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
# Nothing from the caller's environment decides what is found.
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH
for variable in $(compgen -e | grep '^NERIX_' || true); do
    unset "$variable"
done

cmake --install "$build" --prefix "$work/installed" >"$work/install.log" ||
    { cat "$work/install.log"; fail "cmake --install"; }
pcfile=$(find "$work/installed" -name nerix.pc)
[[ -n $pcfile ]] || fail "no nerix.pc installed"

pcdir=$(dirname "${pcfile#"$work/installed/"}")
# What nerix.pc gives for the prefix now at $1.
pkg_config() {
    PKG_CONFIG_PATH="$1/$pcdir" pkg-config "${@:2}" nerix
}

if [[ $mode == headers ]]; then
    read -ra cflags <<<"$(pkg_config "$work/installed" --cflags)"
    includedir=${cflags[0]#-I}
    [[ -d $includedir ]] || fail "nerix.pc gives no include directory: ${cflags[*]}"
    count=0
    while IFS= read -r header; do
        echo "#include <${header#"$includedir/"}>" >"$work/one.cc"
        "$cxx" "${cflags[@]}" -Wall -Wextra -Werror -fsyntax-only "$work/one.cc" ||
            fail "${header#"$includedir/"} does not compile alone without warnings"
        count=$((count + 1))
    done < <(find "$includedir" -name '*.h' | sort)
    ((count > 0)) || fail "no headers installed below $includedir"
    echo "$count headers compile alone"
    exit 0
fi

[[ $mode == moved-prefix ]] || fail "unknown mode $mode"
generator=$5 make_program=$6
mv "$work/installed" "$work/moved"
prefix=$work/moved

# A moved tree must not depend on where it was installed.
named=$(grep -rl -- "$work/installed" "$prefix" || true)
[[ -z $named ]] || fail "installed files name the prefix they were installed to: $named"
while IFS= read -r file; do
    head -c 4 "$file" | grep -q $'\x7fELF' || continue
    while IFS= read -r path; do
        [[ $path == '$ORIGIN' || $path == '$ORIGIN/'* ]] ||
            fail "${file#"$prefix/"} has the run path $path"
    done < <(readelf -d "$file" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p' | tr ':' '\n')
done < <(find "$prefix" -type f)

for program in nerix nerix-servicemanager vendor.zelkor.hardware.nerix@1.0-service; do
    [[ -n $(find "$prefix" -name "$program.1") ]] || fail "no man page of $program installed"
done

# The examples built against the moved prefix both ways, as optimised code
# (some warnings come only from the optimiser).
cmake -S "$source/examples" -B "$work/cmake" -G "$generator" -DCMAKE_MAKE_PROGRAM="$make_program" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" \
    -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" || { cat "$work/cmake.log"; fail "cmake configure"; }
cmake --build "$work/cmake" >>"$work/cmake.log" || { cat "$work/cmake.log"; fail "cmake build"; }
read -ra flags <<<"$(pkg_config "$prefix" --cflags --libs)"
for program in client server; do
    "$cxx" -O2 -Wall -Wextra -Werror "$source/examples/$program.cc" "${flags[@]}" \
        -o "$work/pkg-config-$program" || fail "pkg-config build of examples/$program.cc"
done

# Lookups wait for registrations (getService, --wait) as long as a loaded
# machine may need.
export NERIX_RUNTIME_DIR=$work/run NERIX_SERVICE_WAIT_MS=60000
mkdir -m 0700 "$NERIX_RUNTIME_DIR"
# Runs $@ in the background until the test ends.
start() {
    "$@" >>"$work/servers.log" 2>&1 &
    pids+=($!)
}
# Runs $2... and compares its standard output with $1.
expect_output() {
    local expected=$1 output
    shift
    output=$("$@") || { cat "$work/servers.log"; fail "$* exited with $?"; }
    [[ $output == "$expected" ]] || fail "$* printed '$output', not '$expected'"
}

# Servers started before the service manager listens would register in
# their own process only.
start "$prefix/bin/nerix-servicemanager"
for _ in $(seq 6000); do
    "$prefix/bin/nerix-servicemanager" list >/dev/null 2>&1 && break
    kill -0 "${pids[0]}" 2>/dev/null || { cat "$work/servers.log"; fail "the service manager ended"; }
    sleep 0.01
done
start "$work/cmake/nerix-example-server" by-cmake
start "$work/pkg-config-server" by-pkg-config
example=$'read: Hello, nerix!\nlist: hello.txt (13 bytes)\nerased hello.txt'
expect_output "$example" "$work/cmake/nerix-example-client" by-pkg-config
expect_output "$example" "$work/pkg-config-client" by-cmake

mkdir -p "$work/root/docs"
start "$prefix/bin/vendor.zelkor.hardware.nerix@1.0-service" --root "$work/root"
echo hello | "$prefix/bin/nerix" --wait=60000 put docs hello.txt >/dev/null || fail "nerix put"
expect_output hello "$prefix/bin/nerix" cat docs hello.txt
# The implementation library is found beside the moved runtime.
expect_output hello "$prefix/bin/nerix" --passthrough --instance local --root "$work/root" \
    cat docs hello.txt
echo "a moved prefix serves consumers built with CMake and pkg-config"
