#!/bin/sh
# Runs one command inside a private D-Bus session with an unlocked gnome-keyring of its own, the real Secret
# Service for the credential vault's tests. HOME and the XDG folders point into a scratch folder, so the
# user's own keyrings are never touched. Exits 77 (skipped) when dbus-run-session or gnome-keyring is missing.
#
#   tools/secret-service/run-with-secret-service.sh build/apps/desktop/taliven_core_tests --gtest_filter='LibsecretVault.*'
set -eu

for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (packages dbus and gnome-keyring)"
    exit 77
  fi
done
if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [arguments...]" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/taliven-secret-service.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -p "$scratch/home" "$scratch/runtime" "$scratch/config" "$scratch/data"
chmod 700 "$scratch/runtime"

# The keyring's password only unlocks this throw-away keyring.
HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/config" \
  XDG_DATA_HOME="$scratch/data" TALIVEN_TEST_SECRET_SERVICE=1 \
  dbus-run-session -- sh -c 'printf test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' \
  run-with-secret-service "$@"
