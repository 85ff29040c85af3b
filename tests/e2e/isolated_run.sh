#!/usr/bin/env bash
# Runs a command with <home-dir> in place of the user's home folder (the one
# the password database names) and with a network namespace of its own whose
# loopback is up, so a manager's data folder and fixed ports meet nothing
# outside the test. The command keeps this script's process id.
#
#   isolated_run.sh <home-dir> <command> [args...]
set -euo pipefail

if (($# < 2)); then
  echo "usage: $0 <home-dir> <command> [args...]" >&2
  exit 2
fi
home_dir=$(realpath "$1")
command=$(realpath "$2")
shift 2

namespaces=(--mount --net)
if (($(id -u) != 0)); then
  namespaces=(--map-root-user "${namespaces[@]}")
fi

# The command's own folder stays visible when it lies inside the home folder
# that gets covered: the shell keeps the real home as its working directory
# and binds that folder back into place.
exec unshare "${namespaces[@]}" -- /bin/sh -ec '
  home_dir=$1 command=$2
  shift 2
  user_home=$(getent passwd "$(id -u)" | cut -d: -f6)
  mount --make-rprivate /
  cd "$user_home"
  mount --bind "$home_dir" "$user_home"
  case "$command" in
    "$user_home"/*)
      inner=$(dirname "${command#"$user_home"/}")
      if [ "$inner" = . ]; then
        echo "isolated_run: the command must not lie directly in the home folder" >&2
        exit 2
      fi
      mkdir -p "$user_home/$inner"
      mount --no-canonicalize --bind "./$inner" "$user_home/$inner"
      ;;
  esac
  cd "$user_home"
  ip link set lo up
  exec "$command" "$@"
' isolated_run "$home_dir" "$command" "$@"
