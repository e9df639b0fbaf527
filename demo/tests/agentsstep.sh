#!/usr/bin/env bash
# The demo's step "The inventory through agents" with three agents, on a demo network of its own, while
# another program takes the first port each agent is given.
#   agentsstep.sh MAKE_NETWORK BUILD_DIR SOURCE_DIR
set -euo pipefail
make_network=$1
build=$2
source=$3
dir=$(mktemp -d)
thief=
finish() {
  if [ -n "$thief" ]; then kill "$thief" 2>/dev/null || true; wait "$thief" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap finish EXIT
unset KESTRAVA_COMPUTERNAME KESTRAVA_NOW NTLM_USER_FILE KESTRAVA_KESBASE_LINK
export KESTRAVA_ROOT=$dir/network
export KESTRAVA_USER='KESDEMO\demoadmin'
summary=$("$make_network" --admin-user demoadmin --computers 20 "$KESTRAVA_ROOT")
admin=${summary##* on }
drive=$KESTRAVA_ROOT/hosts/$admin/drive_c
mkdir -p "$drive/Demo"
cp "$source"/demo/definitions/*.ksa "$drive/Demo/"
/usr/bin/python3 "$source/demo/tests/portthief.py" "$KESTRAVA_ROOT" "$dir/taken" &
thief=$!
"$source/scripts/demo-agents" "$build" "$KESTRAVA_ROOT" "$drive/Demo/Demo Inventory.ksa" 3
kill "$thief"
wait "$thief"
thief=
echo "ports another program took from the agents: $(tr '\n' ' ' <"$dir/taken")"
