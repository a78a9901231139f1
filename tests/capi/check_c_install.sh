#!/usr/bin/env bash
# Builds the library alone, installs it into a scratch prefix named only at
# install time, then builds the C99 program receive_frames.c against the
# installed tirzel.h twice, with strict warnings: through pkg-config tirzel
# and through find_package(TirzelLib) with the target TirzelLib::tirzel.
# Both must receive frames and see no callback after tzl_client_close.
set -euo pipefail
src=$1; work=$2
rm -rf "$work"; mkdir -p "$work"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$src" -B "$work/lib" "${launcher[@]}" -DTZL_BUILD_TESTS=OFF -DTZL_BUILD_TOOLS=OFF -DTZL_BUILD_BENCH=OFF \
  -DTZL_BUILD_PYTHON=OFF -DTZL_BUILD_VIEWER=OFF -DTZL_BUILD_DDS=OFF >/dev/null
cmake --build "$work/lib" -j2 >/dev/null
cmake --install "$work/lib" --prefix "$work/prefix" >/dev/null

program=$src/tests/capi/receive_frames.c  # with wand_frame.h beside it
cflags=(-std=c99 -Wall -Wextra -Werror -pedantic)

pcdir=$(dirname "$(find "$work/prefix" -name tirzel.pc | head -1)")
export PKG_CONFIG_PATH="$pcdir"
case "$(pkg-config --variable=includedir tirzel)" in
  "$work/prefix"*) ;;
  *) echo "tirzel.pc does not point into the install prefix" >&2; exit 1 ;;
esac
cc "${cflags[@]}" -pthread "$program" -o "$work/pc-receive" $(pkg-config --cflags --libs tirzel)
LD_LIBRARY_PATH="$(pkg-config --variable=libdir tirzel)" "$work/pc-receive"

mkdir -p "$work/consumer"
cat > "$work/consumer/CMakeLists.txt" <<CML
cmake_minimum_required(VERSION 3.16)
project(consumer C)
set(CMAKE_C_STANDARD 99)
set(CMAKE_C_STANDARD_REQUIRED ON)
set(CMAKE_C_EXTENSIONS OFF)
find_package(Threads REQUIRED)
find_package(TirzelLib CONFIG REQUIRED)
add_executable(receive $program)
target_compile_options(receive PRIVATE ${cflags[*]})
target_link_libraries(receive PRIVATE TirzelLib::tirzel Threads::Threads)
CML
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
LD_LIBRARY_PATH="$(pkg-config --variable=libdir tirzel)" "$work/consumer/build/receive"
echo "C install ok"
