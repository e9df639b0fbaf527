#!/usr/bin/env bash
# The demo's step "The inventory through agents" with three agents, on a demo network of its own.
#   agentsstep.sh MAKE_NETWORK BUILD_DIR SOURCE_DIR
set -euo pipefail
make_network=$1
build=$2
source=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
unset KESTRAVA_COMPUTERNAME KESTRAVA_NOW NTLM_USER_FILE KESTRAVA_KESBASE_LINK
export KESTRAVA_ROOT=$dir/network
export KESTRAVA_USER='KESDEMO\demoadmin'
summary=$("$make_network" --admin-user demoadmin --computers 20 "$KESTRAVA_ROOT")
admin=${summary##* on }
drive=$KESTRAVA_ROOT/hosts/$admin/drive_c
mkdir -p "$drive/Demo"
cp "$source"/demo/definitions/*.ksa "$drive/Demo/"
"$source/scripts/demo-agents" "$build" "$KESTRAVA_ROOT" "$drive/Demo/Demo Inventory.ksa" 3
