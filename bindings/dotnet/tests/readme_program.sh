#!/usr/bin/env bash
# Compiles the .NET guide's program (the csharp block after the line
# "<!-- dotnet program -->") as it stands, runs it against the sample
# server, and checks that it printed model definitions and frames.
#   readme_program.sh GUIDE MCS MONO TIRZEL_DLL LIBDIR SAMPLE_SERVER WORKDIR
set -euo pipefail
readme=$1 mcs=$2 mono=$3 assembly=$4 libdir=$5 sample_server=$6 work=$7
mkdir -p "$work"
body=$(awk '/<!-- dotnet program -->/ { marked = 1; next }
            marked && /^```csharp/ { inside = 1; next }
            inside && /^```/ { exit }
            inside { print }' "$readme")
[ -n "$body" ] || { echo "$readme has no csharp block after <!-- dotnet program -->"; exit 1; }
printf '%s\n' "$body" >"$work/Program.cs"
"$mcs" -nologo -warnaserror+ -r:"$assembly" -out:"$work/Program.exe" "$work/Program.cs"
cp "$assembly" "$work/"

"$sample_server" --local 127.0.0.1 --rate 100 >"$work/sample_server.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q streaming "$work/sample_server.log" && break; sleep 0.1; done
output=$(LD_LIBRARY_PATH="$libdir" "$mono" "$work/Program.exe")
echo "$output" | tail -3
echo "$output" | grep -q '^5 models$' || { echo "the program did not print '5 models'"; exit 1; }
echo "$output" | grep -q '^frame [0-9]*: 3 bodies$' || { echo "the program printed no frame"; exit 1; }
