#!/usr/bin/env bash
# Builds the library alone, installs it into a scratch prefix named only at
# install time (as `cmake --install build --prefix P` does), then builds a
# tiny consumer against it twice: through find_package(TirzelLib CONFIG)
# and through pkg-config.  Both consumers must link and run.
set -euo pipefail
src=$1; work=$2
rm -rf "$work"; mkdir -p "$work"
cmake -S "$src" -B "$work/lib" -DTZL_BUILD_TESTS=OFF -DTZL_BUILD_TOOLS=OFF -DTZL_BUILD_BENCH=OFF \
  -DTZL_BUILD_PYTHON=OFF -DTZL_BUILD_VIEWER=OFF -DTZL_BUILD_DDS=OFF >/dev/null
cmake --build "$work/lib" -j2 >/dev/null
cmake --install "$work/lib" --prefix "$work/prefix" >/dev/null

mkdir -p "$work/consumer"
cat > "$work/consumer/main.cpp" <<'CPP'
#include <TirzelLib.h>
#include <cstdio>
int main() {
    unsigned char v[4];
    TirzelHelper::TirzelVersion(v);
    SpaceTime buffer(3);
    std::printf("TirzelLib %d.%d.%d.%d, %d samples\n", v[0], v[1], v[2], v[3], buffer.nSamples);
    return buffer.nSamples == 3 ? 0 : 1;
}
CPP
cat > "$work/consumer/CMakeLists.txt" <<'CML'
cmake_minimum_required(VERSION 3.16)
project(consumer CXX)
set(CMAKE_CXX_STANDARD 11)
find_package(TirzelLib CONFIG REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE TirzelLib::TirzelLib)
CML
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer/build/consumer"

pcdir=$(dirname "$(find "$work/prefix" -name TirzelLib.pc | head -1)")
export PKG_CONFIG_PATH="$pcdir"
case "$(pkg-config --variable=includedir TirzelLib)" in
  /usr/local*) echo "TirzelLib.pc points to /usr/local, not to the install prefix" >&2; exit 1 ;;
esac
c++ -std=c++11 -Wall -Werror "$work/consumer/main.cpp" -o "$work/consumer/pc-consumer" \
  $(pkg-config --cflags --libs TirzelLib)
LD_LIBRARY_PATH="$(pkg-config --variable=libdir TirzelLib)" "$work/consumer/pc-consumer"
echo "install ok"
