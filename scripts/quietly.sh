# Sourced by the scripts: runs a command with its output kept in a log, shown only when it fails.
quietly() {
  local log="$1"
  shift
  mkdir -p "$(dirname "$log")"
  if ! "$@" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "failed: $* (whole log: $log)" >&2
    return 1
  fi
}
