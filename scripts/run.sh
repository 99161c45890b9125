#!/usr/bin/env bash
# Installs the dependencies, builds the connection editor and starts it.
#
# The hive it edits: the file of --registry FILE when given, else $KVO_REGISTRY when set,
# else the machine-wide /etc/kvo/hklm.reg when it exists. When none of them is set up, a
# demo hive with two connections is created (once) at build/demo/hklm.reg and edited
# instead. Other arguments go to velmora-editor. KVO_BUILD_DIR names another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
build=${KVO_BUILD_DIR:-build}
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVO_WITH_QT=ON >/dev/null
cmake --build "$build" -j"${KVO_JOBS:-2}" --target velmora-editor

build=$(cd "$build" && pwd)
editor=$build/app/velmora-editor
machine_hive=/etc/kvo/hklm.reg
demo_hive=$build/demo/hklm.reg

# The hive named on the command line wins.
hive=""
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --registry) hive=${args[i + 1]:-} ;;
    --registry=*) hive=${args[i]#--registry=} ;;
  esac
done

if [ -z "$hive" ] && [ -n "${KVO_REGISTRY:-}" ]; then
  hive=$KVO_REGISTRY
elif [ -z "$hive" ] && [ -e "$machine_hive" ]; then
  hive=$machine_hive
elif [ -z "$hive" ]; then
  hive=$demo_hive
  if [ ! -e "$hive" ]; then
    mkdir -p "$(dirname "$hive")"
    cat >"$hive.tmp" <<'REG'
Windows Registry Editor Version 5.00

; A demo hive made by scripts/run.sh. Point the editor at another one with
; --registry FILE or KVO_REGISTRY=FILE.

[HKEY_LOCAL_MACHINE\software\kvdbclients\Demo]
"service"="demodb"
"server"="localhost"
"defaultuser"="demo"
"openmode"="rw"
"useblob"=dword:00000001
"timeout"=dword:0000001e
"enableevents"=dword:00000000
"uselock"=dword:00000001
"regdbpages"=dword:00000010
"regowlpages"=dword:00000008

[HKEY_LOCAL_MACHINE\software\kvdbclients\Teszt]
"service"="tesztdb"
"server"="db-teszt.example.org"
"defaultuser"="teszt"
"openmode"="ro"
"useblob"=dword:00000000
"timeout"=dword:0000000a
"enableevents"=dword:00000000
"uselock"=dword:00000000
"regdbpages"=dword:00000004
"regowlpages"=dword:00000002
REG
    mv "$hive.tmp" "$hive"
    echo "No hive is set up: created a demo hive with the connections Demo and Teszt."
  fi
  args=(--registry "$hive" "${args[@]}")
fi
export KVO_REGISTRY=$hive
echo "The connection editor edits $hive"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<EOF2
There is no display here (neither DISPLAY nor WAYLAND_DISPLAY is set), so the editor's
window cannot be shown. The editor is built: $editor
- In a desktop session, or over ssh -X, run:  scripts/run.sh $*
- Without any screen, on a virtual one:        xvfb-run -a scripts/run.sh $*
- To change connections on the command line:   cmake --build $build --target velmora &&
                                               $build/tools/velmora/velmora --registry $hive list
EOF2
  exit 1
fi
exec "$editor" "${args[@]}"
