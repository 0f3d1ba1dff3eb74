# Sourced by every stub program of the simulated host (see host-init and
# tests/support/simhost.h). A stub sets STUB_ARGS=("$@") and sources this
# file, then calls stub_begin, which
#   - makes the call fail at once when the test asked for it (FailNext: the
#     file $SIMHOST_DIR/fail/<tool> holds the exit code, a text the joined
#     arguments must contain (may be empty) and the standard error text; the
#     first matching call takes the file away), and
#   - logs the call as one JSON line in $SIMHOST_DIR/calls.log:
#     {"tool":"systemctl","user":"root","failed":false,"args":["enable","fail2ban"]}
# State lives in plain files below $SIMHOST_DIR/state, one item a line.

SIMHOST_DIR=${SIMHOST_DIR:-/run/simhost}
STATE=$SIMHOST_DIR/state
STUB_TOOL=${STUB_TOOL:-${0##*/}}
STUBS=/usr/lib/simhost/stubs
REAL=/usr/lib/simhost/real
# Users other than root (systemctl --user as the vorl user) share the state.
umask 000

# Sets REPLY to $1 as a JSON string.
json_quote() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  s=${s//$'\t'/\\t}
  REPLY="\"$s\""
}

stub_log() {
  [ -n "${SIMHOST_NOLOG:-}" ] && return 0
  local line sep="" a user
  user=$(id -un 2>/dev/null || echo "$EUID")
  json_quote "$STUB_TOOL"; line="{\"tool\":$REPLY"
  json_quote "$user"; line+=",\"user\":$REPLY,\"failed\":$1,\"args\":["
  for a in "${STUB_ARGS[@]}"; do
    json_quote "$a"; line+="$sep$REPLY"; sep=","
  done
  printf '%s]}\n' "$line" >> "$SIMHOST_DIR/calls.log"
}

stub_begin() {
  local f=$SIMHOST_DIR/fail/$STUB_TOOL code contain msg
  if [ -f "$f" ]; then
    { read -r code; read -r contain; msg=$(cat); } < "$f"
    if [ -z "$contain" ] || [[ " ${STUB_ARGS[*]} " == *"$contain"* ]]; then
      if mv "$f" "$f.taken.$$" 2>/dev/null; then
        rm -f "$f.taken.$$"
        stub_log true
        [ -n "$msg" ] && printf '%s\n' "$msg" >&2
        exit "${code:-1}"
      fi
    fi
  fi
  stub_log false
}

state_has() { [ -f "$STATE/$1" ] && grep -qxF -- "$2" "$STATE/$1"; }
state_add() {
  mkdir -p "$STATE/${1%/*}"
  state_has "$1" "$2" || printf '%s\n' "$2" >> "$STATE/$1"
}
state_del() {
  [ -f "$STATE/$1" ] || return 0
  grep -vxF -- "$2" "$STATE/$1" > "$STATE/$1.$$" || true
  mv "$STATE/$1.$$" "$STATE/$1"
}
state_get() { [ -f "$STATE/$1" ] && cat "$STATE/$1"; }
state_set() {
  mkdir -p "$STATE/${1%/*}"
  printf '%s\n' "$2" > "$STATE/$1"
}

# True when every URL among the arguments names this host itself.
only_loopback_urls() {
  local a host seen=0
  for a in "$@"; do
    case $a in
      http://*|https://*|ftp://*) ;;
      *) continue ;;
    esac
    seen=1
    host=${a#*://}; host=${host%%/*}; host=${host##*@}
    case $host in
      \[::1\]|\[::1\]:*) ;;
      *) host=${host%:*} ;;
    esac
    case $host in
      localhost|127.*|\[::1\]|\[::1\]:*|0.0.0.0) ;;
      *) return 1 ;;
    esac
  done
  [ "$seen" = 1 ]
}

# Finds what the test serves for a URL: sets REPLY to the file, returns
# 0 (served), 1 (the host is known but not the path: 404) or 2 (unknown
# host: it does not resolve).
served_url() {
  local url=$1 rest host path
  rest=${url#*://}
  host=${rest%%/*}
  path=/
  case $rest in */*) path=/${rest#*/} ;; esac
  host=${host##*@}
  path=${path%%\?*}
  case $path in */) path+=index ;; esac
  REPLY=$SIMHOST_DIR/web/$host$path
  [ -f "$REPLY" ] && return 0
  [ -d "$SIMHOST_DIR/web/$host" ] && return 1
  return 2
}
