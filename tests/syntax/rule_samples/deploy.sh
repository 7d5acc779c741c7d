#!/usr/bin/env bash
# Builds and deploys the service to one or more hosts.
set -euo pipefail

readonly ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
HOSTS=()
DRY_RUN=0
alias ll='ls -l'

log() {
  printf '%s %s\n' "$(date -u +%H:%M:%S)" "$*" >&2
}

die() {
  log "error: $*"
  exit 1
}

function usage {
  cat <<USAGE
usage: ${0##*/} [-n] host...
  -n  dry run: print the commands instead of running them
USAGE
}

function run() {
  if (( DRY_RUN )); then
    echo "+ $*"
  else
    "$@"
  fi
}

parse_args() {
  while getopts ":nh" opt; do
    case "$opt" in
      n) DRY_RUN=1 ;;
      h) usage; exit 0 ;;
      *) usage; die "unknown option -$OPTARG" ;;
    esac
  done
  shift $((OPTIND - 1))
  HOSTS=("$@")
  [[ ${#HOSTS[@]} -gt 0 ]] || die "no hosts given"
}

build() {
  local out="$ROOT/dist"
  mkdir -p "$out"
  compile_one() {
    local src="$1"
    run cc -O2 -c "$src" -o "$out/$(basename "${src%.c}").o"
  }
  for src in "$ROOT"/src/*.c; do
    compile_one "$src"
  done
  run tar -czf "$out/release.tar.gz" -C "$out" .
}

deploy_host() {
  local host="$1"
  log "deploying to $host"
  run scp "$ROOT/dist/release.tar.gz" "$host:/tmp/release.tar.gz"
  run ssh "$host" 'tar -xzf /tmp/release.tar.gz -C /opt/service && systemctl restart service'
}

cleanup() (
  rm -rf "$ROOT/dist/tmp"
)

check_health() [[ -n "$1" ]]

main() {
  parse_args "$@"
  trap cleanup EXIT
  build
  local host
  for host in "${HOSTS[@]}"; do
    deploy_host "$host" &
  done
  wait
  log "done"
}

main "$@"
