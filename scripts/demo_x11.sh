# Shell helpers for driving the desktop demo on an X server: a private Xvfb,
# waiting for windows, keys, screenshots. Sourced by run.sh, screenshots.sh
# and the demo's keyboard test.

# Starts Xvfb on a display it picks itself (so parallel runs never share
# one) and exports DISPLAY; stops it on exit. -noreset: by default the
# server resets when its last client leaves, and the readiness probe is
# such a client, so the demo could meet a server in the middle of a reset.
demo_start_xvfb() {
  local out i n=""
  out=$(mktemp)
  Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp -noreset >"$out" 2>/dev/null &
  DEMO_XVFB_PID=$!
  trap 'demo_stop_xvfb' EXIT
  for i in $(seq 1 100); do
    n=$(tr -dc '0-9' <"$out")
    [ -n "$n" ] && break
    sleep 0.1
  done
  rm -f "$out"
  if [ -z "$n" ]; then
    echo "Xvfb did not start" >&2
    return 1
  fi
  export DISPLAY=":$n"
  for i in $(seq 1 100); do
    xdpyinfo >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "Xvfb on $DISPLAY does not answer" >&2
  return 1
}

demo_stop_xvfb() {
  if [ -n "${DEMO_XVFB_PID:-}" ]; then
    kill "$DEMO_XVFB_PID" 2>/dev/null || true
    wait "$DEMO_XVFB_PID" 2>/dev/null || true
    DEMO_XVFB_PID=""
  fi
}

# The title $1 as a regular expression matching exactly that title.
demo_title_pattern() {
  printf '^%s$' "$(printf '%s' "$1" | sed 's/[][\.*^$()+?{}|]/\\&/g')"
}

# Prints the id of the visible window whose title is exactly $1, waiting up
# to 20 seconds for it; fails when it does not show.
demo_window() {
  local i id
  for i in $(seq 1 200); do
    id=$(xdotool search --onlyvisible --name "$(demo_title_pattern "$1")" 2>/dev/null | head -n 1 || true)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  echo "window \"$1\" did not show" >&2
  return 1
}

# Waits until no visible window has the title $1.
demo_window_gone() {
  local i
  for i in $(seq 1 200); do
    xdotool search --onlyvisible --name "$(demo_title_pattern "$1")" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  echo "window \"$1\" did not close" >&2
  return 1
}

# Gives the window titled $1 the keyboard focus, then types the keys given.
demo_keys() {
  local id
  id=$(demo_window "$1") || return 1
  shift
  xdotool windowfocus --sync "$id" 2>/dev/null || xdotool windowfocus "$id"
  sleep 0.2
  xdotool key --delay 60 "$@"
  sleep 0.3
}

# Clicks the point ($2, $3) of the window titled $1.
demo_click() {
  local id
  id=$(demo_window "$1") || return 1
  xdotool mousemove --window "$id" "$2" "$3" click 1
  sleep 0.3
}

# Saves the window titled $1 as the PNG file $2.
demo_shot() {
  local id
  id=$(demo_window "$1") || return 1
  sleep 0.4
  import -window "$id" "$2"
}
